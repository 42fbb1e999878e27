// Load arenas: the memory of one document or stylesheet loaded into the
// shared store.
//
// A load allocates hundreds of thousands of small blocks. Taking the
// store's heap lock for each of them costs two system calls a block and
// makes loads of several processes queue behind each other, so a load
// takes memory from the shared heap in chunks (up to kChunkLength, under the
// lock, a few dozen times per stylesheet) and serves its blocks from them
// in its own process, with no lock and no system call. Everything a load
// allocates in the store lies in its arena, so the whole document goes
// back to the heap at once, chunk by chunk, when its last holder lets go
// of it: no walk over the tree, no free of each block.
//
// Memory. A load's chunks grow from kFirstChunk, doubling up to
// kChunkLength, and when the load ends the part of its last chunk that it
// did not use goes back to the heap (ChunkSource::trim), as do the whole
// pages of what it freed: a small document costs about what it holds (a
// page holds memory only once written, so a first chunk large enough for a
// small stylesheet's whole load costs nothing unused, and spares the header
// pages of further chunks), a large one takes few chunks (a DocBook
// stylesheet about a dozen: few takings of the heap lock, few ranges for a
// private view). The pages of a chunk of kPrepareChunk bytes or more are
// mapped ahead of the blocks carved from it (ChunkSource::prepare), a
// window of kPrepareWindow at a time: one system call instead of a fault
// for each page, and never far beyond what the load writes.
//
// Layout. A chunk is a page-aligned block of the shared heap
// (SharedHeap::allocatePages): its first page, the header page, holds the
// heap's tags and the ArenaChunk header, and in the arena's first chunk the
// Arena record (the head of the arena's circular list of chunks) and the
// arena's shared blocks (allocateShared: the store's entry, whose time
// stamp other processes write). The pages after it, the data pages, hold
// the arena's blocks and nothing else: no tag of the heap, no link, nothing
// another process writes, so a process holding the document may map them
// privately (XDocViews.cpp). The chunk ends at a page boundary (trimmed to
// the end of the page its last block ends on), where the next heap block's
// tags begin. Every block of an arena carries 16 bytes in front of its
// payload: the address of its Arena and a size word with kArenaBlock set
// (the shared heap's own blocks never have that bit, so a free can tell the
// two apart by address alone). Blocks up to kArenaLarge bytes are carved
// from the current chunk's data pages and, when freed during the load, kept
// in the loading process's size-class lists for reuse; a larger block gets
// a chunk of its own (found again from the block: its header page lies
// kPageLead bytes before it), which a free gives straight back to the heap.
//
// Only the loading process changes an arena, and only while its load runs
// (LoadArena is that process's state). Once the load ends the arena is
// read-only: frees of its blocks are ignored, so a published document is
// never changed; its memory comes back with the arena (release).
#pragma once

#include <cstddef>
#include <cstdint>

#include "transform/XDocHeap.h"

namespace xdoc {

// Chunk lengths count the data pages (the header page comes on top).
constexpr std::size_t kFirstChunk = std::size_t{128} << 10;
constexpr std::size_t kChunkLength = std::size_t{4} << 20;  // the largest chunk
constexpr std::size_t kPrepareChunk = std::size_t{256} << 10;
constexpr std::size_t kPrepareWindow = std::size_t{1} << 20;
constexpr std::size_t kArenaLarge = 64 * 1024;  // larger blocks get a chunk each
constexpr std::size_t kArenaBlock = 8;          // flag in an arena block's size word
constexpr std::size_t kWrittenFirstChunk = std::size_t{64} << 10;
// The written region's chunks grow four times at each step, up to this
// length: each of them is one more range of a private view to map and
// unmap (XDocViews.cpp), a fixed cost per holder and version.
constexpr std::size_t kWrittenChunkLength = std::size_t{16} << 20;
constexpr std::size_t kWrittenChunk = 1;    // ArenaChunk::flags: a chunk of written blocks
constexpr std::size_t kUndecidedChunk = 2;  // ArenaChunk::flags: written or not, decided later
constexpr std::uint64_t kSplitArena = 1;    // Arena::flags: written blocks lie apart

// Where a load places a block (LoadArena::setPlacement): with the blocks
// that running the document writes into (written), with all others
// (plain), or with the blocks that may be either until the load has seen
// its whole tree (undecided: LoadArena::decide).
enum class Placement { plain, written, undecided };

// At the start of a chunk's header page (the heap block's payload).
struct ArenaChunk {
    ArenaChunk* next;
    ArenaChunk* prev;
    std::size_t length;  // bytes of the data pages, from data_of(this)
    std::size_t flags;   // kWrittenChunk
};

// The first data page of a chunk.
inline char* data_of(const ArenaChunk* chunk) {
    return reinterpret_cast<char*>(const_cast<ArenaChunk*>(chunk)) + kPageLead;
}

// The head of an arena's chunk list, in its first chunk.
struct Arena {
    ArenaChunk chunks;  // sentinel of the circular list
    std::uint64_t magic;
    std::uint64_t flags;  // kSplitArena
};

// Where chunks come from: blocks of the shared heap, taken and given back
// under its lock. Each step that moves a chunk between the heap and the
// records that name it (the arena's chunk list; the first chunk, which holds
// the arena, is named by whoever owns the arena: the store's ledger row)
// runs inside one hold of the source, with the chunk noted as the block in
// doubt (XDocHeap.h) while no record names it: a process killed at any step
// leaves either a record naming the chunk or a block the heap's recovery
// frees, never a chunk lost or one named after it went.
class ChunkSource {
public:
    virtual ~ChunkSource() = default;
    // Holds the heap until leave(); false (nothing to leave) when it cannot be
    // had.
    virtual bool enter() = 0;
    virtual void leave() = 0;
    // Held: a page-aligned block for n bytes of data pages
    // (SharedHeap::allocatePages), in doubt until the caller named it and
    // calls settle(); null when the heap has no room.
    virtual void* take(std::size_t n) = 0;
    // Held: block is in doubt from now on (its records are about to stop
    // naming it); give frees it, settle ends the doubt.
    virtual void doubt(const void* block) = 0;
    virtual void give(void* block) = 0;
    virtual void settle() = 0;
    // Held: the owner's record names arena (its first chunk) from now on, or
    // no longer.
    virtual void name(Arena* arena) = 0;
    virtual void unname(Arena* arena) = 0;
    // Held: keeps the header page and the first n bytes of data pages of a
    // block taken (n a whole number of pages) and gives the rest back.
    virtual void trim(void* block, std::size_t n) = 0;
    // The whole pages [at, at + n) of a block taken are about to be
    // written: they may be mapped at once (a hint; nothing by default).
    virtual void prepare(void* at, std::size_t n) {
        (void)at;
        (void)n;
    }
};

// The arena of this process's running load.
class LoadArena {
public:
    static constexpr unsigned kClasses = 64 + kArenaLarge / 1024 + 1;

