// KXCPSyncAccess, KXCPSyncConnection and KXCPFakeAccesser over a real
// worker link: an operator whose accesser is an unbound socket pipe (as in a
// worker process), with the test playing the director at the other end of
// the socketpair.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/KXCPSyncAccess.h"
#include "KXLCache/KXLSharedCache.h"
#include "KXLAgents/KXLRawRequestAgent.h"
#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLConnection/KXLLocalLink.h"
#include "KXLControl/KXLOperator.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "support/kxl_test_support.h"
#include "support/test_support.h"
#include "KXL/thread_clock.h"
#include "KXLCore/vLog.h"

namespace {

namespace fs = std::filesystem;
using kxl_test::makeMessage;
using kxl_test::MessagePtr;
using kxl_test::valueAt;
using kxl_test::wireOf;
using test_support::SinkOperator;

// Checks sending, queueing and reading through an access object and the connections it hands out,
// comparing what reaches one end of a socket pair with what went in at the other. Messages that
// come early are kept by the access per target; a connected connection takes over its target's
// queue when it is created and gives back what is left when it goes. Posting, pushing and queueing
// hand the raw message over, so tests follow its fate through a second handle. Reads block on the
// socket, so tests that depend on a time limit set it on the access before they open a connection.
// The closing tests need no link and check vocabulary maps and request filters on message trees.
const KXL::KXLEID kNode(0x1111, 0x2222);
const KXL::KXLEID kOtherNode(0x3333, 0x4444);

// A message and a second handle on its tree: the handle tells whether the
// message itself has been destroyed (the tree is then no longer shared).
struct Tracked {
    // Handed over to the code under test, so it must not be touched after that; only the other
    // handle may be asked what became of it.
    KXL::KXLMessage* message;
    MessagePtr watch;
};

// The second handle has to be made before the message is given away. copy(false) shares the tree
// instead of duplicating it, so multiReference() on the handle is true while the message lives and
// false once it has been destroyed.
Tracked tracked(const std::string& id, const std::string& text = "x") {
    KXL::KXLMessage* m = makeMessage("agent", "", 0, id, "answer", text);
    return Tracked{m, MessagePtr(m->copy(false))};
}

// One frame from fd, waiting at most two seconds; empty when none came.
std::string read_frame(int fd) {
    return test_support::readFrame(fd, 2000);
}

// An empty frame gives a null pointer, so a missing message shows up as a failed ASSERT_TRUE in
// the caller and not as a parse of nothing.
MessagePtr parse_frame(const std::string& frame) {
    if (frame.empty())
        return MessagePtr();
    return MessagePtr(
        KXL::KXLMessage::getFactory()->newMessage(frame.data(), static_cast<int>(frame.size())));
}

// A failed ASSERT returns from this helper only: the test is marked as failed, but the caller runs
// on.
void write_all(int fd, const std::string& bytes) {
    ASSERT_TRUE(test_support::sendAll(fd, bytes));
}

// Builds one operator with a live link for each test. The pipe is the operator's end and the peer
// descriptor the far end, which the tests read and write as plain bytes.
class SyncAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the string must be writable, and afterwards it
        // holds the name of the directory really made.
        std::string pattern = ::testing::TempDir() + "sync_access_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
        m_logDir = pattern;
        m_log.reset(new test_support::MainLogFile);
        ASSERT_EQ(m_log->open(m_logDir.string()), 0);

        op = new SinkOperator("webcp");
        peer = test_support::linkToPeer(op.get(), &pipe);
        ASSERT_GE(peer, 0);
        // Built from a counted pointer, so this access adds a reference to the operator; the form
        // taking a raw pointer does not.
        access = new KXCPSyncAccess(KXL::KXLOperatorSP(op));
    }

    // Runs even when SetUp stopped at a failed assertion, hence the checks on the operator and the
    // descriptor. The access goes first because it holds a reference to the operator, then the
    // operator lets go of its accesser, and the far end of the link is closed last.
    void TearDown() override {
        access.reset();
        if (op)
            op->initAccesser(KXL::KXLAccesserSP());
        // Tests that close the peer themselves set it to -1. Without that, this would close the
        // number a second time, and by then it could belong to another open file.
        if (peer >= 0)
            ::close(peer);
        m_log.reset();
        fs::remove_all(m_logDir);
    }

    std::string logText() const { return m_log->text(); }

    KXCPSyncConnectionSP connect(const KXL::KXLEID& eid = KXL::KXLEID()) {
        // The access returns the base type; the cast reaches the calls only the concrete
        // connection has, such as waitForMsg() and readMessageWithin(). The returned pointer takes
        // its own reference before c lets go. An invalid EID, the default, stands for no
        // particular target.
        KXL::KXLSyncConnectionSP c = access->getSyncConnection(eid, std::string());
        return KXCPSyncConnectionSP(dynamic_cast<KXCPSyncConnection*>(c.get()));
    }

    // Sends a message on a new connection and returns what the peer read.
    MessagePtr sendAndCapture(KXL::KXLMessage* message, const KXL::KXLEID& eid, std::string& id) {
        KXCPSyncConnectionSP c = connect(eid);
        // The ID goes both ways: an empty one is filled with a generated ID, a given one is put on
        // the message. post() takes the message over whether it succeeds or not.
        EXPECT_EQ(c->post(message, id), 0);
        return parse_frame(read_frame(peer));
    }

    fs::path m_logDir;
    std::unique_ptr<test_support::MainLogFile> m_log;
    // -1 means that there is no descriptor to close.
    int peer = -1;
    boost::intrusive_ptr<KXL::KXLEventLoopPipePrototype> pipe;
    boost::intrusive_ptr<SinkOperator> op;
    KXCPSyncAccessSP access;
};

