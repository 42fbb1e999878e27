// Socket pipes (see KXLEventLoopPipe.h).
#include "KXLConnection/KXLEventLoopPipe.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <boost/asio/post.hpp>

#include "KXLMessage/KXLMessage.h"
#include "KXLCore/vLog.h"

namespace KXL {

namespace {

// One read takes at most this much; what is left waits for the next turn of
// the loop, so one busy peer cannot starve the others.
constexpr std::size_t kReadChunk = 64 * 1024;
// A read straight into a large frame's room takes this much at most.
constexpr std::size_t kDirectChunk = 256 * 1024;
// readAvailable tests this bound before each read, so a turn may pass it by part of one read. It
// then sets m_readLeft, and a posted turn reads on.
constexpr std::size_t kReadPerTurn = 1024 * 1024;

// Waits until fd is ready for events; false on a poll error.
bool wait_ready(int fd, short events) {
    // The wait has no time limit and starts again after a signal. An error or hang-up on fd also
    // gives a positive count, so true means that the next read or write has something to tell, not
    // that it will succeed.
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int r = ::poll(&p, 1, -1);
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

// The flags keep a vanished peer from raising SIGPIPE and a full socket from blocking the loop. A
// descriptor that is no socket fails with ENOTSOCK and goes through write, where neither flag
// holds; there attach must have made the descriptor non-blocking.
ssize_t write_some(int fd, const char* data, std::size_t length) {
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK)
        n = ::write(fd, data, length);
    return n;
}

// The same fallback as in write_some, for descriptors that are not sockets. 0 is the end of the
// input; on -1 the callers go by errno.
ssize_t read_some(int fd, char* data, std::size_t length) {
    ssize_t n = ::recv(fd, data, length, MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK)
        n = ::read(fd, data, length);
    return n;
}

// What read_into answers when the framer cannot take more (it is in error
// then, and says why).
constexpr ssize_t kNoRoom = -2;

// Reads once from fd into the framer; what read_some answers, or kNoRoom.
// Inside a large frame, or where the framer keeps the room from one, the
// bytes go straight into its room (no copy); otherwise through a small
// buffer, so that a link of small messages takes no more room than it uses.
// *asked is the most the read could bring (a shorter read emptied the
// socket).
ssize_t read_into(int fd, KXLMessageFramer& framer, std::size_t* asked) {
    char buffer[kReadChunk];
    // The rest of a refused frame is only searched for its end.
    const bool direct =
        !framer.skipping() && (framer.buffered() >= kReadChunk || framer.spare() >= kDirectChunk);
    // The room grows by what a small read needs (the overall bound counts
    // rooms, so they grow no faster than the bytes); a read takes what
    // room there is, up to kDirectChunk.
    char* room = direct ? framer.space(kReadChunk) : buffer;
    if (room == nullptr)
        return kNoRoom;
    *asked = direct ? std::min(framer.spare(), kDirectChunk) : kReadChunk;
    const ssize_t n = read_some(fd, room, *asked);
    // Bytes that already lie in the framer's room are only counted in; those in the small buffer
    // are copied. After 0 or an error the framer is left as it was.
    if (n > 0 && direct)
        framer.commit(static_cast<std::size_t>(n));
    else if (n > 0)
        framer.append(buffer, static_cast<std::size_t>(n));
    return n;
}

}  // namespace

// --- KXLBufferedPipePrototype ---------------------------------------------------------

KXLBufferedPipePrototype::KXLBufferedPipePrototype() : m_readingStopped(false) {}
KXLBufferedPipePrototype::~KXLBufferedPipePrototype() = default;

// A wait that is already armed is not cancelled. Its callback finds the flag in onReadable and
// returns, and the bytes stay in the socket until reading starts again.
int KXLBufferedPipePrototype::stopReading() {
    m_readingStopped = true;
    readingChanged();
    return 0;
}

int KXLBufferedPipePrototype::startReading() {
    m_readingStopped = false;
    readingChanged();
    return 0;
}

// --- KXLIOPipePrototype ---------------------------------------------------------------------

KXLIOPipePrototype::KXLIOPipePrototype() : m_connected(false) {}
KXLIOPipePrototype::~KXLIOPipePrototype() = default;

// The plain prototype has no way to open a link, so it answers -1 and leaves errno alone; the
// named and TCP pipes bring their own connect.
int KXLIOPipePrototype::connect(const KXLConnectivityInfo& info) {
    (void)info;
    return -1;
}

// --- KXLEventLoopPipePrototype -----------------------------------------------------------

KXLEventLoopPipePrototype::KXLEventLoopPipePrototype()
    : m_watchSerial(0),
      m_readArmed(false),
      m_writeArmed(false),
      m_closed(false),
      m_eof(false),
      m_delivering(false),
      m_deliverPosted(false),
      m_readLeft(false),
      m_alive(std::make_shared<bool>(true)) {}

KXLEventLoopPipePrototype::KXLEventLoopPipePrototype(const KXLHandleSP& readHandle,
                                                     const KXLHandleSP& writeHandle)
    : KXLEventLoopPipePrototype() {
    attach(readHandle, writeHandle);
}

// Callbacks still queued in the loop hold their own reference to the flag behind m_alive, so they
// can test it after the pipe is gone. It is cleared before unwatch cancels the waits, whose
// callbacks run later.
KXLEventLoopPipePrototype::~KXLEventLoopPipePrototype() {
    *m_alive = false;
    unwatch();
}

// Without a write handle the read handle serves both directions. An invalid read handle leaves the
// pipe unconnected and unwatched.
void KXLEventLoopPipePrototype::attach(const KXLHandleSP& readHandle,
                                       const KXLHandleSP& writeHandle) {
    m_readHandle = readHandle;
    m_writeHandle = writeHandle ? writeHandle : readHandle;
    m_connected = m_readHandle && m_readHandle->valid();
    if (!m_connected)
        return;
    make_nonblocking(m_readHandle->fd());
    if (m_writeHandle != m_readHandle && m_writeHandle->valid())
        make_nonblocking(m_writeHandle->fd());
    // These are bytes that a pipe read from this handle and gave back in detach. They must enter
    // the framer before watch can bring newer ones, or the stream would be out of order.
    if (m_readHandle->hasStash())
        m_framer.append(m_readHandle->takeStash());
    if (m_loop)
        watch();
}

// Binds the pipe to a loop, moves it to another one or, given a null loop, unbinds it. The old
// watch goes before m_loop changes, because its descriptors and timer belong to the old loop's
// context.
int KXLEventLoopPipePrototype::initialize(const KXLEventLoopSP& loop) {
    if (loop == m_loop)
        return 0;
    unwatch();
    m_loop = loop;
    return m_loop ? watch() : 0;
}

// Having nothing to watch yet is no error, so attach and initialize may come in either order:
// whichever is second starts the watch. An existing m_readWatch makes a further call do nothing.
int KXLEventLoopPipePrototype::watch() {
    if (!m_loop || m_closed || !m_readHandle || !m_readHandle->valid() || m_readWatch)
        return 0;
    boost::system::error_code ec;
    m_readWatch = std::make_unique<Descriptor>(m_loop->context());
    m_readWatch->assign(m_readHandle->fd(), ec);
    // A second descriptor is made only when the two directions have different descriptor numbers.
    // Otherwise one registration serves both, and armWrite falls back to m_readWatch.
    if (!ec && m_writeHandle && m_writeHandle != m_readHandle &&
        m_writeHandle->fd() != m_readHandle->fd()) {
        m_writeWatch = std::make_unique<Descriptor>(m_loop->context());
        m_writeWatch->assign(m_writeHandle->fd(), ec);
    }
    if (ec) {
        KXCP_ERROR() << "cannot watch the pipe's socket: " << ec.message() << std::endl;
        unwatch();
        return -1;
    }
    armRead();
    if (!m_writeQueue.empty())
        armWrite();
    // Frames that are already in the framer, from a stash for instance, raise no read event.
    // Without this turn they would lie there until the peer sent more.
    scheduleDeliver();
    return 0;
}

void KXLEventLoopPipePrototype::unwatch() {
    // Read waits, write waits and posted turns carry the serial they were made under. Raising it
    // makes those still queued return without effect, so the armed and posted flags can be reset
    // at once and a new watch can start before the old callbacks have run.
    ++m_watchSerial;
    m_readArmed = false;
    m_writeArmed = false;
    m_deliverPosted = false;
    m_readLeft = false;
    boost::system::error_code ec;
    if (m_unfinishedTimer) {
        m_unfinishedTimer->cancel();
        m_unfinishedTimer.reset();
    }
    m_unfinishedArmed = false;
    for (std::unique_ptr<Descriptor>* watch : {&m_readWatch, &m_writeWatch}) {
        if (!*watch)
            continue;
        (*watch)->cancel(ec);
        // The descriptor stays open: it belongs to the handle.
        (*watch)->release();
        watch->reset();
    }
}

// A wait reports one event only, so it has to be renewed after each turn; m_readArmed keeps two
// from running side by side.
void KXLEventLoopPipePrototype::armRead() {
    if (!m_readWatch || m_readArmed || m_readingStopped || m_closed)
        return;
    m_readArmed = true;
    unsigned long serial = m_watchSerial;
    m_readWatch->async_wait(Descriptor::wait_read,
                            [this, alive = m_alive, serial](const boost::system::error_code& ec) {
                                // The order matters: *alive is the only one of the three tests
                                // that does not touch the pipe, so it must come first. A count of
                                // zero means that the pipe is on its way out and must not be
                                // referenced again.
                                if (!*alive || serial != m_watchSerial || refCount() == 0)
                                    return;
                                boost::intrusive_ptr<KXLEventLoopPipePrototype> self(this);
                                // Cleared before onReadable, so that the turn can arm the next
                                // wait. The reference taken above keeps the pipe in being if a
                                // handler drops the last other one.
                                m_readArmed = false;
                                if (!ec)
                                    onReadable();
                            });
}

void KXLEventLoopPipePrototype::armWrite() {
    Descriptor* watch = m_writeWatch ? m_writeWatch.get() : m_readWatch.get();
    if (watch == nullptr || m_writeArmed || m_closed)
        return;
    m_writeArmed = true;
    unsigned long serial = m_watchSerial;
    watch->async_wait(Descriptor::wait_write,
                      [this, alive = m_alive, serial](const boost::system::error_code& ec) {
                          if (!*alive || serial != m_watchSerial || refCount() == 0)
                              return;
                          boost::intrusive_ptr<KXLEventLoopPipePrototype> self(this);
                          m_writeArmed = false;
                          if (!ec)
                              onWritable();
                      });
}

void KXLEventLoopPipePrototype::onReadable() {
    if (m_closed || m_readingStopped)
        return;
    if (!readAvailable())
        return;
    finishTurn();
}

// Without a loop or after detach nothing is dispatched by turns; receive() is the way to get
// messages from an unbound pipe. The answer can change with each handler that runs, so callers ask
// again afterwards.
bool KXLEventLoopPipePrototype::mayDeliver() const {
    return !m_closed && m_loop && m_readHandle && !m_readingStopped;
}

// Ends a turn: one message is delivered, then the next step is chosen. When more is at hand, a new
// turn is posted instead of looping here, so other work in the loop gets its chance between two
// messages, and the read wait is not renewed until the backlog is gone.
void KXLEventLoopPipePrototype::finishTurn() {
    if (!deliverOne())
        return;
    // A handler may have detached or unbound the pipe, or stopped reading.
    if (!mayDeliver())
        return;
    if (m_readLeft || m_framer.hasCompleteFrame()) {
        scheduleDeliver();
        return;
    }
    // The end of the input counts only after the complete frames are used up, so messages that
    // arrived just before it are still delivered.
    if (m_eof) {
        closeWhenWritten();
        return;
    }
    watchUnfinished();
    armRead();
}

// A peer that has ended its sending may still be reading, so answers that wait in the queue go out
// before the link is closed.
void KXLEventLoopPipePrototype::closeWhenWritten() {
    if (m_writeQueue.empty()) {
        close(KXL_ABORT_BROKEN);
        return;
    }
    // The writes go on (onWritable); the last one closes the link.
    m_closeWritten = true;
    armWrite();
}

// Keeps a timer running while the framer holds part of a frame or skips the rest of a refused one,
// and cancels it when neither is so. A limit of zero or less turns the timing off.
void KXLEventLoopPipePrototype::watchUnfinished() {
    if (m_unfinishedTimeout.count() <= 0 || !m_loop || m_closed)
        return;
    if (m_framer.buffered() == 0 && !m_framer.skipping()) {
        if (m_unfinishedArmed && m_unfinishedTimer)
            m_unfinishedTimer->cancel();
        m_unfinishedArmed = false;
        return;
    }
    // Further bytes do not move a running timer, so a frame that trickles in cannot stretch its
    // limit. A delivered message moves only m_unfinishedSince, which onUnfinishedTimer looks at
    // when the timer fires.
    if (m_unfinishedArmed)
        return;
    m_unfinishedSince = std::chrono::steady_clock::now();
    armUnfinished(m_unfinishedSince + m_unfinishedTimeout);
}

void KXLEventLoopPipePrototype::armUnfinished(std::chrono::steady_clock::time_point when) {
    if (!m_unfinishedTimer)
        m_unfinishedTimer = std::make_unique<boost::asio::steady_timer>(m_loop->context());
    m_unfinishedArmed = true;
    // A new expiry cancels a wait that is still pending; its callback then arrives with an error
    // and returns.
    m_unfinishedTimer->expires_at(when);
    m_unfinishedTimer->async_wait([this, alive = m_alive](const boost::system::error_code& ec) {
        if (ec || !*alive || refCount() == 0)
            return;
        boost::intrusive_ptr<KXLEventLoopPipePrototype> self(this);
        onUnfinishedTimer();
    });
}

void KXLEventLoopPipePrototype::onUnfinishedTimer() {
    m_unfinishedArmed = false;
    if (m_closed || (m_framer.buffered() == 0 && !m_framer.skipping()))
        return;
    if (m_readingStopped) {
        // The pipe itself stopped taking input: the time starts again when
        // it reads.
        m_unfinishedSince = std::chrono::steady_clock::now();
    }
    // With a limit of 60 s, say the timer was armed at 0 s and a message was delivered at 40 s
    // while part of the next was held. It fires at 60 s, finds the deadline at 100 s and waits the
    // remaining 40 s.
    const auto deadline = m_unfinishedSince + m_unfinishedTimeout;
    if (std::chrono::steady_clock::now() < deadline) {
        armUnfinished(deadline);  // a whole message came in the meantime
        return;
    }
    KXCP_ERROR() << "a message stayed unfinished for "
                 << std::chrono::duration_cast<std::chrono::seconds>(m_unfinishedTimeout).count()
                 << " s (" << m_framer.buffered() << " bytes held); ending the link." << std::endl;
    close(KXL_ABORT_BROKEN);
}

void KXLEventLoopPipePrototype::onWritable() {
    if (m_closed)
        return;
    if (!flush(false))
        return;
    if (!m_writeQueue.empty())
        armWrite();
    else if (m_closeWritten)
        close(KXL_ABORT_BROKEN);
}

// Only fills the framer; deliverOne takes the frames out. True lets the turn go on, even at the
// end of the input. False means that there is no usable handle or that the link was closed here,
// so the caller must stop.
bool KXLEventLoopPipePrototype::readAvailable() {
    m_readLeft = false;
    if (!m_readHandle || !m_readHandle->valid())
        return false;
    std::size_t total = 0;
    while (total < kReadPerTurn) {
        if (m_framer.refusalDue()) {
            // A frame past its bound is refused before more of it is read.
            m_readLeft = true;
            return true;
        }
        // Room the framer cannot have puts it in error, which the turn
        // reports by ending the link.
        std::size_t asked = 0;
        const ssize_t n = read_into(m_readHandle->fd(), m_framer, &asked);
        if (n == kNoRoom)
            return true;
        if (n > 0) {
            // The time is taken once a turn, at its first bytes, not for each read.
            if (total == 0)
                m_lastInput = std::chrono::steady_clock::now();
            total += static_cast<std::size_t>(n);
            // A short read emptied the socket; the renewed wait (not one
            // more read to meet EAGAIN) tells of what comes next.
            if (static_cast<std::size_t>(n) < asked)
                return true;
            continue;
        }
        if (n == 0) {
            m_eof = true;
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return true;
        // A reset is a common way for a peer to go, so it ends the link without being reported as
        // a failed call.
        if (errno != ECONNRESET)
            KXCP_FAILED("recv");
        close(KXL_ABORT_BROKEN);
        return false;
    }
    // More may be waiting: the next turn of the loop reads it.
    m_readLeft = true;
    return true;
}

// While markReceived runs, m_delivering makes a nested deliverOne return without taking a frame.
// The result says whether the pipe may go on delivering, since the handler may have closed,
// detached or stopped it.
bool KXLEventLoopPipePrototype::deliverMark() {
    m_delivering = true;
    markReceived();
    m_delivering = false;
    return mayDeliver();
}

// The header is given up before the answer is sent, so the answer that m_refusal builds must not
// depend on it. Without a hook or an answer the frame is dropped in silence and the link goes on.
void KXLEventLoopPipePrototype::answerRefused(KXLMessage* header) {
    KXLMessage* answer =
        m_refusal ? m_refusal(*header, m_framer.refusedBytes(), m_framer.refusedWhole()) : nullptr;
    header->destroy();
    if (answer != nullptr)
        transmit(answer, KXLTaskHandlerSP());
}

// Unlike in answerRefused, the header may be null here, and the hook is called with it all the
// same.
void KXLEventLoopPipePrototype::answerUnparsable(KXLMessage* header) {
    KXLMessage* answer = m_unparsable ? m_unparsable(header, m_framer.unparsedReason()) : nullptr;
    if (header != nullptr)
        header->destroy();
    if (answer != nullptr)
        transmit(answer, KXLTaskHandlerSP());
}

// Takes at most one message, refused frame or unparsable frame, but passes over the marks that
// come before it. True means that the pipe is not closed, not that something was delivered; the
// pipe may have been detached meanwhile.
bool KXLEventLoopPipePrototype::deliverOne() {
    if (m_delivering || !mayDeliver())
        return !m_closed;
    boost::intrusive_ptr<KXLEventLoopPipePrototype> self(this);
    for (;;) {
        KXLMessage* message = nullptr;
        KXLMessageFramer::Result r = m_framer.next(&message);
        if (r == KXLMessageFramer::kNeedMore)
            return true;
        if (r == KXLMessageFramer::kError) {
            KXCP_ERROR() << "bad input on the link, closing it: " << m_framer.error() << std::endl;
            close(KXL_ABORT_BROKEN);
            return false;
        }
        if (r == KXLMessageFramer::kMark) {
            if (!deliverMark())
                return !m_closed;
            continue;
        }
        if (r == KXLMessageFramer::kRefused) {
            // A turn of its own, like a message.
            answerRefused(message);
            return !m_closed;
        }
        if (r == KXLMessageFramer::kUnparsable) {
            answerUnparsable(message);
            if (m_framer.unparsedFatal() && !m_closed) {
                // Nothing after it can be read: the answer is written, the
                // rest dropped, and the link ends.
                m_framer.takeRest();
                m_readLeft = false;
                // Acts as if the peer had ended its sending: finishTurn then takes the way through
                // closeWhenWritten, which lets the queued answer out first.
                m_eof = true;
            }
            return !m_closed;
        }
        m_delivering = true;
        if (m_unfinishedTimeout.count() > 0)  // only links from outside are timed
            m_unfinishedSince = std::chrono::steady_clock::now();
        dispatch(message);
        m_delivering = false;
        // A mark right behind the message belongs with it (a worker's end of
        // the request the message answered).
        while (mayDeliver() && m_framer.takeMark() && deliverMark()) {
        }
        return !m_closed;
    }
}

// Posting, instead of calling finishTurn directly, keeps handlers from running inside the caller,
// which may be in the middle of receive() or attach(). One turn is pending at a time; its flag is
// cleared as it starts, so it can post the next.
void KXLEventLoopPipePrototype::scheduleDeliver() {
    if (!m_loop || m_closed || m_deliverPosted)
        return;
    m_deliverPosted = true;
    unsigned long serial = m_watchSerial;
    boost::asio::post(m_loop->context(), [this, alive = m_alive, serial] {
        if (!*alive || serial != m_watchSerial || refCount() == 0)
            return;
        m_deliverPosted = false;
        if (m_closed)
            return;
        boost::intrusive_ptr<KXLEventLoopPipePrototype> self(this);
        // Bytes the last turn left unread.
        if (m_readLeft && m_readWatch && !m_readingStopped && !m_eof && !readAvailable())
            return;
        finishTurn();
    });
}

// Arming the read wait is not enough after a stop: frames already in the framer raise no event, so
// a turn is posted for them too.
void KXLEventLoopPipePrototype::readingChanged() {
    if (m_readingStopped)
        return;
    armRead();
    scheduleDeliver();
}

// Takes over the message and destroys it on every path, so the caller must not use it afterwards,
// even when the answer is false. The serialized text goes to writeBlock, which owns it from then
// on and need not copy it.
bool KXLEventLoopPipePrototype::transmit(KXLMessage* message, const KXLTaskHandlerSP& handler) {
    if (m_closed || !m_writeHandle || !m_writeHandle->valid()) {
        message->destroy();
        return false;
    }
    char* text = nullptr;
    int length = 0;
    int r = message->serializeForSend(&text, &length);
    message->destroy();
    if (r != 0 || text == nullptr || length <= 0) {
        KXLRoomCache::release(text);
        KXCP_FAILURE("message->serialize") << std::endl;
        return false;
    }
    return writeBlock(text, static_cast<std::size_t>(length), handler);
}

// A mark is a single zero byte between messages. It takes the same way as other writes, so it
// keeps its place behind those already queued.
bool KXLEventLoopPipePrototype::sendMark() {
    static const char kMark = '\0';
    return writeBytes(&kMark, 1, KXLTaskHandlerSP());
}

// The data stays the caller's: what the socket does not take at once is copied into the queue. If
// it takes 4 of 10 bytes, the last 6 are queued. With writes already waiting nothing is tried
// directly, because the new bytes would overtake them.
bool KXLEventLoopPipePrototype::writeBytes(const char* data, std::size_t length,
                                           const KXLTaskHandlerSP& handler) {
    if (m_closed || !m_writeHandle || !m_writeHandle->valid())
        return false;
    // Guards against a handler that drops the last reference during the call. With a count of zero
    // no intrusive pointer holds the pipe, and a reference taken here could destroy it on falling
    // back to zero.
    boost::intrusive_ptr<KXLEventLoopPipePrototype> self(refCount() > 0 ? this : nullptr);
    std::size_t done = 0;
    if (m_writeQueue.empty()) {
        if (!writeSome(data, length, &done))
            return false;
        if (done == length) {
            writeDone(handler);
            return true;
        }
    }
    PendingWrite pending;
    pending.bytes.assign(data + done, length - done);
    pending.handler = handler;
    return queueWrite(std::move(pending));
}

bool KXLEventLoopPipePrototype::writeBlock(char* block, std::size_t length,
                                           const KXLTaskHandlerSP& handler) {
    PendingWrite pending;
    // From here on pending owns the block, so the early returns release it too. After a partial
    // write the whole block is queued and the offset tells where to go on.
    pending.block.reset(block);
    pending.blockLength = length;
    if (m_closed || !m_writeHandle || !m_writeHandle->valid())
        return false;
    boost::intrusive_ptr<KXLEventLoopPipePrototype> self(refCount() > 0 ? this : nullptr);
    if (m_writeQueue.empty()) {
        if (!writeSome(block, length, &pending.offset))
            return false;
        if (pending.offset == length) {
            writeDone(handler);
            return true;
        }
    }
    pending.handler = handler;
    return queueWrite(std::move(pending));
}

bool KXLEventLoopPipePrototype::queueWrite(PendingWrite pending) {
    m_writeQueue.push_back(std::move(pending));
    // Without a watch no event of a loop would ever empty the queue, so an unbound pipe writes it
    // out here and waits for the socket as needed.
    if (!m_readWatch)
        return flush(true);
    armWrite();
    return true;
}

// Advances *done by what the socket takes. True with *done below length means that the socket is
// full for now; false means that the link has been closed here and linkLost has already run.
bool KXLEventLoopPipePrototype::writeSome(const char* data, std::size_t length, std::size_t* done) {
    while (*done < length) {
        ssize_t n = write_some(m_writeHandle->fd(), data + *done, length - *done);
        if (n > 0) {
            *done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n == 0 || (errno != EPIPE && errno != ECONNRESET))
            KXCP_FAILED("send");
        close(KXL_ABORT_BROKEN);
        return false;
    }
    return true;
}

void KXLEventLoopPipePrototype::writeDone(const KXLTaskHandlerSP& handler) {
    if (handler)
        handler->writeFinished();
    writeComplete();
}

// When blocking, waits for the socket until the queue is empty; otherwise returns true with the
// rest still queued. The state is tested for each write, because the handlers that writeDone calls
// may close or detach the pipe.
bool KXLEventLoopPipePrototype::flush(bool blocking) {
    while (!m_writeQueue.empty()) {
        if (m_closed || !m_writeHandle || !m_writeHandle->valid())
            return false;
        PendingWrite& w = m_writeQueue.front();
        if (!writeSome(w.data(), w.size(), &w.offset))
            return false;
        if (w.offset == w.size()) {
            // The handler is copied and the entry removed before the call. A handler that closes
            // the pipe clears the queue, and w would then refer to an entry that is gone.
            KXLTaskHandlerSP handler = w.handler;
            m_writeQueue.pop_front();
            writeDone(handler);
            continue;
        }
        if (!blocking)
            return true;
        if (!wait_ready(m_writeHandle->fd(), POLLOUT)) {
            KXCP_FAILED("poll");
            close(KXL_ABORT_BROKEN);
            return false;
        }
    }
    return true;
}

// Answers -2 only when the deadline passes. 0 stands for a complete message as well as for a
// failed link, which the receive() that follows tells apart.
int KXLEventLoopPipePrototype::awaitMessage(std::chrono::steady_clock::time_point deadline) {
    typedef std::chrono::steady_clock Clock;
    if (m_closed || !m_readHandle || !m_readHandle->valid())
        return 0;
    boost::intrusive_ptr<KXLEventLoopPipePrototype> self(refCount() > 0 ? this : nullptr);
    // Queued writes go first, since the message awaited may be the answer to a request that is
    // still in the queue.
    if (!flush(true))
        return 0;
    bool read = false;
    int r = 0;
    while (!m_framer.hasCompleteMessage()) {
        // Rounded up: with 0.4 ms left poll waits 1 ms. Rounding down would give 0 and end the
        // wait before the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            r = -2;
            break;
        }
        struct pollfd p = {m_readHandle->fd(), POLLIN, 0};
        // poll takes an int, so a very distant deadline is waited for in pieces; a return of 0
        // only leads back to the test above.
        int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        if (ready < 0)
            break;  // receive() meets the same failure and ends the link
        std::size_t asked = 0;
        const ssize_t n = read_into(m_readHandle->fd(), m_framer, &asked);
        if (n > 0) {
            read = true;
            continue;
        }
        // Only -1 comes with a meaningful errno. kNoRoom is negative too and must not be taken for
        // a read to try again.
        if (n == -1 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        // The end of the link, a read error or no room: receive() reports it.
        break;
    }
    // On a bound pipe the loop delivers what nobody receives.
    if (read)
        scheduleDeliver();
    return r;
}

// Null with ETIMEDOUT leaves the link open, and what has been read of a message stays in the
// framer for the next call.
KXLMessage* KXLEventLoopPipePrototype::receiveUntil(
    std::chrono::steady_clock::time_point deadline) {
    if (awaitMessage(deadline) == -2) {
        errno = ETIMEDOUT;
        return nullptr;
    }
    return receive();
}

// Works without a loop: waits in poll until a message is there and returns it undispatched, with
// no time limit. Marks and refused frames met on the way are handled here. Null means that the
// link is closed or detached.
KXLMessage* KXLEventLoopPipePrototype::receive() {
    if (m_closed || !m_readHandle || !m_readHandle->valid())
        return nullptr;
    boost::intrusive_ptr<KXLEventLoopPipePrototype> self(refCount() > 0 ? this : nullptr);
    if (!flush(true))
        return nullptr;
    for (;;) {
        KXLMessage* message = nullptr;
        KXLMessageFramer::Result r = m_framer.next(&message);
        if (r == KXLMessageFramer::kMessage) {
            // One read may bring several messages. Those behind this one raise no further read
            // event, so a bound pipe needs a turn to deliver them; without a loop the call does
            // nothing.
            if (m_framer.buffered() > 0)
                scheduleDeliver();
            return message;
        }
        if (r == KXLMessageFramer::kMark) {
            markReceived();
            if (m_closed || !m_readHandle)
                return nullptr;
            continue;
        }
        if (r == KXLMessageFramer::kRefused) {
            answerRefused(message);
            if (m_closed || !m_readHandle)
                return nullptr;
            continue;
        }
        if (r == KXLMessageFramer::kError) {
            KXCP_ERROR() << "bad input on the link, closing it: " << m_framer.error() << std::endl;
            close(KXL_ABORT_BROKEN);
            return nullptr;
        }
        int fd = m_readHandle->fd();
        if (!wait_ready(fd, POLLIN)) {
            close(KXL_ABORT_BROKEN);
            return nullptr;
        }
        std::size_t asked = 0;
        const ssize_t n = read_into(fd, m_framer, &asked);
        if (n > 0 || n == kNoRoom)
            continue;  // no room: the framer is in error, next() says so
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n < 0 && errno != ECONNRESET)
            KXCP_FAILED("recv");
        close(KXL_ABORT_BROKEN);
        return nullptr;
    }
}

// Gives up the handle without closing it, so that another pipe can attach it. Queued writes go out
// first, and bytes read beyond the last message taken are stashed on the handle, or the next
// reader would start in the middle of the stream.
void KXLEventLoopPipePrototype::detach() {
    if (!m_writeQueue.empty())
        flush(true);
    unwatch();
    // The flush may have closed the link, which resets the handle; then there is nothing to stash
    // on.
    if (m_readHandle) {
        std::string rest = m_framer.takeRest();
        if (!rest.empty())
            m_readHandle->stash(rest);
    }
    m_readHandle.reset();
    m_writeHandle.reset();
    m_writeQueue.clear();
    m_connected = false;
    m_eof = false;
}

void KXLEventLoopPipePrototype::close(int code) {
    if (m_closed)
        return;
    // Set before anything else, so that a close called again from linkLost returns at once and the
    // loss is reported once.
    m_closed = true;
    boost::intrusive_ptr<KXLEventLoopPipePrototype> self(refCount() > 0 ? this : nullptr);
    unwatch();
    m_writeQueue.clear();
    // Both members may name the same handle; the valid() test is there for the second pass. The
    // shutdown ends the connection even where another process holds a copy of the descriptor,
    // which closing alone would not do.
    for (KXLHandleSP* handle : {&m_readHandle, &m_writeHandle}) {
        if (*handle && (*handle)->valid()) {
            ::shutdown((*handle)->fd(), SHUT_RDWR);
            (*handle)->close();
        }
        handle->reset();
    }
    m_connected = false;
    // Comes last, when the handles and the queue are gone, because the code it reaches may drop
    // the pipe; self holds it until this method returns.
    linkLost(code);
}

// --- KXLNamedPipePrototype -------------------------------------------------------------------

KXLNamedPipePrototype::KXLNamedPipePrototype() = default;

KXLNamedPipePrototype::KXLNamedPipePrototype(const KXLHandleSP& handle)
    : KXLEventLoopPipePrototype(handle, handle) {}

KXLNamedPipePrototype::~KXLNamedPipePrototype() = default;

KXLEventLoopPipeSP KXLNamedPipePrototype::createInstance() {
    return KXLEventLoopPipeSP(new KXLNamedPipePrototype);
}

int KXLNamedPipePrototype::connect(const KXLConnectivityInfo& info) {
    if (m_readHandle) {
        errno = EISCONN;
        return -1;
    }
    const std::string& path = info.getAddress();
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    // The path needs room for its closing zero byte, which the memset has supplied: where sun_path
    // has 108 bytes, 107 characters are the longest path.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        errno = path.empty() ? EINVAL : ENAMETOOLONG;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    KXLHandleSP handle = KXLHandle::openSocket(AF_UNIX, SOCK_STREAM, 0);
    if (!handle)
        return -1;
    while (::connect(handle->fd(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR)
            continue;
        // Closing the handle may overwrite errno, and the caller is to see why connect failed.
        const int error = errno;
        handle->close();
        errno = error;
        return -1;
    }
    attach(handle, handle);
    return 0;
}

// --- KXLTcpPipePrototype -------------------------------------------------------------------------

KXLTcpPipePrototype::KXLTcpPipePrototype() = default;

KXLTcpPipePrototype::KXLTcpPipePrototype(const KXLHandleSP& handle)
    : KXLEventLoopPipePrototype(handle, handle) {}

KXLTcpPipePrototype::~KXLTcpPipePrototype() = default;

KXLEventLoopPipeSP KXLTcpPipePrototype::createInstance() {
    return KXLEventLoopPipeSP(new KXLTcpPipePrototype);
}

int KXLTcpPipePrototype::connect(const KXLConnectivityInfo& info) {
    if (m_readHandle) {
        errno = EISCONN;
        return -1;
    }
    if (info.getAddress().empty() || info.getPort() <= 0 || info.getPort() > 65535) {
        errno = EINVAL;
        return -1;
    }
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    std::string port = std::to_string(info.getPort());
    m_connectFailure.clear();
    int r = ::getaddrinfo(info.getAddress().c_str(), port.c_str(), &hints, &found);
    if (r != 0) {
        // For EAI_SYSTEM the reason is in errno, so the text must be built before errno is
        // replaced below.
        m_connectFailure = "cannot resolve '" + info.getAddress() +
                           "': " + (r == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(r));
        errno = EHOSTUNREACH;
        return -1;
    }
    KXLHandleSP handle;
    int error = ECONNREFUSED;
    // Tries the addresses in the order of the resolver until one connects. If none does, the error
    // of the last one tried is reported, or ECONNREFUSED if the list gave none.
    for (struct addrinfo* a = found; a != nullptr && !handle; a = a->ai_next) {
        handle = KXLHandle::openSocket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (!handle) {
            error = errno;
            continue;
        }
        const int fd = handle->fd();
        int c = ::connect(fd, a->ai_addr, a->ai_addrlen);
        // An interrupted connect goes on in the background, and a second call would not start it
        // afresh. The code waits until the socket is writable and then asks SO_ERROR for the
        // outcome, where 0 means connected.
        if (c != 0 && errno == EINTR && wait_ready(fd, POLLOUT)) {
            socklen_t len = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
                c = 0;
        } else if (c != 0) {
            error = errno;
        }
        if (c != 0)
            handle.reset();
    }
    ::freeaddrinfo(found);
    if (!handle) {
        errno = error;
        return -1;
    }
    // Without this option a small message could be held back until the peer has acknowledged
    // earlier data, which slows an exchange of short requests and answers.
    int one = 1;
    ::setsockopt(handle->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Must follow the connect: on a non-blocking socket connect would answer EINPROGRESS, which
    // the loop above counts as a failure.
    attach(handle, handle);
    return 0;
}

}  // namespace KXL
