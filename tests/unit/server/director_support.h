// The harness of the daemon's director tests: the application's configuration
// the director reads, operators in the director's process that record what
// reaches them (one of them standing in for the agent link "servconn"), a
// web client on the far end of a socketpair, and the fixture that holds a
// director and takes everything off its loop again at the end.
#pragma once

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <libxml/xmlerror.h>
#include <libxslt/xsltutils.h>

#include "KXAXML/KXAXML.h"
#include "application/KXCPApplication.h"
#include "server/KXCPCONDirector.h"
#include "agent/KXCPMasterStatus.h"
#include "KXLConnection/KXLAccesser.h"
#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLConnection/KXLHandle.h"
#include "KXLControl/KXLOperator.h"
#include "KXLControl/KXLIteratorWalk.h"
#include "KXLCore/KXLBase64.h"
#include "KXLCore/KXLConfiguration.h"
#include "KXLEvents/KXLSubscriber.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "support/agent_test_transport.h"
#include "support/kxl_test_support.h"
#include "support/test_support.h"
#include "utils/FSUtils.h"
#include "KXLCore/vLog.h"

namespace director_test {

using namespace std::chrono_literals;
using test_support::LogCapture;

inline const char* const kService = "qorhbd-unit";

// The folder of the process's sockets, in the temporary folder (TMPDIR):
// made on first use, removed with everything in it when the process ends
// (a forked child leaves it to the process that made it).
inline std::string unit_dir() {
    static const test_support::TempDir dir("director_test");
    if (dir.path().empty()) {
        ADD_FAILURE() << "no folder for the director's sockets in " << test_support::tempRoot()
                      << ": " << dir.error();
        return test_support::tempRoot() + "/director_test";
    }
    return dir.path();
}

// The application's configuration that the director reads (service name,
// listener socket); the same for every test of the process, because the
// list of local names is built once.
inline void ensure_unit_configuration() {
    static bool done = false;
    if (done)
        return;
    done = true;
    KXAXML message;
    const std::string text = std::string("<qorhb><director><service-name>") + kService +
                             "</service-name><listener><socket>" + unit_dir() +
                             "/s.sock</socket></listener></director><connection><local><socket>" +
                             unit_dir() + "/agent.sock</socket></local></connection></qorhb>";
    ASSERT_EQ(message.parseBuffer(text.c_str(), static_cast<int>(text.size())), 0);
    KXCPConfiguration cfg;
    ASSERT_EQ(KXCPConfiguration::parse(message, cfg), 0);
    KXCPApplicationPrototype::instance()->applyConfiguration(cfg);
}

inline KXL::KXLMessage* parse(const std::string& text) {
    KXAXML* message = new KXAXML;
    EXPECT_EQ(message->parseBuffer(text.c_str(), static_cast<int>(text.size())), 0) << text;
    return message;
}

struct Seen {
    std::string id;
    std::string origin;
    std::vector<std::string> targets;
    int type = 0;
    std::string text;
};

inline Seen describe(KXL::KXLMessage& message) {
    Seen seen;
    message.getID(seen.id);
    seen.origin = message.getOrigin();
    seen.targets = message.getTargets();
    message.getType(seen.type);
    seen.text = message.toText();
    return seen;
}

// An operator in the director's process that records what reaches it; it
// may subscribe to events through its local access, as the daemon's event
// followers do (what its subscriptions take is not recorded).
class ProbeOperator : public KXL::KXLOperatorAsyncPrototype {
public:
    void handleIncoming(KXL::KXLMessage* message, KXL::KXLAccesserSP) override {
        seen.push_back(describe(*message));
        message->destroy();
    }
    std::vector<Seen> seen;
};

// Stands in for "servconn": answers pings with or without the ok mark, or
// not at all, and records everything else it is handed (what goes to the
// agent).
class FakeServconn : public KXL::KXLOperatorFunctionalPrototype {
public:
    FakeServconn() { addMethod("ping", KXLOpMethodInfo(&FakeServconn::ping, 100, 0)); }

