// OpenBeneath: opening a file by a path relative to a directory descriptor
// without leaving that directory and without following a symbolic link on
// the way, whatever the names on the way are swapped for meanwhile.
//
// The kernel does it in one call where it has openat2 (RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS); elsewhere the path is walked one component at a
// time from the directory's descriptor, each directory opened O_PATH and
// O_NOFOLLOW relative to the one before and the last component opened
// O_NOFOLLOW. Either way no name is looked up from "/" or the working
// directory, and nothing needs /proc.
//
// The relative path must hold no ".." segment and must not begin with "/";
// "." and empty segments are skipped. A symbolic link met anywhere on the
// way fails the open with ELOOP; a ".." or an absolute path with EXDEV.
#pragma once

#include <string>
#include <utility>

// A descriptor held alone: closed when its holder goes.
class owned_fd {
public:
    owned_fd() = default;
    explicit owned_fd(int fd) : m_fd(fd) {}
    ~owned_fd() { reset(); }
    owned_fd(owned_fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    owned_fd& operator=(owned_fd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;

    int get() const { return m_fd; }
    // Gives the descriptor up: the caller's to close from now on.
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// Opens relative beneath the directory open as directory_fd with flags
// (O_RDONLY, O_CLOEXEC, ...; O_NOFOLLOW is added). Returns the descriptor,
// the caller's to close, or -1 with errno set.
int open_beneath(int directory_fd, const std::string& relative, int flags);

// The component walk alone, the road of kernels without openat2; the same
// contract as open_beneath.
int open_beneath_by_walk(int directory_fd, const std::string& relative, int flags);
