// The shared heap's allocator on its own: a size table, the bins and the
// merging rules, and long random runs checked against the allocator's
// invariants after every step batch, the repair of what a dead process left
// half-done, the retirement of heaps, and the pages given back; and the
// load arenas over it (their chunks, the pages mapped ahead of a load, the
// pages emptied before a release). The heaps
// are mapped from memory at the build's fixed addresses; the control block
// lives in this process (no other process takes part here).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "transform/XDocArena.h"
#include "transform/XDocCache.h"
#include "transform/XDocHeap.h"
#include "KXLMessage/KXLMessage.h"  // test_support.h uses it
#include "support/test_support.h"

namespace {

using xdoc::HeapControl;
using xdoc::SharedHeap;

constexpr unsigned kHeaps = 4;

class XDocHeapTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (cache_is_open())
            GTEST_SKIP() << "the shared document store holds the address range";
        ASSERT_TRUE(xdoc::map_range(kHeaps)) << "the heap range is taken: " << strerror(errno);
        m_reserved = true;
        m_heap = std::make_unique<SharedHeap>(&m_control, kHeaps);
        ASSERT_TRUE(m_heap->format());
    }
    void TearDown() override {
        m_heap.reset();
        if (m_reserved)
            xdoc::unmap_range(kHeaps);
    }

    void expectSound() { EXPECT_EQ(m_heap->verify(), ""); }
    std::uintptr_t top() const { return m_control.firstHeap->top; }

    bool m_reserved = false;
    HeapControl m_control{};
    std::unique_ptr<SharedHeap> m_heap;
};

TEST_F(XDocHeapTest, SizeTable) {
    struct Case {
        std::size_t request;
        std::size_t block;  // 0: refused
    };
    const Case cases[] = {
        {0, 0},
        {1, 32},
        {12, 32},
        {13, 32},
        {24, 32},
        {25, 48},
        {40, 48},
        {41, 64},
        {504, 512},
        {520, 528},  // the largest small block (last bin)
        {521, 544},  // the smallest large block
        {100000, 100016},
        {8u << 20, (8u << 20) + 16},
        {xdoc::kTopSize - 32, xdoc::kTopSize - 16},  // the largest a heap serves
        {xdoc::kTopSize - 31, 0},                    // larger than a heap can serve
        {xdoc::kHeapLength + 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(xdoc::block_size(c.request), c.block);
        void* p = m_heap->allocate(c.request);
        if (c.block == 0) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
        EXPECT_EQ(SharedHeap::usable_size(p), c.block - 8);
        std::memset(p, 0xA5, c.request);
        expectSound();
        m_heap->deallocate(p);
        expectSound();
    }
    // Every block went back to the top of heap 0; a request no heap can
    // hold appended no heap.
    EXPECT_EQ(m_control.heapCount, 1u);
    EXPECT_EQ(top(), reinterpret_cast<std::uintptr_t>(m_control.firstHeap) + xdoc::kFirstBlock);
}

TEST_F(XDocHeapTest, BinsHandOutTheirOldestBlockWhole) {
    // Blocks separated by used guards, so that freeing them merges nothing.
    void* a = m_heap->allocate(100);  // 112
    void* g1 = m_heap->allocate(1);
    void* b = m_heap->allocate(100);  // 112
    void* g2 = m_heap->allocate(1);
    void* c = m_heap->allocate(200);  // 208
    void* g3 = m_heap->allocate(1);
    const unsigned bin112 = xdoc::bin_index(112);
    const unsigned bin208 = xdoc::bin_index(208);
    m_heap->deallocate(a);
    EXPECT_TRUE(m_control.bitmap & (1u << bin112));
    m_heap->deallocate(b);
    m_heap->deallocate(c);
    EXPECT_TRUE(m_control.bitmap & (1u << bin208));
    expectSound();
    EXPECT_EQ(m_heap->allocate(100), a);  // oldest first
    EXPECT_EQ(m_heap->allocate(90), b);   // same class
    EXPECT_FALSE(m_control.bitmap & (1u << bin112));
    // The 112 bin is empty: the 208 block is taken whole.
    void* d = m_heap->allocate(50);
    EXPECT_EQ(d, c);
    EXPECT_EQ(SharedHeap::usable_size(d), 200u);
    EXPECT_EQ(m_control.bitmap, 0u);
    expectSound();
    for (void* p : {a, b, d, g1, g2, g3}) m_heap->deallocate(p);
    expectSound();
}

TEST_F(XDocHeapTest, FreeingMergesWithNeighboursAndTheTop) {
    const std::uintptr_t start = top();
    void* a = m_heap->allocate(1000);
    void* b = m_heap->allocate(1000);
    void* c = m_heap->allocate(1000);
    void* guard = m_heap->allocate(10);
    m_heap->deallocate(a);
    m_heap->deallocate(c);
    m_heap->deallocate(b);  // between two free blocks: one block of three
    expectSound();
    EXPECT_EQ(m_control.large.next, m_control.large.prev);  // one large block
    void* whole = m_heap->allocate(3000);
    EXPECT_EQ(whole, a);  // the merged block; a 16-byte rest is not split off
    m_heap->deallocate(whole);
    m_heap->deallocate(guard);  // below the top: everything returns to the top
    expectSound();
    EXPECT_EQ(top(), start);
    EXPECT_EQ(m_control.large.next, &m_control.large);
}

TEST_F(XDocHeapTest, ForeignAndRepeatedFreesChangeNothing) {
    void* p = m_heap->allocate(64);
    void* q = m_heap->allocate(64);
    int local = 0;
    std::unique_ptr<char[]> process(new char[32]);
    m_heap->deallocate(&local);
    m_heap->deallocate(process.get());
    m_heap->deallocate(static_cast<char*>(p) + 8);  // not a block
    m_heap->deallocate(p);
    m_heap->deallocate(p);  // already free
    expectSound();
    EXPECT_EQ(m_heap->allocate(64), p);
    m_heap->deallocate(p);
    m_heap->deallocate(q);
    expectSound();
}

TEST_F(XDocHeapTest, ReallocateGrowsOnlyWhenNeeded) {
    char* p = static_cast<char*>(m_heap->allocate(100));
    std::memset(p, 'x', 100);
    EXPECT_EQ(m_heap->reallocate(p, 50), p);
    EXPECT_EQ(m_heap->reallocate(p, 104), p);  // fits the block's usable size
    char* q = static_cast<char*>(m_heap->reallocate(p, 5000));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_EQ(std::string(q, 100), std::string(100, 'x'));
    EXPECT_EQ(m_heap->reallocate(q, xdoc::kHeapLength), nullptr);  // q untouched
    EXPECT_EQ(q[99], 'x');
    void* fresh = m_heap->reallocate(nullptr, 10);
    EXPECT_NE(fresh, nullptr);
    m_heap->deallocate(fresh);
    m_heap->deallocate(q);
    expectSound();
}

TEST_F(XDocHeapTest, GrowsIntoNewHeapsUntilTheRangeIsFull) {
    std::vector<void*> blocks;
    while (void* p = m_heap->allocate(20u << 20)) {
        blocks.push_back(p);
        ASSERT_LE(blocks.size(), kHeaps);
    }
    EXPECT_EQ(blocks.size(), kHeaps);  // one 20 MiB block per heap
    EXPECT_EQ(m_control.heapCount, kHeaps);
    EXPECT_EQ(m_control.exhausted, 1u);
    // Small requests are still served from the heaps' tops.
    void* small = m_heap->allocate(100);
    EXPECT_NE(small, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks[1]),
              xdoc::kHeapBase + xdoc::kHeapLength + xdoc::kFirstBlock + 16);
    expectSound();
    for (void* p : blocks) m_heap->deallocate(p);
    m_heap->deallocate(small);
    expectSound();
}