    // Starts an arena with its first chunk; false (nothing taken) when the
    // source has none. written: the length the written blocks of this load
    // are expected to take (written_length of the version it replaces), so
    // that they start in one chunk of that length; 0 when unknown.
    bool open(ChunkSource* source, std::size_t written = 0);
    // Ends the load: the arena is read-only from now on. Answers it. With
    // trim, the unused end of its last chunk goes back to the heap first (an
    // arena about to be released whole is not trimmed).
    Arena* close(bool trim);
    bool active() const { return m_arena != nullptr; }
    Arena* arena() const { return m_arena; }
    // A chunk could not be had: part of the load lies outside the arena.
    bool spilled() const { return m_spilled; }
    void setSpilled() { m_spilled = true; }

    // From now on until the load ends, blocks are carved from the region
    // place names for their size: written blocks from chunks of their own
    // (kWrittenChunk), undecided ones from others (kUndecidedChunk), apart
    // from all plain blocks; the arena is marked kSplitArena.
    void setPlacement(Placement (*place)(std::size_t n));
    // The undecided chunks become written chunks (written) or plain ones;
    // blocks placed undecided from now on are carved as written ones.
    void decide(bool written);

    // A 16-byte aligned block; null (and spilled) when no chunk can be had.
    void* allocate(std::size_t n);
    // A block on the first chunk's header page, for what other processes
    // write after the load (the store's entry): private views leave it
    // shared. Never reused, even when freed. A block as allocate when the
    // page has no room left.
    void* allocateShared(std::size_t n);
    // Frees a block of this arena; a block of another arena is left alone.
    void free(void* p);
    // Grows a block of this arena in place (it fits, or it is the last
    // block carved and the chunk has room); null (p untouched) otherwise:
    // the caller moves it.
    void* reallocate(void* p, std::size_t n);

    // Whether p (in the shared heap) is an arena block, and its arena.
    static bool is_arena_block(const void* p);
    static Arena* arena_of(const void* p);
    static std::size_t usable_size(const void* p);
    // The data pages of a closed arena's written chunks: what the written
    // blocks of its load took; 0 when they all lie in its first chunk (a
    // small load).
    static std::size_t written_length(const Arena* arena);
    // Gives every chunk of a closed arena back (the arena goes with them),
    // inside one hold of source: the other chunks one by one, each unlinked
    // before it goes, then the owner's record stops naming the arena and the
    // first chunk goes. A release cut short (its process killed) is finished
    // by calling it again while the record names the arena. False (nothing
    // given) when the source cannot be held.
    static bool release(Arena* arena, ChunkSource* source);

private:
    // Where blocks are carved from: one region for the written blocks, one
    // for the undecided ones (setPlacement), one for all others.
    struct Region {
        ArenaChunk* chunk = nullptr;  // the chunk blocks are carved from
        std::size_t next = 0;         // the length of the next chunk
        std::size_t chunkFlags = 0;   // of the region's chunks
        std::size_t blockFlags = 0;   // of its blocks' size words
        char* cursor = nullptr;
        char* limit = nullptr;
        char* prepared = nullptr;    // the current chunk's pages mapped ahead end here
        void* lists[kClasses] = {};  // freed blocks by size class, this process only
    };

    Region& regionOf(const void* p);
    Region& regionFor(Placement place);
    Placement placementOf(std::size_t n) const;
    // The chunk that holds the arena record.
    ArenaChunk* firstChunk() const { return reinterpret_cast<ArenaChunk*>(m_arena) - 1; }
    void* carve(Region& region, std::size_t size);
    void dropFreed();
    void trimRegion(Region& region);
    // A chunk of length data pages; null when none can be had, and then the
    // load spills unless another attempt follows (last false).
    ArenaChunk* addChunk(std::size_t length, std::size_t flags, bool last = true);
    void giveChunk(ArenaChunk* chunk);
    void useChunk(Region& region, ArenaChunk* chunk);
    void prepareFor(Region& region, std::size_t size);

    ChunkSource* m_source = nullptr;
    Arena* m_arena = nullptr;
    Region m_plain;
    Region m_written;
    Region m_undecided;
    Placement (*m_place)(std::size_t n) = nullptr;
    bool m_decided = false;
    bool m_expectWritten = false;  // open() was told a written length
    char* m_shared = nullptr;      // the room left on the first chunk's header page
    char* m_sharedLimit = nullptr;
    bool m_spilled = false;
};

}  // namespace xdoc
