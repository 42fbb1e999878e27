// Growable frame buffer (see KXLFrameBuffer.h).
#include "KXLConnection/KXLFrameBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "KXLCore/KXLRoomCache.h"

namespace KXL {

namespace {

constexpr std::size_t kSmallest = 4096;

}  // namespace

KXLFrameBuffer::~KXLFrameBuffer() {
    release();
}

std::size_t KXLFrameBuffer::roomFor(std::size_t more) const noexcept {
    const std::size_t needed = m_size + more;
    if (needed <= m_capacity)
        return m_capacity;
    // A mapped room grows without a copy, so by a quarter, not double: the
    // room a large frame leaves for the next ones (and the room cache) is
    // little more than the frame.
    const std::size_t step = m_mapped ? m_capacity + m_capacity / 4 : 2 * m_capacity;
    const std::size_t room = std::max({needed, step, kSmallest});
    return room >= kMapThreshold ? KXLRoomCache::roomSize(room) : room;
}

bool KXLFrameBuffer::reserve(std::size_t more) {
    const std::size_t room = roomFor(more);
    if (room == m_capacity)
        return true;
    char* grown = nullptr;
    std::size_t capacity = room;
    if (room < kMapThreshold) {
        grown = static_cast<char*>(std::realloc(m_data, room));
        if (grown == nullptr)
            return false;
    } else if (m_mapped) {
        grown = static_cast<char*>(KXLRoomCache::growRoom(m_data, m_capacity, room, &capacity));
        if (grown == nullptr)
            return false;
    } else {
        // A room kept from an earlier large frame, its pages in place.
        grown = static_cast<char*>(KXLRoomCache::takeRoom(room, &capacity));
        if (grown == nullptr)
            return false;
        if (m_size > 0)
            std::memcpy(grown, m_data, m_size);  // less than kMapThreshold
        std::free(m_data);
        m_mapped = true;
    }
    m_data = grown;
    m_capacity = capacity;
    return true;
}

bool KXLFrameBuffer::append(const char* bytes, std::size_t n) {
    if (n == 0)
        return true;
    if (!reserve(n))
        return false;
    std::memcpy(tail(), bytes, n);
    commit(n);
    return true;
}

void KXLFrameBuffer::dropFront(std::size_t n) noexcept {
    n = std::min(n, m_size);
    if (n < m_size)
        std::memmove(m_data, m_data + n, m_size - n);
    m_size -= n;
}

void KXLFrameBuffer::release() noexcept {
    if (m_mapped)
        KXLRoomCache::giveRoom(m_data, m_capacity);
    else
        std::free(m_data);
    m_data = nullptr;
    m_size = m_capacity = 0;
    m_mapped = false;
}

char* KXLFrameBuffer::detachRoom(std::size_t* capacity) noexcept {
    if (!m_mapped || !KXLRoomCache::lend(m_data, m_capacity))
        return nullptr;
    char* room = m_data;
    *capacity = m_capacity;
    m_data = nullptr;
    m_size = m_capacity = 0;
    m_mapped = false;
    return room;
}

}  // namespace KXL
