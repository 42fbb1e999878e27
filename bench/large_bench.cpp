// Large-message benchmark: one web client sends requests of 1 to 32 MiB
// through the director to the pooled test operator "echo", which answers
// each with a short reply; beside it, in the same run, the same bytes pass
// a bare relay to the same kind of worker.
//
// The director runs in a forked process as the daemon runs it (listener,
// the web client's link, an accesser pool of one worker, servconn linked to
// the bench's echo agent). The bare relay is one poll loop that reads each
// whole request into a buffer of its own, writes it to its worker and
// passes the reply back: what any router that holds a whole message costs
// the machine. Its worker is the pool's own worker code (runWorkerProcess
// with the echo operator), so that both paths differ only in the middle.
// The request is "<pid/>" followed by a pad of N MiB, so that the worker's
// answer is short and the cost is the request's way in.
//
// Each size's request is built once, sent once on each path untimed, then
// `rounds` times on each path, the paths taking turns and, round by round,
// the first place. Building a request of megabytes churns the bench's own
// memory (and the kernel's pages with it): a request sent right after that
// cost whichever path went first about 10 ms more at 4 MiB, and the
// director always went first. The table shows the median seconds per
// request. The last lines are
//
//   growth 32/4: <director's 32 MiB / its 4 MiB>   (linear: 8; goal at most 9)
//   ratio: <director's 32 MiB / the bare relay's 32 MiB>   (goal at most 1.5)
//
// Usage: large_bench [--rounds R]
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_relay.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

const char* const kService = "qorhbd-large-bench";
const std::size_t kSizes[] = {1, 4, 16, 32};  // MiB

std::string request(std::size_t mib, int serial) {
    return padded_request(mib << 20, "large-" + std::to_string(serial));
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
    signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/large_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern;

    // The director first: it must not inherit the relay's sockets.
    const pid_t agent = start_echo_agent(dir + "/agent.sock");
    const pid_t director = start_director(kService, dir + "/large.sock", dir, 1);
    const int viaDirector = connect_unix(dir + "/large.sock", 500);
    int pair[2] = {-1, -1};
    const bool paired = socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0;
    const pid_t relay = paired ? start_relay(pair[1]) : -1;
    if (paired)
        close(pair[1]);
    const int viaRelay = pair[0];

    std::string directorBuffer, relayBuffer, greeting;
    bool ok =
        viaDirector >= 0 && viaRelay >= 0 && read_message(viaDirector, directorBuffer, greeting);
    // Warm-up: the worker of each path started, the largest size once.
    const std::string largest = request(kSizes[3], 0);
    ok = ok && round_trip(viaDirector, directorBuffer, largest) > 0 &&
         round_trip(viaRelay, relayBuffer, largest) > 0;

    std::printf("%-8s %14s %14s %8s\n", "MiB", "director s", "bare relay s", "ratio");
    double director4 = 0, director32 = 0, relay32 = 0;
    for (std::size_t mib : kSizes) {
        if (!ok)
            break;
        std::vector<double> viaD, viaR;
        const std::string bytes = request(mib, 1);
        ok = round_trip(viaDirector, directorBuffer, bytes) > 0 &&
             round_trip(viaRelay, relayBuffer, bytes) > 0;
        for (int r = 0; r < rounds && ok; ++r) {
            double d = 0, b = 0;
            if (r % 2 == 0) {
                d = round_trip(viaDirector, directorBuffer, bytes);
                b = round_trip(viaRelay, relayBuffer, bytes);
            } else {
                b = round_trip(viaRelay, relayBuffer, bytes);
                d = round_trip(viaDirector, directorBuffer, bytes);
            }
            ok = d > 0 && b > 0;
            viaD.push_back(d);
            viaR.push_back(b);
        }
        const double d = median(viaD), b = median(viaR);
        std::printf("%-8zu %14.4f %14.4f %8.2f\n", mib, d, b, d / b);
        std::fflush(stdout);
        if (mib == 4)
            director4 = d;
        if (mib == 32) {
            director32 = d;
            relay32 = b;
        }
    }
    for (int fd : {viaDirector, viaRelay})
        if (fd >= 0)
            close(fd);
    for (pid_t pid : {director, relay, agent}) {
        if (pid <= 0)
            continue;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::string cleanup = "rm -rf '" + dir + "'";
    if (std::system(cleanup.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    if (!ok) {
        std::fprintf(stderr, "large_bench: a request failed\n");
        std::printf("ratio: 0\n");
        return 1;
    }
    std::printf("growth 32/4: %.2f\n", director32 / director4);
    std::printf("ratio: %.3f\n", director32 / relay32);
    return 0;
}
