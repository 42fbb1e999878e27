// Load claims of the shared document store (see XDocCache.h: claimCacheLoad
// and the functions after it).
//
// A process that is about to load a key the table does not hold claims it
// (claimCacheLoad, under the table lock); others that miss the same key
// wait for the published entry instead of loading it too. The loader marks
// its claim with the time at each chunk its load takes and every 1024
// blocks (note_load_progress); a claim whose mark is older than the load
// wait (its loader makes no progress: stopped, or stuck), or that is older
// than the load limit, or of a process that is gone or stopped (SIGSTOP, a
// debugger: it may never go on), counts as free. All waiters read the same
// claim, so they all go on together, each with a load of its own, and the
// next request takes the load over. Waiting holds a worker, so once a
// loader has shown no progress for kSteadyProgressNs only
// CacheOptions::waiters processes wait on (their places are in the
// segment, with their pids); the others load the file for their request
// alone instead. A waiter sleeps on the claim's pid, a futex word in the
// segment: the loader wakes it as it gives the claim up, and a claim taken
// over wakes its waiters too.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <string>

#include "transform/DocumentCache.h"
#include "transform/XDocCache.h"
#include "transform/XDocHolders.h"
#include "transform/XDocIndex.h"
#include "transform/XDocStore.h"

using namespace xdoc::store;

