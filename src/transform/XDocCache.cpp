// The shared document store (see XDocCache.h).
//
// Its files: this one (the semaphores, the segment, libxml2's memory
// functions, the attachment, the lookups, publishing and releases);
// XDocClaims.cpp, the load claims (the futex wait, the take-over, the
// progress mark); XDocSweep.cpp, the sweep of the holder ledger and the end
// of an entry's last reference; XDocViews.cpp, the private views of the
// documents a process holds; XDocStylesheet.cpp, the load's pass over a
// compiled stylesheet; XDocLayout.cpp, the segment's layout for tools;
// XDocStore.h, what they share (the segment's layout, the process's
// attachment, the locks). The heap, the load arenas, the ledger's rows and
// the key index are XDocHeap, XDocArena, XDocHolders and XDocIndex.
//
// Order of InitCache. The heap file's lock comes first: a second daemon on
// the same files must stop before it touches anything of the running one
// (semaphores, segment, heap 0). Then the semaphores, the address range,
// libxml2's memory functions and the store itself (segment, heap 0, the
// table built in the heap). The application opens the store at the end of
// its initialisation, after every registration with libxml2, libxslt and
// EXSLT, so nothing those keep for the process lands in the shared heap.
//
// The process state is plain data with no destructor: the store is never
// taken down during static destruction (a worker's exit simply drops its
// mappings; the session leader calls DoneCache).
//
// Locks nest in one order: table, then reference counts, then heap. Every
// change of the document table is made under both the table and the
// reference-count lock, together with the key index (XDocIndex.h). A lookup
// of a published entry takes no lock: it reads the index without one and
// takes its reference as a ledger row claimed by compare-and-swap, checked
// against the index again after a fence (lookup_indexed); a release or
// sweep that ends an entry unpublishes it first and then counts the rows
// after the same fence (end_entries, XDocSweep.cpp), so no process keeps an
// entry that another frees. So a process stopped or slow inside any lock
// keeps no other process from a document already in the store. The locks
// are taken by a lookup only when the index cannot answer (it is stale, a
// writer stays inside it, or it is incomplete and lacks the key), with the
// bounded wait of every lock.
//
// Every lock wait has a deadline (CacheOptions::lockWait). A process whose
// wait runs out marks itself as cut off from the store until its next
// document request (begin_store_request): it waits for no lock meanwhile,
// so the request it serves fails its store steps at once and is served on
// the process-local road (DocumentCache.h). A lock whose holder is stopped
// (a signal or a debugger) is not waited for: the wait looks at the holder
// every kLockSlice and gives up at once when it finds it stopped, so a
// process that holds another lock meanwhile does not keep that one for
// the whole bound, and no worker spends seconds on a holder that may never
// go on.
//
// A process inside a critical section writes its pid into the section's
// holder mark and clears it before it leaves. The semaphore's undo gives
// the lock of a process that died inside back; the next process to take it
// finds the mark still set and does not trust what the lock guards: a
// half-updated heap has its lists, tops and counts rebuilt from its blocks
// (XDocHeap.h: repair; a heap whose blocks are broken is retired) and the
// block the dead holder had in doubt goes back unless a record names it
// (finish_doubt); the table is kept unless the process died inside a change
// of its hash (the table-change mark), and a half-changed one is made anew
// from the key index (when that holds every key, else empty).
//
// Loads and memory. A load into the store allocates from an arena of its
// own (XDocArena.h): the heap lock is taken per chunk, not per block. Its
// entry is the arena's first block (on the first chunk's header page, which
// stays shared: other processes write its time stamp), so freeCacheEntry gives the whole
// document back. A load has its row in the holder ledger from before its
// first chunk (loading) until its entry is published (the row then holds
// the publisher's reference) or freed.
//
// Holders that end. Every reference is a row of the ledger (XDocHolders.h),
// so a process that is killed leaves rows, not a count nobody can lower.
// Each load first sweeps the ledger (so does the making of a new table;
// XDocSweep.cpp): what ended processes held goes back, and so does the
// arena of an unfinished load or release (give_back). A chunk moves between
// the heap and an arena inside one critical section of the heap lock that
// also writes the record naming it (the arena's list; the first chunk is
// named by the row), and while no record names it, it is the heap's block
// in doubt: a load or release cut short by a kill at any step leaves a row
// that names what is left and at most one block in doubt, which the heap's
// recovery gives back. So nothing is lost, and a row never names an arena
// whose first chunk went (that memory may hold another load by then).
// A load that finds no room goes on in the process's memory and is not
// published (the request is cut off).
//
// Load claims (one process loads a key the others miss; the others wait for
// its entry) are XDocClaims.cpp's.
#include "transform/XDocCache.h"

#include <fcntl.h>
#include <libxml/catalog.h>
#include <libxml/globals.h>
#include <libxml/hash.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlmemory.h>
#include <libxslt/extensions.h>
#include <libxslt/xslt.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <vector>

#include "transform/DocumentCache.h"
#include "transform/XDocArena.h"
#include "transform/XDocHolders.h"
#include "transform/XDocIndex.h"
#include "transform/XDocStore.h"
#include "transform/XDocSweep.h"
#include "transform/XDocViews.h"
#include "utils/HeapPages.h"
#include "utils/ProcessFiles.h"
#include "KXLCore/vLog.h"

namespace xdoc::store {

KXCPLocalCachePrototype g_cache;
xdoc::HolderRow* g_loadRow = nullptr;  // the ledger row of the running load (g_arena)

}  // namespace xdoc::store

using namespace xdoc::store;

namespace {

using xdoc::process_runs;
using xdoc::process_stopped;

// How often a lock wait looks whether the lock's holder is stopped.
constexpr std::chrono::milliseconds kLockSlice{100};

// libxml2's memory functions as found before the store replaced them.
struct SavedMemory {
    xmlFreeFunc free = nullptr;
    xmlMallocFunc malloc = nullptr;
    xmlMallocFunc mallocAtomic = nullptr;
    xmlReallocFunc realloc = nullptr;
    xmlStrdupFunc strdup = nullptr;
};

bool g_open = false;
bool g_shared = false;  // the shared-allocation flag
bool g_hooks = false;
pid_t g_opener = 0;
SavedMemory g_saved;
xmlExternalEntityLoader g_savedLoader = nullptr;
std::uintptr_t g_rangeEnd = 0;                  // end of the heaps' range, 0 without one
std::string* g_directory = nullptr;             // set by InitCache, kept for the process
int g_lockWait = 2000;                          // milliseconds
bool g_cutOff = false;                          // a lock wait ran out during this request
void (*g_lookupPause)(LookupStep) = nullptr;    // tests: set_store_lookup_pause
void (*g_chunkPause)(ChunkStep) = nullptr;      // tests: set_store_chunk_pause
void (*g_publishPause)(PublishStep) = nullptr;  // tests: set_store_publish_pause

// --- semaphores ---------------------------------------------------------------

const char* lock_name(unsigned short lock) {
    return lock == kHeapLock ? "heap" : lock == kTableLock ? "table" : "reference-count";
}

void recover(unsigned short lock, pid_t dead);
void next_table_serial();

// The process holding a lock: its mark, or, when it was stopped or died
// between its semaphore operation and writing the mark, the semaphore's
// last operator (the holder, as the lock is not free).
pid_t lock_holder(unsigned short lock) {
    const pid_t mark = g_cache.header != nullptr ? g_cache.header->holders[lock] : 0;
    if (mark != 0)
        return mark;
    const int last = semctl(g_cache.semId, lock, GETPID);
    return last > 0 ? last : 0;
}

// Whether a wait for lock that found it taken for one slice goes on: before
// its deadline and while the holder is not stopped. Keeps errno.
bool keep_waiting(unsigned short lock, std::chrono::steady_clock::time_point deadline) {
    const int error = errno;
    const bool more =
        std::chrono::steady_clock::now() < deadline && !process_stopped(lock_holder(lock));
    errno = error;
    return more;
}

void log_lock_wait_over(unsigned short lock) {
    const pid_t holder = lock_holder(lock);
    if (holder != 0 && process_stopped(holder))
        KXCP_ERROR() << "the store's " << lock_name(lock) << " lock is held by process " << holder
                     << ", which is stopped; the request is served without the store." << std::endl;
    else
        KXCP_ERROR() << "the store's " << lock_name(lock) << " lock was not had within "
                     << g_lockWait << " ms (held by process " << holder
                     << "); the request is served without the store." << std::endl;
}

}  // namespace

