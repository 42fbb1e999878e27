// KXL::writeAll: every byte goes out through short writes and signals, and a
// failure returns -1 with write's errno.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "KXLCore/KXLWriteAll.h"
#include "support/kxl_test_support.h"

namespace {

std::atomic<int> g_signals{0};
void count_signal(int) {
    ++g_signals;
}

// A signal action for one test, put back when it ends.
class ScopedSignal {
public:
    ScopedSignal(int signal, void (*handler)(int)) : m_signal(signal) {
        struct sigaction action = {};
        action.sa_handler = handler;  // no SA_RESTART: blocked writes are cut short
        sigaction(signal, &action, &m_previous);
    }
    ~ScopedSignal() { sigaction(m_signal, &m_previous, nullptr); }

private:
    int m_signal;
    struct sigaction m_previous = {};
};

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() {
        if (read >= 0)
            ::close(read);
        if (write >= 0)
            ::close(write);
    }
};

// Runs its function when the scope ends, however it ends.
class AtExit {
public:
    explicit AtExit(std::function<void()> run) : m_run(std::move(run)) {}
    ~AtExit() { m_run(); }
    AtExit(const AtExit&) = delete;
    AtExit& operator=(const AtExit&) = delete;

private:
    std::function<void()> m_run;
};

// The state of a thread of this process as /proc tells it: the number of
// the system call it sleeps in, else -1 (running, or not there).
long sleeping_in(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(file >> number))
        return -1;
    return number;
}

int bytes_in(int fd) {
    int bytes = -1;
    return ::ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
}

// Polls until done() holds; false when it still does not after the
// patience (far longer than a healthy run needs, busy machine or not).
bool wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kxl_test::kLoopPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Nobody reads the pipe until writeAll has been interrupted in its write
// several times: the first signal cuts a partly done write short (a short
// count), the later ones find it asleep in a write that has written nothing
// (EINTR). After each, writeAll must be asleep in write again, not returned.
// Then the pipe is read to the end while signals keep coming.
TEST(KXLWriteAll, WritesEveryByteThroughSignalsAndShortWrites) {
    constexpr int kInterruptions = 3;
    ScopedSignal noPipeSignal(SIGPIPE, SIG_IGN);  // a failed test ends the write with EPIPE
    ScopedSignal signal(SIGUSR2, count_signal);
    g_signals = 0;
    Pipe pipe;
    ASSERT_GE(pipe.write, 0);
    std::string content(4 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);

    std::atomic<pid_t> tid{0};
    std::atomic<bool> written{false};
    int result = -2;
    int error = 0;
    std::thread writer([&] {
        tid = static_cast<pid_t>(::gettid());
        result = KXL::writeAll(pipe.write, content);
        error = errno;
        written = true;
    });
    std::atomic<bool> stop{false};
    std::thread interrupter;
    // However the test ends, the write does (closing the reading end fails
    // it with EPIPE) and the threads are joined.
    const AtExit cleanup([&] {
        stop = true;
        if (interrupter.joinable())
            interrupter.join();
        ::close(pipe.read);
        pipe.read = -1;
        writer.join();
    });
    const auto state = [&] {
        return "writeAll " +
               (written ? "returned " + std::to_string(result) + " (" + std::strerror(error) + ")"
                        : std::string("has not returned")) +
               "; the writer sleeps in system call " + std::to_string(sleeping_in(tid)) + "; " +
               std::to_string(bytes_in(pipe.read)) + " bytes in the pipe; " +
               std::to_string(g_signals.load()) + " signals handled";
    };
    const auto blocked = [&] { return tid != 0 && sleeping_in(tid) == SYS_write; };

    ASSERT_TRUE(wait_for([&] { return written || blocked(); })) << state();
    ASSERT_FALSE(written) << "4 MB cannot fit in the pipe: " << state();
    for (int i = 1; i <= kInterruptions; ++i) {
        ASSERT_EQ(pthread_kill(writer.native_handle(), SIGUSR2), 0);
        ASSERT_TRUE(wait_for([&] { return g_signals >= i && (written || blocked()); }))
            << "interruption " << i << ": " << state();
        ASSERT_FALSE(written) << "interruption " << i << ": " << state();
    }

    interrupter = std::thread([&] {
        while (!stop && !written) {
            pthread_kill(writer.native_handle(), SIGUSR2);
            usleep(200);
        }
    });
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + kxl_test::kLoopPatience;
    for (;;) {
        // Looked at before the pipe: what writeAll wrote is in it by then.
        const bool finished = written;
        pollfd ready = {pipe.read, POLLIN, 0};
        if (::poll(&ready, 1, finished ? 0 : 50) > 0) {
            char buffer[65536];
            const ssize_t n = ::read(pipe.read, buffer, sizeof buffer);
            ASSERT_GT(n, 0) << std::strerror(errno);
            received.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (finished)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << received.size() << " bytes read; " << state();
    }

    EXPECT_EQ(result, 0) << state();
    EXPECT_GE(g_signals.load(), kInterruptions);
    EXPECT_TRUE(received == content)
        << received.size() << " of " << content.size() << " bytes read; the first difference at "
        << std::mismatch(received.begin(), received.end(), content.begin(), content.end()).first -
               received.begin();
}

TEST(KXLWriteAll, NothingToWriteIsSuccess) {
    EXPECT_EQ(KXL::writeAll(-1, "", 0), 0);
}

TEST(KXLWriteAll, FullDeviceFailsWithNoSpace) {
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(KXL::writeAll(fd, std::string_view("some bytes")), -1);
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
}

TEST(KXLWriteAll, BadDescriptorFailsWithBadf) {
    errno = 0;
    EXPECT_EQ(KXL::writeAll(-1, std::string_view("x")), -1);
    EXPECT_EQ(errno, EBADF);

    Pipe pipe;
    errno = 0;
    EXPECT_EQ(KXL::writeAll(pipe.read, std::string_view("x")), -1);  // the read end
    EXPECT_EQ(errno, EBADF);
}

TEST(KXLWriteAll, ClosedReaderFailsWithBrokenPipe) {
    ScopedSignal ignore(SIGPIPE, SIG_IGN);
    Pipe pipe;
    ::close(pipe.read);
    pipe.read = -1;
    errno = 0;
    EXPECT_EQ(KXL::writeAll(pipe.write, std::string_view("x")), -1);
    EXPECT_EQ(errno, EPIPE);
}

// A full non-blocking descriptor is an error, not a loop that spins.
TEST(KXLWriteAll, FullNonBlockingPipeFailsWithAgainAfterWhatFits) {
    Pipe pipe;
    ASSERT_EQ(fcntl(pipe.write, F_SETFL, O_NONBLOCK), 0);
    const int capacity = fcntl(pipe.write, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    const std::string content(static_cast<std::size_t>(capacity) * 2, 'x');
    errno = 0;
    EXPECT_EQ(KXL::writeAll(pipe.write, content), -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(fcntl(pipe.read, F_SETFL, O_NONBLOCK), 0);
    std::string buffer(content.size(), '\0');
    EXPECT_EQ(::read(pipe.read, buffer.data(), buffer.size()), capacity);
}

}  // namespace
