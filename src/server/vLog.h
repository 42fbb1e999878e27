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
// The channels are constant-initialised, so records written from the static
// initialisers of other units reach a channel that already exists.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>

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
    // Writes one record; text carries its own line end.
    void write(int level, const std::string& text);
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
    KXCPLogStream();
    KXCPLogStream(int level, vLog& channel);
    ~KXCPLogStream() override;

    KXCPLogStream(const KXCPLogStream&) = delete;
    KXCPLogStream& operator=(const KXCPLogStream&) = delete;

    int level() const noexcept { return m_level; }
    vLog* channel() const noexcept { return m_channel; }

protected:
    __buffer m_buffer;
    int m_level;
    vLog* m_channel;
};

extern vLog mainLog;            // "zaded": every error and all traces
extern vLog agentLog;           // "agent": message dumps of the agent link
extern vLog transformationLog;  // "transformation": stylesheet dumps and parameters

// An error record on mainLog naming the function, the file and the line.
#define KXCP_ERROR()                                                                    \
    KXCPLogStream(-1, mainLog) << __PRETTY_FUNCTION__ << " at " << __FILE_NAME__ << ":" \
                               << __LINE__ << " : "

// A trace record at the given level on the given channel.
#define KXCP_LOG(level, channel) KXCPLogStream((level), (channel))
