// The shared document store: parsed XML documents and compiled stylesheets
// that every process of the daemon uses, loaded once.
//
// The first process opens the store with InitCache before any worker is
// forked; workers inherit it (the heap mappings at the same addresses, the
// semaphores, the replaced libxml2 memory functions). Its parts:
//
//   - the shared heap (XDocHeap.h): 32 MiB heaps at fixed addresses in one
//     range of shared memory (never a disk file), mapped whole before any
//     worker is forked;
//   - a System V segment holding SharedCacheHeader (the allocator's free
//     lists and the address of the document table);
//   - the document table: a libxml2 hash table in the shared heap from a
//     key (cache_key: the kind, then the path) to an entry
//     (KXCPSharedCacheEntry) in the shared heap, and its key index in the
//     segment (XDocIndex.h), by which lookups find an entry without any
//     lock;
//   - the holder ledger in the segment (XDocHolders.h): which process
//     holds which entry how often, and which load it runs; an entry's
//     reference count is its rows, so what a killed process held goes back
//     at the next sweep;
//   - three System V semaphores: heap, table, reference counts (the
//     ledger); every wait has a deadline, and a process that died inside a
//     critical section is found out by the next one in (its pid is still in
//     the section's holder mark): a half-updated heap has its lists rebuilt
//     from its blocks, a half-updated table is made anew;
//   - load claims: one process loads a key the others miss, the others
//     wait for its published entry while the loader makes progress (it
//     marks the claim at each chunk and 1024th block); once the mark is
//     older than the load wait, all waiters of the stuck loader go on at
//     once, and a stopped loader's claim is taken over at once. Once the
//     loader has shown no progress for half a second only
//     a few processes wait on; the others load for their request alone,
//     so waiting never holds every worker;
//   - libxml2's memory functions: allocations go to the shared heap while
//     this process's shared-allocation flag is set (SharedAllocationGuard);
//     frees and reallocations go by address (a block inside the reserved
//     range belongs to the shared heap, any other to the C library).
//
// Published documents are never changed; a newer version of a file is
// published as a new entry. What libxml2 and libxslt write into a document
// while they use it (their caches in compiled stylesheets) stays in the
// writing process: a process sees the documents it holds through a private,
// copy-on-write view of their memory (XDocViews.cpp): the data pages of
// their arena's chunks that those writes reach; the chunks' header pages, with what other
// processes write (the heap's tags, the entry's time stamp), stay shared. Each document lies in the
// arena of its load (XDocArena.h), which goes back to the heap when the document's last holder
// releases its entry (superseded or dropped entries included), or, when the last holders ended
// without releasing it, at the next sweep of the ledger: at the next load, and when the table is
// made anew.
//
// Files, in the store's directory (default /var/opt/qor/hb/ipc):
// "KXCPCON_XsltCache.shm" gives the segment's key and is the store's lock
// (it holds no data); "KXCPCON_XsltCache.mutex" gives the semaphores' key.
// Both mode 0600. The first process holds an exclusive lock on the .shm file
// for the life of the store (its workers share it): a second daemon is
// refused instead of rebuilding the store under the first one.
//
// Cache policies (NoCacheTraits, KXCPSharedCacheTraits, CacheCheckTraits)
// are the document caches' only way to the store. The shared ones act as
// NoCacheTraits while the store is not open (a reload that raises the cache
// level from 0 finds no store: caching then stays process-local).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <new>
#include <string>

#include "transform/XDocArena.h"
#include "transform/XDocHeap.h"
#include "transform/utils.h"

// ---------------------------------------------------------------------------
// Life cycle

struct CacheOptions {
    std::string directory = "/var/opt/qor/hb/ipc";
    unsigned heaps = xdoc::kDefaultHeaps;  // size of the heaps' range
    int lockWait = 2000;                   // ms a lock is waited for at most
    int loadWait = 3000;    // ms another process's load is waited for without progress
    int loadLimit = 20000;  // ms another process's load is waited for at most
    unsigned waiters = 4;   // processes that may wait for loads of others at once
};

