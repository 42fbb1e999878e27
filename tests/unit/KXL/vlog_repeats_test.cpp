// Repeated records of one failure (vLogRepeats): what is written, what is
// only counted, and when the summary "(repeated N times)" appears. Each
// case is a script of records, attempt ends and flushes on a clock of the
// test's own, and the lines the channel's file holds afterwards.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KXLCore/vLog.h"

namespace {

namespace fs = std::filesystem;
using Clock = vLogRepeats::Clock;

// Records are written through real log channels into files in a temporary directory, and the tests
// read those files back line by line. A vLogRepeats object sees a record while a Route to it is in
// scope; it lets the first one through and holds back the repeats until a summary is due. Its time
// comes from clock(), which reads m_now, so advance() makes windows pass without any waiting.
// Summaries that are still open appear at flush() or when the object is destroyed, so it matters
// whether a test reads the file before or after that.
class VLogRepeatsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() replaces the six X's in place, so it needs the string's own writable buffer;
        // the directory it makes is new for each test.
        std::string pattern = ::testing::TempDir() + "vlog_repeats.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
        m_dir = pattern;
        for (vLog* channel : {&m_main, &m_other}) channel->clearFlags(vLog::kStderr);
        ASSERT_EQ(m_main.open(m_dir, "main"), 0);
        ASSERT_EQ(m_other.open(m_dir, "other"), 0);
    }
    void TearDown() override {
        m_main.close();
        m_other.close();
        fs::remove_all(m_dir);
    }

    // The function returned reads m_now at each call, so a later advance() is seen by summarisers
    // that already exist. It holds a pointer to the fixture and must not outlive it.
    vLogRepeats::Now clock() {
        return [this] { return m_now; };
    }
    void advance(int seconds) { m_now += std::chrono::seconds(seconds); }

    // Opens the file afresh and returns everything written since it was created, not just what is
    // new.
    std::vector<std::string> lines(const vLog& channel) const {
        std::ifstream in(channel.filePath());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    fs::path m_dir;
    vLog m_main{10, false};
    vLog m_other{10, false};
    Clock::time_point m_now{};
};

// One step of a script: a record (text), the end of an attempt ('|'), a
// flush ('!'), each after `after` seconds.
struct Step {
    int after;
    const char* record;
};
// The scripts' tokens are recognised by comparing pointers, not text, so a step has to use these
// names; a literal with the same character may have another address and would be logged as a
// record.
constexpr const char* kEnd = "|";
constexpr const char* kFlush = "!";

