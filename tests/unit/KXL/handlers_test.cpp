// Callback interfaces of the loop and the small transport classes:
// delegates, request handler defaults, multi-step requests, the
// single-transport accesser, pipe defaults, synchronous connections and the
// access checker.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KXLAgents/KXLRequestContext.h"
#include "KXLConnection/KXLAccessChecker.h"
#include "KXLConnection/KXLAccessProvider.h"
#include "KXLConnection/KXLAccesser.h"
#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLControl/KXLComplexRequestHandler.h"
#include "KXLControl/KXLDelegate.h"
#include "support/kxl_test_support.h"

using namespace KXL;
using namespace kxl_test;

namespace {

// --- delegates ------------------------------------------------------------------------------

int add_to(void* object, int value) {
    return *static_cast<int*>(object) + value;
}

TEST(KxlDelegateTest, UnboundDoesNothingBoundCallsItsStub) {
    KXLDelegate1FreeThreaded<int, int> unbound;
    EXPECT_FALSE(unbound.isBound());
    EXPECT_EQ(unbound(5), 0);
    int base = 40;
    // The delegate stores the address of base, not a copy, so base must outlive it. The call
    // passes that address and the argument to add_to: 40 + 2 = 42.
    auto bound = KXLDelegate1FreeThreaded<int, int>::fromStub(&base, &add_to);
    EXPECT_TRUE(bound.isBound());
    EXPECT_EQ(bound(2), 42);
    EXPECT_EQ(bound.object(), &base);
}

// --- request handler defaults ---------------------------------------------------------------

class ErrorRecorder : public KXLRequestHandlerPrototype {
public:
    void handleSuccess() override { ++successes; }
    // The inherited timeout, cancel, disconnect and broken handlers stay as they are and end up
    // here, which lets a test read their codes.
    void handleError(int code) override { errors.push_back(code); }
    int successes = 0;
    std::vector<int> errors;
};

TEST(KxlRequestHandlerTest, EndingsReportTheirCodesThroughDefaultHandleError) {
    struct Case {
        void (KXLRequestHandlerPrototype::*ending)();
        int code;
    };
    const Case cases[] = {
        {&KXLRequestHandlerPrototype::handleTimeout, -2},
        {&KXLRequestHandlerPrototype::handleCancel, -3},
        {&KXLRequestHandlerPrototype::handleDisconnect, -4},
        {&KXLRequestHandlerPrototype::handleBroken, -5},
    };
    for (const Case& c : cases) {
        // A new recorder for each ending: the comparison is with a list of exactly one code, which
        // also catches an ending that reports twice.
        boost::intrusive_ptr<ErrorRecorder> h(new ErrorRecorder);
        (h.get()->*c.ending)();
        EXPECT_EQ(h->errors, std::vector<int>{c.code});
    }
    boost::intrusive_ptr<ErrorRecorder> h(new ErrorRecorder);
    EXPECT_EQ(h->doCancel(h), 1);
    h->handleStart();
    h->handleFinish();
    h->handleProgress(KXLRequestProgressData("x"));
    EXPECT_TRUE(h->errors.empty());
}

TEST(KxlRequestHandlerTest, ErrorDataKeepsCodeAndText) {
    KXLRequestErrorData a(101, "connection to KXAgent is lost");
    KXLRequestErrorData b;
    EXPECT_EQ(b.code, 0);
    b = a;
    EXPECT_EQ(b, a);
}

TEST(KxlRequestHandlerTest, KeepsTheContextOfItsRequestUntilToldToDropIt) {
    boost::intrusive_ptr<ErrorRecorder> recorder(new ErrorRecorder);
    KXLRequestHandlerSP handler(recorder);
    EXPECT_FALSE(handler->getContext());
    KXLRequestContextSP context(new KXLRequestContextPrototype);
    context->session = "S1";
    // Once setContext has run, handler and context refer to each other. The handler's share keeps
    // the context alive until setContext is called with an empty pointer, which is why the last
    // step of the test matters.
    context->handler = handler;
    handler->setContext(context);
    ASSERT_EQ(handler->getContext(), context);
    EXPECT_EQ(handler->getContext()->session, "S1");
    EXPECT_EQ(context->refCount(), 2);
    handler->setContext(KXLRequestContextSP());
    EXPECT_FALSE(handler->getContext());
    EXPECT_EQ(context->refCount(), 1) << "the handler let go of the context";
}

// --- multi-step requests -----------------------------------------------------------------------

// The shared data of a chain: scripted step results and a log of calls.
class Script : public virtual KXLRefCounter {
public:
    std::map<std::string, std::vector<int>> results;  // per step, in call order
    std::vector<std::string> calls;
};

// The name is a template argument because the stub's object pointer is null here and can't carry
// it. Each name makes its own function, so one body serves three steps.
template <const char* Name>
int scripted_step(void*, KXLComplexRequestHandlerSP handler) {
    auto* script = dynamic_cast<Script*>(handler->getData().get());
    script->calls.push_back(Name);
    // operator[] creates an empty list for a step without a script, and an empty list means
    // KXL_STEP_DONE. Results are used up from the front: {KXL_STEP_WAIT_MORE, KXL_STEP_DONE} gives
    // the first on one call, the second on the next and KXL_STEP_DONE from then on.
    std::vector<int>& r = script->results[Name];
    int result = r.empty() ? KXL_STEP_DONE : r.front();
    if (!r.empty())
        r.erase(r.begin());
    // The error must be set before the step returns, because the chain runs the error step on this
    // result and that step reads the text.
    if (result == KXL_STEP_FAILED)
        handler->setLastUserError(KXLRequestErrorData(1, std::string("cannot send ") + Name));
    return result;
}

int error_step(void*, KXLComplexRequestHandlerSP handler) {
    auto* script = dynamic_cast<Script*>(handler->getData().get());
    script->calls.push_back("error:" + handler->getLastUserError().text);
    return KXL_STEP_ERROR_REPORTED;
}

constexpr char kFirst[] = "first";
constexpr char kSecond[] = "second";
constexpr char kThird[] = "third";

class KxlComplexRequestTest : public ::testing::Test {
protected:
    // Builds the chain on the script member as it stands at the time of the call, so a test that
    // swaps the member must do it first. Results can be filled in until the steps run, since the
    // chain and the test share one Script.
    KXLComplexRequestHandlerSP chain() {
        KXLComplexRequestHandlerSP h(new KXLComplexRequestHandler(
            KXLRequestHandlerAgentSP(), script,
            KXLDelegate1<int, KXLComplexRequestHandlerSP>::fromStub(nullptr, &error_step)));
        typedef KXLComplexRequestHandler::StepDelegate D;
        h->addStepInfo({kFirst, 8, D::fromStub(nullptr, &scripted_step<kFirst>)});
        h->addStepInfo({kSecond, 8, D::fromStub(nullptr, &scripted_step<kSecond>)});
        h->addStepInfo({kThird, 8, D::fromStub(nullptr, &scripted_step<kThird>)});
        return h;
    }

