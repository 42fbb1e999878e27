// Time of day arithmetic, the rate estimator, the time-zone setter and the
// per-thread time profile.  Records of mainLog are captured in a temporary
// directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/regex.hpp>

#include "application/KXCPTimeProfile.h"
#include "KXLCore/vLog.h"

namespace {

namespace fs = std::filesystem;

// The profile asks for its flag through a plain function pointer, which cannot carry state, so the
// value the tests switch has to be global.
bool g_profile_flag = false;
bool read_profile_flag() {
    return g_profile_flag;
}

// Points mainLog at a temporary directory with the given threshold and puts
// it back as it was afterwards.
class TimeProfileLogTest : public ::testing::Test {
protected:
    // The log's flags and threshold are saved before anything is changed, because mainLog is
    // shared with the other tests of the process. Scopes made after this ask read_profile_flag
    // whether to profile.
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "time_profile_test.XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs the string's own writable
        // buffer, and pattern holds the real name afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
        m_dir = pattern;
        m_flags = mainLog.flags();
        m_threshold = mainLog.level(-1);
        // Without the prefix a record can be compared as a whole line.
        mainLog.clearFlags(vLog::kStderr | vLog::kPrefix);
        mainLog.level(10);
        ASSERT_EQ(mainLog.open(m_dir, "zaded"), 0);
        g_profile_flag = false;
        set_profile_flag_source(&read_profile_flag);
    }
    // The log is reset before its directory is removed. Clearing all flags before setting the
    // saved ones drops any flag that was switched on in between.
    void TearDown() override {
        set_profile_flag_source(nullptr);
        mainLog.reset();
        mainLog.clearFlags(~0).setFlags(m_flags);
        mainLog.level(m_threshold);
        fs::remove_all(m_dir);
    }