    void handleIncoming(KXL::KXLMessage* message, KXL::KXLAccesserSP accesser) override {
        Seen seen = describe(*message);
        if (seen.targets == std::vector<std::string>{"servconn"} &&
            seen.text.find("<subscribe") != std::string::npos) {
            subscribes.push_back(seen);
            message->destroy();
            return;
        }
        if (seen.text.find("<ping") == std::string::npos) {
            toAgent.push_back(seen);
            message->destroy();
            return;
        }
        pings.push_back(seen);
        if (silent) {
            message->destroy();
            return;
        }
        KXL::KXLOperatorFunctionalPrototype::handleIncoming(message, accesser);
    }

    int ping(KXL::KXLMessageIterator*, KXL::KXLMessageIterator* reply) {
        if (linkUp && reply != nullptr)
            addOk(reply);
        return 0;
    }

    // Sends a configuration notice to the director, as the real one does
    // when the link comes up (data holds the agent's answer) or goes down.
    void sendNotice(const std::string& data) {
        sendTo(KXL::KXLConfiguration::kSubscriptionName, data);
    }

    // Passes a message addressed to name on to the director, as the real
    // one does with the agent's events and notices (no ID unless the
    // attributes give one).
    void sendTo(const std::string& name, const std::string& data,
                const std::string& attributes = "") {
        KXL::KXLMessage* message =
            parse("<packet version=\"4.5.0\" origin=\"kxagent\" " + attributes + " target=\"" +
                  name + "\"><data>" + data + "</data></packet>");
        ASSERT_EQ(post(message, -1), 0);
    }

    bool linkUp = true;
    bool silent = false;
    std::vector<Seen> pings;
    std::vector<Seen> subscribes;
    std::vector<Seen> toAgent;
};

// A web client on the other end of a socketpair handed to newClient.
class TestClient {
public:
    TestClient(KXCPDirectorPrototype& director) : m_director(director) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        KXL::make_nonblocking(fds[0]);
        KXL::KXLHandleSP handle(new KXL::KXLHandle(fds[0]));
        KXL::KXLEventLoopPipeSP pipe(new KXL::KXLEventLoopPipePrototype(handle, handle));
        m_fd = fds[1];
        EXPECT_EQ(director.newClient(pipe), 0);
        greeting = read();
        if (greeting)
            name = greeting->getTarget();
    }
    ~TestClient() { close(); }