    boost::intrusive_ptr<Script> script{new Script};
};

TEST_F(KxlComplexRequestTest, DoneStepsRunStraightThrough) {
    KXLComplexRequestHandlerSP h = chain();
    EXPECT_EQ(h->start(), 0);
    EXPECT_EQ(script->calls, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_TRUE(h->isFinished());
    EXPECT_EQ(h->start(), -1) << "a chain runs once";
}

// start runs "first", which returns KXL_STEP_SENT, and the chain moves on to "second" without
// calling it. The first answer calls "second", which returns KXL_STEP_WAIT_MORE and stays current.
// The next answer calls it again, gets KXL_STEP_DONE and goes straight on to "third", whose empty
// script means done.
TEST_F(KxlComplexRequestTest, SentStepWaitsAndTheNextStepCountsTheAnswers) {
    script->results[kFirst] = {KXL_STEP_SENT};
    script->results[kSecond] = {KXL_STEP_WAIT_MORE, KXL_STEP_DONE};
    KXLComplexRequestHandlerSP h = chain();
    h->start();
    EXPECT_EQ(script->calls, std::vector<std::string>{"first"});
    EXPECT_TRUE(h->isWaiting());
    EXPECT_EQ(h->currentStepName(), "second");
    h->handleSuccess();  // first answer: more outstanding
    EXPECT_EQ(script->calls, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(h->isFinished());
    h->handleSuccess();  // last answer
    EXPECT_EQ(script->calls, (std::vector<std::string>{"first", "second", "second", "third"}));
    EXPECT_TRUE(h->isFinished());
    h->handleSuccess();
    EXPECT_EQ(script->calls.size(), 4u) << "answers after the end are ignored";
}

TEST_F(KxlComplexRequestTest, FailedStepRunsTheErrorStepWithItsError) {
    script->results[kSecond] = {KXL_STEP_FAILED};
    KXLComplexRequestHandlerSP h = chain();
    h->start();
    // "third" is missing from the log: a failure ends the chain, with the error step in place of
    // the remaining steps.
    EXPECT_EQ(script->calls,
              (std::vector<std::string>{"first", "second", "error:cannot send second"}));
    EXPECT_TRUE(h->isFinished());
    EXPECT_EQ(h->getLastUserError().code, 1);
}

TEST_F(KxlComplexRequestTest, RequestErrorWhileWaitingRunsTheErrorStep) {
    script->results[kFirst] = {KXL_STEP_SENT};
    KXLComplexRequestHandlerSP h = chain();
    h->start();
    // Nothing has set a user error yet, so the timeout's code -2 becomes the last one.
    h->handleTimeout();
    ASSERT_EQ(script->calls.size(), 2u);
    EXPECT_EQ(h->getLastUserError().code, -2);
    EXPECT_EQ(script->calls[1].rfind("error:", 0), 0u);
    // A user error set by a step is not replaced.
    boost::intrusive_ptr<Script> again(new Script);
    script = again;
    script->results[kFirst] = {KXL_STEP_SENT};
    KXLComplexRequestHandlerSP h2 = chain();
    h2->start();
    h2->setLastUserError(KXLRequestErrorData(101, "connection to KXAgent is lost"));
    h2->handleError(-4);
    EXPECT_EQ(script->calls.back(), "error:connection to KXAgent is lost");
}

// --- accessers and pipes ------------------------------------------------------------------------

// A transport that keeps what it is sent, with the time limit.
class KeepingTransport : public KXLTransportPrototype {
public:
    // Notes the limit as it reaches the transport, after the accesser has had its chance to
    // replace it. The base then does the sending, which ends in transmit below.
    bool send(KXLMessage* m, int limit) override {
        limits.push_back(limit);
        return KXLTransportPrototype::send(m, limit);
    }
    std::vector<MessagePtr> sent;
    std::vector<int> limits;

protected:
    bool transmit(KXLMessage* m, const KXLTaskHandlerSP&) override {
        sent.emplace_back(m);
        return true;
    }
    void close(int code) override { linkLost(code); }
};

TEST(KxlAccesserTest, WithoutTransportMessagesAreDestroyedAndRefused) {
    KXLAccesserOnceSP accesser(
        new KXLAccesserOncePrototype(KXLOperatorSP(), KXLOpFactorySP(), false));
    // The test holds no pointer to the message after this: send takes it over even when it returns
    // false.
    EXPECT_FALSE(accesser->send(makeMessage("x", "", 0, "1"), -1));
    EXPECT_EQ(accesser->receive(), nullptr);
    EXPECT_EQ(accesser->getID(), "");
    EXPECT_EQ(accesser->getDefaultTimeLimit(), 0);
    EXPECT_EQ(accesser->sendDisconnects(), 1);
    EXPECT_EQ(accesser->stopReading(), -1);
    EXPECT_EQ(accesser->recalculatePriority(1, 2), 0);
    // The ID lives in the accesser, so it can be set and read without a transport.
    accesser->setID("webclient1");
    EXPECT_EQ(accesser->getID(), "webclient1");
}

TEST(KxlAccesserTest, DefaultTimeLimitStandsInForMinusOne) {
    boost::intrusive_ptr<KeepingTransport> transport(new KeepingTransport);
    KXLAccesserOnceSP accesser(new KXLAccesserOncePrototype(transport, KXLOperatorSP()));
    EXPECT_TRUE(accesser->send(makeMessage("x", "", 0, "1"), -1));
    EXPECT_TRUE(accesser->send(makeMessage("x", "", 0, "2"), 15));
    // The accesser turned -1 into its default limit, 0 here, before the transport saw it; the
    // explicit 15 went through unchanged.
    EXPECT_EQ(transport->limits, (std::vector<int>{0, 15}));
    EXPECT_EQ(transport->sent.size(), 2u);
}

TEST(KxlPipeDefaultsTest, PlainAndIOPipes) {
    boost::intrusive_ptr<KeepingTransport> plain(new KeepingTransport);
    EXPECT_TRUE(plain->isConnected());
    EXPECT_EQ(plain->startRawRead(KXLTaskHandlerSP()), -1);
    EXPECT_EQ(plain->startRawWrite(KXLTaskHandlerSP(), "x", 1), -1);
    boost::intrusive_ptr<KXLEventLoopPipePrototype> io(new KXLEventLoopPipePrototype);
    EXPECT_FALSE(io->isConnected());
    io->setConnected(true);
    EXPECT_TRUE(io->isConnected());
    // The qualified name bypasses virtual dispatch, so this runs the base connect, which refuses
    // with -1, and not an override.
    EXPECT_EQ(io->KXLIOPipePrototype::connect(KXLConnectivityInfo("x", "y", 0)), -1);
    EXPECT_EQ(io->stopReading(), 0);
    EXPECT_TRUE(io->isReadingStopped());
    EXPECT_EQ(io->startReading(), 0);
    EXPECT_FALSE(io->isReadingStopped());
}

// --- synchronous connections
// ----------------------------------------------------------------------

// Reads from a script of messages; sends into a list.
class ScriptedConnection : public KXLSyncConnectionPrototype {
public:
    // id works in both directions: an empty one is filled in for the caller, a given one is kept
    // and put on the message.
    int send(KXLMessage* m, std::string& id) override {
        if (id.empty())
            id = "generated";
        m->setID(id);
        sent.emplace_back(m);
        return 0;
    }
    // Moves one message from the script into the connection's queue. The -1 for an empty script is
    // what ends a wait for an ID that never comes.
    int readMessage() override {
        if (incoming.empty())
            return -1;
        KXLMessage* m = incoming.front();
        incoming.erase(incoming.begin());
        return queueMessage(m);
    }
    std::vector<MessagePtr> sent;
    // Plain pointers: a message is handed to the connection only when readMessage queues it, so a
    // test should read all it puts here.
    std::vector<KXLMessage*> incoming;
};

TEST(KxlSyncConnectionTest, WaitReadsUntilItsIDAndKeepsTheRest) {
    boost::intrusive_ptr<ScriptedConnection> c(new ScriptedConnection);
    std::string id;
    EXPECT_EQ(c->post(makeMessage("agent", "me", 2, ""), id), 0);
    EXPECT_EQ(id, "generated");
    c->incoming = {makeMessage("me", "", 0, "early"), makeMessage("me", "", 0, "generated"),
                   makeMessage("me", "", 0, "later")};
    // Reads "early", which is set aside, then "generated", and stops there, so "later" is still
    // unread.
    MessagePtr reply(c->waitForMsg("generated"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(idOf(reply.get()), "generated");
    EXPECT_EQ(c->handleMsg("early"), 1) << "a message read on the way is kept";
    MessagePtr early(c->waitForMsg("early"));
    ASSERT_TRUE(early);
    // The check above left the message in place; waitForMsg took it out, so the answer turns from
    // 1 to 0.
    EXPECT_EQ(c->handleMsg("early"), 0);
    // This wait reads "later" on its way to the end of the script, so the first forgetMsg below
    // finds it and the second doesn't.
    EXPECT_EQ(c->waitForMsg("missing"), nullptr) << "nothing more can be read";
    EXPECT_EQ(c->forgetMsg("later", 0), 0);
    EXPECT_EQ(c->forgetMsg("later", 0), -1);
    c->incoming = {makeMessage("me", "", 0, "kept")};
    c->readMessage();  // destroyed with the connection
    EXPECT_FALSE(c->isConnected());
    c->setConnected(true);
    EXPECT_TRUE(c->isConnected());
}

TEST(KxlAccessTest, BaseAccessHasNothingToGive) {
    boost::intrusive_ptr<KXLAccessPrototype> access(new KXLAccessPrototype);
    EXPECT_EQ(access->getAccess().get(), access.get());
    EXPECT_EQ(access->getRootEID(), KXLEID());
    EXPECT_FALSE(access->getAsyncConnection());
    EXPECT_FALSE(access->getSyncConnection(KXLEID(), ""));
    EXPECT_EQ(access->getConnectionInfo().getPipeType(), "");
    EXPECT_EQ(access->addTimeoutHandler(KXLTimeoutHandlerSP()), -1);
}

// --- access checking
// -------------------------------------------------------------------------------

class GrantingChecker : public KXLAccessChecker {
public:
    // accessCheck ends up here; 0 grants, and the arguments aren't looked at.
    int accessCheckInternal(const KXLEIDList&, const std::vector<int>&) override { return 0; }
};

class GrantingFactory : public KXLAccessCheckerDataFactory {
public:
    boost::shared_ptr<KXLAccessChecker> createNew() override {
        return boost::shared_ptr<KXLAccessChecker>(new GrantingChecker);
    }
};

TEST(KxlAccessCheckerTest, DefaultRefusesWithFiveAnInstalledFactoryDecides) {
    // m_factory is static and outlives the test. It is cleared first so that the built-in refusal
    // is what gets tested, and cleared last so that the granting factory doesn't reach later tests
    // in the process.
    KXLAccessCheckerDataFactory::m_factory.reset();
    auto checker = KXLAccessCheckerDataFactory::instance().createNew();
    EXPECT_EQ(checker->accessCheck(KXLEIDList(), {23}), 5);
    KXLAccessCheckerDataFactory::m_factory.reset(new GrantingFactory);
    EXPECT_EQ(KXLAccessCheckerDataFactory::instance().createNew()->accessCheck(KXLEIDList(), {23}),
              0);
    KXLAccessCheckerDataFactory::m_factory.reset();
}

}  // namespace
