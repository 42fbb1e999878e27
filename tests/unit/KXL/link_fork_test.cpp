// Forking beside a second thread: the agent link's set-up thread opens
// sockets and writes log records while the loop's thread forks workers. A
// child must find the descriptor registry whole, every socket the other
// thread opened registered (so that closeAllExcept closes it), and the log
// channel's lock free.
//
// The children are forked one after another once the other thread is at
// work, each checked by itself and reaped before the next. A child that finds a
// lock held waits for it for ever, while a healthy one ends within
// milliseconds, seconds on a loaded machine under a sanitizer: a child that
// has not ended long after that (kChildPatience) hangs. It is killed, and no
// more children are forked, since each would cost as long again.
//
// The allocator: glibc's malloc takes its own locks around fork(), so a
// child may allocate whatever the other thread was doing. AddressSanitizer's
// allocator (gcc 12's libasan, clang 14's runtime) takes none: a child forked
// while the other thread held one of its locks (a size class's region, taken
// to refill or drain a thread's cache) waits on it for ever at its first
// allocation that needs it. Two things keep the other thread out of that
// allocator at a fork:
//   - forks begin only once the thread has done a first round (started()):
//     the sanitizer's own start of a thread allocates and frees (the thread's
//     stack bounds, read with pthread_getattr_np), before any code of ours;
//   - under the sanitizer the thread allocates and frees outside the locks
//     of the code under test only while holding the test's own lock
//     (AllocatorQuiet), which the forking thread holds across fork().
// Every allocation and free the code under test makes (openSocket,
// openSocketPair, close, write) is made under the registry's or the log's
// lock, which only the code's own fork handlers keep a fork out of: in every
// build the fork falls anywhere in that code those handlers let it.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KXLConnection/KXLHandle.h"
#include "KXLCore/vLog.h"
#include "support/test_support.h"

using namespace KXL;

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define LINK_FORK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LINK_FORK_ASAN 1
#endif
#endif
#ifndef LINK_FORK_ASAN
#define LINK_FORK_ASAN 0
#endif

// False under AddressSanitizer, whose allocator a fork may find locked.
constexpr bool kAllocatorForkSafe = !LINK_FORK_ASAN;

constexpr int kChildren = 200;
constexpr std::chrono::seconds kChildPatience{60};
// How long the other thread may take to do its first round.
constexpr std::chrono::seconds kStartPatience{60};

// What check_child returns.
enum ChildCode { kChildWhole = 0, kUnregisteredSocket = 3, kSocketLeftOpen = 4 };

// Held by the other thread while it allocates or frees outside the code
// under test, and by the forking thread across fork(), where the allocator
// does not take its own locks around fork (see the top of the file).
class AllocatorQuiet {
public:
    void lock() {
        if (!kAllocatorForkSafe)
            m_mutex.lock();
    }
    void unlock() {
        if (!kAllocatorForkSafe)
            m_mutex.unlock();
    }

private:
    std::mutex m_mutex;
};

// The other thread: opens sockets (registered), writes a record and closes
// the sockets, round after round as fast as it can, until it is destroyed.
class BusyThread {
public:
    BusyThread(vLog& channel, AllocatorQuiet& quiet)
        : m_thread([this, &channel, &quiet] { run(channel, quiet); }) {}
    ~BusyThread() {
        m_stop = true;
        m_thread.join();
    }
    BusyThread(const BusyThread&) = delete;
    BusyThread& operator=(const BusyThread&) = delete;