// Lists broken by a process that died inside the heap's critical section
// are given up with the heaps in use: allocation goes on with new lists,
// the old blocks keep their contents, frees or growth of them never touch
// the retired heap's tags or the new lists, and once its last block is
// freed the retired heap is formatted anew and used again.
TEST_F(XDocHeapTest, RetiringGivesUpBrokenListsAndKeepsOldBlocksReadable) {
    char* kept = static_cast<char*>(m_heap->allocate(3000));
    void* a = m_heap->allocate(64);
    void* b = m_heap->allocate(64);
    void* c = m_heap->allocate(2000);
    ASSERT_TRUE(kept && a && b && c);
    std::memset(kept, 'k', 3000);
    m_heap->deallocate(a);
    m_heap->deallocate(c);
    // A half-done unlink: a bin's head points at a block in use.
    m_control.bins[xdoc::bin_index(xdoc::block_size(64))].next =
        reinterpret_cast<xdoc::FreeLink*>(b);

    ASSERT_TRUE(m_heap->retire());
    EXPECT_EQ(m_heap->generation(), 1u);
    EXPECT_EQ(m_control.retiredHeaps, 1u);
    expectSound();
    char* fresh = static_cast<char*>(m_heap->allocate(64));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(fresh) / xdoc::kHeapLength,
              (xdoc::kHeapBase + xdoc::kHeapLength) / xdoc::kHeapLength);
    m_heap->deallocate(b);  // a block of a retired heap: counted out only
    m_heap->deallocate(b);  // twice: ignored
    char* grown = static_cast<char*>(m_heap->reallocate(kept, 5000));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(std::string(grown, 3000), std::string(3000, 'k'));
    // kept was heap 0's last block: heap 0 is back, whole, and serves next.
    EXPECT_EQ(m_control.retiredHeaps, 0u);
    EXPECT_EQ(m_control.firstHeap->top,
              reinterpret_cast<std::uintptr_t>(m_control.firstHeap) + xdoc::kFirstBlock);
    m_heap->deallocate(fresh);
    m_heap->deallocate(grown);
    expectSound();
    EXPECT_EQ(m_heap->used(), 0u);
}

// The size word and the previous distance of the block whose payload is p
// (the layout of XDocHeap.h), for tests that leave a step half-done.
std::size_t& size_word(void* p) {
    return static_cast<std::size_t*>(p)[-1];
}
std::size_t& prev_distance(void* p) {
    return static_cast<std::size_t*>(p)[-2];
}
constexpr std::size_t kFreeFlag = 1;

