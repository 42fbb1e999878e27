// Large blocks used again (see KXLRoomCache.h).
#include "KXLCore/KXLRoomCache.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

struct LentRoom {
    void* at;
    std::size_t capacity;
    OnFork onFork;
};

// The kept rooms, oldest first, and the blocks handed out by acquire.
struct State {
    std::vector<Room> kept;
    std::size_t keptBytes = 0;
    std::vector<LentRoom> lent;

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

std::size_t page_size() {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

// Whether block may be a lent room: some are lent, and it starts a page
// (every room does; most blocks of malloc do not). Checked without the
// lock, so that freeing small blocks stays cheap while a large one is out.
bool may_be_lent(const void* block) {
    return g_lentCount.load(std::memory_order_acquire) != 0 &&
           reinterpret_cast<std::uintptr_t>(block) % page_size() == 0;
}

// The lent room that starts at block, or null; under the lock.
LentRoom* find_lent(const void* block) {
    std::vector<LentRoom>& lent = state().lent;
    auto it = std::find_if(lent.begin(), lent.end(),
                           [block](const LentRoom& r) { return r.at == block; });
    return it != lent.end() ? &*it : nullptr;
}

// What a forked child sees of the room: zeros, or a copy of its bytes.
void set_on_fork(void* at, std::size_t capacity, OnFork onFork) {
#if defined(MADV_WIPEONFORK) && defined(MADV_KEEPONFORK)
    ::madvise(at, capacity, onFork == OnFork::wipe ? MADV_WIPEONFORK : MADV_KEEPONFORK);
#else
    (void)at, (void)capacity, (void)onFork;
#endif
}

// A mapping of `capacity` bytes (whole huge pages) that starts on a
// huge-page boundary; null when none can be had.
void* map_aligned(std::size_t capacity) {
    const std::size_t span = capacity + kHugePage;
    void* got = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (got == MAP_FAILED)
        return nullptr;
    char* const mapped = static_cast<char*>(got);
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(mapped);
    char* const at = mapped + (kHugePage - address % kHugePage) % kHugePage;
    if (at > mapped)
        ::munmap(mapped, static_cast<std::size_t>(at - mapped));
    ::munmap(at + capacity, static_cast<std::size_t>(mapped + span - (at + capacity)));
    return at;
}

void* map_fresh(std::size_t capacity) {
    void* at = map_aligned(capacity);
    if (at == nullptr)
        return nullptr;
#ifdef MADV_WIPEONFORK
    // A forked worker gets zeros here, not a share of pages the parent
    // writes again (each write would then fault to copy the page).
    ::madvise(at, capacity, MADV_WIPEONFORK);
#endif
#ifdef MADV_HUGEPAGE
    // Filled in huge pages where the system allows them: a fault per
    // 2 MiB, not per 4 KiB (a room moved by mremap keeps this).
    ::madvise(at, capacity, MADV_HUGEPAGE);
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

std::size_t roomSize(std::size_t size) noexcept {
    const std::size_t n = std::max<std::size_t>(size, 1);
    return (n + kHugePage - 1) / kHugePage * kHugePage;
}

void* growRoom(void* room, std::size_t capacity, std::size_t size, std::size_t* grown) {
    const std::size_t wanted = roomSize(size);
    assert(wanted >= capacity && reinterpret_cast<std::uintptr_t>(room) % kHugePage == 0);
    void* at = ::mremap(room, capacity, wanted, 0);
    if (at == MAP_FAILED) {
        // Moved by whole huge pages: the kernel fills a room in huge pages
        // only where its addresses keep their place within a huge page.
        void* to = map_aligned(wanted);
        if (to == nullptr)
            return nullptr;
        at = ::mremap(room, capacity, wanted, MREMAP_MAYMOVE | MREMAP_FIXED, to);
        if (at == MAP_FAILED) {
            ::munmap(to, wanted);
            return nullptr;
        }
    }
    *grown = wanted;
    return at;
}

void* takeRoom(std::size_t size, std::size_t* capacity) {
    const std::size_t wanted = roomSize(size);
    Room room{nullptr, 0};
    bool kept = false;
    {
        Guard guard(cache_lock());
        kept = take_kept(wanted, &room);
    }
    if (kept && room.capacity < wanted) {
        std::size_t grownCapacity = 0;
        void* grown = growRoom(room.at, room.capacity, wanted, &grownCapacity);
        if (grown == nullptr) {
            ::munmap(room.at, room.capacity);
            kept = false;
        } else {
            room = {grown, grownCapacity};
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

char* acquire(std::size_t size, std::size_t* capacity, OnFork onFork) {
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
        state().lent.push_back({room, got, onFork});
        ++g_lentCount;
    } catch (const std::bad_alloc&) {
        giveRoom(room, got);
        return nullptr;
    }
    if (onFork == OnFork::copy)
        set_on_fork(room, got, onFork);
    if (capacity != nullptr)
        *capacity = got;
    return static_cast<char*>(room);
}

char* resize(void* block, std::size_t size, OnFork onFork) {
    if (block == nullptr)
        return acquire(size, nullptr, onFork);
    size = std::max<std::size_t>(size, 1);
    LentRoom room{nullptr, 0, OnFork::wipe};
    if (may_be_lent(block)) {
        Guard guard(cache_lock());
        if (const LentRoom* found = find_lent(block))
            room = *found;
    }
    if (room.at == nullptr) {
        // Memory of malloc: it stays there while it is small.
        if (size < kThreshold)
            return static_cast<char*>(std::realloc(block, size));
        const std::size_t had = ::malloc_usable_size(block);
        char* moved = acquire(size, nullptr, onFork);
        if (moved == nullptr)
            return nullptr;
        std::memcpy(moved, block, std::min(had, size));
        std::free(block);
        return moved;
    }
    if (size <= room.capacity)
        return static_cast<char*>(block);
    std::size_t wanted = 0;
    void* grown = growRoom(room.at, room.capacity, size, &wanted);
    if (grown == nullptr)
        return nullptr;
    Guard guard(cache_lock());
    LentRoom* entry = find_lent(block);
    assert(entry != nullptr);
    entry->at = grown;
    entry->capacity = wanted;
    return static_cast<char*>(grown);
}

void release(void* block) noexcept {
    if (block == nullptr)
        return;
    if (!may_be_lent(block)) {
        std::free(block);
        return;
    }
    LentRoom room{nullptr, 0, OnFork::wipe};
    {
        Guard guard(cache_lock());
        if (LentRoom* found = find_lent(block)) {
            room = *found;
            std::vector<LentRoom>& lent = state().lent;
            *found = lent.back();
            lent.pop_back();
            --g_lentCount;
        }
    }
    if (room.at == nullptr) {
        std::free(block);
        return;
    }
    if (room.onFork != OnFork::wipe)
        set_on_fork(room.at, room.capacity, OnFork::wipe);
    giveRoom(room.at, room.capacity);
}

bool lend(void* room, std::size_t capacity) noexcept {
    try {
        Guard guard(cache_lock());
        state().lent.push_back({room, capacity, OnFork::wipe});
        ++g_lentCount;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool lent(const void* block) noexcept {
    if (block == nullptr || !may_be_lent(block))
        return false;
    Guard guard(cache_lock());
    return find_lent(block) != nullptr;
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
