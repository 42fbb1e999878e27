// Growable frame buffer (see KXLFrameBuffer.h).
#include "KXLConnection/KXLFrameBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace KXL {

namespace {

constexpr std::size_t kSmallest = 4096;

std::size_t page_rounded(std::size_t n) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

}  // namespace

KXLFrameBuffer::~KXLFrameBuffer() {
    release();
}

std::size_t KXLFrameBuffer::roomFor(std::size_t more) const noexcept {
    const std::size_t needed = m_size + more;
    if (needed <= m_capacity)
        return m_capacity;
    const std::size_t room = std::max({needed, 2 * m_capacity, kSmallest});
    return room >= kMapThreshold ? page_rounded(room) : room;
}

bool KXLFrameBuffer::reserve(std::size_t more) {
    const std::size_t room = roomFor(more);
    if (room == m_capacity)
        return true;
    char* grown = nullptr;
    if (room < kMapThreshold) {
        grown = static_cast<char*>(std::realloc(m_data, room));
        if (grown == nullptr)
            return false;
    } else if (m_mapped) {
        void* moved = ::mremap(m_data, m_capacity, room, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED)
            return false;
        grown = static_cast<char*>(moved);
    } else {
        void* mapped =
            ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            return false;
        grown = static_cast<char*>(mapped);
        if (m_size > 0)
            std::memcpy(grown, m_data, m_size);  // less than kMapThreshold
        std::free(m_data);
        m_mapped = true;
    }
    m_data = grown;
    m_capacity = room;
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
        ::munmap(m_data, m_capacity);
    else
        std::free(m_data);
    m_data = nullptr;
    m_size = m_capacity = 0;
    m_mapped = false;
}

}  // namespace KXL
