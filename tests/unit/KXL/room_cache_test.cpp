// The room cache: large blocks let go are used again with their pages in
// place, grow without losing their bytes, stay under the cache's bound, and
// blocks of malloc go back to malloc.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "KXLConnection/KXLFrameBuffer.h"
#include "KXLCore/KXLRoomCache.h"

using namespace KXL;

namespace {

class KxlRoomCacheTest : public ::testing::Test {
protected:
    void SetUp() override { KXLRoomCache::trim(); }
    void TearDown() override { KXLRoomCache::trim(); }
};

TEST_F(KxlRoomCacheTest, ARoomLetGoServesTheNextWithItsBytesInPlace) {
    std::size_t capacity = 0;
    char* room = static_cast<char*>(KXLRoomCache::takeRoom(4u << 20, &capacity));
    ASSERT_NE(room, nullptr);
    EXPECT_GE(capacity, 4u << 20);
    std::memset(room, 'a', capacity);
    KXLRoomCache::giveRoom(room, capacity);
    EXPECT_EQ(KXLRoomCache::cached(), capacity);

    // A smaller request takes the same room; a larger one grows it.
    std::size_t again = 0;
    char* same = static_cast<char*>(KXLRoomCache::takeRoom(2u << 20, &again));
    ASSERT_EQ(same, room);
    EXPECT_EQ(again, capacity);
    EXPECT_EQ(same[capacity - 1], 'a') << "the pages stayed";
    KXLRoomCache::giveRoom(same, again);
    std::size_t grown = 0;
    char* larger = static_cast<char*>(KXLRoomCache::takeRoom(8u << 20, &grown));
    ASSERT_NE(larger, nullptr);
    EXPECT_GE(grown, 8u << 20);
    EXPECT_EQ(std::string(larger, 16), std::string(16, 'a')) << "growing keeps the bytes";
    EXPECT_EQ(KXLRoomCache::cached(), 0u);
    KXLRoomCache::giveRoom(larger, grown);
}

TEST_F(KxlRoomCacheTest, TheCacheStaysUnderItsBound) {
    const std::size_t size = 40u << 20;
    void* rooms[4];
    std::size_t capacities[4];
    for (int i = 0; i < 4; ++i) {
        rooms[i] = KXLRoomCache::takeRoom(size, &capacities[i]);
        ASSERT_NE(rooms[i], nullptr);
    }
    for (int i = 0; i < 4; ++i) {
        KXLRoomCache::giveRoom(rooms[i], capacities[i]);
        EXPECT_LE(KXLRoomCache::cached(), KXLRoomCache::kCacheLimit);
    }
    EXPECT_GT(KXLRoomCache::cached(), 0u) << "the newest rooms are kept";
}

TEST_F(KxlRoomCacheTest, BlocksComeFromMallocOrRoomsAndGoBackWhereTheyCameFrom) {
    struct Case {
        std::size_t size;
        bool kept;  // a room the cache takes back
    } cases[] = {{100, false},
                 {KXLRoomCache::kThreshold - 1, false},
                 {KXLRoomCache::kThreshold, true},
                 {3u << 20, true}};
    for (const Case& c : cases) {
        KXLRoomCache::trim();
        std::size_t capacity = 0;
        char* block = KXLRoomCache::acquire(c.size, &capacity);
        ASSERT_NE(block, nullptr) << c.size;
        EXPECT_GE(capacity, c.size);
        std::memset(block, 'b', c.size);
        KXLRoomCache::release(block);
        EXPECT_EQ(KXLRoomCache::cached() > 0, c.kept) << c.size;
    }
    KXLRoomCache::release(nullptr);
}

// resize() is realloc() for blocks of malloc and rooms alike: the bytes
// stay, a block of malloc that reaches the threshold moves into a room, and
// a room that must grow grows.
TEST_F(KxlRoomCacheTest, ResizeKeepsTheBytesAndMovesLargeBlocksIntoRooms) {
    const std::size_t small = 1000, large = KXLRoomCache::kThreshold + 10;
    struct Case {
        std::size_t from, to;
        bool lentAfter;
    } cases[] = {{small, 2 * small, false},
                 {small, large, true},
                 {large, 3 * large, true},
                 {3 * large, large, true}};
    for (const Case& c : cases) {
        char* block = KXLRoomCache::acquire(c.from);
        ASSERT_NE(block, nullptr);
        for (std::size_t i = 0; i < c.from; ++i) block[i] = static_cast<char>('a' + i % 26);
        char* resized = KXLRoomCache::resize(block, c.to);
        ASSERT_NE(resized, nullptr) << c.from << " -> " << c.to;
        EXPECT_EQ(KXLRoomCache::lent(resized), c.lentAfter) << c.from << " -> " << c.to;
        const std::size_t kept = std::min(c.from, c.to);
        for (std::size_t i = 0; i < kept; ++i)
            ASSERT_EQ(resized[i], static_cast<char>('a' + i % 26)) << i;
        std::memset(resized, 'z', c.to);  // all of it is there
        KXLRoomCache::release(resized);
        EXPECT_FALSE(KXLRoomCache::lent(resized));
    }
}

// A forked child reads zeros in a room lent as `wipe` and the bytes of one
// lent as `copy` (a string of a document the child inherits); back in the
// cache, the room is wiped on fork again.
TEST_F(KxlRoomCacheTest, ABlockLentForCopyIsInheritedByAForkedChild) {
    const std::size_t size = 2u << 20;
    char* wiped = KXLRoomCache::acquire(size, nullptr, KXLRoomCache::OnFork::wipe);
    char* copied = KXLRoomCache::acquire(size, nullptr, KXLRoomCache::OnFork::copy);
    ASSERT_NE(wiped, nullptr);
    ASSERT_NE(copied, nullptr);
    std::memset(wiped, 'w', size);
    std::memset(copied, 'c', size);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(wiped[0] == 0 && wiped[size - 1] == 0 && copied[0] == 'c' && copied[size - 1] == 'c'
                  ? 0
                  : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    KXLRoomCache::release(wiped);
    KXLRoomCache::release(copied);
}

// A room handed on as a block (a frame that leaves with its room) is let go
// like any block: back into the cache.
TEST_F(KxlRoomCacheTest, ALentRoomGoesBackToTheCache) {
    std::size_t capacity = 0;
    void* room = KXLRoomCache::takeRoom(2u << 20, &capacity);
    ASSERT_NE(room, nullptr);
    EXPECT_FALSE(KXLRoomCache::lent(room));
    ASSERT_TRUE(KXLRoomCache::lend(room, capacity));
    EXPECT_TRUE(KXLRoomCache::lent(room));
    KXLRoomCache::release(room);
    EXPECT_EQ(KXLRoomCache::cached(), capacity);
}

bool on_huge_page_boundary(const void* at) {
    return reinterpret_cast<std::uintptr_t>(at) % KXLRoomCache::kHugePage == 0;
}

// The kernel fills a mapping in huge pages only where it covers a whole
// aligned 2 MiB and has not been moved by part of one: rooms are whole
// huge pages on huge-page boundaries, also when they must move to grow
// (the addresses after the room taken here) and when a frame buffer grows
// them step by step.
TEST_F(KxlRoomCacheTest, RoomsAreWholeHugePagesOnHugePageBoundariesAlsoWhenTheyGrow) {
    std::size_t capacity = 0;
    char* room = static_cast<char*>(KXLRoomCache::takeRoom(3u << 20, &capacity));
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(capacity, 4u << 20);
    EXPECT_TRUE(on_huge_page_boundary(room));
    std::memset(room, 'g', capacity);
    void* after = ::mmap(room + capacity, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(after, MAP_FAILED);
    std::size_t grown = 0;
    char* moved = static_cast<char*>(KXLRoomCache::growRoom(room, capacity, 9u << 20, &grown));
    ::munmap(after, 4096);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(grown, 10u << 20);
    EXPECT_TRUE(on_huge_page_boundary(moved));
    EXPECT_EQ(std::string(moved, capacity), std::string(capacity, 'g')) << "moved whole";
    KXLRoomCache::giveRoom(moved, grown);
    KXLRoomCache::trim();

    KXLFrameBuffer buffer;
    const std::string slice(256u << 10, 's');
    for (std::size_t total = 0; total < (24u << 20); total += slice.size()) {
        ASSERT_TRUE(buffer.append(slice.data(), slice.size()));
        if (buffer.capacity() >= KXLFrameBuffer::kMapThreshold) {
            ASSERT_TRUE(on_huge_page_boundary(buffer.data())) << total;
            ASSERT_EQ(buffer.capacity() % KXLRoomCache::kHugePage, 0u) << total;
        }
    }
    EXPECT_EQ(buffer.data()[buffer.size() - 1], 's');
}

// A frame buffer that outgrows the allocator starts from a kept room and
// gives its room back when it lets go.
TEST_F(KxlRoomCacheTest, AFrameBufferTakesAndGivesBackRooms) {
    std::size_t capacity = 0;
    void* room = KXLRoomCache::takeRoom(4u << 20, &capacity);
    ASSERT_NE(room, nullptr);
    KXLRoomCache::giveRoom(room, capacity);
    {
        KXLFrameBuffer buffer;
        const std::string bytes(KXLFrameBuffer::kMapThreshold + 1, 'c');
        ASSERT_TRUE(buffer.append(bytes.data(), bytes.size()));
        EXPECT_EQ(buffer.data(), room) << "the kept room";
        EXPECT_EQ(KXLRoomCache::cached(), 0u);
        EXPECT_EQ(std::string(buffer.data(), buffer.size()), bytes);
    }
    EXPECT_EQ(KXLRoomCache::cached(), capacity) << "back in the cache";
}

// A frame buffer hands a mapped room over with its bytes and is left
// empty; a room of malloc stays.
TEST_F(KxlRoomCacheTest, AFrameBufferHandsItsMappedRoomOver) {
    KXLFrameBuffer small;
    ASSERT_TRUE(small.append("abc", 3));
    std::size_t capacity = 0;
    EXPECT_EQ(small.detachRoom(&capacity), nullptr);
    EXPECT_EQ(small.size(), 3u);

    KXLFrameBuffer buffer;
    const std::string bytes(KXLFrameBuffer::kMapThreshold + 1, 'd');
    ASSERT_TRUE(buffer.append(bytes.data(), bytes.size()));
    const char* at = buffer.data();
    char* room = buffer.detachRoom(&capacity);
    ASSERT_EQ(room, at);
    EXPECT_GE(capacity, bytes.size());
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_TRUE(KXLRoomCache::lent(room));
    EXPECT_EQ(std::string(room, bytes.size()), bytes);
    KXLRoomCache::release(room);
    EXPECT_EQ(KXLRoomCache::cached(), capacity);
}

}  // namespace
