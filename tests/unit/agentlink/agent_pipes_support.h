// The harness of the agent link's pipe tests: scripts and files the pipes
// run and leave, the wire form of the agent's greeting and answers, a fake
// agent on a thread of the test that speaks that form over a local or TCP
// socket, and an operator that the connection is made for.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KXAXML/KXAXML.h"
#include "agentlink/KXCPAgentConnection.h"
#include "application/KXCPApplication.h"
#include "application/KXCPConfiguration.h"
#include "agentlink/KXCPSshPipe.h"
#include "KXLConnection/KXLLocalCommandPipe.h"
#include "KXLConnection/KXLPipeFactory.h"
#include "KXLConnection/KXLSslPipe.h"
#include "KXLControl/KXLOperator.h"
#include "KXLCore/KXLBase64.h"
#include "KXLMessage/KXLMessage.h"
#include "support/test_support.h"
#include "KXL/thread_clock.h"
#include "KXLCore/vLog.h"

namespace agent_pipes_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kxl_test::ThreadClock;
using test_support::LogCapture;
using test_support::readFile;
using test_support::TempDir;

inline const char* const kPassword = "s3cr3t-Pw";
inline const std::string kDirector =
    "<director><service-name>qorhbd</service-name>"
    "<listener><socket>/tmp/qorhb-test/q.sock</socket></listener></director>";

// How long a test or its fake agent waits for what must come: far longer
// than a healthy run takes, so that only a fault uses it up.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(30);

// The link's time limit (seconds) of a configuration for the fake agent:
// the limit of each wait for it (the greeting, the log-on answer). The fake
// agent answers in a thread of its own, which a busy machine may hold up
// for a while: the limit is long but where it is what a test is about.
inline constexpr int kLongLinkLimit = 30;

// --- helpers ---------------------------------------------------------------------------

// Waits until a file exists and is complete (ends with a line break).
inline std::string wait_for_file(const std::string& path,
                                 std::chrono::milliseconds limit = kPatience) {
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        std::string text = readFile(path);
        if ((!text.empty() && text.back() == '\n') || Clock::now() > deadline)
            return text;
        std::this_thread::sleep_for(10ms);
    }
}

inline void write_script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

inline KXL::KXLMessage* make_message(const std::string& text) {
    KXL::KXLMessage* message = KXL::KXLMessage::getFactory()->createNew();
    if (message->parse(text.c_str()) != 0) {
        message->destroy();
        return nullptr;
    }
    return message;
}

inline std::string greeting(const std::string& name) {
    return "<packet version=\"4.5.0\" origin=\"kxagent\" target=\"" + name + "\"><data/></packet>";
}

inline std::string answer(const std::string& id, const std::string& body) {
    return "<packet version=\"4.5.0\" id=\"" + id + "\" origin=\"system\" type=\"0\"><data>" +
           body + "</data></packet>";
}

inline const std::string kToken =
    "<system><token><user_sid>S-1-5-21-7-500</user_sid></token></system>";
inline const std::string kRefused =
    "<error><code>403</code><text>authentication failed</text></error>";

inline std::string id_of(const std::string& text) {
    std::smatch m;
    return std::regex_search(text, m, std::regex("\\bid=\"([^\"]*)\"")) ? m[1].str() : "";
}

