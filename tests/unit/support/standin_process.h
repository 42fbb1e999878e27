// The stand-in agent (standins/agent/agent.py) as a child process of a test.
//
// StandInAgent starts the agent on a local socket in a temporary directory
// of its own (under TMPDIR), with a control socket beside it, waits for its
// ready file and ends it (SIGTERM, then the directory goes) with the object.
// The wait for the ready file ends when the file is there or the agent has
// ended; its deadline is far beyond a healthy start, busy machine or not.
// Tests steer it through control() (one JSON request line, one answer line;
// see docs/standins.md) and open their links to socketPath().
//
// Tests that use it skip themselves when available() is false (no
// /usr/bin/python3, or the stand-in is not in the tree).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace standin {

// How long a start may take before the test gives up on it: only a stand-in
// that hangs at start uses it up.
inline constexpr std::chrono::seconds kStartPatience{60};

// A blocking stream socket connected to the local socket at path; -1 when
// it cannot be reached.
inline int connectLocal(const std::string& path) {
    struct sockaddr_un addr;
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class StandInAgent {
public:
    static std::string script() {
        return std::string(QORHB_TEST_DATA_DIR) + "/../../standins/agent/agent.py";
    }
    static bool available() {
        return ::access("/usr/bin/python3", X_OK) == 0 && ::access(script().c_str(), R_OK) == 0;
    }

    StandInAgent() = default;
    StandInAgent(const StandInAgent&) = delete;
    StandInAgent& operator=(const StandInAgent&) = delete;

    ~StandInAgent() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (!m_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
        }
    }

    // Starts the agent with the scenario given as JSON text and waits until
    // it listens; false when it did not come up (its stderr: log()).
    bool start(const std::string& scenario) {
        if (!makeDirectory())
            return false;
        std::ofstream(m_dir + "/scenario.json") << scenario;
        return spawn(m_dir + "/scenario.json");
    }

    // The same with a scenario file.
    bool startWithFile(const std::string& scenarioPath) {
        return makeDirectory() && spawn(scenarioPath);
    }

    std::string socketPath() const { return m_dir + "/agent.sock"; }

    // One control request; the answer line ("" when the socket failed).
    std::string control(const std::string& request) const {
        const int fd = connectLocal(m_dir + "/control.sock");
        if (fd < 0)
            return std::string();
        std::string answer;
        const std::string line = request + "\n";
        if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char buffer[4096];
            ssize_t n;
            while (answer.find('\n') == std::string::npos &&
                   (n = ::read(fd, buffer, sizeof buffer)) > 0)
                answer.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return answer;
    }

    // True when the control answer says "ok".
    static bool succeeded(const std::string& answer) {
        return answer.find("\"ok\": true") != std::string::npos;
    }

    // What the agent wrote on stderr so far (for failure messages).
    std::string log() const {
        std::ifstream in(m_dir + "/agent.log");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    bool makeDirectory() {
        std::string pattern = test_support::tempRoot() + "/qorhb-standin-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            return false;
        m_dir = pattern;
        return true;
    }

    bool spawn(const std::string& scenarioPath) {
        const std::string ready = m_dir + "/ready.json";
        std::vector<std::string> args = {"/usr/bin/python3", script(),
                                         "--listen",         "unix:" + socketPath(),
                                         "--control",        "unix:" + m_dir + "/control.sock",
                                         "--ready-file",     ready,
                                         "--scenario",       scenarioPath};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = m_dir + "/agent.log";
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT, 0600);
        const int rc = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            m_pid = 0;
            return false;
        }
        return awaitReady(ready);
    }

    // Waits until the agent has written its ready file; false when it ended
    // first (bad scenario ...) or hung past kStartPatience (it is ended with
    // the object).
    bool awaitReady(const std::string& ready) {
        const auto deadline = std::chrono::steady_clock::now() + kStartPatience;
        for (;;) {
            struct stat st;
            if (::stat(ready.c_str(), &st) == 0 && st.st_size > 0)
                return true;
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = 0;
                return false;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::string m_dir;
    pid_t m_pid = 0;
};

}  // namespace standin
