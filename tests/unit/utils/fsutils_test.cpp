// ZUL::FSUtils: loading, writing, joining paths and temporary files.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "KXLMessage/KXLMessage.h"
#include "support/test_support.h"
#include "utils/FSUtils.h"

namespace {

class FSUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "fsutils_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern << ": " << std::strerror(errno);
        m_dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir, ec);
    }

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

// writeFile against a slow reader of a FIFO while a signal without
// SA_RESTART comes to the writing thread every millisecond. The writer
// blocks in open() until the reader comes (an interrupted open fails with
// EINTR) and in write() whenever the FIFO is full (an interrupted write
// returns the count it got out so far); writeFile goes on in both cases.
// The reader is an ordinary reader: the signals are not meant for it (it
// blocks them, and retries EINTR all the same), and it opens only once the
// writer has been seen interrupted inside open(). A watchdog releases both
// ends of the FIFO once the writer is done, or at a generous deadline if it
// never is, so a failure ends and says where it stood.
namespace {

std::atomic<int> g_alarms{0};

void on_alarm(int) {
    g_alarms.fetch_add(1, std::memory_order_relaxed);
}

std::string error_text(const char* call) {
    return std::string(call) + ": " + std::strerror(errno);
}

// Keeps SIGALRM from the calling thread (a helper of the test, not the
// writer the signals are for).
void block_alarm() {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    const int blocked = pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    assert(blocked == 0);
    (void)blocked;
}

// The write() calls the calling thread has made so far; -1 when the kernel
// does not count them.
long thread_write_calls() {
    std::ifstream in("/proc/thread-self/io");
    std::string key;
    long value = 0;
    while (in >> key >> value)
        if (key == "syscw:")
            return value;
    return -1;
}

// The system call that thread tid of this process is blocked in; -1 while
// it runs, or when the kernel does not tell.
long blocked_syscall(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return in >> number ? number : -1;
}

// SIGALRM without SA_RESTART to one thread every millisecond while the
// object lives; SIGPIPE is ignored meanwhile, so a writer whose reader has
// gone gets EPIPE rather than ending the process. Made and destroyed on the
// thread it signals, so no signal of its timer is pending when the previous
// actions come back.
class AlarmsToThread {
public:
    explicit AlarmsToThread(pid_t tid) {
        m_handled = install(SIGALRM, on_alarm, m_previousAlarm);
        m_ignored = m_handled && install(SIGPIPE, SIG_IGN, m_previousPipe);
        if (!m_ignored)
            return;
        struct sigevent event = {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGALRM;
        event._sigev_un._tid = tid;  // the thread the timer signals
        if (timer_create(CLOCK_MONOTONIC, &event, &m_timer) != 0) {
            m_failure = error_text("timer_create");
            return;
        }
        m_armed = true;
        const struct itimerspec every = {{0, 1000000}, {0, 1000000}};
        if (timer_settime(m_timer, 0, &every, nullptr) != 0)
            m_failure = error_text("timer_settime");
    }
    ~AlarmsToThread() {
        if (m_armed)
            timer_delete(m_timer);
        if (m_ignored)
            sigaction(SIGPIPE, &m_previousPipe, nullptr);
        if (m_handled)
            sigaction(SIGALRM, &m_previousAlarm, nullptr);
    }
    AlarmsToThread(const AlarmsToThread&) = delete;
    AlarmsToThread& operator=(const AlarmsToThread&) = delete;

    // Empty when the signals come; otherwise the call that failed.
    const std::string& failure() const { return m_failure; }

private:
    // Sets the action of sig (no SA_RESTART), keeping the one before.
    bool install(int sig, void (*handler)(int), struct sigaction& previous) {
        struct sigaction action = {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        if (sigaction(sig, &action, &previous) == 0)
            return true;
        m_failure = error_text("sigaction") + " for signal " + std::to_string(sig);
        return false;
    }

    struct sigaction m_previousAlarm = {};
    struct sigaction m_previousPipe = {};
    timer_t m_timer = {};
    bool m_handled = false;
    bool m_ignored = false;
    bool m_armed = false;
    std::string m_failure;
};

// Releases whoever waits at either end of a FIFO: opening it for reading
// and writing (which never blocks) lets a blocked open() of either end
// return, and closing it again leaves a writer without a reader (EPIPE) and
// a reader without a writer (end of file). It does so every 100 ms once
// release() was called, or once the deadline has passed without it, until
// stop().
class FifoWatchdog {
public:
    FifoWatchdog(std::string path, std::chrono::seconds deadline)
        : m_path(std::move(path)), m_thread([this, deadline] { watch(deadline); }) {}
    ~FifoWatchdog() { stop(); }
    FifoWatchdog(const FifoWatchdog&) = delete;
    FifoWatchdog& operator=(const FifoWatchdog&) = delete;

    // The writer is done: nobody has anything left to wait for.
    void release() { raise(m_released); }
    void stop() {
        raise(m_stopped);
        if (m_thread.joinable())
            m_thread.join();
    }
    bool released() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_released;
    }
    // True when the deadline passed before release().
    bool expired() const { return m_expired; }

private:
    void raise(bool& flag) {
        std::lock_guard<std::mutex> lock(m_mutex);
        flag = true;
        m_wake.notify_all();
    }
    void watch(std::chrono::seconds deadline) {
        block_alarm();
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_wake.wait_for(lock, deadline, [this] { return m_released || m_stopped; }))
            m_expired = true;
        while (!m_stopped) {
            const int fd = ::open(m_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
            m_wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_stopped; });
        }
    }

