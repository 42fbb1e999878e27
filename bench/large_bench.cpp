// Large-message benchmark: one web client sends requests of 1 to 32 MiB
// through the director to the pooled test operator "echo", which answers
// each with a short reply; beside it, in the same run, the same bytes pass
// the bare relay (bench_relay.h) to the same kind of worker.
//
// The director runs in a forked process as the daemon runs it (listener,
// the web client's link, an accesser pool of one worker, servconn linked to
// the bench's echo agent). The request is "<pid/>" followed by a pad of
// N MiB, so that the worker's answer is short and the cost is the request's
// way in.
//
// Each size's request is built once and sent once on each path untimed
// (building a request of megabytes churns the bench's own memory, and the
// kernel's pages with it: a request sent right after that cost whichever
// path went first about 10 ms more at 4 MiB). Then come `rounds` rounds;
// each sends every size once on each path, the sizes in turn (each round
// starting one size further) and the paths too (taking the first place by
// turns). So a change of load on the machine meets every size and both
// paths alike: measured one size after the other, a slower minute during
// the 32 MiB requests alone moved the growth between 6 and 11. The table
// shows the median seconds per request, and the median CPU time the
// director and its worker used for one (schedstat): the wall time of a
// 4 MiB request is a few milliseconds, and one wait behind the machine's
// other load moves it, where the CPU time shows the path's own cost. The
// last lines are
//
//   daemon cpu growth 32/4: <CPU time of 32 MiB / of 4 MiB>
//   growth 32/4: <director's 32 MiB / its 4 MiB>   (linear: 8; goal at most 9)
//   ratio: <director's 32 MiB / the bare relay's 32 MiB>   (goal at most 1.5)
//
// Usage: large_bench [--rounds R]   (R: 9 by default)
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_relay.h"

namespace {

using namespace bench;

const char* const kService = "qorhbd-large-bench";
const std::size_t kSizes[] = {1, 4, 16, 32};  // MiB

std::string request(std::size_t mib, int serial) {
    return padded_request(mib << 20, "large-" + std::to_string(serial));
}

// Nanoseconds the threads of a process have run (schedstat); 0 when gone.
long long cpu_ns_of(pid_t pid) {
    long long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(tasks.c_str()), closedir);
    for (dirent* entry; dir && (entry = readdir(dir.get())) != nullptr;) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        long long ran = 0;
        if (stat >> ran)
            total += ran;
    }
    return total;
}

// The CPU time the director and its workers have used so far (seconds):
// unlike the wall time, it does not count the waits the machine's other
// load puts on the path.
double daemon_cpu(pid_t director) {
    long long total = cpu_ns_of(director);
    std::ifstream children("/proc/" + std::to_string(director) + "/task/" +
                           std::to_string(director) + "/children");
    for (pid_t child = 0; children >> child;) total += cpu_ns_of(child);
    return static_cast<double>(total) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 9;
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

    // Every size's request built and sent once on each path before any is
    // timed.
    constexpr std::size_t kCount = sizeof kSizes / sizeof kSizes[0];
    std::vector<std::string> requests;
    for (std::size_t mib : kSizes) requests.push_back(request(mib, 1));
    for (const std::string& bytes : requests)
        ok = ok && round_trip(viaDirector, directorBuffer, bytes) > 0 &&
             round_trip(viaRelay, relayBuffer, bytes) > 0;
    std::vector<double> viaD[kCount], viaR[kCount], cpu[kCount];
    for (int r = 0; r < rounds && ok; ++r) {
        for (std::size_t k = 0; k < kCount && ok; ++k) {
            const std::size_t i = (k + static_cast<std::size_t>(r)) % kCount;
            double d = 0, b = 0, c = 0;
            const auto via_director = [&] {
                const double before = daemon_cpu(director);
                d = round_trip(viaDirector, directorBuffer, requests[i]);
                c = daemon_cpu(director) - before;
            };
            if (r % 2 == 0) {
                via_director();
                b = round_trip(viaRelay, relayBuffer, requests[i]);
            } else {
                b = round_trip(viaRelay, relayBuffer, requests[i]);
                via_director();
            }
            ok = d > 0 && b > 0;
            viaD[i].push_back(d);
            viaR[i].push_back(b);
            cpu[i].push_back(c);
        }
    }
    std::printf("%-8s %14s %14s %8s %14s\n", "MiB", "director s", "bare relay s", "ratio",
                "daemon cpu s");
    double director4 = 0, director32 = 0, relay32 = 0, cpu4 = 0, cpu32 = 0;
    for (std::size_t i = 0; i < kCount && ok; ++i) {
        const double d = median(viaD[i]), b = median(viaR[i]), c = median(cpu[i]);
        std::printf("%-8zu %14.4f %14.4f %8.2f %14.4f\n", kSizes[i], d, b, d / b, c);
        if (kSizes[i] == 4) {
            director4 = d;
            cpu4 = c;
        }
        if (kSizes[i] == 32) {
            director32 = d;
            relay32 = b;
            cpu32 = c;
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
    std::printf("daemon cpu growth 32/4: %.2f\n", cpu32 / cpu4);
    std::printf("growth 32/4: %.2f\n", director32 / director4);
    std::printf("ratio: %.3f\n", director32 / relay32);
    return 0;
}
