// Log channels: prefix and date part, the daily file with its link, the
// outputs and the record stream.
//
// Every write rebuilds the prefix from the clock (localtime, so a TZ change
// made by set_timezone applies at once) and reopens the file when the local
// date changed, so the first record after midnight starts the new day's file.
// Each line goes out with one stdio write and an fflush, so a record reaches
// the end of the append-mode file in one piece even when several processes
// share it.
//
// "%m" is expanded with the errno the caller had when it wrote the record,
// not with whatever the prefix building or the file switch left behind.
//
// Every output takes a record's text with its control characters escaped
// (escape_controls): a value from outside can neither begin a line that
// reads as a record nor carry control characters into one.
//
// Threads: the agent link's set-up thread writes records while the event
// loop does, so every channel operation holds one process-wide lock. A fork
// takes that lock first (pthread_atfork) and both processes let go of it
// afterwards: a worker forked while another thread writes a record never
// starts with the lock held by a thread it does not have. The same lock
// keeps the state of the repeat summarisers (vLogRepeats), which a record
// consults on the writing thread and the link's owner changes on the loop.
#include "KXLCore/vLog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <new>
#include <string_view>

namespace {

// Recursive: opening a channel records its own failure. The child gets a
// fresh lock: a recursive lock knows its owner by thread ID, and the forking
// thread has another one in the child, so it could not unlock it there.
std::recursive_mutex& log_lock() {
    static std::recursive_mutex* lock = [] {
        auto* m = new std::recursive_mutex;  // never destroyed: static destructors log
        pthread_atfork([] { log_lock().lock(); }, [] { log_lock().unlock(); },
                       [] { new (&log_lock()) std::recursive_mutex; });
        return m;
    }();
    return *lock;
}

// Made while static objects are constructed, when the process has one
// thread, so that no fork finds its construction half done (the child
// would wait for it for ever).
[[maybe_unused]] const std::recursive_mutex& log_lock_made = log_lock();

using Guard = std::lock_guard<std::recursive_mutex>;

// The summariser this thread's records go through (vLogRepeats::Route).
thread_local vLogRepeats* t_route = nullptr;

constexpr mode_t kLogFileMode = 0640;

// Replaces every "%m" of text by message.  With forFormat the text is a
// printf format: "%%" stays a literal percent sign, and every '%' of the
// message is doubled so that the result stays a safe format.
std::string expand(std::string_view text, const char* message, bool forFormat) {
    std::string out;
    const size_t length = text.size();
    out.reserve(length + 32);
    for (size_t i = 0; i < length; ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const char next = i + 1 < length ? text[i + 1] : '\0';
        if (forFormat && next == '%') {
            out += "%%";
            ++i;
            continue;
        }
        if (next != 'm') {
            out += text[i];
            continue;
        }
        for (const char* p = message; *p; ++p) {
            out += *p;
            if (forFormat && *p == '%')
                out += '%';
        }
        ++i;  // the search resumes after the 'm'
    }
    return out;
}

// The length of the well-formed UTF-8 sequence at text[i] (a byte of 0x80
// or more), or 0 when the bytes there are not one: a stray continuation
// byte, a cut or overlong sequence, a surrogate or a code point past
// U+10FFFF.
size_t utf8_sequence(const std::string& text, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char c = at(0);
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() - i < length || at(1) < low || at(1) > high)
        return 0;
    for (size_t k = 2; k < length; ++k)
        if ((at(k) & 0xC0) != 0x80)
            return 0;
    return length;
}

// True for a sequence that a viewer may take for a line end or a control:
// the C1 controls (U+0080..U+009F, NEL among them) and the line and
// paragraph separators U+2028 and U+2029.
bool is_breaking_sequence(const std::string& text, size_t i, size_t length) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (length == 2)
        return at(0) == 0xC2 && at(1) <= 0x9F;
    return length == 3 && at(0) == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9);
}

