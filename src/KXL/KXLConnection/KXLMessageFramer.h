// KXLMessageFramer: cuts a byte stream into messages.
//
// On every link of the bus a message travels as its XML text followed by
// one NUL byte. The framer collects what a pipe reads, finds each NUL, lets
// the default protocol's factory confirm the frame (messageLength) and parse
// it, and hands out whole messages in order; a read may hold part of a
// message, one message, or several.
//
// Marks: a link may also carry marks, empty frames (a lone NUL) that stand
// for no message but for an event of the link itself (the end of a worker's
// request). A framer that accepts marks hands each out as kMark, in order
// with the messages; it costs no parse. Where marks are not accepted (the
// default) an empty frame is bad input.
//
// Bad input is an error of the link, never of the process: a frame the
// factory refuses or cannot parse, an empty frame where no marks are
// accepted, or more than the size limit of bytes without a NUL makes next()
// answer kError, and the pipe ends the link. The framer stays in error
// afterwards.
//
// Memory: the bytes live in a KXLFrameBuffer, which grows a large frame's
// room without copying what is there, so a link bringing 64 MiB a slice at
// a time costs each turn of the loop only its slice. A pipe reads straight
// into the buffer (space, then commit). A large frame that fills the buffer
// leaves with its room: the message keeps the bytes where they were read,
// without a copy, and lets the room go to KXLRoomCache when it is done (a
// sent message, once written). Otherwise a link keeps the room of a large
// frame for the next ones while the rooms of all links stay under a quarter
// of the overall bound; a buffer that grows large takes a room kept in
// KXLRoomCache. A fresh room costs a page fault for every page the bytes
// fill, which for a frame of megabytes costs more than reading it.
//
// Overall bound: the bytes buffered by every framer of the process are
// counted, so that many links holding large unfinished frames cannot take
// the memory each frame limit allows many times over. A read that would
// take the total past the bound (totalLimit, 256 MiB by default) puts the
// framer that grows into error, and its buffer is let go: that link is
// closed with the error's record, and the others go on.
//
// Refusal bound: a link from outside may be given a bound of its own on
// the length of a frame (setRefusalBound; the NUL is not counted). A frame
// over it is no error of the link: as soon as the bytes buffered without a
// NUL pass the bound (or a complete frame is longer), next() answers
// kRefused with a message made of the frame's root start tag alone (its
// header: ID, type, routing attributes), so that the request can be
// answered, and the rest of the frame, up to its NUL, is dropped as it is
// read, never held. A link so holds at most about the bound, and frames the
// bound refuses never reach the overall bound; the frames behind a refused
// one are read as usual.
//
// Unparsable frames: on a link from outside (setAnswerUnparsable) a frame
// that is no message is no error of the link either: next() answers
// kUnparsable, with the frame's header (its root start tag alone, read
// before the parse) when the frame is a packet whose start tag reads, so
// that the request can be answered, and unparsedReason() says why. The
// frame is dropped and the link goes on; when the frame is not in the
// wire form at all (it does not begin with '<', or its root is no packet:
// a text in UTF-16 or EBCDIC, whose bytes the NULs cut anywhere),
// unparsedFatal() says that what follows cannot be told apart, and the
// link ends once the answer is written. A UTF-8 byte-order mark before a
// frame's text is read past.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "KXLConnection/KXLFrameBuffer.h"

namespace KXL {

class KXLMessage;

// The length of a document's root start tag with what comes before it (the
// prolog), the tag's closing '>' included; npos when the text holds no
// whole start tag. A '>' inside a quoted attribute value does not end it.
std::size_t root_start_tag_end(std::string_view text);

class KXLMessageFramer {
public:
    enum Result { kNeedMore, kMessage, kMark, kRefused, kUnparsable, kError };

    // 64 MiB: room for a page with an embedded download.
    static constexpr std::size_t kDefaultMaxMessage = 64u << 20;

    // 256 MiB across all links.
    static constexpr std::size_t kDefaultTotalLimit = 256u << 20;

    explicit KXLMessageFramer(std::size_t maxMessage = kDefaultMaxMessage);
    ~KXLMessageFramer();
    KXLMessageFramer(const KXLMessageFramer&) = delete;
    KXLMessageFramer& operator=(const KXLMessageFramer&) = delete;

    // The bytes all framers of the process hold, and their bound.
    static std::size_t totalBuffered() noexcept;
    static std::size_t totalLimit() noexcept;
    static void setTotalLimit(std::size_t bytes) noexcept;

    void append(const char* data, std::size_t length);
    void append(const std::string& bytes) { append(bytes.data(), bytes.size()); }
    // Room for up to `length` bytes more, to be read into and then counted
    // in with commit(); null when the input cannot be buffered (the framer
    // is in error then: the overall bound, or no memory).
    char* space(std::size_t length);
    void commit(std::size_t length) noexcept { m_buffer.commit(length); }

