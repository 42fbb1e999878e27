// Routing benchmark: N concurrent web clients through the director to the
// pooled test operator "echo" and back, beside the same N clients talking
// to a plain socketpair echo in the same run.
//
// The director runs in a forked process as the daemon runs it (listener,
// web clients, agent-down dispatch, an accesser pool of N worker
// processes); the plain echo is one forked process that sends every
// NUL-framed message straight back. Each client thread sends one request,
// waits for its reply and repeats for a fixed time. The last output line is
//
//   ratio: <round trips per second through the director / plain echo>
//
// for the largest client count (8 by default; the goal is at least 0.4).
//
// Usage: route_bench [--seconds S] [clients...]
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/EchoOperator.h"
#include "KXAXML/KXAXML.h"
#include "KXCPApplication.h"
#include "KXCPCONDirector.h"
#include "KXCPConfiguration.h"
#include "vLog.h"

namespace {

using Clock = std::chrono::steady_clock;

struct EchoRegistration {
    EchoRegistration() { kxcp_register_echo_operator(); }
} echo_registration;

const char* const kService = "qorhbd-route-bench";

// --- framing on a blocking socket ------------------------------------------------------------

bool write_all(int fd, const std::string& bytes) {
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

// Reads up to and including the next NUL; false when the link ended.
bool read_message(int fd, std::string& buffer, std::string& message) {
    for (;;) {
        const std::string::size_type nul = buffer.find('\0');
        if (nul != std::string::npos) {
            message.assign(buffer, 0, nul);
            buffer.erase(0, nul + 1);
            return true;
        }
        char chunk[16384];
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// --- the two servers -------------------------------------------------------------------------

// The director process: configuration, director, run until killed.
pid_t start_director(const std::string& dir, int workers) {
    const std::string socketPath = dir + "/route.sock";
    const std::string text = std::string("<qorhb><director><service-name>") + kService +
                             "</service-name><listener><socket>" + socketPath +
                             "</socket></listener></director><cache><level>0</level></cache>"
                             "<connection><local><socket>" +
                             dir +
                             "/agent.sock</socket></local></connection>"
                             "<operators><echo><max_instances>" +
                             std::to_string(workers) + "</max_instances><start_instances>" +
                             std::to_string(workers) +
                             "</start_instances></echo></operators></qorhb>";
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    mainLog.clearFlags(vLog::kStderr);
    KXAXML message;
    KXCPConfiguration cfg;
    if (message.parseBuffer(text.c_str(), static_cast<int>(text.size())) != 0 ||
        KXCPConfiguration::parse(message, cfg) != 0)
        _exit(2);
    KXCPApplicationPrototype::instance()->applyConfiguration(cfg);
    boost::intrusive_ptr<KXCPDirectorPrototype> director(new KXCPDirectorPrototype(kService));
    director->run(&message);
    _exit(0);
}

// The plain echo process: every message straight back, one poll loop over
// every client's socket (single-threaded, like the director).
pid_t start_plain_echo(const std::vector<int>& fds) {
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    std::vector<pollfd> polls;
    std::vector<std::string> buffers(fds.size());
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    for (;;) {
        if (poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR)
            _exit(1);
        for (std::size_t i = 0; i < polls.size(); ++i) {
            if (polls[i].revents == 0)
                continue;
            char chunk[16384];
            const ssize_t n = ::recv(polls[i].fd, chunk, sizeof(chunk), 0);
            if (n <= 0)
                _exit(0);
            std::string& buffer = buffers[i];
            buffer.append(chunk, static_cast<std::size_t>(n));
            const std::string::size_type last = buffer.rfind('\0');
            if (last == std::string::npos)
                continue;
            if (!write_all(polls[i].fd, buffer.substr(0, last + 1)))
                _exit(1);
            buffer.erase(0, last + 1);
        }
    }
}

int connect_unix(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
            return fd;
        usleep(10000);
    }
    close(fd);
    return -1;
}

// --- the clients -----------------------------------------------------------------------------

std::string request_text(int client, long serial) {
    return "<packet version=\"4.5.0\" type=\"2\" id=\"c" + std::to_string(client) + "-" +
           std::to_string(serial) +
           "\" target=\"echo\"><data><repeat><text>the quick brown fox jumps over the lazy "
           "dog</text></repeat></data></packet>" +
           std::string(1, '\0');
}

// Round trips per second of `clients` threads, each on its own socket.
double drive(const std::vector<int>& fds, double seconds, bool skipGreeting) {
    std::atomic<long> total{0};
    std::atomic<bool> failed{false};
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        threads.emplace_back([&, i] {
            std::string buffer, message;
            if (skipGreeting && !read_message(fds[i], buffer, message)) {
                failed = true;
                return;
            }
            long count = 0;
            while (Clock::now() < end) {
                if (!write_all(fds[i], request_text(static_cast<int>(i), count)) ||
                    !read_message(fds[i], buffer, message)) {
                    failed = true;
                    break;
                }
                ++count;
            }
            total += count;
        });
    }
    for (std::thread& t : threads) t.join();
    if (failed)
        return -1;
    return static_cast<double>(total) / seconds;
}

double director_path(const std::string& dir, int clients, double seconds) {
    const pid_t director = start_director(dir, clients);
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) fds.push_back(connect_unix(dir + "/route.sock"));
    double rate = -1;
    bool connected = true;
    for (int fd : fds) connected = connected && fd >= 0;
    if (connected) {
        drive(fds, 0.2, true);  // warm-up: greetings, workers started
        rate = drive(fds, seconds, false);
    }
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    kill(director, SIGKILL);
    waitpid(director, nullptr, 0);
    return rate;
}

double plain_path(int clients, double seconds) {
    std::vector<int> mine, theirs;
    for (int i = 0; i < clients; ++i) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
            return -1;
        mine.push_back(pair[0]);
        theirs.push_back(pair[1]);
    }
    const pid_t echo = start_plain_echo(theirs);
    for (int fd : theirs) close(fd);
    drive(mine, 0.2, false);
    const double rate = drive(mine, seconds, false);
    for (int fd : mine) close(fd);
    kill(echo, SIGKILL);
    waitpid(echo, nullptr, 0);
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 2.0;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (std::atoi(argv[i]) > 0)
            counts.push_back(std::atoi(argv[i]));
    }
    if (counts.empty())
        counts = {1, 8};
    signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/route_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern;

    double ratio = 0;
    std::printf("%-8s %16s %16s %8s\n", "clients", "director rt/s", "plain rt/s", "ratio");
    std::fflush(stdout);
    for (int clients : counts) {
        const double routed = director_path(dir, clients, seconds);
        const double plain = plain_path(clients, seconds);
        ratio = plain > 0 && routed > 0 ? routed / plain : 0;
        std::printf("%-8d %16.0f %16.0f %8.3f\n", clients, routed, plain, ratio);
        std::fflush(stdout);
    }
    std::string cleanup = "rm -rf '" + dir + "'";
    if (std::system(cleanup.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    std::printf("ratio: %.3f\n", ratio);
    return ratio > 0 ? 0 : 1;
}
