// Blocking-socket helpers shared by the benchmarks: NUL framing (a message
// is its XML text followed by one NUL byte) and local-socket connections.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// Serves the echo agent on a listening socket (echo_agent.cpp).
int run_echo_agent(int listenFd);

namespace bench {

inline bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Moves the first whole frame (its NUL included) from buffer to frame;
// false when none is complete yet. No NUL lies before searched.
inline bool take_frame(std::string& buffer, std::string& frame,
                       std::string::size_type searched = 0) {
    const std::string::size_type nul = buffer.find('\0', searched);
    if (nul == std::string::npos)
        return false;
    frame.assign(buffer, 0, nul + 1);
    buffer.erase(0, nul + 1);
    return true;
}

// Appends what one read brings; false when the link ended.
inline bool read_some(int fd, std::string& buffer) {
    for (;;) {
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

// Reads up to and including the next NUL; false when the link ended. What
// was searched is not searched again, so a reply of megabytes arriving in
// many reads costs the client one pass.
inline bool read_message(int fd, std::string& buffer, std::string& message) {
    for (std::string::size_type searched = 0; !take_frame(buffer, message, searched);) {
        searched = buffer.size();
        if (!read_some(fd, buffer))
            return false;
    }
    return true;
}

inline sockaddr_un unix_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
}

// A connection to a local socket, retried every 10 ms (a fresh socket for
// each attempt) while the server comes up; -1 when none was made.
inline int connect_unix(const std::string& path, int attempts) {
    const sockaddr_un addr = unix_address(path);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0)
            return fd;
        close(fd);
        usleep(10000);
    }
    return -1;
}

// A server process on a new listening local socket (a file left at the
// path by an earlier run is replaced): serve(fd) runs in the child and gives
// its exit code. The socket is closed on exec (a daemon started later must
// not hold it). -1 when it cannot be made.
template <typename Serve>
pid_t start_server(const std::string& path, const char* what, Serve serve) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = unix_address(path);
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(fd, 64) != 0) {
        std::perror(what);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0)
        _exit(serve(fd));
    close(fd);
    return pid;
}

// The minimal echo agent (echo_agent.cpp, linked into the benchmarks that
// use it) in a child process, listening on path; -1 when it cannot start.
inline pid_t start_echo_agent(const std::string& path) {
    return start_server(path, "echo agent socket",
                        [](int fd) { return run_echo_agent(fd) == 0 ? 0 : 1; });
}

}  // namespace bench