namespace xdoc::store {

// Gives a lock back; SEM_UNDO does it for a process that dies holding it.
void sem_leave(unsigned short lock) {
    if (lock == kHeapLock && g_cache.heap != nullptr) {
        g_cache.heap->setDoubt(nullptr);  // what the holder handed out is recorded by now
        g_cache.header->move = ChunkMove{};
    }
    if (g_cache.header != nullptr)
        g_cache.header->holders[lock] = 0;
    sembuf step{lock, 1, SEM_UNDO};
    while (semop(g_cache.semId, &step, 1) != 0) {
        if (errno == EINTR)
            continue;
        KXCP_FAILED("semop");
        return;
    }
}

// Takes one lock within the wait bound; retries when a signal interrupts
// the wait. A wait that runs out, finds the holder stopped, or fails
// otherwise, cuts this process off from the store for the rest of its
// request (one record).
bool sem_enter(unsigned short lock) {
    if (g_cutOff)
        return false;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(g_lockWait);
    sembuf step{lock, -1, SEM_UNDO};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::min<Clock::duration>(deadline - Clock::now(), kLockSlice));
        timespec wait{};
        if (left.count() > 0) {
            wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
            wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
        }
        if (left.count() > 0 && semtimedop(g_cache.semId, &step, 1, &wait) == 0)
            break;
        if (left.count() > 0 && errno == EINTR)
            continue;
        if (left.count() > 0 && errno == EAGAIN && keep_waiting(lock, deadline))
            continue;
        if (left.count() <= 0 || errno == EAGAIN) {
            g_cutOff = true;
            log_lock_wait_over(lock);
            return false;
        }
        // Any other error will not pass by waiting again: the request goes
        // on without the store, with one record, as after a time-out.
        g_cutOff = true;
        KXCP_FAILED("semop");
        return false;
    }
    if (g_cache.header == nullptr)
        return true;
    const pid_t previous = g_cache.header->holders[lock];
    g_cache.header->holders[lock] = getpid();
    if (previous != 0)
        recover(lock, previous);
    return true;
}

}  // namespace xdoc::store

namespace {

// Whether a record names the heap's block in doubt: the row of an arena's
// owner names the arena's first chunk (or an entry in a block of its own),
// the arena's list the other chunks. The caller holds the heap lock, which
// every step of a chunk's move takes: the records stand still meanwhile.
bool doubt_named(const ChunkMove& move, const void* block) {
    const auto* chunk = static_cast<const xdoc::ArenaChunk*>(block);
    const auto* arenaOfFirst = reinterpret_cast<const xdoc::Arena*>(chunk + 1);
    if (move.row != nullptr && xdoc::HolderLedger::pid_of(*move.row) != 0) {
        const xdoc::RowState state = xdoc::HolderLedger::state_of(*move.row);
        const xdoc::Arena* named = move.row->arena;
        if ((state == xdoc::RowState::loading || state == xdoc::RowState::freeing) &&
            (named != nullptr ? named == arenaOfFirst : move.row->entry == block))
            return true;
    }
    // The first chunk is named by the row alone (and may be gone: its list
    // is not read).
    if (move.arena == nullptr || move.arena == arenaOfFirst)
        return false;
    const xdoc::ArenaChunk* const head = &move.arena->chunks;
    std::size_t guard = 0;
    for (const xdoc::ArenaChunk* at = head->next; at != head && ++guard < (1u << 20); at = at->next)
        if (at == chunk)
            return true;
    return false;
}

// After a death inside the heap lock, with the heap repaired: the block the
// dead holder had in doubt goes back unless a record names it (a chunk
// taken and not yet named, one unnamed and not yet given), so a kill at any
// step of a load or a release loses no chunk and leaves none named that went.
void finish_doubt() {
    SharedCacheHeader* header = g_cache.header;
    const void* doubt = g_cache.heap->doubt();
    if (doubt != nullptr && !doubt_named(header->move, doubt))
        g_cache.heap->freeHolding(doubt);
    g_cache.heap->setDoubt(nullptr);
    header->move = ChunkMove{};
}

bool make_table();
void rebuild_table();

// A process died inside the table lock. The table's hash is changed only
// inside the table-change mark (publish, unpublish): outside it the table is
// whole and is kept (the key index is built anew from it, as the dead
// process may have been changing that). A hash left half-changed is made
// anew from the key index when that still holds every key of it, else made
// anew empty (every document loads again).
void recover_table(pid_t dead) {
    SharedCacheHeader* header = g_cache.header;
    const bool changing = header->tableChange != 0;
    if (!changing) {
        KXCP_ERROR() << "process " << dead
                     << " died while it held the document table's lock; the table is kept."
                     << std::endl;
        next_table_serial();  // lookups stop trusting the key index until it is built anew
        return;
    }
    KXCP_ERROR() << "process " << dead
                 << " died while it changed the document table; the table is made anew."
                 << std::endl;
    header->tableChange = 0;
    rebuild_table();
}

// The lock of a process that died inside its critical section has been
// taken (the caller holds it): what it guards may be half-updated.
void recover(unsigned short lock, pid_t dead) {
    if (lock == kRefLock) {
        // The ledger changes by single stores: nothing half-done. The key
        // index may be: it is built anew from the table before its next use.
        KXCP_ERROR() << "process " << dead
                     << " died while it held the store's reference-count lock." << std::endl;
        xdoc::KeyIndex(&g_cache.header->index).invalidate();
        return;
    }
    if (lock == kTableLock) {
        recover_table(dead);
        return;
    }
    const unsigned retired = g_cache.heap != nullptr ? g_cache.heap->repair() : 0;
    if (g_cache.heap != nullptr)
        finish_doubt();
    if (retired == 0) {
        KXCP_ERROR() << "process " << dead
                     << " died while it changed the shared heap; its lists are rebuilt."
                     << std::endl;
        return;
    }
    KXCP_ERROR() << "process " << dead << " died while it changed the shared heap; " << retired
                 << " broken heap(s) are retired and the store starts generation "
                 << g_cache.heap->generation() << "." << std::endl;
}

// Opens (creating) one of the store's files, mode 0600, refusing a file
// another user owns: its key or contents would be theirs to plant.
int open_private_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        KXCP_FAILED("open");
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || !S_ISREG(st.st_mode)) {
        KXCP_ERROR() << path << " is not a regular file owned by the daemon." << std::endl;
        ::close(fd);
        return -1;
    }
    if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) {
        KXCP_FAILED("fchmod");
        ::close(fd);
        return -1;
    }
    return fd;
}

