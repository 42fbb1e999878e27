// Log channels and log records.
//
// A channel (vLog) owns one daily log file in the log directory, with a
// symbolic link "<name>.log" that points at the current day's file, and may
// also copy records to standard error and syslog.  Whether a record goes to an
// output is decided by its level and the channel's flags:
//
//   1 (kStderr)  standard error, for negative levels (errors)
//   2 (kFile)    the daily file, for negative levels and levels <= threshold
//   4 (kSyslog)  syslog, every record that reaches the channel
//   8 (kPrefix)  "DD/MM/YYYY HH:MM:SS.TTTTTTT [PID] : " in front of every line
//
// A record (KXCPLogStream) is an ostream that collects text and hands it to
// its channel at every flush (std::endl).  The level test is made once, when
// the record begins: a record no output takes has no buffer, so every
// insertion into it is a cheap no-op.  Writing never changes errno, and "%m"
// anywhere in the text is replaced by the text of the caller's errno.
//
// Every failure of the program is one record at level -1 on mainLog, begun
// with KXCP_ERROR(), which names the function, the file and the line:
//
//     KXCP_ERROR() << "open has failed." << " error is '%m'." << std::endl;
//
// A failed call is recorded in one form, written by KXCP_FAILED("open")
// (the record above), or begun by KXCP_FAILURE("open") when it ends with
// something else than the errno text.
//
// The channels are constant-initialised, so records written from the static
// initialisers of other units reach a channel that already exists.
//
// A failure that lasts (the agent down, a link that keeps failing) would
// write the same records at every attempt; a vLogRepeats summarises them
// (see below).
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "KXLCore/KXLProcess.h"

// Keeps errno across a block: saves it on construction, restores it on
// destruction.
class errno_guard {
public:
    errno_guard() noexcept : m_saved(errno) {}
    ~errno_guard() { errno = m_saved; }
    errno_guard(const errno_guard&) = delete;
    errno_guard& operator=(const errno_guard&) = delete;

    // The errno value that was current when the guard was made.
    int saved() const noexcept { return m_saved; }

private:
    int m_saved;
};

// A copy of text in which every "%m" is replaced by strerror(errno).
std::string expand_errno(const char* text);
// The same with an explicit error number.
std::string expand_errno(const char* text, int error);

class vLog {
public:
    enum : int { kStderr = 1, kFile = 2, kSyslog = 4, kPrefix = 8 };

    // Threshold 0, file output only.
    constexpr vLog() noexcept : m_file(nullptr), m_threshold(0), m_flags(kFile) {}
    // Threshold = level; file output, plus standard error when alsoStderr.
    constexpr vLog(int level, bool alsoStderr) noexcept
        : m_file(nullptr), m_threshold(level), m_flags(alsoStderr ? kStderr | kFile : kFile) {}
    ~vLog();

    vLog(const vLog&) = delete;
    vLog& operator=(const vLog&) = delete;

    // Stores directory and name and opens the day's file
    // "<directory>/YYYY.MM.DD-<name>.log" (mode 0640), re-pointing the link
    // "<directory>/<name>.log" at it.  0 on success, -1 (logged) on failure.
    int open(const std::string& directory, const std::string& name);
    // Sets the threshold when level >= 0; returns the threshold.
    int level(int level);
    // True when at least one output takes a record at this level.
    bool accepts(int level) const noexcept;
    // Writes one record; text carries its own line end. admitted: written
    // to the file whatever the threshold (its level was judged already).
    void write(int level, const std::string& text, bool admitted = false);
    // Writes one record formatted printf-style, followed by a line end.
    void vwrite(int level, const char* format, va_list args);
    vLog& setFlags(int bits) noexcept;
    vLog& clearFlags(int bits) noexcept;
    int flags() const noexcept { return m_flags; }
    // Puts the day's file on descriptor 2 and stops the separate standard
    // error output.  -1 when no file is open or dup2 fails.
    int redirectStderr();
    void close();
    // Closes the file and forgets directory and name: back to the state of a
    // channel that was never opened (flags and threshold are kept).
    void reset();

    // Path of the file the channel writes (empty while none is open).
    std::string filePath() const;
    const std::string& directory() const noexcept { return m_directory; }
    const std::string& name() const noexcept { return m_name; }

private:
    friend class vLogRepeats;

    // Puts out one record whose "%m" are expanded already.
    void emit(int level, const std::string& expanded, bool admitted = false);
    void updatePrefix();
    int reopen();
    std::string makeFilePath() const;
    void writeLine(std::FILE* out, const std::string& line);

    std::FILE* m_file;
    int m_threshold;
    int m_flags;
    std::string m_directory;
    std::string m_name;
    std::string m_prefix;
    std::string m_datePart;
    std::string m_openDatePart;
};