// Opens the store in this process (the first process, before any fork):
// takes the heap file's lock, creates the semaphores, reserves the address
// range, builds the segment, heap 0 and the table, installs the memory
// functions. True when the store is open (also when it already was); each
// failure is one error record on mainLog and leaves nothing behind.
bool InitCache();
bool InitCache(const CacheOptions& options);
// Ends the store in this process: unmaps the heaps, removes the segment and
// the semaphore set, gives libxml2 its own memory functions back and
// releases the lock. Called by the session leader after its workers ended.
void DoneCache();
// Whether this process has the store open.
bool cache_is_open();
// <directory>/KXCPCON_XsltCache.<suffix> of the store's directory.
std::string cache_file_path(const std::string& suffix);

// ---------------------------------------------------------------------------
// Shared allocation

// Sets this process's shared-allocation flag; returns its previous value.
// Without an open store the flag is kept but has no effect.
bool setSharedAllocation(bool on);
bool sharedAllocation();

// Sets the flag for a scope and restores the previous value when it ends.
class SharedAllocationGuard {
public:
    explicit SharedAllocationGuard(bool on = true) : m_saved(setSharedAllocation(on)) {}
    ~SharedAllocationGuard() { setSharedAllocation(m_saved); }
    SharedAllocationGuard(const SharedAllocationGuard&) = delete;
    SharedAllocationGuard& operator=(const SharedAllocationGuard&) = delete;

private:
    bool m_saved;
};

// A block of the shared heap whatever the flag; null without a store.
void* allocateShared(std::size_t n);
// Whether p lies in the store's reserved address range (the shared heap).
// A tree there is shared: never change or free it; copy it to change it.
bool is_shared_address(const void* p);
// For the rest of the running load (none: nothing): each block lies in the
// region place names for its size (xdoc::Placement), and a private view of
// the document covers only the written ones (the blocks that running the
// document writes into; see XDocViews.cpp).
void place_load_blocks(xdoc::Placement (*place)(std::size_t n));
// The running load's undecided blocks are written ones (written) or plain
// ones (xdoc::LoadArena::decide); nothing without a running load.
void decide_load_blocks(bool written);
// Checks the shared heap's invariants under its lock (see
// xdoc::SharedHeap::verify); empty when they hold. Diagnostics and tests.
std::string verify_shared_heap();
// Checks, under the table and reference-count locks, that every entry the
// document table and its key index name is held by a reference and is not
// being given back by a load or a release, and that the index files each
// key with the table's entry; empty when they hold. Diagnostics and tests.
std::string verify_store_table();
// The heap's generation: how often heaps were retired. Diagnostics, tests.
unsigned shared_heap_generation();
// Bytes of the shared heap's blocks in use, and the heaps formatted so far.
// Diagnostics, tests.
std::uint64_t shared_heap_used();
unsigned shared_heap_count();
// Gives the memory of the store's free blocks back to the system. Loads
// and releases keep the pages they free for the loads that follow (taken
// again, they cost no fault in any process and no zeroing): an idle worker
// gives them back. Answers the bytes freed since the last time (0, and no
// lock taken, when none were).
std::uint64_t give_free_store_pages();
// Bytes of the heaps' range that hold memory (pages written and not given
// back), whichever process wrote them. Diagnostics, tests.
std::uint64_t shared_heap_resident();
// Runs body inside the critical section of the heap lock, of the table
// lock, or of the reference-count lock (inside the table lock, as a load's
// start and a publish take it), or inside a change of the table's hash
// (both locks, and the mark a publish or removal sets around it); false
// when a lock cannot be had. For tests that stop or kill a process inside.
enum class StoreLock { heap, table, references, table_change };
bool run_inside_store_lock(StoreLock lock, void (*body)(void*), void* context);
// Has each lookup without the lock call pause when it found its entry in
// the key index (found), and after it claimed its taking row, before it
// reads the index again (taking); null: none. For tests that stop, kill or
// slow a lookup there.
enum class LookupStep { found, taking };
void set_store_lookup_pause(void (*pause)(LookupStep));
// Has each step of a chunk's move between the heap and a load arena call
// pause inside the heap lock: a chunk taken and not yet named by the
// arena's records (taken), named by them (named), no longer named and not
// yet given (unnamed), given (given); null: none. For tests that kill a
// load or a release there.
enum class ChunkStep { taken, named, unnamed, given };
void set_store_chunk_pause(void (*pause)(ChunkStep));
// Has each publish call pause inside the table and reference-count locks:
// its row found, before it turns into the entry's reference (claimed); the
// row turned, before the table changes (held); inside the change of the
// table's hash, the entry in it (changing); after the change, before the
// key index names the entry (hashed); after that (indexed); null: none.
// For tests that kill a publish there.
enum class PublishStep { claimed, held, changing, hashed, indexed };
void set_store_publish_pause(void (*pause)(PublishStep));
// The layout of the store's segment, one "name value" a line (offsets and
// sizes in bytes, row states, lock numbers): for tools that read a running
// store's segment from outside (qorhb-store-layout prints it).
std::string store_segment_layout();
// Rows of the holder ledger in use (of any state); -1 without the lock.
// Diagnostics and tests.
int store_ledger_rows();