// Creates the three locks, all free. The caller holds the store's lock, so
// a set left under the key is a dead store's and is replaced.
bool InitializeCriticalSection() {
    const std::string path = cache_file_path("mutex");
    const int fd = open_private_file(path);
    if (fd < 0)
        return false;
    ::close(fd);
    const key_t key = ftok(path.c_str(), 0);
    if (key == -1) {
        KXCP_FAILED("ftok");
        return false;
    }
    int id = semget(key, kLockCount, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0 && errno == EEXIST) {
        // A set under the key whose last user lives is not ours to take
        // (another program's key may collide with ours).
        const int old = semget(key, 0, 0);
        const pid_t user = old >= 0 ? semctl(old, kHeapLock, GETPID) : -1;
        if (user > 0 && user != getpid() && (kill(user, 0) == 0 || errno == EPERM)) {
            KXCP_ERROR() << "the semaphores of " << path << " are in use by process " << user << "."
                         << std::endl;
            return false;
        }
        if (old >= 0 && semctl(old, 0, IPC_RMID) != 0) {
            KXCP_FAILED("semctl");
            return false;
        }
        id = semget(key, kLockCount, IPC_CREAT | IPC_EXCL | 0600);
    }
    if (id < 0) {
        KXCP_ERROR() << expand_errno("failed to init semaphores for cache: %m.") << std::endl;
        return false;
    }
    unsigned short values[kLockCount] = {1, 1, 1};
    if (semctl(id, 0, SETALL, values) != 0) {
        KXCP_FAILED("semctl");
        semctl(id, 0, IPC_RMID);
        return false;
    }
    g_cache.semId = id;
    return true;
}

void UnInitializeCriticalSection() {
    if (g_cache.semId == -1)
        return;
    if (semctl(g_cache.semId, 0, IPC_RMID) != 0) {
        KXCP_FAILED("semctl");
    }
    g_cache.semId = -1;
}

// --- segment ------------------------------------------------------------------

// A new segment under key; one left by an earlier run is removed first.
int create_shared_segment(key_t key) {
    for (;;) {
        const int id = shmget(key, sizeof(SharedCacheHeader), IPC_CREAT | IPC_EXCL | 0600);
        if (id >= 0)
            return id;
        if (errno != EEXIST && errno != EINVAL) {
            KXCP_FAILED("shmget");
            return -1;
        }
        const int old = shmget(key, 0, 0);
        if (old < 0) {
            if (errno == ENOENT)
                continue;
            KXCP_FAILED("shmget");
            return -1;
        }
        // Ours are marked for removal as soon as they are attached: one
        // under the key with processes attached belongs to someone else.
        shmid_ds status;
        if (shmctl(old, IPC_STAT, &status) == 0 && status.shm_nattch > 0) {
            KXCP_ERROR() << "a shared memory segment in use holds the key of the store."
                         << std::endl;
            return -1;
        }
        if (shmctl(old, IPC_RMID, nullptr) != 0 && errno != EIDRM) {
            KXCP_FAILED("shmctl");
            return -1;
        }
    }
}

// --- memory functions ---------------------------------------------------------

inline bool in_shared_heap(const void* p) {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    return at >= xdoc::kHeapBase && at < g_rangeEnd;
}

constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE (Linux 5.14)

xdoc::LoadArena g_arena;  // the arena of this process's running load (its row: g_loadRow)

// The chunks of the load arenas: blocks of the shared heap, under its lock,
// with the records that name them (ChunkMove): the row of the arena's owner
// and the arena. The running load's source (load) reads them from the load
// each time it is held; a release's are given.
class StoreChunks final : public xdoc::ChunkSource {
public:
    StoreChunks() : m_load(true) {}
    StoreChunks(xdoc::HolderRow* row, const xdoc::Arena* arena)
        : m_load(false), m_row(row), m_arena(arena) {}

    bool enter() override {
        if (g_cutOff || g_cache.heap == nullptr)
            return false;
        if (m_load) {
            m_row = g_loadRow;
            m_arena = g_arena.arena();
            note_load_progress();
        }
        if (!sem_enter(kHeapLock))  // cut off: the caller keeps what it has
            return false;
        g_cache.header->move = ChunkMove{m_row, m_arena};
        m_took = false;
        return true;
    }
    void leave() override { sem_leave(kHeapLock); }
    void* take(std::size_t n) override {
        void* block = g_cache.heap->allocatePages(n);  // in doubt until settled
        m_took = block != nullptr;
        if (m_took)
            pause(ChunkStep::taken);
        return block;
    }
    void doubt(const void* block) override { g_cache.heap->setDoubt(block); }
    void give(void* block) override {
        pause(ChunkStep::unnamed);
        g_cache.heap->deallocate(block);
        pause(ChunkStep::given);
    }
    void settle() override {
        if (m_took)
            pause(ChunkStep::named);
        g_cache.heap->setDoubt(nullptr);
    }
    void name(xdoc::Arena* arena) override {
        if (m_row != nullptr)
            __atomic_store_n(&m_row->arena, arena, __ATOMIC_RELAXED);
    }
    // The row goes with the arena: nothing of it is left to do.
    void unname(xdoc::Arena*) override {
        if (m_row != nullptr)
            xdoc::HolderLedger::clear(m_row);
        m_row = nullptr;
    }
    void trim(void* block, std::size_t n) override {
        g_cache.heap->shrink(block, xdoc::kPageLead + n);
    }
    // One call maps the pages a load is about to write instead of a fault
    // for each (older kernels refuse it; faults then do it). Outside the
    // lock: the pages are this load's alone.
    void prepare(void* at, std::size_t n) override { (void)::madvise(at, n, kPopulateWrite); }

private:
    static void pause(ChunkStep step) {
        if (g_chunkPause != nullptr)
            g_chunkPause(step);
    }

    bool m_load;
    xdoc::HolderRow* m_row = nullptr;
    const xdoc::Arena* m_arena = nullptr;
    bool m_took = false;
};

StoreChunks g_chunks;
unsigned g_innerLoads = 0;  // loads started inside it, still open
bool g_spillLogged = false;
bool g_ledgerLogged = false;

// A load's allocation: from its arena while that has room; once a chunk
// cannot be had the load goes on in the process's memory (it will not be
// published), so no allocation of libxml2 or libxslt fails midway because
// the store is full.
void* arenaMalloc(std::size_t n) {
    static unsigned allocations = 0;
    if ((++allocations & 1023) == 0)  // a sign of progress for the load's waiters
        note_load_progress();
    if (!g_arena.spilled()) {
        if (void* p = g_arena.allocate(n))
            return p;
    }
    g_arena.setSpilled();
    return g_saved.malloc(n);
}

[[gnu::noinline]] void* sharedMalloc(std::size_t n) {
    if (n == 0 || g_cache.heap == nullptr)
        return nullptr;
    if (g_arena.active())
        return arenaMalloc(n);
    if (g_cutOff)
        return nullptr;
    CriticalSection lock(kHeapLock);
    return lock.held() ? g_cache.heap->allocate(n) : nullptr;
}

// A block of an arena goes back to the running load's lists when it is
// that load's; a block of a finished arena stays until its arena goes.
[[gnu::noinline]] void sharedFree(void* p) {
    if (xdoc::LoadArena::is_arena_block(p)) {
        g_arena.free(p);
        return;
    }
    if (g_cutOff)  // kept: the block leaks rather than waiting
        return;
    CriticalSection lock(kHeapLock);
    if (lock.held() && g_cache.heap != nullptr)
        g_cache.heap->deallocate(p);
}

void* cacheMalloc(std::size_t n);

// Grows a block of an arena: in place when it is the running load's and
// there is room, else into a new block (the running load's memory, or the
// process's once it spilled) with the old one freed as above.
void* arenaRealloc(void* p, std::size_t n) {
    if (g_arena.active() && xdoc::LoadArena::arena_of(p) == g_arena.arena() && !g_arena.spilled()) {
        if (void* q = g_arena.reallocate(p, n))
            return q;
    }
    void* q = g_arena.active() ? arenaMalloc(n) : cacheMalloc(n);
    if (q == nullptr)
        return nullptr;
    const std::size_t have = xdoc::LoadArena::usable_size(p);
    std::memcpy(q, p, have < n ? have : n);
    sharedFree(p);
    return q;
}

// Every allocation of libxml2 passes these two, so the process's own
// blocks take the shortest way: a test and a jump to the saved function
// (which takes a null pointer as free() does).
void cacheFree(void* p) {
    if (in_shared_heap(p)) [[unlikely]]
        return sharedFree(p);
    g_saved.free(p);
}

