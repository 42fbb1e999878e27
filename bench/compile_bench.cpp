// First-compile benchmark: what a stylesheet's first compile costs at cache
// level 2 (into the shared store) against level 0 (the process's own
// memory), measured in one run.
//
// Each round starts a fresh "daemon" process (at level 2 it opens a store
// of its own, as qorhbd does before it forks), which forks its workers; at
// one signal they ask their stylesheet cache for a DocBook stylesheet that
// nobody compiled yet, and the round's time is the time until the last one
// has it (compiled, copied for the process, ready to transform; what it
// costs to let it go again is not counted, at either level). Two cases:
//
//   alone  one worker compiles html/docbook.xsl;
//   four   four workers compile four different DocBook stylesheets at once
//          (html, xhtml, fo, manpages).
//
// The levels alternate round by round, and which of them goes first
// alternates too, so that a change of load on the machine meets both
// alike; each case's time is the median of its rounds.
// The last line is
//
//   ratio: <max over the cases of level-2 time / level-0 time>
//
// (the goal is at most 1.25). The workers' processor time (user + system)
// is shown beside, a steadier view on a busy machine. The store is removed
// after each round.
//
// Usage: compile_bench [--rounds N] [--docbook DIR]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libexslt/exslt.h>
#include <libxml/parser.h>
#include <libxslt/xslt.h>

#include "transform/DocumentCache.h"
#include "transform/XDocCache.h"
#include "KXLCore/vLog.h"

namespace {

using Clock = std::chrono::steady_clock;

// A worker's end and its processor time (user + system), seconds.
struct Report {
    std::int64_t end;
    double cpu;
};
// A round: seconds until the last worker was done (negative: failure), and
// the processor seconds of all workers.
struct Round {
    double seconds = -1;
    double cpu = 0;
};

const char* const kAlone[] = {"html/docbook.xsl"};
const char* const kFour[] = {"html/docbook.xsl", "xhtml/docbook.xsl", "fo/docbook.xsl",
                             "manpages/docbook.xsl"};

// This moment and the processor time spent so far.
Report report_now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return Report{Clock::now().time_since_epoch().count(), cpu};
}

// The stylesheet name from the cache of the level; true when it compiled.
// The report is taken while the stylesheet is still held.
template <class Policy>
bool compile(const std::string& directory, const char* name, Report* report) {
    boost::intrusive_ptr<KXCPSharedXSLDocumentCachePrototypeT<Policy>> cache(
        new KXCPSharedXSLDocumentCachePrototypeT<Policy>(directory));
    auto sheet = cache->document(name);
    *report = report_now();
    return sheet && sheet->get() != nullptr;
}

// One worker: waits for the signal, compiles, reports its end.
[[noreturn]] void run_worker(int level, const std::string& directory, const char* name, int go,
                             int done) {
    char c;
    if (read(go, &c, 1) != 1)
        _exit(2);
    Report report{};
    const bool ok = level == 2 ? compile<KXCPSharedCacheTraits>(directory, name, &report)
                               : compile<NoCacheTraits>(directory, name, &report);
    _exit(ok && write(done, &report, sizeof report) == sizeof report ? 0 : 1);
}

// The daemon of one round: its store (level 2), its workers, the signal;
// reports its Round.
[[noreturn]] void run_daemon(int level, const std::string& docbook, const char* const* names,
                             int count, int out) {
    char pattern[] = "/tmp/compile_bench.XXXXXX";
    const char* store = mkdtemp(pattern);
    Round round;
    if (store != nullptr && (level == 0 || InitCache(CacheOptions{store})) && count > 0) {
        int go[2], done[2];
        if (pipe(go) == 0 && pipe(done) == 0) {
            std::vector<pid_t> workers;
            for (int i = 0; i < count; ++i) {
                const pid_t pid = fork();
                if (pid == 0)
                    run_worker(level, docbook, names[i], go[0], done[1]);
                workers.push_back(pid);
            }
            usleep(50000);  // every worker is at its read
            const Clock::time_point start = Clock::now();
            if (write(go[1], std::string(count, 'g').data(), count) == count) {
                std::int64_t last = 0;
                int answered = 0;
                for (Report report{}; answered < count &&
                                      read(done[0], &report, sizeof report) == sizeof report;
                     ++answered) {
                    last = std::max(last, report.end);
                    round.cpu += report.cpu;
                }
                if (answered == count)
                    round.seconds = std::chrono::duration<double>(
                                        Clock::time_point(Clock::duration(last)) - start)
                                        .count();
            }
            for (pid_t pid : workers) waitpid(pid, nullptr, 0);
        }
        if (level == 2)
            DoneCache();
    }
    if (store != nullptr) {
        const std::string dir = store;
        std::remove((dir + "/KXCPCON_XsltCache.shm").c_str());
        std::remove((dir + "/KXCPCON_XsltCache.mutex").c_str());
        rmdir(store);
    }
    _exit(write(out, &round, sizeof round) == sizeof round ? 0 : 1);
}

Round run_round(int level, const std::string& docbook, const char* const* names, int count) {
    Round round;
    int out[2];
    if (pipe(out) != 0)
        return round;
    const pid_t daemon = fork();
    if (daemon == 0)
        run_daemon(level, docbook, names, count, out[1]);
    if (read(out[0], &round, sizeof round) != sizeof round)
        round = Round{};
    waitpid(daemon, nullptr, 0);
    close(out[0]);
    close(out[1]);
    return round;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    std::string docbook = "/usr/share/xml/docbook/stylesheet/docbook-xsl";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--docbook") == 0)
            docbook = argv[i + 1];
    }
    // As the daemon: the libraries are ready before anything is forked.
    xmlInitParser();
    xsltInit();
    exsltRegisterAll();
    mainLog.level(-1);  // errors only
    struct Case {
        const char* name;
        const char* const* sheets;
        int count;
    };
    const Case cases[] = {{"alone", kAlone, 1}, {"four", kFour, 4}};
    double worst = 0;
    std::printf("%-6s %10s %10s %8s %10s %10s %8s   (medians of %d rounds)\n", "case",
                "level 0 s", "level 2 s", "ratio", "0: cpu s", "2: cpu s", "cpu", rounds);
    for (const Case& c : cases) {
        std::vector<double> times[3], cpu[3];
        for (int r = 0; r < rounds; ++r) {
            const int order[2][2] = {{0, 2}, {2, 0}};
            for (int level : order[r % 2]) {
                const Round round = run_round(level, docbook, c.sheets, c.count);
                if (round.seconds < 0) {
                    std::fprintf(stderr, "a level-%d round of case %s failed\n", level, c.name);
                    return 1;
                }
                times[level].push_back(round.seconds);
                cpu[level].push_back(round.cpu);
            }
        }
        const double zero = median(times[0]), two = median(times[2]);
        std::printf("%-6s %10.4f %10.4f %8.3f %10.4f %10.4f %8.3f\n", c.name, zero, two,
                    two / zero, median(cpu[0]), median(cpu[2]), median(cpu[2]) / median(cpu[0]));
        worst = std::max(worst, two / zero);
    }
    std::printf("ratio: %.3f\n", worst);
    return 0;
}
