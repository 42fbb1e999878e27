// The shared heap (see XDocHeap.h for the layout).
//
// Blocks are addressed as integers; Tags overlays the boundary tags and the
// free-list links at a block's address. Small free blocks go to the bin of
// their 16-byte class (newest first, taken oldest first, never split); large
// ones to one circular list searched next-fit from the rover, split when the
// rest makes a block of its own. The top block of each heap is handed out
// from its lower end and takes back any block freed just below it.
#include "transform/XDocHeap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "KXLCore/vLog.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace xdoc {
namespace {

constexpr std::size_t kFree = 1;
constexpr std::size_t kPrevInUse = 2;
constexpr std::size_t kFlagMask = kAlign - 1;
constexpr std::size_t kTagBytes = 16;  // previous distance + size word
// The largest block a heap can hand out: the top must stay strictly larger.
constexpr std::size_t kMaxBlock = kTopSize - kAlign;

struct Tags {
    std::size_t prevDist;
    std::size_t word;
    FreeLink link;
};

inline Tags* tags(std::uintptr_t block) {
    return reinterpret_cast<Tags*>(block);
}
inline std::size_t size_of(std::uintptr_t block) {
    return tags(block)->word & ~kFlagMask;
}
inline bool is_free(std::uintptr_t block) {
    return (tags(block)->word & kFree) != 0;
}
inline bool prev_in_use(std::uintptr_t block) {
    return (tags(block)->word & kPrevInUse) != 0;
}
inline void set_size(std::uintptr_t block, std::size_t size) {
    tags(block)->word = size | (tags(block)->word & kFlagMask);
}
inline void set_flags(std::uintptr_t block, std::size_t flags) {
    tags(block)->word |= flags;
}
inline void clear_flags(std::uintptr_t block, std::size_t flags) {
    tags(block)->word &= ~flags;
}
inline std::uintptr_t next_block(std::uintptr_t block) {
    return block + size_of(block);
}
inline FreeLink* link_of(std::uintptr_t block) {
    return &tags(block)->link;
}
inline std::uintptr_t block_of(const FreeLink* link) {
    return reinterpret_cast<std::uintptr_t>(link) - kTagBytes;
}
inline std::uintptr_t block_of_payload(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) - kTagBytes;
}
inline void* payload_of(std::uintptr_t block) {
    return reinterpret_cast<void*>(block + kTagBytes);
}

// Keeps the compiler from reordering the tag stores around it: a process
// killed between two steps leaves them in the order written.
inline void step() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

inline void list_init(FreeLink* head) {
    head->next = head;
    head->prev = head;
}
inline void list_insert_after(FreeLink* head, FreeLink* link) {
    link->next = head->next;
    link->prev = head;
    head->next->prev = link;
    head->next = link;
}
inline void list_unlink(FreeLink* link) {
    link->prev->next = link->next;
    link->next->prev = link->prev;
}

std::uint64_t g_givePagesCalls = 0;

}  // namespace

void give_pages(std::uintptr_t from, std::uintptr_t to) {
    from = (from + kPage - 1) & ~(kPage - 1);
    to &= ~(kPage - 1);
    if (to <= from)
        return;
    ++g_givePagesCalls;
    (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_REMOVE);
}

std::uint64_t pages_given_calls() {
    return g_givePagesCalls;
}

std::size_t block_size(std::size_t n) {
    if (n == 0 || n > kMaxBlock - kAlign)
        return 0;
    const std::size_t size = (n + 8 + kFlagMask) & ~kFlagMask;
    return size < kMinBlock ? kMinBlock : size;
}

HeapInfo* SharedHeap::heapAt(unsigned k) const {
    return reinterpret_cast<HeapInfo*>(kHeapBase + static_cast<std::uintptr_t>(k) * kHeapLength);
}

void SharedHeap::clearLists() {
    m_control->bitmap = 0;
    list_init(&m_control->large);
    m_control->rover = &m_control->large;
    for (FreeLink& bin : m_control->bins) list_init(&bin);
}

bool SharedHeap::format() {
    m_control->firstHeap = nullptr;
    m_control->heapCount = 0;
    m_control->exhausted = 0;
    m_control->retiredHeaps = 0;
    m_control->generation = 0;
    m_control->used = 0;
    m_control->doubt = nullptr;
    m_control->unreturned = 0;
    clearLists();
    return newHeap() != nullptr;
}

