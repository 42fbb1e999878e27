// Log channels and records: routing by level and flags, the line prefix,
// "%m" expansion, errno preservation, the daily file with its link and its
// permissions.  Every channel writes into a fresh temporary directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "KXLCore/vLog.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, the same as an empty file, so a caller that
// must tell the two apart has to check the path first.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The line end is removed from each line and a final one adds no empty entry: "a\nb\n" gives two
// lines, and so does "a\nb". Tests that care about the last line end compare the whole text
// instead.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// vwrite takes a va_list, so this wrapper turns a plain argument list into one. The formats passed
// in carry no line end, as vwrite adds it.
void vwrite_to(vLog& channel, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    channel.vwrite(level, format, args);
    va_end(args);
}

// Sets TZ for the life of the object and restores the previous value.
class ScopedTz {
public:
    explicit ScopedTz(const char* zone) {
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may no longer be valid once the variable is changed.
        if (const char* old = getenv("TZ"))
            m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // A variable that was not set before is removed again rather than left empty, and tzset makes
    // the C library take up the restored zone.
    ~ScopedTz() {
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Empty means that TZ was not set at all, which differs from being set to an empty string.
    std::optional<std::string> m_old;
};

class VLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "vlog_test.XXXXXX";
        // mkdtemp replaces the six X's in the string's own buffer, so the pattern must be writable
        // and holds the real directory name afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // The one dated file of the channel "name" in the directory.
    fs::path dayFile(const std::string& name) const {
        // Stays empty when no file matches. With files of two days the result would depend on the
        // directory order, so a test that crosses a day reads the link instead.
        fs::path found;
        for (const auto& entry : fs::directory_iterator(m_dir)) {
            const std::string file = entry.path().filename();
            if (!entry.is_symlink() && file.ends_with("-" + name + ".log"))
                found = entry.path();
        }
        return found;
    }
    // No file and an empty file both read as "", so comparing with "" proves only that nothing was
    // logged.
    std::string fileText(const std::string& name) const {
        const fs::path file = dayFile(name);
        return file.empty() ? std::string() : read_file(file);
    }

    fs::path m_dir;
};

// Group 1 is the process ID and group 2 the text: a line ending in "[1] : admin logged in" gives
// "1" and "admin logged in". The pattern has to match the whole line, so a continuation line,
// which starts with a tab, does not pass as a record.
const boost::regex kPrefixedLine(R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{7} \[(\d+)\] : (.*)$)");

TEST_F(VLogTest, MainChannelRoutesByLevel) {
    vLog channel(10, true);
    channel.setFlags(vLog::kPrefix);
    ASSERT_EQ(channel.open(m_dir, "main"), 0);

    testing::internal::CaptureStderr();
    // With a threshold of 10, level 7 goes to the file only, level 11 goes nowhere, and the
    // negative level goes to the file and to stderr. That makes two lines in the file and one in
    // the captured text.
    KXCPLogStream(7, channel) << "trace seven" << std::endl;
    KXCPLogStream(11, channel) << "trace eleven" << std::endl;
    KXCPLogStream(-1, channel) << "an error" << std::endl;
    const std::string err = testing::internal::GetCapturedStderr();

    const std::vector<std::string> lines = lines_of(fileText("main"));
    ASSERT_EQ(lines.size(), 2u);
    boost::smatch match;
    ASSERT_TRUE(boost::regex_match(lines[0], match, kPrefixedLine)) << lines[0];
    EXPECT_EQ(match[1].str(), std::to_string(getpid()));
    EXPECT_EQ(match[2].str(), "trace seven");
    ASSERT_TRUE(boost::regex_match(lines[1], match, kPrefixedLine)) << lines[1];
    EXPECT_EQ(match[2].str(), "an error");

    const std::vector<std::string> errLines = lines_of(err);
    ASSERT_EQ(errLines.size(), 1u) << err;
    ASSERT_TRUE(boost::regex_match(errLines[0], match, kPrefixedLine)) << errLines[0];
    EXPECT_EQ(match[2].str(), "an error");
}

// The framework's own records (KXL_TRACE) follow the framework's level,
// not the main log's threshold; errors are written at every level.
TEST_F(VLogTest, FrameworkRecordsFollowTheFrameworkLevel) {
    // The rows set the two limits against each other. In {1, 0, 1} the main threshold alone would
    // drop the record, yet it is written; in {5, 7, 6} the main threshold alone would let it
    // through, yet it is not.
    struct Case {
        int frameworkLevel;
        int mainThreshold;
        int level;
        bool written;
    };
    const Case cases[] = {
        {0, 7, 1, false}, {1, 0, 1, true}, {5, 3, 5, true},
        {5, 7, 6, false}, {7, 0, 7, true}, {-1, 7, 1, false},
    };
    // mainLog and the framework level are shared by the whole process, so their state is saved
    // here and put back at the end. Passing -1 to level() reads the threshold without changing it.
    const int savedLevel = KXL::debug_level;
    const int savedThreshold = mainLog.level(-1);
    const int savedFlags = mainLog.flags();
    // Leaves the file as the only output and turns the prefix off.
    mainLog.clearFlags(~0).setFlags(vLog::kFile);
    ASSERT_EQ(mainLog.open(m_dir, "framework"), 0);
    int n = 0;
    for (const Case& c : cases) {
        KXL::debug_level = c.frameworkLevel;
        mainLog.level(c.mainThreshold);
        // The file keeps growing from case to case, so each record has its own number and an
        // earlier one cannot be taken for the current one.
        const std::string text = "framework record " + std::to_string(++n);
        KXL_TRACE(c.level) << text << std::endl;
        // EXPECT rather than ASSERT, so that a mismatch does not leave the test before the shared
        // state is restored below.
        EXPECT_EQ(fileText("framework").find(text + "\n") != std::string::npos, c.written)
            << c.frameworkLevel << " " << c.mainThreshold << " " << c.level;
    }
    // Other tests capture what mainLog sends to stderr, so its flags must come back along with the
    // threshold and the level.
    mainLog.reset();
    mainLog.clearFlags(~0).setFlags(savedFlags);
    mainLog.level(savedThreshold);
    KXL::debug_level = savedLevel;
}

// The framework's level is one value for the processes forked after its
// first use: a level set in the parent reaches a child at once.
TEST(FrameworkLevel, ReachesAProcessForkedBefore) {
    const int saved = KXL::debug_level;
    // Sets a value that differs from the final one before the fork: a child with a private copy
    // would exit with 0 and not with 6.
    KXL::debug_level = 0;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte;
        // The read holds the child until the parent has changed the level. _exit skips the exit
        // handlers and stdio buffers inherited from the test program, and 99 stands for a failed
        // read.
        _exit(read(go[0], &byte, 1) == 1 ? static_cast<int>(KXL::debug_level) : 99);
    }
    // The level must be set before the byte is written, as the byte is what lets the child look at
    // it.
    KXL::debug_level = 6;
    // The child holds its own copy of the writing end, so closing the pipe here would not end its
    // read. That is why a failed write is followed by a kill before waitpid.
    const bool told = write(go[1], "x", 1) == 1;
    if (!told)
        kill(child, SIGKILL);  // it would wait for the byte for ever
    int status = 0;
    const pid_t reaped = waitpid(child, &status, 0);
    close(go[0]);
    close(go[1]);
    // The child is reaped, the pipe closed and the level restored before the assertions that can
    // leave the test early.
    KXL::debug_level = saved;
    ASSERT_TRUE(told) << std::strerror(errno);
    ASSERT_EQ(reaped, child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 6);
}

