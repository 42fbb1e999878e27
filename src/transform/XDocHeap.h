// The shared heap: the allocator of the shared document store.
//
// Documents and stylesheets in the store are trees of pointers that every
// process of the daemon follows, so every block must lie at the same address
// in every process, and the allocator's own bookkeeping must live in shared
// memory so that any process can allocate and free.
//
// Layout. The heap is a chain of heaps of kHeapLength bytes each; heap k
// lies at base + k * kHeapLength. The whole range is one shared mapping of
// memory (a memfd: never a disk file, no page is ever written back), sized
// sparse for every heap and mapped by the first process before any worker
// is forked. Every process therefore sees every heap, also one added after
// it was forked: nothing is ever mapped later. Memory is committed only
// where blocks are written. Each heap starts with a HeapInfo; the rest is
// tiled by blocks carrying boundary tags:
//
//     block + 0   previous distance (valid only while the preceding block
//                 is free; 0 for the first block of a heap)
//     block + 8   size word: size (multiple of 16) | kFree | kPrevInUse
//     block + 16  payload (16-byte aligned); in a free block the two links
//                 of its free list
//
// A used block's payload may run over the following block's previous
// distance word (it is needed only while the used block is free), so a
// block of size s carries s - 8 bytes. The top block of a heap, the part not
// yet handed out, is in no free list.
//
// Free lists live in SharedCacheHeader, in the store's System V segment:
// kBins bins of small blocks (one per 16-byte size class, 32 to 528 bytes;
// constant time through the bin bitmap), and one circular list of large
// blocks searched next-fit from a rover. Freeing merges with both
// neighbours; a block freed below the top goes back into the top.
//
// Page-aligned blocks (allocatePages) start at a page boundary and end at
// one: their first page holds their tags and what the caller keeps beside
// them (kPageLead bytes), the pages after it hold nothing of the heap, so
// a process may map those privately (the load arenas' data pages). Such a
// block is carved from a larger one whose front and end go back as free
// blocks; shrinking it to a page end keeps the next block's tags off its
// pages.
//
// Memory. The range is sparse: a page holds memory once a block on it is
// written. A freed block's whole pages go back (MADV_REMOVE: for shared
// memory DONTNEED would keep them), except the first one, which holds the
// block's tags and links; so does the unused end of a block shrunk in place.
//
// Repair. A process that dies while it changes the heap leaves the free
// lists half-updated, but the tags of every block are written in an order
// that keeps the blocks tiling each heap at every step (a split writes the
// upper block's tags before it shrinks the lower one, a free marks the
// block free before it merges it). repair() rebuilds the lists, the top and
// the counts from the tags alone, merging free neighbours; nothing is
// retired, no heap is added.
//
// The block in doubt. Between the moment a block is handed out and the
// moment its caller's records name it, and between the moment those records
// stop naming a block and its free, nothing but the lock holder knows of the
// block. The holder notes it as the block in doubt (setDoubt; allocate and
// allocatePages note the block they hand out before it counts as in use),
// and the note goes when the lock is left. After a death inside the lock the
// caller's recovery asks its records whether they name the block in doubt
// and, when they do not, frees the block in use that holds it (freeHolding),
// so a death at any step loses no block that a record can tell about.
//
// Retiring. A heap whose tags do not tile (memory written over) cannot be
// repaired: it is given up as it is (retireOne; retire() gives up every
// heap in use). No block of a retired heap is handed out again and frees no
// longer touch its tags (its documents stay readable for the processes that
// still hold them). Each heap counts its blocks in use; a free in a retired
// heap only lowers the count, and a retired heap whose count reaches 0 is
// formatted anew (its pages given back) and comes back into use, so a
// retirement loses no memory for good. The generation counts the
// retirements.
//
// Locking is the caller's: every operation of SharedHeap runs under the
// store's heap semaphore (or before any other process exists).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The address of heap 0. AddressSanitizer keeps its shadow memory at
// 0x7fff8000-0x8fff6fff, so sanitizer builds move the heaps into the upper
// half of the user address space, clear of its shadow and its allocator.
#ifndef QORHB_STORE_BASE
#if defined(__SANITIZE_ADDRESS__)
#define QORHB_STORE_BASE 0x500000000000ULL
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QORHB_STORE_BASE 0x500000000000ULL
#endif
#endif
#endif
#ifndef QORHB_STORE_BASE
#define QORHB_STORE_BASE 0x80000000ULL
#endif

