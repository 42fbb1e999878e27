// Reading /proc stat lines and signalling the other processes of a session.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "server/KXCPSignals.h"

namespace {

class ProcStatTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "procstat_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
        m_dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    std::string write(const std::string& line) {
        const std::string path = m_dir + "/stat";
        std::ofstream(path) << line;
        return path;
    }

    std::string m_dir;
};

struct StatCase {
    const char* line;
    int result;
    int pid;
    const char* name;
    char state;
    int ppid, pgrp, sid;
};

TEST_F(ProcStatTest, ParsesTheFieldsTheShutDownNeeds) {
    const StatCase cases[] = {
        {"123 (qorhbd) S 1 123 123 0 -1 4194560 1 0", 0, 123, "qorhbd", 'S', 1, 123, 123},
        {"7 (a b) R 6 5 4 0", 0, 7, "a b", 'R', 6, 5, 4},
        // names may hold parentheses: the name ends at the last ")"
        {"8 (x) (y) Z 2 3 9 0", 0, 8, "x) (y", 'Z', 2, 3, 9},
        // 15 characters is the kernel's longest command name
        {"9 (abcdefghijklmno) S 1 9 9 0", 0, 9, "abcdefghijklmno", 'S', 1, 9, 9},
        {"10 (abcdefghijklmnop) S 1 9 9 0", -1, 0, "", 0, 0, 0, 0},
        {"11 qorhbd S 1 2 3", -1, 0, "", 0, 0, 0, 0},
        {"12 (qorhbd) S 1 2", -1, 0, "", 0, 0, 0, 0},
        {"", -1, 0, "", 0, 0, 0, 0},
    };
    for (const StatCase& c : cases) {
        prpsinfo_t info;
        std::memset(&info, 0x55, sizeof(info));
        ASSERT_EQ(parse_proc_psinfo(write(c.line), info), c.result) << c.line;
        if (c.result != 0)
            continue;
        EXPECT_EQ(info.pr_pid, c.pid) << c.line;
        EXPECT_STREQ(info.pr_fname, c.name) << c.line;
        EXPECT_EQ(info.pr_sname, c.state) << c.line;
        EXPECT_EQ(info.pr_ppid, c.ppid) << c.line;
        EXPECT_EQ(info.pr_pgrp, c.pgrp) << c.line;
        EXPECT_EQ(info.pr_sid, c.sid) << c.line;
    }
}

TEST_F(ProcStatTest, MissingFileFails) {
    prpsinfo_t info;
    EXPECT_EQ(parse_proc_psinfo(m_dir + "/none", info), -1);
}

TEST(ProcStatSelf, ReadsOwnEntry) {
    prpsinfo_t info;
    ASSERT_EQ(parse_proc_psinfo("/proc/self/stat", info), 0);
    EXPECT_EQ(info.pr_pid, getpid());
    EXPECT_EQ(info.pr_sid, getsid(0));
    EXPECT_EQ(info.pr_ppid, getppid());
}

// Runs body in a child process that leads a session of its own and
// returns what body returned (-1 when the child reported nothing, -2 when
// it could not start the session).
int in_own_session(int (*body)()) {
    int report[2];
    if (pipe(report) != 0)
        return -1;
    const pid_t leader = fork();
    if (leader < 0)
        return -1;
    if (leader == 0) {
        close(report[0]);
        int result = setsid() < 0 ? -2 : body();
        ssize_t n = ::write(report[1], &result, sizeof(result));
        (void)n;
        _exit(0);
    }
    close(report[1]);
    int result = -1;
    if (read(report[0], &result, sizeof(result)) != static_cast<ssize_t>(sizeof(result)))
        result = -1;
    close(report[0]);
    waitpid(leader, nullptr, 0);
    return result;
}