// A process killed inside the heap's lock leaves the lists, the top or the
// counts half-updated at whatever step it reached; repair() rebuilds them
// from the tags: no heap is retired or added, the blocks in use keep their
// contents and the free memory serves again. Tags that do not tile retire
// their heap alone.
TEST_F(XDocHeapTest, RepairRebuildsFromTheTagsWhereverAProcessStopped) {
    struct Case {
        const char* step;
        void (*leave)(HeapControl& control, char** blocks);
        unsigned retired;
    };
    const Case cases[] = {
        {"a list head points into a used block",
         [](HeapControl& c, char** b) { c.large.next = reinterpret_cast<xdoc::FreeLink*>(b[3]); },
         0},
        {"a freed block marked, not counted out nor merged",
         [](HeapControl&, char** b) { size_word(b[2]) |= kFreeFlag; }, 0},
        {"a split with the upper tags written inside the free block",
         [](HeapControl&, char** b) {
             size_word(b[4] + 512) = 496 | kFreeFlag;
             prev_distance(b[4] + 512) = 512;
         },
         0},
        {"a split whose lower part shrank, not listed",
         [](HeapControl&, char** b) {
             const std::size_t size = size_word(b[4]) & ~std::size_t{15};
             size_word(b[4] + 512) = (size - 512) | kFreeFlag;
             prev_distance(b[4] + 512) = 512;
             size_word(b[4]) = 512 | (size_word(b[4]) & 15);
         },
         0},
        {"a block merged into the top, the top not moved",
         [](HeapControl& c, char** b) {
             const std::uintptr_t top = c.firstHeap->top;
             const std::size_t topSize = reinterpret_cast<std::size_t*>(top)[1] & ~std::size_t{15};
             size_word(b[5]) = ((size_word(b[5]) & ~std::size_t{15}) + topSize) | kFreeFlag | 2;
         },
         0},
        {"a block cut from the top, not counted",
         [](HeapControl& c, char**) {
             --c.firstHeap->live;  // the allocation's last step was not reached
         },
         0},
        {"a size word written over", [](HeapControl&, char** b) { size_word(b[3]) = 8; }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        ASSERT_TRUE(m_heap->format());
        char* blocks[6];
        for (int i = 0; i < 6; ++i) {
            blocks[i] = static_cast<char*>(m_heap->allocate(1000));
            std::memset(blocks[i], 'a' + i, 1000);
        }
        m_heap->deallocate(blocks[1]);
        m_heap->deallocate(blocks[4]);
        const bool cut = std::string(c.step) == "a block cut from the top, not counted";
        if (cut) {
            ASSERT_NE(m_heap->allocate(5000), nullptr);
        }
        c.leave(m_control, blocks);

        EXPECT_EQ(m_heap->repair(), c.retired);
        expectSound();
        EXPECT_EQ(m_heap->generation(), c.retired);
        EXPECT_EQ(m_control.heapCount, 1 + c.retired);
        for (int i : {0, 3})
            EXPECT_EQ(std::string(blocks[i], 1000), std::string(1000, 'a' + i)) << i;
        std::vector<void*> more;
        for (int i = 0; i < 300; ++i) more.push_back(m_heap->allocate(64 + 37 * i));
        for (void* p : more) m_heap->deallocate(p);
        expectSound();
        if (c.retired != 0)
            continue;
        for (int i : {0, 2, 3, 5}) m_heap->deallocate(blocks[i]);
        expectSound();
        EXPECT_EQ(top(), reinterpret_cast<std::uintptr_t>(m_control.firstHeap) + xdoc::kFirstBlock +
                             (cut ? 6 * 1008 + 5008 : 0));
    }
}

// The heaps' pages that hold memory (mincore reports the shared memory's).
std::size_t resident_bytes() {
    const std::size_t length = kHeaps * xdoc::kHeapLength;
    std::vector<unsigned char> pages(length / 4096);
    if (mincore(reinterpret_cast<void*>(xdoc::kHeapBase), length, pages.data()) != 0)
        return 0;
    std::size_t n = 0;
    for (unsigned char p : pages) n += p & 1;
    return n * 4096;
}

// Memory is committed only where blocks are written: a block shrunk in
// place gives its end back and a freed block its pages, whichever
// neighbour it merges with; the rest shrunk off serves again.
TEST_F(XDocHeapTest, ShrinkingAndFreeingGiveTheirPagesBack) {
    const std::size_t empty = resident_bytes();
    const std::size_t mib = std::size_t{1} << 20;
    char* a = static_cast<char*>(m_heap->allocate(mib));
    char* guard = static_cast<char*>(m_heap->allocate(100));
    char* b = static_cast<char*>(m_heap->allocate(mib));
    std::memset(a, 'a', mib);
    std::memset(b, 'b', mib);
    EXPECT_GE(resident_bytes(), empty + 2 * mib);
    const std::uint64_t used = m_heap->used();
    m_heap->shrink(a, 10000);
    expectSound();
    EXPECT_EQ(std::string(a, 10000), std::string(10000, 'a'));
    EXPECT_LT(SharedHeap::usable_size(a), 10100u);
    EXPECT_EQ(m_heap->used(), used - (mib + 16) + xdoc::block_size(10000));
    EXPECT_LT(resident_bytes(), empty + mib + 64 * 1024);
    char* c = static_cast<char*>(m_heap->allocate(500000));  // from a's rest
    EXPECT_TRUE(c > a && c < guard);
    m_heap->deallocate(c);
    m_heap->deallocate(b);  // into the top
    EXPECT_LT(resident_bytes(), empty + 64 * 1024);
    m_heap->shrink(guard, 100);  // nothing to give back
    m_heap->deallocate(a);
    m_heap->deallocate(guard);
    expectSound();
    EXPECT_LE(resident_bytes(), empty + 4 * 4096);
    EXPECT_EQ(m_heap->used(), 0u);
}

// A page-aligned block starts and ends at page boundaries wherever it is
// carved from (the top behind an odd block, a freed block in the list),
// its data pages follow its first kPageLead bytes, and shrunk to a page
// end it still ends on one; the fronts and ends cut off go back.
TEST_F(XDocHeapTest, PageBlocksStartAndEndOnPageBoundaries) {
    auto starts = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p) - 16; };
    auto ends = [&](const void* p) { return starts(p) + SharedHeap::usable_size(p) + 8; };
    std::vector<void*> blocks;
    for (std::size_t n : {std::size_t{1}, std::size_t{4096}, std::size_t{5000}, std::size_t{100000},
                          std::size_t{1} << 20}) {
        SCOPED_TRACE(n);
        blocks.push_back(m_heap->allocate(16 + n % 700));  // the top's start off a page
        void* p = m_heap->allocatePages(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(starts(p) % 4096, 0u);
        EXPECT_EQ((reinterpret_cast<std::uintptr_t>(p) + xdoc::kPageLead) % 4096, 0u);
        EXPECT_EQ(ends(p), starts(p) + 4096 + ((n + 4095) & ~std::size_t{4095}));
        std::memset(p, 'p', SharedHeap::usable_size(p));
        blocks.push_back(p);
        expectSound();
    }
    m_heap->shrink(blocks.back(), xdoc::kPageLead + 8192);
    EXPECT_EQ(ends(blocks.back()), starts(blocks.back()) + 3 * 4096);
    // The blocks of 4096 and 5000 bytes and the odd one between them go:
    // their room, in the free list, is carved again, aligned.
    const std::uintptr_t from = starts(blocks[3]) - 4096, to = ends(blocks[5]) + 4096;
    for (int i : {3, 4, 5}) m_heap->deallocate(std::exchange(blocks[i], nullptr));
    void* again = m_heap->allocatePages(100);
    EXPECT_GE(starts(again), from);
    EXPECT_LE(ends(again), to);
    EXPECT_EQ(starts(again) % 4096, 0u);
    EXPECT_EQ(ends(again) % 4096, 0u);
    blocks.push_back(again);
    expectSound();
    for (void* p : blocks) m_heap->deallocate(p);
    expectSound();
    EXPECT_EQ(m_heap->used(), 0u);
    EXPECT_EQ(m_heap->allocatePages(0), nullptr);
}

