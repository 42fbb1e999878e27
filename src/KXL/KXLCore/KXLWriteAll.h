// Writing a whole buffer to a blocking descriptor.
//
// write(2) may take fewer bytes than asked (a signal after part of the data
// went out, a pipe or socket with less room) and fails with EINTR when a
// signal comes before any byte went out. writeAll goes on where the last
// write stopped until every byte is out, so callers never leave a silently
// cut file or message behind. On failure errno is the one write set (ENOSPC
// for a write that took nothing without an error) and nothing is logged:
// the caller knows what the bytes were and whether they may be named.
#pragma once

#include <cstddef>
#include <string_view>

namespace KXL {

// Writes size bytes at data to fd. 0 when all are out; -1 with errno set
// otherwise (some bytes may have been written).
int writeAll(int fd, const void* data, std::size_t size);

inline int writeAll(int fd, std::string_view bytes) {
    return writeAll(fd, bytes.data(), bytes.size());
}

}  // namespace KXL
