// The bare relay of the large-message benchmarks, and their timing helpers.
//
// The bare relay sits on the client's socket: one poll loop that reads
// each whole request into a buffer of its own, writes it to one worker of
// the test operator "echo" on a socket pair and passes the reply back (the
// worker's end-of-request marks, empty frames, dropped): what any router
// that holds a whole message costs the machine. Its worker is the pool's
// own worker code (runWorkerProcess with the echo operator), so that the
// director's path and the relay differ only in the middle. Including this
// registers the echo operator (bench_director.h).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "bench_director.h"
#include "bench_socket.h"
#include "KXLControl/KXLWorker.h"
#include "KXLCore/vLog.h"

namespace bench {

// Forks the relay over the client's socket; its pid, -1 on failure.
inline pid_t start_relay(int client) {
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        _exit(1);
    if (fork() == 0) {
        close(pair[0]);
        close(client);
        mainLog.clearFlags(vLog::kStderr);
        KXL::runWorkerProcess(KXL::KXLOpFactorySP(KXL::KXLOpFactory::find("echo")), nullptr,
                              pair[1]);
    }
    close(pair[1]);
    const int fds[2] = {client, pair[0]};
    std::string buffers[2], frame;
    std::string::size_type searched[2] = {0, 0};
    pollfd polls[2] = {{client, POLLIN, 0}, {pair[0], POLLIN, 0}};
    for (;;) {
        if (poll(polls, 2, -1) < 0 && errno != EINTR)
            _exit(1);
        for (int i = 0; i < 2; ++i) {
            if (polls[i].revents == 0)
                continue;
            if (!read_some(fds[i], buffers[i]))
                _exit(0);
            while (take_frame(buffers[i], frame, searched[i])) {
                searched[i] = 0;
                if (frame.size() > 1 && !write_all(fds[1 - i], frame))
                    _exit(1);
            }
            searched[i] = buffers[i].size();
        }
    }
}

// A request for the echo operator of `bytes` bytes in all (its NUL
// included, at least some 120): "<pid/>" and a pad, so that the worker's
// answer is short and the cost is the request's way in.
inline std::string padded_request(std::size_t bytes, const std::string& id) {
    std::string text =
        "<packet version=\"4.5.0\" type=\"2\" id=\"" + id + "\" target=\"echo\"><data><pid/><pad>";
    const std::string tail = "</pad></data></packet>";
    const std::size_t fixed = text.size() + tail.size() + 1;
    text.append(bytes > fixed ? bytes - fixed : 0, 'x');
    text += tail;
    text += '\0';
    return text;
}

// Seconds from the first byte sent to the whole reply read (in reply when
// given); -1 on failure.
inline double round_trip(int fd, std::string& buffer, const std::string& bytes,
                         std::string* reply = nullptr) {
    using Clock = std::chrono::steady_clock;
    std::string own;
    const Clock::time_point start = Clock::now();
    if (!write_all(fd, bytes) || !read_message(fd, buffer, reply != nullptr ? *reply : own))
        return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

}  // namespace bench