// --- sending -----------------------------------------------------------------------------

TEST_F(SyncAccessTest, SendStampsIDFlagsAndOrigin) {
    // Left empty on purpose, so that post() has to generate an ID.
    std::string id;
    MessagePtr seen = sendAndCapture(makeMessage("agent", "", 0, ""), KXL::KXLEID(), id);
    ASSERT_TRUE(seen);
    EXPECT_EQ(id.size(), 32u) << "a generated ID is handed back";
    EXPECT_EQ(kxl_test::idOf(seen.get()), id);
    int type = 0;
    seen->getType(type);
    // The message was made with type 0, so both bits of 0x3 were added by the send.
    EXPECT_EQ(type, 0x3);
    // The message was made without an origin; the name seen here is the operator's.
    EXPECT_EQ(seen->getOrigin(), "webcp");

    std::string given = "fixed-17";
    seen = sendAndCapture(makeMessage("agent", "", 0x10, "other"), KXL::KXLEID(), given);
    ASSERT_TRUE(seen);
    EXPECT_EQ(given, "fixed-17");
    EXPECT_EQ(kxl_test::idOf(seen.get()), "fixed-17") << "the given ID replaces the message's";
    seen->getType(type);
    // The flags are added to those already set: 0x10 | 0x3 = 0x13.
    EXPECT_EQ(type, 0x13);
}

