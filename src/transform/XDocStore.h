// What the shared document store's files share (XDocCache.cpp, the store;
// XDocSweep.cpp, the ledger sweep; XDocClaims.cpp, the load claims;
// XDocLayout.cpp, the layout printed for tools): the segment's layout, the
// process's attachment, the locks and the few steps more than one of them
// takes. Internal to the store: nothing outside src/transform/XDoc*.cpp
// includes it.
//
// The store's state is plain data with no destructor (see XDocCache.cpp),
// defined once in XDocCache.cpp. Its locks nest in one order (table, then
// reference counts, then heap); what the functions below require of the
// caller is said with each.
#pragma once

#include <libxml/hash.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "transform/XDocArena.h"
#include "transform/XDocHeap.h"
#include "transform/XDocHolders.h"
#include "transform/XDocIndex.h"

namespace xdoc::store {

enum : unsigned short { kHeapLock = 0, kTableLock = 1, kRefLock = 2, kLockCount = 3 };
constexpr unsigned kClaims = 64;
constexpr unsigned kWaiterPlaces = 64;  // CacheOptions::waiters is bounded by it
// Rows of the holder ledger: one per process and entry it holds (or load it
// runs), so room for some hundreds of files in each of some dozens of
// processes. A process that finds no row serves its request locally.
constexpr std::uint32_t kHolderRows = 16384;

// A key some process is loading: the key's hash, the loader's pid (0: a
// free slot), the moment (CLOCK_MONOTONIC, ns) after which its waiters stop
// waiting whatever the loader does, and the loader's last sign of progress
// (same clock; written by the loader alone, without a lock).
struct LoadClaim {
    std::uint64_t key;
    pid_t pid;
    std::int64_t deadline;
    std::int64_t progress;
    std::int64_t made;   // when it was claimed (a request that came before sees its load)
    std::uint64_t seen;  // stamp_key of the file as its request saw it (0: none)
};

// The records that may name the heap's block in doubt (XDocHeap.h) while a
// chunk moves between the heap and a load arena (XDocArena.h): the row of
// the arena's owner (a load's row, or the row whose release runs; it names
// the first chunk) and the arena (its list names the other chunks). Written
// inside the heap lock, before any block is in doubt; cleared as it is left.
struct ChunkMove {
    xdoc::HolderRow* row;
    const xdoc::Arena* arena;
};

// The control block in the System V segment.
struct SharedCacheHeader {
    xmlHashTable* table;                // the document table, in the shared heap
    std::uint32_t tableGeneration;      // the heap generation the table was made in
    pid_t holders[kLockCount];          // the process inside each critical section
    LoadClaim claims[kClaims];          // guarded by the table lock
    pid_t waiters[kWaiterPlaces];       // processes waiting for claims (table lock)
    std::uint32_t rowsUsed;             // the holder ledger (XDocHolders.h), guarded
    xdoc::HolderRow rows[kHolderRows];  // by the reference-count lock
    xdoc::HeapControl heap;
    std::uint32_t tableSerial;  // changes with each new table (table lock; never 0 once made)
    xdoc::KeyIndexData index;   // the table's keys (XDocIndex.h), reference-count lock
    ChunkMove move;             // the records of the heap's block in doubt (heap lock)
    pid_t tableChange;          // the process inside a change of the table's hash (table lock)
};

// One process's attachment to the store.
struct KXCPLocalCachePrototype {
    int fd = -1;     // heap file; holds the store's lock
    int semId = -1;  // the three locks
    int shmId = -1;  // segment (marked for removal once attached)
    SharedCacheHeader* header = nullptr;
    xdoc::SharedHeap* heap = nullptr;
    unsigned heaps = 0;  // size of the reserved range, 0 when none
};

extern KXCPLocalCachePrototype g_cache;
extern xdoc::HolderRow* g_loadRow;  // the row of this process's running load

// Whether this process has the store open (its segment attached).
bool store_usable();

// Takes one lock within the wait bound (a holder that died inside is
// recovered from first); false, and this process cut off from the store
// for the rest of its request, when it cannot be had. sem_leave gives it
// back (SEM_UNDO does it for a process that dies holding it).
bool sem_enter(unsigned short lock);
void sem_leave(unsigned short lock);

// One lock for a scope; held() is false when it could not be taken, and the
// guarded operation must then not run.
class CriticalSection {
public:
    explicit CriticalSection(unsigned short lock) : m_lock(lock), m_held(sem_enter(lock)) {}
    ~CriticalSection() {
        if (m_held)
            sem_leave(m_lock);
    }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    bool held() const { return m_held; }

private:
    unsigned short m_lock;
    bool m_held;
};

// The document table, made anew when a dead process left it half-updated
// or the heap holding it was retired; null when it cannot be made. The
// caller holds the table lock.
xmlHashTable* current_table();

// Load claims (XDocClaims.cpp): takes the bounds of CacheOptions for this
// process's claims and waits (InitCache); marks this process's claim of its
// running load with the time (the load goes on).
void open_claims(int loadWait, int loadLimit, unsigned waiters);
void note_load_progress();

// The holder ledger in the segment (XDocHolders.h).
xdoc::HolderLedger ledger();

// Gives back what a loading or freeing row stands for (the arena, or the
// entry's own block) and then the row, inside the heap lock; false (the row
// kept) when the lock cannot be had. See XDocCache.cpp.
bool give_back(xdoc::HolderRow* row, xdoc::Arena* arena, void* block);

// The key index of table, built anew from it when it mirrors another table
// or none. The caller holds the table and reference-count locks.
xdoc::KeyIndex table_index(xmlHashTable* table);

// The table-change mark around a change of the table's hash (the caller
// holds the table lock): a process that dies inside leaves the hash
// half-changed (recover_table).
class TableChange {
public:
    TableChange() {
        __atomic_store_n(&g_cache.header->tableChange, getpid(), __ATOMIC_RELAXED);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~TableChange() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        __atomic_store_n(&g_cache.header->tableChange, 0, __ATOMIC_RELAXED);
    }
    TableChange(const TableChange&) = delete;
    TableChange& operator=(const TableChange&) = delete;
};

}  // namespace xdoc::store