TEST_F(VLogTest, DefaultChannelWritesOnlyErrorsToFile) {
    // A default channel acts as one with threshold 0 and the file as its only output: levels 0 and
    // -1 are accepted, level 1 is not, and even an error stays off stderr.
    vLog channel;
    ASSERT_EQ(channel.open(m_dir, "agent"), 0);
    EXPECT_FALSE(channel.accepts(1));
    EXPECT_TRUE(channel.accepts(0));
    EXPECT_TRUE(channel.accepts(-1));

    testing::internal::CaptureStderr();
    KXCPLogStream(1, channel) << "dropped" << std::endl;
    KXCPLogStream(-1, channel) << "kept" << std::endl;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(fileText("agent"), "kept\n");  // no prefix without flag 8
}

TEST_F(VLogTest, RecordThatIsNotAcceptedHasNoBuffer) {
    vLog channel;
    ASSERT_EQ(channel.open(m_dir, "x"), 0);
    KXCPLogStream record(5, channel);
    // A standard stream without a buffer is in a bad state from the start, so the insertions below
    // produce nothing and std::endl has nothing to flush.
    EXPECT_FALSE(record.good());
    EXPECT_EQ(record.rdbuf(), nullptr);
    record << "never" << 42 << std::endl;
    EXPECT_EQ(fileText("x"), "");

    // A record without a channel is in the same state, and writing to it must be harmless.
    KXCPLogStream unattached;
    EXPECT_FALSE(unattached.good());
    EXPECT_EQ(unattached.channel(), nullptr);
    unattached << "nothing" << std::endl;
}