void* cacheMalloc(std::size_t n) {
    if (g_shared && g_open) [[unlikely]]
        return sharedMalloc(n);
    return g_saved.malloc(n);
}

void* cacheRealloc(void* p, std::size_t n) {
    if (p == nullptr)
        return cacheMalloc(n);
    if (!in_shared_heap(p))
        return g_saved.realloc(p, n);
    if (xdoc::LoadArena::is_arena_block(p))
        return arenaRealloc(p, n);
    CriticalSection lock(kHeapLock);
    return lock.held() && g_cache.heap != nullptr ? g_cache.heap->reallocate(p, n) : nullptr;
}

char* cacheStrdup(const char* s) {
    if (s == nullptr)
        return nullptr;
    const std::size_t n = std::strlen(s) + 1;
    char* copy = static_cast<char*>(cacheMalloc(n));
    if (copy != nullptr)
        std::memcpy(copy, s, n);
    return copy;
}

// Every file libxml2 reads passes the entity loader, and so does its
// catalog: the catalog loads its files lazily, on the first name it
// resolves, into tables of the process. Those must not land in the shared
// heap when that first name comes during a shared load: the process frees
// them at exit, after the store is gone. The input the loader makes is the
// parser's, short-lived, so it may come from the process heap as well; the
// document itself is built afterwards, with the flag as the caller set it.
xmlParserInput* private_entity_loader(const char* url, const char* id, xmlParserCtxt* ctxt) {
    const bool shared = g_shared;
    g_shared = false;
    xmlParserInput* input = g_savedLoader(url, id, ctxt);
    g_shared = shared;
    return input;
}

bool install_memory_functions() {
    if (g_hooks)
        return true;
    // What the libraries keep for the whole process is made now, with the
    // C library's memory (all are no-ops when done already).
    xmlInitParser();
    xsltInit();
    xmlInitializeCatalog();
    // libxslt makes its table of extension plug-ins on the first namespace
    // it finds no module for: made in a load, it would lie in that load's
    // arena and go with it while the process still looks modules up.
    (void)xsltExtModuleFunctionLookup(BAD_CAST "none", BAD_CAST "urn:qorhb:no-module");
    if (xmlGcMemGet(&g_saved.free, &g_saved.malloc, &g_saved.mallocAtomic, &g_saved.realloc,
                    &g_saved.strdup) != 0) {
        KXCP_ERROR() << expand_errno("Failed to preserve memory management functions: %m.")
                     << std::endl;
        return false;
    }
    if (xmlGcMemSetup(cacheFree, cacheMalloc, cacheMalloc, cacheRealloc, cacheStrdup) != 0) {
        KXCP_ERROR() << expand_errno("Failed to set memory management functions: %m.") << std::endl;
        return false;
    }
    g_savedLoader = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(private_entity_loader);
    g_hooks = true;
    return true;
}

void restore_memory_functions() {
    if (!g_hooks)
        return;
    if (xmlGetExternalEntityLoader() == private_entity_loader)
        xmlSetExternalEntityLoader(g_savedLoader);
    xmlGcMemSetup(g_saved.free, g_saved.malloc, g_saved.mallocAtomic, g_saved.realloc,
                  g_saved.strdup);
    g_hooks = false;
}

// --- the attachment -----------------------------------------------------------

// Takes the store's lock: the heap file, opened and locked exclusively
// without waiting. Workers inherit the descriptor and with it the lock.
bool lock_heap_file() {
    const std::string path = cache_file_path("shm");
    const int fd = open_private_file(path);
    if (fd < 0)
        return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            KXCP_ERROR() << "the shared document store " << path
                         << " is in use by another process (pid "
                         << pid_list_text(processes_holding(fd)) << "); it is not rebuilt."
                         << std::endl;
        else
            KXCP_FAILED("flock");
        ::close(fd);
        return false;
    }
    g_cache.fd = fd;
    return true;
}

bool map_address_range(unsigned heaps) {
    if (!xdoc::map_range(heaps)) {
        KXCP_ERROR() << "the address range of the shared heap (" << std::hex << "0x"
                     << xdoc::kHeapBase << "-0x" << xdoc::range_end(heaps) << std::dec
                     << ") cannot be mapped."
                     << " error is '%m'." << std::endl;
        return false;
    }
    g_cache.heaps = heaps;
    g_rangeEnd = xdoc::range_end(heaps);
    return true;
}

// Tells the key index that the table it may mirror is gone (the caller
// holds the table lock). Lookups read the serial without that lock.
void next_table_serial() {
    std::uint32_t serial = g_cache.header->tableSerial + 1;
    if (serial == 0)
        serial = 1;
    __atomic_store_n(&g_cache.header->tableSerial, serial, __ATOMIC_RELEASE);
}

// A new, empty document table for the heap's generation (the caller holds
// the table lock, or no other process exists yet).
bool make_table() {
    xmlHashTable* table;
    {
        SharedAllocationGuard shared;
        table = xmlHashCreate(1);
    }
    if (table == nullptr) {
        KXCP_ERROR() << "the document table cannot be created." << std::endl;
        return false;
    }
    g_cache.header->table = table;
    g_cache.header->tableGeneration = g_cache.heap->generation();
    next_table_serial();
    return true;
}

// A new table in place of a half-changed one (the caller holds the table
// lock): from the key index when it holds every key of the old table (it
// changes after the hash on a publish and before it on a removal, so it
// names what the table named before the change, or after it), else empty.
// The old hash is dropped unread.
void rebuild_table() {
    SharedCacheHeader* header = g_cache.header;
    const xdoc::KeyIndex index(&header->index);
    const bool whole = header->table != nullptr && index.holds(header->tableSerial);
    header->table = nullptr;
    if (!make_table() || !whole)
        return;
    SharedAllocationGuard shared;
    index.each(
        [](const char* key, const void* entry, void* table) {
            xmlHashAddEntry(static_cast<xmlHashTable*>(table),
                            reinterpret_cast<const xmlChar*>(key), const_cast<void*>(entry));
        },
        header->table);
    KXCP_LOG(0, mainLog) << "the document table is made anew from its key index." << std::endl;
}

// Builds the segment, heap 0 and the document table (in the shared heap:
// the memory functions are in place).
bool openSharedCache() {
    const std::string path = cache_file_path("shm");
    const key_t key = ftok(path.c_str(), 0);
    if (key == -1) {
        KXCP_FAILED("ftok");
        return false;
    }
    g_cache.shmId = create_shared_segment(key);
    if (g_cache.shmId < 0)
        return false;
    void* at = shmat(g_cache.shmId, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        KXCP_FAILED("shmat");
        return false;
    }
    g_cache.header = static_cast<SharedCacheHeader*>(at);
    // The segment lives while a process of the store is attached, and no
    // longer: nothing is left behind when the daemon dies.
    if (shmctl(g_cache.shmId, IPC_RMID, nullptr) != 0) {
        KXCP_FAILED("shmctl");
        return false;
    }
    // A new segment reads as zeros: nothing is written here, so the ledger's
    // and the claims' pages hold memory only once rows are used.
    g_cache.heap = new xdoc::SharedHeap(&g_cache.header->heap, g_cache.heaps);
    // Freed pages stay for the next load, which finds them mapped in every
    // process; an idle worker gives them back (give_free_store_pages).
    g_cache.heap->keepFreedPages(true);
    if (!g_cache.heap->format())
        return false;
    g_open = true;
    return make_table();
}