    // A missing file counts as no records, since a test that logs nothing may find no file at all.
    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        if (!fs::exists(m_dir / "zaded.log"))
            return lines;
        std::ifstream in(m_dir / "zaded.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    fs::path m_dir;
    int m_flags = 0;
    int m_threshold = 0;
};

TEST(TimeProfileTimeOfDay, Subtraction) {
    struct Case {
        KXCPTimeOfDay left, right, expected;
    };
    // A tick is a ten-millionth of a second. In the first row 2 - 9999999 ticks is negative, so
    // one second is borrowed: 10000000 + 2 - 9999999 = 3 ticks and 5 - 1 - 3 = 1 second. When the
    // right side is later, the left comes back unchanged instead of a negative time.
    const Case cases[] = {
        {{5, 2}, {3, 10000000 - 1}, {1, 3}},  // borrow a second
        {{3, 5}, {4, 0}, {3, 5}},             // right later: unchanged
        {{7, 4}, {7, 9}, {7, 4}},             // same second, right later: unchanged
        {{7, 9}, {7, 9}, {0, 0}},
        {{10, 5000000}, {4, 2500000}, {6, 2500000}},
        {{1700000000, 0}, {1699999999, 9999999}, {0, 1}},
    };
    for (const Case& c : cases) {
        KXCPTimeOfDay inPlace = c.left;
        inPlace -= c.right;
        EXPECT_EQ(inPlace, c.expected) << c.left.toString() << " - " << c.right.toString();
        EXPECT_EQ(c.left - c.right, c.expected);
    }
}

TEST(TimeProfileTimeOfDay, NowAndText) {
    const KXCPTimeOfDay now;
    EXPECT_GT(now.seconds(), 1600000000);
    EXPECT_GE(now.ticks(), 0);
    EXPECT_LT(now.ticks(), KXCPTimeOfDay::kTicksPerSecond);
    // Ticks are padded to seven digits, or 34 ticks would read as 0.34 seconds.
    EXPECT_EQ(KXCPTimeOfDay(12, 34).toString(), "12.0000034");
    EXPECT_EQ(KXCPTimeOfDay(0, 9999999).toString(), "0.9999999");
    // Beyond 2038.
    EXPECT_EQ((KXCPTimeOfDay(4102444800LL, 0) - KXCPTimeOfDay(4102444799LL, 5)).toString(),
              "0.9999995");
}

TEST(TimeProfileProcessTimes, ReadsCpuTimes) {
    // Starting from -1 makes the checks below fail if a value is not filled in.
    KXCPTimeOfDay user(-1, -1), system(-1, -1);
    ASSERT_EQ(get_process_times(user, system), 0);
    EXPECT_GE(user.seconds(), 0);
    EXPECT_GE(system.seconds(), 0);
    EXPECT_LT(user.ticks(), KXCPTimeOfDay::kTicksPerSecond);
}

TEST(TimeProfileRateEstimator, SmoothsMeasurements) {
    KXCPRateEstimator estimator;
    EXPECT_EQ(estimator.update(5000), 0);  // no measurement running
    EXPECT_EQ(estimator.samples(), 0u);

    estimator.start(KXCPTimeOfDay(100, 0));
    // 1000 units in half a second make 2000 per second. The first measurement has nothing to be
    // averaged with, so it is the estimate as it stands.
    EXPECT_EQ(estimator.update(1000, KXCPTimeOfDay(100, 5000000)), 2000);
    EXPECT_FALSE(estimator.marked());

    estimator.start(KXCPTimeOfDay(200, 0));
    estimator.start(KXCPTimeOfDay(300, 0));  // already running: ignored
    // The sample is counted by start, before its update, and the ignored start adds nothing.
    EXPECT_EQ(estimator.samples(), 2u);
    // The elapsed time is 201 - 200 = 1 second, so the new rate is 3000. The second sample weighs
    // 2/3 against 1/3 for the old estimate: 2000 + 666.67, rounded to 2667. Had the start at 300
    // been taken, time would have run backwards here.
    EXPECT_EQ(estimator.update(3000, KXCPTimeOfDay(201, 0)), 2667);
    EXPECT_NEAR(estimator.rate(), 2.0 / 3 * 3000 + 1.0 / 3 * 2000, 1e-9);
}

TEST(TimeProfileRateEstimator, NoElapsedTimeKeepsEstimate) {
    KXCPRateEstimator estimator;
    estimator.start(KXCPTimeOfDay(10, 0));
    EXPECT_EQ(estimator.update(100, KXCPTimeOfDay(11, 0)), 100);
    estimator.start(KXCPTimeOfDay(20, 0));
    EXPECT_EQ(estimator.update(999999, KXCPTimeOfDay(20, 0)), 100);  // zero time
    estimator.start(KXCPTimeOfDay(30, 7));
    // The end lies 4 ticks before the start. Subtracting would answer the left side unchanged,
    // about 30 seconds, so a clock that went back cannot be recognised from the difference alone.
    EXPECT_EQ(estimator.update(999999, KXCPTimeOfDay(30, 3)), 100);  // clock went back
    // A measurement that yields no rate still ends, so the next start is not ignored.
    EXPECT_FALSE(estimator.marked());
}

TEST_F(TimeProfileLogTest, SetTimezoneSetsLogsAndRestores) {
    // The setter answers the previous value of TZ, or nullopt if it was unset, which is what the
    // last line needs to put the zone back.
    const std::optional<std::string> original = set_timezone("UTC");

    // Both zones keep UTC's date: the log goes to a new dated file when the
    // local date changes, which a zone ahead of UTC does late in the day.
    EXPECT_EQ(set_timezone("Etc/GMT"), std::optional<std::string>("UTC"));
    EXPECT_STREQ(getenv("TZ"), "Etc/GMT");
    // An empty name removes the variable rather than setting it to an empty text, and a null
    // pointer does the same.
    EXPECT_EQ(set_timezone(""), std::optional<std::string>("Etc/GMT"));
    EXPECT_EQ(getenv("TZ"), nullptr);
    EXPECT_EQ(set_timezone(nullptr), std::nullopt);
    EXPECT_EQ(getenv("TZ"), nullptr);

    const std::vector<std::string> lines = logLines();
    // Four calls but two records: removing the zone is not logged. The lines are read before the
    // original zone is restored, as that may log another.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Setting time-zone to 'UTC'.");
    EXPECT_EQ(lines[1], "Setting time-zone to 'Etc/GMT'.");

    set_timezone(original);
}

TEST_F(TimeProfileLogTest, ScopeWritesNothingWhenProfilingIsOff) {
    {
        // A scope reports when it is destroyed, so the inner braces have to close before the log
        // is read.
        KXCPTimeProfileScope scope("off");
        EXPECT_FALSE(scope.active());
    }
    EXPECT_TRUE(logLines().empty());
    EXPECT_EQ(KXCPTimeProfilePrototype::instance()->size(), 0u);
}

TEST_F(TimeProfileLogTest, NestedScopesReportInnerFirst) {
    g_profile_flag = true;
    {
        KXCPTimeProfileScope outer("http:/index");
        {
            KXCPTimeProfileScope inner("xsl:screen.xsl");
            EXPECT_TRUE(inner.active());
            // Both points are open at this moment, and the size is back to 0 once both scopes have
            // ended.
            EXPECT_EQ(KXCPTimeProfilePrototype::instance()->size(), 2u);
        }
    }
    EXPECT_EQ(KXCPTimeProfilePrototype::instance()->size(), 0u);

    const std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), 2u);
    // The first group may contain colons, as in "xsl:screen.xsl". The three numbers with seven
    // decimals at the end fix where the name stops.
    const boost::regex form(R"(time_profile:(.*):\d+\.\d{7}:\d+\.\d{7}:\d+\.\d{7})");
    boost::smatch match;
    ASSERT_TRUE(boost::regex_match(lines[0], match, form)) << lines[0];
    EXPECT_EQ(match[1].str(), "xsl:screen.xsl");
    ASSERT_TRUE(boost::regex_match(lines[1], match, form)) << lines[1];
    EXPECT_EQ(match[1].str(), "http:/index");
}

