// The room cache: large blocks let go are used again with their pages in
// place, grow without losing their bytes, stay under the cache's bound, and
// blocks of malloc go back to malloc.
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

}  // namespace