void closeSharedCache() {
    g_open = false;
    g_shared = false;
    forget_views();  // the range goes whole
    if (g_cache.heaps != 0) {
        xdoc::unmap_range(g_cache.heaps);
        g_cache.heaps = 0;
        g_rangeEnd = 0;
    }
    delete g_cache.heap;
    g_cache.heap = nullptr;
    if (g_cache.header != nullptr && shmdt(g_cache.header) != 0) {
        KXCP_FAILED("shmdt");
    }
    g_cache.header = nullptr;
    if (g_cache.shmId != -1) {
        shmctl(g_cache.shmId, IPC_RMID, nullptr);  // gone already unless the open failed early
        g_cache.shmId = -1;
    }
    UnInitializeCriticalSection();
    if (g_cache.fd != -1) {
        ::close(g_cache.fd);
        g_cache.fd = -1;
    }
}

}  // namespace

namespace xdoc::store {

bool store_usable() {
    return g_open && g_cache.header != nullptr;
}

// The document table, made anew when a dead process left it half-updated
// or the heap holding it was retired; the caller holds the table lock (and
// not the reference-count lock: the ledger is swept with the new table, so
// what only ended processes held goes back at once).
xmlHashTable* current_table() {
    SharedCacheHeader* header = g_cache.header;
    // Changed under the heap lock; a value read just before a retirement
    // is caught by the next table operation.
    const unsigned generation = __atomic_load_n(&header->heap.generation, __ATOMIC_ACQUIRE);
    if (header->table != nullptr && header->tableGeneration == generation)
        return header->table;
    // A table of a retired generation is whole (one a dead holder left
    // half-updated is dropped unread): its blocks go back, or they would
    // keep its retired heap from ever coming back.
    xmlHashTable* old = header->table;
    if (!make_table())
        return nullptr;
    if (old != nullptr) {
        SharedAllocationGuard shared;
        xmlHashFree(old, nullptr);
    }
    KXCP_LOG(0, mainLog) << "the document table of the store is made anew (heap generation "
                         << generation << "); documents load again." << std::endl;
    CriticalSection refLock(kRefLock);
    if (refLock.held())
        sweep_ledger(header->table);
    return header->table;
}

}  // namespace xdoc::store

namespace {

// One record per request whose load did not fit in the store.
void log_store_full() {
    if (g_spillLogged)
        return;
    g_spillLogged = true;
    KXCP_ERROR() << "the shared store has no room for a load; it is loaded for this request "
                    "alone."
                 << std::endl;
}

// --- the holder ledger ------------------------------------------------------------

// One record per request that found every row of the ledger taken.
void log_ledger_full() {
    if (g_ledgerLogged)
        return;
    g_ledgerLogged = true;
    KXCP_ERROR() << "the shared store's holder ledger is full (" << kHolderRows
                 << " rows); the document is loaded for this request alone." << std::endl;
}

}  // namespace

namespace xdoc::store {

xdoc::HolderLedger ledger() {
    return xdoc::HolderLedger(g_cache.header->rows, &g_cache.header->rowsUsed, kHolderRows);
}

// Gives back what a loading or freeing row stands for (the arena, or the
// entry's own block) and then the row, inside one critical section of the
// heap lock, in which the row stops naming the arena (or block) just before
// its last chunk goes: a process killed before that has its row, still
// naming what is left, taken up by the next sweeper where it stopped; one
// killed after it leaves nothing named that went, and the heap's recovery
// gives back the one block it had in doubt (finish_doubt). False (the row
// kept, for a later sweep) when the lock cannot be had.
bool give_back(xdoc::HolderRow* row, xdoc::Arena* arena, void* block) {
    if (row != nullptr && row == g_loadRow)
        g_loadRow = nullptr;  // this process's load is over either way
    StoreChunks chunks(row, arena);
    if (arena != nullptr)
        return xdoc::LoadArena::release(arena, &chunks);
    if (!chunks.enter())
        return false;
    if (block != nullptr)
        chunks.doubt(block);
    chunks.unname(nullptr);
    if (block != nullptr)
        chunks.give(block);
    chunks.settle();
    chunks.leave();
    return true;
}

// The key index of table, built anew from it when it mirrors another
// table or none (a new table, a process killed while it changed the
// index). The caller holds the table and reference-count locks.
xdoc::KeyIndex table_index(xmlHashTable* table) {
    xdoc::KeyIndex index(&g_cache.header->index);
    const std::uint32_t serial = g_cache.header->tableSerial;
    if (table == nullptr || index.mirrors(serial))
        return index;
    index.reset(0);  // mirrors no table while it is built: lookups take the locked road
    xmlHashScan(
        table,
        [](void* payload, void* data, const xmlChar* name) {
            if (name != nullptr && payload != nullptr)
                static_cast<xdoc::KeyIndex*>(data)->put(reinterpret_cast<const char*>(name),
                                                        payload);
        },
        &index);
    index.mirror(serial);
    return index;
}

}  // namespace xdoc::store

namespace {

// One more reference of entry for this process; false when the ledger has
// no row left for it. The caller holds the reference-count lock.
bool take_reference(KXCPSharedCacheEntry* entry) {
    const xdoc::ProcessId self = xdoc::this_process();
    xdoc::HolderLedger rows = ledger();
    if (xdoc::HolderRow* own = rows.holding(self, entry)) {
        ++own->count;
        return true;
    }
    return rows.claim(self, xdoc::RowState::holding, entry, xdoc::LoadArena::arena_of(entry), 1) !=
           nullptr;
}

// A lookup's taking row that found its entry still published becomes this
// process's reference: one more in the process's holding row of the entry
// when it has one (a key asked for under two names, a lookup after the
// locked road: one count per process and entry, so the first release of
// two does not end the private view while the other still holds it), else
// the row itself, turned holding. The holding row is counted up before the
// taking row goes, so the entry is never counted without this reference.
// Only this process writes its rows' counts; others read them under the
// reference-count lock.
void keep_taken(xdoc::HolderRow* row, KXCPSharedCacheEntry* entry) {
    if (xdoc::HolderRow* own = ledger().holding(xdoc::this_process(), entry)) {
        __atomic_add_fetch(&own->count, 1u, __ATOMIC_RELEASE);
        xdoc::HolderLedger::clear(row);
        return;
    }
    __atomic_store_n(&row->arena, xdoc::LoadArena::arena_of(entry), __ATOMIC_RELAXED);
    xdoc::HolderLedger::set_state(row, xdoc::RowState::holding);
}

// How often a lookup without the lock reads the key index while writers
// are at work in it (or it finds its entry replaced) before it takes the
// locked road.
constexpr int kIndexReads = 64;

// Whether an answer of the key index stands for the document table: read
// whole, and the index mirrors the current table of the heap's generation.
bool index_answers(const SharedCacheHeader* header, const xdoc::IndexAnswer& answer) {
    if (!answer.consistent || answer.serial == 0)
        return false;
    const unsigned generation = __atomic_load_n(&header->heap.generation, __ATOMIC_ACQUIRE);
    return __atomic_load_n(&header->tableGeneration, __ATOMIC_ACQUIRE) == generation &&
           __atomic_load_n(&header->tableSerial, __ATOMIC_ACQUIRE) == answer.serial;
}

// The key index's answer for key, asked again while writers are at work;
// consistent false when they kept at it.
xdoc::IndexAnswer read_index(const std::string& key) {
    const xdoc::KeyIndex index(&g_cache.header->index);
    xdoc::IndexAnswer answer = index.read(key.c_str());
    for (int read = 1; read < kIndexReads && !answer.consistent; ++read) {
        sched_yield();
        answer = index.read(key.c_str());
    }
    return answer;
}

// A lookup by the key index without any lock (XDocIndex.h). Its reference
// is a row of the ledger, claimed without the lock (compare-and-swap) in
// state taking, naming the entry found. Then a sequentially consistent
// fence, and the index is read again: the reference is kept (the row turns
// holding) only when the key still names the entry in the current table.
// A release or a sweep that ends an entry unpublishes it first, then has
// the same fence, then counts holding and taking rows (end_entries): so
// either this lookup reads the index as changed and gives its row up
// without ever having used the entry, or that count finds the row and the
// entry is not freed. An entry the index names again at the same address
// after such a free is a new, published entry of the same key: its answer
// stands as well. Nothing of the entry is read before the check.
//
// known is set when the answer stands, a miss included (the index is
// complete); otherwise (a stale index, a table to be made anew, writers at
// work without end, no row left) the caller looks in the table under its
// lock, with the bounded wait of every lock.
KXCPSharedCacheEntry* lookup_indexed(const std::string& key, bool* known) {
    SharedCacheHeader* header = g_cache.header;
    if (key.size() >= xdoc::kIndexKey)
        return nullptr;
    // A table lock whose holder died inside is taken (and the table made
    // anew) by the lookup in the table.
    const pid_t tableHolder = __atomic_load_n(&header->holders[kTableLock], __ATOMIC_ACQUIRE);
    if (tableHolder != 0 && !process_runs(tableHolder))
        return nullptr;
    const xdoc::ProcessId self = xdoc::this_process();
    for (int attempt = 0; attempt < kIndexReads; ++attempt) {
        const xdoc::IndexAnswer found = read_index(key);
        if (!index_answers(header, found))
            return nullptr;
        if (found.entry == nullptr) {
            *known = found.complete;
            return nullptr;
        }
        if (g_lookupPause != nullptr)
            g_lookupPause(LookupStep::found);
        xdoc::HolderRow* row =
            ledger().claim(self, xdoc::RowState::taking, found.entry, nullptr, 1);
        if (row == nullptr)
            return nullptr;  // the locked lookup sweeps for room
        if (g_lookupPause != nullptr)
            g_lookupPause(LookupStep::taking);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        const xdoc::IndexAnswer again = read_index(key);
        if (index_answers(header, again) && again.entry == found.entry) {
            auto* entry = static_cast<KXCPSharedCacheEntry*>(const_cast<void*>(found.entry));
            keep_taken(row, entry);
            *known = true;
            view_privately(entry);  // held: the entry stays whatever others do now
            return entry;
        }
        xdoc::HolderLedger::clear(row);  // never used: the entry went meanwhile
    }
    return nullptr;
}

// The row of a load about to start, after a sweep (loads of ended
// processes give their arenas back here); null when the locks cannot be
// had or no row is left (one record).
xdoc::HolderRow* reserve_load_row() {
    CriticalSection tableLock(kTableLock);
    xmlHashTable* table = tableLock.held() ? current_table() : nullptr;
    if (!tableLock.held())
        return nullptr;
    CriticalSection refLock(kRefLock);
    if (!refLock.held())
        return nullptr;
    sweep_ledger(table);
    xdoc::HolderRow* row =
        ledger().claim(xdoc::this_process(), xdoc::RowState::loading, nullptr, nullptr, 0);
    if (row == nullptr)
        log_ledger_full();
    return row;
}

}  // namespace

