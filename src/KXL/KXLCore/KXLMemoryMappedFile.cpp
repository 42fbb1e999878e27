// A file mapped into memory (see KXLMemoryMappedFile.h).
#include "KXLCore/KXLMemoryMappedFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace KXL {

int KXLMemoryMappedFile::map(int fd, off_t offset) {
    // The old mapping goes first, so a failure further down leaves the object empty and not on the
    // previous file.
    unmap();
    std::size_t length = m_options.mapSize;
    if (length == 0) {
        struct stat st;
        if (::fstat(fd, &st) != 0)
            return -1;
        // Keeps the subtraction below positive: a 10000-byte file at offset 4096 maps 5904 bytes,
        // while offset 10000 fails here. A fixed mapSize skips this check.
        if (offset < 0 || st.st_size <= offset) {
            errno = ENODATA;
            return -1;
        }
        length = static_cast<std::size_t>(st.st_size - offset);
    }
    void* address = ::mmap(nullptr, length, m_options.accessOptions, m_options.flags, fd, offset);
    if (address == MAP_FAILED)
        return -1;
    m_address = address;
    m_size = length;
    return 0;
}

int KXLMemoryMappedFile::map(const std::string& path, off_t offset) {
    const int fd = ::open(path.c_str(), m_options.fileOptions | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int rc = map(fd, offset);
    // close() may change errno, and callers are promised the value from the failed map().
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return rc;
}

void KXLMemoryMappedFile::unmap() {
    if (m_address == nullptr)
        return;
    ::munmap(m_address, m_size);
    m_address = nullptr;
    m_size = 0;
}

}  // namespace KXL