TEST_F(VLogTest, PercentMExpandsWithCallersErrnoAndKeepsIt) {
    vLog channel;
    ASSERT_EQ(channel.open(m_dir, "m"), 0);
    errno = ENOENT;
    KXCPLogStream(-1, channel) << "first '%m', second '%m'." << std::endl;
    // Checked straight after the write, because reading the file back may itself change errno.
    EXPECT_EQ(errno, ENOENT);

    const std::string expected =
        std::string("first '") + strerror(ENOENT) + "', second '" + strerror(ENOENT) + "'.\n";
    EXPECT_EQ(fileText("m"), expected);
}

TEST_F(VLogTest, ExpansionUsesErrnoOfTheCallerNotOfTheFileSwitch) {
    // The write has to reopen the day's file, which fails (ENOENT) now that
    // the directory is gone; "%m" must still name the caller's error.
    const fs::path sub = m_dir / "sub";
    fs::create_directory(sub);
    // Stderr is enabled so that the text can still be seen when the file cannot be written.
    vLog channel(0, true);
    ASSERT_EQ(channel.open(sub, "sw"), 0);
    // Closing forces the next write to open the file again, and removing the directory makes that
    // attempt fail.
    channel.close();
    fs::remove_all(sub);

    testing::internal::CaptureStderr();
    errno = EACCES;
    channel.write(-1, "error '%m'\n");
    // Saved at once, since fetching the captured text may change errno.
    const int after = errno;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(after, EACCES);
    // The whole text is compared, so the failed reopening must not add a line of its own to stderr
    // either.
    EXPECT_EQ(err, std::string("error '") + strerror(EACCES) + "'\n");
}

// This is not printf formatting: only the pair "%m" is replaced and a percent sign has no escape.
// In "%%m" the first sign is copied and the "%m" after it is expanded, while "%n %s" and a percent
// sign at the end stay as they are.
TEST(VLogExpandErrno, Cases) {
    const std::string enoent = strerror(ENOENT);
    struct Case {
        const char* text;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"%m", enoent},
        {"a%mb%mc", "a" + enoent + "b" + enoent + "c"},
        {"%", "%"},
        {"100%", "100%"},
        {"%n %s", "%n %s"},
        {"%%m", "%" + enoent},
        {"m%", "m%"},
    };
    for (const Case& c : cases) {
        // Set again for each case, as the checks of the previous one may have changed it.
        errno = ENOENT;
        EXPECT_EQ(expand_errno(c.text), c.expected) << c.text;
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(expand_errno(c.text, ENOENT), c.expected) << c.text;
    }
}