std::string cache_file_path(const std::string& suffix) {
    const std::string directory = g_directory != nullptr ? *g_directory : CacheOptions().directory;
    return directory + "/KXCPCON_XsltCache." + suffix;
}

bool InitCache() {
    return InitCache(CacheOptions());
}

bool InitCache(const CacheOptions& options) {
    if (g_open)
        return true;
    if (g_directory == nullptr)
        g_directory = new std::string;
    *g_directory = options.directory;
    g_lockWait = options.lockWait;
    open_claims(options.loadWait, options.loadLimit, options.waiters);
    g_cutOff = false;
    static bool forkHandler = false;
    if (!forkHandler)
        forkHandler = pthread_atfork(nullptr, nullptr, drop_views_in_child) == 0;
    const bool opened = lock_heap_file() && InitializeCriticalSection() &&
                        map_address_range(options.heaps) && install_memory_functions() &&
                        openSharedCache();
    if (!opened) {
        restore_memory_functions();
        closeSharedCache();
        return false;
    }
    g_shared = false;
    g_opener = getpid();
    return true;
}

void DoneCache() {
    // Only the process that opened the store ends it; a worker that ended
    // it would pull the heaps from under the others.
    if (g_open && getpid() != g_opener)
        return;
    restore_memory_functions();
    closeSharedCache();
}

bool cache_is_open() {
    return g_open;
}

bool setSharedAllocation(bool on) {
    const bool previous = g_shared;
    g_shared = on;
    return previous;
}

bool sharedAllocation() {
    return g_shared;
}

void* allocateShared(std::size_t n) {
    if (!g_open)
        return nullptr;
    if (g_arena.active() && !g_arena.spilled() && g_cache.heap != nullptr)
        return g_arena.allocateShared(n);
    return sharedMalloc(n);
}

void place_load_blocks(xdoc::Placement (*place)(std::size_t n)) {
    if (g_arena.active())
        g_arena.setPlacement(place);
}

void decide_load_blocks(bool written) {
    if (g_arena.active())
        g_arena.decide(written);
}

bool is_shared_address(const void* p) {
    return in_shared_heap(p);
}

namespace {

// What verify_store_table checks of one entry the table or the key index
// names: a reference holds it, and no load or release is giving its memory
// back.
std::string check_named(const std::string& key, const void* entry) {
    const xdoc::HolderLedger rows = ledger();
    if (rows.references(entry) == 0)
        return key + " names an entry nobody holds";
    const xdoc::Arena* arena = xdoc::LoadArena::arena_of(entry);
    for (const xdoc::HolderRow* row = rows.begin(); row != rows.end(); ++row) {
        const xdoc::RowState state = xdoc::HolderLedger::state_of(*row);
        if (xdoc::HolderLedger::pid_of(*row) == 0 ||
            (state != xdoc::RowState::loading && state != xdoc::RowState::freeing))
            continue;
        if (row->entry == entry || (arena != nullptr && row->arena == arena))
            return key + " names an entry whose memory a load or release gives back";
    }
    return "";
}

struct TableCheck {
    xmlHashTable* table;
    std::string problem;
};

}  // namespace

std::string verify_store_table() {
    if (!store_usable())
        return "the store is not open";
    CriticalSection tableLock(kTableLock);
    xmlHashTable* table = tableLock.held() ? current_table() : nullptr;
    if (table == nullptr)
        return "the table cannot be had";
    CriticalSection refLock(kRefLock);
    if (!refLock.held())
        return "the reference-count lock cannot be taken";
    TableCheck check{table, ""};
    xmlHashScan(
        table,
        [](void* payload, void* data, const xmlChar* name) {
            auto* c = static_cast<TableCheck*>(data);
            if (c->problem.empty() && name != nullptr)
                c->problem = check_named(reinterpret_cast<const char*>(name), payload);
        },
        &check);
    const xdoc::KeyIndex index(&g_cache.header->index);
    if (!check.problem.empty() || !index.mirrors(g_cache.header->tableSerial))
        return check.problem;  // an index mirroring no table is built anew before use
    index.each(
        [](const char* key, const void* entry, void* data) {
            auto* c = static_cast<TableCheck*>(data);
            const void* named = xmlHashLookup(c->table, reinterpret_cast<const xmlChar*>(key));
            if (c->problem.empty() && named != entry)
                c->problem = std::string(key) + " is filed in the key index with another entry";
        },
        &check);
    return check.problem;
}

std::string verify_shared_heap() {
    if (!g_open)
        return "the store is not open";
    CriticalSection lock(kHeapLock);
    return lock.held() ? g_cache.heap->verify() : "the heap lock cannot be taken";
}

unsigned shared_heap_generation() {
    return g_open ? __atomic_load_n(&g_cache.header->heap.generation, __ATOMIC_ACQUIRE) : 0;
}

std::uint64_t shared_heap_used() {
    if (!g_open)
        return 0;
    CriticalSection lock(kHeapLock);
    return lock.held() ? g_cache.heap->used() : 0;
}