bool SharedHeap::retire() {
    ++m_control->generation;
    clearLists();
    bool live = false;
    for (unsigned k = 0; k < m_control->heapCount; ++k) {
        HeapInfo* heap = heapAt(k);
        if (!heap->retired)
            retireOne(heap);
        live = live || !heap->retired;
    }
    return live || newHeap() != nullptr;
}

void SharedHeap::retireOne(HeapInfo* heap) {
    heap->retired = 1;
    ++m_control->retiredHeaps;
    if (heap->live == 0)
        revive(heap);
}

// Whether the blocks of a heap tile it from its first block to its end, the
// last one free (the top); sizes only, flags and links are rebuilt.
bool SharedHeap::tiles(const HeapInfo* heap) {
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(heap) + kHeapLength - 16;
    for (std::uintptr_t block = reinterpret_cast<std::uintptr_t>(heap) + kFirstBlock;;) {
        const std::size_t size = size_of(block);
        if (size < kAlign || size % kAlign != 0 || size > end - block)
            return false;
        if (block + size == end)
            return is_free(block);
        if (size < kMinBlock)
            return false;
        block += size;
    }
}

// Rebuilds a heap that tiles: free neighbours merged, flags and distance
// tags set, the free blocks listed, the last one the top, the counts
// recounted.
void SharedHeap::rebuild(HeapInfo* heap) {
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(heap) + kHeapLength - 16;
    std::uintptr_t run = 0;  // the free block being grown, 0 after a used one
    std::size_t live = 0, used = 0;
    for (std::uintptr_t block = reinterpret_cast<std::uintptr_t>(heap) + kFirstBlock;
         block != end;) {
        const std::size_t size = size_of(block);
        if (is_free(block)) {
            if (run != 0) {
                set_size(run, size_of(run) + size);
            } else {
                run = block;
                set_flags(run, kPrevInUse);
            }
        } else {
            if (run != 0) {
                tags(block)->prevDist = size_of(run);
                clear_flags(block, kPrevInUse);
                insertFree(run);
            } else {
                set_flags(block, kPrevInUse);
            }
            run = 0;
            ++live;
            used += size;
        }
        block += size;
    }
    assert(run != 0);  // tiles(): the last block is free
    heap->top = run;
    heap->live = live;
    heap->used = used;
}

unsigned SharedHeap::repair() {
    clearLists();
    unsigned retired = 0;
    std::uint64_t used = 0;
    bool live = false;
    for (unsigned k = 0; k < m_control->heapCount; ++k) {
        HeapInfo* heap = heapAt(k);
        if (!heap->retired && tiles(heap)) {
            rebuild(heap);
        } else if (!heap->retired) {
            ++retired;
            KXCP_ERROR() << "heap " << heap->index
                         << " of the shared heap is broken; it is retired." << std::endl;
            retireOne(heap);
        }
        used += heap->used;
        live = live || !heap->retired;
    }
    m_control->used = used;
    if (retired != 0) {
        ++m_control->generation;
        if (!live)
            newHeap();
    }
    return retired;
}

void SharedHeap::formatHeap(HeapInfo* heap) {
    const std::uintptr_t top = reinterpret_cast<std::uintptr_t>(heap) + kFirstBlock;
    tags(top)->prevDist = 0;
    tags(top)->word = kTopSize | kFree | kPrevInUse;
    heap->top = top;
    heap->live = 0;
    heap->used = 0;
    heap->retired = 0;
}

// A retired heap none of whose blocks is held any more: formatted anew (its
// blocks were in no list since its retirement) and in use again.
void SharedHeap::revive(HeapInfo* heap) {
    m_control->used -= heap->used;
    formatHeap(heap);
    give_pages(heap->top + sizeof(Tags), reinterpret_cast<std::uintptr_t>(heap) + kHeapLength);
    --m_control->retiredHeaps;
    m_control->exhausted = 0;
    KXCP_LOG(0, mainLog) << "the retired heap " << heap->index
                         << " of the shared heap is back in use." << std::endl;
}