// One accepted link of the fake agent.
class FakeLink {
public:
    explicit FakeLink(int fd) : m_fd(fd) {}
    ~FakeLink() {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    void send(const std::string& text) { test_support::sendAll(m_fd, text + '\0'); }

    // The next message's text; none on time-out or the end of the link.
    std::optional<std::string> receive(std::chrono::milliseconds limit = kPatience) {
        const Clock::time_point deadline = Clock::now() + limit;
        for (;;) {
            std::size_t nul = m_buffer.find('\0');
            if (nul != std::string::npos) {
                std::string text = m_buffer.substr(0, nul);
                m_buffer.erase(0, nul + 1);
                return text;
            }
            if (!readSome(deadline))
                return std::nullopt;
        }
    }

    // True when the other side closes the link within the limit.
    bool waitClosed(std::chrono::milliseconds limit = kPatience) {
        const Clock::time_point deadline = Clock::now() + limit;
        while (readSome(deadline)) {
        }
        return m_eof || m_fd < 0;
    }

    void close() {
        ::close(m_fd);
        m_fd = -1;
    }

private:
    bool readSome(Clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || m_eof || m_fd < 0)
            return false;
        struct pollfd p = {m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char chunk[4096];
        ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            m_eof = true;
            return false;
        }
        m_buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int m_fd;
    std::string m_buffer;
    bool m_eof = false;
};

// A fake agent that accepts one link and runs a script on it in a thread.
class FakeAgent {
public:
    enum Kind { kLocal, kTcp };

    FakeAgent(Kind kind, const TempDir& dir) : m_kind(kind) {
        m_listener = ::socket(kind == kLocal ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (kind == kLocal) {
            m_path = dir.file("agent.sock");
            struct sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", m_path.c_str());
            ::bind(m_listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
        } else {
            struct sockaddr_in addr = {};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(m_listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
            socklen_t len = sizeof addr;
            ::getsockname(m_listener, reinterpret_cast<struct sockaddr*>(&addr), &len);
            m_port = ntohs(addr.sin_port);
        }
        ::listen(m_listener, 4);
    }

    ~FakeAgent() {
        m_ending = true;
        join();
        ::close(m_listener);
    }

    // Runs script on the link the daemon opens (waiting for it until the
    // agent is destroyed).
    void run(std::function<void(FakeLink&)> script) {
        m_thread = std::thread([this, script] {
            struct pollfd p = {m_listener, POLLIN, 0};
            while (::poll(&p, 1, 20) <= 0)
                if (m_ending)
                    return;
            FakeLink link(::accept(m_listener, nullptr, nullptr));
            script(link);
        });
    }

    void join() {
        if (m_thread.joinable())
            m_thread.join();
    }

    // The connection section of a configuration for this agent.
    std::string connection(int timeout = kLongLinkLimit) const {
        const std::string limit = "<timeout>" + std::to_string(timeout) + "</timeout>";
        if (m_kind == kLocal)
            return "<local><socket>" + m_path + "</socket>" + limit + "</local>";
        return "<remote><protocol>TCP</protocol><address>127.0.0.1</address><port>" +
               std::to_string(m_port) + "</port><user>admin</user><password>" + kPassword +
               "</password>" + limit + "</remote>";
    }

private:
    Kind m_kind;
    int m_listener = -1;
    std::string m_path;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_ending{false};
};

inline KXCPConfiguration configuration_for(const std::string& connection) {
    KXCPConfiguration config;
    KXAXML message;
    const std::string text =
        "<qorhb>" + kDirector + "<connection>" + connection + "</connection></qorhb>";
    EXPECT_EQ(message.parse(text.c_str()), 0);
    EXPECT_EQ(KXCPConfiguration::parse(message, config), 0) << text;
    return config;
}

// The operator the link is opened for: it keeps what reaches it.
class TestOperator : public KXL::KXLOperatorPrototype {
public:
    TestOperator() {
        setID("servconn");
        setEventLoop(KXL::KXLEventLoopSP(new KXL::KXLEventLoopPrototype));
    }
    void handleIncoming(KXL::KXLMessage* message, KXL::KXLAccesserSP) override {
        received.push_back(message->toText());
        message->destroy();
    }
    void disconnect(KXL::KXLAccesserSP) override { ++disconnects; }

    KXL::KXLAccesserOncePrototype* agent() const {
        return dynamic_cast<KXL::KXLAccesserOncePrototype*>(getAccesser().get());
    }
    bool runUntil(const std::function<bool()>& done) {
        return getEventLoop()->runUntil(done, kPatience);
    }

    std::vector<std::string> received;
    int disconnects = 0;
};

}  // namespace agent_pipes_test
