// Helpers shared by the link and log tests: temporary directories, whole-file
// reads, NUL-framed reads and writes on a socket, captured log channels and
// an operator linked to a test peer through a socketpair (as in a worker).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLControl/KXLOperator.h"
#include "KXLCore/vLog.h"
#include "KXLMessage/KXLMessage.h"

namespace test_support {

// The temporary folder: TMPDIR when it is set, /tmp otherwise (no
// trailing slash).
inline std::string tempRoot() {
    const char* env = std::getenv("TMPDIR");
    std::string root = env != nullptr && *env != '\0' ? env : "/tmp";
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

// A fresh directory in the temporary folder, removed with everything in it
// at the end by the process that made it (a forked child leaves it alone).
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qorhb-test") : m_owner(::getpid()) {
        std::string pattern = tempRoot() + "/" + prefix + "-XXXXXX";
        const char* made = ::mkdtemp(pattern.data());
        m_path = made != nullptr ? made : "";
        if (made == nullptr)
            m_error = std::strerror(errno);
    }
    ~TempDir() {
        if (m_path.empty() || ::getpid() != m_owner)
            return;
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when the directory could not be made (error() says why).
    const std::string& path() const { return m_path; }
    const std::string& error() const { return m_error; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    pid_t m_owner;
    std::string m_path;
    std::string m_error;
};

// The whole file; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sends all bytes on a socket (no SIGPIPE); false when the link fails.
inline bool sendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One frame (up to and including its NUL), waiting at most timeoutMs for
// each byte; empty when none came whole.
inline std::string readFrame(int fd, int timeoutMs) {
    std::string frame;
    char c = 0;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0 || ::read(fd, &c, 1) != 1)
            return std::string();
        frame.push_back(c);
        if (c == '\0')
            return frame;
    }
}

// Writes the main channel to <dir>/zaded.log (no standard error, no prefix)
// and restores the channel's flags and level at the end.
class MainLogFile {
public:
    MainLogFile() : m_flags(mainLog.flags()), m_level(mainLog.level(-1)) {}
    ~MainLogFile() {
        mainLog.reset();
        mainLog.clearFlags(~0).setFlags(m_flags);
        mainLog.level(m_level);
    }
    MainLogFile(const MainLogFile&) = delete;
    MainLogFile& operator=(const MainLogFile&) = delete;

    // 0, or what opening the file gave.
    int open(const std::string& dir) {
        m_path = dir + "/zaded.log";
        mainLog.clearFlags(vLog::kStderr | vLog::kPrefix);
        return mainLog.open(dir, "zaded");
    }
    std::string text() const { return readFile(m_path); }

private:
    int m_flags;
    int m_level;
    std::string m_path;
};

// Collects every record of the main and agent channels at the most detailed
// level in files of a temporary directory; restores both channels at the end.
class LogCapture {
public:
    LogCapture() : m_dir("qorhb-log") {
        m_mainFlags = mainLog.flags();
        m_mainLevel = mainLog.level(-1);
        m_agentFlags = agentLog.flags();
        m_agentLevel = agentLog.level(-1);
        mainLog.clearFlags(vLog::kStderr | vLog::kPrefix | vLog::kSyslog);
        agentLog.clearFlags(vLog::kStderr | vLog::kPrefix | vLog::kSyslog);
        mainLog.open(m_dir.path(), "zaded");
        agentLog.open(m_dir.path(), "agent");
        mainLog.level(7);
        agentLog.level(7);
    }
    ~LogCapture() {
        mainLog.reset();
        mainLog.clearFlags(~0).setFlags(m_mainFlags);
        mainLog.level(m_mainLevel);
        agentLog.reset();
        agentLog.clearFlags(~0).setFlags(m_agentFlags);
        agentLog.level(m_agentLevel);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        return readFile(mainLog.filePath()) + readFile(agentLog.filePath());
    }

private:
    TempDir m_dir;
    int m_mainFlags;
    int m_mainLevel;
    int m_agentFlags;
    int m_agentLevel;
};

// An operator that drops every message it is handed (the tests read what
// the peer end of its link receives instead).
class SinkOperator : public KXL::KXLOperatorPrototype {
public:
    explicit SinkOperator(const std::string& id = "webcp") { setID(id); }
    void handleIncoming(KXL::KXLMessage* message, KXL::KXLAccesserSP) override {
        KXL::ifDestroy(message);
    }
};

// Gives the operator an accesser on one end of a new socketpair, an unbound
// event-loop pipe as in a worker process; the other end is the test's peer.
// Returns the peer's descriptor (-1 on failure); *pipe gets the pipe.
inline int linkToPeer(KXL::KXLOperatorPrototype* op,
                      boost::intrusive_ptr<KXL::KXLEventLoopPipePrototype>* pipe = nullptr) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return -1;
    KXL::KXLHandleSP handle(new KXL::KXLHandle(fds[0]));
    boost::intrusive_ptr<KXL::KXLEventLoopPipePrototype> made(
        new KXL::KXLEventLoopPipePrototype(handle, handle));
    KXL::KXLAccesserOnceSP accesser(new KXL::KXLAccesserOncePrototype(made, op));
    accesser->setID(op->getID());
    op->initAccesser(accesser);
    if (pipe != nullptr)
        *pipe = made;
    return fds[1];
}

}  // namespace test_support
