// NUL-framed message stream (see KXLMessageFramer.h).
#include "KXLConnection/KXLMessageFramer.h"

#include <algorithm>
#include <cassert>
#include <atomic>
#include <climits>
#include <cstring>
#include <string_view>

#include "KXLMessage/KXLMessage.h"

namespace KXL {

namespace {

// The position of the document's root element ('<'): the prolog
// (declaration, comments, document type) is skipped; npos when it does not
// end in the text.
std::size_t root_offset(std::string_view text) {
    std::size_t at = 0;
    while (true) {
        at = text.find('<', at);
        if (at == std::string_view::npos)
            return at;
        const std::string_view rest = text.substr(at);
        const std::string_view close = rest.starts_with("<?")     ? "?>"
                                       : rest.starts_with("<!--") ? "-->"
                                       : rest.starts_with("<!")   ? ">"
                                                                  : "";
        if (close.empty())
            return at;
        const std::size_t end = text.find(close, at + 2);
        if (end == std::string_view::npos)
            return end;
        at = end + close.size();
    }
}

// Whether the document's root element is "packet", the root of every
// message of the wire form.
bool root_is_packet(std::string_view text) {
    constexpr std::string_view kRoot = "packet";
    const std::size_t root = root_offset(text);
    if (root == std::string_view::npos)
        return false;
    text.remove_prefix(root + 1);
    if (!text.starts_with(kRoot))
        return false;
    const char after = text.size() > kRoot.size() ? text[kRoot.size()] : '\0';
    return after == '>' || after == '/' || after == ' ' || after == '\t' || after == '\r' ||
           after == '\n';
}

// The text of a frame's header alone: its root start tag (without the
// prolog, whose declaration may name an encoding the rest is not in),
// closed at once unless it closes itself; empty when it does not end.
std::string header_text(std::string_view frame) {
    const std::size_t tagEnd = root_start_tag_end(frame);
    const std::size_t root = root_offset(frame);
    if (tagEnd == std::string_view::npos || root == std::string_view::npos)
        return std::string();
    std::string head(frame.substr(root, tagEnd - root));
    if (!head.ends_with("/>"))
        head += "</packet>";
    return head;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// An emptied buffer keeps up to this much room for the next frames in any
// case, and more while the rooms of all links stay under a quarter of the
// overall bound.
constexpr std::size_t kKeptCapacity = 1u << 20;

std::atomic<std::size_t> g_totalBuffered{0};
std::atomic<std::size_t> g_totalLimit{KXLMessageFramer::kDefaultTotalLimit};

}  // namespace

std::size_t root_start_tag_end(std::string_view text) {
    const std::size_t root = root_offset(text);
    if (root == std::string_view::npos)
        return root;
    char quote = '\0';
    for (std::size_t at = root + 1; at < text.size(); ++at) {
        const char c = text[at];
        if (quote != '\0') {
            if (c == quote)
                quote = '\0';
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return at + 1;
        }
    }
    return std::string_view::npos;
}

KXLMessageFramer::KXLMessageFramer(std::size_t maxMessage)
    : m_begin(0), m_scan(0), m_max(maxMessage), m_marks(false) {}

KXLMessageFramer::~KXLMessageFramer() {
    g_totalBuffered -= m_accounted;
}

std::size_t KXLMessageFramer::totalBuffered() noexcept {
    return g_totalBuffered.load(std::memory_order_relaxed);
}

std::size_t KXLMessageFramer::totalLimit() noexcept {
    return g_totalLimit.load(std::memory_order_relaxed);
}

void KXLMessageFramer::setTotalLimit(std::size_t bytes) noexcept {
    g_totalLimit = bytes;
}

void KXLMessageFramer::account() noexcept {
    // The memory held counts, not only the bytes in it.
    const std::size_t size = m_buffer.capacity();
    if (size >= m_accounted)
        g_totalBuffered += size - m_accounted;
    else
        g_totalBuffered -= m_accounted - size;
    m_accounted = size;
}

void KXLMessageFramer::append(const char* data, std::size_t length) {
    if (m_skipping) {
        // The rest of a refused frame goes, up to its NUL.
        const void* nul = std::memchr(data, '\0', length);
        if (nul == nullptr)
            return;
        m_skipping = false;
        const std::size_t dropped =
            static_cast<std::size_t>(static_cast<const char*>(nul) - data) + 1;
        data += dropped;
        length -= dropped;
    }
    char* room = space(length);
    if (room == nullptr)
        return;
    std::memcpy(room, data, length);
    commit(length);
}

char* KXLMessageFramer::space(std::size_t length) {
    // The rest of a refused frame is dropped, never held (append).
    assert(!m_skipping);
    if (!m_error.empty() || length == 0)
        return nullptr;
    // Drop what was handed out once it is the larger part of the buffer.
    if (m_begin > 0 && m_begin >= m_buffer.size() / 2) {
        m_buffer.dropFront(m_begin);
        m_scan -= m_begin;
        m_begin = 0;
    }
    const std::size_t growth = m_buffer.roomFor(length) - m_buffer.capacity();
    if (growth > 0 && totalBuffered() + growth > totalLimit()) {
        // This link grows past the bound of all links: it goes, its
        // buffer with it.
        m_buffer.release();
        m_begin = m_scan = 0;
        account();
        fail("the input buffered by all links would exceed " + std::to_string(totalLimit()) +
             " bytes");
        return nullptr;
    }
    if (!m_buffer.reserve(length)) {
        fail("no memory to buffer " + std::to_string(m_buffer.size() + length) + " bytes");
        return nullptr;
    }
    account();
    return m_buffer.tail();
}

KXLMessageFramer::Result KXLMessageFramer::fail(const std::string& why) {
    m_error = why;
    return kError;
}

std::size_t KXLMessageFramer::findEnd() const {
    const char* base = m_buffer.data();
    if (m_scan >= m_buffer.size())
        return std::string::npos;
    const void* nul = std::memchr(base + m_scan, '\0', m_buffer.size() - m_scan);
    if (nul == nullptr) {
        m_scan = m_buffer.size();
        return std::string::npos;
    }
    return static_cast<std::size_t>(static_cast<const char*>(nul) - base);
}

void KXLMessageFramer::consume(std::size_t end) {
    m_begin = end + 1;
    m_scan = m_begin;
    if (m_begin == m_buffer.size())
        emptied();
}

void KXLMessageFramer::emptied() noexcept {
    m_buffer.clear();
    if (m_buffer.capacity() > kKeptCapacity && totalBuffered() > totalLimit() / 4)
        m_buffer.release();  // a large frame's room goes with it
    m_begin = m_scan = 0;
    account();
}

KXLMessageFramer::Result KXLMessageFramer::next(KXLMessage** out) {
    *out = nullptr;
    if (!m_error.empty())
        return kError;
    std::size_t end = findEnd();
    if (end == std::string::npos) {
        if (refusalDue())
            return refuse(end, out);
        if (buffered() > m_max)
            return fail("message exceeds " + std::to_string(m_max) + " bytes");
        return kNeedMore;
    }
    std::size_t length = end - m_begin + 1;
    if (length == 1) {
        if (!m_marks)
            return fail("empty message");
        consume(end);
        return kMark;
    }
    if (m_refuseOver > 0 && length - 1 > m_refuseOver)
        return refuse(end, out);
    if (length > m_max || length > static_cast<std::size_t>(INT_MAX))
        return fail("message exceeds " + std::to_string(m_max) + " bytes");
    KXLMsgFactorySP factory = KXLMessage::getFactory();
    if (!factory)
        return fail("no message factory for the default protocol");
    // The frame ends at its first NUL (none lies before m_scan), so the
    // protocol has only its form to confirm.
    const char* frame = m_buffer.data() + m_begin;
    std::size_t textLength = length - 1;
    const bool mark = textLength >= kByteOrderMark.size() &&
                      std::string_view(frame, kByteOrderMark.size()) == kByteOrderMark;
    if (mark) {
        frame += kByteOrderMark.size();
        textLength -= kByteOrderMark.size();
    }
    if (!factory->isFormat(frame))
        return unparsable(end, nullptr, "malformed message frame", true, out);
    if (!root_is_packet(std::string_view(frame, textLength)))
        return unparsable(end, nullptr, "the message's root is not packet", true, out);
    // The header of a frame that may have to be answered unparsed is read
    // first: a large frame leaves with its bytes.
    const std::string head =
        m_answerUnparsable ? header_text(std::string_view(frame, textLength)) : std::string();
    // A large frame that fills the buffer leaves with its room: the message
    // keeps the bytes where they were read, and the buffer takes a kept
    // room for the next frame.
    std::size_t roomCapacity = 0;
    char* room = !mark && m_begin == 0 && end + 1 == m_buffer.size()
                     ? m_buffer.detachRoom(&roomCapacity)
                     : nullptr;
    std::string why;
    KXLMessage* message =
        factory->newFrameMessage(frame, textLength, room, roomCapacity, &why, m_nodeBound);
    if (room != nullptr) {
        m_begin = m_scan = 0;
        account();
    }
    if (message == nullptr) {
        KXLMessage* header =
            head.empty() ? nullptr : factory->newFrameMessage(head.data(), head.size());
        return unparsable(room != nullptr ? std::string::npos : end, header,
                          why.empty() ? std::string("message cannot be parsed") : why, false, out);
    }
    if (room == nullptr)
        consume(end);
    *out = message;
    return kMessage;
}

KXLMessageFramer::Result KXLMessageFramer::unparsable(std::size_t end, KXLMessage* header,
                                                      const std::string& why, bool fatal,
                                                      KXLMessage** out) {
    if (!m_answerUnparsable) {
        assert(header == nullptr);
        return fail(fatal ? why : std::string("message cannot be parsed"));
    }
    m_unparsedReason = why;
    m_unparsedFatal = fatal;
    if (end != std::string::npos)
        consume(end);
    *out = header;
    return kUnparsable;
}

bool KXLMessageFramer::refusalDue() const noexcept {
    return m_refuseOver > 0 && m_error.empty() && buffered() > m_refuseOver &&
           findEnd() == std::string::npos;
}

KXLMessageFramer::Result KXLMessageFramer::refuse(std::size_t end, KXLMessage** out) {
    const bool whole = end != std::string::npos;
    const std::size_t length = whole ? end - m_begin : buffered();
    const std::string_view frame(m_buffer.data() + m_begin, length);
    if (!root_is_packet(frame))
        return fail("the message's root is not packet");
    const std::size_t tagEnd = root_start_tag_end(frame);
    if (tagEnd == std::string_view::npos)
        return fail("the start tag of a message over " + std::to_string(m_refuseOver) +
                    " bytes does not end within them");
    // The header alone: the start tag, closed at once unless it closes
    // itself.
    std::string head(frame.substr(0, tagEnd));
    if (!head.ends_with("/>"))
        head += "</packet>";
    KXLMsgFactorySP factory = KXLMessage::getFactory();
    KXLMessage* header =
        factory ? factory->newFrameMessage(head.data(), head.size(), nullptr, 0) : nullptr;
    if (header == nullptr)
        return fail("the header of a message over " + std::to_string(m_refuseOver) +
                    " bytes cannot be parsed");
    m_refusedBytes = length;
    m_refusedWhole = whole;
    if (whole) {
        consume(end);
    } else {
        // Nothing else is buffered (no NUL lies behind m_begin): the bytes
        // go with their room, and the rest of the frame is dropped as it
        // comes.
        m_buffer.clear();
        if (m_buffer.capacity() > kKeptCapacity)
            m_buffer.release();
        m_begin = m_scan = 0;
        account();
        m_skipping = true;
    }
    *out = header;
    return kRefused;
}

bool KXLMessageFramer::takeMark() {
    if (!m_marks || !m_error.empty() || m_begin >= m_buffer.size() ||
        m_buffer.data()[m_begin] != '\0')
        return false;
    consume(m_begin);
    return true;
}

bool KXLMessageFramer::hasCompleteFrame() const {
    if (!m_error.empty() || refusalDue())
        return true;
    if (findEnd() != std::string::npos)
        return true;
    // An oversize stream is an error next() reports.
    return buffered() > m_max;
}

bool KXLMessageFramer::hasCompleteMessage() const {
    if (!m_error.empty() || refusalDue())
        return true;
    std::size_t begin = m_begin;
    while (m_marks && begin < m_buffer.size() && m_buffer.data()[begin] == '\0') ++begin;
    // No NUL lies in [m_begin, m_scan); marks at m_begin keep m_scan there.
    // Without marks in front, findEnd searches only what it has not (a
    // frame of megabytes arrives in many reads).
    if (begin == m_begin) {
        if (findEnd() != std::string::npos)
            return true;
    } else {
        const std::size_t from = begin > m_scan ? begin : m_scan;
        if (from < m_buffer.size() &&
            std::memchr(m_buffer.data() + from, '\0', m_buffer.size() - from) != nullptr)
            return true;
    }
    return m_buffer.size() - begin > m_max;
}

std::string KXLMessageFramer::takeRest() {
    std::string rest(m_buffer.data() + m_begin, m_buffer.size() - m_begin);
    emptied();
    return rest;
}

}  // namespace KXL