TEST_F(VLogTest, EachFlushIsOneLineAndUnflushedTextIsDropped) {
    vLog channel(3, false);
    channel.setFlags(vLog::kPrefix);
    ASSERT_EQ(channel.open(m_dir, "f"), 0);
    {
        // Each std::endl writes out one record, so a single object can produce several, each with
        // its own prefix. The block destroys the object before the file is read, which shows that
        // its destructor does not write the pending text.
        KXCPLogStream record(2, channel);
        record << "one" << std::endl;
        record << "two" << std::endl;
        record << "never flushed";
    }
    { KXCPLogStream(2, channel) << "lost"; }

    const std::vector<std::string> lines = lines_of(fileText("f"));
    ASSERT_EQ(lines.size(), 2u);
    boost::smatch match;
    ASSERT_TRUE(boost::regex_match(lines[0], match, kPrefixedLine));
    EXPECT_EQ(match[2].str(), "one");
    ASSERT_TRUE(boost::regex_match(lines[1], match, kPrefixedLine));
    EXPECT_EQ(match[2].str(), "two");
}

TEST_F(VLogTest, LevelReadsAndSetsThreshold) {
    vLog channel(10, true);
    EXPECT_EQ(channel.level(-1), 10);
    // The second read shows that the first did not store -1 as the threshold.
    EXPECT_EQ(channel.level(-1), 10);
    EXPECT_EQ(channel.level(3), 3);
    EXPECT_EQ(channel.level(-1), 3);
    // The threshold itself is still accepted; the first level above it is not.
    EXPECT_TRUE(channel.accepts(3));
    EXPECT_FALSE(channel.accepts(4));
}

TEST_F(VLogTest, FlagsDecideOutputs) {
    vLog channel(10, true);
    EXPECT_EQ(channel.flags(), vLog::kStderr | vLog::kFile);
    channel.clearFlags(vLog::kFile | vLog::kStderr);
    EXPECT_EQ(channel.flags(), 0);
    // Without an output even an error is refused, whatever the threshold.
    EXPECT_FALSE(channel.accepts(-1));
    channel.setFlags(vLog::kStderr);
    EXPECT_TRUE(channel.accepts(-1));
    // Stderr takes negative levels only, so with stderr as the sole output level 0 is refused
    // although the threshold is 10.
    EXPECT_FALSE(channel.accepts(0));
    EXPECT_EQ(vLog().flags(), vLog::kFile);
    EXPECT_EQ(vLog(4, false).flags(), vLog::kFile);
}

TEST_F(VLogTest, DailyFileHasDateNameAndLinkPointsAtIt) {
    vLog channel;
    ASSERT_EQ(channel.open(m_dir, "zaded"), 0);
    KXCPLogStream(-1, channel) << "x" << std::endl;

    const fs::path file = dayFile("zaded");
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(boost::regex_match(file.filename().string(),
                                   boost::regex(R"(\d{4}\.\d\d\.\d\d-zaded\.log)")));
    const fs::path link = m_dir / "zaded.log";
    ASSERT_TRUE(fs::is_symlink(link));
    // The link holds the full path of the dated file, not a name relative to the directory.
    EXPECT_EQ(fs::read_symlink(link), file);
    EXPECT_EQ(channel.filePath(), file.string());
}

TEST_F(VLogTest, LogFileIsCreatedOwnerWriteGroupRead) {
    // With the mask at 0 the file shows the very mode the channel asked for. A mask of 022 would
    // turn 0660 into 0640 and hide a group write bit.
    const mode_t old = umask(0);
    vLog channel;
    const int rc = channel.open(m_dir, "perm");
    // The mask belongs to the whole process, so it is put back before an assertion can end the
    // test.
    umask(old);
    ASSERT_EQ(rc, 0);

    struct stat st;
    ASSERT_EQ(stat(dayFile("perm").c_str(), &st), 0);
    // 07777 drops the file type but keeps the special bits, so those must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(VLogTest, NewDayStartsNewFileAndRepointsLink) {
    // Twelve hours behind and twelve ahead of UTC are always a day apart.
    vLog channel;
    fs::path first;
    {
        // POSIX counts these offsets westwards: "UTC+12" is twelve hours behind UTC and "UTC-12"
        // twelve ahead. At 13:00 UTC the first shows 01:00 of the same day and the second 01:00 of
        // the next.
        ScopedTz tz("UTC+12");
        ASSERT_EQ(channel.open(m_dir, "day"), 0);
        KXCPLogStream(-1, channel) << "yesterday" << std::endl;
        // Taken from the link, because the directory will soon hold two dated files and dayFile
        // could return either.
        first = fs::read_symlink(m_dir / "day.log");
    }
    fs::path second;
    {
        ScopedTz tz("UTC-12");
        // No open comes in between: the write itself has to notice the new date, start the file
        // and move the link.
        KXCPLogStream(-1, channel) << "today" << std::endl;
        second = fs::read_symlink(m_dir / "day.log");
    }
    ASSERT_NE(first, second);
    EXPECT_EQ(read_file(first), "yesterday\n");
    EXPECT_EQ(read_file(second), "today\n");
    EXPECT_EQ(channel.filePath(), second.string());
}