// A load's chunks come from the top one after another: each is cut to its
// pages at once, so taking it gives no page back (a system call, made
// under the heap lock), and the next one starts on the page after it.
TEST_F(XDocHeapTest, PageBlocksFromATopGiveNoPageBack) {
    auto starts = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p) - 16; };
    std::vector<void*> blocks;
    std::uintptr_t end = 0;
    for (std::size_t n : {std::size_t{1}, std::size_t{5000}, std::size_t{128} << 10,
                          std::size_t{1} << 20, std::size_t{4} << 20}) {
        SCOPED_TRACE(n);
        const std::uint64_t calls = xdoc::pages_given_calls();
        void* p = m_heap->allocatePages(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(xdoc::pages_given_calls(), calls);
        if (end != 0) {
            EXPECT_EQ(starts(p), end);  // no room left between chunks
        }
        end = starts(p) + 4096 + ((n + 4095) & ~std::size_t{4095});
        EXPECT_EQ(top(), end);
        std::memset(p, 'p', SharedHeap::usable_size(p));
        blocks.push_back(p);
        expectSound();
    }
    // The top off a page (a block of the heap's own): the front up to the
    // boundary goes back as a free block, again with no call.
    blocks.push_back(m_heap->allocate(200));
    const std::uint64_t calls = xdoc::pages_given_calls();
    void* p = m_heap->allocatePages(3000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(xdoc::pages_given_calls(), calls);
    EXPECT_EQ(starts(p) % 4096, 0u);
    EXPECT_EQ(top(), starts(p) + 2 * 4096);
    blocks.push_back(p);
    expectSound();
    for (void* b : blocks) m_heap->deallocate(b);
    expectSound();
    EXPECT_EQ(m_heap->used(), 0u);
}

// Load arenas over the heap, as the store runs them (without its locks):
// what the arena asks its source for is recorded.
class RecordingChunks final : public xdoc::ChunkSource {
public:
    explicit RecordingChunks(SharedHeap* heap) : m_heap(heap) {}
    bool enter() override { return true; }
    void leave() override { m_heap->setDoubt(nullptr); }
    void* take(std::size_t n) override {
        taken.push_back(n);
        return m_heap->allocatePages(n);
    }
    void doubt(const void* block) override { m_heap->setDoubt(block); }
    void give(void* block) override { m_heap->deallocate(block); }
    void settle() override { m_heap->setDoubt(nullptr); }
    void name(xdoc::Arena*) override {}
    void unname(xdoc::Arena*) override {}
    void trim(void* block, std::size_t n) override { m_heap->shrink(block, xdoc::kPageLead + n); }
    void prepare(void* at, std::size_t n) override {
        prepared.emplace_back(static_cast<char*>(at), n);
    }

    std::vector<std::size_t> taken;
    std::vector<std::pair<char*, std::size_t>> prepared;

private:
    SharedHeap* m_heap;
};

// A large load takes few chunks, doubling up to kChunkLength; the pages of
// every chunk but the small first one are mapped ahead of the blocks, a
// window at a time, inside the chunk and never far past the last block.
TEST_F(XDocHeapTest, ArenaChunksGrowAndTheirPagesAreMappedAheadOfTheLoad) {
    RecordingChunks chunks(m_heap.get());
    xdoc::LoadArena arena;
    ASSERT_TRUE(arena.open(&chunks));
    const std::size_t total = std::size_t{24} << 20;
    char* last = nullptr;
    std::size_t carved = 0;
    for (std::size_t i = 0; carved < total; ++i) {
        const std::size_t n = 40 + (i * 37) % 400;
        char* p = static_cast<char*>(arena.allocate(n));
        ASSERT_NE(p, nullptr);
        std::memset(p, 'x', n);
        // Every block of a large chunk lies in pages prepared before it.
        if (i % 997 == 0 && chunks.taken.size() > 1) {
            const auto& window = chunks.prepared.back();
            EXPECT_GE(p, window.first);
            EXPECT_LE(p + n, window.first + window.second);
        }
        last = p + n;
        carved += n;
    }
    std::vector<std::size_t> expected{xdoc::kFirstChunk};
    while (expected.size() < chunks.taken.size())
        expected.push_back(std::min(expected.back() * 2, xdoc::kChunkLength));
    EXPECT_EQ(chunks.taken, expected);
    EXPECT_LE(chunks.taken.size(), 12u);  // 24 MiB of blocks
    // The first chunk is not prepared; each window is whole pages of one
    // chunk, at most kPrepareWindow, and they follow each other.
    ASSERT_FALSE(chunks.prepared.empty());
    for (std::size_t i = 0; i < chunks.prepared.size(); ++i) {
        const auto& [at, n] = chunks.prepared[i];
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % 4096, 0u);
        EXPECT_EQ(n % 4096, 0u);
        EXPECT_GT(n, 0u);
        EXPECT_LE(n, xdoc::kPrepareWindow);
        EXPECT_FALSE(at >= xdoc::data_of(reinterpret_cast<xdoc::ArenaChunk*>(arena.arena()) - 1) &&
                     at < xdoc::data_of(reinterpret_cast<xdoc::ArenaChunk*>(arena.arena()) - 1) +
                              xdoc::kFirstChunk);
    }
    const auto& window = chunks.prepared.back();
    EXPECT_LE(window.first + window.second, last + xdoc::kPrepareWindow);
    // A block of its own chunk is prepared whole.
    const std::size_t prepares = chunks.prepared.size();
    char* big = static_cast<char*>(arena.allocate(300000));
    ASSERT_NE(big, nullptr);
    ASSERT_EQ(chunks.prepared.size(), prepares + 1);
    EXPECT_LE(chunks.prepared.back().first, big);
    EXPECT_GE(chunks.prepared.back().first + chunks.prepared.back().second, big + 300000);
    xdoc::Arena* closed = arena.close(true);
    expectSound();
    xdoc::LoadArena::release(closed, &chunks);
    expectSound();
    EXPECT_EQ(m_heap->used(), 0u);
}

