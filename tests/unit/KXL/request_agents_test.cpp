// Request agents: options, the raw agent, synchronous and asynchronous
// delivery, failures and their codes, chunked replies, transactions.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "KXLAgents/KXLLastError.h"
#include "KXLAgents/KXLRawRequestAgent.h"
#include "KXLAgents/KXLRequestHandlerTranslator.h"
#include "KXLCore/KXLBase64.h"
#include "support/agent_test_transport.h"

using namespace agenttest;

namespace {

// Runs request agents against a scripted fake agent and checks what was sent, what the caller gets
// back and what handlers hear. A test registers replies on `agent` by target and command, builds a
// raw agent over `access`, opens a command with beginCommand, and closes it with endCommand or
// endCommandWithAnswer, which sends it. A synchronous close returns the outcome itself. An
// asynchronous one returns 0 once the request is sent, and its handler hears nothing until the
// test delivers replies, fires timers or breaks the link. Failures also land in the last error
// data, which the fixture fills beforehand so that clearing it is visible.
class RequestAgentTest : public ::testing::Test {
protected:
    // A leftover failure is planted before each test, so an empty last error after a success
    // proves that the request cleared it and did not just find it unset.
    void SetUp() override { KXL::setLastErrorData(77, "stale"); }

    FakeAgent agent;
    // Must stay below `agent`: members are initialised in the order of declaration, and makeAccess
    // takes the agent.
    FakeAccessSP access = makeAccess(agent);
};

// A reader that keeps the text of one element of the reply's data part.
class TextReader : public KXL::KXLMsgReader {
public:
    TextReader(std::string path, std::string* out) : m_path(std::move(path)), m_out(out) {}
    int read(const KXL::KXLMessageIterator& it) override {
        // Whatever goes wrong in getValue becomes 9, so this reader answers either 0 or one fixed
        // nonzero code.
        return it.getValue(*m_out, m_path) == 0 ? 0 : 9;
    }

private:
    std::string m_path;
    // Not owned. The string has to live until the reply has been read, which for an asynchronous
    // request or a transaction is later than the call that took the reader.
    std::string* m_out;
};

// A reader that keeps the "value" of every row of the reply's row set.
class RowReader : public KXL::KXLMsgReader {
public:
    explicit RowReader(std::vector<std::string>* out) : m_out(out) {}
    int read(const KXL::KXLMessageIterator& it) override {
        // A reply without a row set is refused with 9, while a row set without rows is accepted
        // and leaves the vector as it was.
        if (it.seekChild("row_set") != 0) {
            return 9;
        }
        if (it.seekChild("row") == 0) {
            do {
                std::string value;
                // The result is not checked, so every row adds exactly one entry and the vector's
                // size is the number of rows.
                it.getValue(value, "value");
                m_out->push_back(value);
            } while (it.seekNext("row") == 0);
            // Each successful step down is undone by one seekParent. This one leaves the row level
            // and belongs inside the branch, because without a row there was no step to undo; the
            // one below leaves row_set.
            it.seekParent();
        }
        it.seekParent();
        return 0;
    }

private:
    std::vector<std::string>* m_out;
};

// What a translator's delegates hear.
struct Heard {
    // Events are kept as text in the order they arrive, so one comparison checks which delegates
    // fired, how often, in what order and with which ID.
    std::vector<std::string> events;

    // The delegates are plain functions with the object passed as void*. The cast holds only
    // because translatorFor binds each of them to the address of a Heard.
    static void start(void* self, int id) {
        static_cast<Heard*>(self)->events.push_back("start " + std::to_string(id));
    }
    static void finish(void* self, int id) {
        static_cast<Heard*>(self)->events.push_back("finish " + std::to_string(id));
    }
    static void success(void* self, int id) {
        static_cast<Heard*>(self)->events.push_back("success " + std::to_string(id));
    }
    static void error(void* self, int id, int code) {
        static_cast<Heard*>(self)->events.push_back("error " + std::to_string(id) + " " +
                                                    std::to_string(code));
    }
    static void progress(void* self, int id, const KXL::KXLRequestProgressData& data) {
        static_cast<Heard*>(self)->events.push_back("progress " + std::to_string(id) + " " +
                                                    data.requestID);
    }
};

typedef KXL::KXLReqestHandlerAgentTranslator<int> Translator;

// The translator keeps the bare address of `heard`, so that object must outlive every request the
// translator is attached to.
boost::intrusive_ptr<Translator> translatorFor(Heard& heard, int id) {
    // The arguments are not in the order of the events: success, error and progress come first,
    // then start and finish. Success, start and finish share one delegate type, so swapping them
    // would still compile and show up only in the recorded events.
    return new Translator(id, Translator::Delegate::fromStub(&heard, &Heard::success),
                          Translator::ErrorDelegate::fromStub(&heard, &Heard::error),
                          Translator::ProgressDelegate::fromStub(&heard, &Heard::progress),
                          Translator::Delegate::fromStub(&heard, &Heard::start),
                          Translator::Delegate::fromStub(&heard, &Heard::finish));
}

// Sends "ping" to servconn on a raw agent and reads the ok mark.
int ping(KXL::KXLRawRequestAgent& raw) {
    KXL::KXLIteratorPtr it(raw.beginCommand("ping", 0, "servconn"));
    if (!it) {
        // Stands for a command that could not even be opened; the other results of ping come from
        // ending the command.
        return -100;
    }
    // The reader is handed over: no test keeps or deletes one after passing it in.
    return raw.endCommandWithAnswer(new KXL::KXLOKReader(false));
}

}  // namespace