    void close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    void send(const std::string& text) {
        const std::string wire = text + std::string(1, '\0');
        ASSERT_EQ(::write(m_fd, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    }

    // The next message, running the director's loop meanwhile; null when
    // none arrives in time.
    std::unique_ptr<KXAXML> read(std::chrono::milliseconds limit = kxl_test::kLoopPatience) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::string::size_type nul = m_buffer.find('\0');
            if (nul != std::string::npos) {
                std::unique_ptr<KXAXML> message(new KXAXML);
                EXPECT_EQ(message->parseBuffer(m_buffer.data(), static_cast<int>(nul + 1)), 0);
                m_buffer.erase(0, nul + 1);
                return message;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return nullptr;
            m_director.getEventLoop()->runFor(5ms);
            char chunk[4096];
            const ssize_t n = recv(m_fd, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (n > 0)
                m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::unique_ptr<KXAXML> greeting;
    std::string name;

private:
    KXCPDirectorPrototype& m_director;
    int m_fd = -1;
    std::string m_buffer;
};

class DirectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_unit_configuration();
        director = new KXCPDirectorPrototype(kService);
    }

    // Everything that refers to the director's loop is ended and the loop
    // is run until nothing is ready any more, so that pending handlers let
    // go of their pipes and nothing is left holding the loop (the leak
    // checker sees every link).
    void TearDown() override {
        runReady();
        for (const KXL::KXLAccesserSP& accesser : m_locals) {
            accesser->opStop();
            accesser->getOperator()->initAccesser(KXL::KXLAccesserSP());
        }
        m_locals.clear();
        servconn.reset();
        director->stopOperators();
        runReady();
        director.reset();
    }

    // Runs the handlers of the director's loop until none is ready.
    void runReady() {
        for (int round = 0; round < 10000 && director->getEventLoop()->poll() > 0; ++round) {
        }
    }

    // Operator in the director's process under name.
    template <class Op>
    boost::intrusive_ptr<Op> addLocal(const std::string& name) {
        boost::intrusive_ptr<Op> op(new Op);
        op->setID(name);
        op->setEventLoop(director->getEventLoop());
        KXL::KXLAccesserSP accesser(new KXL::KXLAccesserSinglePrototype(op, KXL::KXLOpFactorySP()));
        op->initAccesser(accesser);
        director->addAccesser(name, accesser);
        accesser->opStart();
        m_locals.push_back(accesser);
        return op;
    }

    void withAgentLink() {
        servconn = addLocal<FakeServconn>("servconn");
        ASSERT_EQ(director->connect_to_kxagent(), 0);
        ASSERT_TRUE(director->getAgentPipe());
        EXPECT_FALSE(director->findAccesser("servconn"));
    }

    bool pump(const std::function<bool()>& done) {
        return kxl_test::runUntil(*director->getEventLoop(), done);
    }

    // Runs the loop until what the director was handed before has gone
    // through to the agent link and to each probe; the test then checks
    // what did NOT happen. Links deliver in order, so a marker that went
    // the same way later shows that the earlier messages are through:
    // from each probe to itself (probe -> director -> probe), from the
    // agent to each probe and from the first probe to the agent (when the
    // link is up). The markers are taken out of the records again; false
    // (with a failure) when one did not arrive.
    bool flush(const std::vector<ProbeOperator*>& probes) {
        if (probes.empty()) {
            ADD_FAILURE() << "flush needs a probe to send its markers through";
            return false;
        }
        const std::string prefix = "flush" + std::to_string(++m_flushes) + "-";
        std::vector<std::pair<ProbeOperator*, std::string>> due;
        for (ProbeOperator* probe : probes) {
            const std::string id = prefix + probe->getID();
            probe->post(parse(request("id=\"" + id + "-self\" origin=\"" + probe->getID() +
                                          "\" target=\"" + probe->getID() + "\"",
                                      "<mark/>")),
                        -1);
            due.emplace_back(probe, id + "-self");
            if (servconn) {
                servconn->sendTo(probe->getID(), "<mark/>", "id=\"" + id + "-agent\"");
                due.emplace_back(probe, id + "-agent");
            }
        }
        const std::string toAgent = prefix + "to-agent";
        if (servconn)
            probes.front()->post(parse(request("id=\"" + toAgent + "\" origin=\"" +
                                                   probes.front()->getID() + "\" target=\"op_log\"",
                                               "<mark/>")),
                                 -1);
        const auto has = [](const std::vector<Seen>& seen, const std::string& id) {
            return std::any_of(seen.begin(), seen.end(), [&](const Seen& s) { return s.id == id; });
        };
        const bool arrived = pump([&] {
            for (const auto& [probe, id] : due)
                if (!has(probe->seen, id))
                    return false;
            return !servconn || has(servconn->toAgent, toAgent);
        });
        EXPECT_TRUE(arrived) << "the markers " << prefix << "* did not all arrive";
        const auto isMarker = [&](const Seen& s) { return s.id.rfind(prefix, 0) == 0; };
        for (ProbeOperator* probe : probes) std::erase_if(probe->seen, isMarker);
        if (servconn)
            std::erase_if(servconn->toAgent, isMarker);
        return arrived;
    }

    static std::string request(const std::string& attributes, const std::string& data) {
        return "<packet version=\"4.5.0\" " + attributes + "><data>" + data + "</data></packet>";
    }

    boost::intrusive_ptr<KXCPDirectorPrototype> director;
    boost::intrusive_ptr<FakeServconn> servconn;

private:
    std::vector<KXL::KXLAccesserSP> m_locals;
    int m_flushes = 0;
};

}  // namespace director_test