unsigned shared_heap_count() {
    return g_open ? __atomic_load_n(&g_cache.header->heap.heapCount, __ATOMIC_ACQUIRE) : 0;
}

std::uint64_t give_free_store_pages() {
    if (!store_usable() || g_cache.heap->unreturned() == 0)
        return 0;
    CriticalSection lock(kHeapLock);
    return lock.held() ? g_cache.heap->giveFreedPagesBack() : 0;
}

std::uint64_t shared_heap_resident() {
    if (!g_open)
        return 0;
    // mincore reports the pages the shared memory holds, not only those this
    // process touched.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t length = std::size_t{shared_heap_count()} * xdoc::kHeapLength;
    std::vector<unsigned char> pages((length + page - 1) / page);
    if (mincore(reinterpret_cast<void*>(xdoc::kHeapBase), length, pages.data()) != 0)
        return 0;
    std::uint64_t resident = 0;
    for (unsigned char p : pages) resident += p & 1;
    return resident * page;
}

bool run_inside_store_lock(StoreLock lock, void (*body)(void*), void* context) {
    if (!g_open)
        return false;
    CriticalSection outer(lock == StoreLock::heap ? kHeapLock : kTableLock);
    if (!outer.held())
        return false;
    if (lock == StoreLock::heap || lock == StoreLock::table) {
        body(context);
        return true;
    }
    CriticalSection inner(kRefLock);
    if (!inner.held())
        return false;
    if (lock == StoreLock::table_change) {
        TableChange change;
        body(context);
        return true;
    }
    body(context);
    return true;
}

void set_store_lookup_pause(void (*pause)(LookupStep)) {
    g_lookupPause = pause;
}

void set_store_chunk_pause(void (*pause)(ChunkStep)) {
    g_chunkPause = pause;
}

void set_store_publish_pause(void (*pause)(PublishStep)) {
    g_publishPause = pause;
}

int store_ledger_rows() {
    if (!store_usable())
        return -1;
    CriticalSection refLock(kRefLock);
    if (!refLock.held())
        return -1;
    int rows = 0;
    const xdoc::HolderLedger ledger = ::ledger();
    for (const xdoc::HolderRow* row = ledger.begin(); row != ledger.end(); ++row)
        rows += xdoc::HolderLedger::pid_of(*row) != 0 ? 1 : 0;
    return rows;
}

std::string cache_key(CacheKind kind, const std::string& path) {
    return (kind == CacheKind::xsl ? "xsl:" : "xml:") + path;
}

namespace {

// A lookup in the table itself, under the table and reference-count locks;
// the entry found comes with a reference for this process.
KXCPSharedCacheEntry* lookup_in_table(const std::string& key) {
    CriticalSection tableLock(kTableLock);
    xmlHashTable* table = tableLock.held() ? current_table() : nullptr;
    if (table == nullptr)
        return nullptr;
    const xmlChar* name = reinterpret_cast<const xmlChar*>(key.c_str());
    auto* entry = static_cast<KXCPSharedCacheEntry*>(xmlHashLookup(table, name));
    if (entry == nullptr)
        return nullptr;
    CriticalSection refLock(kRefLock);
    if (!refLock.held())
        return nullptr;
    (void)table_index(table);  // built anew here when stale, for the next lookups
    if (!take_reference(entry)) {
        sweep_ledger(table);  // rows of ended processes make room (and may end the entry)
        entry = static_cast<KXCPSharedCacheEntry*>(xmlHashLookup(table, name));
        if (entry == nullptr || !take_reference(entry)) {
            if (entry != nullptr)
                log_ledger_full();
            return nullptr;
        }
    }
    return entry;
}

}  // namespace

KXCPSharedCacheEntry* lookupCacheEntry(const std::string& key, bool view) {
    if (!store_usable())
        return nullptr;
    struct ViewOnLookup {
        bool before = g_viewOnLookup;
        ~ViewOnLookup() { g_viewOnLookup = before; }
    } restore;
    g_viewOnLookup = view;
    bool known = false;
    if (KXCPSharedCacheEntry* entry = lookup_indexed(key, &known))
        return entry;
    if (known)
        return nullptr;
    KXCPSharedCacheEntry* entry = lookup_in_table(key);
    if (entry != nullptr)
        view_privately(entry);  // outside the locks: held, the entry stays
    return entry;
}

void viewCacheEntry(const KXCPSharedCacheEntry* entry) {
    if (entry != nullptr && store_usable() && in_shared_heap(entry))
        make_view(entry);
}

int releaseCacheEntry(const std::string& key, KXCPSharedCacheEntry* entry, bool drop) {
    if (entry == nullptr)
        return -1;
    if (!store_usable() || !in_shared_heap(entry))  // nothing can find the entry
        return --entry->m_refs;
    // This process's row of the entry is found without the locks, as
    // keep_taken finds it: only this process writes its rows (a sweep ends
    // rows of ended processes alone), so the row and its count stay what
    // they are read here.
    xdoc::HolderRow* own = ledger().holding(xdoc::this_process(), entry);
    if (own == nullptr)
        return -1;  // not held by this process: not its to release
    // Its last reference: the private view goes back to shared before the
    // locks are taken, as remapping a document's pages takes milliseconds
    // and every locked lookup, load and release waits for these locks. The
    // entry stays held meanwhile, so none of its memory is reused.
    if (__atomic_load_n(&own->count, __ATOMIC_RELAXED) == 1 && !share_view(entry))
        return -1;  // still seen privately: held until the process ends
    // The last reference goes and the key lets go of the entry in one
    // section of the reference-count lock (inside the table lock), which
    // every lookup takes: none finds an entry that is about to be freed.
    // Without the locks nothing is released: the reference stays in the
    // ledger until this process ends.
    CriticalSection tableLock(kTableLock);
    xmlHashTable* table = tableLock.held() ? current_table() : nullptr;
    if (!tableLock.held())
        return -1;
    CriticalSection refLock(kRefLock);
    if (!refLock.held())
        return -1;
    xdoc::HolderLedger rows = ledger();
    if (own->count > 1) {
        --own->count;
        const std::uint64_t count = rows.references(entry);
        if (drop) {
            entry->setTime(-1);  // the other holders load the file again
            unpublish(table, key, entry);
        }
        return static_cast<int>(count);
    }
    const std::uint64_t others = rows.references(entry, own);
    const xmlChar* name = reinterpret_cast<const xmlChar*>(key.c_str());
    if (others != 0 && !drop && table != nullptr && xmlHashLookup(table, name) == entry) {
        xdoc::HolderLedger::clear(own);  // still published, and held by others
        return static_cast<int>(others);
    }
    // The entry leaves the table; its end waits for references lookups
    // without the lock may be taking (end_entries).
    if (drop)
        entry->setTime(-1);  // the other holders load the file again
    unpublish(table, key, entry);
    // At 0 the row is freeing: freeCacheEntry gives the memory back and ends
    // it. An abandoned row counts as the reference it still is.
    return static_cast<int>(end_entries(rows, {own}).front());
}

void dropCacheEntry(const std::string& key, KXCPSharedCacheEntry* entry) {
    if (entry == nullptr || !store_usable() || !in_shared_heap(entry))
        return;
    // Under the table lock, as every change of a published entry: a store
    // compares time stamps under it. Without the lock the entry stays as it
    // is (its holders see the changed file themselves).
    CriticalSection tableLock(kTableLock);
    if (!tableLock.held())
        return;
    xmlHashTable* table = current_table();
    CriticalSection refLock(kRefLock);  // the key index changes with the table
    if (!refLock.held())
        return;
    entry->setTime(-1);  // its other holders load the file again
    unpublish(table, key, entry);
}

