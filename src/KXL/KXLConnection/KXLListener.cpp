// Local-socket listener (see KXLListener.h).
#include "KXLConnection/KXLListener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "KXLCore/vLog.h"

namespace KXL {

namespace {

// Fills a local socket address; false when the path does not fit.
bool make_address(const std::string& path, struct sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    // A path must leave room for the terminating zero that the memset provides: with the 108-byte
    // sun_path of Linux, 107 bytes fit and 108 are refused.
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// 0 when nothing is in the way of binding at path (a dead socket file is
// removed), -1 with errno set otherwise.
int clear_stale_socket(const std::string& path, const struct sockaddr_un& addr) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!S_ISSOCK(st.st_mode)) {
        errno = EADDRINUSE;
        return -1;
    }
    // Whether the file is dead can only be learned by connecting to it: a listener answers, while
    // a socket file nobody listens on gives ECONNREFUSED.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return -1;
    int r = ::connect(probe, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr);
    // Kept before the probe is closed, since that call may change errno.
    int error = errno;
    ::close(probe);
    if (r == 0) {
        errno = EADDRINUSE;
        return -1;
    }
    // Any other failure, such as EACCES, does not prove the socket dead, so the file stays.
    if (error != ECONNREFUSED) {
        errno = error;
        return -1;
    }
    // ENOENT counts as success: the file went away by itself in the meantime.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

}  // namespace

// --- KXLGenericListenerPrototype ---------------------------------------------------------

KXLGenericListenerPrototype::KXLGenericListenerPrototype() = default;
KXLGenericListenerPrototype::~KXLGenericListenerPrototype() = default;

void KXLGenericListenerPrototype::close() {
    if (m_handle)
        m_handle->close();
    m_handle.reset();
}

// --- KXLNamedPipeListenerPrototype ------------------------------------------------------

KXLNamedPipeListenerPrototype::KXLNamedPipeListenerPrototype()
    : m_serial(0), m_dev(0), m_ino(0), m_ownsFile(false), m_alive(std::make_shared<bool>(true)) {}

// The flag is cleared first, so that a wait still queued on the loop finds it false and leaves the
// members alone.
KXLNamedPipeListenerPrototype::~KXLNamedPipeListenerPrototype() {
    *m_alive = false;
    close();
}

KXLListenerSP KXLNamedPipeListenerPrototype::createInstance() {
    return KXLListenerSP(new KXLNamedPipeListenerPrototype);
}

int KXLNamedPipeListenerPrototype::listen(const KXLConnectivityInfo& info,
                                          const KXLEventLoopSP& loop) {
    if (m_handle || !loop) {
        errno = m_handle ? EISCONN : EINVAL;
        return -1;
    }
    const std::string& path = info.getAddress();
    struct sockaddr_un addr;
    if (!make_address(path, addr)) {
        errno = path.empty() ? EINVAL : ENAMETOOLONG;
        return -1;
    }
    if (clear_stale_socket(path, addr) != 0)
        return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // From here each early return closes the socket through the handle, whose close keeps errno as
    // the failed call set it.
    KXLHandleSP handle(new KXLHandle(fd));
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0)
        return -1;
    m_info = info;
    struct stat st;
    // Device and inode identify the file just bound; removeSocketFile compares them before it
    // unlinks anything.
    if (::stat(path.c_str(), &st) == 0) {
        m_dev = st.st_dev;
        m_ino = st.st_ino;
        m_ownsFile = true;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        // Removing the file makes system calls of its own, which could replace the error to be
        // reported.
        int error = errno;
        removeSocketFile();
        errno = error;
        return -1;
    }
    boost::system::error_code ec;
    m_watch = std::make_unique<boost::asio::posix::stream_descriptor>(loop->context());
    m_watch->assign(fd, ec);
    if (ec) {
        m_watch.reset();
        removeSocketFile();
        errno = ec.value();
        return -1;
    }
    // Set only once all steps have succeeded, so a failed listen leaves m_handle null and may be
    // tried again.
    m_handle = handle;
    m_loop = loop;
    armAccept();
    return 0;
}

