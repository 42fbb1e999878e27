// Routing benchmark: N concurrent web clients through the director to the
// pooled test operator "echo" and back, beside the same N clients talking
// to a plain socketpair echo in the same run.
//
// The director runs in a forked process as the daemon runs it (listener,
// web clients, an accesser pool of N worker processes, and servconn linked
// to the bench's minimal echo agent, so that the ping before each web
// request is answered from a live link as in service, not by a failed
// connection attempt); the plain echo is one forked process that sends every
// NUL-framed message straight back. Each client thread sends one request,
// waits for its reply and repeats for a fixed time. The last output line is
//
//   ratio: <round trips per second through the director / plain echo>
//
// for the largest client count (8 by default; the goal is at least 0.4).
//
// Fairness: all servers run side by side and are driven in turn, in short
// slices, so that a change of load on the machine meets all of them alike
// rather than one whole run. The table also shows a plain relay: one
// process that passes each request to an idle one of N echo worker
// processes and the reply back, with the same framing, messages and
// process count as the director's path. It is what that path costs the
// kernel alone (two hops instead of one: twice the transfers and wake-ups
// of the plain echo), so relay/plain is the best ratio any router with
// worker processes can reach on the machine at hand; it is shown for
// reference and is not part of the ratio.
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
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "bench_director.h"
#include "bench_socket.h"
#include "KXAXML/KXAXML.h"
#include "application/KXCPApplication.h"
#include "server/KXCPCONDirector.h"
#include "application/KXCPConfiguration.h"
#include "KXLCore/vLog.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

const char* const kService = "qorhbd-route-bench";

// --- the two servers -------------------------------------------------------------------------

// The director process: configuration, director, run until killed.
pid_t start_director(const std::string& dir, int workers) {
    return bench::start_director(kService, dir + "/route.sock", dir, workers);
}

// Waits on every descriptor for ever and calls readable(i) for each one that
// is ready (single-threaded, like the director); a poll error ends the
// process.
template <typename Readable>
[[noreturn]] void poll_forever(const std::vector<int>& fds, Readable readable) {
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    for (;;) {
        if (poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR)
            _exit(1);
        for (std::size_t i = 0; i < polls.size(); ++i)
            if (polls[i].revents != 0)
                readable(i);
    }
}

// The plain echo process: every message straight back, one poll loop over
// every client's socket.
pid_t start_plain_echo(const std::vector<int>& fds) {
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    std::vector<std::string> buffers(fds.size());
    poll_forever(fds, [&](std::size_t i) {
        std::string& buffer = buffers[i];
        if (!read_some(fds[i], buffer))
            _exit(0);
        const std::string::size_type last = buffer.rfind('\0');
        if (last == std::string::npos)
            return;
        if (!write_all(fds[i], buffer.substr(0, last + 1)))
            _exit(1);
        buffer.erase(0, last + 1);
    });
}

// A worker of the plain relay: waits for its socket to be readable (as the
// pool's workers do), then sends every whole frame straight back.
[[noreturn]] void run_relay_worker(int fd) {
    std::string buffer, frame;
    poll_forever({fd}, [&](std::size_t) {
        if (!read_some(fd, buffer))
            _exit(0);
        while (take_frame(buffer, frame))
            if (!write_all(fd, frame))
                _exit(1);
    });
}

// The plain relay: one poll loop over the clients and the links of one echo
// worker per client; a request goes to an idle worker (or waits for one),
// the reply back to the client it came from.
pid_t start_plain_relay(const std::vector<int>& clients) {
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    const std::size_t n = clients.size();
    std::vector<int> workers;
    for (std::size_t i = 0; i < n; ++i) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
            _exit(1);
        if (fork() == 0) {
            // Only its own link: the end of the relay must reach it.
            close(pair[0]);
            for (int fd : workers) close(fd);
            for (int fd : clients) close(fd);
            run_relay_worker(pair[1]);
        }
        close(pair[1]);
        workers.push_back(pair[0]);
    }
    std::vector<int> fds = clients;
    fds.insert(fds.end(), workers.begin(), workers.end());
    std::vector<std::string> buffers(fds.size());
    std::vector<int> servedClient(n, -1);  // per worker; -1: idle
    std::deque<std::pair<int, std::string>> waiting;
    std::string frame;
    auto hand_out = [&](int client, const std::string& request) {
        for (std::size_t w = 0; w < n; ++w) {
            if (servedClient[w] >= 0)
                continue;
            servedClient[w] = client;
            if (!write_all(workers[w], request))
                _exit(1);
            return;
        }
        waiting.emplace_back(client, request);
    };
    poll_forever(fds, [&](std::size_t i) {
        if (!read_some(fds[i], buffers[i]))
            _exit(0);
        while (take_frame(buffers[i], frame)) {
            if (i < n) {
                hand_out(static_cast<int>(i), frame);
                continue;
            }
            const std::size_t w = i - n;
            if (!write_all(clients[servedClient[w]], frame))
                _exit(1);
            servedClient[w] = -1;
            if (waiting.empty())
                continue;
            std::pair<int, std::string> next = waiting.front();
            waiting.pop_front();
            hand_out(next.first, next.second);
        }
    });
}