// A record's text as the outputs take it. Records carry values from
// outside (log-in names, URLs, documents): none of them may begin a line
// that reads as a record of its own, nor put control characters on a
// terminal that shows the log. So every control character but the tab
// (C0, DEL, the C1 controls in their UTF-8 form), the line and paragraph
// separators U+2028 and U+2029 that viewers break lines at, and every byte
// that is not part of well-formed UTF-8 (a raw 0x85 is a line end to some
// viewers) is written as "\xHH", byte by byte; a line feed inside the text
// stays a line break, and the line after it begins with a tab, so that only
// the writer begins a line with a record's prefix while the dumps keep their
// lines. The text's own line end, and empty lines, stay as they are.
std::string escape_controls(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + 16);
    const size_t length = text.size();
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += '\n';
            if (i + 1 < length && text[i + 1] != '\n')
                out += '\t';
            continue;
        }
        size_t bytes = 1;
        bool escaped = c != '\t' && (c < 0x20 || c == 0x7F);
        if (c >= 0x80) {
            const size_t sequence = utf8_sequence(text, i);
            bytes = sequence == 0 ? 1 : sequence;
            escaped = sequence == 0 || is_breaking_sequence(text, i, sequence);
        }
        if (!escaped) {
            out.append(text, i, bytes);
            i += bytes - 1;
            continue;
        }
        for (size_t k = 0; k < bytes; ++k) {
            const auto byte = static_cast<unsigned char>(text[i + k]);
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
        i += bytes - 1;
    }
    return out;
}

// The text of a printf-style format with its arguments.
std::string format_text(const char* format, va_list args) {
    char small[512];
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0)
        return std::string();
    if (static_cast<size_t>(length) < sizeof small)
        return std::string(small, static_cast<size_t>(length));
    std::string out(static_cast<size_t>(length), '\0');
    va_copy(copy, args);
    vsnprintf(out.data(), out.size() + 1, format, copy);
    va_end(copy);
    return out;
}

int syslog_priority(int level) {
    if (level == -1)
        return LOG_ERR;
    if (level == 1)
        return LOG_WARNING;
    return LOG_DEBUG;
}

}  // namespace

std::string expand_errno(const char* text) {
    return expand_errno(text, errno);
}

std::string expand_errno(const char* text, int error) {
    errno_guard guard;
    return expand(text != nullptr ? std::string_view(text) : std::string_view(),
                  std::strerror(error), false);
}

// ---------------------------------------------------------------- vLog

vLog::~vLog() {
    const Guard guard(log_lock());
    close();
    if (m_flags & kSyslog)
        closelog();
    // Records written by static destructors that run after this one find a
    // channel without outputs.
    m_flags = 0;
}

int vLog::open(const std::string& directory, const std::string& name) {
    const Guard guard(log_lock());
    close();  // a second open, e.g. into another directory, starts afresh
    m_directory = directory;
    m_name = name;
    updatePrefix();
    const int rc = reopen();
    if (rc != 0)
        KXCP_ERROR() << "Failed to open logfile " << makeFilePath() << std::endl;
    return rc;
}

int vLog::level(int level) {
    if (level >= 0)
        m_threshold = level;
    return m_threshold;
}

bool vLog::accepts(int level) const noexcept {
    if ((m_flags & kFile) && (level < 0 || level <= m_threshold))
        return true;
    if ((m_flags & kStderr) && level < 0)
        return true;
    return (m_flags & kSyslog) != 0;
}

vLog& vLog::setFlags(int bits) noexcept {
    m_flags |= bits;
    return *this;
}

vLog& vLog::clearFlags(int bits) noexcept {
    m_flags &= ~bits;
    return *this;
}

std::string vLog::makeFilePath() const {
    return m_directory + "/" + m_datePart + m_name + ".log";
}

std::string vLog::filePath() const {
    return m_file ? makeFilePath() : std::string();
}

