// KXLHandle: one open descriptor of the message bus, owned and registered.
//
// Every socket the bus opens (listeners, web clients, the agent link, the
// links to worker processes) is held by a KXLHandle, which closes it when the
// last owner lets go. All of them are also entered in a process-wide
// registry, so that a process forked by an accesser pool can close the
// descriptors it inherited but must not keep (closeAllExcept): otherwise a
// sibling's socket would stay open in every worker and its peer would never
// see the end of the link.
//
// The registry is shared by the threads of the process (the agent link's
// set-up thread opens its sockets while the loop accepts clients) and is
// guarded by one lock, which a fork takes first (pthread_atfork): a child
// never finds the registry half-changed or the lock held. Descriptors that
// may be opened while another thread forks are opened and registered in
// one step under that lock (openSocket, openSocketPair), so a child never
// holds one of them unregistered, where closeAllExcept cannot see it.
//
// A handle also keeps bytes that one pipe read past its last message but did
// not get to use before it let go of the handle (stash); the next pipe over
// the handle reads them first.
#pragma once

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace KXL {

class KXLHandle {
public:
    // Takes ownership of fd (-1: none).
    explicit KXLHandle(int fd = -1);
    ~KXLHandle();

    KXLHandle(const KXLHandle&) = delete;
    KXLHandle& operator=(const KXLHandle&) = delete;

    int fd() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    // Gives up ownership and returns the descriptor.
    int release();
    // Closes the descriptor now.
    void close();

    void stash(const std::string& bytes) { m_stash.append(bytes); }
    std::string takeStash();
    bool hasStash() const noexcept { return !m_stash.empty(); }

    // socket(2) and socketpair(2) with their descriptors registered at
    // once: null (or false) with errno set on failure.
    static boost::shared_ptr<KXLHandle> openSocket(int domain, int type, int protocol);
    static bool openSocketPair(int domain, int type, int protocol,
                               boost::shared_ptr<KXLHandle> ends[2]);

    // In a forked child: closes every registered descriptor but those given,
    // without running any owner's code (the owners are the parent's).
    static void closeAllExcept(const std::vector<int>& keep);
    // The registered descriptors, ascending.
    static std::vector<int> registered();

private:
    struct Registered {};
    // Takes fd, which the caller has registered under the lock already.
    KXLHandle(int fd, Registered) noexcept : m_fd(fd) {}

    int m_fd;
    std::string m_stash;
};

typedef boost::shared_ptr<KXLHandle> KXLHandleSP;

// Sets O_NONBLOCK and FD_CLOEXEC on a descriptor; 0 or -1 (errno set).
int make_nonblocking(int fd);

}  // namespace KXL