// A target is written only if the connection has a valid EID and the message has no target of its
// own. The three cases cover each condition failing by itself and both holding.
TEST_F(SyncAccessTest, TargetElementIsAddedOnlyWhenMissingAndTheEIDIsValid) {
    struct Case {
        const char* name;
        KXL::KXLEID eid;
        const char* ownHost;  // dst/host the message carries already (null: none)
        const char* expectedHost;
    };
    // The cases keep bare pointers into these two strings, so both must stay alive until the loop
    // is done.
    const std::string node = kNode.toString();
    const std::string other = kOtherNode.toString();
    const Case cases[] = {
        {"connection's target added", kNode, nullptr, node.c_str()},
        {"message's own target kept", kNode, other.c_str(), other.c_str()},
        {"no target for the invalid EID", KXL::KXLEID::EID_INVALID, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        KXL::KXLMessage* m = makeMessage("agent", "", 0, "");
        if (c.ownHost != nullptr) {
            // The iterator lives only in this block, so it is gone before the message is handed to
            // post() and no longer ours.
            KXL::KXLIteratorPtr it(m->newIterator());
            it->putValue(std::string(c.ownHost), "dst/host");
        }
        std::string id;
        MessagePtr seen = sendAndCapture(m, c.eid, id);
        ASSERT_TRUE(seen) << c.name;
        if (c.expectedHost == nullptr) {
            EXPECT_FALSE(kxl_test::hasElement(seen.get(), "dst")) << c.name;
            continue;
        }
        EXPECT_EQ(valueAt(seen.get(), "dst/host"), c.expectedHost) << c.name;
        KXL::KXLIteratorPtr it(seen->newIterator());
        ASSERT_EQ(it->seekChild("dst"), 0);
        // A second "dst" beside the first would mean that the connection's target was added
        // although the message had one; valueAt() alone reads one value and would not show it.
        EXPECT_NE(it->seekNext("dst"), 0) << c.name << ": one target element only";
    }
}

// Four ways for an access to be unconnected, all expected to behave alike: a connection object is
// still returned, but it refuses to send or read, leaves the queue where it is, and there is no
// asynchronous connection.
TEST_F(SyncAccessTest, ConnectionsThatAreNotConnectedRefuseAndDestroy) {
    struct Case {
        const char* name;
        KXCPSyncAccessSP access;
    };
    KXCPSyncAccessSP unnamed(new KXCPSyncAccess(KXL::KXLAccesserSP(
        new KXL::KXLAccesserOncePrototype(KXL::KXLOperatorSP(), KXL::KXLOpFactorySP(), false))));
    KXCPSyncAccessSP down(new KXCPSyncAccess(KXL::KXLOperatorSP(op)));
    // This access has the same working operator as the fixture's, so the flag alone is what makes
    // it refuse.
    down->setConnected(false);
    KXCPSyncAccessSP orphan(new KXCPSyncAccess(KXL::KXLOperatorSP()));
    KXCPSyncAccessSP none(new KXCPSyncAccess(KXL::KXLAccesserSP()));
    const Case cases[] = {
        {"accesser without ID", unnamed},
        {"access marked as not connected", down},
        {"fake accesser without operator", orphan},
        {"no accesser", none},
    };
    for (const Case& c : cases) {
        // Queued before the connection is made: pushing works without a connection, and the
        // message must still be in the access afterwards, counted as 1, for a later connected one
        // to take.
        Tracked kept = tracked("early");
        c.access->pushMessage(kNode, kept.message);
        KXL::KXLSyncConnectionSP connection = c.access->getSyncConnection(kNode, "");
        ASSERT_TRUE(connection) << c.name;
        EXPECT_FALSE(connection->isConnected()) << c.name;
        EXPECT_EQ(connection->handleMsg("early"), 0) << c.name << ": queue not handed over";
        EXPECT_EQ(c.access->queuedCount(kNode), 1u) << c.name;

        Tracked sent = tracked("out");
        std::string id;
        // A refused post still uses up the message. The caller never destroys it after post(), so
        // leaving it alive on failure would leak it.
        EXPECT_EQ(connection->post(sent.message, id), -1) << c.name;
        EXPECT_FALSE(sent.watch->multiReference()) << c.name << ": message destroyed";
        EXPECT_EQ(connection->readMessage(), -1) << c.name;
        EXPECT_FALSE(c.access->getAsyncConnection()) << c.name;
    }
}

TEST_F(SyncAccessTest, ALinkThatCannotTakeTheMessageFailsTheSend) {
    ::close(peer);
    // Tells TearDown that the descriptor is already closed.
    peer = -1;
    KXCPSyncConnectionSP c = connect();
    std::string id;
    EXPECT_EQ(c->post(makeMessage("agent", "", 0, ""), id), -1);
}

// --- kept messages -----------------------------------------------------------------------

TEST_F(SyncAccessTest, KeptMessagesReachTheNextConnectionInArrivalOrder) {
    // Both messages carry the same ID, so only their text can tell them apart, and the order in
    // which they come out is what is tested.
    KXL::KXLMessage* first = makeMessage("webcp", "agent", 0x100, "r1", "answer", "first");
    KXL::KXLMessage* second = makeMessage("webcp", "agent", 0x100, "r1", "answer", "second");
    access->pushMessage(kNode, first);
    access->pushMessage(kNode, second);
    // A null message is ignored; the count stays at 2 and no empty entry gets into the queue.
    access->pushMessage(kNode, nullptr);
    EXPECT_EQ(access->queuedCount(kNode), 2u);

    EXPECT_EQ(connect(kOtherNode)->handleMsg("r1"), 0) << "another target's queue";
    KXCPSyncConnectionSP c = connect(kNode);
    // Zero because the connection took the whole queue when it was created, before anyone waited
    // for a message.
    EXPECT_EQ(access->queuedCount(kNode), 0u);
    // waitForMsg() removes the message and gives it to the caller, who must destroy it. That is
    // why the second call with the same ID yields the second message and not the first again.
    MessagePtr a(c->waitForMsg("r1"));
    MessagePtr b(c->waitForMsg("r1"));
    EXPECT_EQ(valueAt(a.get(), "data/answer/text"), "first");
    EXPECT_EQ(valueAt(b.get(), "data/answer/text"), "second");
}

TEST_F(SyncAccessTest, ConnectedConnectionMakesAnEmptyQueueEntry) {
    EXPECT_FALSE(access->hasQueue(kNode));
    // The returned connection is dropped at the end of this statement, yet the entry it made for
    // the node stays, with nothing in it.
    connect(kNode);
    EXPECT_TRUE(access->hasQueue(kNode));
    EXPECT_EQ(access->queuedCount(kNode), 0u);
}

TEST_F(SyncAccessTest, WhatAConnectionStillKeepsReturnsToTheAccess) {
    {
        // The block ends the connection's life: its destruction is what moves the remaining
        // messages back to the access.
        KXCPSyncConnectionSP c = connect(kNode);
        c->queueMessage(makeMessage("webcp", "agent", 0, "late-1"));
        c->queueMessage(makeMessage("webcp", "agent", 0, "late-2"));
        MessagePtr taken(c->waitForMsg("late-2"));
        ASSERT_TRUE(taken);
    }
    // Two were queued and one was taken by waitForMsg(), so 2 - 1 = 1 comes back. A message
    // already handed out must not return, as it now belongs to the caller.
    EXPECT_EQ(access->queuedCount(kNode), 1u);
    KXCPSyncConnectionSP next = connect(kNode);
    EXPECT_EQ(next->handleMsg("late-1"), 1);
    EXPECT_EQ(next->handleMsg("late-2"), 0);
}

// Clearing destroys the messages but keeps the entry for each target, so hasQueue() stays true
// while a new connection finds nothing to take.
TEST_F(SyncAccessTest, ClearQueuesDestroysEveryKeptMessage) {
    access->clearQueues();  // nothing kept: nothing happens
    Tracked a = tracked("a");
    Tracked b = tracked("b");
    access->pushMessage(kNode, a.message);
    access->pushMessage(kOtherNode, b.message);
    access->clearQueues();
    EXPECT_FALSE(a.watch->multiReference());
    EXPECT_FALSE(b.watch->multiReference());
    EXPECT_TRUE(access->hasQueue(kNode)) << "the entries stay";
    EXPECT_EQ(connect(kNode)->handleMsg("a"), 0);
    EXPECT_EQ(connect(kOtherNode)->handleMsg("b"), 0);
}

TEST_F(SyncAccessTest, AReplyDeliveredInsideTheSendIsKept) {
    // An accesser whose peer answers before send() returns, while post()
    // still holds the connection's lock.
    class AnsweringAccesser : public KXL::KXLAccesserPrototype {
    public:
        const std::string& getID() const override { return m_id; }
        bool send(KXL::KXLMessage* message, int) override {
            std::string id;
            // The ID is read before the message is destroyed; the reply needs the same one to be
            // found under it.
            message->getID(id);
            message->destroy();
            // Runs on the thread that is inside post(). If queueMessage() waited for a lock which
            // that same thread holds, neither call would ever return.
            return connection->queueMessage(makeMessage("webcp", "agent", 0, id)) == 0;
        }
        std::string m_id = "answering";
        // A plain pointer that owns nothing; the test's own connection pointer keeps the object
        // alive. It can only be set after the access and its connection exist, since the accesser
        // is made first.
        KXCPSyncConnection* connection = nullptr;
    };
    boost::intrusive_ptr<AnsweringAccesser> accesser(new AnsweringAccesser);
    KXCPSyncAccessSP local(new KXCPSyncAccess(KXL::KXLAccesserSP(accesser)));
    KXL::KXLSyncConnectionSP c = local->getSyncConnection(KXL::KXLEID(), "");
    accesser->connection = dynamic_cast<KXCPSyncConnection*>(c.get());

    // Shared between the test and the thread, so the promise still exists if the test gives up
    // first and the thread runs on.
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> result = done->get_future();
    // Detached and not joined: were the send to lock itself out, a join would hang the whole run,
    // while the bounded wait below reports a failure. The connection is captured by value so that
    // the thread holds its own reference.
    std::thread([c, done] {
        std::string id = "inside";
        done->set_value(c->post(makeMessage("agent", "", 0, ""), id));
    }).detach();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the send locked itself out";
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(c->handleMsg("inside"), 1);
}

// --- reading -----------------------------------------------------------------------------

TEST_F(SyncAccessTest, ReadKeepsEachMessageUnderItsID) {
    // Written before the connection exists; the socket buffers the bytes until the read. The
    // temporary pointer owns the message and destroys it once its wire text has been made.
    write_all(peer, wireOf(MessagePtr(makeMessage("webcp", "agent", 0, "r7")).get()));
    KXCPSyncConnectionSP c = connect();
    ASSERT_EQ(c->readMessage(), 0);
    EXPECT_EQ(c->handleMsg("r7"), 1);
}

TEST_F(SyncAccessTest, MessagesReadTogetherAreHandedOutOneByOne) {
    // Keeps the failure short: a second read that went back to the now empty socket would end
    // after 300 ms.
    access->setTimeLimit(std::chrono::milliseconds(300));
    std::string both = wireOf(MessagePtr(makeMessage("webcp", "agent", 0, "one")).get()) +
                       wireOf(MessagePtr(makeMessage("webcp", "agent", 0, "two")).get());
    // One write carrying both messages, so a single read from the socket can pick up more than the
    // first one; what is left over has to be kept for the next call.
    write_all(peer, both);
    KXCPSyncConnectionSP c = connect();
    ASSERT_EQ(c->readMessage(), 0);
    ASSERT_EQ(c->readMessage(), 0) << "the second message was already read from the socket";
    EXPECT_EQ(c->handleMsg("one"), 1);
    EXPECT_EQ(c->handleMsg("two"), 1);
}

TEST_F(SyncAccessTest, AMessageArrivingInPiecesIsWaitedFor) {
    access->setTimeLimit(std::chrono::seconds(30));
    std::string wire = wireOf(MessagePtr(makeMessage("webcp", "agent", 0, "split")).get());
    int fd = peer;
    // The thread has its own copies of the descriptor and the bytes and does not touch the
    // fixture.
    std::thread writer([fd, wire] {
        std::size_t half = wire.size() / 2;
        write_all(fd, wire.substr(0, half));
        // Gives the reader time to find only the first half, so that it really has to wait for the
        // rest.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        write_all(fd, wire.substr(half));
    });
    KXCPSyncConnectionSP c = connect();
    // EXPECT, not ASSERT: an early return here would destroy a thread that was not joined, which
    // ends the program.
    EXPECT_EQ(c->readMessage(), 0);
    writer.join();
    EXPECT_EQ(c->handleMsg("split"), 1);
}

// Each wait ends at its limit (150 or 50 ms), far below the access's default
// (kDefaultTimeLimit, 120 s) and, for the wait with a limit of its own, the
// connection's 60 s: a bound of 10 s on each (a busy machine's delays not
// counted) shows which limit ended it.
TEST_F(SyncAccessTest, ASilentPeerEndsTheReadAtTheTimeLimit) {
    access->setTimeLimit(std::chrono::milliseconds(150));
    KXCPSyncConnectionSP c = connect();
    // The connection starts with the limit the access had when it was opened; later it can be
    // given one of its own.
    EXPECT_EQ(c->getTimeLimit(), std::chrono::milliseconds(150));
    kxl_test::ThreadClock clock;
    // Cleared first, so that an ETIMEDOUT left by an earlier call cannot pass for the result of
    // this one.
    errno = 0;
    EXPECT_EQ(c->readMessage(), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(clock.elapsedMs(), 10000) << "150 ms limit";

    // A wait's own limit, not the connection's.
    c->setTimeLimit(std::chrono::seconds(60));
    clock.restart();
    // -2 says that the wait's own limit ran out; readMessage() returns -1 and sets errno when the
    // connection's limit does.
    EXPECT_EQ(c->readMessageWithin(50), -2);
    EXPECT_LT(clock.elapsedMs(), 10000) << "50 ms limit of the wait";
    c->setTimeLimit(std::chrono::milliseconds(150));

    // Half a message, then nothing.
    std::string wire = wireOf(MessagePtr(makeMessage("webcp", "agent", 0, "half")).get());
    write_all(peer, wire.substr(0, wire.size() / 2));
    clock.restart();
    errno = 0;
    EXPECT_EQ(c->readMessage(), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(clock.elapsedMs(), 10000) << "150 ms limit, half a message read";
    // The half read before the timeout must have been kept. Had it been dropped, these bytes would
    // start in the middle of a message and never make a whole one.
    write_all(peer, wire.substr(wire.size() / 2));
    EXPECT_EQ(c->readMessage(), 0) << "the rest completes it";
    EXPECT_EQ(c->handleMsg("half"), 1);
}

TEST_F(SyncAccessTest, TheEndOfTheLinkEndsTheReadAtOnce) {
    // A long limit, so that an error other than ETIMEDOUT shows that the closed link ended the
    // read and not the clock.
    access->setTimeLimit(std::chrono::seconds(30));
    ::close(peer);
    peer = -1;
    KXCPSyncConnectionSP c = connect();
    errno = 0;
    EXPECT_EQ(c->readMessage(), -1);
    EXPECT_NE(errno, ETIMEDOUT);
}

TEST_F(SyncAccessTest, ALinkServedByTheEventLoopIsNotWaitedOn) {
    KXL::KXLEventLoopSP loop(new KXL::KXLEventLoopPrototype);
    // From here on the event loop serves the pipe. A read that blocked would wait for bytes the
    // loop is meant to deliver, so it is refused with EDEADLK.
    ASSERT_EQ(pipe->initialize(loop), 0);
    KXCPSyncConnectionSP c = connect();
    errno = 0;
    EXPECT_EQ(c->readMessage(), -1);
    EXPECT_EQ(errno, EDEADLK);
    // Takes the pipe off the loop again, because the pipe outlives this test's loop: the fixture
    // holds it until later.
    pipe->initialize(KXL::KXLEventLoopSP());

    // An operator of the daemon's own process, linked to the director
    // in-process: its replies come from the loop as well.
    KXL::KXLEventLoopSP loop2(new KXL::KXLEventLoopPrototype);
    auto ends = KXL::KXLLocalTransport::makePair(loop2);
    boost::intrusive_ptr<SinkOperator> local(new SinkOperator("servconn"));
    KXL::KXLAccesserOnceSP accesser(new KXL::KXLAccesserOncePrototype(ends.second, local));
    accesser->setID(local->getID());
    local->initAccesser(accesser);
    {
        // The block ends the access and its connection before the operator loses its accesser
        // below. This access is built from the raw pointer and does not count the operator, which
        // the local variable keeps alive.
        KXCPSyncAccessSP localAccess(new KXCPSyncAccess(local.get()));
        KXL::KXLSyncConnectionSP lc = localAccess->getSyncConnection(KXL::KXLEID(), "");
        ASSERT_TRUE(lc->isConnected());
        errno = 0;
        EXPECT_EQ(lc->readMessage(), -1);
        EXPECT_EQ(errno, EDEADLK);
    }
    local->initAccesser(KXL::KXLAccesserSP());
}

// The request agents of the framework wait through the same connections.
TEST_F(SyncAccessTest, RequestAgentsRunOverTheAccess) {
    // The ID is not known until the request has been read, so a marker is put in its place and
    // exchanged by the director thread.
    const std::string answer =
        wireOf(MessagePtr(makeMessage("webcp", "system", 0, "@ID@", "ok")).get());
    int fd = peer;
    std::thread director([fd, answer] {
        std::string frame = read_frame(fd);
        // The leading space keeps this from matching inside a longer attribute name that ends in
        // "id".
        std::size_t at = frame.find(" id=\"");
        if (at == std::string::npos)
            return;
        // Skips the five characters of the search text, so that the position is at the first
        // character of the ID; the next quote ends it.
        at += 5;
        std::string id = frame.substr(at, frame.find('"', at) - at);
        std::string bytes = answer;
        bytes.replace(bytes.find("@ID@"), 4, id);
        write_all(fd, bytes);
    });
    {
        KXL::KXLRawRequestAgent agent(KXL::KXLEID::EID_INVALID, KXL::KXLAccessProviderSP(access));
        // With no valid EID on the agent, the target is given by name.
        agent.setTarget("system");
        KXL::KXLIteratorPtr it(agent.beginCommand("ping", 0, "system"));
        EXPECT_EQ(agent.endCommand(), 0);
    }
    director.join();

    // Nobody answers: the access's time limit ends the wait, long before
    // the default would (a busy machine's delays not counted).
    access->setTimeLimit(std::chrono::milliseconds(150));
    KXL::KXLRawRequestAgent silent(KXL::KXLEID::EID_INVALID, KXL::KXLAccessProviderSP(access));
    silent.setTarget("system");
    KXL::KXLIteratorPtr it(silent.beginCommand("ping", 0, "system"));
    const kxl_test::ThreadClock clock;
    EXPECT_NE(silent.endCommand(), 0);
    const long long took = clock.elapsedMs();
    EXPECT_LT(took, 10000) << "150 ms limit: took " << took << " ms";
}

// --- the fake accesser and the asynchronous connection -----------------------------------

TEST_F(SyncAccessTest, FakeAccesserWithoutOperatorRefusesEverything) {
    boost::intrusive_ptr<KXCPFakeAccesser> fake(new KXCPFakeAccesser(KXL::KXLOperatorSP()));
    Tracked sent = tracked("x");
    // Refusing the send still destroys the message, as a refused post() does.
    EXPECT_FALSE(fake->send(sent.message, -1));
    EXPECT_FALSE(sent.watch->multiReference());
    EXPECT_EQ(fake->getID(), "");
    EXPECT_EQ(fake->receive(), nullptr);
    EXPECT_FALSE(fake->getFreeTransport());
}

TEST_F(SyncAccessTest, FakeAccesserActsThroughTheOperatorsAccesser) {
    boost::intrusive_ptr<KXCPFakeAccesser> fake(new KXCPFakeAccesser(KXL::KXLOperatorSP(op)));
    EXPECT_EQ(fake->getID(), "webcp");
    // The transport is the fixture's own pipe: the fake has none and passes on that of the
    // operator's accesser.
    EXPECT_EQ(fake->getFreeTransport(), KXL::KXLTransportBaseSP(pipe));
    ASSERT_TRUE(fake->send(makeMessage("agent", "webcp", 0, "via-op"), -1));
    MessagePtr seen = parse_frame(read_frame(peer));
    ASSERT_TRUE(seen);
    EXPECT_EQ(kxl_test::idOf(seen.get()), "via-op");

    write_all(peer, wireOf(MessagePtr(makeMessage("webcp", "agent", 0, "back")).get()));
    // receive() gives the message to the caller, so it goes straight into an owning pointer.
    MessagePtr back(fake->receive());
    ASSERT_TRUE(back);
    EXPECT_EQ(kxl_test::idOf(back.get()), "back");

    // An operator that has lost its accesser: the send is refused.
    op->initAccesser(KXL::KXLAccesserSP());
    // The fake must look up the operator's accesser on each send. If it had remembered the one
    // used above, this message would still go out.
    EXPECT_FALSE(fake->send(makeMessage("agent", "webcp", 0, "lost"), -1));
}

// An operator that owns an access counting it would keep itself alive for good. The raw pointer
// form leaves the count as it was, while the counted form adds one and gives it back at the end of
// its block.
TEST_F(SyncAccessTest, TheOwnersAccessDoesNotHoldTheOwner) {
    int before = op->refCount();
    {
        KXCPSyncAccessSP own(new KXCPSyncAccess(op.get()));
        EXPECT_EQ(op->refCount(), before);
        EXPECT_TRUE(own->getSyncConnection(KXL::KXLEID(), "")->isConnected());
    }
    {
        KXCPSyncAccessSP counted(new KXCPSyncAccess(KXL::KXLOperatorSP(op)));
        EXPECT_EQ(op->refCount(), before + 1);
    }
    EXPECT_EQ(op->refCount(), before);
}

TEST_F(SyncAccessTest, AsyncConnectionNeedsAConnectedAccessWithATransport) {
    KXL::KXLAsyncConnectionSP async = access->getAsyncConnection();
    ASSERT_TRUE(async);
    EXPECT_EQ(async->getTransport(), KXL::KXLTransportSP(pipe));

    access->setConnected(false);
    EXPECT_FALSE(access->getAsyncConnection());

    // Nothing marks this access as unconnected; its accesser simply has no transport to offer.
    KXCPSyncAccessSP bare(new KXCPSyncAccess(KXL::KXLAccesserSP(
        new KXL::KXLAccesserOncePrototype(KXL::KXLOperatorSP(), KXL::KXLOpFactorySP(), false))));
    EXPECT_FALSE(bare->getAsyncConnection()) << "no transport";
}

// --- vocabulary maps ---------------------------------------------------------------------

TEST_F(SyncAccessTest, VocabularyMapHoldsTheEnvironmentsVocabularies) {
    // The shared cache holds no vocabularies yet: both forms give an empty
    // map over a "packet" message.
    for (const std::string& name : {std::string(), std::string("KXABasicFunctionality")}) {
        KXL::KXLVocMapSP map = access->getVocabularyMap(kNode, name);
        ASSERT_TRUE(map) << name;
        ASSERT_NE(map->getMessage(), nullptr);
        KXL::KXLIteratorPtr it(map->getMessage()->newIterator());
        EXPECT_EQ(it->getName(), "packet");
        EXPECT_TRUE(map->vocabularies().empty());
    }
}

TEST(SyncAccessVocMap, InsertedVocabulariesAreReadBackInOrder) {
    KXL::KXLMessage* message = KXL::KXLMessage::getFactory()->createNew();
    ASSERT_EQ(message->create("packet"), 0);
    // A null vocabulary is accepted: its ID alone is recorded. A null message, as tried below, is
    // an error.
    ASSERT_EQ(KXL::KXLVocMap::insert(message, KXL::KXLVocID("core", "4.0"), nullptr), 0);
    ASSERT_EQ(KXL::KXLVocMap::insert(message, KXL::KXLVocID("extra", "1.2"), nullptr), 0);
    EXPECT_EQ(KXL::KXLVocMap::insert(nullptr, KXL::KXLVocID("x", "1"), nullptr), -1);
    KXL::KXLVocMap map(message, KXL::KXLVocMap::IDSet());
    std::vector<KXL::KXLVocID> ids = map.vocabularies();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], KXL::KXLVocID("core", "4.0"));
    EXPECT_EQ(ids[1], KXL::KXLVocID("extra", "1.2"));
}

// A vocabulary read from its element's text.
boost::intrusive_ptr<KXL::KXLVocPrototype> vocabulary_of(const std::string& text) {
    // This message is destroyed on return, so the vocabulary must not depend on it afterwards.
    KXL::auto_destroy<KXL::KXLMessage> message(KXL::KXLMessage::getFactory()->createNew());
    EXPECT_EQ(message->fromText(text), 0) << text;
    return new KXL::KXLVocPrototype(message.get());
}

// The parameters differ on purpose: the second has no voc_type, so no category filter can match
// it, and the third holds an element in its data and not plain text.
const char kBasic[] =
    "<vocabulary><name>KXABasicFunctionality</name><version>1.0</version>"
    "<category>basic</category><parameters>"
    "<param><name>platform</name><voc_type>system</voc_type><data>Linux</data></param>"
    "<param><name>tuvikadmin</name><data>panel</data></param>"
    "<param><name>roles</name><voc_type>builtin_roles</voc_type><data><r>x</r></data></param>"
    "</parameters></vocabulary>";

TEST(SyncAccessVocMap, KeepsTheVocabularyContents) {
    KXL::KXLMessage* message = KXL::KXLMessage::getFactory()->createNew();
    ASSERT_EQ(message->create("packet"), 0);
    // Put in first, so that the basic vocabulary comes second and a search that stopped after the
    // first vocabulary would miss its parameters.
    ASSERT_EQ(KXL::KXLVocMap::insert(
                  message, KXL::KXLVocID("Extra", "2"),
                  vocabulary_of("<vocabulary><name>Extra</name><version>2</version><parameters>"
                                "<param><name>other</name><data>o</data></param>"
                                "</parameters></vocabulary>")),
              0);
    ASSERT_EQ(KXL::KXLVocMap::insert(message, KXL::KXLVocID("KXABasicFunctionality", "1.0"),
                                     vocabulary_of(kBasic)),
              0);
    KXL::KXLVocMap map(message, KXL::KXLVocMap::IDSet());
    const std::vector<KXL::KXLVocID> ids = map.vocabularies();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[1], KXL::KXLVocID("KXABasicFunctionality", "1.0"));

    // The parameter is found in whichever vocabulary has it, with its data.
    const struct {
        const char* parameter;
        const char* data;  // nullptr: not found
    } cases[] = {
        {"tuvikadmin", "panel"}, {"other", "o"}, {"platform", "Linux"}, {"nosuch", nullptr}};
    for (const auto& c : cases) {
        const std::shared_ptr<KXL::KXLMessageIterator> it = map.readParameter(c.parameter);
        if (c.data == nullptr) {
            EXPECT_FALSE(it) << c.parameter;
            continue;
        }
        ASSERT_TRUE(it) << c.parameter;
        std::string text;
        EXPECT_EQ(it->getValue(text, KXL::elem::data), 0) << c.parameter;
        EXPECT_EQ(text, c.data) << c.parameter;
    }
    // A map over no message finds nothing and returns an empty pointer.
    EXPECT_FALSE(KXL::KXLVocMap(nullptr, KXL::KXLVocMap::IDSet()).readParameter("tuvikadmin"));
}