// Repeated records of one failure, summarised.
//
// The records written on a thread while a Route to a vLogRepeats is in
// scope go through it (the link's set-up routes everything one connect
// attempt writes, from the pipes up). A record is compared, after "%m" is
// expanded, with those of the current failure:
//
//   - new text: written, and it becomes one of the failure's records;
//   - the same text within its window: not written, only counted;
//   - the same text after its window: a summary of the repeats, the record
//     counted in a new, longer window (30 s, then 2 min, then 10 min, as
//     syslog daemons flush repeats); with no repeats in the window the
//     record is written again as new (a failure now and then is written
//     every time). The end of a window is noticed by the first record
//     after it: a failing link records at every attempt anyway.
//
// A summary is the record's own text followed by " (repeated N times)",
// N the records not written, at the record's level on its channel. The
// owner marks the end of each attempt (attemptEnded): a record of the
// failure that this attempt did not write again is over (the failure has
// changed) and is summarised and forgotten; flush() summarises everything
// and forgets the failure (the link is up again, or its owner stops).
//
// The state is kept under the log's own lock: the set-up thread records
// while the event loop ends attempts.
class vLogRepeats {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // At most this many different records per failure; a record past it
    // pushes the oldest out (summarised).
    static constexpr std::size_t kMaxRecords = 16;

    explicit vLogRepeats(Now now = Clock::now);
    ~vLogRepeats();  // flushes
    vLogRepeats(const vLogRepeats&) = delete;
    vLogRepeats& operator=(const vLogRepeats&) = delete;

    // Routes the records this thread writes through repeats while it lives.
    class Route {
    public:
        explicit Route(vLogRepeats& repeats) noexcept;
        ~Route();
        Route(const Route&) = delete;
        Route& operator=(const Route&) = delete;

    private:
        vLogRepeats* m_previous;
    };

    void attemptEnded();
    void flush();
    // Records of the current failure that wait to be summarised.
    std::size_t pending() const;

private:
    friend class vLog;

    struct Entry {
        vLog* channel;
        int level;
        bool admitted;     // written whatever the threshold
        std::string text;  // expanded, with its line end
        Clock::time_point windowStart;
        int window;        // index into the window lengths
        unsigned repeats;  // not written since the last summary
        bool seen;         // written (or counted) in this attempt
    };

    // Under the log lock: true when the record is counted, not written.
    bool take(vLog& channel, int level, bool admitted, const std::string& expanded);
    void summarise(Entry& entry);

    Now m_now;
    std::vector<Entry> m_entries;
};

// One log record: begun with a level and a channel, filled with any ostream
// insertion, handed to the channel at every flush.  Text that was never
// flushed is discarded when the record is destroyed.
class KXCPLogStream : public std::ostream {
public:
    class __buffer : public std::basic_stringbuf<char> {
    public:
        explicit __buffer(KXCPLogStream* owner)
            : std::basic_stringbuf<char>(std::ios_base::out), m_owner(owner) {}

    protected:
        int sync() override;

    private:
        KXCPLogStream* m_owner;
    };

    // A stream with no buffer: everything inserted is dropped until a
    // derived class attaches a buffer of its own.
    // Marks a record whose level was judged already (KXL_TRACE): the
    // channel writes it whatever its threshold.
    enum Admitted { kAdmitted };

    KXCPLogStream();
    KXCPLogStream(int level, vLog& channel);
    KXCPLogStream(int level, vLog& channel, Admitted);
    ~KXCPLogStream() override;

    KXCPLogStream(const KXCPLogStream&) = delete;
    KXCPLogStream& operator=(const KXCPLogStream&) = delete;

    int level() const noexcept { return m_level; }
    vLog* channel() const noexcept { return m_channel; }

protected:
    __buffer m_buffer;
    int m_level;
    vLog* m_channel;
    bool m_admitted = false;
};

extern vLog mainLog;            // "zaded": every error and all traces
extern vLog agentLog;           // "agent": message dumps of the agent link
extern vLog transformationLog;  // "transformation": stylesheet dumps and parameters

// An error record on mainLog naming the function, the file and the line.
#define KXCP_ERROR()                                                                    \
    KXCPLogStream(-1, mainLog) << __PRETTY_FUNCTION__ << " at " << __FILE_NAME__ << ":" \
                               << __LINE__ << " : "

// The record of a failed call: "<call> has failed. error is '<errno text>'."
// as an error record of the caller.  call is a string literal.
#define KXCP_FAILED(call) KXCP_FAILURE(call) << " error is '%m'." << std::endl

// The same record up to "<call> has failed.", for a record that ends with
// values of its own:
//
//     KXCP_FAILURE("x->start") << " return code is " << rc << std::endl;
#define KXCP_FAILURE(call) KXCP_ERROR() << call " has failed."

// Swallows a record's finished insertion chain, so that KXCP_LOG can be one
// expression (safe in an unbraced if/else).
struct KXCPLogVoidify {
    template <typename Stream>
    void operator&(Stream&&) const noexcept {}
};

// A trace record at the given level on the given channel.  Nothing of the
// record is built (no argument formatted) when the channel does not take
// that level.
#define KXCP_LOG(level, channel)                     \
    !(channel).accepts(level) ? static_cast<void>(0) \
                              : KXCPLogVoidify() & KXCPLogStream((level), (channel))

// A trace record of the framework itself (the bus, pools, pipes, agents):
// on mainLog when its level is at most the framework's debug level
// (KXL::debug_level, the configured agent log level), whatever the main
// log's own threshold. Errors are KXCP_ERROR records as everywhere.
#define KXL_TRACE(level)       \
    (level) > KXL::debug_level \
        ? static_cast<void>(0) \
        : KXCPLogVoidify() & KXCPLogStream((level), mainLog, KXCPLogStream::kAdmitted)