    const std::string m_path;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_released = false;
    bool m_stopped = false;
    std::atomic<bool> m_expired{false};
    std::thread m_thread;  // last: starts once the members above exist
};

// What the reader saw.
struct ReaderReport {
    std::string received;
    std::string failure;  // the call that failed; empty when none did
    bool writerInterruptedInOpen = false;
    int alarmsAtOpen = -1;  // the signals counted when the reader opened
};

// Waits until the writer, blocked in open(), has been signalled twice (or
// is done, or ten seconds have passed).
void wait_for_interrupted_open(pid_t writer, const FifoWatchdog& watchdog, ReaderReport& report) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int first = -1;
    while (std::chrono::steady_clock::now() < deadline && !watchdog.released()) {
        if (first < 0 && blocked_syscall(writer) == SYS_openat)
            first = g_alarms.load();
        if (first >= 0 && g_alarms.load() >= first + 2) {
            report.writerInterruptedInOpen = true;
            return;
        }
        usleep(100);
    }
}

// The reader: opens the FIFO once the writer was interrupted in open(),
// reads slowly to the end and closes.
void read_fifo(const std::string& path, pid_t writer, const FifoWatchdog& watchdog,
               ReaderReport& report) {
    block_alarm();
    wait_for_interrupted_open(writer, watchdog, report);
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        report.failure = error_text("open");
        return;
    }
    report.alarmsAtOpen = g_alarms.load();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            report.failure = error_text("read");
            break;
        }
        if (n == 0)
            break;
        report.received.append(buffer, static_cast<std::size_t>(n));
        usleep(20);  // slower than the writer: its writes block and get interrupted
    }
    if (::close(fd) != 0 && report.failure.empty())
        report.failure = error_text("close");
}

// Where two byte strings first differ (their common length when one is the
// other's start).
std::size_t first_difference(const std::string& a, const std::string& b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i)
        if (a[i] != b[i])
            return i;
    return common;
}

}  // namespace

TEST_F(FSUtilsTest, WriteFileResumesShortWrites) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    std::string content(4 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);

    ReaderReport report;
    int result = -2;
    long writeCalls = -1;
    int alarmsBefore = 0, alarmsAfter = 0;
    bool expired = false;
    {
        AlarmsToThread alarms(gettid());
        ASSERT_EQ(alarms.failure(), "");
        FifoWatchdog watchdog(fifo, std::chrono::seconds(60));
        std::thread reader(read_fifo, fifo, gettid(), std::cref(watchdog), std::ref(report));
        alarmsBefore = g_alarms.load();
        const long callsBefore = thread_write_calls();
        result = ZUL::FSUtils::writeFile(fifo, content);
        const long callsAfter = thread_write_calls();
        alarmsAfter = g_alarms.load();
        if (callsBefore >= 0 && callsAfter >= 0)
            writeCalls = callsAfter - callsBefore;
        watchdog.release();
        reader.join();
        watchdog.stop();
        expired = watchdog.expired();
    }
    const int alarmsWhileWriting =
        report.alarmsAtOpen < 0 ? 0 : alarmsAfter - std::max(report.alarmsAtOpen, alarmsBefore);
    SCOPED_TRACE("signals while writeFile ran: " + std::to_string(alarmsAfter - alarmsBefore) +
                 ", after the reader opened: " + std::to_string(alarmsWhileWriting) +
                 "; write() calls: " + std::to_string(writeCalls));
    EXPECT_FALSE(expired) << "writeFile had not returned after 60 s";
    EXPECT_EQ(report.failure, "") << "the reader's failure";
    EXPECT_TRUE(report.writerInterruptedInOpen)
        << "the writer was not seen blocked in open() while signals came";
    EXPECT_EQ(result, 0);
    EXPECT_GT(alarmsWhileWriting, 0) << "no signal came while the content was written";
    EXPECT_FALSE(writeCalls == 1 && report.received == content)
        << "one write() took the whole content: no short write happened to resume";
    EXPECT_TRUE(report.received == content) << report.received.size() << " of " << content.size()
                                            << " bytes arrived; the first difference is at byte "
                                            << first_difference(report.received, content);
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