HeapInfo* SharedHeap::newHeap() {
    const unsigned k = m_control->heapCount;
    if (k >= m_maxHeaps) {
        if (!m_control->exhausted) {
            m_control->exhausted = 1;
            KXCP_ERROR() << "the shared heap is full: all " << m_maxHeaps << " heaps of "
                         << (kHeapLength >> 20)
                         << " MiB are in use; documents that do not fit are loaded for their "
                            "request alone."
                         << std::endl;
        }
        return nullptr;
    }
    HeapInfo* heap = heapAt(k);
    heap->length = kHeapLength;
    heap->fileOffset = static_cast<std::size_t>(k) * kHeapLength;
    heap->base = heap;
    heap->next = nullptr;
    heap->index = k;
    formatHeap(heap);
    // Publish only the finished heap.
    if (k == 0)
        m_control->firstHeap = heap;
    else
        heapAt(k - 1)->next = heap;
    m_control->heapCount = k + 1;
    if (k > 0) {
        KXCP_LOG(0, mainLog) << "the shared heap grows to " << k + 1 << " of " << m_maxHeaps
                             << " heaps (" << ((k + 1) * (kHeapLength >> 20)) << " MiB)."
                             << std::endl;
    }
    return heap;
}

void* SharedHeap::allocateFromTop(HeapInfo* heap, std::size_t size) {
    const std::uintptr_t top = heap->top;
    const std::size_t topSize = size_of(top);
    if (topSize <= size)
        return nullptr;
    const std::uintptr_t rest = top + size;
    setDoubt(payload_of(top));
    tags(rest)->word = (topSize - size) | kFree | kPrevInUse;
    step();
    set_size(top, size);
    clear_flags(top, kFree);
    step();
    heap->top = rest;
    return payload_of(top);
}

FreeLink* SharedHeap::takeFromBin(std::size_t size) {
    if (m_control->bitmap == 0)
        return nullptr;
    unsigned b = bin_index(size);
    const std::uint32_t above = m_control->bitmap >> b;
    if (above == 0)
        return nullptr;
    b += static_cast<unsigned>(__builtin_ctz(above));
    FreeLink* head = &m_control->bins[b];
    FreeLink* oldest = head->prev;
    list_unlink(oldest);
    if (head->next == head)
        m_control->bitmap &= ~(std::uint32_t{1} << b);
    return oldest;
}

void SharedHeap::insertFree(std::uintptr_t block) {
    const std::size_t size = size_of(block);
    if (size <= kMaxSmall) {
        const unsigned b = bin_index(size);
        list_insert_after(&m_control->bins[b], link_of(block));
        m_control->bitmap |= std::uint32_t{1} << b;
        return;
    }
    list_insert_after(&m_control->large, link_of(block));
    m_control->rover = link_of(block);
}

void SharedHeap::unlinkFree(std::uintptr_t block) {
    FreeLink* link = link_of(block);
    const std::size_t size = size_of(block);
    if (size <= kMaxSmall) {
        const unsigned b = bin_index(size);
        list_unlink(link);
        if (m_control->bins[b].next == &m_control->bins[b])
            m_control->bitmap &= ~(std::uint32_t{1} << b);
        return;
    }
    if (m_control->rover == link)
        m_control->rover = link->next;
    list_unlink(link);
}

void* SharedHeap::allocateFromLists(std::size_t size) {
    std::uintptr_t block = 0;
    if (size <= kMaxSmall) {
        if (FreeLink* link = takeFromBin(size))
            block = block_of(link);
    }
    if (block == 0) {
        FreeLink* const head = &m_control->large;
        FreeLink* const start = m_control->rover;
        FreeLink* cur = start;
        do {
            if (cur != head && size_of(block_of(cur)) >= size) {
                block = block_of(cur);
                break;
            }
            cur = cur->next;
        } while (cur != start);
        if (block == 0)
            return nullptr;
        unlinkFree(block);
        m_control->rover = cur->next;
        const std::size_t have = size_of(block);
        if (have - size >= kMinBlock) {
            // The lower part stays free; the upper part is handed out.
            const std::uintptr_t upper = block + (have - size);
            tags(upper)->prevDist = have - size;
            tags(upper)->word = size | kFree;  // inside the free block until it shrinks
            step();
            set_size(block, have - size);
            step();
            insertFree(block);
            block = upper;
        }
    }
    setDoubt(payload_of(block));
    clear_flags(block, kFree);
    set_flags(next_block(block), kPrevInUse);
    return payload_of(block);
}

// The last step of every allocation: the block counts in its heap.
void* SharedHeap::handOut(void* p) {
    if (p != nullptr) {
        HeapInfo* heap = findHeap(p);
        const std::size_t size = size_of(block_of_payload(p));
        ++heap->live;
        heap->used += size;
        m_control->used += size;
    }
    return p;
}