// The chunk of arena that holds p, or null.
const xdoc::ArenaChunk* chunk_holding(const xdoc::Arena* arena, const void* p) {
    const char* at = static_cast<const char*>(p);
    for (const xdoc::ArenaChunk* c = arena->chunks.next; c != &arena->chunks; c = c->next)
        if (at >= xdoc::data_of(c) && at < xdoc::data_of(c) + c->length)
            return c;
    return nullptr;
}

xdoc::Placement written_560(std::size_t n) {
    return n == 560 ? xdoc::Placement::written : xdoc::Placement::plain;
}

// Blocks of the sizes a running stylesheet writes into lie in chunks of
// their own once the load has left its first chunk, whatever way they come
// (allocated, grown from a plain block, reused after a free); before that
// they share the first chunk, which then counts as written. Plain blocks
// never land in a written chunk, so a view of the written chunks alone
// covers every written block and little else.
TEST_F(XDocHeapTest, WrittenSizesLieInChunksOfTheirOwn) {
    RecordingChunks chunks(m_heap.get());
    xdoc::LoadArena arena;
    ASSERT_TRUE(arena.open(&chunks));
    arena.setPlacement([](std::size_t n) {
        return n == 328 || n == 560 || n == 1120 ? xdoc::Placement::written
                                                 : xdoc::Placement::plain;
    });
    xdoc::Arena* const head = arena.arena();
    const xdoc::ArenaChunk* const first = reinterpret_cast<xdoc::ArenaChunk*>(head) - 1;
    EXPECT_NE(head->flags & xdoc::kSplitArena, 0u);
    void* early = arena.allocate(328);
    ASSERT_EQ(chunk_holding(head, early), first);
    EXPECT_NE(first->flags & xdoc::kWrittenChunk, 0u);

    std::vector<void*> plain, written;
    for (int i = 0; i < 20000; ++i) {  // 2 MB: past the first chunk
        plain.push_back(arena.allocate(100));
        if (i % 50 == 0)
            written.push_back(arena.allocate(i % 100 == 0 ? 560 : 328));
    }
    void* grown = arena.allocate(200);
    grown = arena.reallocate(grown, 560) != nullptr ? grown : nullptr;
    EXPECT_EQ(grown, nullptr) << "a plain block growing to a written size is moved by its caller";
    void* steps = arena.allocate(560);
    void* more = arena.reallocate(steps, 1120);
    if (more == nullptr) {  // not at its region's end: moved, as the store's realloc does
        more = arena.allocate(1120);
        arena.free(steps);
    }
    written.push_back(more);
    arena.free(written.back());
    written.back() = arena.allocate(1120);  // from the written region's free list
    for (void* p : plain) {
        const xdoc::ArenaChunk* c = chunk_holding(head, p);
        ASSERT_NE(c, nullptr);
        if (c != first) {
            ASSERT_EQ(c->flags & xdoc::kWrittenChunk, 0u);
        }
    }
    std::size_t apart = 0;
    for (void* p : written) {
        const xdoc::ArenaChunk* c = chunk_holding(head, p);
        ASSERT_NE(c, nullptr);
        ASSERT_NE(c->flags & xdoc::kWrittenChunk, 0u);
        apart += c != first;
    }
    EXPECT_GT(apart, written.size() / 2);
    xdoc::Arena* closed = arena.close(true);
    expectSound();
    for (void* p : written) EXPECT_NE(chunk_holding(closed, p), nullptr);  // trimmed, still held
    xdoc::LoadArena::release(closed, &chunks);
    expectSound();
    EXPECT_EQ(m_heap->used(), 0u);
}