TEST_F(TimeProfileLogTest, ProfileLinesAreLevelOne) {
    g_profile_flag = true;
    // Profiling stays on throughout, so the threshold alone decides: 0 hides the line and 1 shows
    // it.
    mainLog.level(0);
    { KXCPTimeProfileScope scope("hidden"); }
    EXPECT_TRUE(logLines().empty());
    mainLog.level(1);
    { KXCPTimeProfileScope scope("shown"); }
    EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(TimeProfileLogTest, FlagIsReadWhenScopeBegins) {
    {
        KXCPTimeProfileScope scope("begun-off");
        // Switching the flag while a scope runs has no effect on that scope: this one stays
        // silent, and the next one still reports although the flag is off when it ends.
        g_profile_flag = true;
    }
    EXPECT_TRUE(logLines().empty());
    {
        KXCPTimeProfileScope scope("begun-on");
        g_profile_flag = false;
    }
    EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(TimeProfileLogTest, FinishOfUnknownPointWritesNothing) {
    KXCPTimeProfilePrototype* profile = KXCPTimeProfilePrototype::instance();
    const KXCPTimeCheckPoint point = profile->start("once");
    profile->finish(point);
    profile->finish(point);  // already finished
    profile->finish(KXCPTimeCheckPoint("never started"));
    // Three calls of finish leave one line, the one for the point that was still open.
    EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(TimeProfileLogTest, ProfileBelongsToItsThread) {
    KXCPTimeProfilePrototype* mine = KXCPTimeProfilePrototype::instance();
    KXCPTimeProfilePrototype* theirs = nullptr;
    KXCPTimeCheckPoint point;
    std::thread other([&] {
        theirs = KXCPTimeProfilePrototype::instance();
        point = theirs->start("other thread");
    });
    // The join comes before theirs and point are read, because the other thread writes both
    // through references. From here on theirs is compared but not followed.
    other.join();
    EXPECT_NE(mine, theirs);
    // The point was started in the other thread's profile, so to this one it is unknown and
    // nothing is written.
    mine->finish(point);
    EXPECT_TRUE(logLines().empty());
}

TEST(TimeProfileCheckPoint, NumbersAreUniqueAndCopiesKeepThem) {
    KXCPTimeCheckPoint a("a");
    KXCPTimeCheckPoint b;
    // Only the order is checked, not a distance of one.
    EXPECT_GT(b.number(), a.number());
    KXCPTimeCheckPoint copy(a);
    EXPECT_EQ(copy.number(), a.number());
    EXPECT_EQ(copy.name(), "a");
    // Assignment takes over the number along with the name, so a copy stands for the same point
    // and not for a new one.
    copy = b;
    EXPECT_EQ(copy.number(), b.number());
    EXPECT_EQ(copy.name(), "");
}

TEST(TimeProfileCheckPoint, ReportForm) {
    const KXCPTimeCheckPoint point("ext:xslVocCheckOperation");
    EXPECT_TRUE(boost::regex_match(
        point.report(),
        boost::regex(R"(time_profile:ext:xslVocCheckOperation:\d+\.\d{7}:\d+\.\d{7}:\d+\.\d{7})")))
        << point.report();
}

TEST(TimeProfileCheckPointDeathTest, FirstCheckPointOfTheProcessIsNumberOne) {
    // Run in a fresh process, so that no other test made a checkpoint before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The "threadsafe" style starts the test program again for this statement, so the numbering
    // begins anew. The number travels back as the exit code, and _Exit ends the child without
    // running static destructors.
    EXPECT_EXIT(
        {
            KXCPTimeCheckPoint first("first");
            std::_Exit(first.number());
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