    // kMessage with *out set to a new message (the caller owns it), kMark
    // for an accepted mark, kRefused with *out set to the header of a frame
    // over the refusal bound (the caller owns it; refusedBytes() tells its
    // size), kUnparsable with *out set to the header of a frame that cannot
    // be parsed, or null (see setAnswerUnparsable), kNeedMore when no
    // complete frame is buffered, kError when the input is bad.
    Result next(KXLMessage** out);
    // Takes a mark that is next in line; false when the next frame is none.
    bool takeMark();

    // True when next() has something to say: a complete frame, or an error.
    bool hasCompleteFrame() const;
    // The same, but marks at the front do not count: true when a message
    // (or an error) follows them.
    bool hasCompleteMessage() const;
    std::size_t buffered() const noexcept { return m_buffer.size() - m_begin; }
    // The room the buffer takes (what the overall bound counts).
    std::size_t capacity() const noexcept { return m_buffer.capacity(); }
    // Room there is already for more bytes, without growing.
    std::size_t spare() const noexcept { return m_buffer.capacity() - m_buffer.size(); }
    // What is buffered and not yet handed out.
    std::string takeRest();
    const std::string& error() const noexcept { return m_error; }
    std::size_t maxMessage() const noexcept { return m_max; }
    void setMaxMessage(std::size_t max) noexcept { m_max = max; }
    // Frames longer than `bytes` are refused (kRefused); 0: none are.
    void setRefusalBound(std::size_t bytes) noexcept { m_refuseOver = bytes; }
    std::size_t refusalBound() const noexcept { return m_refuseOver; }
    // True when the buffered bytes of an unfinished frame are past the
    // refusal bound already: next() refuses the frame, and a reader stops
    // reading until it has.
    bool refusalDue() const noexcept;
    // The bytes the last refused frame had when it was refused, and whether
    // that was the whole frame (else it was longer).
    std::size_t refusedBytes() const noexcept { return m_refusedBytes; }
    bool refusedWhole() const noexcept { return m_refusedWhole; }
    // True while the rest of a refused frame is being dropped.
    bool skipping() const noexcept { return m_skipping; }
    // Frames that cannot be parsed are handed out as kUnparsable instead of
    // putting the framer in error.
    void setAnswerUnparsable(bool answer) noexcept { m_answerUnparsable = answer; }
    // The most nodes a frame's parse may build on arrival (see
    // KXLMessage::parseFrame); a frame over it cannot be parsed. 0: none.
    void setNodeBound(std::size_t nodes) noexcept { m_nodeBound = nodes; }
    // Why the last kUnparsable frame could not be parsed, and whether the
    // input after it cannot be read (the link must end).
    const std::string& unparsedReason() const noexcept { return m_unparsedReason; }
    bool unparsedFatal() const noexcept { return m_unparsedFatal; }
    bool acceptsMarks() const noexcept { return m_marks; }
    void setAcceptMarks(bool accept) noexcept { m_marks = accept; }

private:
    Result fail(const std::string& why);
    // The position of the NUL ending the next frame, or npos.
    std::size_t findEnd() const;
    void consume(std::size_t end);
    // Brings the process-wide count up to the buffer's room.
    void account() noexcept;
    // An emptied buffer; the room of a large frame goes back.
    void emptied() noexcept;
    // Refuses the frame at m_begin, whose bytes end at `end` (its NUL), or
    // are all that is buffered (npos).
    Result refuse(std::size_t end, KXLMessage** out);
    // Hands out the frame at m_begin, which ends at `end`, as unparsable
    // (with header, which may be null), or fails when the link does not
    // answer such frames. `end` is npos when the frame left with its room.
    Result unparsable(std::size_t end, KXLMessage* header, const std::string& why, bool fatal,
                      KXLMessage** out);

    KXLFrameBuffer m_buffer;
    std::size_t m_begin;         // first byte not handed out
    mutable std::size_t m_scan;  // first byte not yet searched for a NUL
    std::size_t m_max;
    bool m_marks;
    std::string m_error;
    std::size_t m_accounted = 0;     // the buffer's share of the total
    std::size_t m_refuseOver = 0;    // the refusal bound; 0: none
    std::size_t m_refusedBytes = 0;  // the last refused frame's bytes
    bool m_refusedWhole = false;
    bool m_skipping = false;  // dropping a refused frame up to its NUL
    bool m_answerUnparsable = false;
    std::size_t m_nodeBound = 0;  // the node bound of what a frame's parse reads; 0: none
    bool m_unparsedFatal = false;
    std::string m_unparsedReason;
};

}  // namespace KXL
