// Holder-ledger sweep benchmark: what the sweep that starts every load into
// the shared store costs, with the ledger of a busy daemon.
//
// A store of its own (temporary directory) gets 1000 published entries;
// 8 forked workers look every one of them up and keep it, so the ledger
// holds 8000 rows of live processes (and 1000 of this one). Timed:
//
//   steady   a load's start and end (open_load_arena, close_load_arena),
//            sweep included, with no holder ended: the usual case; the same
//            with an empty ledger is shown beside, the difference is the
//            sweep;
//   one      the first load after one worker was killed (its 1000 rows are
//            finished);
//   seven    the first load after the other seven were killed (7000 rows).
//
// Ends with "ratio: <steady load start+end / the same with an empty ledger>"
// (what a busy ledger's sweep adds to every load).
//
// Usage: store_sweep_bench [--entries N] [--workers N] [--rounds N]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/xmlmemory.h>

#include "transform/DocumentCache.h"
#include "transform/XDocCache.h"
#include "KXLCore/vLog.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TextTraits {
    typedef char* document_type;
    static char* null() { return nullptr; }
    static void free(char* text) { xmlFree(text); }
    static std::string path(char* text) { return text != nullptr ? text : ""; }
};
using TextEntry = KXCPSharedCacheDocumentEntryT<TextTraits>;

std::string key_of(int i) {
    return cache_key(CacheKind::xml, "/srv/bench/" + std::to_string(i) + ".xml");
}

// Microseconds of one load's start and end (nothing allocated in it).
double load_micros() {
    const Clock::time_point start = Clock::now();
    begin_store_request();
    if (!open_load_arena()) {
        std::fprintf(stderr, "no load arena\n");
        std::exit(1);
    }
    close_load_arena(false);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median_load_micros(int rounds) {
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) times.push_back(load_micros());
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int entries = 1000, workers = 8, rounds = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--entries") == 0)
            entries = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--workers") == 0)
            workers = std::max(2, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    xmlInitParser();
    mainLog.level(-1);
    char dir[] = "/tmp/qorhb-sweep-XXXXXX";
    if (mkdtemp(dir) == nullptr || !InitCache(CacheOptions{dir, 8})) {
        std::fprintf(stderr, "the store cannot be opened\n");
        return 1;
    }
    const double empty = median_load_micros(rounds);
    for (int i = 0; i < entries; ++i) {
        auto* entry = create_cache_entry<TextEntry, KXCPSharedCacheTraits>();
        {
            SharedAllocationGuard shared;
            entry->setDocument(reinterpret_cast<char*>(xmlStrdup(BAD_CAST "text")), 1);
        }
        if (entry == nullptr || storeCacheEntry(key_of(i), entry) != 0) {
            std::fprintf(stderr, "entry %d not stored\n", i);
            return 1;
        }
    }
    int ready[2];
    if (pipe(ready) != 0)
        return 1;
    std::vector<pid_t> pids;
    for (int w = 0; w < workers; ++w) {
        const pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < entries; ++i) {
                if (lookupCacheEntry(key_of(i)) == nullptr)
                    _exit(1);
            }
            (void)!write(ready[1], "r", 1);
            pause();
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (int w = 0; w < workers; ++w) {
        char c;
        if (read(ready[0], &c, 1) != 1)
            return 1;
    }
    const double steady = median_load_micros(rounds);
    kill(pids[0], SIGKILL);
    waitpid(pids[0], nullptr, 0);
    const double one = load_micros();
    for (std::size_t w = 1; w < pids.size(); ++w) kill(pids[w], SIGKILL);
    for (std::size_t w = 1; w < pids.size(); ++w) waitpid(pids[w], nullptr, 0);
    const double rest = load_micros();
    std::printf("entries %d, workers %d (ledger rows %d)\n", entries, workers,
                entries * (workers + 1));
    std::printf("load start+end, empty ledger:      %10.1f us (median of %d)\n", empty, rounds);
    std::printf("load start+end, steady:            %10.1f us (median of %d)\n", steady, rounds);
    std::printf("first load after one worker died:  %10.1f us\n", one);
    std::printf("first load after %d more died:      %10.1f us\n", workers - 1, rest);
    std::printf("ratio: %.3f\n", empty > 0 ? steady / empty : 0.0);
    DoneCache();
    std::string cleanup = std::string("rm -rf ") + dir;
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