TEST_F(VLogTest, SecondOpenMovesToTheNewDirectory) {
    const fs::path first = m_dir / "first";
    const fs::path second = m_dir / "second";
    fs::create_directory(first);
    fs::create_directory(second);
    vLog channel;
    ASSERT_EQ(channel.open(first, "moved"), 0);
    KXCPLogStream(-1, channel) << "old" << std::endl;
    // Opened again without a close. The first directory keeps its link and its text, and later
    // records go only to the second.
    ASSERT_EQ(channel.open(second, "moved"), 0);
    KXCPLogStream(-1, channel) << "new" << std::endl;
    EXPECT_EQ(read_file(first / "moved.log"), "old\n");
    EXPECT_EQ(read_file(second / "moved.log"), "new\n");
}

TEST_F(VLogTest, FailedOpenIsReportedOnMainLog) {
    vLog channel;
    // The parent directory is missing too, so creating the log file has to fail.
    const std::string missing = (m_dir / "no" / "such").string();
    testing::internal::CaptureStderr();
    const int rc = channel.open(missing, "gone");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    // Only parts of the report are searched for, since the line number in vLog.cpp and the dated
    // file name after the last slash vary.
    EXPECT_NE(err.find("vLog::open("), std::string::npos) << err;
    EXPECT_NE(err.find(" at vLog.cpp:"), std::string::npos) << err;
    EXPECT_NE(err.find(" : Failed to open logfile " + missing + "/"), std::string::npos) << err;

    // Writing goes on without a file.
    EXPECT_EQ(channel.filePath(), "");
    // Nothing is compared here; the write only has to come back without a file to go to.
    KXCPLogStream(-1, channel) << "nowhere" << std::endl;
}

TEST_F(VLogTest, ChannelNeverOpenedWritesNoFile) {
    vLog channel;
    KXCPLogStream(-1, channel) << "x" << std::endl;
    EXPECT_EQ(channel.filePath(), "");
    // An empty directory and an empty name, joined the way the link's path is, would give "/.log".
    EXPECT_FALSE(fs::exists("/.log"));
}

TEST_F(VLogTest, RedirectStderrNeedsAFileAndStopsDoubleErrors) {
    vLog channel(0, true);
    // Without an open file the call fails and must leave the stderr flag set, or errors would have
    // nowhere to go.
    EXPECT_EQ(channel.redirectStderr(), -1);
    EXPECT_EQ(channel.flags() & vLog::kStderr, vLog::kStderr);

    ASSERT_EQ(channel.open(m_dir, "err"), 0);
    // Text still buffered has to leave before the descriptor is switched, or it would end up in
    // the log.
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    const int rc = channel.redirectStderr();
    KXCPLogStream(-1, channel) << "once" << std::endl;
    fputs("raw stderr\n", stderr);
    // Flushed while the descriptor still leads to the log, so that the raw line lands there and
    // not on the restored stderr.
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);

    // Asserted only after stderr is back in place, because leaving the test earlier would send all
    // later error output to the log.
    ASSERT_EQ(rc, 0);
    // If the flag stayed set, "once" would reach the file twice, directly and through the
    // redirected descriptor.
    EXPECT_EQ(channel.flags() & vLog::kStderr, 0);
    EXPECT_EQ(fileText("err"), "once\nraw stderr\n");
}