namespace {

using xdoc::process_runs;
using xdoc::process_works;

// A loader whose last sign of progress is younger than this is on its way:
// any number of processes may wait for it (a load marks its claim every
// few milliseconds). Past it only CacheOptions::waiters wait on.
constexpr std::int64_t kSteadyProgressNs = 500 * 1000000LL;

int g_loadWait = 3000;         // milliseconds without progress
int g_loadLimit = 20000;       // milliseconds in all
unsigned g_waiters = 4;        // waiter's places in use at most
LoadClaim* g_claim = nullptr;  // this process's claim of its running load
pid_t g_claimer = 0;           // the pid it was made with (g_claim)

std::int64_t monotonic_ns() {
    return cache_moment();
}

// The moment after which nobody waits for claim any longer: its load
// limit, or its loader's last sign of progress and the load wait.
std::int64_t claim_end(const LoadClaim& claim) {
    const std::int64_t progress = __atomic_load_n(&claim.progress, __ATOMIC_ACQUIRE);
    return std::min(claim.deadline, progress + std::int64_t{g_loadWait} * 1000000);
}

// A waiter's place for this process (kept when it holds one already);
// false when g_waiters live processes hold places. The caller holds the
// table lock; places of processes that ended are freed here.
bool take_waiter_place() {
    const pid_t self = getpid();
    pid_t* places = g_cache.header->waiters;
    for (unsigned i = 0; i < kWaiterPlaces; ++i) {
        if (__atomic_load_n(&places[i], __ATOMIC_ACQUIRE) == self)
            return true;
    }
    pid_t* free = nullptr;
    unsigned taken = 0;
    for (unsigned i = 0; i < kWaiterPlaces; ++i) {
        const pid_t pid = __atomic_load_n(&places[i], __ATOMIC_ACQUIRE);
        if (pid != 0 && !process_runs(pid))
            __atomic_store_n(&places[i], 0, __ATOMIC_RELEASE);
        else if (pid != 0)
            ++taken;
        else if (free == nullptr)
            free = &places[i];
    }
    if (free == nullptr || taken >= g_waiters)
        return false;
    __atomic_store_n(free, self, __ATOMIC_RELEASE);
    return true;
}

std::uint64_t claim_hash(const std::string& key) {
    return xdoc::KeyIndex::hash(key.c_str());
}

// A claim's pid is a futex word in the segment: its loader wakes the
// waiters when it clears it (endCacheLoad), so they take the version the
// moment it is published rather than at their next look.
void wait_for_claim(pid_t* pid, pid_t held, std::chrono::nanoseconds left) {
    const timespec wait{static_cast<time_t>(left.count() / 1000000000),
                        static_cast<long>(left.count() % 1000000000)};
    (void)::syscall(SYS_futex, pid, FUTEX_WAIT, held, &wait, nullptr, 0);
}

void wake_claim_waiters(pid_t* pid) {
    (void)::syscall(SYS_futex, pid, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Another process's claim of key that is held (loader: that process's
// claim; 0: any), or null.
LoadClaim* claim_under_way(const std::string& key, pid_t loader) {
    const std::uint64_t hash = claim_hash(key);
    const pid_t self = getpid();
    const std::int64_t now = monotonic_ns();
    for (LoadClaim& claim : g_cache.header->claims) {
        const pid_t pid = __atomic_load_n(&claim.pid, __ATOMIC_ACQUIRE);
        if (pid != 0 && pid != self && (loader == 0 || pid == loader) && claim.key == hash &&
            claim_end(claim) > now)
            return &claim;
    }
    return nullptr;
}

}  // namespace

namespace xdoc::store {

void open_claims(int loadWait, int loadLimit, unsigned waiters) {
    g_loadWait = loadWait;
    g_loadLimit = loadLimit;
    g_waiters = std::min(waiters, kWaiterPlaces);
    g_claim = nullptr;
}

// Marks this process's claim of its running load: the load goes on.
void note_load_progress() {
    LoadClaim* claim = g_claim;
    if (claim != nullptr && __atomic_load_n(&claim->pid, __ATOMIC_ACQUIRE) == g_claimer)
        __atomic_store_n(&claim->progress, monotonic_ns(), __ATOMIC_RELEASE);
}

}  // namespace xdoc::store

LoadClaimResult claimCacheLoad(const std::string& key, pid_t* loader,
                               std::chrono::steady_clock::time_point* until,
                               std::int64_t superseded, const ClaimWant* want) {
    if (!store_usable())
        return LoadClaimResult::claimed;  // nothing shared: each process loads
    CriticalSection tableLock(kTableLock);
    xmlHashTable* table = tableLock.held() ? current_table() : nullptr;
    if (table == nullptr)
        return LoadClaimResult::unavailable;
    const auto* held = static_cast<const KXCPSharedCacheEntry*>(
        xmlHashLookup(table, reinterpret_cast<const xmlChar*>(key.c_str())));
    if (held != nullptr && (superseded < 0 || held->loaded() > superseded))
        return LoadClaimResult::published;
    const std::uint64_t hash = claim_hash(key);
    const pid_t self = getpid();
    const std::int64_t now = monotonic_ns();
    LoadClaim* free = nullptr;
    for (LoadClaim& claim : g_cache.header->claims) {
        const pid_t pid = __atomic_load_n(&claim.pid, __ATOMIC_ACQUIRE);
        // A claim past its end counts as free: its loader makes no
        // progress that anyone may wait for any longer; nor does a loader
        // that is stopped, so its claim is taken over at once.
        const bool held = pid != 0 && claim_end(claim) > now && process_works(pid);
        // A load of the file as it was before this request saw it, begun
        // before the request came, will not serve it.
        const bool serves = want == nullptr || want->seen == 0 || claim.seen == 0 ||
                            claim.seen == want->seen || claim.made >= want->arrival;
        if (held && claim.key == hash && pid != self && serves) {
            if (loader != nullptr)
                *loader = pid;
            if (until != nullptr)
                *until = std::chrono::steady_clock::time_point(
                    std::chrono::nanoseconds(claim_end(claim)));
            const bool steady =
                now - __atomic_load_n(&claim.progress, __ATOMIC_ACQUIRE) < kSteadyProgressNs;
            return steady || take_waiter_place() ? LoadClaimResult::busy : LoadClaimResult::crowded;
        }
        if (free == nullptr && (!held || (claim.key == hash && pid == self)))
            free = &claim;  // (a slot of an older load of the key is not free)
    }
    if (free != nullptr) {  // with every slot taken the load goes unclaimed
        free->key = hash;
        free->deadline = now + std::int64_t{g_loadLimit} * 1000000;
        free->made = now;
        free->seen = want != nullptr ? want->seen : 0;
        __atomic_store_n(&free->progress, now, __ATOMIC_RELEASE);
        const pid_t before = __atomic_exchange_n(&free->pid, self, __ATOMIC_ACQ_REL);
        if (before != 0 && before != self)
            wake_claim_waiters(&free->pid);  // a claim taken over: its waiters look again
        g_claim = free;
        g_claimer = self;
    }
    return LoadClaimResult::claimed;
}

void awaitCacheLoad(const std::string& key, pid_t loader,
                    std::chrono::steady_clock::time_point until) {
    using Clock = std::chrono::steady_clock;
    if (!store_usable())
        return;
    for (;;) {
        LoadClaim* claim = claim_under_way(key, loader);
        const Clock::duration left = until - Clock::now();
        if (claim == nullptr || left <= Clock::duration::zero())
            return;
        const pid_t held = __atomic_load_n(&claim->pid, __ATOMIC_ACQUIRE);
        if (held != 0)
            wait_for_claim(&claim->pid, held,
                           std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
}

void endCacheLoad(const std::string& key) {
    if (!store_usable())
        return;
    // Without the table lock, which a request cut off from the store may
    // not get: only this process writes its own claims, and clearing the
    // pid is one store that claimCacheLoad reads whole.
    const std::uint64_t hash = claim_hash(key);
    const pid_t self = getpid();
    for (LoadClaim& claim : g_cache.header->claims) {
        if (__atomic_load_n(&claim.pid, __ATOMIC_ACQUIRE) == self && claim.key == hash) {
            __atomic_store_n(&claim.pid, 0, __ATOMIC_RELEASE);
            wake_claim_waiters(&claim.pid);
        }
    }
    g_claim = nullptr;
}

void endCacheWait() {
    if (!store_usable())
        return;
    // Without the table lock, as endCacheLoad: only this process clears a
    // place that holds its pid, and other processes take only free places.
    const pid_t self = getpid();
    for (pid_t& place : g_cache.header->waiters) {
        if (__atomic_load_n(&place, __ATOMIC_ACQUIRE) == self)
            __atomic_store_n(&place, 0, __ATOMIC_RELEASE);
    }
}

int store_load_wait() {
    return g_loadWait;
}

int store_load_limit() {
    return g_loadLimit;
}