// getVoc into a fresh element: the names of the parameters written.
std::string written_parameters(const char* request) {
    KXL::auto_destroy<KXL::KXLMessage> asked(KXL::KXLMessage::getFactory()->createNew());
    // Stays null when there is no request, which getVoc() takes as a request for everything.
    KXL::KXLIteratorPtr askedAt;
    if (request != nullptr) {
        EXPECT_EQ(asked->fromText(request), 0) << request;
        askedAt.reset(asked->newIterator());
    }
    KXL::auto_destroy<KXL::KXLMessage> answer(KXL::KXLMessage::getFactory()->createNew());
    EXPECT_EQ(answer->create("vocabulary"), 0);
    KXL::KXLIteratorPtr at(answer->newIterator());
    EXPECT_EQ(
        KXL::KXLOperatorFunctionalPrototype::getVoc(askedAt.get(), at.get(), vocabulary_of(kBasic)),
        0);
    // A new iterator starts at the root again, wherever getVoc() left the one it was given.
    KXL::KXLIteratorPtr it(answer->newIterator());
    std::string name, version, category;
    it->getValue(name, KXL::elem::name);
    it->getValue(version, KXL::elem::version);
    it->getValue(category, KXL::elem::category);
    EXPECT_EQ(name + "/" + version + "/" + category, "KXABasicFunctionality/1.0/basic");
    std::string names;
    // No parameters written is a valid outcome and gives an empty string, which some cases expect.
    if (it->seekChild(KXL::elem::parameters) != 0 || it->seekChild(KXL::elem::param) != 0)
        return names;
    do {
        std::string one;
        it->getValue(one, KXL::elem::name);
        // Joined in document order with commas and none in front, as in
        // "platform,tuvikadmin,roles".
        names += names.empty() ? one : "," + one;
    } while (it->seekNext(KXL::elem::param) == 0);
    return names;
}