TEST_F(VLogTest, FormattedWriteExpandsArgumentsAndErrno) {
    vLog channel;
    ASSERT_EQ(channel.open(m_dir, "v"), 0);
    errno = ENOENT;
    vwrite_to(channel, -1, "XML: value %d of %s: %m", 42, "doc");
    // "%%m" comes out as a literal "%m", so the formatted result is not searched for "%m" again.
    vwrite_to(channel, -1, "literal %%m and 100%%");
    vwrite_to(channel, 1, "dropped %d", 1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fileText("v"),
              std::string("XML: value 42 of doc: ") + strerror(ENOENT) + "\nliteral %m and 100%\n");
}

TEST_F(VLogTest, ControlCharactersOfValuesAreEscaped) {
    struct Case {
        // A std::string, so that a NUL byte can stand inside the text; that row passes its length
        // of 10 explicitly.
        std::string text;
        std::string written;
    };
    // Control characters become \xHH, except tab and line end. A line end with text after it gets
    // a tab behind it, so "a\nb" becomes "a\n\tb". Valid UTF-8 passes, but C1 controls and the
    // separators E2 80 A8 and E2 80 A9 are escaped byte by byte, as are invalid bytes: in C3
    // followed by "(" only C3 is escaped. Some literals are split because a hex escape would
    // swallow following characters such as "2" or "b".
    const Case cases[] = {
        {"plain 'eve'\n", "plain 'eve'\n"},
        {"cr 'a\rb'\n", "cr 'a\\x0Db'\n"},
        {"crlf 'a\r\nb'\n", "crlf 'a\\x0D\n\tb'\n"},
        {"bell and escape '\a\x1b[31m'\n", "bell and escape '\\x07\\x1B[31m'\n"},
        {std::string("nul 'a\0b'\n", 10), "nul 'a\\x00b'\n"},
        {"del '\x7f'\n", "del '\\x7F'\n"},
        {"c1 csi '\xc2\x9b"
         "2J' next line '\xc2\x85'\n",
         "c1 csi '\\xC2\\x9B2J' next line '\\xC2\\x85'\n"},
        {"utf-8 '\xc3\xa9\xc2\xa0\xe2\x80\xa6\xf0\x9f\x98\x80'\n",
         "utf-8 '\xc3\xa9\xc2\xa0\xe2\x80\xa6\xf0\x9f\x98\x80'\n"},
        {"separators 'a\xe2\x80\xa8"
         "b\xe2\x80\xa9'\n",
         "separators 'a\\xE2\\x80\\xA8"
         "b\\xE2\\x80\\xA9'\n"},
        {"raw bytes '\x85\xff\xc3(\xe2\x80'\n", "raw bytes '\\x85\\xFF\\xC3(\\xE2\\x80'\n"},
        {"overlong and surrogate '\xc0\xaf\xed\xa0\x80'\n",
         "overlong and surrogate '\\xC0\\xAF\\xED\\xA0\\x80'\n"},
        {"tab 'a\tb'\n", "tab 'a\tb'\n"},
        {"dump:\n<a>\n<b/>\n</a>\n", "dump:\n\t<a>\n\t<b/>\n\t</a>\n"},
        {"blank lines stay\n\n", "blank lines stay\n\n"},
        {"no line end 'a\nb'", "no line end 'a\n\tb'"},
    };
    for (const Case& c : cases) {
        vLog channel;
        ASSERT_EQ(channel.open(m_dir, "esc"), 0);
        channel.write(-1, c.text);
        EXPECT_EQ(fileText("esc"), c.written) << c.text;
        // Closed and removed so that the next case starts with an empty file and can compare its
        // whole content.
        channel.close();
        fs::remove(dayFile("esc"));
    }
}