// --- options -------------------------------------------------------------------------------

TEST_F(RequestAgentTest, OptionsWriteTheirContextMembers) {
    KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
    // The context is fetched once and then watched, so the checks also show that the options write
    // into this object and do not replace it.
    KXL::KXLRequestContextSP context = raw.getContext();
    EXPECT_TRUE(context->synchronous) << "an agent without sync/async waits for its reply";

    boost::intrusive_ptr<RecordingHandler> handler(new RecordingHandler);
    raw.async(handler, "first");
    EXPECT_FALSE(context->synchronous);
    EXPECT_EQ(context->handler, handler);
    EXPECT_EQ(context->handlerName, "first");
    // An empty handler does replace the stored one, unlike the empty name beside it.
    raw.sync(KXL::KXLRequestHandlerSP(), "");
    EXPECT_TRUE(context->synchronous);
    EXPECT_FALSE(context->handler);
    EXPECT_EQ(context->handlerName, "first") << "an empty name keeps the stored one";

    // Called twice, as is store(), to show that these options set their flag and do not toggle it.
    raw.exclusive();
    raw.exclusive();
    raw.store();
    raw.store();
    EXPECT_TRUE(context->exclusive);
    EXPECT_TRUE(context->store);

    raw.remote("master", true);
    EXPECT_EQ(context->remoteHost, "master");
    EXPECT_TRUE(context->remoteFlag);
    raw.timeout(30, true);
    EXPECT_EQ(context->timeout, 30);
    EXPECT_TRUE(context->timeoutFlag);
    // A later call overwrites both the number and the flag, so true can go back to false.
    raw.timeout(10, false);
    EXPECT_EQ(context->timeout, 10);
    EXPECT_FALSE(context->timeoutFlag);

    raw.priority(4);
    raw.log(true);
    raw.session("S1");
    raw.progress(false);
    EXPECT_EQ(context->priority, 4);
    EXPECT_TRUE(context->log);
    EXPECT_EQ(context->session, "S1");
    EXPECT_FALSE(context->progress);
}

TEST_F(RequestAgentTest, ChainOfOptionsReturnsTheSameAgent) {
    KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
    // Options return the agent as its base type, which is what lets a test write
    // raw.async(...)->endCommand() in one expression.
    KXL::KXLRequestAgent* self = raw.getThis();
    EXPECT_EQ(raw.progress(false), self);
    EXPECT_EQ(raw.session("x"), self);
    EXPECT_EQ(raw.remote("master", false), self);
    EXPECT_EQ(raw.async(KXL::KXLRequestHandlerSP(), ""), self);
}

// --- the request message ----------------------------------------------------------------------

TEST_F(RequestAgentTest, SynchronousPingIsAnsweredByDefault) {
    agent.onOK("servconn", "ping");
    KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
    raw.setTarget("servconn");
    // Neither sync() nor async() was called, so this also shows that a fresh agent waits and
    // returns the outcome directly.
    EXPECT_EQ(ping(raw), 0);
    EXPECT_EQ(KXL::getLastErrorData(), KXL::KXLRequestErrorData()) << "a success clears it";
    ASSERT_EQ(agent.count(), 1u);
    EXPECT_FALSE(raw.getRequestID().empty());
    std::string sentID;
    // The ID in the message and the one the agent reports must agree, since a reply is matched to
    // its request by that ID.
    agent.last().getID(sentID);
    EXPECT_EQ(sentID, raw.getRequestID());
}

