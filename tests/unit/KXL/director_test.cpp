// The director: routing by target, host and subscription, the default for
// undeliverable messages, notify, director commands, in-process operators
// (the link the agent-link operator relies on), local accesses, clients
// over the listener, and disconnections.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KXLConnection/KXLListener.h"
#include "KXLConnection/KXLPipeFactory.h"
#include "KXLControl/KXLDirector.h"
#include "KXLControl/KXLIteratorWalk.h"
#include "KXLControl/KXLOpFactory.h"
#include "support/kxl_test_support.h"
#include "support/test_support.h"
#include "KXL/director_support.h"

using namespace KXL;
using namespace kxl_test;
using namespace std::chrono_literals;

namespace {

using namespace kxl_director_test;

TEST_F(KxlDirectorTest, SingleOperatorServesInTheDirectorsProcess) {
    // The fixture has already started the operators, and each must have been initialised exactly
    // once.
    EXPECT_EQ(local->inits, 1);
    ASSERT_TRUE(local->getAccesser());
    EXPECT_EQ(local->getAccesser()->getID(), "kxltest_local");
    // The operator lives in this process, but its link still works through the event loop:
    // handleIncoming only queues the request, and the answer arrives while until runs the loop.
    director->handleIncoming(makeMessage("kxltest_local", "client1", 2, "q", "echo", "hi"),
                             clients[0]);
    EXPECT_TRUE(clients[0]->received.empty()) << "delivery goes through the loop";
    ASSERT_TRUE(until([&] { return !clients[0]->received.empty(); }));
    ASSERT_EQ(clients[0]->received.size(), 1u);
    EXPECT_EQ(valueAt(clients[0]->received[0].get(), "/data/text"), "hi");
    EXPECT_EQ(idOf(clients[0]->received[0].get()), "q");
}

// Of the three messages the second has type 0 and expects no answer, so it is dropped silently.
// The other two are answered within handleIncoming itself, so the loop need not run here.
TEST_F(KxlDirectorTest, UndeliverableRequestIsAnsweredWithCodeTwo) {
    director->handleIncoming(makeMessage("nobody", "client1", 2, "u1"), clients[0]);
    director->handleIncoming(makeMessage("nobody", "client1", 0, "u2"), clients[0]);
    director->handleIncoming(makeMessage("", "client1", 2, "u3"), clients[0]);
    ASSERT_EQ(clients[0]->received.size(), 2u) << "only requests that ask for a reply";
    KXLMessage* reply = clients[0]->received[0].get();
    EXPECT_EQ(idOf(reply), "u1");
    EXPECT_EQ(intAt(reply, "/data/error/code"), KXL_ERR_UNDELIVERABLE);
    EXPECT_EQ(valueAt(reply, "/data/error/text"), "message cannot be delivered: nobody");
    EXPECT_EQ(idOf(clients[0]->received[1].get()), "u3");
}

TEST_F(KxlDirectorTest, EveryTargetGetsItsOwnCopy) {
    KXLMessage* m = makeMessage("client1", "tester", 0, "both", "note", "original");
    // With two targets the director has to deliver the message twice. If both clients got the same
    // object, the change made below through the first one would show up in the second.
    m->addTarget("client2");
    director->handleIncoming(m, KXLAccesserSP());
    ASSERT_EQ(clients[0]->received.size(), 1u);
    ASSERT_EQ(clients[1]->received.size(), 1u);
    KXL::KXLIteratorPtr it(clients[0]->received[0]->newIterator());
    it->putValue("changed", "/data/note/text");
    EXPECT_EQ(valueAt(clients[1]->received[0].get(), "/data/note/text"), "original");
}

TEST_F(KxlDirectorTest, SubscribersReceiveEventsAddressedToTheirName) {
    director->addSubscriber("progress.event", clients[0]);
    // The repeated subscription must not lead to a second delivery; the count of 1 at the end of
    // the test proves it.
    director->addSubscriber("progress.event", clients[0]);  // once is enough
    // A client subscribes with the director's command.
    KXLMessage* subscribe = makeMessage("kxltest_director", "client2", 2, "s1", "subscribe");
    KXL::KXLIteratorPtr it(subscribe->newIterator());
    it->seek("/data/subscribe");
    it->newChild(1026);
    it->putValue("progress.event", "");
    // The iterator is released first, so that it cannot outlive the message it points into once
    // the director has that.
    it.reset();
    director->handleIncoming(subscribe, clients[1]);
    ASSERT_EQ(clients[1]->received.size(), 1u);
    EXPECT_TRUE(hasElement(clients[1]->received[0].get(), "/data/ok"));

    // No accesser has this name; the message reaches its receivers through the subscriptions
    // alone. The second client then has two messages, the answer to its command and the event.
    director->handleIncoming(makeMessage("progress.event", "agent", 0, "ev"), KXLAccesserSP());
    EXPECT_EQ(clients[0]->received.size(), 1u);
    EXPECT_EQ(clients[1]->received.size(), 2u);
}

TEST_F(KxlDirectorTest, DirectorCommands) {
    director->handleIncoming(makeMessage("kxltest_director", "client1", 2, "v", "getVersion"),
                             clients[0]);
    director->handleIncoming(makeMessage("kxltest_director", "client1", 2, "c", "connect"),
                             clients[0]);
    director->handleIncoming(makeMessage("kxltest_director", "client1", 2, "p", "ping"),
                             clients[0]);
    // The answers are there without running the loop and in the order of the requests, so they are
    // checked by index.
    ASSERT_EQ(clients[0]->received.size(), 3u);
    EXPECT_EQ(intAt(clients[0]->received[0].get(), "/data/version"), 40500);
    EXPECT_EQ(intAt(clients[0]->received[1].get(), "/data/error/code"), KXL_ERR_UNSUPPORTED)
        << "a withheld command";
    EXPECT_TRUE(hasElement(clients[0]->received[2].get(), "/data/ok"));
}

// The answer goes to the origin of the failed message, and its text names the receiver passed as
// the third argument. A message of type 0 gets no answer, whatever the code.
TEST_F(KxlDirectorTest, NotifyAnswersTheRequesterWithTheCode) {
    director->notify(makeMessage("xslt", "client1", 2, "n1"), KXL_ERR_TIMEOUT, "xslt");
    director->notify(makeMessage("xslt", "client1", 0, "n2"), KXL_ERR_DIED, "xslt");
    ASSERT_EQ(clients[0]->received.size(), 1u);
    KXLMessage* reply = clients[0]->received[0].get();
    EXPECT_EQ(idOf(reply), "n1");
    EXPECT_EQ(intAt(reply, "/data/error/code"), KXL_ERR_TIMEOUT);
    EXPECT_EQ(valueAt(reply, "/data/error/text"),
              "processing of the request by xslt has timed out");
}

// A director that sends every message for another host to its agent accesser.
class RemoteDirector : public KXLDirectorPrototype {
public:
    using KXLDirectorPrototype::KXLDirectorPrototype;
    // Called to choose the accesser for another host; the host is recorded and the same agent is
    // returned each time.
    KXLAccesserSP remoteMessage(KXLMessage*, KXLAccesserSP, const std::string& host,
                                const KXLConnectionInfo&) override {
        hosts.push_back(host);
        return agent;
    }
    // Enters the host in the director's map with default connection data.
    void addHost(const std::string& host) { m_hostMap[host] = KXLConnectionInfo(); }
    KXLAccesserSP agent;
    std::vector<std::string> hosts;
};

TEST_F(KxlDirectorTest, MessagesForAnotherHostGoToRemoteMessage) {
    director->stopOperators();
    auto* remote = new RemoteDirector("kxltest_director", loop, nullptr);
    // makeDirector appends its clients, so without this clients[0] would still belong to the first
    // director.
    clients.clear();
    makeDirector(remote);
    ClientSP agent(new ClientAccesser("agent"));
    remote->agent = agent;
    // Registered with a capital letter, while the messages below say "node-7", so the lookup must
    // ignore case.
    remote->addHost("Node-7");
    KXLMessage* m = makeMessage("client1", "client2", 0, "far");
    KXL::KXLIteratorPtr it(m->newIterator());
    it->putValue("node-7", "/dst/host");
    it.reset();
    // client1 is known to this director, yet the host in the message takes precedence and sends it
    // to the agent.
    director->handleIncoming(m, clients[1]);
    ASSERT_EQ(agent->received.size(), 1u) << "host names compare without case";
    EXPECT_TRUE(clients[0]->received.empty());
    // Coming from that accesser, it is not sent back: the target takes it.
    KXLMessage* back = makeMessage("client1", "agent", 0, "back");
    it.reset(back->newIterator());
    it->putValue("node-7", "/dst/host");
    it.reset();
    // This time the sender is the very accesser that remoteMessage returns. Sending it there again
    // would bounce the message between the hosts, so the director delivers it to its own client1.
    director->handleIncoming(back, agent);
    EXPECT_EQ(agent->received.size(), 1u);
    EXPECT_EQ(clients[0]->received.size(), 1u);
}

TEST_F(KxlDirectorTest, DisconnectRemovesTheAccesserAndTellsTheOperators) {
    director->addSubscriber("events", clients[0]);
    // Disconnecting must also drop the client's subscriptions, or events would go on to an
    // accesser that has left. Its subscription was the only one, so the map ends up empty.
    director->disconnect(clients[0]);
    EXPECT_FALSE(director->findAccesser("client1"));
    EXPECT_TRUE(director->getSubscriberMap().empty());
    EXPECT_EQ(local->disconnected, std::vector<std::string>{"client1"});
}

TEST_F(KxlDirectorTest, OperatorLinkCarriesPostsSubscriptionsAndForwarding) {
    KXLAccesserSP linkAccesser = director->findAccesser("kxltest_link");
    // This is the director's end of the link; the operator subscribed to its own name on the other
    // end in init. The cast is needed because post and subscribe are called on the transport
    // class, not on its base.
    auto* pipe = dynamic_cast<KXLTransportPrototype*>(linkAccesser->getFreeTransport().get());
    ASSERT_NE(pipe, nullptr);

    // A command posted by the director reaches the operator's subscription,
    // and its reply comes back to the director's handler by ID.
    RecorderSP pingHandler(new Recorder);
    // The ID is chosen by the caller here, and forgetMsg below finds the request under it.
    std::string id = "42";
    // The command passes through the operator's Commands handler, which answers with genReply and
    // sends the reply back over the same link; there it is matched to pingHandler by the request's
    // ID.
    ASSERT_EQ(pipe->post(makeMessage("kxltest_link", "kxltest_director", 2, "", "ping"),
                         pingHandler, &id),
              0);
    ASSERT_TRUE(until([&] { return !pingHandler->messages.empty(); }));
    ASSERT_EQ(pingHandler->messages.size(), 1u);
    EXPECT_TRUE(hasElement(pingHandler->messages[0].get(), "/data/ok"));
    EXPECT_EQ(pipe->forgetMsg("42", 0), 0) << "the request stays pending until forgotten";

    // The director's subscription on its side takes the operator's notices.
    RecorderSP notices(new Recorder);
    pipe->subscribe("config.notice", notices);
    // Sent from the operator's end. The director's end has a subscription for this name, so the
    // message goes to notices instead of being routed.
    link->getAccesser()->send(makeMessage("config.notice", "kxltest_link", 0, "n"), -1);
    // Anything else the operator sends is routed by the director.
    link->getAccesser()->send(makeMessage("client2", "kxltest_link", 0, "fwd"), -1);
    // And what the director sends that is not a command goes to handleIncoming.
    linkAccesser->send(makeMessage("agent", "client1", 2, "to-agent"), -1);
    // The three messages take different ways, so the test waits for all of them and assumes no
    // order of arrival.
    ASSERT_TRUE(until([&] {
        return !notices->messages.empty() && !clients[1]->received.empty() &&
               !link->received.empty();
    })) << "notices "
        << notices->messages.size() << ", client2 " << clients[1]->received.size() << ", operator "
        << link->received.size();
    // until also runs whatever is still ready after the condition holds, so a message delivered
    // twice would raise these counts.
    EXPECT_EQ(notices->messages.size(), 1u);
    ASSERT_EQ(clients[1]->received.size(), 1u);
    EXPECT_EQ(idOf(clients[1]->received[0].get()), "fwd");
    ASSERT_EQ(link->received.size(), 1u);
    EXPECT_EQ(idOf(link->received[0].get()), "to-agent");
    // The operator must be given its own accesser as the sender, the one it would use to answer.
    EXPECT_EQ(link->fromDirectorSide, std::vector<bool>{true});
}

TEST_F(KxlDirectorTest, LocalAccessPostsRequestsAndRunsTimers) {
    KXLAccessSP access = local->getLocalAccess();
    KXLAsyncConnectionSP connection = access->getAsyncConnection();
    ASSERT_TRUE(connection);
    RecorderSP answers(new Recorder);
    std::string id;
    // The ID starts out empty and is filled in by post, unlike the preset one in the link test;
    // forgetMsg needs it later.
    ASSERT_EQ(connection->post(makeMessage("client1", "kxltest_local", 2, ""), answers, &id), 0);
    ASSERT_TRUE(until([&] { return !clients[0]->received.empty(); }));
    ASSERT_EQ(clients[0]->received.size(), 1u);
    // The client's part is played by hand: the reply is generated from the request it received and
    // given to the director, which returns it to the operator's connection and so to the answers
    // handler.
    KXLMessage* reply = clients[0]->received[0]->genReply("client1");
    director->handleIncoming(reply, clients[0]);
    ASSERT_TRUE(until([&] { return !answers->messages.empty(); }));
    EXPECT_EQ(answers->messages.size(), 1u);
    // As on the link, an answer does not end the request; it stays registered until it is
    // forgotten.
    EXPECT_EQ(connection->forgetMsg(id, 0), 0);

    struct Flag : KXLTimeoutHandlerPrototype {
        void timeoutEvent(long, unsigned) override { fired = true; }
        bool fired = false;
    };
    // The test keeps its own reference, so fired can still be read after the timer has run.
    boost::intrusive_ptr<Flag> timer(new Flag);
    // The delay is set before the handler is added.
    timer->setDelay(5ms);
    ASSERT_EQ(access->addTimeoutHandler(timer), 0);
    EXPECT_TRUE(until([&] { return timer->fired; }));
}

TEST_F(KxlDirectorTest, StoppingEndsTheOperatorLinks) {
    // Held here because the operator gives up its accesser when the link ends. The reference keeps
    // the object alive for the address comparison and the last send.
    KXLAccesserSP peer = local->getAccesser();
    director->stopOperators();
    // The operator learns of the end through its disconnect method, which is called from the loop
    // and not within stopOperators, so the test has to wait for it.
    ASSERT_TRUE(until([&] { return !local->lostAccessers.empty(); }));
    ASSERT_EQ(local->lostAccessers.size(), 1u);
    EXPECT_EQ(local->lostAccessers[0], peer.get());
    // After the link has ended, send reports failure by returning false.
    EXPECT_FALSE(peer->send(makeMessage("x", "", 0, "after"), -1));
    EXPECT_FALSE(local->getAccesser()) << "the operator lets go of its side of the link";
}

// A director with a local-socket listener; clients get the base names.
class ListeningDirector : public KXLDirectorPrototype {
public:
    ListeningDirector(const KXLEventLoopSP& loop, std::string path)
        : KXLDirectorPrototype("kxltest_director", loop, nullptr), m_path(std::move(path)) {}

