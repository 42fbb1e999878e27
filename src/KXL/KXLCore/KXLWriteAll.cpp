// writeAll: the one write loop for blocking descriptors (see the header).
#include "KXLCore/KXLWriteAll.h"

#include <unistd.h>

#include <cerrno>

namespace KXL {

int writeAll(int fd, const void* data, std::size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, next, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0) {
            errno = ENOSPC;
            return -1;
        }
        next += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace KXL