// --- the clients -----------------------------------------------------------------------------

std::string request_text(int client, long serial) {
    return "<packet version=\"4.5.0\" type=\"2\" id=\"c" + std::to_string(client) + "-" +
           std::to_string(serial) +
           "\" target=\"echo\"><data><repeat><text>the quick brown fox jumps over the lazy "
           "dog</text></repeat></data></packet>" +
           std::string(1, '\0');
}

// Round trips of `clients` threads, each on its own socket, in `seconds`;
// -1 when a link failed.
long drive(const std::vector<int>& fds, double seconds, bool skipGreeting) {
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
    return failed ? -1 : total.load();
}

// One server with its clients' sockets, and the round trips counted so far.
struct Path {
    pid_t pid = -1;
    pid_t agent = -1;  // the director's agent, when it has one
    std::vector<int> fds;
    long trips = 0;
    bool failed = false;
};

// Socket pairs for `clients` clients of a server forked by start(theirs).
template <typename Start>
Path socketpair_path(int clients, Start start) {
    Path path;
    std::vector<int> theirs;
    for (int i = 0; i < clients; ++i) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
            path.failed = true;
            break;
        }
        path.fds.push_back(pair[0]);
        theirs.push_back(pair[1]);
    }
    if (!path.failed)
        path.pid = start(theirs);
    for (int fd : theirs) close(fd);
    return path;
}

Path director_path(const std::string& dir, int clients) {
    Path path;
    path.agent = start_echo_agent(dir + "/agent.sock");
    path.pid = start_director(dir, clients);
    for (int i = 0; i < clients; ++i) {
        path.fds.push_back(connect_unix(dir + "/route.sock", 500));
        path.failed = path.failed || path.fds.back() < 0;
    }
    return path;
}

void run_slice(Path& path, double seconds, bool skipGreeting) {
    if (path.failed)
        return;
    const long trips = drive(path.fds, seconds, skipGreeting);
    path.failed = trips < 0;
    path.trips += trips > 0 ? trips : 0;
}

double rate_of(const Path& path, double seconds) {
    return path.failed ? -1 : static_cast<double>(path.trips) / seconds;
}

void end_path(Path& path) {
    for (int fd : path.fds)
        if (fd >= 0)
            close(fd);
    for (pid_t pid : {path.pid, path.agent}) {
        if (pid <= 0)
            continue;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// The three servers side by side; each is warmed up (greetings read, workers
// started), then all are driven in turn in kSlices slices that add up to
// `seconds` each.
struct Rates {
    double director, plain, relay;
};

Rates measure(const std::string& dir, int clients, double seconds) {
    constexpr int kSlices = 8;
    // The director first: it must not inherit the other servers' sockets.
    Path paths[3] = {director_path(dir, clients), socketpair_path(clients, start_plain_echo),
                     socketpair_path(clients, start_plain_relay)};
    for (int i = 0; i < 3; ++i) {
        run_slice(paths[i], 0.2, i == 0);
        paths[i].trips = 0;
    }
    for (int slice = 0; slice < kSlices; ++slice)
        for (Path& path : paths) run_slice(path, seconds / kSlices, false);
    Rates rates = {rate_of(paths[0], seconds), rate_of(paths[1], seconds),
                   rate_of(paths[2], seconds)};
    for (Path& path : paths) end_path(path);
    return rates;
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
    std::printf("%-8s %16s %16s %8s %16s %12s\n", "clients", "director rt/s", "plain rt/s", "ratio",
                "relay rt/s", "relay ratio");
    std::fflush(stdout);
    for (int clients : counts) {
        const Rates rates = measure(dir, clients, seconds);
        ratio = rates.plain > 0 && rates.director > 0 ? rates.director / rates.plain : 0;
        const double relayRatio =
            rates.plain > 0 && rates.relay > 0 ? rates.relay / rates.plain : 0;
        std::printf("%-8d %16.0f %16.0f %8.3f %16.0f %12.3f\n", clients, rates.director,
                    rates.plain, ratio, rates.relay, relayRatio);
        std::fflush(stdout);
    }
    std::string cleanup = "rm -rf '" + dir + "'";
    if (std::system(cleanup.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    std::printf("ratio: %.3f\n", ratio);
    return ratio > 0 ? 0 : 1;
}
