// The watchable queue: per-key cursors over one list, expiry by a clock the
// test steps, the limit, reset and the periodic cleanup.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KXLMessage/KXLMessage.h"
#include "agent/MessageDump.h"
#include "support/test_support.h"
#include "watcher/KXCPWatchableQueue.h"

namespace {

typedef KXCPWatchableQueue<int, std::string> Queue;

class WatchableQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock reads now on each call, so a test moves time on just by changing that member.
        queue.setClock([this] { return now; });
    }
    // The end is not included: pushRange(0, 3) pushes 0, 1 and 2.
    void pushRange(int from, int to) {
        for (int i = from; i < to; ++i) ASSERT_EQ(queue.push(i), 0);
    }
    // Reading moves the cursor of this key, and the first read under a key only opens it, so tests
    // call read("a") with the result ignored to create a cursor.
    std::vector<int> read(const std::string& key) {
        std::vector<int> out;
        EXPECT_EQ(queue.fetchNew(key, out), 0);
        return out;
    }

    time_t now = 1000;
    Queue queue;
};

TEST_F(WatchableQueueTest, FirstReadOpensAtTheEndAndLaterReadsTakeWhatCame) {
    pushRange(0, 3);
    EXPECT_TRUE(read("a").empty()) << "a new cursor sees only what comes after it";
    EXPECT_TRUE(queue.hasCursor("a"));
    pushRange(3, 5);
    EXPECT_EQ(read("a"), (std::vector<int>{3, 4}));
    EXPECT_TRUE(read("a").empty());
}

TEST_F(WatchableQueueTest, ReadWithNothingNewKeepsTheAccessTime) {
    read("a");
    pushRange(0, 1);
    now = 1010;
    EXPECT_EQ(read("a").size(), 1u);
    now = 1020;
    EXPECT_TRUE(read("a").empty());
    // The read at 1010 brought a record and set the time; the empty one at 1020 left it alone.
    EXPECT_EQ(queue.getCursor("a")->lastAccess, 1010);
}

// A timeout of 20 s, far from the default of 60 s: the cursor goes at 21 s
// only if the timeout set is the one kept.
TEST_F(WatchableQueueTest, ExpiryAtTheTimeoutAndOneSecondLater) {
    queue.setCursorTimeout(20);
    read("a");
    now += 20;
    queue.cleanupQueue();
    EXPECT_TRUE(queue.hasCursor("a")) << "inactive for exactly its timeout: kept";
    now += 1;
    queue.cleanupQueue();
    EXPECT_FALSE(queue.hasCursor("a")) << "inactive for 21 s, past its timeout of 20 s: kept";
}

TEST_F(WatchableQueueTest, ReadingWithoutNewsDoesNotKeepACursorAlive) {
    queue.setCursorTimeout(30);
    read("a");
    // Four reads 10 s apart add up to 40 s without news, past the timeout of 30 s, although the
    // last read was just now.
    for (int i = 0; i < 4; ++i) {
        now += 10;
        read("a");
    }
    queue.cleanupQueue();
    EXPECT_FALSE(queue.hasCursor("a"));
    pushRange(0, 2);
    EXPECT_TRUE(read("a").empty()) << "its next read opens a new cursor at the end";
}

TEST_F(WatchableQueueTest, TimeoutIsTakenWhenTheCursorIsMade) {
    queue.setCursorTimeout(10);
    read("old");
    queue.setCursorTimeout(100);
    read("new");
    // After 50 s without news the cursor made under a timeout of 10 s is gone, while the one made
    // under 100 s stays. A later setCursorTimeout does not reach cursors that exist.
    now += 50;
    queue.cleanupQueue();
    EXPECT_FALSE(queue.hasCursor("old"));
    EXPECT_TRUE(queue.hasCursor("new"));
}

TEST_F(WatchableQueueTest, LimitRefusesTheRecordThatWouldPassIt) {
    pushRange(0, 599);
    EXPECT_EQ(queue.push(599), 0) << "599 stored: the 600th is taken";
    EXPECT_EQ(queue.push(600), 1) << "600 stored: refused";
    EXPECT_EQ(queue.size(), 600u);
}

