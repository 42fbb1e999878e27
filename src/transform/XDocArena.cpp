// Load arenas (see XDocArena.h for the layout).
//
// Size classes: blocks (payload + 16 bytes of tags) are rounded to 16 bytes
// up to 1 KiB and to 1 KiB up to kArenaLarge; a freed block waits in the
// singly linked list of its class (the link in its payload) until the load
// asks for that size again. A block that grows at the end of the current
// chunk grows in place, as the parser's buffers do.
#include "transform/XDocArena.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "transform/XDocHeap.h"

namespace xdoc {
namespace {

constexpr std::uint64_t kArenaMagic = 0x716f7268622d6172ULL;
constexpr std::size_t kTags = 16;           // arena address + size word
constexpr std::size_t kSharedBlock = 4;     // in the size word: a block of the header page
constexpr std::size_t kWrittenBlock = 2;    // in the size word: a block of the written region
constexpr std::size_t kUndecidedBlock = 1;  // in the size word: a block of the undecided region
constexpr std::ptrdiff_t kDropRun = kPage;  // freed runs whose pages go back

struct BlockTags {
    Arena* arena;
    std::size_t word;
};

inline BlockTags* tags_of(const void* p) {
    return reinterpret_cast<BlockTags*>(static_cast<char*>(const_cast<void*>(p)) - kTags);
}
inline std::size_t size_of(const void* p) {
    return tags_of(p)->word & ~(kArenaBlock | 7);
}

inline std::size_t whole_pages(std::size_t n) {
    return (n + kPage - 1) & ~(kPage - 1);
}

// The block size serving n bytes: 0 for a request no chunk can hold.
std::size_t block_size_for(std::size_t n) {
    if (n > (std::size_t{1} << 40))
        return 0;
    std::size_t size = ((n + 15) & ~std::size_t{15}) + kTags;
    if (size > 1024 && size <= kArenaLarge)
        size = (size + 1023) & ~std::size_t{1023};
    return size;
}

inline unsigned class_of(std::size_t size) {
    return size <= 1024 ? static_cast<unsigned>(size / 16)
                        : 64 + static_cast<unsigned>(size / 1024);
}

// Keeps the compiler from moving the list's stores past each other: a
// process killed between two leaves them in the order written.
inline void step() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// The store of head->next names the chunk: a walk forward from the head
// (the records' view) finds it from then on, and not before.
inline void link_chunk(Arena* arena, ArenaChunk* chunk) {
    ArenaChunk* head = &arena->chunks;
    chunk->next = head->next;
    chunk->prev = head;
    step();
    head->next = chunk;
    step();
    chunk->next->prev = chunk;
}

// The store of the previous chunk's next stops naming it.
inline void unlink_chunk(ArenaChunk* chunk) {
    chunk->prev->next = chunk->next;
    step();
    chunk->next->prev = chunk->prev;
}

inline void* write_block(char* at, Arena* arena, std::size_t size, std::size_t flags = 0) {
    auto* tags = reinterpret_cast<BlockTags*>(at);
    tags->arena = arena;
    tags->word = size | kArenaBlock | flags;
    return at + kTags;
}

}  // namespace

// The first chunk is taken, made the arena and named by the owner's record
// in one hold of the source.
bool LoadArena::open(ChunkSource* source, std::size_t written) {
    assert(m_arena == nullptr);
    if (!source->enter())
        return false;
    void* block = source->take(kFirstChunk);
    auto* chunk = static_cast<ArenaChunk*>(block);
    auto* arena = block != nullptr ? reinterpret_cast<Arena*>(chunk + 1) : nullptr;
    if (block != nullptr) {
        chunk->length = kFirstChunk;
        chunk->flags = 0;
        arena->chunks.next = &arena->chunks;
        arena->chunks.prev = &arena->chunks;
        arena->chunks.length = 0;
        arena->chunks.flags = 0;
        arena->magic = kArenaMagic;
        arena->flags = 0;
        link_chunk(arena, chunk);
        source->name(arena);
    }
    source->settle();
    source->leave();
    if (block == nullptr)
        return false;
    m_source = source;
    m_arena = arena;
    m_plain = Region{};
    m_plain.next = kFirstChunk * 2;
    useChunk(m_plain, chunk);
    m_written = Region{};
    // An eighth more than the old version took: a new version a little
    // larger still fits (what it leaves unused is trimmed).
    m_written.next =
        std::clamp(whole_pages(written + written / 8), kWrittenFirstChunk, kWrittenChunkLength);
    m_expectWritten = written != 0;
    m_written.chunkFlags = kWrittenChunk;
    m_written.blockFlags = kWrittenBlock;
    m_undecided = Region{};
    m_undecided.next = kWrittenFirstChunk;
    m_undecided.chunkFlags = kUndecidedChunk;
    m_undecided.blockFlags = kUndecidedBlock;
    m_place = nullptr;
    m_decided = false;
    m_shared = reinterpret_cast<char*>(arena + 1);
    m_sharedLimit = data_of(chunk);
    m_spilled = false;
    return true;
}

void LoadArena::setPlacement(Placement (*place)(std::size_t n)) {
    assert(m_arena != nullptr);
    m_place = place;
    m_decided = false;
    m_arena->flags |= kSplitArena;
}

void LoadArena::decide(bool written) {
    assert(m_arena != nullptr);
    ArenaChunk* const head = &m_arena->chunks;
    for (ArenaChunk* chunk = head->next; chunk != head; chunk = chunk->next) {
        if ((chunk->flags & kUndecidedChunk) != 0)
            chunk->flags = (chunk->flags & ~kUndecidedChunk) | (written ? kWrittenChunk : 0);
    }
    m_decided = true;
}

LoadArena::Region& LoadArena::regionOf(const void* p) {
    const std::size_t word = tags_of(p)->word;
    if ((word & kWrittenBlock) != 0)
        return m_written;
    return (word & kUndecidedBlock) != 0 ? m_undecided : m_plain;
}

LoadArena::Region& LoadArena::regionFor(Placement place) {
    switch (place) {
        case Placement::written:
            return m_written;
        case Placement::undecided:
            return m_undecided;
        case Placement::plain:
            break;
    }
    return m_plain;
}

// Once decided, the undecided region takes no more blocks: a block placed
// undecided after the load saw its tree is one it did not see.
Placement LoadArena::placementOf(std::size_t n) const {
    const Placement place = m_place != nullptr ? m_place(n) : Placement::plain;
    return place == Placement::undecided && m_decided ? Placement::written : place;
}

// The blocks the load freed are dead once it ends (frees come to an end
// with it): their whole pages go back, and those that end the current chunk
// leave it, so that trimming gives their room back as well. A small load
// frees much of what it took (the parser's state, the warm-up's context).
void LoadArena::dropFreed() {
    std::vector<std::pair<char*, char*>> freed;
    for (void* head : m_plain.lists) {
        for (void* p = head; p != nullptr; p = *static_cast<void**>(p)) {
            char* block = reinterpret_cast<char*>(tags_of(p));
            freed.emplace_back(block, block + size_of(p));
        }
    }
    std::sort(freed.begin(), freed.end());
    // The last carved blocks are no longer carved (the current chunk may
    // lie below an earlier one: only blocks below the cursor count).
    char* const chunkStart = data_of(m_plain.chunk);
    char*& cursor = m_plain.cursor;
    const auto last = std::lower_bound(freed.begin(), freed.end(),
                                       std::make_pair(cursor, static_cast<char*>(nullptr)));
    auto first = last;
    while (first != freed.begin() && std::prev(first)->second == cursor &&
           std::prev(first)->first >= chunkStart) {
        --first;
        cursor = first->first;
    }
    freed.erase(first, last);
    for (std::size_t i = 0; i < freed.size();) {
        char* const from = freed[i].first;
        char* to = freed[i].second;
        while (++i < freed.size() && freed[i].first == to) to = freed[i].second;
        if (to - from >= kDropRun)  // shorter runs are not worth a system call each
            give_pages(reinterpret_cast<std::uintptr_t>(from),
                       reinterpret_cast<std::uintptr_t>(to));
    }
}

// To the end of the page the region's last block ends on: the next heap
// block's tags begin at the next page.
void LoadArena::trimRegion(Region& region) {
    ArenaChunk* const chunk = region.chunk;
    if (chunk == nullptr)
        return;
    chunk->length = whole_pages(static_cast<std::size_t>(region.cursor - data_of(chunk)));
    if (chunk->length == 0 && chunk != firstChunk()) {
        // Nothing of it kept (a warm-up freed all it took): its header
        // page goes too.
        giveChunk(chunk);
    } else if (m_source->enter()) {  // else the chunk stays whole
        m_source->trim(chunk, chunk->length);
        m_source->leave();
    }
}

Arena* LoadArena::close(bool trim) {
    Arena* arena = m_arena;
    if (trim && m_plain.chunk != nullptr)
        dropFreed();
    if (trim) {
        trimRegion(m_plain);
        trimRegion(m_written);
        trimRegion(m_undecided);
    }
    m_arena = nullptr;
    m_plain = Region{};
    m_written = Region{};
    m_undecided = Region{};
    m_place = nullptr;
    m_decided = false;
    m_expectWritten = false;
    m_shared = m_sharedLimit = nullptr;
    return arena;
}

// Taken and linked in one hold of the source.
ArenaChunk* LoadArena::addChunk(std::size_t length, std::size_t flags, bool last) {
    if (!m_source->enter()) {
        m_spilled = true;
        return nullptr;
    }
    auto* chunk = static_cast<ArenaChunk*>(m_source->take(length));
    if (chunk != nullptr) {
        chunk->length = length;
        chunk->flags = flags;
        link_chunk(m_arena, chunk);
    }
    m_source->settle();
    m_source->leave();
    if (chunk == nullptr && last)
        m_spilled = true;
    return chunk;
}

// Unlinked and given in one hold of the source; a chunk that cannot be
// given stays in the arena and goes back with it.
void LoadArena::giveChunk(ArenaChunk* chunk) {
    if (!m_source->enter())
        return;
    m_source->doubt(chunk);
    unlink_chunk(chunk);
    m_source->give(chunk);
    m_source->settle();
    m_source->leave();
}

// Blocks are carved from chunk from now on. A small chunk's pages come as
// they are written (most of a first chunk may go back unused); a large
// one's are mapped ahead of the cursor (prepareFor).
void LoadArena::useChunk(Region& region, ArenaChunk* chunk) {
    region.chunk = chunk;
    region.cursor = data_of(chunk);
    region.limit = region.cursor + chunk->length;
    region.prepared = chunk->length >= kPrepareChunk ? region.cursor : region.limit;
}

// The next size bytes at the cursor are about to be written: the window
// of pages ahead of them is mapped first when they pass the last one.
void LoadArena::prepareFor(Region& region, std::size_t size) {
    if (region.cursor + size <= region.prepared)
        return;
    char* const from = region.prepared;
    const std::size_t wanted = std::max(
        kPrepareWindow, whole_pages(static_cast<std::size_t>(region.cursor + size - from)));
    region.prepared = from + std::min(wanted, static_cast<std::size_t>(region.limit - from));
    m_source->prepare(from, static_cast<std::size_t>(region.prepared - from));
}

void* LoadArena::carve(Region& region, std::size_t size) {
    if (region.chunk == nullptr || region.cursor + size > region.limit) {
        // The next chunk, twice the last up to kChunkLength (the written and
        // undecided regions' four times, up to kWrittenChunkLength): few chunks for a
        // large load, little memory for a small one. A chunk longer than
        // kChunkLength that no heap has room for gives way to one of
        // kChunkLength: a store short of room takes the load as it did
        // before written chunks grew that long.
        const std::size_t length = std::max(region.next, whole_pages(size));
        ArenaChunk* chunk =
            length > kChunkLength ? addChunk(length, region.chunkFlags, false) : nullptr;
        if (chunk == nullptr)
            chunk = addChunk(std::min(length, kChunkLength), region.chunkFlags);
        if (chunk == nullptr)
            return nullptr;
        region.next = &region != &m_plain ? std::min(region.next * 4, kWrittenChunkLength)
                                          : std::min(region.next * 2, kChunkLength);
        useChunk(region, chunk);
    }
    prepareFor(region, size);
    void* p = write_block(region.cursor, m_arena, size, region.blockFlags);
    region.cursor += size;
    return p;
}

void* LoadArena::allocate(std::size_t n) {
    assert(m_arena != nullptr);
    const std::size_t size = block_size_for(n);
    if (size == 0 || m_spilled)
        return nullptr;
    Placement place = placementOf(n);
    if (size > kArenaLarge) {
        const Region& kind = regionFor(place);
        ArenaChunk* chunk = addChunk(whole_pages(size), kind.chunkFlags);
        if (chunk == nullptr)
            return nullptr;
        if (chunk->length >= kPrepareChunk)
            m_source->prepare(data_of(chunk), chunk->length);
        return write_block(data_of(chunk), m_arena, size, kind.blockFlags);
    }
    if (place != Placement::plain && !m_expectWritten && m_plain.chunk == firstChunk() &&
        m_plain.cursor + size <= m_plain.limit) {
        // A load still in its first chunk keeps every block there (a small
        // one costs no chunk more): the chunk counts as written whole. A
        // load whose old version wrote past its first chunk starts the
        // written region at once: the first chunk stays out of the views,
        // one range fewer to map and unmap for each holder.
        m_plain.chunk->flags |= kWrittenChunk;
        place = Placement::plain;
    }
    Region& region = regionFor(place);
    void*& list = region.lists[class_of(size)];
    if (list != nullptr) {
        void* p = list;
        list = *static_cast<void**>(p);
        return p;
    }
    return carve(region, size);
}

void* LoadArena::allocateShared(std::size_t n) {
    assert(m_arena != nullptr);
    const std::size_t size = block_size_for(n);
    if (size == 0 || size > static_cast<std::size_t>(m_sharedLimit - m_shared))
        return allocate(n);  // (an entry is far smaller than the page)
    void* p = write_block(m_shared, m_arena, size, kSharedBlock);
    m_shared += size;
    return p;
}

void LoadArena::free(void* p) {
    if (p == nullptr || m_arena == nullptr || arena_of(p) != m_arena ||
        (tags_of(p)->word & kSharedBlock) != 0)
        return;
    const std::size_t size = size_of(p);
    if (size > kArenaLarge) {
        giveChunk(reinterpret_cast<ArenaChunk*>(reinterpret_cast<char*>(tags_of(p)) - kPageLead));
        return;
    }
    void*& list = regionOf(p).lists[class_of(size)];
    *static_cast<void**>(p) = list;
    list = p;
}

void* LoadArena::reallocate(void* p, std::size_t n) {
    assert(arena_of(p) == m_arena);
    const std::size_t have = usable_size(p);
    if (have >= n)
        return p;
    const std::size_t word = tags_of(p)->word;
    const std::size_t size = size_of(p);
    const std::size_t wanted = block_size_for(n);
    char* block = reinterpret_cast<char*>(tags_of(p));
    Region& region = regionOf(p);
    // A block that grows to a size placed elsewhere moves there.
    if ((word & kSharedBlock) == 0 && &regionFor(placementOf(n)) != &region)
        return nullptr;
    if (wanted != 0 && wanted <= kArenaLarge && block + size == region.cursor &&
        (word & kSharedBlock) == 0 && block + wanted <= region.limit) {
        prepareFor(region, wanted - size);
        tags_of(p)->word = wanted | kArenaBlock | region.blockFlags;
        region.cursor = block + wanted;
        return p;
    }
    return nullptr;
}

bool LoadArena::is_arena_block(const void* p) {
    return (tags_of(p)->word & kArenaBlock) != 0;
}

Arena* LoadArena::arena_of(const void* p) {
    if (!is_arena_block(p))
        return nullptr;
    Arena* arena = tags_of(p)->arena;
    return arena != nullptr && arena->magic == kArenaMagic ? arena : nullptr;
}

std::size_t LoadArena::usable_size(const void* p) {
    return size_of(p) - kTags;
}

std::size_t LoadArena::written_length(const Arena* arena) {
    const ArenaChunk* const head = &arena->chunks;
    const ArenaChunk* const first = reinterpret_cast<const ArenaChunk*>(arena) - 1;
    std::size_t length = 0;
    bool past_first = false;  // written blocks outside the first chunk
    for (const ArenaChunk* chunk = head->next; chunk != head; chunk = chunk->next) {
        if ((chunk->flags & kWrittenChunk) == 0)
            continue;
        length += chunk->length;
        past_first = past_first || chunk != first;
    }
    return past_first ? length : 0;
}

bool LoadArena::release(Arena* arena, ChunkSource* source) {
    if (arena == nullptr)
        return true;
    if (!source->enter())
        return false;
    if (arena->magic == kArenaMagic) {
        ArenaChunk* const head = &arena->chunks;
        ArenaChunk* const first = reinterpret_cast<ArenaChunk*>(arena) - 1;
        // The first chunk is the list's last: every other one was linked in
        // front of it. Each other one leaves the list (one store) while it is
        // in doubt, then goes.
        for (ArenaChunk* chunk = head->next; chunk != first && chunk != head; chunk = head->next) {
            source->doubt(chunk);
            ArenaChunk* const next = chunk->next;
            head->next = next;
            step();
            next->prev = head;
            source->give(chunk);
        }
        source->doubt(first);
        source->unname(arena);
        arena->magic = 0;  // a stale pointer finds no arena
        source->give(first);
    } else {
        source->unname(arena);  // nothing of it is left to give
    }
    source->settle();
    source->leave();
    return true;
}

}  // namespace xdoc