TEST_F(RequestAgentTest, RequestCarriesTheContextInItsHeader) {
    agent.onOK("servconn", "ping");
    KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
    // With the flag set, the one number goes out twice: 20 as the timeout and 20 again as the
    // timeout limit.
    raw.timeout(20, true);
    raw.priority(3);
    raw.log(true);
    raw.progress(false);
    raw.session("SID-9");
    raw.exclusive();
    ASSERT_EQ(ping(raw), 0);

    const KXL::KXLMessage& sent = agent.last();
    EXPECT_EQ(sent.getTarget(), "servconn");
    EXPECT_EQ(sent.getSessionID(), "SID-9");
    // The locals start with values other than the expected ones, for example progress as true
    // where false was sent, so a getter that returns 0 without writing anything is caught.
    int type = 0, timeout = 0, limit = 0, priority = 0, version = 0;
    bool log = false, progress = true;
    ASSERT_EQ(sent.getType(type), 0);
    // The comparison is exact, so it also rules out any type bit beyond these three. The exclusive
    // bit comes from the exclusive() call above.
    EXPECT_EQ(type, KXL::KXL_TYPE_REQUEST | KXL::KXL_TYPE_WANTS_REPLY | KXL::KXL_TYPE_EXCLUSIVE);
    ASSERT_EQ(sent.getTimeout(timeout), 0);
    EXPECT_EQ(timeout, 20);
    ASSERT_EQ(sent.getTimeoutLimit(limit), 0);
    EXPECT_EQ(limit, 20);
    ASSERT_EQ(sent.getPriority(priority), 0);
    EXPECT_EQ(priority, 3);
    ASSERT_EQ(sent.getLog(log), 0);
    EXPECT_TRUE(log);
    ASSERT_EQ(sent.getProgress(progress), 0);
    EXPECT_FALSE(progress);
    ASSERT_EQ(sent.getVersion(version), 0);
    EXPECT_EQ(version, 40500);
    EXPECT_TRUE(hasPath(sent, "/data/ping"));
    EXPECT_FALSE(hasPath(sent, "/dst")) << "the connected agent needs no destination";
}

// The three blocks check the precedence of /dst/host: a host already written into the message wins
// over remote(), and remote() wins over the agent's environment ID.
TEST_F(RequestAgentTest, DestinationNamesTheRemoteHostOrTheEnvironment) {
    agent.onOK("servconn", "ping");
    KXL::KXLEID eid(0x1122334455667788LL, 0x0102030405060708LL);
    {
        KXL::KXLRawRequestAgent raw(eid, access);
        ASSERT_EQ(ping(raw), 0);
        EXPECT_EQ(valueAt(agent.last(), "/dst/host"), eid.toString());
        EXPECT_EQ(access->lastEID, eid) << "the connection is the environment's";
    }
    {
        KXL::KXLRawRequestAgent raw(eid, access);
        raw.remote("master", false);
        ASSERT_EQ(ping(raw), 0);
        EXPECT_EQ(valueAt(agent.last(), "/dst/host"), "master");
    }
    {
        KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
        raw.setTarget("servconn");
        KXL::KXLIteratorPtr it(raw.beginCommand("ping", 0));
        ASSERT_TRUE(it);
        // A second iterator climbs to the root, so the command's own iterator stays where
        // beginCommand put it.
        KXL::KXLIteratorPtr root(it->clone(false));
        root->seekRoot();
        ASSERT_EQ(root->putValue(std::string("node7"), "dst/host"), 0);
        // Set after the host was written by hand and before the command ends. If ending the
        // command overwrote an existing destination, the message would show "master" here.
        raw.remote("master", false);
        ASSERT_EQ(raw.endCommand(), 0);
        EXPECT_EQ(valueAt(agent.last(), "/dst/host"), "node7") << "a written /dst is kept";
    }
}

TEST_F(RequestAgentTest, CommandInGroupGoesUnderTheTargetElement) {
    agent.onOK("system", "configuration");
    KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
    raw.setTarget("system");
    // No target is passed, so the one from setTarget applies. The flag puts the command one level
    // deeper, under an element named after that target.
    KXL::KXLIteratorPtr it(raw.beginCommand("configuration", KXL::KXL_COMMAND_IN_GROUP));
    ASSERT_TRUE(it);
    // The iterator stands on the command and not on the group element around it, so callers fill
    // in a grouped command like any other.
    EXPECT_EQ(it->getName(), "configuration");
    EXPECT_EQ(raw.endCommandWithAnswer(new KXL::KXLOKReader(false)), 0);
    EXPECT_TRUE(hasPath(agent.last(), "/data/system/configuration"));
}

TEST_F(RequestAgentTest, CommandByElementIDUsesTheVocabularyName) {
    agent.onOK("pager2", "query");
    KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
    // Elements may be given by number: 1740 is written as "query" and 1009 below as "source", as
    // the path read back after the send shows.
    KXL::KXLIteratorPtr it(raw.beginCommand(1740, 0, "pager2"));
    ASSERT_TRUE(it);
    ASSERT_EQ(it->putValue(std::string("vOpLogs"), 1009), 0);
    EXPECT_EQ(raw.endCommand(), 0);
    EXPECT_EQ(valueAt(agent.last(), "/data/query/source"), "vOpLogs");
    EXPECT_EQ(it->getName(), "query") << "the caller's iterator outlives the send";
}

