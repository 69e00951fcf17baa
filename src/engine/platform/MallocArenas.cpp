#include "platform/MallocArenas.h"

#include <mutex>

#include <malloc.h>

namespace halvorin {

void limitMallocArenas() {
#ifndef HALVORIN_DEFAULT_MALLOC_ARENAS
    static std::once_flag limited;
    // A refusal leaves glibc's defaults, which work, only with more memory.
    std::call_once(limited, [] { mallopt(M_ARENA_MAX, kMallocArenas); });
#endif
}

} // namespace halvorin