void SharedHeap::countOut(HeapInfo* heap, std::size_t size) {
    m_control->used -= size;
    heap->used -= size;
}

void* SharedHeap::allocate(std::size_t n) {
    const std::size_t size = block_size(n);
    if (size == 0)
        return nullptr;
    if (void* p = allocateFromLists(size))
        return handOut(p);
    const unsigned count = m_control->heapCount;
    for (unsigned i = 0; i < count; ++i) {
        HeapInfo* heap = heapAt(count - 1 - i);  // the newest first
        if (!heap->retired) {
            if (void* p = allocateFromTop(heap, size))
                return handOut(p);
        }
    }
    HeapInfo* heap = newHeap();
    return heap != nullptr ? handOut(allocateFromTop(heap, size)) : nullptr;
}

HeapInfo* SharedHeap::findHeap(const void* p) const {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    if (at < kHeapBase || at >= range_end(m_maxHeaps))
        return nullptr;
    const unsigned k = static_cast<unsigned>((at - kHeapBase) / kHeapLength);
    return k < m_control->heapCount ? heapAt(k) : nullptr;
}

std::size_t SharedHeap::usable_size(const void* p) {
    return size_of(block_of_payload(p)) - 8;
}

void SharedHeap::setDoubt(const void* p) {
    step();  // after the stores before it, before those after it
    __atomic_store_n(&m_control->doubt, p, __ATOMIC_RELAXED);
    step();
}

// The heap tiles after repair(): one walk from its first block finds the
// block that holds p.
void SharedHeap::freeHolding(const void* p) {
    HeapInfo* heap = findHeap(p);
    if (heap == nullptr || heap->retired)
        return;
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    for (std::uintptr_t block = reinterpret_cast<std::uintptr_t>(heap) + kFirstBlock;
         block < heap->top; block = next_block(block)) {
        if (at < next_block(block)) {
            if (!is_free(block) && at >= block + kTagBytes)
                deallocate(payload_of(block));
            return;
        }
    }
}

void SharedHeap::deallocate(void* p) {
    HeapInfo* heap = findHeap(p);
    if (heap == nullptr)
        return;
    const std::uintptr_t block = block_of_payload(p);
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(heap) + kFirstBlock;
    if (block < first || block >= heap->top || (block - first) % kAlign != 0 || is_free(block))
        return;
    // Marked free first: a process that dies in what follows leaves a free
    // block that repair() merges and lists.
    set_flags(block, kFree);
    step();
    countOut(heap, size_of(block));
    if (heap->live > 0)
        --heap->live;
    if (heap->retired) {
        // Only counted: the retired heap's tags and lists are not trusted.
        if (heap->live == 0)
            revive(heap);
        return;
    }
    coalesce(heap, block);
}

// A block just marked free (in no list): merged with its free neighbours
// (or the top) and listed; its whole pages are given back.
void SharedHeap::coalesce(HeapInfo* heap, std::uintptr_t block) {
    const std::uintptr_t freed = block;
    const std::uintptr_t freedEnd = block + size_of(block);
    if (!prev_in_use(block)) {
        const std::uintptr_t prev = block - tags(block)->prevDist;
        assert(is_free(prev) && size_of(prev) == tags(block)->prevDist);
        unlinkFree(prev);
        set_size(prev, size_of(prev) + size_of(block));
        block = prev;
    }
    const std::uintptr_t next = next_block(block);
    if (next == heap->top) {
        set_size(block, size_of(block) + size_of(next));
        step();
        heap->top = block;
    } else {
        if (is_free(next)) {
            unlinkFree(next);
            set_size(block, size_of(block) + size_of(next));
        }
        const std::uintptr_t after = next_block(block);
        tags(after)->prevDist = size_of(block);
        clear_flags(after, kPrevInUse);
        insertFree(block);
    }
    // The freed block's pages, and those it shares with a free neighbour;
    // the merged block's first page keeps its tags and links.
    if (m_keepFreed) {
        __atomic_store_n(&m_control->unreturned, m_control->unreturned + (freedEnd - freed),
                         __ATOMIC_RELAXED);
        return;
    }
    give_pages(std::max(block + sizeof(Tags), freed - kPage),
               std::min(next_block(block), freedEnd + kPage));
}