TEST_F(RequestAgentTest, BadCommandsAreRefusedWithoutSending) {
    KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
    // A refusal is a null iterator with the reason in the last error data. The cases here are an
    // unknown element number, an empty command name, a target with a space in it, and a group
    // without a target.
    EXPECT_EQ(raw.beginCommand(999999, 0, "servconn"), nullptr);
    EXPECT_EQ(KXL::getLastErrorData().code, KXL::KXL_REQUEST_NOT_SENT);
    EXPECT_EQ(raw.beginCommand("", 0, "servconn"), nullptr);
    EXPECT_EQ(raw.beginCommand("ping", 0, "two words"), nullptr);
    EXPECT_EQ(raw.beginCommand("configuration", KXL::KXL_COMMAND_IN_GROUP), nullptr)
        << "a group needs a target";
    // None of the refused calls left a command open, so there is nothing to end, and that is an
    // error of its own rather than a silent success.
    EXPECT_EQ(raw.endCommand(), KXL::KXL_REQUEST_NOT_SENT);
    EXPECT_EQ(KXL::getLastErrorData().text, "no command to end");
    EXPECT_EQ(agent.count(), 0u);
}

TEST_F(RequestAgentTest, GivenConnectionIsUsedInPlaceOfTheAccess) {
    agent.onOK("servconn", "ping");
    boost::intrusive_ptr<FakeSyncConnection> connection(new FakeSyncConnection(agent, true));
    KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, KXL::KXLAccessProviderSP());
    EXPECT_EQ(ping(raw), KXL::KXL_REQUEST_NOT_SENT) << "no access, no connection";
    // The access provider is still null here, so the ping can only have gone out over the given
    // connection.
    raw.connection(connection);
    EXPECT_EQ(ping(raw), 0);
    EXPECT_EQ(agent.count(), 1u);
    raw.async(KXL::KXLRequestHandlerSP(), "");
    EXPECT_EQ(ping(raw), KXL::KXL_REQUEST_NOT_SENT) << "a synchronous connection serves no async";
}

// --- failures of a synchronous request -------------------------------------------------

namespace {

struct FailureCase {
    const char* name;
    // Receives the agent, the access and the raw agent, so a case can script a reply, change the
    // connection or set an option before the ping.
    std::function<void(FakeAgent&, FakeAccess&, KXL::KXLRawRequestAgent&)> setUp;
    // Expected twice: as the result of the ping and as the code in the last error data.
    int code;
    const char* text;
    // How many requests the fake agent must have received. With 0 the handler's events are not
    // checked either.
    std::size_t requests;
};

const FailureCase kFailures[] = {
    {"agent error reply",
     [](FakeAgent& a, FakeAccess&, KXL::KXLRawRequestAgent&) {
         a.onError("servconn", "ping", 412, "not allowed");
     },
     412, "not allowed", 1},
    {"error reply without a code",
     [](FakeAgent& a, FakeAccess&, KXL::KXLRawRequestAgent&) {
         // The error has a text but no code, so the code falls back to KXL_REQUEST_BAD_REPLY while
         // the agent's text is still passed on.
         a.on("servconn", "ping",
              [](const Request& r) { return one(r.reply("<error><text>oops</text></error>")); });
     },
     KXL::KXL_REQUEST_BAD_REPLY, "oops", 1},
    {"error without an ID ends the wait",
     [](FakeAgent& a, FakeAccess&, KXL::KXLRawRequestAgent&) {
         // This packet has no ID at all, yet as an error it ends the wait. An event without an ID,
         // by contrast, is passed over, as the test of foreign messages shows.
         a.on("servconn", "ping", [](const Request&) {
             return one(
                 parseMessage("<packet><data><error><code>500</code><text>agent "
                              "failure</text></error></data></packet>"));
         });
     },
     500, "agent failure", 1},
    {"no reply: the link ended",
     [](FakeAgent& a, FakeAccess&, KXL::KXLRawRequestAgent&) {
         // No replies on a connection that is not timed: the wait ends as a lost link. The next
         // case has the same empty answer but a timed connection, and ends as a timeout.
         a.on("servconn", "ping", [](const Request&) { return Replies(); });
     },
     KXL::KXL_REQUEST_DISCONNECTED, "connection to KXAgent is lost", 1},
    {"no reply in time",
     [](FakeAgent& a, FakeAccess& access, KXL::KXLRawRequestAgent& raw) {
         a.on("servconn", "ping", [](const Request&) { return Replies(); });
         access.timed = true;
         raw.timeout(5, false);
     },
     KXL::KXL_REQUEST_TIMEOUT, "request to servconn timed out", 1},
    {"not connected",
     [](FakeAgent& a, FakeAccess& access, KXL::KXLRawRequestAgent&) {
         a.onOK("servconn", "ping");
         access.connected = false;
     },
     KXL::KXL_REQUEST_NOT_SENT, "Connection to KXAgent is not established.", 0},
    {"reader refuses the reply",
     [](FakeAgent& a, FakeAccess&, KXL::KXLRawRequestAgent&) {
         // The data part is there but holds no ok mark, so it is the reader that fails. The last
         // case, with a matching ID but no data part, gets KXL_REQUEST_BAD_REPLY instead.
         a.on("servconn", "ping", [](const Request& r) { return one(r.reply("<nothing/>")); });
     },
     -1, "unexpected reply from servconn", 1},
    {"reply without data",
     [](FakeAgent& a, FakeAccess&, KXL::KXLRawRequestAgent&) {
         a.on("servconn", "ping", [](const Request& r) {
             return one(parseMessage("<packet id=\"" + r.id() + "\"/>"));
         });
     },
     KXL::KXL_REQUEST_BAD_REPLY, "invalid reply from servconn", 1},
};

}  // namespace