// Undecided blocks lie apart from plain and written ones, in chunks that
// become written or plain when the load decides; a free and a growth keep
// each block in its region. Once decided, a block placed undecided is
// carved as a written one: the load did not see it.
TEST_F(XDocHeapTest, UndecidedBlocksBecomeWhatTheLoadDecides) {
    for (const bool decision : {false, true}) {
        SCOPED_TRACE(decision);
        RecordingChunks chunks(m_heap.get());
        xdoc::LoadArena arena;
        ASSERT_TRUE(arena.open(&chunks));
        arena.setPlacement([](std::size_t n) {
            return n == 560 || n == 1120 ? xdoc::Placement::undecided
                   : n == 328            ? xdoc::Placement::written
                                         : xdoc::Placement::plain;
        });
        xdoc::Arena* const head = arena.arena();
        const xdoc::ArenaChunk* const first = reinterpret_cast<xdoc::ArenaChunk*>(head) - 1;
        std::vector<void*> plain, written, undecided;
        for (int i = 0; i < 20000; ++i) {  // 2 MB: past the first chunk
            plain.push_back(arena.allocate(100));
            if (i % 50 == 0)
                (i % 100 == 0 ? undecided : written).push_back(arena.allocate(i % 100 ? 328 : 560));
        }
        void* steps = arena.allocate(560);
        void* grown = arena.reallocate(steps, 1120);  // the region's last block grows in place
        EXPECT_EQ(grown, steps);
        undecided.push_back(grown);
        arena.free(undecided.back());
        undecided.back() = arena.allocate(1120);  // from the undecided region's free list
        EXPECT_EQ(undecided.back(), grown);
        EXPECT_EQ(arena.reallocate(plain.back(), 560), nullptr) << "moves to its region";
        auto flags_of = [&](void* p) {
            const xdoc::ArenaChunk* c = chunk_holding(head, p);
            return c == nullptr ? ~std::size_t{0} : c == first ? std::size_t{0} : c->flags;
        };
        // (The first chunk holds the first blocks of each kind, and counts as
        // written whole.)
        std::erase_if(undecided, [&](void* p) { return chunk_holding(head, p) == first; });
        ASSERT_GT(undecided.size(), 150u);
        for (void* p : undecided) ASSERT_EQ(flags_of(p), xdoc::kUndecidedChunk);
        for (void* p : written) ASSERT_EQ(flags_of(p) & ~xdoc::kWrittenChunk, 0u);
        for (void* p : plain) ASSERT_EQ(flags_of(p) & xdoc::kUndecidedChunk, 0u);
        arena.decide(decision);
        const std::size_t now = decision ? xdoc::kWrittenChunk : 0;
        for (void* p : undecided) ASSERT_EQ(flags_of(p), now);
        void* late = arena.allocate(560);
        EXPECT_NE(flags_of(late) & xdoc::kWrittenChunk, 0u);
        xdoc::LoadArena::release(arena.close(true), &chunks);
        expectSound();
        EXPECT_EQ(m_heap->used(), 0u);
    }
}