namespace xdoc {

constexpr std::uintptr_t kHeapBase = QORHB_STORE_BASE;
constexpr std::size_t kHeapLength = 0x2000000;  // 32 MiB
constexpr unsigned kDefaultHeaps = 64;          // 2 GiB of address space
constexpr std::size_t kAlign = 16;
constexpr unsigned kBins = 32;
constexpr std::size_t kMinBlock = 32;                                // tags + two links
constexpr std::size_t kMaxSmall = kMinBlock + (kBins - 1) * kAlign;  // 528
constexpr std::size_t kPage = 4096;
// The payload of a page-aligned block up to its second page: the block's
// first page less its tags.
constexpr std::size_t kPageLead = kPage - 16;

// The links of a free block (and the heads of the free lists).
struct FreeLink {
    FreeLink* next;
    FreeLink* prev;
};

// The header at offset 0 of every heap.
struct HeapInfo {
    std::size_t length;      // kHeapLength
    std::size_t fileOffset;  // of this heap in the heap file
    std::uintptr_t top;      // address of the top block
    HeapInfo* base;          // this header's own address
    HeapInfo* next;          // the next heap of the chain, null for the last
    std::uint32_t index;     // k
    std::uint32_t retired;   // 1 while the heap is retired
    std::size_t live;        // blocks handed out and not freed
    std::size_t used;        // their bytes, tags included
};

// The first block of a heap, and the size of a new heap's top block (it
// ends 16 bytes before the end of the mapping, leaving room for the
// previous distance word of the block that never follows it).
constexpr std::size_t kFirstBlock = 64;
constexpr std::size_t kTopSize = kHeapLength - kFirstBlock - 16;
static_assert(sizeof(HeapInfo) <= kFirstBlock && kFirstBlock % kAlign == 0);

// The allocator's part of the store's control block (the segment).
struct HeapControl {
    HeapInfo* firstHeap;
    FreeLink* rover;  // where the next search of the large list begins
    FreeLink large;   // head of the circular list of large free blocks
    FreeLink bins[kBins];
    std::uint32_t bitmap;        // bit i set while bins[i] is not empty
    std::uint32_t heapCount;     // heaps in the chain
    std::uint32_t exhausted;     // the range ran out (recorded once)
    std::uint32_t retiredHeaps;  // heaps retired and not yet back in use
    std::uint32_t generation;    // retirements so far
    std::uint64_t used;          // bytes of the blocks in use, all heaps
    const void* doubt;           // the block in doubt (see above); null when none
    std::uint64_t unreturned;    // bytes freed since their pages were last given back
};

// The block size that serves a request of n bytes: n + 8 rounded up to 16,
// at least kMinBlock; 0 for n = 0 or a request no heap can hold.
std::size_t block_size(std::size_t n);
// The bin of a small block size.
inline unsigned bin_index(std::size_t size) {
    return static_cast<unsigned>(size / kAlign) - 2;
}

// The shared heap over its control block and the mapped range.
class SharedHeap {
public:
    // control: the allocator's control block in shared memory; heaps: the
    // number of heaps the range at kHeapBase holds (map_range).
    SharedHeap(HeapControl* control, unsigned heaps) noexcept
        : m_control(control), m_maxHeaps(heaps) {}
    // A freed block's pages are given back at once (the default), or kept
    // mapped for the blocks that reuse them until giveFreedPagesBack: a
    // page given back and written again costs a fault in every process
    // that reads it, and its zeroing. This process's choice.
    void keepFreedPages(bool keep) { m_keepFreed = keep; }
    // Gives the pages of every free block and of each heap's top back
    // (what freeing them at once would have); answers the bytes freed
    // since the last time, 0 (and no walk) when none were.
    std::uint64_t giveFreedPagesBack();
    std::uint64_t unreturned() const {
        return __atomic_load_n(&m_control->unreturned, __ATOMIC_RELAXED);
    }
    SharedHeap(const SharedHeap&) = delete;
    SharedHeap& operator=(const SharedHeap&) = delete;

    // Builds an empty control block and heap 0 (first process only).
    bool format();
    // Gives up every heap in use (see Retiring above) and starts a fresh
    // one; false when the range holds no further heap.
    bool retire();
    // After a process died inside the lock: rebuilds the lists, tops and
    // counts from the tags (see Repair above); a heap whose tags do not tile
    // is retired alone. Answers the number of heaps retired.
    unsigned repair();