// ---------------------------------------------------------------------------
// Entries and the document table

// What a key names; part of the key, so a stylesheet and a document read
// from one file never meet in the table.
enum class CacheKind { xsl, xml };
// "xsl:<path>" or "xml:<path>".
std::string cache_key(CacheKind kind, const std::string& path);

// The records of the table (a reference count, the file's time stamp and
// the document; DocumentCache.h). Entries of the shared policies live in
// the shared heap and are reached from every process, their dispatch
// pointer included: all processes run one program image.
class KXCPSharedCacheEntry;

// The entry stored under key with one more reference of this process, or
// null (none, no store, or no row of the ledger left). The search and the
// new reference are one step for all processes; it takes no lock when the
// key index answers, else the table and the reference-count lock.
// With view false the entry is not yet seen through this process's
// private view (viewCacheEntry): a caller that may find the version too
// old maps nothing for it.
KXCPSharedCacheEntry* lookupCacheEntry(const std::string& key, bool view = true);
// Has this process see a held entry through its private copy-on-write
// view (once); what libxml2 and libxslt write into the document while this
// process runs it stays its own.
void viewCacheEntry(const KXCPSharedCacheEntry* entry);
// Gives one of this process's references back and returns the remaining
// count of all processes; -1 for null, and when nothing was released (this
// process holds no reference, or a lock could not be had: the reference
// then goes back when the process ends). At 0, or with drop, the key stops
// naming the entry (when it still does): no process finds it again; a
// dropped entry that others still hold gets the time stamp -1 in the same
// step, so they load the file again. At 0 the caller ends it with
// freeCacheEntry.
int releaseCacheEntry(const std::string& key, KXCPSharedCacheEntry* entry, bool drop);
// Marks entry as no longer valid (time stamp -1) and, when key still
// names it, stops key from naming it, without giving up a reference.
void dropCacheEntry(const std::string& key, KXCPSharedCacheEntry* entry);
// Publishes entry under key, with its first reference held by this
// process: 0, or -1 when the table holds an entry for the key that is as
// new or newer (by time stamp; of one second, a version of the same stamp
// or of a later load), or without a store (or a row for it).
int storeCacheEntry(const std::string& key, KXCPSharedCacheEntry* entry);
// Load claims: what claimCacheLoad found.
enum class LoadClaimResult {
    claimed,      // this process loads the key (and calls endCacheLoad)
    published,    // the table holds an entry for the key: look it up
    busy,         // another live process is loading it (loader: its pid);
                  // this process may wait (it may hold a waiter's place:
                  // endCacheWait)
    crowded,      // another process is loading it without progress of
                  // late, and the waiters' places are all taken: load it
                  // for this request alone
    unavailable,  // the store cannot be had in time
};
// What a caller's load must be as new as: the moment its request came and
// stamp_key of its file as it saw it then (0: files are not followed).
struct ClaimWant {
    std::int64_t arrival = 0;
    std::uint64_t seen = 0;
};
// A short key of a file's stamp; never 0 for a file that exists.
inline std::uint64_t stamp_key(const file_stamp& stamp) {
    if (stamp.mtime == -1)
        return 0;
    std::uint64_t key = static_cast<std::uint64_t>(stamp.mtime);
    const std::uint64_t parts[] = {static_cast<std::uint64_t>(stamp.nsec),
                                   static_cast<std::uint64_t>(stamp.size),
                                   static_cast<std::uint64_t>(stamp.inode)};
    for (const std::uint64_t part : parts) key = key * 0x9E3779B97F4A7C15ULL + part;
    return key | 1;
}
// Under the table lock: an entry for key, or another process's claim, or
// this process's new claim. An entry loaded at superseded or before
// (a version too old for the caller; -1: none) does not count as one: the
// load claimed replaces it. A claim is held while its loader runs (not
// stopped by a signal or a debugger) and makes progress: until
// store_load_wait() after the loader's last mark, and store_load_limit()
// after it was made at most. Past that moment (until, for a busy claim)
// its waiters stop waiting and the next request takes the load over.
// Only a claim whose load will serve the caller counts (want: one begun
// after the caller's request came, or by a request that saw the file as
// the caller did): one of a file as it was before the caller saw it does
// not, and the caller claims a load of its own beside it. So a file is
// loaded once for each version requests saw. Without a store every
// caller loads.
LoadClaimResult claimCacheLoad(const std::string& key, pid_t* loader,
                               std::chrono::steady_clock::time_point* until,
                               std::int64_t superseded = -1, const ClaimWant* want = nullptr);