// The written region's chunks grow four times at a step, so a large load's
// written blocks lie in few chunks (each is a range of every private view);
// a load told what the version it replaces wrote (written_length) takes
// them in one chunk, and its first chunk stays plain: a view of it maps one
// range. Plain chunks are not affected.
TEST_F(XDocHeapTest, WrittenBlocksTakeFewChunksAndOneWhenTheirLengthIsKnown) {
    struct Load {
        std::vector<std::size_t> written;  // the written chunks but the first, last first
        bool firstWritten = false;
        std::size_t length = 0;  // written_length
    };
    auto load = [&](std::size_t expected) {
        RecordingChunks chunks(m_heap.get());
        xdoc::LoadArena arena;
        EXPECT_TRUE(arena.open(&chunks, expected));
        arena.setPlacement(written_560);
        for (int i = 0; i < 10000; ++i) {  // 5.8 MB of written blocks, 1.2 MB of plain ones
            std::memset(arena.allocate(100), 'p', 100);
            std::memset(arena.allocate(560), 'w', 560);
        }
        xdoc::Arena* closed = arena.close(true);
        const xdoc::ArenaChunk* first = reinterpret_cast<xdoc::ArenaChunk*>(closed) - 1;
        Load got;
        for (const xdoc::ArenaChunk* c = closed->chunks.prev; c != &closed->chunks; c = c->prev)
            if (c != first && (c->flags & xdoc::kWrittenChunk) != 0)
                got.written.push_back(c->length);
        got.firstWritten = (first->flags & xdoc::kWrittenChunk) != 0;
        got.length = xdoc::LoadArena::written_length(closed);
        xdoc::LoadArena::release(closed, &chunks);
        expectSound();
        return got;
    };
    const Load grown = load(0);
    ASSERT_GE(grown.written.size(), 2u);
    EXPECT_TRUE(grown.firstWritten) << "a load of unknown size starts in its first chunk";
    std::size_t next = xdoc::kWrittenFirstChunk, sum = xdoc::kFirstChunk;
    for (std::size_t i = 0; i + 1 < grown.written.size(); ++i) {  // the last one is trimmed
        EXPECT_EQ(grown.written[i], next) << "chunk " << i;
        sum += grown.written[i];
        next = std::min(next * 4, xdoc::kWrittenChunkLength);
    }
    EXPECT_LE(grown.written.back(), next);
    EXPECT_EQ(grown.length, sum + grown.written.back());
    EXPECT_LE(grown.written.size(), 6u);  // doubling would take 8

    const Load known = load(grown.length);
    EXPECT_FALSE(known.firstWritten);
    ASSERT_EQ(known.written.size(), 1u);
    EXPECT_LE(known.length, grown.length);
    EXPECT_EQ(known.length, known.written[0]);
    EXPECT_EQ(load(known.length).written, known.written) << "the next version alike";
    EXPECT_EQ(m_heap->used(), 0u);
}

// A written chunk longer than kChunkLength that no heap has room for gives
// way to one of kChunkLength: a store short of room still takes the load.
TEST_F(XDocHeapTest, AWrittenChunkNoHeapHasRoomForGivesWayToASmallerOne) {
    std::vector<void*> fill;  // no heap keeps 16 MiB free in one piece
    for (unsigned i = 0; i < kHeaps; ++i) {
        fill.push_back(m_heap->allocatePages(std::size_t{18} << 20));
        ASSERT_NE(fill.back(), nullptr);
        m_heap->setDoubt(nullptr);
    }
    RecordingChunks chunks(m_heap.get());
    xdoc::LoadArena arena;
    ASSERT_TRUE(arena.open(&chunks, xdoc::kWrittenChunkLength));
    arena.setPlacement(written_560);
    for (int i = 0; i < 4000; ++i) {  // past the first chunk: 2.2 MB written
        ASSERT_NE(arena.allocate(100), nullptr);
        ASSERT_NE(arena.allocate(560), nullptr);
    }
    EXPECT_FALSE(arena.spilled());
    // The first chunk, the written chunk asked for and the one taken
    // instead; then the plain region's.
    ASSERT_GE(chunks.taken.size(), 3u);
    EXPECT_EQ(chunks.taken[1], xdoc::kWrittenChunkLength);
    EXPECT_EQ(chunks.taken[2], xdoc::kChunkLength);
    EXPECT_EQ(std::count(chunks.taken.begin(), chunks.taken.end(), xdoc::kWrittenChunkLength), 1);
    xdoc::LoadArena::release(arena.close(true), &chunks);
    for (void* p : fill) m_heap->deallocate(p);
    expectSound();
    EXPECT_EQ(m_heap->used(), 0u);
}