    // A 16-byte aligned block of at least n bytes; null for n = 0 or when
    // the heap is exhausted.
    void* allocate(std::size_t n);
    // A block that starts at a page boundary and spans one page more than
    // the whole pages that hold n bytes: its payload's first kPageLead
    // bytes end at a page boundary, its data pages follow, and the next
    // block starts at the page boundary after them. Null as allocate.
    void* allocatePages(std::size_t n);
    // Frees a block; ignores null, addresses outside the heaps and blocks
    // already free.
    void deallocate(void* p);
    // Grows a block: p itself when it holds n bytes, else a new block
    // holding the data; null (p untouched) on failure.
    void* reallocate(void* p, std::size_t n);
    // Shrinks a block in place to hold n bytes, giving the rest back (when
    // it makes a block of its own; a block of a retired heap stays whole).
    // A page-aligned block shrunk to kPageLead + whole pages ends at a page
    // boundary.
    void shrink(void* p, std::size_t n);

    // The usable size of a block handed out by allocate.
    static std::size_t usable_size(const void* p);
    // The heap holding p (retired or not); null when none.
    HeapInfo* findHeap(const void* p) const;
    unsigned generation() const { return m_control->generation; }
    // Bytes of the blocks in use, tags included.
    std::uint64_t used() const { return m_control->used; }
    unsigned heapCount() const { return m_control->heapCount; }

    // The block in doubt: noted by the lock holder, read by the recovery
    // after its death. Each note is one store.
    const void* doubt() const { return __atomic_load_n(&m_control->doubt, __ATOMIC_RELAXED); }
    void setDoubt(const void* p);
    // Frees the block in use that holds address p (a block in doubt no
    // record names), when there is one; after repair() only.
    void freeHolding(const void* p);

    // Walks every heap in use and the free lists and checks the allocator's
    // invariants: blocks tile each heap, tags and flags agree, no two free
    // blocks are adjacent, every free block is in the list of its size and
    // every listed block is free, the bitmap matches the bins, payloads are
    // 16-byte aligned. Empty when all hold, else what failed.
    std::string verify();

private:
    HeapInfo* heapAt(unsigned k) const;
    void clearLists();
    HeapInfo* newHeap();
    static void formatHeap(HeapInfo* heap);
    void revive(HeapInfo* heap);
    void retireOne(HeapInfo* heap);
    static bool tiles(const HeapInfo* heap);
    void rebuild(HeapInfo* heap);
    void coalesce(HeapInfo* heap, std::uintptr_t block);
    void countOut(HeapInfo* heap, std::size_t size);
    void* handOut(void* p);
    void splitFront(HeapInfo* heap, std::uintptr_t block, std::size_t lower);
    void* allocateFromLists(std::size_t size);
    void* allocateFromTop(HeapInfo* heap, std::size_t size);
    void* allocatePagesFromTop(HeapInfo* heap, std::size_t size);
    FreeLink* takeFromBin(std::size_t size);
    void insertFree(std::uintptr_t block);
    void unlinkFree(std::uintptr_t block);

    HeapControl* m_control;
    unsigned m_maxHeaps;
    bool m_keepFreed = false;
};

// Gives the whole pages inside [from, to) of the range back: they read as
// zeros and hold no memory until written again (for every process).
void give_pages(std::uintptr_t from, std::uintptr_t to);
// The system calls give_pages made in this process so far (each costs,
// and under the heap lock every other process's allocation waits for it).
std::uint64_t pages_given_calls();

// The heaps' address range: [kHeapBase, kHeapBase + heaps * kHeapLength).
inline std::uintptr_t range_end(unsigned heaps) {
    return kHeapBase + static_cast<std::uintptr_t>(heaps) * kHeapLength;
}

// Maps the whole range, shared and read-write, to a new sparse memfd of its
// size (failing when anything is mapped there already); false with errno
// set on failure. Processes forked afterwards share it. The memfd stays
// open (remap_pages maps parts of it again).
bool map_range(unsigned heaps);
// Unmaps the whole range (the memory goes with the last process).
void unmap_range(unsigned heaps);
// Maps [at, at + length) of the range (whole pages) again: private
// (copy-on-write: what this process writes there stays its own, the rest
// reads the shared memory) or shared, as map_range made it. False with
// errno set on failure (the pages then stay as they were).
bool remap_pages(void* at, std::size_t length, bool shared);
// Maps the pages of [at, at + length) of the range (whole pages) that hold
// memory, one call per run of them; the others stay unmapped (reading one
// would commit memory for it). A hint: faults map what it leaves.
void map_written_pages(void* at, std::size_t length);

}  // namespace xdoc