// No request and a request without filters both give every parameter. Names and categories narrow
// the answer together: asking for "platform" and the category "builtin_roles" gives nothing,
// because platform is of category "system". An unknown name gives an empty list and no error, and
// the vocabulary's name, version and category are written in each case.
TEST(SyncAccessVocMap, GetVocWritesWhatTheRequestAsksFor) {
    const struct {
        const char* request;
        const char* parameters;
    } cases[] = {
        {nullptr, "platform,tuvikadmin,roles"},
        {"<data/>", "platform,tuvikadmin,roles"},
        {"<data><parameters><param>tuvikadmin</param><param>roles</param></parameters></data>",
         "tuvikadmin,roles"},
        {"<data><categories><category>builtin_roles</category></categories></data>", "roles"},
        {"<data><parameters><param>platform</param></parameters>"
         "<categories><category>builtin_roles</category></categories></data>",
         ""},
        {"<data><parameters><param>nosuch</param></parameters></data>", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(written_parameters(c.request), c.parameters)
            << (c.request != nullptr ? c.request : "(none)");

    // The parameter's own data and category come along.
    KXL::auto_destroy<KXL::KXLMessage> answer(KXL::KXLMessage::getFactory()->createNew());
    ASSERT_EQ(answer->create("vocabulary"), 0);
    KXL::KXLIteratorPtr at(answer->newIterator());
    ASSERT_EQ(KXL::KXLOperatorFunctionalPrototype::getVoc(nullptr, at.get(), vocabulary_of(kBasic)),
              0);
    // Compares the whole element as text, so the order of its children and the element nested in
    // its data are checked too.
    EXPECT_NE(answer->toText().find("<param><name>roles</name><voc_type>builtin_roles</voc_type>"
                                    "<data><r>x</r></data></param>"),
              std::string::npos)
        << answer->toText();
    // Without a vocabulary there is nothing to write, and the call fails.
    EXPECT_EQ(KXL::KXLOperatorFunctionalPrototype::getVoc(nullptr, at.get(), nullptr), -1);
}

}  // namespace