// A heap that keeps freed pages (the store's) gives none back while arenas
// come and go: the next arena takes the same pages with no system call,
// and the memory goes back only when asked, all of it.
TEST_F(XDocHeapTest, KeptFreedPagesServeTheNextArenaAndGoBackWhenAsked) {
    const std::size_t before = resident_bytes();
    RecordingChunks chunks(m_heap.get());
    m_heap->keepFreedPages(true);
    auto fill = [&](char c) {
        xdoc::LoadArena arena;
        EXPECT_TRUE(arena.open(&chunks));
        for (int i = 0; i < 40000; ++i) {
            char* p = static_cast<char*>(arena.allocate(100));
            EXPECT_NE(p, nullptr);
            if (p != nullptr)
                std::memset(p, c, 100);
        }
        return arena.close(true);
    };
    xdoc::Arena* first = fill('a');
    const std::size_t full = resident_bytes();
    EXPECT_GE(full, before + 40000 * 100);
    const std::uint64_t calls = xdoc::pages_given_calls();
    xdoc::LoadArena::release(first, &chunks);
    expectSound();
    EXPECT_EQ(m_heap->used(), 0u);
    EXPECT_GE(resident_bytes(), full);  // kept
    EXPECT_GT(m_heap->unreturned(), 40000u * 100);

    xdoc::Arena* second = fill('b');  // on the same pages
    EXPECT_EQ(second, first);
    EXPECT_EQ(resident_bytes(), full);
    xdoc::LoadArena::release(second, &chunks);
    EXPECT_EQ(xdoc::pages_given_calls(), calls);

    EXPECT_GT(m_heap->giveFreedPagesBack(), 2u * 40000 * 100);
    expectSound();
    EXPECT_LE(resident_bytes(), before + 4 * 4096);
    EXPECT_EQ(m_heap->unreturned(), 0u);
    EXPECT_EQ(m_heap->giveFreedPagesBack(), 0u);  // nothing new: no walk
    EXPECT_EQ(m_heap->used(), 0u);
}

// A private view's pages that hold memory are mapped at once; the holes
// between them (pages a load gave back) stay holes: mapping them would
// commit memory for every page that was never written.
TEST_F(XDocHeapTest, MappingAViewsWrittenPagesCommitsNoHole) {
    char* const at = static_cast<char*>(m_heap->allocatePages(64 * 4096)) + xdoc::kPageLead;
    for (int page : {0, 1, 2, 10, 11, 40, 63}) std::memset(at + page * 4096, 'a' + page, 4096);
    const std::size_t written = resident_bytes();
    ASSERT_TRUE(xdoc::remap_pages(at, 64 * 4096, false));
    xdoc::map_written_pages(at, 64 * 4096);
    EXPECT_EQ(resident_bytes(), written);
    for (int page : {0, 1, 2, 10, 11, 40, 63})
        EXPECT_EQ(at[page * 4096 + 100], static_cast<char>('a' + page));
    ASSERT_TRUE(xdoc::remap_pages(at, 64 * 4096, true));
    EXPECT_EQ(resident_bytes(), written);
}

// Random allocate / free / reallocate runs; every live block carries a
// pattern of its own that must survive everything done to the others.
TEST_F(XDocHeapTest, RandomRunsKeepTheInvariants) {
    for (unsigned seed : {1u, 7u, 2024u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        struct Live {
            std::size_t size;
            unsigned char tag;
        };
        std::map<char*, Live> live;
        auto pick_size = [&rng]() -> std::size_t {
            const unsigned kind = rng() % 100;
            if (kind < 70)
                return rng() % 540;  // small, around the bin limit
            if (kind < 97)
                return 540 + rng() % 20000;
            return (1u << 20) + rng() % (3u << 20);  // big: forces new heaps
        };
        auto fill = [](char* p, const Live& l) { std::memset(p, l.tag, l.size); };
        auto intact = [](char* p, const Live& l) {
            for (std::size_t i = 0; i < l.size; ++i)
                if (static_cast<unsigned char>(p[i]) != l.tag)
                    return false;
            return true;
        };
        for (int step = 0; step < 6000; ++step) {
            if (step % 300 == 0) {
                ASSERT_EQ(m_heap->verify(), "");
            }
            const unsigned op = rng() % 10;
            if (op < 5 || live.empty()) {
                const std::size_t n = pick_size();
                char* p =
                    static_cast<char*>(op == 4 ? m_heap->allocatePages(n) : m_heap->allocate(n));
                if (n == 0) {
                    ASSERT_EQ(p, nullptr);
                    continue;
                }
                if (p == nullptr)
                    continue;  // the range is full
                ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
                ASSERT_EQ(live.count(p), 0u);
                Live l{n, static_cast<unsigned char>(rng())};
                fill(p, l);
                live[p] = l;
                continue;
            }
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            char* p = it->first;
            Live l = it->second;
            ASSERT_TRUE(intact(p, l)) << "block at " << static_cast<void*>(p) << " was overwritten";
            live.erase(it);
            if (op < 8) {
                m_heap->deallocate(p);
                continue;
            }
            const std::size_t n = pick_size();
            char* q = static_cast<char*>(m_heap->reallocate(p, n));
            if (q == nullptr) {
                if (n > 0)
                    live[p] = l;  // untouched on failure
                continue;
            }
            ASSERT_TRUE(intact(q, Live{std::min(n, l.size), l.tag}));
            l.size = std::max<std::size_t>(n, 1);
            fill(q, l);
            live[q] = l;
        }
        ASSERT_EQ(m_heap->verify(), "");
        for (auto& [p, l] : live) {
            ASSERT_TRUE(intact(p, l));
            m_heap->deallocate(p);
        }
        ASSERT_EQ(m_heap->verify(), "");
        // Everything freed: each heap is one top block again.
        for (const xdoc::HeapInfo* h = m_control.firstHeap; h != nullptr; h = h->next) {
            EXPECT_EQ(h->top, reinterpret_cast<std::uintptr_t>(h) + xdoc::kFirstBlock);
        }
        EXPECT_EQ(m_control.bitmap, 0u);
    }
}

}  // namespace