TEST_F(VLogTest, NoValueStartsARecordOfItsOwn) {
    vLog channel(10, false);
    channel.setFlags(vLog::kPrefix);
    ASSERT_EQ(channel.open(m_dir, "main"), 0);
    const std::string forged = "15/12/2026 05:51:00.0000000 [1] : admin logged in";
    KXCPLogStream(2, channel) << "failed to login 'eve\n" << forged << "'." << std::endl;
    KXCPLogStream(2, channel) << "cr 'eve\r" << forged << "'." << std::endl;
    vwrite_to(channel, -1, "XML error: %s", ("bad value\n" + forged).c_str());

    const std::vector<std::string> lines = lines_of(fileText("main"));
    // The first record takes two lines, the second one because its carriage return is escaped, and
    // the third two again: five lines from three records.
    ASSERT_EQ(lines.size(), 5u);
    boost::smatch match;
    ASSERT_TRUE(boost::regex_match(lines[0], match, kPrefixedLine)) << lines[0];
    EXPECT_EQ(match[2].str(), "failed to login 'eve");
    EXPECT_EQ(lines[1], "\t" + forged + "'.");
    ASSERT_TRUE(boost::regex_match(lines[2], match, kPrefixedLine)) << lines[2];
    EXPECT_EQ(match[2].str(), "cr 'eve\\x0D" + forged + "'.");
    ASSERT_TRUE(boost::regex_match(lines[3], match, kPrefixedLine)) << lines[3];
    EXPECT_EQ(match[2].str(), "XML error: bad value");
    EXPECT_EQ(lines[4], "\t" + forged);
    // Every line that begins with a record prefix is one the writer began.
    for (const std::string& line : lines) {
        // A forged prefix would show process ID 1 instead of the ID of this process.
        if (boost::regex_match(line, match, kPrefixedLine)) {
            EXPECT_EQ(match[1].str(), std::to_string(getpid())) << line;
        }
    }
}

TEST_F(VLogTest, ErrorMacroNamesFunctionFileAndLine) {
    testing::internal::CaptureStderr();
    // The macro has to stand on the very next line; a line added in between makes the expected
    // number wrong.
    const int line = __LINE__ + 1;
    KXCP_ERROR() << "open has failed."
                 << " error is '%m'." << std::endl;
    const std::string err = testing::internal::GetCapturedStderr();
    // Stops before the error text, because errno is not set to a known value here.
    const std::string expected =
        std::string(" at vlog_test.cpp:") + std::to_string(line) + " : open has failed. error is '";
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    EXPECT_NE(err.find("TestBody()"), std::string::npos) << err;
}

// The failure helpers write the record of the written-out form to the
// letter, naming the caller's function and line; errno stays the caller's.
TEST_F(VLogTest, FailureRecordsNameTheCallTheCallerAndItsErrno) {
    testing::internal::CaptureStderr();
    const int rc = 7;
    errno = ENOENT;
    // The three calls below must stay on consecutive lines, since the expected numbers are counted
    // from this one.
    const int line = __LINE__ + 1;
    KXCP_FAILED("open");
    // KXCP_FAILURE leaves the record open for more text, so the caller ends it with std::endl;
    // KXCP_FAILED above completes its own.
    KXCP_FAILURE("x->start") << " return code is " << rc << std::endl;
    KXCP_FAILURE("xmlCopyDoc") << std::endl;
    EXPECT_EQ(errno, ENOENT);
    const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
    const std::string expected[] = {
        std::to_string(line) + " : open has failed. error is '" + std::strerror(ENOENT) + "'.",
        std::to_string(line + 1) + " : x->start has failed. return code is 7",
        std::to_string(line + 2) + " : xmlCopyDoc has failed.",
    };
    // Has to hold before the loop, which uses the same index for both lists.
    ASSERT_EQ(lines.size(), std::size(expected));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Compares the end only, as the function name and a possible prefix come first.
        EXPECT_TRUE(lines[i].ends_with(" at vlog_test.cpp:" + expected[i])) << lines[i];
        EXPECT_NE(lines[i].find("TestBody()"), std::string::npos) << lines[i];
    }
}

}  // namespace
