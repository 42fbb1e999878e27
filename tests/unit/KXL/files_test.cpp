// The framework's temporary files and memory-mapped files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "KXLCore/KXLMemoryMappedFile.h"
#include "KXLCore/KXLTemporaryFile.h"
#include "KXLMessage/KXLMessage.h"
#include "support/test_support.h"

namespace {

using KXL::KXLMemoryMappedFile;
using KXL::TemporaryFile;

// Sets TMPDIR for one scope and puts the old value back.
class TmpdirScope {
public:
    // The old value is copied into a string because the pointer from getenv need not survive the
    // setenv below. A null value removes the variable, while "" leaves it set but empty, and the
    // tests need both states.
    explicit TmpdirScope(const char* value) {
        const char* old = std::getenv("TMPDIR");
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        if (value != nullptr)
            ::setenv("TMPDIR", value, 1);
        else
            ::unsetenv("TMPDIR");
    }
    ~TmpdirScope() {
        if (m_had)
            ::setenv("TMPDIR", m_old.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    // Tells an absent variable from an empty one: m_old is empty in both cases, but only the
    // absent one must be unset again.
    bool m_had = false;
    std::string m_old;
};

// Returns the path so that a call can stand inside an initializer, as in the case table below. The
// checks are EXPECT because ASSERT returns without a value, which a function returning a string
// can't do.
std::string write_file(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    return path;
}

TEST(TemporaryFileTest, EachNameIsANewPrivateFileInTheDirectory) {
    test_support::TempDir dir;
    std::string first, second;
    int fd1 = -1, fd2 = -1;
    ASSERT_EQ(TemporaryFile::generateTmpName(first, fd1, "chunk.", dir.path()), 0);
    ASSERT_EQ(TemporaryFile::generateTmpName(second, fd2, "chunk.", dir.path()), 0);
    EXPECT_NE(first, second);
    for (const auto& [name, fd] : {std::pair{first, fd1}, std::pair{second, fd2}}) {
        // Searching backwards from position 0 can match only at index 0, so this is a test for a
        // prefix.
        EXPECT_EQ(name.rfind(dir.path() + "/chunk.", 0), 0u) << name;
        // One slash, six characters of "chunk." and six generated ones.
        EXPECT_EQ(name.size(), dir.path().size() + 1 + 6 + 6) << name;
        struct stat st;
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
        struct stat byName;
        ASSERT_EQ(::stat(name.c_str(), &byName), 0);
        EXPECT_EQ(byName.st_ino, st.st_ino) << "the descriptor is the named file";
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "not inherited by programs run";
        EXPECT_EQ(::write(fd, "x", 1), 1) << "open for writing";
        ::close(fd);
    }
}

TEST(TemporaryFileTest, WithoutADirectoryTheFileGoesToTmpdir) {
    test_support::TempDir dir;
    {
        TmpdirScope scope(dir.path().c_str());
        EXPECT_EQ(TemporaryFile::directory(), dir.path());
        std::string name;
        int fd = -1;
        ASSERT_EQ(TemporaryFile::generateTmpName(name, fd), 0);
        EXPECT_EQ(name.rfind(dir.path() + "/", 0), 0u) << name;
        EXPECT_EQ(name.size(), dir.path().size() + 7) << "no prefix: six characters";
        ::close(fd);
    }
    // The cast gives both elements the type const char*; a bare nullptr has a type of its own and
    // the list would not compile.
    for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
        TmpdirScope scope(unset);
        EXPECT_EQ(TemporaryFile::directory(), "/tmp");
    }
}

TEST(TemporaryFileTest, AMissingDirectoryFailsAndChangesNothing) {
    test_support::TempDir dir;
    std::string name = "unchanged";
    // 77 is a marker, not a descriptor opened here: finding it again shows that the failed call
    // left its output arguments alone.
    int fd = 77;
    errno = 0;
    EXPECT_EQ(TemporaryFile::generateTmpName(name, fd, "", dir.file("missing")), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(name, "unchanged");
    EXPECT_EQ(fd, 77);
}

TEST(MemoryMappedFileTest, MapsTheWholeFileReadOnlyAndOutlivesItsDescriptor) {
    test_support::TempDir dir;
    const std::string content = "<packet><data/></packet>";
    const std::string path = write_file(dir.file("whole"), content);
    KXLMemoryMappedFile f;
    EXPECT_FALSE(f.mapped());
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(f.map(fd, 0), 0);
        ::close(fd);
    }
    // The descriptor is already closed here, so the read below works only because a mapping keeps
    // its own hold on the file.
    ASSERT_TRUE(f.mapped());
    EXPECT_EQ(std::string(f.data(), f.size()), content);

    KXLMemoryMappedFile byPath;
    ASSERT_EQ(byPath.map(path), 0);
    EXPECT_EQ(std::string(byPath.data(), byPath.size()), content);
    byPath.unmap();
    EXPECT_FALSE(byPath.mapped());
    EXPECT_EQ(byPath.size(), 0u);
}

TEST(MemoryMappedFileTest, OffsetAndSizeSelectARange) {
    test_support::TempDir dir;
    // A file offset for mmap must be a multiple of the page size, so the tail starts exactly one
    // page in. With 4096-byte pages the file is 4112 bytes long and a mapping from the second page
    // holds the last 16.
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::string content(page, 'a');
    content += "tail of the file";
    const std::string path = write_file(dir.file("paged"), content);

    KXLMemoryMappedFile rest;
    ASSERT_EQ(rest.map(path, static_cast<off_t>(page)), 0);
    EXPECT_EQ(std::string(rest.data(), rest.size()), "tail of the file");

    // Without mapSize the mapping above ran to the end of the file; with 4 it stops after "tail".
    KXLMemoryMappedFile::tFileMappingOptions options;
    options.mapSize = 4;
    KXLMemoryMappedFile head(options);
    ASSERT_EQ(head.map(path, static_cast<off_t>(page)), 0);
    EXPECT_EQ(std::string(head.data(), head.size()), "tail");
    // A new mapping replaces the one held.
    ASSERT_EQ(head.map(path, 0), 0);
    EXPECT_EQ(std::string(head.data(), head.size()), "aaaa");
}

TEST(MemoryMappedFileTest, NothingToMapFails) {
    test_support::TempDir dir;
    struct Case {
        const char* what;
        std::string path;
        off_t offset;
        int error;
    };
    // An offset of 3 in a 3-byte file leaves zero bytes, as an empty file does, so both expect
    // ENODATA. That offset isn't a multiple of the page size either, so the length has to be
    // judged first.
    const Case cases[] = {
        {"empty file", write_file(dir.file("empty"), ""), 0, ENODATA},
        {"offset at the end", write_file(dir.file("short"), "abc"), 3, ENODATA},
        {"missing file", dir.file("missing"), 0, ENOENT},
    };
    for (const Case& c : cases) {
        KXLMemoryMappedFile f;
        // Cleared each time, so that an error left by the previous case can't pass for this one.
        errno = 0;
        EXPECT_EQ(f.map(c.path, c.offset), -1) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
        EXPECT_FALSE(f.mapped()) << c.what;
    }
}

}  // namespace