// A session leader with children of its own and one grandchild that moved
// out of the session: signal_session ends every process of the session
// (whatever its command name, 15 characters included) and reaps the
// children, and leaves the process outside the session alone.
TEST(SignalSession, EndsEveryOtherProcessOfTheSessionAndReaps) {
    const int result = in_own_session([] {
        // Each child says when it has taken its long name, so that the
        // session is signalled only once the names are in /proc.
        int named[2];
        if (pipe(named) != 0)
            return -3;
        pid_t kids[2];
        for (pid_t& kid : kids) {
            kid = fork();
            if (kid == 0) {
                prctl(PR_SET_NAME, "abcdefghijklmno");
                const char mark = 'n';
                ssize_t n = ::write(named[1], &mark, 1);
                (void)n;
                for (;;) pause();
            }
        }
        close(named[1]);
        // The children go with the session when the body gives up early.
        const auto give_up = [&kids](int result) {
            for (pid_t kid : kids) {
                kill(kid, SIGKILL);
                waitpid(kid, nullptr, 0);
            }
            return result;
        };
        // "outside" is a grandchild in a session of its own, handed over to
        // init by its parent, so the reaping never waits for it.
        int outside_pipe[2];
        if (pipe(outside_pipe) != 0)
            return give_up(-3);
        const pid_t helper = fork();
        if (helper == 0) {
            if (fork() == 0) {
                // Tells its pid only once it has left the session.
                const pid_t grandchild = setsid() < 0 ? -1 : getpid();
                ssize_t n = ::write(outside_pipe[1], &grandchild, sizeof(grandchild));
                (void)n;
                for (;;) pause();
            }
            _exit(0);
        }
        close(outside_pipe[1]);
        pid_t outside = -1;
        const bool told = read(outside_pipe[0], &outside, sizeof(outside)) == sizeof(outside);
        waitpid(helper, nullptr, 0);
        if (!told || outside <= 0)
            return give_up(-4);
        char marks[2];
        for (std::size_t got = 0; got < sizeof(marks);) {
            const ssize_t n = read(named[0], marks + got, sizeof(marks) - got);
            if (n <= 0) {
                kill(outside, SIGKILL);
                return give_up(-5);
            }
            got += static_cast<std::size_t>(n);
        }
        signal_session(SIGTERM);
        // Both children are reaped: nothing is left to wait for but "outside",
        // which signal_session could not have reaped because it still runs.
        int alive = kill(outside, 0) == 0 ? 1 : 0;
        int gone = 0;
        for (pid_t kid : kids) gone += (kill(kid, 0) != 0 && errno == ESRCH) ? 1 : 0;
        kill(outside, SIGKILL);
        return alive * 10 + gone;
    });
    EXPECT_EQ(result, 12) << "10: the outside process lives, +1 per reaped child";
}

// A process that does not lead its session (a -F daemon started from a
// shell) shares the shell's session: signal_session ends only its own
// children and leaves the rest of the session alone.
TEST(SignalSession, NonLeaderEndsOnlyItsOwnChildren) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t bystander = fork();
    if (bystander == 0) {
        for (;;) pause();
    }
    const pid_t daemon = fork();
    if (daemon == 0) {
        close(report[0]);
        const pid_t kid = fork();
        if (kid == 0) {
            for (;;) pause();
        }
        usleep(50000);
        signal_session(SIGTERM);
        const int gone = (kill(kid, 0) != 0 && errno == ESRCH) ? 1 : 0;
        ssize_t n = ::write(report[1], &gone, sizeof(gone));
        (void)n;
        _exit(0);
    }
    close(report[1]);
    int gone = -1;
    const ssize_t got = read(report[0], &gone, sizeof(gone));
    close(report[0]);
    waitpid(daemon, nullptr, 0);
    const bool bystanderLives = waitpid(bystander, nullptr, WNOHANG) == 0;
    kill(bystander, SIGKILL);
    waitpid(bystander, nullptr, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof(gone))) << "the daemon's report";
    EXPECT_EQ(gone, 1) << "its child was ended and reaped";
    EXPECT_TRUE(bystanderLives) << "the session's other processes are left alone";
}

// The wait status of pid once it has ended; a process still running after
// the given seconds is killed (so a test never hangs) and reported as such.
int ended_within(pid_t pid, int seconds) {
    int status = 0;
    for (int i = 0; i < seconds * 100; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

// In a process of the daemon's session other than the leader (what the
// pools fork), SIGTERM takes its default action at once, whether the
// kernel-side handler receives it or the loop-side work runs: that process
// ends by the signal and signals no one else of the session.
TEST(SignalSession, SigtermInAForkedChildEndsOnlyThatChild) {
    const int result = in_own_session([] {
        if (install_signal_handlers() != 0)
            return -3;
        auto spawn = [](void (*body)()) {
            const pid_t pid = fork();
            if (pid == 0) {
                body();
                _exit(0);
            }
            return pid;
        };
        const pid_t bystander = spawn([] {
            for (;;) pause();
        });
        const pid_t byKernel = spawn([] {
            for (;;) pause();
        });
        const pid_t byLoop = spawn([] {
            background_sig_handler(SIGTERM);
            _exit(20);  // not reached: the default action ended the process
        });
        kill(byKernel, SIGTERM);
        const int kernelStatus = ended_within(byKernel, 30);
        const int loopStatus = ended_within(byLoop, 30);
        usleep(100000);
        const bool endedBySignal = WIFSIGNALED(kernelStatus) && WTERMSIG(kernelStatus) == SIGTERM;
        const bool loopEnded = WIFSIGNALED(loopStatus) && WTERMSIG(loopStatus) == SIGTERM;
        const bool bystanderLives = waitpid(bystander, nullptr, WNOHANG) == 0;
        kill(bystander, SIGKILL);
        waitpid(bystander, nullptr, 0);
        return (endedBySignal ? 1 : 0) + (loopEnded ? 2 : 0) + (bystanderLives ? 4 : 0) +
               (shutdown_signal() == 0 ? 8 : 0);
    });
    EXPECT_EQ(result, 15) << "1: the handler's child ended by SIGTERM, 2: the loop-side child "
                             "too, 4: the rest of the session lives, 8: the leader kept running";
}

}  // namespace
