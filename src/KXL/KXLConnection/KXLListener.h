// Listeners: accept connections and hand each one over as a pipe.
//
// A listener is told where to listen (a KXLConnectivityInfo) and on which
// loop; for every connection it accepts it makes an unbound pipe over the
// new socket and calls the delegate given with advice() (the director's
// newClient). The receiver takes the pipe's handles and lets the pipe go.
//
// KXLNamedPipeListenerPrototype listens on a local stream socket at the
// address path. A socket file left behind by a dead process is replaced; a
// path where something is listening, or which is not a socket, is refused
// (EADDRINUSE). The socket is created with the process's umask; the caller
// sets its mode and group. The listener removes the socket file when it is
// closed or destroyed, provided the file is still the one it made.
//
// retire() ends a listener without dropping a client: connections the
// kernel has queued on the socket but nobody has accepted yet would be
// reset by a close, so the socket file goes first, the socket refuses
// new connects (shutdown for reading), the queued ones are accepted and
// handed over, and only then is it closed.
#pragma once

#include <memory>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive_ptr.hpp>
#include <sys/types.h>

#include "KXLConnection/KXLConnectionInfo.h"
#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLConnection/KXLHandle.h"
#include "KXLControl/KXLDelegate.h"
#include "KXLControl/KXLEventLoop.h"

namespace KXL {

class KXLGenericListenerPrototype : public virtual KXLRefCounter {
public:
    typedef KXLDelegate1FreeThreaded<int, KXLEventLoopPipeSP> NewClientDelegate;

    KXLGenericListenerPrototype();
    ~KXLGenericListenerPrototype() override;

    // Where new connections go.
    void advice(const NewClientDelegate& delegate) { m_delegate = delegate; }
    // Starts listening at info on loop; 0, or -1 with errno set.
    virtual int listen(const KXLConnectivityInfo& info, const KXLEventLoopSP& loop) = 0;
    // Stops listening.
    virtual void close();
    // Stops listening once the connections already queued are handed over.
    virtual void retire() { close(); }
    const KXLHandleSP& getHandle() const { return m_handle; }

protected:
    KXLHandleSP m_handle;
    NewClientDelegate m_delegate;
};

typedef boost::intrusive_ptr<KXLGenericListenerPrototype> KXLListenerSP;

class KXLNamedPipeListenerPrototype : public KXLGenericListenerPrototype {
public:
    KXLNamedPipeListenerPrototype();
    ~KXLNamedPipeListenerPrototype() override;

    static KXLListenerSP createInstance();

    int listen(const KXLConnectivityInfo& info, const KXLEventLoopSP& loop) override;
    void close() override;
    void retire() override;
    const KXLConnectivityInfo& getConnectivity() const { return m_info; }

private:
    void armAccept();
    void acceptAll();
    // Hands an accepted connection to the delegate.
    void handOver(int fd);
    void removeSocketFile();

    KXLConnectivityInfo m_info;
    KXLEventLoopSP m_loop;
    std::unique_ptr<boost::asio::posix::stream_descriptor> m_watch;
    std::unique_ptr<boost::asio::steady_timer> m_pause;
    unsigned long m_serial;
    dev_t m_dev;
    ino_t m_ino;
    bool m_ownsFile;
    // Waits on the loop hold this, not the listener (which holds the loop).
    std::shared_ptr<bool> m_alive;
};

}  // namespace KXL
