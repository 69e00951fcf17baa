#include "CoordinatorTestSupport.h"

#include "platform/MallocArenas.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

// GCC names a sanitizer build with a macro; Clang answers __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HALVORIN_SANITIZED_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HALVORIN_SANITIZED_MALLOC 1
#endif
#endif

namespace halvorin {
namespace {

// The arenas after eight threads, started once a coordinator exists, each allocated while the others held theirs:
// each would get an arena of its own without the cap.
int arenasAfterThreadsBesideACoordinator() {
    testsupport::CoordinatorHarness harness;
    constexpr int kThreads = 8;
    std::latch allocated(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&allocated] {
            const auto block = std::make_unique<char[]>(4096);
            block[0] = 1;
            allocated.arrive_and_wait();
        });
    }
    threads.clear();
    const int arenas = mallocArenaCount();
    std::fprintf(stderr, "malloc arenas: %d\n", arenas);
    return arenas;
}

// The coordinator caps malloc's arenas as the engine starts, so the polling threads of a fleet do not each keep an
// arena's worth of freed memory. Checked in a process of its own: threads of earlier tests hold arenas already.
TEST(CoordinatorMallocArenas, threadsStartedAfterTheCoordinatorShareTheCappedArenas) {
#ifdef HALVORIN_SANITIZED_MALLOC
    GTEST_SKIP() << "the sanitizer's allocator replaces malloc and its arenas";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(arenasAfterThreadsBesideACoordinator() == kMallocArenas ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace halvorin