TEST_F(RequestAgentTest, SynchronousFailuresReportTheirCodeAndText) {
    for (const FailureCase& c : kFailures) {
        SCOPED_TRACE(c.name);
        // Each case gets its own agent and access, so that request counts and flags such as
        // `connected` do not carry over from the case before.
        FakeAgent fresh;
        FakeAccessSP freshAccess = makeAccess(fresh);
        KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, freshAccess);
        c.setUp(fresh, *freshAccess, raw);
        boost::intrusive_ptr<RecordingHandler> handler(new RecordingHandler);
        raw.sync(handler, "");
        EXPECT_EQ(ping(raw), c.code);
        EXPECT_EQ(KXL::getLastErrorData().code, c.code);
        EXPECT_EQ(KXL::getLastErrorData().text, c.text);
        EXPECT_EQ(fresh.count(), c.requests);
        if (c.requests != 0) {
            // The three events are start, the outcome and finish, which is why the outcome is read
            // at index 1.
            ASSERT_EQ(handler->events.size(), 3u);
            EXPECT_EQ(handler->events[1], "error " + std::to_string(c.code));
            EXPECT_EQ(handler->lastError.text, c.text) << "the handler can read the failure";
        }
    }
}

TEST_F(RequestAgentTest, TimedWaitIsBoundedByTheRequestTimeout) {
    agent.on("servconn", "ping", [](const Request&) { return Replies(); });
    access->timed = true;
    KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
    raw.timeout(3, false);
    // Taken before the ping, so the measured time covers whatever part of the 3 s had passed when
    // the limit was worked out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ping(raw), KXL::KXL_REQUEST_TIMEOUT);
    // Rounded up so that the lower bound holds in whole milliseconds: if the call took 4.2 ms,
    // `took` is 5 and the limit must lie between 2995 and 3000.
    const auto took =
        std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The cast is a check too: a timed access must have handed out a timed connection.
    auto* timed = dynamic_cast<FakeTimedConnection*>(access->lastConnection.get());
    ASSERT_NE(timed, nullptr);
    // What is left of the 3 s: they started within the call.
    EXPECT_GE(timed->lastLimit, 3000 - took.count());
    EXPECT_LE(timed->lastLimit, 3000);
}

TEST_F(RequestAgentTest, SuccessAfterFailureClearsTheLastError) {
    agent.onError("servconn", "ping", 7, "busy");
    KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
    EXPECT_EQ(ping(raw), 7);
    // Registering the same target and command again replaces the scripted error. The same raw
    // agent is then reused, so a failure does not spoil it for the next command.
    agent.onOK("servconn", "ping");
    EXPECT_EQ(ping(raw), 0);
    EXPECT_EQ(KXL::getLastErrorData().code, 0);
    EXPECT_EQ(KXL::getLastErrorData().text, "");
}

// --- what else comes back --------------------------------------------------------------

TEST_F(RequestAgentTest, ForeignMessagesAreSkippedAndLeftWithTheConnection) {
    agent.on("servconn", "ping", [](const Request& r) {
        Replies replies;
        replies.push_back(parseMessage("<packet id=\"other\"><data><ok/></data></packet>"));
        replies.push_back(parseMessage("<packet><data><event/></data></packet>"));
        // Has the request's own ID but type 1, and so is not the answer. It is dropped rather than
        // kept, since kept() below counts only the two messages before it.
        replies.push_back(
            parseMessage("<packet id=\"" + r.id() + "\" type=\"1\"><data><ok/></data></packet>"));
        replies.push_back(r.ok());
        return replies;
    });
    KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
    EXPECT_EQ(ping(raw), 0);
    EXPECT_EQ(access->lastConnection->kept(), 2u)
        << "the reply to another request and the ID-less event stay for their owners";
}

TEST_F(RequestAgentTest, ProgressReportsReachTheHandlerBeforeTheOutcome) {
    agent.on("servconn", "ping", [](const Request& r) {
        Replies replies;
        // A progress report carries the request's ID but does not end the wait; the ok after it
        // does. The handler is given the event's own ID, op-1.
        replies.push_back(r.reply("<event><id>op-1</id></event>", KXL::KXL_TYPE_PROGRESS));
        replies.push_back(r.ok());
        return replies;
    });
    KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
    boost::intrusive_ptr<RecordingHandler> handler(new RecordingHandler);
    raw.sync(handler, "");
    EXPECT_EQ(ping(raw), 0);
    EXPECT_EQ(handler->events,
              (std::vector<std::string>{"start", "progress op-1", "success", "finish"}));
}