TEST_F(VLogRepeatsTest, Scripts) {
    // Each step's seconds count from the step before. In the 30 s case "down" falls at 0, 10, 30,
    // 90, 149 and 150 s: the first is written, the one at 10 s is summarised at 30 s as 1, and
    // those at 30, 90 and 149 s at 150 s as 3. The last one is still only counted when the file is
    // read.
    const struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> expected;
    } cases[] = {
        {"repeats within the window are counted and summarised at the flush",
         {{0, "down"}, {0, kEnd}, {1, "down"}, {0, kEnd}, {2, "down"}, {0, kEnd}, {1, kFlush}},
         {"down", "down (repeated 2 times)"}},
        {"one repeat",
         {{0, "down"}, {0, kEnd}, {1, "down"}, {0, kEnd}, {0, kFlush}},
         {"down", "down (repeated 1 time)"}},
        {"a flush without repeats writes nothing more",
         {{0, "down"}, {0, kEnd}, {0, kFlush}},
         {"down"}},
        {"after a flush the same failure is new again",
         {{0, "down"}, {0, kEnd}, {1, "down"}, {0, kFlush}, {1, "down"}, {0, kEnd}},
         {"down", "down (repeated 1 time)", "down"}},
        {"a changed failure is written and the old one summarised",
         {{0, "refused"},
          {0, kEnd},
          {1, "refused"},
          {0, kEnd},
          {1, "timed out"},
          {0, kEnd},
          {1, "timed out"},
          {0, kEnd},
          {0, kFlush}},
         {"refused", "timed out", "refused (repeated 1 time)", "timed out (repeated 1 time)"}},
        {"several records per attempt are each counted",
         {{0, "handshake"},
          {0, "connect"},
          {0, kEnd},
          {1, "handshake"},
          {0, "connect"},
          {0, kEnd},
          {1, "handshake"},
          {0, "connect"},
          {0, kEnd},
          {0, kFlush}},
         {"handshake", "connect", "handshake (repeated 2 times)", "connect (repeated 2 times)"}},
        {"the end of the 30 s window summarises; the next window is 2 min",
         {{0, "down"},
          {0, kEnd},
          {10, "down"},
          {0, kEnd},
          {20, "down"},
          {0, kEnd},
          {60, "down"},
          {0, kEnd},
          {59, "down"},
          {0, kEnd},
          {1, "down"},
          {0, kEnd}},
         {"down", "down (repeated 1 time)", "down (repeated 3 times)"}},
        {"the summary of a window comes with the first record after it",
         {{0, "down"}, {0, kEnd}, {29, "down"}, {0, kEnd}, {1, "other"}, {0, "down"}, {0, kEnd}},
         {"down", "other", "down (repeated 1 time)"}},
        {"a failure now and then, never within its window, is written each time",
         {{0, "rare"}, {0, kEnd}, {31, "rare"}, {0, kEnd}, {45, "rare"}, {0, kEnd}, {0, kFlush}},
         {"rare", "rare", "rare"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The channel is closed before its files are removed and then opened again, so each case
        // starts with an empty file.
        m_main.close();
        for (const auto& entry : fs::directory_iterator(m_dir)) fs::remove(entry.path());
        ASSERT_EQ(m_main.open(m_dir, "main"), 0);
        {
            // A new summariser for each case forgets the records of the one before. The clock is
            // not set back, which does no harm, as only the time between steps counts.
            vLogRepeats repeats(clock());
            for (const Step& step : c.steps) {
                advance(step.after);
                if (step.record == kEnd) {
                    repeats.attemptEnded();
                } else if (step.record == kFlush) {
                    repeats.flush();
                } else {
                    const vLogRepeats::Route route(repeats);
                    KXCPLogStream(-1, m_main) << step.record << std::endl;
                }
            }
            // Read while the summariser still exists: its destructor would add summaries that the
            // script did not ask for.
            EXPECT_EQ(lines(m_main), c.expected);
        }
    }
}

// Level, channel and the expanded "%m" are part of what makes two records
// the same: only an exact repeat is counted.
TEST_F(VLogRepeatsTest, OnlyExactRepeatsAreCounted) {
    vLogRepeats repeats(clock());
    for (int attempt = 0; attempt < 3; ++attempt) {
        const vLogRepeats::Route route(repeats);
        // Set after the route is made and right before the records, because "%m" is expanded from
        // errno. The three records share this one setting, so writing one must leave errno as it
        // was for the next.
        errno = attempt == 2 ? ETIMEDOUT : ECONNREFUSED;
        KXCPLogStream(-1, m_main) << "connect: %m." << std::endl;
        KXCPLogStream(3, m_main) << "connect: %m." << std::endl;
        KXCPLogStream(-1, m_other) << "connect: %m." << std::endl;
        // The attempts lie at 0, 1 and 2 s, well within the first window, so no summary comes
        // before the flush.
        advance(1);
    }
    repeats.flush();
    const std::string refused = std::string("connect: ") + strerror(ECONNREFUSED) + ".";
    const std::string timedOut = std::string("connect: ") + strerror(ETIMEDOUT) + ".";
    // The two levels give lines with the same text, so each appears twice: one record of each
    // level, each with a repeat count of its own.
    EXPECT_EQ(lines(m_main), (std::vector<std::string>{refused, refused, timedOut, timedOut,
                                                       refused + " (repeated 1 time)",
                                                       refused + " (repeated 1 time)"}));
    EXPECT_EQ(lines(m_other),
              (std::vector<std::string>{refused, timedOut, refused + " (repeated 1 time)"}));
}

// Only records written on a thread while a route is in scope are counted;
// the summariser's destructor writes what is still counted.
TEST_F(VLogRepeatsTest, RoutesAreScopedToTheirThread) {
    {
        vLogRepeats repeats(clock());
        vLogRepeats other(clock());
        {
            const vLogRepeats::Route route(repeats);
            KXCPLogStream(-1, m_main) << "routed" << std::endl;
            KXCPLogStream(-1, m_main) << "routed" << std::endl;
            // The route belongs to the thread that made it, so this record is written directly and
            // does not add to the count.
            std::thread([&] { KXCPLogStream(-1, m_main) << "routed" << std::endl; }).join();
            {
                // The inner route takes over until its scope ends. Its summariser has not met this
                // record yet and writes it as new; after that the outer one counts again.
                const vLogRepeats::Route inner(other);
                KXCPLogStream(-1, m_main) << "routed" << std::endl;
            }
            KXCPLogStream(-1, m_main) << "routed" << std::endl;
        }
        KXCPLogStream(-1, m_main) << "routed" << std::endl;
        // Counts records with repeats still to be reported, not the repeats: "routed" has been
        // held back twice here and gives 1. The other summariser saw it once, which is no repeat,
        // and gives 0.
        EXPECT_EQ(repeats.pending(), 1u);
        EXPECT_EQ(other.pending(), 0u);
    }
    // The four plain lines are the first routed record, the other thread's, the inner route's and
    // the one after the route ended. The two held back come last, written by the destructor.
    EXPECT_EQ(lines(m_main), (std::vector<std::string>{"routed", "routed", "routed", "routed",
                                                       "routed (repeated 2 times)"}));
}

// A failure with more different records than the summariser keeps pushes
// its oldest out, summarised, rather than growing without bound.
TEST_F(VLogRepeatsTest, TheNumberOfRecordsKeptIsBounded) {
    vLogRepeats repeats(clock());
    const vLogRepeats::Route route(repeats);
    KXCPLogStream(-1, m_main) << "first" << std::endl;
    KXCPLogStream(-1, m_main) << "first" << std::endl;
    // With "first" this makes one record more than are kept, so the last turn of the loop pushes
    // "first" out.
    for (std::size_t i = 0; i < vLogRepeats::kMaxRecords; ++i)
        KXCPLogStream(-1, m_main) << "record " << i << std::endl;
    const std::vector<std::string> written = lines(m_main);
    // The lines are "first", kMaxRecords different records and one summary.
    ASSERT_EQ(written.size(), vLogRepeats::kMaxRecords + 2);
    EXPECT_EQ(written[0], "first");
    // The summary stands just before the record that displaced it: "first" is at index 0, records
    // 0 to kMaxRecords - 2 follow up to index kMaxRecords - 1, then comes the summary and after it
    // the last record.
    EXPECT_EQ(written[vLogRepeats::kMaxRecords], "first (repeated 1 time)");
    EXPECT_EQ(written.back(), "record " + std::to_string(vLogRepeats::kMaxRecords - 1));
    KXCPLogStream(-1, m_main) << "first" << std::endl;
    EXPECT_EQ(lines(m_main).back(), "first") << "forgotten, so written as new";
}

}  // namespace
