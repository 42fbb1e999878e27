// The harness of the servconn tests: a recording director in the test's
// thread holds servconn's accesser exactly as the daemon's director does; the
// agent link is one end of a socketpair, and a scripted agent answers on the
// other end in a thread of its own (the configuration query of a new link
// blocks the operator's thread). The text helpers read and write the wire's
// packets as plain text, so that a test states what the agent sees and sends.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agentlink/KXCPKXAServConnection.h"
#include "application/KXCPApplication.h"
#include "application/KXCPConfiguration.h"
#include "KXLConnection/KXLAccesser.h"
#include "KXLConnection/KXLHandle.h"
#include "KXLControl/KXLDirector.h"
#include "KXLControl/KXLOpFactory.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLCore/vLog.h"
#include "KXL/thread_clock.h"
#include "support/kxl_test_support.h"

namespace servconn_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kxl_test::MessagePtr;
using kxl_test::ThreadClock;

// How long a test waits for what must come: far longer than a healthy run
// takes, so that only a fault uses it up.
inline constexpr std::chrono::milliseconds kPatience = kxl_test::kLoopPatience;

inline const char* const kService = "qorhbd-unit";
inline const char* const kPassword = "Pa55-w0rd-servconn";
inline const char* const kBroken = "connection to KXAgent was broken";
inline const char* const kTimedOut = "message processing was timeouted";
inline const char* const kLost = "connection to kxagent is lost - reconnecting.";
inline const char* const kAgentConfiguration =
    "<configuration><is_master>1</is_master></configuration>";

// --- text helpers ------------------------------------------------------------------------------

// The value of the attribute name in text (the first one), or "".
std::string attribute(const std::string& text, const std::string& name);

// The text between <tag ...> and </tag> (the first one), or "".
std::string element(const std::string& text, const std::string& tag);

// An answer of the agent to a request (its ID, back to its origin, its
// cookie echoed) with the given data part and type flags.
std::string answer_to(const std::string& request, const std::string& body, int type = 0,
                      const std::string& id = "\x01");

bool is_configuration_query(const std::string& frame);

bool is_subscription(const std::string& frame);

bool is_login(const std::string& frame);

// The agent as the tests mostly want it: a token for the log-on, the
// configuration, ok for a subscription, and every other request echoed
// (its data part sent back).
std::vector<std::string> standard_answer(const std::string& frame);

// The same, but requests for the echo service stay unanswered.
std::vector<std::string> unanswered_echo(const std::string& frame);

KXL::KXLMessage* parse(const std::string& text);

std::string packet(const std::string& attributes, const std::string& inner);

// --- the scripted agent ------------------------------------------------------------------------

// The agent's end of one link: reads frames in a thread, answers each with
// what the script returns, and lets the test write on the link too.
class ScriptedAgent {
public:
    typedef std::function<std::vector<std::string>(const std::string&)> Script;

    // fd: a connected socket; listening: accept one connection on fd first
    // and greet it.
    ScriptedAgent(int fd, Script script, bool listening = false, std::string greeting = "")
        : m_fd(listening ? -1 : fd),
          m_listener(listening ? fd : -1),
          m_script(std::move(script)),
          m_greeting(std::move(greeting)) {
        m_thread = std::thread([this] { run(); });
    }

    ~ScriptedAgent() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_listener >= 0)
            ::close(m_listener);
    }

    void send(const std::string& text) { sendRaw(text + std::string(1, '\0')); }

    void sendRaw(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(m_writeMutex);
        std::size_t done = 0;
        while (m_fd >= 0 && done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }

    // Ends the link from the agent's side.
    void hangUp() { ::shutdown(m_fd, SHUT_RDWR); }

    std::vector<std::string> frames() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }
    std::size_t count() const { return frames().size(); }
    // The frames that satisfy the test.
    std::vector<std::string> frames(const std::function<bool(const std::string&)>& test) const {
        std::vector<std::string> out;
        for (const std::string& frame : frames())
            if (test(frame))
                out.push_back(frame);
        return out;
    }
    // True once the daemon's side has closed the link.
    bool closed() const { return m_eof; }

