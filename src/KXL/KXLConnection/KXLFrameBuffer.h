// KXLFrameBuffer: the growable byte buffer under a message framer.
//
// A link may bring one frame of up to 64 MiB, read a slice per turn of the
// event loop. A std::string doubling its room would copy the whole frame
// every time it grows (32 MiB in one turn, and as many fresh pages touched),
// stalling every other client of the loop. Here a buffer whose room reaches
// kMapThreshold lives in its own anonymous mapping and grows with mremap:
// the kernel moves page-table entries, no byte is copied, and the pages are
// touched only as the bytes arrive. Smaller buffers use the allocator. A
// mapped room let go returns to KXLRoomCache, and a buffer that grows past
// kMapThreshold starts from a room kept there: the next large frame, on
// this link or another, fills pages that are already in place.
//
// Bytes are appended at the end and dropped from the front; data() is
// contiguous, so a complete frame is parsed where it lies, and a frame that
// fills a mapped room may leave with it (detachRoom): the message keeps the
// bytes where they were read.
#pragma once

#include <cstddef>

#include "KXLCore/KXLRoomCache.h"

namespace KXL {

class KXLFrameBuffer {
public:
    // Room from which the buffer lives in a mapping of its own.
    static constexpr std::size_t kMapThreshold = KXLRoomCache::kThreshold;

    KXLFrameBuffer() noexcept = default;
    ~KXLFrameBuffer();
    KXLFrameBuffer(const KXLFrameBuffer&) = delete;
    KXLFrameBuffer& operator=(const KXLFrameBuffer&) = delete;

    const char* data() const noexcept { return m_data; }
    std::size_t size() const noexcept { return m_size; }
    std::size_t capacity() const noexcept { return m_capacity; }
    bool empty() const noexcept { return m_size == 0; }

    // The room a buffer of `size` bytes takes to hold `more` bytes more
    // (what reserve would grow to); capacity() when it has that room.
    std::size_t roomFor(std::size_t more) const noexcept;
    // Grows the room to hold `more` bytes more; false (unchanged) when the
    // memory cannot be had.
    bool reserve(std::size_t more);
    // Where the next bytes go; reserve() first. commit() counts them in.
    char* tail() noexcept { return m_data + m_size; }
    void commit(std::size_t n) noexcept { m_size += n; }
    bool append(const char* bytes, std::size_t n);
    // Drops the first n bytes (moves the rest to the front).
    void dropFront(std::size_t n) noexcept;
    void clear() noexcept { m_size = 0; }
    // Gives the room back (the buffer becomes empty).
    void release() noexcept;
    // Hands a mapped room over with its bytes, as a block lent by
    // KXLRoomCache (its taker lets go of it with KXLRoomCache::release);
    // the buffer becomes empty, without room. Null (nothing changes) for a
    // room of malloc.
    char* detachRoom(std::size_t* capacity) noexcept;

private:
    char* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
    bool m_mapped = false;
};

}  // namespace KXL