void vLog::updatePrefix() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    const time_t seconds = now.tv_sec;
    // localtime, not localtime_r: only it reads TZ again at every call.
    const struct tm* local = localtime(&seconds);
    if (local == nullptr)
        return;  // keep the previous prefix and date part

    char buffer[160];
    if (m_flags & kPrefix) {
        snprintf(buffer, sizeof buffer,
                 "%02d/%02d/%04d %02d:%02d:%02d.%07ld [%ld] : ", local->tm_mday, local->tm_mon + 1,
                 local->tm_year + 1900, local->tm_hour, local->tm_min, local->tm_sec,
                 static_cast<long>(now.tv_usec) * 10, static_cast<long>(getpid()));
        m_prefix = buffer;
    } else {
        m_prefix.clear();
    }
    if (m_flags & kFile) {
        snprintf(buffer, sizeof buffer, "%04d.%02d.%02d-", local->tm_year + 1900, local->tm_mon + 1,
                 local->tm_mday);
        m_datePart = buffer;
    } else {
        m_datePart.clear();
    }
}

int vLog::reopen() {
    // A file failed to open today is retried only when the date changes.
    if (!(m_flags & kFile) || (!m_openDatePart.empty() && m_openDatePart == m_datePart))
        return 0;
    close();
    if (m_name.empty())
        return -1;  // never opened: no file to write

    const std::string path = makeFilePath();
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_LARGEFILE | O_CLOEXEC, kLogFileMode);
    if (fd >= 0) {
        m_file = fdopen(fd, "a");
        if (m_file == nullptr)
            ::close(fd);
    }

    const std::string link = m_directory + "/" + m_name + ".log";
    unlink(link.c_str());
    if (symlink(path.c_str(), link.c_str()) != 0) {
        // Another process of the daemon made the link first: ignored.
    }

    m_openDatePart = m_datePart;
    return m_file ? 0 : -1;
}

void vLog::close() {
    const Guard guard(log_lock());
    if (m_file != nullptr) {
        fclose(m_file);
        m_file = nullptr;
    }
    m_openDatePart.clear();
}

void vLog::reset() {
    const Guard guard(log_lock());
    close();
    m_directory.clear();
    m_name.clear();
    m_prefix.clear();
    m_datePart.clear();
}

void vLog::writeLine(std::FILE* out, const std::string& line) {
    fwrite(line.data(), 1, line.size(), out);
    fflush(out);
}

void vLog::write(int level, const std::string& text, bool admitted) {
    if (m_flags == 0)
        return;
    errno_guard guard;
    const Guard locked(log_lock());
    const std::string expanded = expand(text, std::strerror(guard.saved()), false);
    if (t_route != nullptr && t_route->take(*this, level, admitted, expanded))
        return;
    emit(level, expanded, admitted);
}

void vLog::emit(int level, const std::string& expanded, bool admitted) {
    updatePrefix();
    const std::string text = escape_controls(expanded);
    const bool toFile = (m_flags & kFile) && (admitted || level < 0 || level <= m_threshold);
    const bool toStderr = (m_flags & kStderr) && level < 0;
    if (toFile) {
        reopen();
        if (m_file != nullptr)
            writeLine(m_file, m_prefix + text);
    }
    if (m_flags & kSyslog)
        syslog(syslog_priority(level), "%s", text.c_str());
    if (toStderr)
        writeLine(stderr, m_prefix + text);
}

void vLog::vwrite(int level, const char* format, va_list args) {
    if (m_flags == 0 || format == nullptr)
        return;
    errno_guard guard;
    const Guard locked(log_lock());
    const std::string expanded = expand(format, std::strerror(guard.saved()), true);
    emit(level, format_text(expanded.c_str(), args) + "\n");
}

int vLog::redirectStderr() {
    const Guard guard(log_lock());
    if (m_file == nullptr)
        return -1;
    if (dup2(fileno(m_file), STDERR_FILENO) < 0)
        return -1;
    m_flags &= ~kStderr;
    return 0;
}

// ---------------------------------------------------------------- vLogRepeats