namespace {

// Whether entry may replace held in the table: a newer modification time,
// or within the same second another stamp of a later load (a file edited
// several times a second). A second load of the same stamp never replaces
// the first (it is freed; at level 2 the first version stays).
bool supersedes(const KXCPSharedCacheEntry* entry, const KXCPSharedCacheEntry* held) {
    if (entry->getTime() != held->getTime())
        return entry->getTime() > held->getTime();
    return entry->stamp() != held->stamp() && entry->loaded() > held->loaded();
}

void publish_pause(PublishStep step) {
    if (g_publishPause != nullptr)
        g_publishPause(step);
}

// Turns the running load's row into the publisher's reference of entry
// (its arena stays named by the row), or back into the load's row.
void hold_load_row(xdoc::HolderRow* row, const KXCPSharedCacheEntry* entry) {
    row->entry = entry;
    row->count = 1;
    xdoc::HolderLedger::set_state(row, xdoc::RowState::holding);
    g_loadRow = nullptr;  // the entry's now
}

void resume_load_row(xdoc::HolderRow* row) {
    xdoc::HolderLedger::set_state(row, xdoc::RowState::loading);
    row->entry = nullptr;
    row->count = 0;
    g_loadRow = row;
}

// Publishes entry under the table and reference-count locks (see
// storeCacheEntry). The publisher holds the entry's first reference, and
// its row says so before the table or the key index names the entry: a
// process killed at any step of the change leaves a holding row, which the
// next sweep counts as the dead process's reference and releases the
// ordinary way (the entry goes on with whoever took it meanwhile, or
// leaves the table and gives its arena back when nobody did). A row still
// loading never names an entry the table names, so a sweep that gives a
// dead load's arena back frees nothing published. A death inside the
// hash's change has the table made anew from the key index, which does not
// name the entry yet (its row then frees it).
int publish(const std::string& key, KXCPSharedCacheEntry* entry) {
    CriticalSection tableLock(kTableLock);
    xmlHashTable* table = tableLock.held() ? current_table() : nullptr;
    if (table == nullptr)
        return -1;
    const xmlChar* name = reinterpret_cast<const xmlChar*>(key.c_str());
    const auto* held = static_cast<const KXCPSharedCacheEntry*>(xmlHashLookup(table, name));
    if (held != nullptr && !supersedes(entry, held))
        return -1;
    CriticalSection refLock(kRefLock);
    if (!refLock.held())
        return -1;
    // The load's row turns into the first reference; an entry made outside
    // a load takes a row of its own.
    xdoc::Arena* arena = xdoc::LoadArena::arena_of(entry);
    xdoc::HolderRow* row = g_loadRow;
    const bool loadRow = row != nullptr && arena != nullptr && row->arena == arena;
    if (!loadRow) {
        xdoc::HolderLedger rows = ledger();
        row = rows.claim(xdoc::this_process(), xdoc::RowState::holding, entry, arena, 1);
        if (row == nullptr) {
            sweep_ledger(table);
            row = rows.claim(xdoc::this_process(), xdoc::RowState::holding, entry, arena, 1);
        }
        if (row == nullptr) {
            log_ledger_full();
            return -1;
        }
    }
    xdoc::KeyIndex index = table_index(table);
    publish_pause(PublishStep::claimed);
    if (loadRow)
        hold_load_row(row, entry);
    publish_pause(PublishStep::held);
    SharedAllocationGuard shared;
    int stored;
    {
        TableChange change;
        stored = xmlHashUpdateEntry(table, name, entry, nullptr);
        publish_pause(PublishStep::changing);
    }
    if (stored != 0) {
        if (loadRow)
            resume_load_row(row);  // the caller frees the load with its row
        else
            xdoc::HolderLedger::clear(row);
        return stored;
    }
    publish_pause(PublishStep::hashed);
    index.put(key.c_str(), entry);
    publish_pause(PublishStep::indexed);
    return stored;
}

}  // namespace

int storeCacheEntry(const std::string& key, KXCPSharedCacheEntry* entry) {
    if (entry == nullptr || !store_usable())
        return -1;
    const int stored = publish(key, entry);
    if (stored != 0)
        return stored;
    // The load is over for its waiters, who take the entry now. Outside
    // the locks: remapping a large document's pages takes a while, and the
    // entry stays whatever others do now (this process holds it).
    endCacheLoad(key);
    view_privately(entry);
    return stored;
}

void begin_store_request() {
    g_cutOff = false;
    g_spillLogged = false;
    g_ledgerLogged = false;
}

bool store_cut_off() {
    return g_cutOff;
}

bool open_load_arena(std::size_t written) {
    if (!store_usable() || g_cutOff)
        return false;
    if (g_arena.active()) {
        // A load started inside another one (none does today) allocates from
        // the outer arena, whose row and chunks stay the outer load's: it is
        // never published (load_arena_whole) and its close leaves the outer
        // arena open; the request then goes on without the store.
        ++g_innerLoads;
        return true;
    }
    g_innerLoads = 0;
    g_loadRow = reserve_load_row();
    if (g_loadRow == nullptr) {
        g_cutOff = true;  // each cause has its record
        return false;
    }
    if (!g_arena.open(&g_chunks, written)) {
        xdoc::HolderLedger::clear(g_loadRow);
        g_loadRow = nullptr;
        g_cutOff = true;
        log_store_full();
        return false;
    }
    return true;
}

bool load_arena_whole() {
    return !g_arena.active() || (!g_arena.spilled() && g_innerLoads == 0);
}

void close_load_arena(bool keep) {
    if (!g_arena.active())
        return;
    if (g_innerLoads > 0) {
        --g_innerLoads;
        if (!g_cutOff) {
            g_cutOff = true;
            KXCP_ERROR() << "a load started inside another load is not kept in the store; it "
                            "is loaded for this request alone."
                         << std::endl;
        }
        return;
    }
    const bool spilled = g_arena.spilled();
    xdoc::Arena* arena = g_arena.close(keep);
    if (keep)
        return;  // the row goes when the entry is published or freed
    give_back(g_loadRow != nullptr && g_loadRow->arena == arena ? g_loadRow : nullptr, arena,
              nullptr);
    g_loadRow = nullptr;
    if (spilled) {
        g_cutOff = true;
        log_store_full();
    }
}

void freeCacheEntry(KXCPSharedCacheEntry* entry) {
    if (entry == nullptr)
        return;
    // The base part only: the document's own destructor would free it.
    entry->KXCPSharedCacheEntry::~KXCPSharedCacheEntry();
    if (!in_shared_heap(entry)) {
        ::operator delete(entry);
        return;
    }
    // An entry whose last reference went (its row is freeing), or one never
    // published (its load's row); an entry with no row frees only itself.
    xdoc::Arena* arena = xdoc::LoadArena::arena_of(entry);
    xdoc::HolderRow* row = ledger().pending(xdoc::this_process(), entry, arena);
    give_back(row, arena, arena == nullptr ? entry : nullptr);
}

int cache_entry_references(const KXCPSharedCacheEntry* entry) {
    if (entry == nullptr)
        return -1;
    if (!store_usable() || !in_shared_heap(entry))
        return entry->m_refs;
    CriticalSection refLock(kRefLock);
    return refLock.held() ? static_cast<int>(ledger().references(entry)) : -1;
}

std::size_t cache_entry_written(const KXCPSharedCacheEntry* held) {
    if (held == nullptr || !store_usable() || !in_shared_heap(held))
        return 0;
    const xdoc::Arena* arena = xdoc::LoadArena::arena_of(held);
    return arena != nullptr ? xdoc::LoadArena::written_length(arena) : 0;
}

void destroyCacheEntry(KXCPSharedCacheEntry* entry) {
    if (in_shared_heap(entry)) {
        freeCacheEntry(entry);
        return;
    }
    delete entry;
    // A document loaded for one request alone (the store had no room) is
    // thousands of small blocks: the pages they leave free go back to the
    // system, or a worker serving many such requests keeps growing.
    if (store_usable())
        give_free_heap_pages();
}