    // True once the thread has done its first round.
    bool started() const { return m_started; }

private:
    void run(vLog& channel, AllocatorQuiet& quiet) {
        const std::string record = "the other thread writes a record\n";
        while (!m_stop) {
            KXLHandleSP ends[2], single;
            if (KXLHandle::openSocketPair(AF_UNIX, SOCK_STREAM, 0, ends)) {
                single = KXLHandle::openSocket(AF_UNIX, SOCK_STREAM, 0);
                channel.write(5, record);
                ends[0]->close();
                ends[1]->close();
                if (single)
                    single->close();
            }
            const std::lock_guard<AllocatorQuiet> freeing(quiet);
            ends[0].reset();
            ends[1].reset();
            single.reset();
            m_started = true;
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_started{false};
    std::thread m_thread;  // last: starts once the flag is made
};

// The socket descriptors open in this process.
std::set<int> open_sockets() {
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    while (const dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (fd > 2 && readlink(path.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).rfind("socket:", 0) == 0)
            fds.insert(fd);
    }
    closedir(dir);
    return fds;
}

// The threads of this process, each as "ID (name)".
std::vector<std::string> process_threads() {
    std::vector<std::string> threads;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return threads;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string path = "/proc/self/task/" + std::string(entry->d_name) + "/comm";
        std::string name;
        if (std::FILE* comm = std::fopen(path.c_str(), "r")) {
            char line[64] = {};
            if (std::fgets(line, sizeof line, comm) != nullptr)
                name.assign(line, std::strcspn(line, "\n"));
            std::fclose(comm);
        }
        threads.push_back(std::string(entry->d_name) + " (" + name + ")");
    }
    closedir(dir);
    return threads;
}

// In the child: kChildWhole when every socket opened since `before` is
// registered, closeAllExcept leaves none of them open and a record can be
// written.
int check_child(const std::set<int>& before, vLog& channel) {
    const std::vector<int> registered = KXLHandle::registered();
    for (int fd : open_sockets()) {
        if (before.count(fd) == 0 &&
            std::find(registered.begin(), registered.end(), fd) == registered.end())
            return kUnregisteredSocket;
    }
    KXLHandle::closeAllExcept({});
    for (int fd : open_sockets())
        if (before.count(fd) == 0)
            return kSocketLeftOpen;
    channel.write(1, "the child writes a record\n");
    return kChildWhole;
}

// A forked child, killed and reaped at the latest when the object goes.
class Child {
public:
    explicit Child(pid_t pid) : m_pid(pid) {}
    ~Child() {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits for the child's end; empty when it ended whole, else what it
    // ended with, or "hung" when it did not end within kChildPatience (it is
    // then killed).
    std::string reap() {
        const auto deadline = std::chrono::steady_clock::now() + kChildPatience;
        int status = 0;
        pid_t ended;
        while ((ended = waitpid(m_pid, &status, WNOHANG)) == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return "hung: no end within " + std::to_string(kChildPatience.count()) + " s";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (ended < 0)
            return std::string("waitpid failed: ") + std::strerror(errno);
        m_pid = -1;
        return describe(status);
    }

private:
    static std::string describe(int status) {
        if (WIFSIGNALED(status))
            return "killed by signal " + std::to_string(WTERMSIG(status));
        switch (WEXITSTATUS(status)) {
            case kChildWhole:
                return std::string();
            case kUnregisteredSocket:
                return "exit 3: a socket the other thread opened is not registered";
            case kSocketLeftOpen:
                return "exit 4: closeAllExcept left a socket open";
            default:
                return "exit " + std::to_string(WEXITSTATUS(status));
        }
    }

    pid_t m_pid;
};

}  // namespace

TEST(LinkFork, ChildrenForkedBesideABusyThreadInheritNoHalfDoneWork) {
    const test_support::TempDir dir("link_fork_test");
    ASSERT_FALSE(dir.path().empty()) << "no scratch folder: " << dir.error();
    vLog channel(5, false);
    ASSERT_EQ(channel.open(dir.path(), "fork"), 0);
    const std::set<int> before = open_sockets();
    AllocatorQuiet quiet;
    const BusyThread busy(channel, quiet);
    const auto deadline = std::chrono::steady_clock::now() + kStartPatience;
    while (!busy.started() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(busy.started()) << "the other thread did no round within " << kStartPatience.count()
                                << " s";

    std::vector<std::string> failures;
    int forked = 0;
    while (forked < kChildren) {
        pid_t pid;
        {
            const std::lock_guard<AllocatorQuiet> forking(quiet);
            pid = fork();
        }
        if (pid == 0)
            _exit(check_child(before, channel));
        ASSERT_GT(pid, 0) << "fork: " << std::strerror(errno);
        Child child(pid);
        const std::string outcome = child.reap();
        ++forked;
        if (outcome.empty())
            continue;
        failures.push_back("child " + std::to_string(forked) + " of " + std::to_string(kChildren) +
                           ": " + outcome);
        if (outcome.rfind("hung", 0) == 0)
            break;
    }

    const std::vector<std::string> threads = process_threads();
    std::string seen;
    for (const std::string& failure : failures) seen += "\n  " + failure;
    std::string running;
    for (const std::string& thread : threads) running += " " + thread;
    // A thread that another test left running may hold a lock at a fork as
    // well: the process should run this test's two threads only.
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << forked
                                  << " children failed; the process runs " << threads.size()
                                  << " threads (two of them this test's):" << running << seen;
}
