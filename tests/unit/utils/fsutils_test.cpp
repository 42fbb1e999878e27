// ZUL::FSUtils: loading, writing, joining paths and temporary files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "KXLMessage/KXLMessage.h"
#include "support/test_support.h"
#include "utils/FSUtils.h"

namespace {

class FSUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/fsutils_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    std::string m_dir;
};

struct JoinCase {
    const char* dir;
    const char* name;
    const char* joined;
};

TEST(FSUtilsJoinPath, JoinsWithOneSlash) {
    const JoinCase cases[] = {
        {"a", "b", "a/b"}, {"", "b", "b"}, {"a", "", "a"}, {"a/", "b", "a//b"}, {"", "", ""},
    };
    for (const JoinCase& c : cases)
        EXPECT_EQ(ZUL::FSUtils::joinPath(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
}

TEST_F(FSUtilsTest, LoadFileReadsEveryByteIncludingNul) {
    const std::string data("a\0b\nc", 5);
    std::ofstream(path("f"), std::ios::binary) << data;
    std::string content = "old";
    ASSERT_EQ(ZUL::FSUtils::loadFile(path("f"), content), 0);
    EXPECT_EQ(content, data);
}

TEST_F(FSUtilsTest, LoadFileOfEmptyFileGivesEmptyContent) {
    std::ofstream(path("empty")).close();
    std::string content = "old";
    ASSERT_EQ(ZUL::FSUtils::loadFile(path("empty"), content), 0);
    EXPECT_TRUE(content.empty());
}

TEST_F(FSUtilsTest, LoadFileOfMissingFileFailsAndKeepsContent) {
    std::string content = "old";
    EXPECT_EQ(ZUL::FSUtils::loadFile(path("missing"), content), -1);
    EXPECT_EQ(content, "old");
}

TEST_F(FSUtilsTest, LoadFileOfDirectoryFails) {
    std::string content = "old";
    EXPECT_EQ(ZUL::FSUtils::loadFile(m_dir, content), -1);
}

TEST_F(FSUtilsTest, WriteFileReplacesContent) {
    ASSERT_EQ(ZUL::FSUtils::writeFile(path("w"), "first, longer text"), 0);
    ASSERT_EQ(ZUL::FSUtils::writeFile(path("w"), "second"), 0);
    std::string content;
    ASSERT_EQ(ZUL::FSUtils::loadFile(path("w"), content), 0);
    EXPECT_EQ(content, "second");
}

TEST_F(FSUtilsTest, WriteFileIntoMissingDirectoryFails) {
    EXPECT_EQ(ZUL::FSUtils::writeFile(path("no/such/file"), "x"), -1);
}

TEST_F(FSUtilsTest, WriteFileCreatesOwnerOnlyFilesUnlessTold) {
    const mode_t old = umask(0);
    ASSERT_EQ(ZUL::FSUtils::writeFile(path("private"), "x"), 0);
    ASSERT_EQ(ZUL::FSUtils::writeFile(path("shared"), "x", 0640), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path("private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(path("shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FSUtilsTest, WriteFailureRecordNamesPathAndErrorNotContent) {
    test_support::LogCapture log;
    EXPECT_EQ(ZUL::FSUtils::writeFile("/dev/full", "password=hunter2"), -1);
    const std::string text = log.text();
    EXPECT_NE(text.find("write(/dev/full) has failed. error is No space left on device."),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

// A write interrupted by a signal after part of the content went out
// returns a short count; writeFile goes on with the rest.
namespace {
void on_alarm(int) {}
}  // namespace

TEST_F(FSUtilsTest, WriteFileResumesShortWrites) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    std::string content(4 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);

    std::string received;
    std::thread reader([&] {
        const int fd = open(path("fifo").c_str(), O_RDONLY);
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) != 0) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            received.append(buffer, static_cast<std::size_t>(n));
            usleep(20);  // slower than the writer: its writes block and get interrupted
        }
        close(fd);
    });
    // A signal without SA_RESTART every millisecond while the writer blocks.
    struct sigaction action = {}, previous = {};
    action.sa_handler = on_alarm;
    sigaction(SIGALRM, &action, &previous);
    struct itimerval timer = {{0, 1000}, {0, 1000}}, stop = {};
    setitimer(ITIMER_REAL, &timer, nullptr);
    const int result = ZUL::FSUtils::writeFile(path("fifo"), content);
    setitimer(ITIMER_REAL, &stop, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    reader.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(received == content) << received.size() << " of " << content.size();
}

TEST_F(FSUtilsTest, OpenTmpFileCreatesUniqueReadWriteFile) {
    std::string first, second;
    const int fd1 = ZUL::FSUtils::openTmpFile(path("cfg.XXXXXX"), first);
    const int fd2 = ZUL::FSUtils::openTmpFile(path("cfg.XXXXXX"), second);
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fd2, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.rfind(path("cfg."), 0), 0u);
    EXPECT_EQ(write(fd1, "abc", 3), 3);
    EXPECT_EQ(lseek(fd1, 0, SEEK_SET), 0);
    char buffer[4] = {};
    EXPECT_EQ(read(fd1, buffer, 3), 3);
    EXPECT_STREQ(buffer, "abc");
    close(fd1);
    close(fd2);
}

TEST_F(FSUtilsTest, OpenTmpFileWithoutXsFailsAndKeepsName) {
    std::string name = "unchanged";
    EXPECT_EQ(ZUL::FSUtils::openTmpFile(path("cfg.XXXXX"), name), -1);
    EXPECT_EQ(name, "unchanged");
}

TEST_F(FSUtilsTest, OpenTmpFileWithRelativePatternUsesCurrentDirectory) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(m_dir.c_str()), 0);
    std::string name;
    const int fd = ZUL::FSUtils::openTmpFile("kxcp_config.XXXXXX", name);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(access(path(name).c_str(), F_OK), 0) << name;
}