namespace {

// The chunks of `document` as the agent sends them for a request.
Replies chunksOf(const Request& r, const std::string& document, std::size_t size,
                 const std::vector<int>& indexes) {
    Replies replies;
    // The number of indexes sets the number of pieces. The indexes are only labels, so a test can
    // number the pieces wrongly without changing how the text is cut.
    std::size_t pieces = indexes.size();
    for (std::size_t i = 0; i < pieces; ++i) {
        // The last piece takes all that is left, whatever `size` says. The 73 characters of kRows
        // cut at 20 into four pieces give 20, 20, 20 and 13.
        std::string piece = document.substr(i * size, i + 1 == pieces ? std::string::npos : size);
        int type = KXL::KXL_TYPE_CHUNK;
        // The first and last flags are added independently, so a single piece carries both.
        if (i == 0) {
            type |= KXL::KXL_TYPE_FIRST_CHUNK;
        }
        if (i + 1 == pieces) {
            type |= KXL::KXL_TYPE_LAST_CHUNK;
        }
        // Each piece travels in Base64 inside a row set of its own. A cut may fall in the middle
        // of a tag, as at 20 characters, where the first piece ends in "<value", so a piece need
        // not be readable alone.
        replies.push_back(r.reply("<row_set><block><id>" + std::to_string(indexes[i]) +
                                      "</id><data>" + KXL::Base64::encode(piece) +
                                      "</data></block></row_set>",
                                  type));
    }
    return replies;
}

const std::string kRows =
    "<row_set><row><value>a</value></row><row><value>b</value></row></row_set>";

}  // namespace

TEST_F(RequestAgentTest, ChunkedReplyIsReassembledForTheReader) {
    agent.on("pager2", "query", [](const Request& r) {
        return chunksOf(r, kRows, 20, {0, 1, 2, 3});
    });
    KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
    KXL::KXLIteratorPtr it(raw.beginCommand(1740, 0, "pager2"));
    ASSERT_TRUE(it);
    std::vector<std::string> rows;
    // The reader sees the reassembled document and not the blocks that carried it, so it finds two
    // rows although four chunks came.
    EXPECT_EQ(raw.endCommandWithAnswer(new RowReader(&rows)), 0);
    EXPECT_EQ(rows, (std::vector<std::string>{"a", "b"}));
}

TEST_F(RequestAgentTest, SingleChunkMarkedFirstAndLastCompletesAtOnce) {
    // A size of 0 does no harm with one index: the only piece is also the last and takes the whole
    // text.
    agent.on("pager2", "query", [](const Request& r) { return chunksOf(r, kRows, 0, {0}); });
    KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
    KXL::KXLIteratorPtr it(raw.beginCommand(1740, 0, "pager2"));
    std::string first;
    EXPECT_EQ(raw.endCommandWithAnswer(new TextReader("row_set/row/value", &first)), 0);
    EXPECT_EQ(first, "a");
}

TEST_F(RequestAgentTest, ChunkSequenceWithAGapFails) {
    // The text is complete, in pieces of 20, 20 and 33 characters, but after index 0 the next must
    // be 1. The second chunk therefore fails the request before the last one matters.
    agent.on("pager2", "query", [](const Request& r) { return chunksOf(r, kRows, 20, {0, 2, 3}); });
    KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
    KXL::KXLIteratorPtr it(raw.beginCommand(1740, 0, "pager2"));
    std::string ignored;
    EXPECT_EQ(raw.endCommandWithAnswer(new TextReader("row_set", &ignored)),
              KXL::KXL_REQUEST_BAD_REPLY);
    EXPECT_EQ(KXL::getLastErrorData().text, "Unexpected chunk index 2");
}

TEST_F(RequestAgentTest, ChunkWithoutFirstFlagFails) {
    agent.on("pager2", "query", [](const Request& r) {
        Replies replies = chunksOf(r, kRows, 40, {0, 1});
        // Strips the first flag from the opening chunk while its index stays 0, so the failure
        // comes from the flag and not from the numbering.
        replies.front()->setType(KXL::KXL_TYPE_CHUNK);
        return replies;
    });
    KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
    KXL::KXLIteratorPtr it(raw.beginCommand(1740, 0, "pager2"));
    EXPECT_EQ(raw.endCommand(), KXL::KXL_REQUEST_BAD_REPLY);
    EXPECT_EQ(KXL::getLastErrorData().text, "KXAgent protocol is broken.");
}

// --- asynchronous requests -------------------------------------------------------------

TEST_F(RequestAgentTest, AsynchronousOutcomeReachesTheTranslator) {
    agent.onOK("servconn", "ping");
    // Declared outside the block because the translator still reports to it after the raw agent is
    // gone.
    Heard heard;
    {
        KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
        raw.setTarget("servconn");
        KXL::KXLIteratorPtr it(raw.beginCommand("ping", 0, "servconn"));
        // The mode is chosen after the command was opened and still applies, since it takes effect
        // when the command ends. The 0 says that the request was sent, not that it was answered.
        ASSERT_EQ(raw.async(translatorFor(heard, 5), "")->endCommand(), 0);
        EXPECT_TRUE(heard.events.empty()) << "nothing is heard before the reply";
    }  // the agent may end before its reply comes
    EXPECT_EQ(access->transport().deliver(), 1u);
    EXPECT_EQ(heard.events, (std::vector<std::string>{"start 5", "success 5", "finish 5"}));
    EXPECT_EQ(access->transport().pendingCount(), 0u);
}

