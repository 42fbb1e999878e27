// KXLMessageFramer: cuts a byte stream into messages.
//
// On every link of the bus a message travels as its XML text followed by
// one NUL byte. The framer collects what a pipe reads, finds each NUL, lets
// the default protocol's factory confirm the frame (messageLength) and parse
// it, and hands out whole messages in order; a read may hold part of a
// message, one message, or several.
//
// Bad input is an error of the link, never of the process: a frame the
// factory refuses or cannot parse, an empty frame, or more than the size
// limit of bytes without a NUL makes next() answer kError, and the pipe
// ends the link. The framer stays in error afterwards.
#pragma once

#include <cstddef>
#include <string>

namespace KXL {

class KXLMessage;

class KXLMessageFramer {
public:
    enum Result { kNeedMore, kMessage, kError };

    // 64 MiB: room for a page with an embedded download.
    static constexpr std::size_t kDefaultMaxMessage = 64u << 20;

    explicit KXLMessageFramer(std::size_t maxMessage = kDefaultMaxMessage);

    void append(const char* data, std::size_t length);
    void append(const std::string& bytes) { append(bytes.data(), bytes.size()); }

    // kMessage with *out set to a new message (the caller owns it), kNeedMore
    // when no complete frame is buffered, kError when the input is bad.
    Result next(KXLMessage** out);

    // True when next() has something to say: a complete frame, or an error.
    bool hasCompleteFrame();
    std::size_t buffered() const noexcept { return m_buffer.size() - m_begin; }
    // What is buffered and not yet handed out.
    std::string takeRest();
    const std::string& error() const noexcept { return m_error; }
    std::size_t maxMessage() const noexcept { return m_max; }
    void setMaxMessage(std::size_t max) noexcept { m_max = max; }

private:
    Result fail(const std::string& why);

    std::string m_buffer;
    std::size_t m_begin;  // first byte not handed out
    std::size_t m_scan;   // first byte not yet searched for a NUL
    std::size_t m_max;
    std::string m_error;
};

}  // namespace KXL
