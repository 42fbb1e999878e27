// Forking beside a second thread: the agent link's set-up thread opens
// sockets and writes log records while the loop's thread forks workers. A
// child must find the descriptor registry whole, every socket the other
// thread opened registered (so that closeAllExcept closes it), and the log
// channel's lock free.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KXLConnection/KXLHandle.h"
#include "KXLCore/vLog.h"

using namespace KXL;

namespace {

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

// In the child: 0 when every socket opened since `before` is registered,
// closeAllExcept leaves none of them open and a record can be written.
int check_child(const std::set<int>& before, vLog& channel) {
    const std::vector<int> registered = KXLHandle::registered();
    for (int fd : open_sockets()) {
        if (before.count(fd) == 0 &&
            std::find(registered.begin(), registered.end(), fd) == registered.end())
            return 3;  // opened by the other thread, but invisible to the registry
    }
    KXLHandle::closeAllExcept({});
    for (int fd : open_sockets())
        if (before.count(fd) == 0)
            return 4;
    channel.write(1, "the child writes a record\n");
    return 0;
}

// Waits up to five seconds for the child; its exit code, or -1 when it hung
// (it is killed) or did not exit normally.
int reap(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(LinkFork, ChildrenForkedBesideABusyThreadInheritNoHalfDoneWork) {
    char pattern[] = "/tmp/link_fork_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    vLog channel(5, false);
    ASSERT_EQ(channel.open(pattern, "fork"), 0);
    const std::set<int> before = open_sockets();

    // The other thread: sockets opened, registered, closed, and records
    // written, as fast as it can.
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) {
            KXLHandleSP ends[2];
            if (KXLHandle::openSocketPair(AF_UNIX, SOCK_STREAM, 0, ends)) {
                KXLHandleSP single = KXLHandle::openSocket(AF_UNIX, SOCK_STREAM, 0);
                channel.write(5, "the other thread writes a record\n");
            }
        }
    });

    std::vector<int> outcomes;
    for (int i = 0; i < 200; ++i) {
        const pid_t pid = fork();
        if (pid == 0)
            _exit(check_child(before, channel));
        ASSERT_GT(pid, 0);
        outcomes.push_back(reap(pid));
    }
    stop = true;
    busy.join();
    channel.close();
    std::system((std::string("rm -rf ") + pattern).c_str());

    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), 0), 200)
        << "3: an unregistered socket, 4: a socket left open, -1: hung or crashed";
}
