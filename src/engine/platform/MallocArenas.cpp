/*
 * Sets glibc's arena limit once per process, and counts arenas by scanning malloc_info's XML
 * report for heap entries.
 */
#include "platform/MallocArenas.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include <malloc.h>

namespace halvorin {

void limitMallocArenas() {
    static std::once_flag limited;
    // A refusal leaves glibc's defaults, which work, only with more memory.
    std::call_once(limited, [] { mallopt(M_ARENA_MAX, kMallocArenas); });
}

int mallocArenaCount() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    if (stream == nullptr) {
        return -1;
    }
    const bool reported = malloc_info(0, stream) == 0;
    // Closing the stream finalises `text` and `size` before they are read.
    std::fclose(stream);
    int heaps = 0;
    // Example: a report with two "<heap nr=" entries gives 2. Skipping one character past each
    // match lets the next search find the following entry.
    for (std::string_view rest(text, size); reported;) {
        const std::size_t at = rest.find("<heap nr=");
        if (at == std::string_view::npos) {
            break;
        }
        ++heaps;
        rest.remove_prefix(at + 1);
    }
    std::free(text);
    return reported ? heaps : -1;
}

} // namespace halvorin