TEST_F(RequestAgentTest, AsynchronousErrorCarriesTheAgentCodeAndText) {
    agent.onError("sessionm", "verify", 2701, "session expired");
    Heard heard;
    KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
    KXL::KXLIteratorPtr it(raw.beginCommand("verify", 0, "sessionm"));
    // The agent's refusal does not show here, because sending succeeded. Code 2701 arrives with
    // the delivery below, through the error delegate and the last error data.
    ASSERT_EQ(raw.async(translatorFor(heard, 2), "")->endCommand(), 0);
    access->transport().deliver();
    EXPECT_EQ(heard.events, (std::vector<std::string>{"start 2", "error 2 2701", "finish 2"}));
    EXPECT_EQ(KXL::getLastErrorData(), KXL::KXLRequestErrorData(2701, "session expired"));
}

TEST_F(RequestAgentTest, AsynchronousRequestTimesOutOnItsTimer) {
    agent.on("servconn", "ping", [](const Request&) { return Replies(); });
    Heard heard;
    KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
    KXL::KXLIteratorPtr it(raw.beginCommand("ping", 0, "servconn"));
    raw.timeout(15, false);
    ASSERT_EQ(raw.async(translatorFor(heard, 1), "")->endCommand(), 0);
    // Sending with a timeout arms one timer with the same number as its interval. The test fires
    // it by hand, so no real time passes.
    ASSERT_EQ(access->timers.size(), 1u);
    EXPECT_EQ(access->timers.front()->getInterval(), 15u);
    access->fireTimers();
    // Start is reported even though no reply ever came, so a handler can rely on start and finish
    // around any of these outcomes.
    EXPECT_EQ(heard.events, (std::vector<std::string>{"start 1", "error 1 -2", "finish 1"}));
    EXPECT_EQ(access->transport().pendingCount(), 0u) << "the request is forgotten";
}

TEST_F(RequestAgentTest, TimerAfterTheReplyDoesNothing) {
    agent.onOK("servconn", "ping");
    Heard heard;
    KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
    KXL::KXLIteratorPtr it(raw.beginCommand("ping", 0, "servconn"));
    raw.timeout(15, false);
    ASSERT_EQ(raw.async(translatorFor(heard, 1), "")->endCommand(), 0);
    access->transport().deliver();
    // The timer fires after the request was settled. A second outcome would show as an extra error
    // or finish in the list below.
    access->fireTimers();
    EXPECT_EQ(heard.events, (std::vector<std::string>{"start 1", "success 1", "finish 1"}));
}

TEST_F(RequestAgentTest, BrokenLinkReportsADisconnection) {
    agent.on("servconn", "ping", [](const Request&) { return Replies(); });
    Heard heard;
    KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
    KXL::KXLIteratorPtr it(raw.beginCommand("ping", 0, "servconn"));
    ASSERT_EQ(raw.async(translatorFor(heard, 3), "")->endCommand(), 0);
    access->transport().breakLink();
    // A lost link gives -4 where an expired timer gives -2, so a handler can tell the two apart.
    EXPECT_EQ(heard.events, (std::vector<std::string>{"start 3", "error 3 -4", "finish 3"}));
    EXPECT_EQ(KXL::getLastErrorData().text, "connection to KXAgent is lost");
}

TEST_F(RequestAgentTest, AsynchronousChunksAndProgressAreFollowed) {
    agent.on("pager2", "query", [](const Request& r) {
        Replies replies;
        replies.push_back(r.reply("<event><id>op-7</id></event>", KXL::KXL_TYPE_PROGRESS));
        // The list returned by chunksOf lives until the loop ends, so its messages can be moved
        // out one by one.
        for (MessagePtr& chunk : chunksOf(r, kRows, 30, {0, 1, 2})) {
            replies.push_back(std::move(chunk));
        }
        return replies;
    });
    Heard heard;
    // Filled during deliver(), not by the call that hands over the reader, so it must still exist
    // then.
    std::vector<std::string> rows;
    KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
    KXL::KXLIteratorPtr it(raw.beginCommand(1740, 0, "pager2"));
    ASSERT_EQ(raw.async(translatorFor(heard, 8), "")->endCommandWithAnswer(new RowReader(&rows)),
              0);
    // One delivery runs through the progress report and all three chunks. Only the last chunk
    // completes the request, so success is heard once.
    access->transport().deliver();
    EXPECT_EQ(heard.events,
              (std::vector<std::string>{"start 8", "progress 8 op-7", "success 8", "finish 8"}));
    EXPECT_EQ(rows, (std::vector<std::string>{"a", "b"}));
}