private:
    void run() {
        if (m_listener >= 0) {
            // Until the daemon connects, or the test ends.
            struct pollfd p = {m_listener, POLLIN, 0};
            while (::poll(&p, 1, 20) <= 0)
                if (m_stop)
                    return;
            m_fd = ::accept(m_listener, nullptr, nullptr);
            if (!m_greeting.empty())
                send(m_greeting);
        }
        std::string buffer;
        while (!m_stop) {
            struct pollfd p = {m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            char chunk[8192];
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                m_eof = true;
                return;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t nul; (nul = buffer.find('\0')) != std::string::npos;) {
                const std::string frame = buffer.substr(0, nul);
                buffer.erase(0, nul + 1);
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_frames.push_back(frame);
                }
                if (m_script)
                    for (const std::string& answer : m_script(frame)) send(answer);
            }
        }
    }

    int m_fd;
    int m_listener;
    Script m_script;
    std::string m_greeting;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_eof{false};
    mutable std::mutex m_mutex;
    std::mutex m_writeMutex;
    std::vector<std::string> m_frames;
};

// The frames of the heartbeat's probes the agent has received.
inline std::vector<std::string> probes_of(const ScriptedAgent& agent) {
    return agent.frames([](const std::string& f) { return f.find("<ping") != std::string::npos; });
}

// --- the director's side -----------------------------------------------------------------------

// A director that keeps everything servconn sends it.
class RecordingDirector : public KXL::KXLDirectorPrototype {
public:
    explicit RecordingDirector(const KXL::KXLEventLoopSP& loop)
        : KXL::KXLDirectorPrototype(kService, loop, nullptr) {}

    void handleIncoming(KXL::KXLMessage* message, KXL::KXLAccesserSP) override {
        received.emplace_back(message);
    }

    // What arrived for a target (the first target), in order.
    std::vector<KXL::KXLMessage*> to(const std::string& target) const {
        std::vector<KXL::KXLMessage*> out;
        for (const MessagePtr& m : received)
            if (m->getTarget() == target)
                out.push_back(m.get());
        return out;
    }
    // Configuration notices, in order.
    std::vector<KXL::KXLMessage*> notices() const {
        std::vector<KXL::KXLMessage*> out;
        for (const MessagePtr& m : received) {
            const std::vector<std::string> targets = m->getTargets();
            if (std::find(targets.begin(), targets.end(), "agent_configuration") != targets.end())
                out.push_back(m.get());
        }
        return out;
    }

    std::vector<MessagePtr> received;
};

class Recorder : public KXL::KXLTaskHandlerPrototype {
public:
    void handle(KXL::KXLMessage* m) override { messages.emplace_back(m); }
    void abort(int code) override { aborts.push_back(code); }
    std::vector<MessagePtr> messages;
    std::vector<int> aborts;
};

std::pair<int, std::string> error_of(KXL::KXLMessage* m);

std::size_t occurrences(const std::string& text, const std::string& what);

// --- the fixture -------------------------------------------------------------------------------

class ServconnTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_savedConfiguration = KXCPApplicationPrototype::instance()->configuration();
        defaultConnector = KXCPKXAServConnection::connector();
        m_savedStarter = KXCPKXAServConnection::staleTaskStarter();
        useLinkLimit(kLongLinkLimit);

        loop = new KXL::KXLEventLoopPrototype;
        director = new RecordingDirector(loop);
        KXL::KXLOpFactory* factory = KXL::KXLOpFactory::find("servconn");
        ASSERT_NE(factory, nullptr) << "servconn registers its factory";
        EXPECT_EQ(factory->getParameter(), 32);
        KXL::KXLOperatorSP made = factory->createOperator();
        op = dynamic_cast<KXCPKXAServConnection*>(made.get());
        ASSERT_TRUE(op);
        EXPECT_EQ(op->getID(), "servconn");
        op->setEventLoop(loop);
        accesser = factory->createAccesser(made);
        ASSERT_TRUE(dynamic_cast<KXL::KXLAccesserOncePrototype*>(accesser.get()));
        op->initAccesser(accesser);
        accesser->setID(op->getID());
        director->addAccesser(op->getID(), accesser);
        accesser->opStart();
        directorPipe =
            dynamic_cast<KXL::KXLTransportPrototype*>(accesser->getFreeTransport().get());
        ASSERT_TRUE(directorPipe);

        script = standard_answer;
        KXCPKXAServConnection::connector() = [this](const KXL::KXLOperatorSP& target) {
            return connectPair(target);
        };
        KXCPKXAServConnection::staleTaskStarter() = nullptr;
        // The fixture's connector links on the loop, without a set-up thread.
        m_savedDialer = KXCPKXAServConnection::dialer();
        KXCPKXAServConnection::dialer() = nullptr;
    }

    void TearDown() override {
        accesser->opStop();
        loop->runFor(20ms);
        EXPECT_EQ(op->timerCount(), 0u) << "no timer outlives the operator's link";
        KXCPKXAServConnection::connector() = defaultConnector;
        KXCPKXAServConnection::staleTaskStarter() = m_savedStarter;
        KXCPKXAServConnection::dialer() = m_savedDialer;
        directorPipe.reset();
        accesser.reset();
        op.reset();
        director.reset();
        agents.clear();
        loop.reset();
        if (m_savedConfiguration)
            KXCPApplicationPrototype::instance()->applyConfiguration(*m_savedConfiguration);
    }

    // The application's configuration with this agent connection.
    void useConfiguration(const std::string& connection) {
        const std::string text = std::string("<qorhb><director><service-name>") + kService +
                                 "</service-name><listener><socket>/tmp/servconn-unit.sock"
                                 "</socket></listener></director><connection>" +
                                 connection + "</connection></qorhb>";
        MessagePtr message(parse(text));
        KXCPConfiguration cfg;
        ASSERT_EQ(KXCPConfiguration::parse(*message, cfg), 0);
        KXCPApplicationPrototype::instance()->applyConfiguration(cfg);
    }

    // The fixture's agent connection with the link's time limit (seconds),
    // the limit of each wait for the agent (the configuration query, a
    // request without a limit of its own). The scripted agent answers in a
    // thread of its own, which a busy machine may hold up for a while: the
    // limit is long but where it is what a test is about.
    void useLinkLimit(int seconds) {
        useConfiguration("<local><socket>/nonexistent/agent.sock</socket><timeout>" +
                         std::to_string(seconds) + "</timeout></local>");
    }
    static constexpr int kLongLinkLimit = 30;

    // The test connector: a socketpair whose far end the scripted agent
    // serves.
    int connectPair(const KXL::KXLOperatorSP& target) {
        ++connects;
        if (failConnect) {
            if (failRecord != nullptr) {
                errno = ECONNREFUSED;
                KXCP_ERROR() << failRecord << std::endl;
            }
            return -1;
        }
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            return -1;
        KXL::make_nonblocking(fds[0]);
        KXL::KXLHandleSP handle(new KXL::KXLHandle(fds[0]));
        KXL::KXLAccesserOnceSP agent(new KXL::KXLAccesserOncePrototype(handle, handle, target, 0));
        agent->setID("agentconn" + std::to_string(connects));
        agents.emplace_back(new ScriptedAgent(fds[1], script));
        target->initAccesser(agent);
        return 0;
    }

    ScriptedAgent& agent() { return *agents.back(); }

    // Runs the loop until done (which may depend on the agent's thread) or
    // until the test's thread has had `limit` of its own time (ThreadClock:
    // its waits for a processor on a busy machine do not count, so a limit
    // that bounds what the code promises holds however busy the machine).
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
        const ThreadClock clock;
        while (!done()) {
            if (clock.elapsed() > limit)
                return false;
            loop->runFor(5ms);
        }
        return true;
    }

    // Sends a message from the director's side; returns at once.
    void fromDirector(const std::string& text) { accesser->send(parse(text), -1); }

    // A ping to servconn posted the way the director posts it; the reply
    // (or nothing) in the recorder.
    boost::intrusive_ptr<Recorder> ping(const std::string& id, int type = 2) {
        boost::intrusive_ptr<Recorder> replies(new Recorder);
        std::string used = id;
        EXPECT_EQ(directorPipe->post(
                      parse(packet("type=\"" + std::to_string(type) + "\" id=\"" + id +
                                       "\" origin=\"" + kService + "\" target=\"servconn\"",
                                   "<data><ping/></data>")),
                      replies, &used),
                  0);
        return replies;
    }

    // Pings and waits for the answer; true when it carries the ok mark.
    bool pingOk(const std::string& id) {
        auto replies = ping(id);
        EXPECT_TRUE(pump([&] { return !replies->messages.empty(); })) << "ping " << id;
        directorPipe->forgetMsg(id, 0);
        return !replies->messages.empty() &&
               kxl_test::hasElement(replies->messages[0].get(), "/data/ok");
    }

    // Connects: the first time by a ping, after a loss or a failed attempt
    // by the timer's attempt (pings then start none).
    void connect() {
        if (op->inOutage())
            op->reconnect();
        else
            ASSERT_TRUE(pingOk("connect-" + std::to_string(connects)));
        ASSERT_TRUE(op->isConnected());
    }

    // Waits until the link of the last attempt has ended on the daemon's
    // side (the operator tries again at once, so it may be up again on a
    // new link already).
    bool lastLinkEnded() { return linkEnded(agents.size()); }
    // The same for the link of attempt n (from 1).
    bool linkEnded(std::size_t n) {
        ScriptedAgent& last = *agents.at(n - 1);
        const std::string name = "agentconn" + std::to_string(n);
        return pump([&] {
            return last.closed() && (!op->isConnected() || op->getAgent()->getID() != name);
        });
    }

    // Waits until the agent has read the new link's first probe: the link
    // sends it as it comes up, but the agent's thread may read it late on a
    // busy machine, so a count of probes taken before this may miss it.
    bool newLinkProbed() {
        return pump([&] { return !probes_of(agent()).empty(); });
    }

    // Waits for the timer's attempt after a loss or a failed attempt.
    bool reconnected() {
        return pump([&] { return op->isConnected(); });
    }

    // A request from webclient1 to the agent's echo service.
    static std::string request(const std::string& id, const std::string& extra = "", int type = 3,
                               const std::string& origin = "webclient1") {
        return packet(
            (id.empty() ? std::string() : "id=\"" + id + "\" ") + "type=\"" + std::to_string(type) +
                "\" origin=\"" + origin + "\" target=\"echo\"" + extra,
            "<src><kxl_worker>77.1</kxl_worker></src><data><note>" + id + "</note></data>");
    }

    // The frames the agent received for the echo service.
    std::vector<std::string> echoFrames() {
        return agent().frames(
            [](const std::string& f) { return attribute(f, "target") == "echo"; });
    }

    KXL::KXLEventLoopSP loop;
    boost::intrusive_ptr<RecordingDirector> director;
    KXCPKXAServConnectionSP op;
    KXL::KXLAccesserSP accesser;
    KXL::KXLTransportSP directorPipe;
    ScriptedAgent::Script script;
    std::vector<std::unique_ptr<ScriptedAgent>> agents;
    int connects = 0;
    bool failConnect = false;
    // The error record a failing connect writes, as the real one does.
    const char* failRecord = nullptr;
    // The connector the process had: the application's agent link.
    KXCPKXAServConnection::Connector defaultConnector;

private:
    boost::shared_ptr<KXCPConfiguration> m_savedConfiguration;
    KXCPKXAServConnection::StaleTaskStarter m_savedStarter;
    KXCPKXAServConnection::Dialer m_savedDialer;
};

}  // namespace servconn_test
