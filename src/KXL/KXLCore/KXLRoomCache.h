// KXLRoomCache: large blocks of memory that are used again, not made anew.
//
// A message of megabytes passes through several blocks of its size: the
// frame buffer it is read into, the text a message holds, the bytes a pipe
// writes out. Made fresh for every message, each block costs a page fault
// for every page the bytes fill, and that cost, not the copies, rules a
// large message's passage (on a virtual machine a fault costs tens of
// microseconds, more as the process grows: 32 MiB of fresh memory took a
// second where copying into used memory took 15 ms). Here a block of at
// least kThreshold bytes is an anonymous mapping of its own, and a block let
// go is kept for the next one, its pages in place, while the blocks kept
// stay under kCacheLimit bytes; a smaller kept block grows with mremap (no
// copy, and the pages it has stay in place).
//
// Rooms (takeRoom/giveRoom) are for owners that know their block's size
// (the frame buffer); blocks (acquire/resize/release) are for owners that
// hand a bare pointer on (a message's held text, which a pipe writes and
// lets go; libxml2's large strings, which it frees with xmlFree): release()
// tells a block from one of malloc, which it frees. The cache is guarded by
// a lock that a fork takes (the child starts with a fresh lock and an empty
// cache: what it inherited is its parent's).
//
// Forks: a room reads as zeros in a forked child (MADV_WIPEONFORK), so that
// the parent's next writes to it do not fault to copy pages shared with the
// child. A block that a child may read (a string of a document the child
// inherits) is lent with OnFork::copy: it is inherited like any memory
// while lent, and wiped on fork again once it is back in the cache.
#pragma once

#include <cstddef>

namespace KXL {
namespace KXLRoomCache {

// Blocks from this size on are mappings.
constexpr std::size_t kThreshold = 1u << 20;
// The most the cache keeps.
constexpr std::size_t kCacheLimit = 96u << 20;
// A room is whole huge pages long and starts on a huge-page boundary.
constexpr std::size_t kHugePage = 2u << 20;
// Every room, also one moved by growRoom, starts a page, hence on this
// boundary: a block that does not is memory of malloc.
constexpr std::size_t kRoomAlignment = 4096;

// The size of the room that holds `size` bytes.
std::size_t roomSize(std::size_t size) noexcept;
// A mapping of at least `size` bytes (roomSize; a kept one when one
// serves), its size in *capacity; null when no memory can be had.
void* takeRoom(std::size_t size, std::size_t* capacity);
// Grows a room (from takeRoom, or grown from one) of `capacity` bytes to
// hold `size`: in place when the addresses after it are free, else moved
// whole (no byte copied); its new size in *grown. Null (the room
// unchanged) when no memory can be had.
void* growRoom(void* room, std::size_t capacity, std::size_t size, std::size_t* grown);
// Takes back a room from takeRoom (or grown from one with mremap): kept,
// or unmapped when the cache is full.
void giveRoom(void* room, std::size_t capacity) noexcept;

// What a forked child sees of a lent block: zeros, or its bytes.
enum class OnFork { wipe, copy };

// A block of at least `size` bytes: from malloc below kThreshold, else a
// room; *capacity (when given) says how many bytes it holds. Null when no
// memory can be had.
char* acquire(std::size_t size, std::size_t* capacity = nullptr, OnFork onFork = OnFork::wipe);
// A block from acquire, or memory from malloc, made to hold `size` bytes
// as realloc() does: its bytes kept up to the smaller size, null (the
// block unchanged) when no memory can be had. A room grows in place or
// with mremap; memory of malloc that reaches kThreshold moves into a room
// lent as `onFork` says.
char* resize(void* block, std::size_t size, OnFork onFork = OnFork::wipe);
// Lets go of a block from acquire, or of memory from malloc; null is
// ignored.
void release(void* block) noexcept;
// Whether block is a room lent by acquire or resize (not memory of malloc).
bool lent(const void* block) noexcept;
// Lends a room from takeRoom (or grown from one) as a block: its owner
// hands it on as a bare pointer, let go of with release(). False (the room
// stays the caller's) when it cannot be recorded.
bool lend(void* room, std::size_t capacity) noexcept;

// The bytes the cache keeps now; and unmaps them all.
std::size_t cached() noexcept;
void trim() noexcept;

}  // namespace KXLRoomCache
}  // namespace KXL