std::uint64_t SharedHeap::giveFreedPagesBack() {
    const std::uint64_t kept = m_control->unreturned;
    if (kept == 0)
        return 0;
    for (unsigned k = 0; k < m_control->heapCount; ++k) {
        HeapInfo* heap = heapAt(k);
        if (heap->retired)  // its blocks are not trusted; revive gives its pages
            continue;
        const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(heap);
        for (std::uintptr_t block = base + kFirstBlock; block < heap->top;) {
            const std::uintptr_t next = next_block(block);
            assert(next > block);
            if (next <= block)
                break;
            if (is_free(block))
                give_pages(block + sizeof(Tags), next);
            block = next;
        }
        give_pages(heap->top + sizeof(Tags), base + kHeapLength);
    }
    __atomic_store_n(&m_control->unreturned, 0, __ATOMIC_RELAXED);
    return kept;
}

// Frees the lower bytes of a block in use, which then starts lower bytes
// further up: the upper block's tags first, inside the block, then the
// lower one's size and free mark in one store, so the blocks tile the heap
// at every step; the lower part merges with a free neighbour.
void SharedHeap::splitFront(HeapInfo* heap, std::uintptr_t block, std::size_t lower) {
    assert(lower >= kMinBlock && lower % kAlign == 0 && lower + kMinBlock <= size_of(block));
    const std::uintptr_t upper = block + lower;
    tags(upper)->prevDist = lower;
    tags(upper)->word = size_of(block) - lower;  // in use, its previous block free
    step();
    tags(block)->word = lower | kFree | (tags(block)->word & kPrevInUse);
    step();
    countOut(heap, lower);
    coalesce(heap, block);
}

// A page-aligned block of size bytes (a whole number of pages) from the
// lower end of a heap's top, which then starts at the block's end: the
// bytes below the page boundary go back as a free front (merged with a free
// block before it), and nothing is written past the block but the top's
// tags, on the page after it. Null when the top is too small.
void* SharedHeap::allocatePagesFromTop(HeapInfo* heap, std::size_t size) {
    const std::uintptr_t top = heap->top;
    std::uintptr_t start = (top + kPage - 1) & ~(kPage - 1);
    if (start != top && start - top < kMinBlock)
        start += kPage;
    void* p = allocateFromTop(heap, start - top + size);
    if (p == nullptr)
        return nullptr;
    setDoubt(payload_of(start));  // inside the block handed out, and its final place
    ++heap->live;
    heap->used += start - top + size;
    m_control->used += start - top + size;
    if (start != top)
        splitFront(heap, top, start - top);
    return payload_of(start);
}

void* SharedHeap::allocatePages(std::size_t n) {
    if (n == 0 || n > kMaxBlock)
        return nullptr;
    const std::size_t pages = (n + kPage - 1) & ~(kPage - 1);
    // Room for a free front of at least kMinBlock before the page boundary,
    // and for an end of at least kMinBlock after the pages (or none).
    const std::size_t room = block_size(kPageLead + pages + kPage + 3 * kMinBlock);
    if (room == 0)
        return nullptr;
    void* p = handOut(allocateFromLists(room));
    if (p == nullptr) {
        // From a top: cut to the pages at once, so no page past them is
        // written and given back again (a system call under the lock each).
        const unsigned count = m_control->heapCount;
        for (unsigned i = 0; i < count && p == nullptr; ++i) {
            HeapInfo* heap = heapAt(count - 1 - i);  // the newest first
            if (!heap->retired)
                p = allocatePagesFromTop(heap, kPage + pages);
        }
        if (p == nullptr) {
            HeapInfo* heap = newHeap();
            p = heap != nullptr ? allocatePagesFromTop(heap, kPage + pages) : nullptr;
        }
        return p;
    }
    const std::uintptr_t block = block_of_payload(p);
    const std::uintptr_t end = block + size_of(block);
    const std::size_t need = kPage + pages;
    // At the low end of the room when its end merges with what follows
    // (the top, a free block), else at its high end, so that the front
    // merges with a free block before it (the rest of a listed block)
    // instead of staying a fragment on its own.
    std::uintptr_t start;
    if (end == findHeap(p)->top || is_free(end)) {
        start = (block + kPage - 1) & ~(kPage - 1);
        if (start != block && start - block < kMinBlock)
            start += kPage;
    } else {
        start = (end - need) & ~(kPage - 1);
        if (end - (start + need) != 0 && end - (start + need) < kMinBlock)
            start -= kPage;
    }
    assert(start >= block && (start == block || start - block >= kMinBlock));
    HeapInfo* heap = findHeap(p);
    setDoubt(payload_of(start));  // inside the block handed out, and its final place
    if (start != block)
        splitFront(heap, block, start - block);
    void* const aligned = payload_of(start);
    shrink(aligned, kPageLead + pages);
    assert((reinterpret_cast<std::uintptr_t>(aligned) + kPageLead) % kPage == 0);
    assert((start + size_of(start)) % kPage == 0);
    return aligned;
}