void KXLNamedPipeListenerPrototype::armAccept() {
    if (!m_watch)
        return;
    // The wait remembers the serial it was armed under. If it was armed at 0 and close() has since
    // made it 1, the handler returns without accepting.
    unsigned long serial = m_serial;
    m_watch->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                        [this, alive = m_alive, serial](const boost::system::error_code& ec) {
                            // The order matters: *alive is tested before any member is read,
                            // because the listener may be gone by then.
                            if (ec || !*alive || serial != m_serial || refCount() == 0)
                                return;
                            boost::intrusive_ptr<KXLNamedPipeListenerPrototype> self(this);
                            acceptAll();
                        });
}

void KXLNamedPipeListenerPrototype::acceptAll() {
    // The delegate may drop the last outside reference during handOver; this one keeps the object
    // until the loop is done.
    boost::intrusive_ptr<KXLNamedPipeListenerPrototype> self(this);
    unsigned long serial = m_serial;
    // The serial is checked besides the handle because a delegate may close the listener and
    // listen again: m_handle is then set, but belongs to the new round.
    while (m_handle && serial == m_serial) {
        int fd = ::accept4(m_handle->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            KXCP_FAILED("accept4");
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: try again a little later instead of
                // spinning on a socket that stays readable.
                m_pause = std::make_unique<boost::asio::steady_timer>(m_loop->context());
                m_pause->expires_after(std::chrono::milliseconds(100));
                m_pause->async_wait(
                    [this, alive = m_alive, serial](const boost::system::error_code& ec) {
                        if (!ec && *alive && serial == m_serial)
                            armAccept();
                    });
                // Returns without arming the descriptor; the timer does that, unless a close comes
                // first.
                return;
            }
            break;
        }
        handOver(fd);
    }
    // Each async_wait fires once, so the next clients need a new one.
    if (m_handle && serial == m_serial)
        armAccept();
}

void KXLNamedPipeListenerPrototype::handOver(int fd) {
    KXLHandleSP handle(new KXLHandle(fd));
    KXLEventLoopPipeSP pipe(new KXLNamedPipePrototype(handle));
    // With no delegate bound, the pipe and handle are simply let go at the end of this function.
    if (m_delegate.isBound())
        m_delegate(pipe);
}

void KXLNamedPipeListenerPrototype::retire() {
    // A listener that is not reference counted gets no temporary reference, as dropping it would
    // bring the count back to zero.
    boost::intrusive_ptr<KXLNamedPipeListenerPrototype> self(refCount() > 0 ? this : nullptr);
    if (m_handle) {
        // No new client finds the socket, and one that found it already
        // is refused; what the kernel queued before is taken below. A
        // connect is never left half made to be reset by the close.
        removeSocketFile();
        ::shutdown(m_handle->fd(), SHUT_RD);
        const unsigned long serial = m_serial;
        // The socket is non-blocking, so accept4 fails instead of waiting once the queue is
        // drained. A delegate that closes the listener also ends the loop.
        while (m_handle && serial == m_serial) {
            int fd = ::accept4(m_handle->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0)
                handOver(fd);
            else if (errno != EINTR && errno != ECONNABORTED)
                break;  // the queue is empty
        }
    }
    close();
}

void KXLNamedPipeListenerPrototype::close() {
    // Outdates the pending waits and any accept loop further up the call stack.
    ++m_serial;
    if (m_watch) {
        boost::system::error_code ec;
        m_watch->cancel(ec);
        // The handle owns the descriptor, so asio must give it up before the watch is destroyed;
        // otherwise both would close it.
        m_watch->release();
        m_watch.reset();
    }
    m_pause.reset();
    if (m_handle)
        removeSocketFile();
    KXLGenericListenerPrototype::close();
    m_loop.reset();
}

void KXLNamedPipeListenerPrototype::removeSocketFile() {
    if (!m_ownsFile)
        return;
    // Cleared before the attempt, so the close() that ends retire() does not try a second time.
    m_ownsFile = false;
    const std::string& path = m_info.getAddress();
    struct stat st;
    // If another process has since put its own socket at this path, the inode or device differs
    // and that file is left in place.
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && st.st_dev == m_dev &&
        st.st_ino == m_ino)
        ::unlink(path.c_str());
}

}  // namespace KXL
