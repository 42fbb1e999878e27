// KXL::writeAll: every byte goes out through short writes and signals, and a
// failure returns -1 with write's errno.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "KXLCore/KXLWriteAll.h"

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

TEST(KXLWriteAll, WritesEveryByteThroughSignalsAndShortWrites) {
    Pipe pipe;
    ASSERT_GE(pipe.write, 0);
    std::string content(4 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);

    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(pipe.read, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(n));
            usleep(20);  // slower than the writer: its writes block and are interrupted
        }
    });
    ScopedSignal signal(SIGUSR2, count_signal);
    g_signals = 0;
    std::atomic<bool> done{false};
    const pthread_t writer = pthread_self();
    std::thread interrupter([&] {
        while (!done) {
            pthread_kill(writer, SIGUSR2);
            usleep(500);
        }
    });
    const int result = KXL::writeAll(pipe.write, content);
    done = true;
    interrupter.join();
    ::close(pipe.write);
    pipe.write = -1;
    reader.join();

    EXPECT_EQ(result, 0);
    EXPECT_GT(g_signals.load(), 0);
    EXPECT_TRUE(received == content) << received.size() << " of " << content.size();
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
