// Large blocks used again (see KXLRoomCache.h).
#include "KXLCore/KXLRoomCache.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace KXL {
namespace KXLRoomCache {

namespace {

struct Room {
    void* at;
    std::size_t capacity;
};

// The kept rooms, oldest first, and the blocks handed out by acquire.
struct State {
    std::vector<Room> kept;
    std::size_t keptBytes = 0;
    std::vector<Room> lent;

    // Room for every room the limit lets the cache keep: giveRoom never
    // allocates.
    State() { kept.reserve(kCacheLimit / kThreshold + 1); }
};

State& state() {
    static State* s = new State;  // never destroyed: blocks may outlive statics
    return *s;
}

// A fork takes the lock first; the child starts with a fresh one and lets
// go of the kept rooms (their pages read as zeros there: MADV_WIPEONFORK).
std::mutex& cache_lock();

void forget_kept_in_child() {
    new (&cache_lock()) std::mutex;
    State& s = state();
    for (const Room& room : s.kept) ::munmap(room.at, room.capacity);
    s.kept.clear();
    s.keptBytes = 0;
}

std::mutex& cache_lock() {
    static std::mutex* lock = [] {
        auto* m = new std::mutex;
        pthread_atfork([] { cache_lock().lock(); }, [] { cache_lock().unlock(); },
                       forget_kept_in_child);
        return m;
    }();
    return *lock;
}

// Made while static objects are constructed, when the process has one
// thread (see KXLHandle.cpp).
[[maybe_unused]] const std::mutex& cache_lock_made = cache_lock();

using Guard = std::lock_guard<std::mutex>;

// How many blocks acquire has lent: while none is out, release() frees
// what it is given without taking the lock (every small message sent).
std::atomic<std::size_t> g_lentCount{0};

std::size_t page_rounded(std::size_t n) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

void* map_fresh(std::size_t capacity) {
    void* at =
        ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED)
        return nullptr;
#ifdef MADV_WIPEONFORK
    // A forked worker gets zeros here, not a share of pages the parent
    // writes again (each write would then fault to copy the page).
    ::madvise(at, capacity, MADV_WIPEONFORK);
#endif
    return at;
}

// Takes the kept room that serves `size` best out of the cache: the
// smallest large enough, else the largest (to be grown). False when none
// is kept.
bool take_kept(std::size_t size, Room* out) {
    State& s = state();
    if (s.kept.empty())
        return false;
    auto best = s.kept.end();
    for (auto it = s.kept.begin(); it != s.kept.end(); ++it) {
        const bool fits = it->capacity >= size;
        if (best == s.kept.end()) {
            best = it;
            continue;
        }
        const bool bestFits = best->capacity >= size;
        if ((fits && (!bestFits || it->capacity < best->capacity)) ||
            (!fits && !bestFits && it->capacity > best->capacity))
            best = it;
    }
    *out = *best;
    s.kept.erase(best);
    s.keptBytes -= out->capacity;
    return true;
}

}  // namespace

void* takeRoom(std::size_t size, std::size_t* capacity) {
    const std::size_t wanted = page_rounded(std::max<std::size_t>(size, 1));
    Room room{nullptr, 0};
    bool kept = false;
    {
        Guard guard(cache_lock());
        kept = take_kept(wanted, &room);
    }
    if (kept && room.capacity < wanted) {
        void* grown = ::mremap(room.at, room.capacity, wanted, MREMAP_MAYMOVE);
        if (grown == MAP_FAILED) {
            ::munmap(room.at, room.capacity);
            kept = false;
        } else {
            room = {grown, wanted};
        }
    }
    if (!kept) {
        room = {map_fresh(wanted), wanted};
        if (room.at == nullptr)
            return nullptr;
    }
    *capacity = room.capacity;
    return room.at;
}

void giveRoom(void* room, std::size_t capacity) noexcept {
    if (room == nullptr)
        return;
    std::vector<Room> dropped;
    {
        Guard guard(cache_lock());
        State& s = state();
        if (capacity > kCacheLimit) {
            dropped.push_back({room, capacity});
        } else {
            // The newest room stays; the oldest make way for it.
            while (s.keptBytes + capacity > kCacheLimit) {
                dropped.push_back(s.kept.front());
                s.keptBytes -= s.kept.front().capacity;
                s.kept.erase(s.kept.begin());
            }
            s.kept.push_back({room, capacity});
            s.keptBytes += capacity;
        }
    }
    for (const Room& r : dropped) ::munmap(r.at, r.capacity);
}

char* acquire(std::size_t size, std::size_t* capacity) {
    if (size < kThreshold) {
        char* block = static_cast<char*>(std::malloc(size > 0 ? size : 1));
        if (block != nullptr && capacity != nullptr)
            *capacity = size;
        return block;
    }
    std::size_t got = 0;
    void* room = takeRoom(size, &got);
    if (room == nullptr)
        return nullptr;
    try {
        Guard guard(cache_lock());
        state().lent.push_back({room, got});
        ++g_lentCount;
    } catch (const std::bad_alloc&) {
        giveRoom(room, got);
        return nullptr;
    }
    if (capacity != nullptr)
        *capacity = got;
    return static_cast<char*>(room);
}

void release(void* block) noexcept {
    if (block == nullptr)
        return;
    if (g_lentCount.load(std::memory_order_acquire) == 0) {
        std::free(block);
        return;
    }
    Room room{nullptr, 0};
    {
        Guard guard(cache_lock());
        std::vector<Room>& lent = state().lent;
        auto it = std::find_if(lent.begin(), lent.end(),
                               [block](const Room& r) { return r.at == block; });
        if (it != lent.end()) {
            room = *it;
            *it = lent.back();
            lent.pop_back();
            --g_lentCount;
        }
    }
    if (room.at == nullptr)
        std::free(block);
    else
        giveRoom(room.at, room.capacity);
}

std::size_t cached() noexcept {
    Guard guard(cache_lock());
    return state().keptBytes;
}

void trim() noexcept {
    std::vector<Room> dropped;
    {
        Guard guard(cache_lock());
        State& s = state();
        dropped.swap(s.kept);
        s.keptBytes = 0;
    }
    for (const Room& r : dropped) ::munmap(r.at, r.capacity);
}

}  // namespace KXLRoomCache
}  // namespace KXL
