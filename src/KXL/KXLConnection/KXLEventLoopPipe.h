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
//     awaitMessage(deadline) waits the same way but only until the deadline,
//     and leaves the message for receive(); receiveUntil combines the two.
//   KXLNamedPipePrototype     connects to a local stream socket by path
//                             ("NamedPipe");
//   KXLTcpPipePrototype       connects to a host and port ("TCP").
// The pipe does its own non-blocking reads and writes (asio only says when
// the socket is ready), so blocking and loop-driven use can follow each other
// on one socket without either taking the other's bytes.
//
// Cost per message on a bound pipe, which the director pays for every hop:
// one read (a read shorter than the buffer emptied the socket, so no second
// read is spent to meet EAGAIN; the renewed wait reports what comes later),
// one write (straight from the serialised text when nothing is queued before
// it), and no parse beyond the framer's. The renewed wait costs asio one
// epoll_ctl; a read kept pending in asio would save it, but would hold bytes
// that a blocking receive() could not see, and it is a small share of the
// cost (the wake-ups of the peers are most of it). Marks
// (KXLMessageFramer.h), which a pipe takes only after acceptMarks(true),
// reach markReceived() without a parse, in order with the messages; a mark
// right behind a message is taken in the same turn as the message.
//
// Refused frames: a link from outside may refuse frames over a bound of its
// own (refuseFramesOver): such a frame is answered at once with what the
// given function makes of its header, and the rest of it is read and dropped
// without being held (KXLMessageFramer.h); the link goes on with the next
// frame. So may a frame that cannot be parsed (answerUnparsableFrames):
// answered from its header, it is dropped, and the link goes on unless what
// follows it cannot be read as frames (then it ends once the answer is
// written).
//
// End of the link: the peer closing, an I/O error, or bad input (a frame that
// cannot be parsed, an oversize message) closes the socket and ends the link
// with -4 for every task (KXLPipe.h). At the end of the input (the peer shut
// its side, or the link was shut for reading) what is queued for the peer is
// written first: answers to the last requests are not lost because the peer
// reads them slowly. detach() instead lets go of the handles
// without closing them: bytes already read but not delivered are kept in the
// read handle for whoever takes it next.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "KXLConnection/KXLConnectionInfo.h"
#include "KXLConnection/KXLHandle.h"
#include "KXLConnection/KXLMessageFramer.h"
#include "KXLConnection/KXLPipe.h"
#include "KXLControl/KXLEventLoop.h"
#include "KXLCore/KXLRoomCache.h"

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

    // The answer to a refused frame, made from its header (a message of the
    // frame's root start tag alone), the bytes the frame had when it was
    // refused, and whether that was all of it; null for no answer.
    using FrameRefusal =
        std::function<KXLMessage*(KXLMessage& header, std::size_t bytes, bool whole)>;
    // Frames longer than `bytes` (their NUL not counted) are refused and
    // answered with what `answer` makes; 0 refuses none.
    void refuseFramesOver(std::size_t bytes, FrameRefusal answer) {
        m_framer.setRefusalBound(bytes);
        m_refusal = std::move(answer);
    }
    std::size_t frameRefusalBound() const noexcept { return m_framer.refusalBound(); }
    // The answer to a frame that cannot be parsed, made from its header (a
    // message of the frame's root start tag alone; null when that could
    // not be read) and why; null for no answer. Such frames are answered
    // with what `answer` makes, and the link goes on where it can tell the
    // next frame (KXLMessageFramer.h); without one they end the link.
    using FrameUnparsable = std::function<KXLMessage*(KXLMessage* header, const std::string& why)>;
    void answerUnparsableFrames(FrameUnparsable answer) {
        m_framer.setAnswerUnparsable(static_cast<bool>(answer));
        m_unparsable = std::move(answer);
    }
    // The most nodes a frame may make where it arrives (KXLMessageFramer.h).
    void boundFrameNodes(std::size_t nodes) { m_framer.setNodeBound(nodes); }
    std::size_t queuedWrites() const noexcept { return m_writeQueue.size(); }

    // Whether the link takes marks (empty frames); off by default, where an
    // empty frame is bad input.
    void acceptMarks(bool accept) { m_framer.setAcceptMarks(accept); }
    // True when a whole message (or bad input, which ends the link) is
    // buffered already: receive() then answers without reading the socket.
    bool hasCompleteMessage() const { return m_framer.hasCompleteMessage(); }

protected:
    // Bytes waiting for the socket: a copy, or (a large serialised
    // message) the serialiser's own block, taken over rather than copied.
    struct PendingWrite {
        std::string bytes;
        std::unique_ptr<char, void (*)(void*)> block{nullptr, &KXLRoomCache::release};
        std::size_t blockLength = 0;
        std::size_t offset = 0;
        KXLTaskHandlerSP handler;

        const char* data() const noexcept { return block ? block.get() : bytes.data(); }
        std::size_t size() const noexcept { return block ? blockLength : bytes.size(); }
    };

    // Called when the reading-stopped flag changes.
    virtual void readingChanged() {}
    // A mark arrived (only on a pipe that accepts marks).
    virtual void markReceived() {}

    bool m_readingStopped;
    KXLMessageFramer m_framer;
    FrameRefusal m_refusal;
    FrameUnparsable m_unparsable;
    std::deque<PendingWrite> m_writeQueue;
};

class KXLIOPipePrototype : public KXLBufferedPipePrototype {
public:
    KXLIOPipePrototype();
    ~KXLIOPipePrototype() override;

