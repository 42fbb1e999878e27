// Daemon start-up pieces: the pid file, the shared caches of the
// application's service, the status pipe between parent and child.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "KXAXML/KXAXML.h"
#include "application/KXCPApplication.h"
#include "server/KXCPDaemon.h"
#include "KXLCache/KXLSharedCache.h"
#include "support/test_support.h"
#include "utils/FSUtils.h"

namespace {

// The director tests use the same service name: the application object is
// one per process and its configuration decides the pid file's name.
const char* const kService = "qorhbd-unit";

void use_unit_service() {
    KXCPApplicationPrototype* app = KXCPApplicationPrototype::instance();
    if (app->configuration()->serviceName() == kService)
        return;
    KXAXML message;
    const std::string text = std::string("<qorhb><director><service-name>") + kService +
                             "</service-name><listener><socket>/tmp/" + kService +
                             ".sock</socket></listener></director><connection><local><socket>"
                             "/tmp/agent.sock</socket></local></connection></qorhb>";
    ASSERT_EQ(message.parseBuffer(text.c_str(), static_cast<int>(text.size())), 0);
    KXCPConfiguration cfg;
    ASSERT_EQ(KXCPConfiguration::parse(message, cfg), 0);
    app->applyConfiguration(cfg);
}

// The pid file's name is fixed by the service name, and ctest runs each test
// in a process of its own, in parallel: the tests of this fixture take turns
// through a lock file of their own.
class PidFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_turn = open("/tmp/qorhbd-unit-pidfile-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(m_turn, 0);
        ASSERT_EQ(flock(m_turn, LOCK_EX), 0);
        use_unit_service();
        if (access("/var/run", W_OK) != 0)
            GTEST_SKIP() << "/var/run is not writable here";
    }
    void TearDown() override {
        unlink(pid_file_path(kService).c_str());
        if (m_turn >= 0)
            close(m_turn);  // releases the turn
    }

private:
    int m_turn = -1;
};

TEST(PidFilePath, IsUnderVarRun) {
    EXPECT_EQ(pid_file_path("svc"), "/var/run/svc.pid");
}

TEST_F(PidFileTest, HoldsTheProcessIdWithoutLineBreak) {
    const int fd = lock_pid_file();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ZUL::FSUtils::writeFile(pid_file_path(kService), "9999999 old and longer"), 0);
    ASSERT_EQ(write_pid(fd), 0);
    std::string content;
    ASSERT_EQ(ZUL::FSUtils::loadFile(pid_file_path(kService), content), 0);
    EXPECT_EQ(content, std::to_string(getpid()));
    EXPECT_EQ(unlock_pid_file(fd), 0);
    EXPECT_EQ(access(pid_file_path(kService).c_str(), F_OK), 0) << "the file stays";
}

TEST_F(PidFileTest, WrittenWholeTheNewFileStaysLocked) {
    const int fd = lock_pid_file();
    ASSERT_GE(fd, 0);
    struct stat before;
    ASSERT_EQ(stat(pid_file_path(kService).c_str(), &before), 0);
    ASSERT_EQ(write_pid(fd), 0);
    struct stat named, held;
    ASSERT_EQ(stat(pid_file_path(kService).c_str(), &named), 0);
    ASSERT_EQ(fstat(fd, &held), 0);
    EXPECT_NE(named.st_ino, before.st_ino) << "a new file took the path";
    EXPECT_EQ(named.st_ino, held.st_ino) << "the descriptor holds the file at the path";
    const std::string leftover = pid_file_path(kService) + ".new." + std::to_string(getpid());
    EXPECT_NE(access(leftover.c_str(), F_OK), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lock_pid_file(), -1) << "the new file is locked";
    testing::internal::GetCapturedStderr();
    unlock_pid_file(fd);
}

TEST_F(PidFileTest, SecondLockIsRefusedUntilTheFirstIsReleased) {
    const int first = lock_pid_file();
    ASSERT_GE(first, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lock_pid_file(), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("another instance of the qorhbd-unit is running. quit."), std::string::npos)
        << err;
    unlock_pid_file(first);
    const int again = lock_pid_file();
    EXPECT_GE(again, 0);
    unlock_pid_file(again);
}

TEST_F(PidFileTest, SharedCachesOfTheServiceOpenAndReopen) {
    KXCPApplicationPrototype* app = KXCPApplicationPrototype::instance();
    // initialize() sets the cache paths; a process that never ran it has
    // none, and opening fails cleanly.
    if (app->vocCachePath().empty()) {
        EXPECT_EQ(initVocabularyCache(true), -1);
        EXPECT_EQ(initEnvironmentsCache(false), -1);
        return;
    }
    ASSERT_EQ(initVocabularyCache(true), 0);
    ASSERT_EQ(initEnvironmentsCache(true), 0);
    EXPECT_TRUE(KXL::vocCache());
    EXPECT_TRUE(KXL::envCache());
    KXL::finiVocCache();
    KXL::finiEnvCache();
}

// doParent in a process of its own, since it ends its process with the
// child's status; with a log directory, its main channel writes there.
int run_parent(void (*child)(int writeFd), const std::string& logDir = std::string()) {
    const pid_t parent = fork();
    if (parent == 0) {
        test_support::MainLogFile log;
        if (!logDir.empty() && log.open(logDir) != 0)
            _exit(103);
        int fds[2];
        if (pipe(fds) != 0)
            _exit(100);
        const pid_t kid = fork();
        if (kid == 0) {
            close(fds[0]);
            child(fds[1]);
            _exit(0);
        }
        close(fds[1]);
        const int rc = doParent(kid, fds[0]);
        _exit(rc == -1 ? 101 : 102);
    }
    int status = 0;
    waitpid(parent, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StatusPipe, ParentExitsWithTheChildsStatus) {
    EXPECT_EQ(run_parent([](int fd) {
                  int status = 0;
                  ssize_t n = write(fd, &status, sizeof(status));
                  (void)n;
              }),
              0);
    EXPECT_EQ(run_parent([](int fd) {
                  int status = -1;
                  ssize_t n = write(fd, &status, sizeof(status));
                  (void)n;
              }),
              255);
}

TEST(StatusPipe, ChildThatDiesBeforeReportingIsLoggedByTheParent) {
    test_support::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    EXPECT_EQ(run_parent([](int) { _exit(3); }, dir.path()), 101) << "doParent returned -1";
    EXPECT_NE(
        test_support::readFile(dir.file("zaded.log")).find("unexpected child process behavior."),
        std::string::npos);
}

TEST(StatusPipe, ChildWithoutStatusMakesTheParentFail) {
    EXPECT_EQ(run_parent([](int fd) { close(fd); }), 101);
    EXPECT_EQ(run_parent([](int fd) {
                  const char half[2] = {0, 0};
                  ssize_t n = write(fd, half, sizeof(half));
                  (void)n;
              }),
              101);
}

}  // namespace
