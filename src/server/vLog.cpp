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
// Threads: the agent link's set-up thread writes records while the event
// loop does, so every channel operation holds one process-wide lock. A fork
// takes that lock first (pthread_atfork) and both processes let go of it
// afterwards: a worker forked while another thread writes a record never
// starts with the lock held by a thread it does not have. The same lock
// keeps the state of the repeat summarisers (vLogRepeats), which a record
// consults on the writing thread and the link's owner changes on the loop.
#include "vLog.h"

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
std::string expand(const char* text, const char* message, bool forFormat) {
    std::string out;
    if (text == nullptr)
        return out;
    const size_t length = std::strlen(text);
    out.reserve(length + 32);
    for (size_t i = 0; i < length; ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (forFormat && text[i + 1] == '%') {
            out += "%%";
            ++i;
            continue;
        }
        if (text[i + 1] != 'm') {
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
    return expand(text, std::strerror(error), false);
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

void vLog::write(int level, const std::string& text) {
    if (m_flags == 0)
        return;
    errno_guard guard;
    const Guard locked(log_lock());
    const std::string expanded = expand(text.c_str(), std::strerror(guard.saved()), false);
    if (t_route != nullptr && t_route->take(*this, level, expanded))
        return;
    emit(level, expanded);
}

void vLog::emit(int level, const std::string& expanded) {
    updatePrefix();
    const bool toFile = (m_flags & kFile) && (level < 0 || level <= m_threshold);
    const bool toStderr = (m_flags & kStderr) && level < 0;
    if (toFile) {
        reopen();
        if (m_file != nullptr)
            writeLine(m_file, m_prefix + expanded);
    }
    if (m_flags & kSyslog)
        syslog(syslog_priority(level), "%s", expanded.c_str());
    if (toStderr)
        writeLine(stderr, m_prefix + expanded);
}

void vLog::vwrite(int level, const char* format, va_list args) {
    if (m_flags == 0 || format == nullptr)
        return;
    errno_guard guard;
    const Guard locked(log_lock());
    const std::string expanded = expand(format, std::strerror(guard.saved()), true);

    if (m_flags & kSyslog) {
        va_list copy;
        va_copy(copy, args);
        vsyslog(syslog_priority(level), expanded.c_str(), copy);
        va_end(copy);
    }
    updatePrefix();

    auto emit = [&](std::FILE* out) {
        va_list copy;
        va_copy(copy, args);
        fputs(m_prefix.c_str(), out);
        vfprintf(out, expanded.c_str(), copy);
        fputc('\n', out);
        fflush(out);
        va_end(copy);
    };
    if ((m_flags & kFile) && (level < 0 || level <= m_threshold)) {
        reopen();
        if (m_file != nullptr)
            emit(m_file);
    }
    if ((m_flags & kStderr) && level < 0)
        emit(stderr);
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

bool vLogRepeats::take(vLog& channel, int level, const std::string& expanded) {
    const Clock::time_point now = m_now();
    auto found = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) {
        return e.channel == &channel && e.level == level && e.text == expanded;
    });
    if (found == m_entries.end()) {
        if (m_entries.size() >= kMaxRecords) {
            summarise(m_entries.front());
            m_entries.erase(m_entries.begin());
        }
        m_entries.push_back(Entry{&channel, level, expanded, now, 0, 0, true});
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
    entry.channel->emit(entry.level, text);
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
            m_owner->m_channel->write(m_owner->m_level, text);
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

KXCPLogStream::~KXCPLogStream() {
    // Released without a flush: text that was never flushed is discarded.
    rdbuf(nullptr);
}