void SharedHeap::shrink(void* p, std::size_t n) {
    HeapInfo* heap = findHeap(p);
    if (heap == nullptr || heap->retired)
        return;
    const std::uintptr_t block = block_of_payload(p);
    const std::size_t size = size_of(block);
    const std::size_t keep = block_size(n);
    if (keep == 0 || is_free(block) || keep + kMinBlock > size)
        return;
    // The rest becomes a free block of its own before the block shrinks, so
    // the blocks tile the heap at every step.
    const std::uintptr_t rest = block + keep;
    tags(rest)->word = (size - keep) | kFree | kPrevInUse;
    step();
    set_size(block, keep);
    step();
    countOut(heap, size - keep);
    coalesce(heap, rest);
}

void* SharedHeap::reallocate(void* p, std::size_t n) {
    if (p == nullptr)
        return allocate(n);
    if (findHeap(p) == nullptr)
        return nullptr;
    const std::size_t have = usable_size(p);
    if (have >= n)
        return p;
    void* q = allocate(n);
    if (q == nullptr)
        return nullptr;
    std::memcpy(q, p, have);
    deallocate(p);
    return q;
}

std::string SharedHeap::verify() {
    std::ostringstream fault;
    std::unordered_set<std::uintptr_t> freeBlocks;
    const unsigned count = m_control->heapCount;
    std::uint64_t usedAll = 0;
    for (unsigned k = 0; k < count; ++k) {
        HeapInfo* heap = heapAt(k);
        usedAll += heap->used;
        if (heap->retired)
            continue;
        const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(heap);
        if (heap->base != heap || heap->length != kHeapLength || heap->index != k ||
            heap->fileOffset != k * kHeapLength)
            fault << "heap " << k << ": bad header; ";
        if ((k + 1 < count) != (heap->next != nullptr))
            fault << "heap " << k << ": bad chain; ";
        std::uintptr_t block = base + kFirstBlock;
        bool prevFree = false;
        std::size_t inUse = 0, inUseBytes = 0;
        while (block != heap->top) {
            const std::size_t size = size_of(block);
            if (size < kMinBlock || size % kAlign != 0 || block + size > heap->top) {
                fault << "heap " << k << ": block at " << std::hex << block << std::dec
                      << " of size " << size << " breaks the tiling; ";
                return fault.str();
            }
            if (reinterpret_cast<std::uintptr_t>(payload_of(block)) % kAlign != 0)
                fault << "misaligned payload at " << std::hex << block << std::dec << "; ";
            if (prev_in_use(block) == prevFree)
                fault << "previous-in-use flag wrong at " << std::hex << block << std::dec << "; ";
            if (is_free(block)) {
                if (prevFree)
                    fault << "adjacent free blocks at " << std::hex << block << std::dec << "; ";
                if (tags(block + size)->prevDist != size)
                    fault << "distance tag wrong after " << std::hex << block << std::dec << "; ";
                freeBlocks.insert(block);
            } else {
                ++inUse;
                inUseBytes += size;
            }
            prevFree = is_free(block);
            block += size;
        }
        if (inUse != heap->live)
            fault << "heap " << k << ": " << heap->live << " blocks counted, " << inUse
                  << " in use; ";
        if (inUseBytes != heap->used)
            fault << "heap " << k << ": " << heap->used << " bytes counted, " << inUseBytes
                  << " in use; ";
        if (!is_free(block) || prevFree || !prev_in_use(block) ||
            block + size_of(block) != base + kHeapLength - 16)
            fault << "heap " << k << ": bad top block; ";
    }
    if (usedAll != m_control->used)
        fault << "the heaps count " << usedAll << " bytes in use, the heap " << m_control->used
              << "; ";
    auto walk = [&](FreeLink* head, const char* what, auto fits) {
        std::size_t guard = 0;
        for (FreeLink* link = head->next; link != head; link = link->next) {
            const std::uintptr_t block = block_of(link);
            if (link->next->prev != link || ++guard > (std::size_t{1} << 26)) {
                fault << what << ": broken links; ";
                return;
            }
            if (freeBlocks.erase(block) == 0)
                fault << what << ": block " << std::hex << block << std::dec
                      << " listed but not free (or listed twice); ";
            else if (!fits(size_of(block)))
                fault << what << ": block of size " << size_of(block) << " in the wrong list; ";
        }
    };
    for (unsigned i = 0; i < kBins; ++i) {
        FreeLink* head = &m_control->bins[i];
        const bool bit = (m_control->bitmap >> i) & 1;
        if (bit != (head->next != head))
            fault << "bitmap bit " << i << " disagrees with its bin; ";
        walk(head, "bin",
             [i](std::size_t size) { return size <= kMaxSmall && bin_index(size) == i; });
    }
    bool roverListed = m_control->rover == &m_control->large;
    for (FreeLink* link = m_control->large.next; link != &m_control->large && !roverListed;
         link = link->next)
        roverListed = link == m_control->rover;
    if (!roverListed)
        fault << "rover outside the large list; ";
    walk(&m_control->large, "large list", [](std::size_t size) { return size > kMaxSmall; });
    if (!freeBlocks.empty())
        fault << freeBlocks.size() << " free blocks in no list; ";
    return fault.str();
}

