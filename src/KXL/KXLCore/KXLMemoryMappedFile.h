// A file mapped into memory, unmapped with the object.
//
// map() maps an open descriptor, or a file opened by path for the mapping
// only (the mapping outlives the descriptor), from a page-aligned offset.
// The options say how: the mmap flags (private by default), how a path is
// opened (read-only), the access (read-only) and the size (0: the rest of
// the file from the offset). An empty range cannot be mapped: map() fails
// with ENODATA. One object holds one mapping; a new map() replaces it.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "KXLCore/KXLUtility.h"

namespace KXL {

class KXLMemoryMappedFile : private noncopyable_::noncopyable {
public:
    struct tFileMappingOptions {
        int flags = MAP_PRIVATE;
        int fileOptions = O_RDONLY;
        int accessOptions = PROT_READ;
        std::size_t mapSize = 0;
    };

    KXLMemoryMappedFile() = default;
    explicit KXLMemoryMappedFile(const tFileMappingOptions& options) : m_options(options) {}
    ~KXLMemoryMappedFile() { unmap(); }

    // 0, or -1 with errno set (nothing mapped then).
    int map(int fd, off_t offset = 0);
    int map(const std::string& path, off_t offset = 0);
    void unmap();

    bool mapped() const { return m_address != nullptr; }
    const char* data() const { return static_cast<const char*>(m_address); }
    char* data() { return static_cast<char*>(m_address); }
    std::size_t size() const { return m_size; }

private:
    tFileMappingOptions m_options;
    void* m_address = nullptr;
    std::size_t m_size = 0;
};

}  // namespace KXL