TEST_F(WatchableQueueTest, ResetSendsEveryCursorToTheNextRecord) {
    read("a");
    read("b");
    pushRange(0, 5);
    EXPECT_EQ(read("a").size(), 5u);
    // At this point a has read all five records and b none. The reset brings both to the start of
    // the empty list, so b loses the five and a does not skip the next ones.
    queue.reset();
    EXPECT_EQ(queue.size(), 0u);
    pushRange(10, 12);
    EXPECT_EQ(read("a"), (std::vector<int>{10, 11}));
    EXPECT_EQ(read("b"), (std::vector<int>{10, 11}));
}

TEST_F(WatchableQueueTest, CleanupCutsWhatEveryCursorPassed) {
    read("a");
    read("b");
    pushRange(0, 10);
    queue.getCursor("a")->position = 4;
    queue.getCursor("b")->position = 7;
    queue.cleanupQueue();
    // The lowest position decides: with cursors at 4 and 7, records 0 to 3 go. Both positions then
    // drop by 4, to 0 and 3, so each cursor still points at the record it was due to read next.
    EXPECT_EQ(queue.objects(), (std::vector<int>{4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(queue.getCursor("a")->position, 0u);
    EXPECT_EQ(queue.getCursor("b")->position, 3u);
    EXPECT_EQ(read("b"), (std::vector<int>{7, 8, 9}));
}

TEST_F(WatchableQueueTest, CleanupCases) {
    struct Case {
        const char* what;
        unsigned a, b;  // cursor positions over 6 records
        bool expireBoth;
        std::size_t left;
    } cases[] = {
        {"both at 3", 3, 3, false, 3},
        {"both at 0", 0, 0, false, 6},
        {"every cursor expired", 2, 5, true, 0},
    };
    for (const Case& c : cases) {
        Queue q;
        time_t t = 0;
        q.setClock([&t] { return t; });
        q.setCursorTimeout(10);
        std::vector<int> none;
        q.fetchNew("a", none);
        q.fetchNew("b", none);
        for (int i = 0; i < 6; ++i) q.push(i);
        q.getCursor("a")->position = c.a;
        q.getCursor("b")->position = c.b;
        // With the timeout at 10, a time of 11 expires both cursors. No reader is left, so the
        // cleanup removes all six records whatever the positions were.
        if (c.expireBoth)
            t = 11;
        q.cleanupQueue();
        EXPECT_EQ(q.size(), c.left) << c.what;
        if (!c.expireBoth) {
            // The position falls by the number of records cut: with both at 3 it ends at 0, and
            // with both at 0 nothing changes.
            EXPECT_EQ(q.getCursor("a")->position, c.a - std::min(c.a, c.b)) << c.what;
        }
    }
}

TEST_F(WatchableQueueTest, RemoveCursorOfAnUnknownKeyDoesNothing) {
    read("a");
    queue.removeCursor("nobody");
    EXPECT_TRUE(queue.hasCursor("a"));
    queue.removeCursor("a");
    EXPECT_FALSE(queue.hasCursors());
}

// A key is a session's ticket: the level-7 traces of a new cursor and of
// an expired one name it masked, as every record does.
TEST_F(WatchableQueueTest, TracesNameTheKeyMasked) {
    const std::string key = "s1-4f1d2c3b-0000-4000-8000-00000000beef";
    test_support::LogCapture log;
    queue.setCursorTimeout(10);
    read(key);
    now += 11;
    queue.dropExpiredCursors();
    const std::string text = log.text();
    // The whole key must be absent from everything logged, not just from the two lines checked
    // next.
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_NE(text.find("create new cursor with key " + mask_ticket(key) + "."), std::string::npos)
        << text;
    EXPECT_NE(text.find("drop expired cursor for " + mask_ticket(key) + ","), std::string::npos)
        << text;
}

}  // namespace