// Waits until another process's claim of key (loader: that process's
// claim; 0: any) ends (its loader publishes, fails or gives it up:
// the loader wakes its waiters; a claim taken over wakes them too) or until
// the moment given, whichever comes first (no lock).
void awaitCacheLoad(const std::string& key, pid_t loader,
                    std::chrono::steady_clock::time_point until);
// Gives this process's claim of key up (after publishing or failing).
void endCacheLoad(const std::string& key);
// Gives this process's waiter's place up (when it stops waiting).
void endCacheWait();

// Requests and the lock bound: a lock wait that runs out, or that finds the
// lock's holder stopped, cuts the process off from the store (no further
// lock is waited for, shared allocations fail at once) until the next
// begin_store_request.
void begin_store_request();
bool store_cut_off();
// The bounds of a wait for another process's load, in milliseconds: without
// progress of the loader, and in all.
int store_load_wait();
int store_load_limit();

// Load arenas (XDocArena.h). A load into the store runs inside an arena of
// its own, opened before the load's first allocation: open_load_arena
// answers false when the store has no room for it (the request is then cut
// off from the store). load_arena_whole tells whether everything the load
// allocated so far lies in its arena (true when no arena is open; false
// for a load started inside another, which stays in the outer arena and is
// never kept); written is what its written blocks are expected to take
// (cache_entry_written of the version it replaces). close_load_arena ends
// it: kept, the arena becomes the document's (freed with its entry); not
// kept, its memory goes back at once (one record when the load did not
// fit); an inner load's close leaves the outer arena open and cuts the
// request off from the store.
bool open_load_arena(std::size_t written = 0);
bool load_arena_whole();
void close_load_arena(bool keep);