TEST_F(RequestAgentTest, AsynchronousRequestWithoutAConnectionIsNotSent) {
    access->asyncAvailable = false;
    KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
    KXL::KXLIteratorPtr it(raw.beginCommand("ping", 0, "servconn"));
    EXPECT_EQ(raw.async(KXL::KXLRequestHandlerSP(), "")->endCommand(), KXL::KXL_REQUEST_NOT_SENT);
    EXPECT_EQ(KXL::getLastErrorData().text, "cannot send request to servconn");

    access->asyncAvailable = true;
    // A connection is available this time, but the transport turns the message down. The caller
    // gets the same code as without a connection.
    access->transport().refuse = true;
    KXL::KXLIteratorPtr again(raw.beginCommand("ping", 0, "servconn"));
    // No second async() is needed: the mode set above stays in the agent's context for later
    // commands.
    EXPECT_EQ(raw.endCommand(), KXL::KXL_REQUEST_NOT_SENT);
}

TEST(RequestHandlerTranslator, UnboundDelegatesIgnoreEveryOutcome) {
    boost::intrusive_ptr<Translator> t(new Translator(
        4, Translator::Delegate(), Translator::ErrorDelegate(), Translator::ProgressDelegate(),
        Translator::Delegate(), Translator::Delegate()));
    // A handler is free to leave out any delegate, so each entry point must cope with an unbound
    // one. Only the ID is left to check afterwards.
    t->handleStart();
    t->handleSuccess();
    t->handleError(3);
    t->handleProgress(KXL::KXLRequestProgressData());
    t->handleTimeout();
    t->handleFinish();
    EXPECT_EQ(t->getID(), 4);
}

TEST(RequestHandlerTranslator, EndingsWithoutAnAnswerReachTheErrorDelegate) {
    Heard heard;
    boost::intrusive_ptr<Translator> t = translatorFor(heard, 6);
    // Four endings without an answer share the error delegate and differ only by code: timeout -2,
    // cancel -3, broken -5, disconnect -4. No start or finish is heard, because the translator
    // passes on just what it is told.
    t->handleTimeout();
    t->handleCancel();
    t->handleBroken();
    t->handleDisconnect();
    EXPECT_EQ(heard.events,
              (std::vector<std::string>{"error 6 -2", "error 6 -3", "error 6 -5", "error 6 -4"}));
}

// --- transactions ----------------------------------------------------------------------

TEST_F(RequestAgentTest, TransactionSendsItsCommandsAsOneRequest) {
    // One scripted reply serves the whole transaction, so both commands are answered by the same
    // message.
    agent.on("sessionm", "logout",
             [](const Request& r) { return one(r.reply("<ok/><count>2</count>")); });
    KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
    ASSERT_EQ(raw.beginTransaction(), 0);
    // A second begin is refused but leaves the open transaction intact, as the commands added
    // below are still sent.
    EXPECT_EQ(raw.beginTransaction(), KXL::KXL_REQUEST_NOT_SENT);
    std::string count;
    for (const char* session : {"A", "B"}) {
        KXL::KXLIteratorPtr it(raw.beginCommand("logout", 0, "sessionm"));
        ASSERT_TRUE(it);
        ASSERT_EQ(it->putValue(std::string(session), "session"), 0);
        // Within a transaction 0 means that the command was added, not that it was answered. The
        // reader runs on the reply that endTransaction brings, so `count` must live until then.
        EXPECT_EQ(raw.endCommandWithAnswer(new TextReader("count", &count)), 0);
    }
    EXPECT_EQ(agent.count(), 0u) << "nothing goes out before the transaction ends";
    boost::intrusive_ptr<RecordingHandler> handler(new RecordingHandler);
    EXPECT_EQ(raw.endTransaction(handler), 0);
    ASSERT_EQ(agent.count(), 1u);
    // Both commands sit side by side under the one /data, in the order in which they were added.
    EXPECT_EQ(valuesAt(agent.last(), "/data", "logout", "session"),
              (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(count, "2");
    // The handler hears the transaction as a single request, with one start and one finish rather
    // than a pair for each command.
    EXPECT_EQ(handler->events, (std::vector<std::string>{"start", "success", "finish"}));
    // Ending closes the transaction, so ending again is refused and sends nothing.
    EXPECT_EQ(raw.endTransaction(handler), KXL::KXL_REQUEST_NOT_SENT);
}

TEST_F(RequestAgentTest, EmptyTransactionSendsNothing) {
    KXL::KXLRawRequestAgent raw(KXL::KXLEID::EID_INVALID, access);
    ASSERT_EQ(raw.beginTransaction(), 0);
    // Ending a transaction without commands reports KXL_REQUEST_NOT_SENT rather than success, so
    // the caller learns that no request went out.
    EXPECT_EQ(raw.endTransaction(KXL::KXLRequestHandlerSP()), KXL::KXL_REQUEST_NOT_SENT);
    EXPECT_EQ(agent.count(), 0u);
}
