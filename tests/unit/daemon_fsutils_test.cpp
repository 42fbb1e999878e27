// ZUL::FSUtils: loading, writing, joining paths and temporary files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "utils/FSUtils.h"

namespace {

// Exercises the ZUL::FSUtils calls against the real file system and checks both return values and
// output strings. The fixture gives each of its tests a fresh directory under /tmp, builds names
// inside it with path(), and removes the tree afterwards. Tests that need no files use plain TEST
// instead.
class FSUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X's in place, so this must be a writable array, not a pointer
        // to a literal.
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
    // A slash goes in only when both parts are non-empty, and one already there is kept: "a/" and
    // "b" give "a//b".
    const JoinCase cases[] = {
        {"a", "b", "a/b"}, {"", "b", "b"}, {"a", "", "a"}, {"a/", "b", "a//b"}, {"", "", ""},
    };
    for (const JoinCase& c : cases)
        EXPECT_EQ(ZUL::FSUtils::joinPath(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
}

TEST_F(FSUtilsTest, LoadFileReadsEveryByteIncludingNul) {
    // The explicit length keeps all five bytes; without it the string would end at the NUL and
    // hold just "a".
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
    // On Linux a directory can be opened read-only, so a successful open alone must not count as
    // success.
    EXPECT_EQ(ZUL::FSUtils::loadFile(m_dir, content), -1);
}

TEST_F(FSUtilsTest, WriteFileReplacesContent) {
    // The longer text goes first: without truncation, the second write would leave "second longer
    // text".
    ASSERT_EQ(ZUL::FSUtils::writeFile(path("w"), "first, longer text"), 0);
    ASSERT_EQ(ZUL::FSUtils::writeFile(path("w"), "second"), 0);
    std::string content;
    ASSERT_EQ(ZUL::FSUtils::loadFile(path("w"), content), 0);
    EXPECT_EQ(content, "second");
}

TEST_F(FSUtilsTest, WriteFileIntoMissingDirectoryFails) {
    EXPECT_EQ(ZUL::FSUtils::writeFile(path("no/such/file"), "x"), -1);
}

TEST_F(FSUtilsTest, OpenTmpFileCreatesUniqueReadWriteFile) {
    std::string first, second;
    const int fd1 = ZUL::FSUtils::openTmpFile(path("cfg.XXXXXX"), first);
    const int fd2 = ZUL::FSUtils::openTmpFile(path("cfg.XXXXXX"), second);
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fd2, 0);
    EXPECT_NE(first, second);
    // rfind with position 0 can match only at the start, making this a prefix test.
    EXPECT_EQ(first.rfind(path("cfg."), 0), 0u);
    EXPECT_EQ(write(fd1, "abc", 3), 3);
    EXPECT_EQ(lseek(fd1, 0, SEEK_SET), 0);
    // Four zeroed bytes leave a terminator after the three read, which EXPECT_STREQ needs.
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
    // The working directory belongs to the whole process, so it is restored before the check on fd
    // can end the test.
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
    // Repeating the call shows that an existing folder counts as success.
    EXPECT_TRUE(ZUL::FSUtils::createFolder(path("a/b/c")));
}

TEST_F(FSUtilsTest, CreateFolderBelowAFileFails) {
    std::ofstream(path("file")).close();
    EXPECT_FALSE(ZUL::FSUtils::createFolder(path("file/sub")));
}

TEST(FSUtilsTempDir, IsTmp) {
    std::string dir;
    EXPECT_EQ(ZUL::FSUtils::getTempDir(dir), 0);
    EXPECT_EQ(dir, "/tmp");
}

}  // namespace