// Ends an entry record of the shared heap: one whose last reference this
// process released, or one it never published. An entry made in a load's
// arena takes the arena with it.
void freeCacheEntry(KXCPSharedCacheEntry* entry);
// The references all processes hold of entry (the ledger's count; an entry
// of the process heap: its own); -1 for null or without the lock.
// Diagnostics and tests.
int cache_entry_references(const KXCPSharedCacheEntry* entry);
// What the written blocks of a held entry's load took (the written chunks
// of its arena): the length a load of its next version starts them in. 0
// for an entry outside the store or of an unsplit arena (no written chunk).
std::size_t cache_entry_written(const KXCPSharedCacheEntry* held);
// freeCacheEntry for an entry of the shared heap; an entry of the process
// heap (made while no store was open) is deleted with its document.
void destroyCacheEntry(KXCPSharedCacheEntry* entry);

// ---------------------------------------------------------------------------
// Cache policies of the store: classes of static operations over which the
// document caches are made (levels 2 and 1; NoCacheTraits, level 0, is in
// DocumentCache.h). isShared() says whether documents really are shared:
// false while no store is open, when these policies act as level 0 (the
// caller copies what it keeps, entries live in the process heap).

// One copy per file for all processes; a changed file is not noticed.
struct KXCPSharedCacheTraits {
    static constexpr bool kShared = true;  // keeps a map of document objects
    static LoadClaimResult claim(const std::string& key, std::int64_t superseded,
                                 const ClaimWant& want, pid_t* loader,
                                 std::chrono::steady_clock::time_point* until) {
        return claimCacheLoad(key, loader, until, superseded, &want);
    }
    static void await(const std::string& key, pid_t loader,
                      std::chrono::steady_clock::time_point until) {
        awaitCacheLoad(key, loader, until);
    }
    static void endLoad(const std::string& key) { endCacheLoad(key); }
    static void endWait() { endCacheWait(); }
    static bool isShared() { return cache_is_open(); }
    static bool setAllocation(bool on) { return cache_is_open() ? setSharedAllocation(on) : false; }
    static bool openArena(std::size_t written) {
        return cache_is_open() ? open_load_arena(written) : true;
    }
    static std::size_t writtenLength(const KXCPSharedCacheEntry* held) {
        return cache_entry_written(held);
    }
    static bool arenaWhole() { return load_arena_whole(); }
    static void closeArena(bool keep) { close_load_arena(keep); }
    static KXCPSharedCacheEntry* lookup(const std::string& key) { return lookupCacheEntry(key); }
    static KXCPSharedCacheEntry* peek(const std::string& key) {
        return lookupCacheEntry(key, false);
    }
    static void view(const KXCPSharedCacheEntry* entry) { viewCacheEntry(entry); }
    static file_stamp stampOf(const std::string&) { return {}; }
    static int store(const std::string& key, KXCPSharedCacheEntry* entry) {
        return cache_is_open() ? storeCacheEntry(key, entry) : 0;
    }
    static int release(const std::string& key, KXCPSharedCacheEntry* entry, bool drop) {
        return cache_is_open() ? releaseCacheEntry(key, entry, drop) : 0;
    }
    static void drop(const std::string& key, KXCPSharedCacheEntry* entry) {
        if (cache_is_open())
            dropCacheEntry(key, entry);
    }
    static void destroy(KXCPSharedCacheEntry* entry) { destroyCacheEntry(entry); }
    static bool isStale(const std::string&, const file_stamp&) { return false; }
    static void* allocate(std::size_t n) {
        return cache_is_open() ? allocateShared(n) : ::operator new(n, std::nothrow);
    }
};

// As KXCPSharedCacheTraits, and a file changed on disk (another stamp than
// the one taken before it was read) is loaded again.
struct CacheCheckTraits : KXCPSharedCacheTraits {
    static file_stamp stampOf(const std::string& path) { return get_file_stamp(path); }
    static bool isStale(const std::string& path, const file_stamp& stamp) {
        const file_stamp now = get_file_stamp(path);
        return now.mtime != -1 && now != stamp;
    }
};

// A new entry of type Entry made with Policy's memory (allocate: the shared
// heap, or the process heap while no store is open); null without memory.
template <class Entry, class Policy>
Entry* create_cache_entry() {
    void* memory = Policy::allocate(sizeof(Entry));
    return memory != nullptr ? new (memory) Entry : nullptr;
}
