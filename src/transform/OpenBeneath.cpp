// Opening beneath a directory descriptor (see OpenBeneath.h).
//
// openat2 is asked first; a kernel without it (ENOSYS), or a sandbox that
// refuses the call (EPERM, as some container filters answer unknown system
// calls), is remembered and the walk serves from then on.
#include "transform/OpenBeneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <string_view>
#include <vector>

namespace {

std::atomic<bool> s_noOpenat2{false};

// Calls visit with each segment of relative, empty ones and "." included.
template <typename Visit>
void for_each_segment(std::string_view text, Visit visit) {
    std::string_view::size_type begin = 0;
    while (begin <= text.size()) {
        std::string_view::size_type end = text.find('/', begin);
        if (end == std::string_view::npos)
            end = text.size();
        visit(text.substr(begin, end - begin));
        begin = end + 1;
    }
}

// False (errno EXDEV) for an absolute path or one with a ".." segment.
bool plain_relative(const std::string& relative) {
    bool plain = relative.empty() || relative[0] != '/';
    for_each_segment(relative,
                     [&plain](std::string_view segment) { plain = plain && segment != ".."; });
    if (!plain)
        errno = EXDEV;
    return plain;
}

// ELOOP when the component that failed with ENOTDIR is a symbolic link,
// else ENOTDIR still.
void tell_link(int directory_fd, const std::string& component) {
    struct stat st;
    const bool link = ::fstatat(directory_fd, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISLNK(st.st_mode);
    errno = link ? ELOOP : ENOTDIR;
}

int open_by_openat2(int directory_fd, const std::string& relative, int flags) {
    struct open_how how = {};
    how.flags = static_cast<unsigned long long>(flags | O_NOFOLLOW);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const char* path = relative.empty() ? "." : relative.c_str();
    return static_cast<int>(::syscall(SYS_openat2, directory_fd, path, &how, sizeof how));
}

}  // namespace

void owned_fd::reset(int fd) {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

int open_beneath_by_walk(int directory_fd, const std::string& relative, int flags) {
    assert(directory_fd >= 0);
    if (!plain_relative(relative))
        return -1;
    std::vector<std::string_view> components;
    for_each_segment(relative, [&components](std::string_view segment) {
        if (!segment.empty() && segment != ".")
            components.push_back(segment);
    });
    if (components.empty())
        return ::openat(directory_fd, ".", flags | O_NOFOLLOW);
    owned_fd held;  // the directory reached so far, when not directory_fd
    int at = directory_fd;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        const std::string component(components[i]);
        const int next =
            ::openat(at, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            if (errno == ENOTDIR)
                tell_link(at, component);
            return -1;
        }
        held.reset(next);
        at = next;
    }
    const std::string last(components.back());
    return ::openat(at, last.c_str(), flags | O_NOFOLLOW);
}

int open_beneath(int directory_fd, const std::string& relative, int flags) {
    assert(directory_fd >= 0);
    if (!plain_relative(relative))
        return -1;
    if (!s_noOpenat2.load(std::memory_order_relaxed)) {
        const int fd = open_by_openat2(directory_fd, relative, flags);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
            return fd;
        s_noOpenat2.store(true, std::memory_order_relaxed);
    }
    return open_beneath_by_walk(directory_fd, relative, flags);
}
