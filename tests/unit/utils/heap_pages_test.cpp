// give_free_heap_pages: the pages of freed blocks leave the process, on
// glibc's malloc (the unit tests) and on jemalloc (the programs' allocator:
// this file runs once more linked with it, tests/CMakeLists.txt).
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "support/resident_size.h"
#include "utils/HeapPages.h"

namespace {

// Called through these, so that the compiler keeps every block.
void* (*volatile g_allocate)(std::size_t) = std::malloc;
void (*volatile g_free)(void*) = std::free;

// 64 MiB of blocks of a few KiB, as a document's nodes and strings are,
// written, then freed but for every 64th: glibc cannot shrink its heap past
// a block in use, jemalloc keeps freed pages until they decay, so the freed
// pages stay resident until the allocator is asked to give them back.
TEST(HeapPages, FreedBlocksLeaveTheProcess) {
    if (!kResidentSizeTells)
        GTEST_SKIP() << "AddressSanitizer's quarantine keeps freed memory";
#if defined(QORHB_TEST_ON_JEMALLOC)
    ASSERT_NE(dlsym(RTLD_DEFAULT, "mallctl"), nullptr) << "the program runs on jemalloc";
#endif
    constexpr std::size_t kBlock = 4000;
    constexpr std::size_t kBlocks = 16384;
    constexpr std::size_t kKeptEvery = 64;
    constexpr long kFreed = long{kBlock} * long{kBlocks - kBlocks / kKeptEvery};
    std::vector<void*> blocks(kBlocks);
    for (void*& block : blocks) {
        block = g_allocate(kBlock);
        ASSERT_NE(block, nullptr);
        std::memset(block, 0x5a, kBlock);
    }
    for (std::size_t i = 0; i < kBlocks; ++i) {
        if (i % kKeptEvery != kKeptEvery - 1) {
            g_free(blocks[i]);
            blocks[i] = nullptr;
        }
    }
    const long before = resident_bytes();
    give_free_heap_pages();
    const long after = resident_bytes();
    for (void* block : blocks) g_free(block);
    EXPECT_GT(before - after, kFreed / 2)
        << "resident " << (before >> 20) << " MiB before, " << (after >> 20) << " MiB after";
}

}  // namespace