    // The delegate calls a plain function with an untyped object pointer. This one restores the
    // type and passes the new connection on to newClient.
    static int newClientStub(void* self, KXLEventLoopPipeSP pipe) {
        return static_cast<ListeningDirector*>(self)->newClient(pipe);
    }

    int initListeners() override {
        KXLListenerSP listener = getPipeFactory().createListener("NamedPipe");
        // The delegate is set before listening starts, so that no client can connect without a
        // receiver for its pipe.
        listener->advice(KXLGenericListenerPrototype::NewClientDelegate::fromStub(
            this, &ListeningDirector::newClientStub));
        KXLConnectivityInfo info("NamedPipe", m_path, 0);
        // On failure the method returns before the map is touched, so m_listenerMap holds only
        // listeners that are really listening.
        if (listener->listen(info, getEventLoop()) != 0)
            return -1;
        m_listenerMap["NamedPipe"] = listener_t(listener, info, KXLConnectivityInfo());
        return 0;
    }

private:
    std::string m_path;
};

TEST_F(KxlDirectorTest, ClientsOverTheListener) {
    // A directory of its own keeps the socket's path from clashing with other runs.
    const test_support::TempDir dir("kxl-director");
    ASSERT_FALSE(dir.path().empty()) << std::strerror(errno);
    const std::string path = dir.file("web.sock");
    // The fixture's first director is stopped and its clients are dropped before the listening one
    // takes its place.
    director->stopOperators();
    clients.clear();
    auto* listening = new ListeningDirector(loop, path);
    makeDirector(listening);
    ASSERT_EQ(director->initListeners(), 0);

    KXLEventLoopPipeSP client = getPipeFactory().create("NamedPipe");
    ASSERT_EQ(client->connect(KXLConnectivityInfo("NamedPipe", path, 0)), 0);
    RecorderSP answers(new Recorder);
    // The handler is in place before the pipe joins the loop, so the first message to arrive
    // already finds it.
    client->setDefaultHandler(answers);
    client->initialize(loop);
    ASSERT_TRUE(until([&] { return director->findAccesser("client1") != nullptr; }));

    client->send(makeMessage("kxltest_local", "", 2, "w1", "echo", "over the socket"), -1);
    // Both ends of the socket run on the same loop, so this one wait drives the client's sending,
    // the operator's work and the answer's way back.
    ASSERT_TRUE(until([&] { return !answers->messages.empty(); }));
    ASSERT_EQ(answers->messages.size(), 1u);
    EXPECT_EQ(valueAt(answers->messages[0].get(), "/data/text"), "over the socket");
    EXPECT_EQ(answers->messages[0]->getTarget(), "client1")
        << "a request without origin is answered under the client's name";

    // The client closes only its own end. The director notices while the loop runs, removes the
    // accesser and tells the operators, just as after a direct call of disconnect.
    client->forceClose();
    EXPECT_TRUE(until([&] { return director->findAccesser("client1") == nullptr; }))
        << "a closed client leaves the routing map";
    EXPECT_EQ(local->disconnected, std::vector<std::string>{"client1"});
    // Released inside the test, while the temporary directory with the socket still exists; dir is
    // destroyed before TearDown runs, which copes with an empty director.
    director.reset();
}

}  // namespace
