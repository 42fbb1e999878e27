// The daemon's director: local names, the agent-link ping that holds web
// requests back, the forwarding of unroutable messages to the agent, the
// progress interceptor, the director commands and the web clients.
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KXAXML/KXAXML.h"
#include "KXCPApplication.h"
#include "KXCPCONDirector.h"
#include "KXLConnection/KXLAccesser.h"
#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLConnection/KXLHandle.h"
#include "KXLControl/KXLOperator.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLMessageIterator.h"

namespace {

using namespace std::chrono_literals;

// Used as the configured service name, and so expected as a local name and as the origin of pings
// and greetings. Several tests spell the same text out in targets, origins and an element name, so
// a change here has to be made there too.
const char* const kService = "qorhbd-unit";

std::string unit_dir() {
    // The static makes mkdtemp() run once per process, so the configuration and the listener test
    // get the same path for the sockets.
    static const std::string dir = [] {
        char pattern[] = "/tmp/director_test.XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made != nullptr ? made : "/tmp");
    }();
    return dir;
}

// The application's configuration that the director reads (service name,
// listener socket); the same for every test of the process, because the
// list of local names is built once.
void ensure_unit_configuration() {
    static bool done = false;
    if (done)
        return;
    // Set before the assertions below: a failed ASSERT leaves only this function, and later tests
    // then go on without trying the configuration again.
    done = true;
    KXAXML message;
    const std::string text = std::string("<qorhb><director><service-name>") + kService +
                             "</service-name><listener><socket>" + unit_dir() +
                             "/s.sock</socket></listener></director><connection><local><socket>" +
                             unit_dir() + "/agent.sock</socket></local></connection></qorhb>";
    ASSERT_EQ(message.parseBuffer(text.c_str(), static_cast<int>(text.size())), 0);
    KXCPConfiguration cfg;
    ASSERT_EQ(KXCPConfiguration::parse(message, cfg), 0);
    // The settings go to the process-wide application instance, so this has to run before a
    // director is constructed or local_names() is first called.
    KXCPApplicationPrototype::instance()->applyConfiguration(cfg);
}

// The caller owns the result and must either hand it to something that takes messages over, such
// as handleIncoming(), or hold it in auto_destroy. A parse error is reported with the text, but
// the message is returned all the same.
KXL::KXLMessage* parse(const std::string& text) {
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

// Copies out everything the tests look at, because the operators destroy the message right after
// recording it.
Seen describe(KXL::KXLMessage& message) {
    Seen seen;
    message.getID(seen.id);
    seen.origin = message.getOrigin();
    seen.targets = message.getTargets();
    message.getType(seen.type);
    seen.text = message.toText();
    return seen;
}

// An operator in the director's process that records what reaches it.
class ProbeOperator : public KXL::KXLOperatorFunctionalPrototype {
public:
    // The operator owns what it is handed, hence the destroy(). The base class is not called, so
    // no method is looked up and the probe itself produces no reply.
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
    // Registers ping() under its element name, which lets the base class's handleIncoming() find
    // it when a ping is passed on.
    FakeServconn() { addMethod("ping", KXLOpMethodInfo(&FakeServconn::ping, 100, 0)); }

    void handleIncoming(KXL::KXLMessage* message, KXL::KXLAccesserSP accesser) override {
        Seen seen = describe(*message);
        // The test is made on the serialised text, so any message containing an element whose name
        // starts with "ping" counts as a ping and not as agent traffic.
        if (seen.text.find("<ping") == std::string::npos) {
            toAgent.push_back(seen);
            message->destroy();
            return;
        }
        pings.push_back(seen);
        // Dropping the ping unanswered keeps it pending on the director's side, and with it the
        // web request, until a test ends it with forgetMsg().
        if (silent) {
            message->destroy();
            return;
        }
        // Ownership passes to the base class here, so the message must not be touched or destroyed
        // afterwards.
        KXL::KXLOperatorFunctionalPrototype::handleIncoming(message, accesser);
    }

    int ping(KXL::KXLMessageIterator*, KXL::KXLMessageIterator* reply) {
        // The return value is 0 in both cases: with linkUp false the ping still succeeds, and only
        // the missing ok mark tells the director that the agent is down.
        if (linkUp && reply != nullptr)
            addOk(reply);
        return 0;
    }

    bool linkUp = true;
    // Differs from linkUp being false: there an answer without the mark arrives, here none arrives
    // at all.
    bool silent = false;
    std::vector<Seen> pings;
    std::vector<Seen> toAgent;
};

// A web client on the other end of a socketpair handed to newClient.
class TestClient {
public:
    // One end of the pair becomes the director's pipe, with a single handle for both directions
    // because the socket is two-way. The other end stays with the test. The constructor then reads
    // the greeting, whose target is the name the director gave this client; without a greeting the
    // name stays empty.
    TestClient(KXCPDirectorPrototype& director) : m_director(director) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // The director's end is served from the event loop on the test's own thread, where a
        // blocking read would stop both sides.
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
        // Makes a second call harmless, since the destructor calls close() again after an explicit
        // one.
        m_fd = -1;
    }

    void send(const std::string& text) {
        // Messages on the wire end with a zero byte, which read() looks for as well. It is added
        // as a one-character string because appending the literal "\0" would add nothing.
        const std::string wire = text + std::string(1, '\0');
        // This end is blocking and the director does not run during the write, so the text has to
        // fit into the socket buffer.
        ASSERT_EQ(::write(m_fd, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    }

    // The next message, running the director's loop meanwhile; null when
    // none arrives in time.
    std::unique_ptr<KXAXML> read(std::chrono::milliseconds limit = 2000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The buffer is searched before the deadline is checked and before more is received,
            // since one chunk can carry several messages. With "<a/>" and "<b/>" buffered, each
            // followed by its zero byte, nul is 4: five bytes are parsed and erased, and "<b/>"
            // with its terminator waits for the next call.
            const std::string::size_type nul = m_buffer.find('\0');
            if (nul != std::string::npos) {
                std::unique_ptr<KXAXML> message(new KXAXML);
                EXPECT_EQ(message->parseBuffer(m_buffer.data(), static_cast<int>(nul + 1)), 0);
                m_buffer.erase(0, nul + 1);
                return message;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return nullptr;
            // Test and director share one thread, so the director gets to answer only while its
            // loop is run here, in short slices between the receive attempts.
            m_director.getEventLoop()->runFor(5ms);
            char chunk[4096];
            // The descriptor itself is blocking, hence the flag. Both "nothing there yet" and a
            // closed connection give n <= 0 and simply lead to another round until the deadline.
            const ssize_t n = recv(m_fd, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (n > 0)
                m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::unique_ptr<KXAXML> greeting;
    std::string name;

private:
    // Only a reference, so a client must end before the director does. Clients are locals of the
    // test bodies and are gone by the time TearDown runs.
    KXCPDirectorPrototype& m_director;
    int m_fd = -1;
    std::string m_buffer;
};

class DirectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first because the director reads its service name and listener socket from this
        // configuration.
        ensure_unit_configuration();
        director = new KXCPDirectorPrototype(kService);
    }

    // Everything that refers to the director's loop is ended and the loop
    // is run once more, so that pending handlers let go of their pipes and
    // nothing is left holding the loop (the leak checker sees every link).
    void TearDown() override {
        // Clients closed at the end of the test body are noticed only when the loop runs, so it
        // gets a turn before the operators are taken apart.
        director->getEventLoop()->runFor(20ms);
        for (const KXL::KXLAccesserSP& accesser : m_locals) {
            accesser->opStop();
            // Operator and accesser refer to each other since addLocal(); resetting the operator's
            // side breaks that cycle so that both can be freed.
            accesser->getOperator()->initAccesser(KXL::KXLAccesserSP());
        }
        m_locals.clear();
        servconn.reset();
        director->stopOperators();
        director->getEventLoop()->runFor(20ms);
        // The director goes last, because the loop run just above is obtained from it.
        director.reset();
    }

    // Operator in the director's process under name.
    template <class Op>
    boost::intrusive_ptr<Op> addLocal(const std::string& name) {
        // The operator gets its name, loop and accesser before opStart(), so it is complete and
        // registered with the director by the time it starts.
        boost::intrusive_ptr<Op> op(new Op);
        op->setID(name);
        op->setEventLoop(director->getEventLoop());
        KXL::KXLAccesserSP accesser(new KXL::KXLAccesserSinglePrototype(op, KXL::KXLOpFactorySP()));
        op->initAccesser(accesser);
        director->addAccesser(name, accesser);
        accesser->opStart();
        // Kept apart from the director's own table, because TearDown must also reach accessers the
        // director no longer lists, as happens with "servconn".
        m_locals.push_back(accesser);
        return op;
    }

    void withAgentLink() {
        servconn = addLocal<FakeServconn>("servconn");
        ASSERT_EQ(director->connect_to_kxagent(), 0);
        ASSERT_TRUE(director->getAgentPipe());
        EXPECT_FALSE(director->findAccesser("servconn"));
    }

    // Runs the loop until the condition holds and returns false after two seconds. Checks that
    // something does not happen cannot use it and run the loop for a fixed 50 ms instead.
    bool pump(const std::function<bool()>& done) {
        return director->getEventLoop()->runUntil(done, 2s);
    }

    // Both parts are inserted as they are, so callers must pass well-formed attributes and XML.
    static std::string request(const std::string& attributes, const std::string& data) {
        return "<packet version=\"4.5.0\" " + attributes + "><data>" + data + "</data></packet>";
    }

    boost::intrusive_ptr<KXCPDirectorPrototype> director;
    boost::intrusive_ptr<FakeServconn> servconn;

private:
    std::vector<KXL::KXLAccesserSP> m_locals;
};

// --- names -------------------------------------------------------------------------------------

TEST(DirectorNames, LocalNamesAreSortedAndComplete) {
    ensure_unit_configuration();
    const std::vector<std::string>& names = local_names();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // The bare "webclient" is a local name, while a numbered one such as "webclient1" in the next
    // list is not.
    for (const char* name : {"webclient", kService, "request_progress"})
        EXPECT_TRUE(is_local_name(name)) << name;
    for (const char* name : {"webclient1", "op_log", "system", ""})
        EXPECT_FALSE(is_local_name(name)) << name;
}

TEST(DirectorNames, WebClientNames) {
    // The name must begin with "webclient" and have at least one character after it, which need
    // not be a digit: "webclientX" passes, "webclient" alone does not.
    const struct {
        const char* name;
        bool web;
    } cases[] = {{"webclient1", true}, {"webclient", false},   {"webclientX", true},
                 {"webclien", false},  {"xwebclient1", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(is_webclient_name(c.name), c.web) << c.name;
}

TEST_F(DirectorTest, GuessLocalTarget) {
    // One local name among several targets is enough, as in "op_log qorhbd-unit". Without a target
    // the content decides: a system element counts as local, another element does not.
    const struct {
        const char* attributes;
        const char* data;
        bool local;
    } cases[] = {
        {"target=\"qorhbd-unit\"", "", true},
        {"target=\"request_progress\"", "", true},
        {"target=\"webclient3\"", "", false},
        {"target=\"op_log\"", "", false},
        {"target=\"op_log qorhbd-unit\"", "", true},
        {"", "<system><x/></system>", true},
        {"", "<other/>", false},
    };
    for (const auto& c : cases) {
        // guess_local_target() only looks at the message, so the test keeps ownership and releases
        // it through auto_destroy.
        KXL::auto_destroy<KXL::KXLMessage> message(parse(request(c.attributes, c.data)));
        EXPECT_EQ(director->guess_local_target(*message), c.local) << c.attributes << c.data;
    }
}

// --- the ping hold-back -------------------------------------------------------------------------

TEST_F(DirectorTest, WebRequestIsPingedOnceThenDispatchedOnce) {
    withAgentLink();
    auto probe = addLocal<ProbeOperator>("probe");
    TestClient client(*director);
    client.send(request("type=\"2\" id=\"req-1\" target=\"probe\"", "<x/>"));
    ASSERT_TRUE(pump([&] { return !probe->seen.empty(); }));
    // The extra time would let a second ping or a second dispatch show up before the counts are
    // checked.
    director->getEventLoop()->runFor(50ms);
    ASSERT_EQ(servconn->pings.size(), 1u);
    // The ping carries the id of the request it holds back, which is how isPending() and
    // forgetMsg() can be asked about "req-1". Its origin is the service, not the client.
    EXPECT_EQ(servconn->pings[0].id, "req-1");
    EXPECT_EQ(servconn->pings[0].targets, std::vector<std::string>{"servconn"});
    EXPECT_EQ(servconn->pings[0].origin, kService);
    EXPECT_EQ(servconn->pings[0].type, 2);
    ASSERT_EQ(probe->seen.size(), 1u);
    EXPECT_EQ(probe->seen[0].type, 2) << "the ok mark leaves the flags alone";
    // The client sent no origin, so the director filled in the name it had assigned.
    EXPECT_EQ(probe->seen[0].origin, client.name);
    EXPECT_FALSE(director->getAgentPipe()->isPending("req-1"));
}

TEST_F(DirectorTest, PingWithoutOkMarksTheRequestAgentDown) {
    withAgentLink();
    servconn->linkUp = false;
    auto probe = addLocal<ProbeOperator>("probe");
    TestClient client(*director);
    client.send(request("type=\"2\" id=\"req-2\" origin=\"front\" target=\"probe\"", "<x/>"));
    ASSERT_TRUE(pump([&] { return !probe->seen.empty(); }));
    // The mark is added to the type and does not replace it: 2 | 0x400 gives 1026, and the
    // receiver can still see the 2.
    EXPECT_EQ(probe->seen[0].type, 2 | 0x400);
    EXPECT_EQ(probe->seen[0].origin, "front") << "an origin given is kept";
}

TEST_F(DirectorTest, WithoutAgentPipeTheRequestGoesOnAgentDown) {
    // No "servconn" was added, so there is no agent pipe to ping through, and the request must go
    // on marked without being held.
    EXPECT_EQ(director->connect_to_kxagent(), -1);
    auto probe = addLocal<ProbeOperator>("probe");
    TestClient client(*director);
    client.send(request("type=\"2\" id=\"req-3\" target=\"probe\"", "<x/>"));
    ASSERT_TRUE(pump([&] { return !probe->seen.empty(); }));
    EXPECT_EQ(probe->seen[0].type, 2 | 0x400);
}

TEST_F(DirectorTest, AbortedPingReleasesTheRequestAgentDown) {
    withAgentLink();
    servconn->silent = true;
    auto probe = addLocal<ProbeOperator>("probe");
    TestClient client(*director);
    client.send(request("type=\"2\" id=\"req-4\" target=\"probe\"", "<x/>"));
    ASSERT_TRUE(pump([&] { return servconn->pings.size() == 1; }));
    // Leaves time for a premature dispatch, which the next check would then catch.
    director->getEventLoop()->runFor(50ms);
    EXPECT_TRUE(probe->seen.empty()) << "held while the ping is out";
    // Ends the pending ping by the id it shares with the request, as if it had timed out; the held
    // request then goes on like one whose ping came back without the mark.
    ASSERT_EQ(director->getAgentPipe()->forgetMsg("req-4", KXL::KXL_ABORT_TIMEOUT), 0);
    ASSERT_TRUE(pump([&] { return !probe->seen.empty(); }));
    EXPECT_EQ(probe->seen[0].type, 2 | 0x400);
}

TEST_F(DirectorTest, RequestWithoutIdGetsOneBeforeItsPing) {
    withAgentLink();
    auto probe = addLocal<ProbeOperator>("probe");
    TestClient client(*director);
    // The first round sends an empty id attribute, the second none at all. The casts give both
    // list elements the same type, which the braced list needs.
    for (const char* id : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
        probe->seen.clear();
        servconn->pings.clear();
        const std::string attributes =
            std::string("type=\"2\" target=\"probe\"") + (id ? " id=\"\"" : "");
        client.send(request(attributes, "<x/>"));
        ASSERT_TRUE(pump([&] { return !probe->seen.empty(); }));
        director->getEventLoop()->runFor(50ms);
        ASSERT_EQ(servconn->pings.size(), 1u) << "pinged once, not on every re-dispatch";
        ASSERT_EQ(probe->seen.size(), 1u);
        EXPECT_FALSE(probe->seen[0].id.empty());
        // The id is assigned before the ping and kept for the dispatch. A fresh id on the second
        // pass would make the request look new and have it pinged again.
        EXPECT_EQ(probe->seen[0].id, servconn->pings[0].id);
    }
}

TEST_F(DirectorTest, DuplicateOfAHeldRequestIsRefusedNotSwapped) {
    withAgentLink();
    servconn->silent = true;
    auto probe = addLocal<ProbeOperator>("probe");
    TestClient client(*director);
    client.send(request("type=\"2\" id=\"dup\" target=\"probe\"", "<x/>"));
    ASSERT_TRUE(pump([&] { return servconn->pings.size() == 1; }));
    // Same id, different content: pending requests are told apart by id, so accepting this one
    // would put it in the place of the first. The sender gets error code 2 instead.
    client.send(request("type=\"2\" id=\"dup\" target=\"probe\"", "<second/>"));
    std::unique_ptr<KXAXML> reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->toText().find("<code>2</code>"), std::string::npos) << reply->toText();
    EXPECT_TRUE(probe->seen.empty());
    ASSERT_EQ(director->getAgentPipe()->forgetMsg("dup", KXL::KXL_ABORT_TIMEOUT), 0);
    ASSERT_TRUE(pump([&] { return !probe->seen.empty(); }));
    // The content shows which of the two was released: the first request carries an x element, the
    // refused one a second element.
    EXPECT_NE(probe->seen[0].text.find("<x"), std::string::npos) << "the held one goes on";
}

// --- director commands
// ----------------------------------------------------------------------------

TEST_F(DirectorTest, GetVersionAnswersTheWebClient) {
    TestClient client(*director);
    ASSERT_TRUE(client.greeting);
    client.send(request("type=\"2\" id=\"v1\" target=\"qorhbd-unit\"", "<getVersion/>"));
    std::unique_ptr<KXAXML> reply = client.read();
    ASSERT_TRUE(reply);
    std::unique_ptr<KXL::KXLMessageIterator> it(reply->newIterator());
    int version = 0;
    ASSERT_EQ(it->getValue(version, "/data/version"), 0) << reply->toText();
    // The number agrees with the "4.5.0" that request() writes into its packets, read as 4 * 10000
    // + 5 * 100 + 0.
    EXPECT_EQ(version, 40500);
    std::string id;
    reply->getID(id);
    EXPECT_EQ(id, "v1");
    EXPECT_EQ(reply->getTarget(), client.name);
}

TEST_F(DirectorTest, WithheldCommandsLeaveTheReplyEmpty) {
    KXL::auto_destroy<KXL::KXLMessage> reply(parse("<packet><data/></packet>"));
    std::unique_ptr<KXL::KXLMessageIterator> it(reply->newIterator());
    // The commands are called directly here, without the dispatch that would normally prepare a
    // reply, so the test itself places the iterator on the data element.
    ASSERT_EQ(it->seek("/data"), 0);
    EXPECT_EQ(director->connect(nullptr, it.get()), 2);
    EXPECT_EQ(director->getVocabulary(nullptr, it.get()), 2);
    EXPECT_EQ(director->redirectToSystemOperator(nullptr, it.get()), 2);
    EXPECT_EQ(director->getSystemEID(nullptr, it.get()), 2);
    // A non-zero result means there is no child to move to, so none of the four calls added
    // anything to the reply.
    EXPECT_NE(it->seekChild(), 0) << reply->toText();
}

TEST_F(DirectorTest, WebClientsMayNotChangeTheDirector) {
    TestClient client(*director);
    // The last row matters most: a permitted command placed first must not carry a forbidden one
    // along in the same message.
    const struct {
        const char* data;
        bool refused;
    } cases[] = {
        {"<configuration>PHFvcmhiLz4=</configuration>", true},
        {"<qorhbd-unit><subscribe><name>x</name></subscribe></qorhbd-unit>", true},
        {"<getState/>", false},
        {"<getVersion/><configuration>x</configuration>", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Gives each request its own id, cmd1 to cmd4, since all of them travel over one client
        // connection.
        const std::string id = "cmd" + std::to_string(++n);
        client.send(request("type=\"2\" id=\"" + id + "\" target=\"qorhbd-unit\"", c.data));
        std::unique_ptr<KXAXML> reply = client.read();
        ASSERT_TRUE(reply) << c.data;
        const std::string text = reply->toText();
        EXPECT_EQ(text.find("not allowed for web clients") != std::string::npos, c.refused)
            << c.data << "\n"
            << text;
    }
    // The refused subscribe must also have had no effect, not merely have been answered with an
    // error.
    EXPECT_TRUE(director->getSubscriberMap().find("x") == director->getSubscriberMap().end());
}

// --- routing to the agent
// --------------------------------------------------------------------------

TEST_F(DirectorTest, UnroutableMessagesGoToTheAgentButNotBackToIt) {
    withAgentLink();
    auto probe = addLocal<ProbeOperator>("probe");
    // The accesser passed along tells the director where a message came from. This one stands for
    // a local operator; getAccesser() further down stands for the agent.
    KXL::KXLAccesserSP local = director->findAccesser("probe");
    director->handleIncoming(parse(request("id=\"o1\" target=\"op_log\" origin=\"probe\"", "<a/>")),
                             local);
    ASSERT_TRUE(pump([&] { return servconn->toAgent.size() == 1; }));
    EXPECT_EQ(servconn->toAgent[0].id, "o1");
    EXPECT_EQ(servconn->toAgent[0].targets, std::vector<std::string>{"op_log"});

    // The same arriving from the agent is not sent back.
    director->handleIncoming(parse(request("id=\"o2\" target=\"op_log\"", "<a/>")),
                             director->getAccesser());
    // The count of one still refers to "o1"; had "o2" been returned to the agent, it would be two.
    director->getEventLoop()->runFor(50ms);
    EXPECT_EQ(servconn->toAgent.size(), 1u);
}

TEST_F(DirectorTest, ReplyForADisconnectedWebClientIsDropped) {
    withAgentLink();
    auto probe = addLocal<ProbeOperator>("probe");
    // Declared outside the block because the name is needed after the client has closed its
    // connection.
    std::string gone;
    {
        TestClient client(*director);
        gone = client.name;
    }
    // The closed socket is noticed only when the loop runs. Until the accesser is removed, the
    // reply below would still have a target to go to.
    ASSERT_TRUE(pump([&] { return !director->findAccesser(gone); }));
    EXPECT_EQ(director->getAccesser(), director->getAccesser());
    EXPECT_TRUE(director->getAccesser()) << "the agent accesser survives the broadcast";
    director->handleIncoming(parse(request("id=\"r1\" target=\"" + gone + "\"", "<page/>")),
                             director->findAccesser("probe"));
    director->getEventLoop()->runFor(50ms);
    // A web client's name is an exception to the forwarding of unknown targets: nobody behind the
    // agent could deliver the page.
    EXPECT_TRUE(servconn->toAgent.empty());
}

TEST_F(DirectorTest, ProgressOfLocalOperatorsBecomesOperationLog) {
    withAgentLink();
    auto probe = addLocal<ProbeOperator>("probe");
    director->handleIncoming(
        parse(request("id=\"p1\" target=\"request_progress\" origin=\"qorhbd-unit\"",
                      "<step>1</step><info><text>t</text></info>")),
        director->findAccesser("probe"));
    director->handleIncoming(
        parse(request("id=\"p2\" target=\"request_progress\" origin=\"webclient4\"", "<step/>")),
        director->findAccesser("probe"));
    ASSERT_TRUE(pump([&] { return !servconn->toAgent.empty(); }));
    // "p2" was handed in after "p1", so this gives it time to arrive, were it forwarded. Its
    // origin "webclient4" is not a local name, so no log entry is expected from it.
    director->getEventLoop()->runFor(50ms);
    ASSERT_EQ(servconn->toAgent.size(), 1u);
    const Seen& entry = servconn->toAgent[0];
    EXPECT_EQ(entry.id, "p1");
    EXPECT_EQ(entry.targets, std::vector<std::string>{"op_log"});
    KXL::auto_destroy<KXL::KXLMessage> message(parse(entry.text));
    std::unique_ptr<KXL::KXLMessageIterator> it(message->newIterator());
    std::string step, text;
    // The original content is moved as a whole below op_log/put_ops, so both the plain step and
    // the nested info/text are looked up there.
    EXPECT_EQ(it->getValue(step, "/data/op_log/put_ops/step"), 0) << entry.text;
    EXPECT_EQ(step, "1");
    EXPECT_EQ(it->getValue(text, "/data/op_log/put_ops/info/text"), 0) << entry.text;
}

TEST_F(DirectorTest, HostsAreNotedWithoutRegardToCase) {
    auto probe = addLocal<ProbeOperator>("probe");
    // Three messages leave one entry: "Node1" and "node1" both become the key "NODE1", and the
    // empty host is not noted.
    for (const char* host : {"Node1", "node1", ""}) {
        const std::string data = std::string("<x/>");
        director->handleIncoming(parse("<packet target=\"probe\"><dst><host>" + std::string(host) +
                                       "</host></dst><data>" + data + "</data></packet>"),
                                 director->findAccesser("probe"));
    }
    EXPECT_EQ(director->getHostMap().size(), 1u);
    EXPECT_EQ(director->getHostMap().count("NODE1"), 1u);
}

TEST_F(DirectorTest, DiedAndTimedOutRequestsAreAnsweredWithErrors) {
    TestClient client(*director);
    // The request goes back as an error to its origin, here the client. The number selects the
    // wording: 1 reports that the named operator has died, 5 further down that the request timed
    // out.
    director->notify(parse(request("type=\"2\" id=\"d1\" origin=\"" + client.name + "\"", "")), 1,
                     "echo");
    std::unique_ptr<KXAXML> reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->toText().find("echo has died"), std::string::npos) << reply->toText();
    director->notify(parse(request("type=\"2\" id=\"d2\" origin=\"" + client.name + "\"", "")), 5,
                     "echo");
    reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->toText().find("timed out"), std::string::npos) << reply->toText();
}

// --- listener and web clients
// ------------------------------------------------------------------------

TEST_F(DirectorTest, ClientsAreGreetedAndNumberedOnce) {
    // The counter belongs to the process and has been raised by earlier tests, so the names are
    // checked relative to it. With 7 before, the clients are webclient8 and webclient9: the second
    // does not inherit the number of the first, although that one has already gone.
    const int before = KXCPDirectorPrototype::webClientCount();
    std::string first;
    {
        TestClient client(*director);
        ASSERT_TRUE(client.greeting);
        first = client.name;
        int version = 0;
        EXPECT_EQ(client.greeting->getVersion(version), 0);
        EXPECT_EQ(version, 40500);
        EXPECT_EQ(client.greeting->getOrigin(), kService);
    }
    EXPECT_EQ(first, "webclient" + std::to_string(before + 1));
    TestClient second(*director);
    EXPECT_EQ(second.name, "webclient" + std::to_string(before + 2));
    EXPECT_TRUE(director->findAccesser(second.name));
}

TEST_F(DirectorTest, ListenerReplacesAStaleSocketAndSetsItsGroup) {
    const std::string path = unit_dir() + "/s.sock";
    // A socket file still bound by someone (a crashed daemon's survivor).
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // Removes what an earlier run may have left at the path, since bind() fails when the file
    // exists.
    unlink(path.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(stale, 1), 0);

    // Without root the socket may not be given to another group, so mode and group are checked
    // only for root, and a missing group skips the test only then.
    const bool root = getuid() == 0;
    if (root && getgrnam("apache") == nullptr)
        GTEST_SKIP() << "no group apache (scripts/install-deps creates it)";
    ASSERT_EQ(director->initListeners(), 0);
    EXPECT_EQ(director->initListeners(), 0) << "a second call does nothing";
    // One entry after two calls shows that the second did not open another listener.
    EXPECT_EQ(director->getListenerMap().size(), 1u);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    if (root) {
        // Only the group has access, and connecting to a socket file needs write permission on it.
        EXPECT_EQ(st.st_mode & 0777, 060u);
        EXPECT_EQ(st.st_gid, getgrnam("apache")->gr_gid);
    }
    ::close(stale);

    // The daemon's socket takes connections.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // The address is the one the stale socket was bound to, so success here shows that the path
    // now leads to the director's listener.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Read after connect() but still before the new client is counted: the kernel completes the
    // connection on its own, and the director accepts it only once pump() runs the loop.
    const int before = KXCPDirectorPrototype::webClientCount();
    ASSERT_TRUE(pump([&] { return KXCPDirectorPrototype::webClientCount() == before + 1; }));
    ::close(fd);
}

}  // namespace