TEST_F(FSUtilsTest, CreateFolderMakesEveryStep) {
    EXPECT_TRUE(ZUL::FSUtils::createFolder(path("a/b/c")));
    struct stat st;
    ASSERT_EQ(stat(path("a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(ZUL::FSUtils::createFolder(path("a/b/c")));
}

TEST_F(FSUtilsTest, CreateFolderBelowAFileFails) {
    std::ofstream(path("file")).close();
    EXPECT_FALSE(ZUL::FSUtils::createFolder(path("file/sub")));
}

// The redirect file: its first line, and its second when that is not
// empty; a line of 128 characters or more, or no line, is a failure.
TEST_F(FSUtilsTest, RedirectIsReadFromTheFirstTwoLines) {
    const std::string longest(127, 'a');
    const struct {
        const char* name;
        std::string content;
        bool failed;
        std::string first, second;  // the pair after the call
    } cases[] = {
        {"one line", "http://a/\n", false, "http://a/", "old second"},
        {"no line end", "http://a/", false, "http://a/", "old second"},
        {"two lines", "http://a/\nhttp://b/\nmore\n", false, "http://a/", "http://b/"},
        {"empty second line", "http://a/\n\nhttp://c/\n", false, "http://a/", "old second"},
        {"127 characters", longest + "\n", false, longest, "old second"},
        {"128 characters", longest + "b\n", true, "old first", "old second"},
        {"long second line", "http://a/\n" + longest + "b\n", false, "http://a/", "old second"},
        {"empty file", "", true, "old first", "old second"},
    };
    for (const auto& c : cases) {
        std::ofstream(path("redirect"), std::ios::trunc) << c.content;
        std::pair<std::string, std::string> redirect("old first", "old second");
        EXPECT_EQ(ZUL::FSUtils::readRedirect(path("redirect"), redirect), c.failed) << c.name;
        EXPECT_EQ(redirect.first, c.first) << c.name;
        EXPECT_EQ(redirect.second, c.second) << c.name;
    }
}

TEST_F(FSUtilsTest, RedirectOfAContainerWithoutAFileFails) {
    std::pair<std::string, std::string> redirect("old first", "old second");
    EXPECT_TRUE(ZUL::FSUtils::readRedirect(path("missing"), redirect));
    // No container has a redirect file on a machine without the platform.
    if (::access("/kx/root/1/var/opt/nexo/proxy", F_OK) != 0) {
        EXPECT_TRUE(ZUL::FSUtils::getRedirect(2147483647, redirect));
    }
    EXPECT_EQ(redirect, std::make_pair(std::string("old first"), std::string("old second")));
}

TEST(FSUtilsTempDir, IsTmp) {
    std::string dir;
    EXPECT_EQ(ZUL::FSUtils::getTempDir(dir), 0);
    EXPECT_EQ(dir, "/tmp");
}

}  // namespace