    // An I/O pipe is attached to handles, not connected: -1.
    virtual int connect(const KXLConnectivityInfo& info);
    // Why the last connect failed, where errno alone would mislead (a host
    // name that does not resolve); empty when errno says it all.
    const std::string& connectFailure() const { return m_connectFailure; }
    KXLHandleSP getReadHandle() const { return m_readHandle; }
    KXLHandleSP getWriteHandle() const { return m_writeHandle; }
    bool isConnected() const override { return m_connected; }
    void setConnected(bool connected) { m_connected = connected; }

protected:
    KXLHandleSP m_readHandle;
    KXLHandleSP m_writeHandle;
    bool m_connected;
    std::string m_connectFailure;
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
    // Waits until receive() can answer without blocking (a message is
    // buffered, or the link has ended or brought bad input), at most until
    // deadline. First completes the queued writes, as receive() does. 0 when
    // receive() will answer at once, -2 when the deadline passed first.
    int awaitMessage(std::chrono::steady_clock::time_point deadline);
    // receive() with a deadline: null with errno ETIMEDOUT when it passed.
    KXLMessage* receiveUntil(std::chrono::steady_clock::time_point deadline);
    // Writes (or queues) a mark, like a message; false when the link cannot
    // take it.
    bool sendMark();
    void forceClose() override { close(KXL_ABORT_BROKEN); }
    // Ends a bound link whose input holds an unfinished message for longer
    // than timeout (counted from the last whole message it brought, or from
    // the first byte after it), with one record. Zero (the default): no
    // time limit. For links from outside: a client that sends part of a
    // message and stops would hold its buffer for ever.
    void setUnfinishedInputTimeout(std::chrono::milliseconds timeout) {
        m_unfinishedTimeout = timeout;
    }
    std::string getPipeType() const override { return "EventLoopPipe"; }
    bool isClosed() const noexcept { return m_closed; }
    // When bytes last arrived on the link (a message may still be coming
    // in); the epoch when none did.
    std::chrono::steady_clock::time_point lastInput() const noexcept { return m_lastInput; }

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
    // Reads what the socket has now, up to a share per turn; false when the
    // link has ended.
    bool readAvailable();
    // Dispatches one buffered message (and the marks before and right
    // behind it), if a complete one is there; false when the link has ended.
    bool deliverOne();
    // Hands one mark to markReceived(); false when the pipe may not go on
    // delivering afterwards.
    bool deliverMark();
    // Answers a refused frame from its header (which it destroys).
    void answerRefused(KXLMessage* header);
    // Answers a frame that cannot be parsed (header may be null).
    void answerUnparsable(KXLMessage* header);
    // At the end of the input: closes the link once what is queued for the
    // peer is written.
    void closeWhenWritten();
    // Whether the loop may deliver now (bound, open, reading, handles).
    bool mayDeliver() const;
    // After input: one message, then the next turn for the next one, the
    // end of the link, or a new wait for input. One message a turn lets a
    // handler detach the pipe (or a waiter return) before the next message
    // is taken.
    void finishTurn();
    // Writes bytes, straight out when nothing is queued before them, else
    // (and for what the socket does not take) through the queue. False when
    // the link cannot take them.
    bool writeBytes(const char* data, std::size_t length, const KXLTaskHandlerSP& handler);
    // The same for a block from KXLRoomCache::acquire or malloc (what
    // serializeForSend hands out), which the pipe takes, also when it
    // answers false, and lets go of with KXLRoomCache::release (a room is
    // kept for the next block, malloc's is freed); what the socket does not
    // take at once is queued without a copy.
    bool writeBlock(char* block, std::size_t length, const KXLTaskHandlerSP& handler);
    // Queues what the socket did not take and waits for it to drain (on
    // the loop, or here when the pipe is not bound).
    bool queueWrite(PendingWrite pending);
    // Writes from data + *done what the socket takes now; false (the link
    // closed) on a write error.
    bool writeSome(const char* data, std::size_t length, std::size_t* done);
    // A write is out: its handler and writeComplete hear of it.
    void writeDone(const KXLTaskHandlerSP& handler);
    // Writes queued bytes; blocking waits for the socket when asked. False
    // when the link has ended.
    bool flush(bool blocking);
    void scheduleDeliver();
    // Starts or stops the unfinished-input timer after a turn of input.
    void watchUnfinished();
    void armUnfinished(std::chrono::steady_clock::time_point when);
    void onUnfinishedTimer();

    KXLEventLoopSP m_loop;
    std::unique_ptr<Descriptor> m_readWatch;
    std::unique_ptr<Descriptor> m_writeWatch;  // null when it is the read watch's socket
    unsigned long m_watchSerial;               // completions of an older watch are ignored
    bool m_readArmed;
    bool m_writeArmed;
    bool m_closed;
    bool m_eof;
    bool m_delivering;
    bool m_deliverPosted;         // a turn of deliveries is queued on the loop
    bool m_readLeft;              // the last read stopped at its share: more may wait
    bool m_closeWritten = false;  // the input ended: close once the queue is written
    std::chrono::steady_clock::time_point m_lastInput;
    std::chrono::milliseconds m_unfinishedTimeout{0};
    std::unique_ptr<boost::asio::steady_timer> m_unfinishedTimer;
    bool m_unfinishedArmed = false;
    std::chrono::steady_clock::time_point m_unfinishedSince;  // last whole message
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