namespace {

// How long each window of a repeating record lasts, in turn; the last stays.
constexpr std::chrono::seconds kRepeatWindows[] = {
    std::chrono::seconds(30), std::chrono::seconds(120), std::chrono::seconds(600)};
constexpr int kLastWindow = std::size(kRepeatWindows) - 1;

}  // namespace

vLogRepeats::vLogRepeats(Now now) : m_now(std::move(now)) {}

vLogRepeats::~vLogRepeats() {
    flush();
}

vLogRepeats::Route::Route(vLogRepeats& repeats) noexcept : m_previous(t_route) {
    t_route = &repeats;
}

vLogRepeats::Route::~Route() {
    t_route = m_previous;
}

bool vLogRepeats::take(vLog& channel, int level, bool admitted, const std::string& expanded) {
    const Clock::time_point now = m_now();
    auto found = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) {
        return e.channel == &channel && e.level == level && e.admitted == admitted &&
               e.text == expanded;
    });
    if (found == m_entries.end()) {
        if (m_entries.size() >= kMaxRecords) {
            summarise(m_entries.front());
            m_entries.erase(m_entries.begin());
        }
        m_entries.push_back(Entry{&channel, level, admitted, expanded, now, 0, 0, true});
        return false;
    }
    Entry& entry = *found;
    entry.seen = true;
    if (now - entry.windowStart < kRepeatWindows[entry.window]) {
        ++entry.repeats;
        return true;
    }
    entry.windowStart = now;
    if (entry.repeats == 0) {
        entry.window = 0;  // nothing repeated in the window: a new failure
        return false;
    }
    summarise(entry);
    entry.window = std::min(entry.window + 1, kLastWindow);
    entry.repeats = 1;
    return true;
}

void vLogRepeats::summarise(Entry& entry) {
    if (entry.repeats == 0)
        return;
    std::string text = entry.text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    text += " (repeated " + std::to_string(entry.repeats) +
            (entry.repeats == 1 ? " time)\n" : " times)\n");
    entry.repeats = 0;
    entry.channel->emit(entry.level, text, entry.admitted);
}

void vLogRepeats::attemptEnded() {
    const Guard locked(log_lock());
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (!it->seen) {
            summarise(*it);  // not repeated by this attempt: that failure is over
            it = m_entries.erase(it);
            continue;
        }
        it->seen = false;
        ++it;
    }
}

void vLogRepeats::flush() {
    const Guard locked(log_lock());
    for (Entry& entry : m_entries) summarise(entry);
    m_entries.clear();
}

std::size_t vLogRepeats::pending() const {
    const Guard locked(log_lock());
    std::size_t count = 0;
    for (const Entry& entry : m_entries) count += entry.repeats > 0 ? 1 : 0;
    return count;
}

// ---------------------------------------------------------------- KXCPLogStream

int KXCPLogStream::__buffer::sync() {
    if (m_owner->good() && m_owner->m_channel != nullptr) {
        const std::string text = str();
        if (!text.empty()) {
            m_owner->m_channel->write(m_owner->m_level, text, m_owner->m_admitted);
            str(std::string());
        }
    }
    return 0;
}

KXCPLogStream::KXCPLogStream()
    : std::ostream(nullptr), m_buffer(this), m_level(0), m_channel(nullptr) {}

KXCPLogStream::KXCPLogStream(int level, vLog& channel)
    : std::ostream(nullptr), m_buffer(this), m_level(0), m_channel(nullptr) {
    if (!channel.accepts(level))
        return;  // no buffer: the stream stays bad and drops everything
    rdbuf(&m_buffer);
    m_level = level;
    m_channel = &channel;
}

KXCPLogStream::KXCPLogStream(int level, vLog& channel, Admitted)
    : std::ostream(nullptr), m_buffer(this), m_level(level), m_channel(&channel), m_admitted(true) {
    rdbuf(&m_buffer);
}

KXCPLogStream::~KXCPLogStream() {
    // Released without a flush: text that was never flushed is discarded.
    rdbuf(nullptr);
}
