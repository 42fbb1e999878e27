// Socket pipes: the transports of the bus over local and TCP sockets.
//
// The layers, as the framework names them:
//   KXLBufferedPipePrototype  framing (KXLMessageFramer), the write queue and
//                             the reading-stopped flag;
//   KXLIOPipePrototype        the read and write handles and a connected flag;
//   KXLEventLoopPipePrototype the I/O itself, in two modes:
//     - bound to an event loop (initialize(loop)): the pipe waits for
//       readiness on the loop, reads what is there, and dispatches each
//       complete message (KXLPipe.h says to whom), one per turn of the loop;
//       writes that cannot finish at once are queued and completed when the
//       socket is writable;
//     - not bound: send writes and receive reads, blocking the caller (the
//       worker processes serve their requests this way).
//     receive() also works on a bound pipe: it first completes the queued
//     writes, then blocks until one message has arrived; bytes read past
//     that message are delivered by the loop later, in order.
//   KXLNamedPipePrototype     connects to a local stream socket by path
//                             ("NamedPipe");
//   KXLTcpPipePrototype       connects to a host and port ("TCP").
// The pipe does its own non-blocking reads and writes (asio only says when
// the socket is ready), so blocking and loop-driven use can follow each other
// on one socket without either taking the other's bytes.
//
// End of the link: the peer closing, an I/O error, or bad input (a frame that
// cannot be parsed, an oversize message) closes the socket and ends the link
// with -4 for every task (KXLPipe.h). detach() instead lets go of the handles
// without closing them: bytes already read but not delivered are kept in the
// read handle for whoever takes it next.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "KXLConnection/KXLConnectionInfo.h"
#include "KXLConnection/KXLHandle.h"
#include "KXLConnection/KXLMessageFramer.h"
#include "KXLConnection/KXLPipe.h"
#include "KXLControl/KXLEventLoop.h"

namespace KXL {

class KXLBufferedPipePrototype : public KXLTransportPrototype {
public:
    KXLBufferedPipePrototype();
    ~KXLBufferedPipePrototype() override;

    // Set and clear the reading-stopped flag; 0.
    virtual int stopReading();
    virtual int startReading();
    bool isReadingStopped() const noexcept { return m_readingStopped; }
    virtual void writeComplete() {}

    void setMaxMessageSize(std::size_t max) { m_framer.setMaxMessage(max); }
    std::size_t queuedWrites() const noexcept { return m_writeQueue.size(); }

protected:
    struct PendingWrite {
        std::string bytes;
        std::size_t offset;
        KXLTaskHandlerSP handler;
    };

    // Called when the reading-stopped flag changes.
    virtual void readingChanged() {}

    bool m_readingStopped;
    KXLMessageFramer m_framer;
    std::deque<PendingWrite> m_writeQueue;
};

class KXLIOPipePrototype : public KXLBufferedPipePrototype {
public:
    KXLIOPipePrototype();
    ~KXLIOPipePrototype() override;

    // An I/O pipe is attached to handles, not connected: -1.
    virtual int connect(const KXLConnectivityInfo& info);
    KXLHandleSP getReadHandle() const { return m_readHandle; }
    KXLHandleSP getWriteHandle() const { return m_writeHandle; }
    bool isConnected() const override { return m_connected; }
    void setConnected(bool connected) { m_connected = connected; }

protected:
    KXLHandleSP m_readHandle;
    KXLHandleSP m_writeHandle;
    bool m_connected;
};

class KXLIOHandlerPrototype : public virtual KXLRefCounter {
public:
    ~KXLIOHandlerPrototype() override = default;
    virtual void closeHandle(const KXLHandleSP& handle) { (void)handle; }
};

class KXLEventLoopPipePrototype : public KXLIOPipePrototype, public KXLIOHandlerPrototype {
public:
    KXLEventLoopPipePrototype();
    // Over open handles (a socket: the same handle twice); connected.
    KXLEventLoopPipePrototype(const KXLHandleSP& readHandle, const KXLHandleSP& writeHandle);
    ~KXLEventLoopPipePrototype() override;

    // Binds the pipe to a loop and starts waiting for input (null: unbinds);
    // 0, or -1 (logged) when the socket cannot be watched.
    int initialize(const KXLEventLoopSP& loop);
    const KXLEventLoopSP& getEventLoop() const { return m_loop; }
    bool isBound() const noexcept { return m_loop != nullptr; }
    // Unbinds and lets go of the handles, which stay open; undelivered bytes
    // are kept in the read handle.
    void detach();

    KXLMessage* receive() override;
    void forceClose() override { close(KXL_ABORT_BROKEN); }
    std::string getPipeType() const override { return "EventLoopPipe"; }
    bool isClosed() const noexcept { return m_closed; }

protected:
    bool transmit(KXLMessage* message, const KXLTaskHandlerSP& handler) override;
    void close(int code) override;
    void readingChanged() override;

    // Takes handles (the pipe then counts as connected).
    void attach(const KXLHandleSP& readHandle, const KXLHandleSP& writeHandle);

private:
    typedef boost::asio::posix::stream_descriptor Descriptor;

    int watch();
    void unwatch();
    void armRead();
    void armWrite();
    void onReadable();
    void onWritable();
    // Reads what the socket has now; false when the link has ended.
    bool readAvailable();
    // Dispatches one buffered message, if a complete one is there; false
    // when the link has ended.
    bool deliverOne();
    // After input: one message, then the next turn for the next one, the
    // end of the link, or a new wait for input. One message a turn lets a
    // handler detach the pipe (or a waiter return) before the next message
    // is taken.
    void finishTurn();
    // Writes queued bytes; blocking waits for the socket when asked. False
    // when the link has ended.
    bool flush(bool blocking);
    void scheduleDeliver();

    KXLEventLoopSP m_loop;
    std::unique_ptr<Descriptor> m_readWatch;
    std::unique_ptr<Descriptor> m_writeWatch;  // null when it is the read watch's socket
    unsigned long m_watchSerial;               // completions of an older watch are ignored
    bool m_readArmed;
    bool m_writeArmed;
    bool m_closed;
    bool m_eof;
    bool m_delivering;
    // Waits and tasks queued on the loop hold this, not the pipe: the loop
    // never keeps a pipe alive (the pipe holds the loop).
    std::shared_ptr<bool> m_alive;
};

typedef boost::intrusive_ptr<KXLEventLoopPipePrototype> KXLEventLoopPipeSP;

class KXLNamedPipePrototype : public KXLEventLoopPipePrototype {
public:
    KXLNamedPipePrototype();
    explicit KXLNamedPipePrototype(const KXLHandleSP& handle);
    ~KXLNamedPipePrototype() override;

    // Connects to the local stream socket at info's address; 0 or -1 (errno).
    int connect(const KXLConnectivityInfo& info) override;
    static const char* getClassName() { return kNamedPipeClassName; }
    std::string getPipeType() const override { return getClassName(); }
    static KXLEventLoopPipeSP createInstance();
};

class KXLTcpPipePrototype : public KXLEventLoopPipePrototype {
public:
    KXLTcpPipePrototype();
    explicit KXLTcpPipePrototype(const KXLHandleSP& handle);
    ~KXLTcpPipePrototype() override;

    // Connects to info's address (host name or IP) and port; 0 or -1 (errno).
    int connect(const KXLConnectivityInfo& info) override;
    static const char* getClassName() { return "TCP"; }
    std::string getPipeType() const override { return getClassName(); }
    static KXLEventLoopPipeSP createInstance();
};

}  // namespace KXL