namespace {
int g_rangeFd = -1;  // the memfd behind the range, kept for remap_pages
}  // namespace

bool map_range(unsigned heaps) {
    const std::size_t length = static_cast<std::size_t>(heaps) * kHeapLength;
    const int fd = ::memfd_create("qorhb-store", MFD_CLOEXEC);
    if (fd < 0)
        return false;
    void* at = reinterpret_cast<void*>(kHeapBase);
    void* got = MAP_FAILED;
    if (::ftruncate(fd, static_cast<off_t>(length)) == 0)
        got = ::mmap(at, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    const int error = errno;
    if (got == MAP_FAILED) {
        ::close(fd);
        errno = error;
        return false;
    }
    if (got != at) {  // a kernel without MAP_FIXED_NOREPLACE took it as a hint
        ::munmap(got, length);
        ::close(fd);
        errno = EEXIST;
        return false;
    }
    g_rangeFd = fd;
    // A core file of one crashed process holds its own memory, not the
    // whole store every process shares (gigabytes of it).
    if (::madvise(got, length, MADV_DONTDUMP) != 0)
        KXCP_LOG(0, mainLog) << "the shared heap stays in core files: madvise failed." << std::endl;
    return true;
}

void unmap_range(unsigned heaps) {
    ::munmap(reinterpret_cast<void*>(kHeapBase), static_cast<std::size_t>(heaps) * kHeapLength);
    if (g_rangeFd != -1)
        ::close(g_rangeFd);
    g_rangeFd = -1;
}

bool remap_pages(void* at, std::size_t length, bool shared) {
    const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(at);
    assert(from % 4096 == 0 && length % 4096 == 0 && from >= kHeapBase);
    if (g_rangeFd == -1) {
        errno = EBADF;
        return false;
    }
    void* got =
        ::mmap(at, length, PROT_READ | PROT_WRITE, (shared ? MAP_SHARED : MAP_PRIVATE) | MAP_FIXED,
               g_rangeFd, static_cast<off_t>(from - kHeapBase));
    if (got == MAP_FAILED)
        return false;
    (void)::madvise(at, length, MADV_DONTDUMP);  // a new mapping loses it
    return true;
}

void map_written_pages(void* at, std::size_t length) {
    constexpr int kPopulateRead = 22;  // MADV_POPULATE_READ (Linux 5.14)
    char* const from = static_cast<char*>(at);
    std::vector<unsigned char> resident(length / kPage);
    if (::mincore(at, length, resident.data()) != 0)
        return;
    for (std::size_t i = 0; i < resident.size();) {
        if ((resident[i] & 1) == 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < resident.size() && (resident[end] & 1) != 0) ++end;
        (void)::madvise(from + i * kPage, (end - i) * kPage, kPopulateRead);
        i = end;
    }
}

}  // namespace xdoc
