// The director's path through pipes and pools: marks (empty frames) in the
// framer and on pipes, reads that stop at a short read, the timed wait of an
// unbound pipe, the pool's one watch timer, and routing that leaves the
// messages it passes unparsed.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KXAXML/KXAXML.h"
#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLConnection/KXLMessageFramer.h"
#include "KXLControl/KXLAccesserPool.h"
#include "KXLControl/KXLDirector.h"
#include "KXLControl/KXLOpFactory.h"
#include "KXLCore/KXLWriteAll.h"
#include "support/kxl_test_support.h"

using namespace KXL;
using namespace kxl_test;
using namespace std::chrono_literals;

namespace {

// Wire bytes built by frame() are fed to a bare framer, or written to one end of a socket pair
// whose other end a pipe reads, and the tests compare the order in which message IDs and marks
// come out. The pool tests go one level higher: request() makes an unparsed message, send() gives
// it to the director, and the replies gather in Client. Loop callbacks run inside the test's own
// calls of runUntil() and runFor(), so the logs and reply lists they fill need no lock. Where a
// test starts a thread, that thread works the peer's end of the socket.
typedef std::chrono::steady_clock Clock;

// The bytes include the message's closing NUL, which is why a kMark put behind them is an empty
// frame of its own.
std::string frame(const std::string& id, const std::string& text = "hello") {
    MessagePtr m(makeMessage("me", "tester", 2, id, "echo", text));
    return wireOf(m.get());
}

// Built by count and character, since a string made from a literal holding just a NUL would come
// out empty.
const std::string kMark(1, '\0');

// Writes all bytes to a descriptor.
void writeAll(int fd, const std::string& bytes) {
    // The qualifier is needed: the plain name would find this helper again. ASSERT_EQ leaves just
    // the helper when a write fails, and the calling test runs on.
    ASSERT_EQ(KXL::writeAll(fd, bytes), 0) << std::strerror(errno);
}

// A message as it comes off a link: parsed lazily, its data part held.
KXLMessage* fromWire(const std::string& wire) {
    return KXLMessage::getFactory()->newMessage(wire.data(), static_cast<int>(wire.size()));
}

// A message that is no KXAXML counts as parsed, so a check that something is still unparsed cannot
// pass merely because the cast failed.
bool isParsed(KXLMessage* m) {
    auto* xml = dynamic_cast<KXAXML*>(m);
    return xml == nullptr || xml->isParsed();
}

// --- the framer ------------------------------------------------------------------------------

// What next() hands out, one word per call until kNeedMore: the message's ID,
// "mark", or "error".
std::vector<std::string> drain(KXLMessageFramer& framer) {
    std::vector<std::string> out;
    for (;;) {
        KXLMessage* m = nullptr;
        KXLMessageFramer::Result r = framer.next(&m);
        if (r == KXLMessageFramer::kNeedMore)
            return out;
        if (r == KXLMessageFramer::kError) {
            // The framer is not asked again after an error, so "error" can only be the last word
            // of a result.
            out.push_back("error");
            return out;
        }
        // A mark brings no message, so the loop goes on before anything is owned or asked for its
        // ID.
        if (r == KXLMessageFramer::kMark) {
            out.push_back("mark");
            continue;
        }
        // The message handed out belongs to the caller; it is released at the end of this turn,
        // after its ID has been copied.
        MessagePtr owned(m);
        out.push_back(idOf(m));
    }
}

TEST(KxlFramerMarks, EmptyFramesAreMarksOnlyWhereAccepted) {
    struct Case {
        const char* name;
        std::string input;
        bool marks;
        std::vector<std::string> expected;
    } cases[] = {
        {"lone NUL refused", kMark, false, {"error"}},
        {"lone NUL accepted", kMark, true, {"mark"}},
        {"mark behind a message", frame("a") + kMark, true, {"a", "mark"}},
        {"marks around messages",
         kMark + frame("a") + kMark + kMark + frame("b"),
         true,
         {"mark", "a", "mark", "mark", "b"}},
        {"mark after a message, refused", frame("a") + kMark, false, {"a", "error"}},
        {"mark before a partial message", kMark + frame("a").substr(0, 10), true, {"mark"}},
    };
    for (const Case& c : cases) {
        KXLMessageFramer framer;
        framer.setAcceptMarks(c.marks);
        // The setting comes before the bytes. In the last case the mark is handed out and the 10
        // bytes behind it give kNeedMore, which ends drain() without a further word.
        framer.append(c.input);
        EXPECT_EQ(drain(framer), c.expected) << c.name;
    }
}

TEST(KxlFramerMarks, TakeMarkTakesOnlyAMarkThatIsNextInLine) {
    KXLMessageFramer framer;
    framer.setAcceptMarks(true);
    framer.append(frame("a"));
    EXPECT_FALSE(framer.takeMark()) << "a message is next";
    EXPECT_EQ(drain(framer), std::vector<std::string>{"a"});
    // Two marks are in front, so two calls succeed and the third finds message b. The marks taken
    // are gone: drain() then reports "b" alone.
    framer.append(kMark + kMark + frame("b"));
    EXPECT_TRUE(framer.takeMark());
    EXPECT_TRUE(framer.takeMark());
    EXPECT_FALSE(framer.takeMark());
    EXPECT_EQ(drain(framer), std::vector<std::string>{"b"});

    // A framer that was not told to accept marks refuses them, so the NUL it holds cannot be taken
    // as one.
    KXLMessageFramer refusing;
    refusing.append(kMark);
    EXPECT_FALSE(refusing.takeMark()) << "no marks on this link";
}

TEST(KxlFramerMarks, CompleteMessageLooksPastMarks) {
    struct Case {
        const char* name;
        std::string input;
        std::size_t max;
        bool frame, message;
    } cases[] = {
        {"nothing", "", 1024, false, false},
        {"marks only", kMark + kMark, 1024, true, false},
        {"marks and part of a message", kMark + frame("a").substr(0, 20), 1024, true, false},
        {"marks and a message", kMark + frame("a"), 1024, true, true},
        {"oversize after a mark", kMark + std::string(64, '<'), 16, true, true},
    };
    // A mark is a complete frame but not a complete message: a NUL followed by 20 bytes of a
    // message gives true and false. In the last case 64 bytes without an end exceed the limit of
    // 16, and both answers are true, so a caller waiting for a message stops waiting although no
    // end has come.
    for (const Case& c : cases) {
        KXLMessageFramer framer(c.max);
        framer.setAcceptMarks(true);
        framer.append(c.input);
        EXPECT_EQ(framer.hasCompleteFrame(), c.frame) << c.name;
        EXPECT_EQ(framer.hasCompleteMessage(), c.message) << c.name;
    }
}

// --- pipes -------------------------------------------------------------------------------------

// Writes what happens, in order, into one log: a message's ID, or "mark".
class LogPipe : public KXLEventLoopPipePrototype {
public:
    LogPipe(const KXLHandleSP& handle, std::vector<std::string>* log)
        : KXLEventLoopPipePrototype(handle, handle), m_log(log) {
        // Set in the constructor, so that it holds before initialize() or receive() reads the
        // first byte; a pipe without it closes on the first empty frame.
        acceptMarks(true);
    }
    // The handler owns the message, so the ID is logged before destroy(). The callback runs last
    // and finds this message already in the log.
    void defaultHandler(KXLMessage* m) override {
        m_log->push_back(idOf(m));
        m->destroy();
        if (onMessage)
            onMessage();
    }
    std::function<void()> onMessage;

protected:
    void markReceived() override { m_log->push_back("mark"); }

private:
    // Borrowed from the fixture, whose log outlives the pipes that the test bodies create.
    std::vector<std::string>* m_log;
};

class KxlRoutePipeTest : public SocketPairTest {
protected:
    std::vector<std::string> log;
};

TEST_F(KxlRoutePipeTest, MarksArriveInOrderAndOneRightBehindAMessageInItsTurn) {
    boost::intrusive_ptr<LogPipe> pipe(new LogPipe(ours, &log));
    // A task queued by the first message's handler runs after that
    // message's turn: the mark behind the message comes before it, the next
    // message after it.
    pipe->onMessage = [&] {
        // The size singles out the first message: it is 1 when a has just been logged, but 4 at b,
        // after "a", "mark" and "posted".
        if (log.size() == 1)
            loop->post([&] { log.push_back("posted"); });
    };
    ASSERT_EQ(pipe->initialize(loop), 0);
    // One write for everything, so that the mark is already behind a when a is handled; sent
    // later, it could fall after the posted task.
    writeAll(peer, frame("a") + kMark + frame("b") + kMark + kMark);
    // Six entries are two messages, three marks and the posted task.
    loop->runUntil([&] { return log.size() == 6; }, 5s);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "mark", "posted", "b", "mark", "mark"}));
    EXPECT_FALSE(pipe->isClosed());
}

TEST_F(KxlRoutePipeTest, BlockingReceivePassesMarksOnTheWay) {
    // The pipe is not put on the loop; receive() reads the socket itself. Messages it returns do
    // not pass through defaultHandler(), so the log holds just the two marks, one met by each
    // call.
    boost::intrusive_ptr<LogPipe> pipe(new LogPipe(ours, &log));
    writeAll(peer, kMark + frame("a") + kMark + frame("b"));
    MessagePtr a(pipe->receive());
    MessagePtr b(pipe->receive());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(idOf(a.get()), "a");
    EXPECT_EQ(idOf(b.get()), "b");
    EXPECT_EQ(log, (std::vector<std::string>{"mark", "mark"}));
}

TEST_F(KxlRoutePipeTest, SendMarkWritesOneNul) {
    boost::intrusive_ptr<KXLEventLoopPipePrototype> pipe(new KXLEventLoopPipePrototype(ours, ours));
    ASSERT_TRUE(pipe->send(makeMessage("peer", "me", 0, "m1"), -1));
    ASSERT_TRUE(pipe->sendMark());
    // The first message was handed over to send(), so an equal one is built to compare with.
    MessagePtr sent(makeMessage("peer", "me", 0, "m1"));
    const std::string expected = wireOf(sent.get()) + kMark;
    std::string got(expected.size(), 'x');
    std::size_t done = 0;
    // A stream may deliver the bytes in pieces, so the loop reads on until the message and the NUL
    // behind it are complete.
    while (done < got.size()) {
        ssize_t n = ::read(peer, &got[done], got.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, expected);
}

TEST_F(KxlRoutePipeTest, WithoutMarksAnEmptyFrameEndsTheLink) {
    boost::intrusive_ptr<KXLEventLoopPipePrototype> pipe(new KXLEventLoopPipePrototype(ours, ours));
    ASSERT_EQ(pipe->initialize(loop), 0);
    writeAll(peer, kMark);
    loop->runUntil([&] { return pipe->isClosed(); }, 5s);
    EXPECT_TRUE(pipe->isClosed());
}

// Reads stop at a short read and trust the renewed wait: messages whose
// ends fall on and around the read size, each followed later by another,
// all arrive.
TEST_F(KxlRoutePipeTest, MessagesAroundTheReadSizeAllArrive) {
    boost::intrusive_ptr<LogPipe> pipe(new LogPipe(ours, &log));
    ASSERT_EQ(pipe->initialize(loop), 0);
    // The wire size of a frame without its ID and text.
    const std::size_t bare = frame("x", "y").size() - 2;
    const std::size_t chunk = 64 * 1024;
    const std::size_t sizes[] = {chunk - 1, chunk, chunk + 1, chunk + chunk / 2, 300};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        std::string id = "s" + std::to_string(i);
        std::string wire = frame(id, std::string(sizes[i] - bare - id.size(), 'y'));
        ASSERT_EQ(wire.size(), sizes[i]);
        writeAll(peer, wire);
        // Each message must arrive before the next is written, so the next one finds the pipe back
        // in its wait. A wait that was not renewed would show up here as a time-out.
        ASSERT_TRUE(loop->runUntil([&] { return log.size() == i + 1; }, 5s)) << sizes[i];
        EXPECT_EQ(log.back(), id);
    }
}

TEST_F(KxlRoutePipeTest, ABurstBeyondOneTurnsShareArrivesWhole) {
    boost::intrusive_ptr<LogPipe> pipe(new LogPipe(ours, &log));
    ASSERT_EQ(pipe->initialize(loop), 0);
    const int count = 6000;  // some 3 MiB: several turns' shares
    // The burst is larger than a socket buffer usually holds, so it is written from a second
    // thread; on this one the write could block before the loop starts to read.
    std::thread writer([&] {
        std::string burst;
        for (int i = 0; i < count; ++i) burst += frame(std::to_string(i), std::string(400, 'z'));
        writeAll(peer, burst);
    });
    // The result is judged only after join(): leaving the test through an assertion with the
    // thread still joinable would end the whole program.
    loop->runUntil([&] { return log.size() == static_cast<std::size_t>(count); }, 30s);
    writer.join();
    ASSERT_EQ(log.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(log[i], std::to_string(i)) << "in order";
}

// --- the timed wait -----------------------------------------------------------------------

TEST_F(KxlRoutePipeTest, AwaitMessageWaitsForAWholeMessageUntilTheDeadline) {
    boost::intrusive_ptr<KXLEventLoopPipePrototype> pipe(new KXLEventLoopPipePrototype(ours, ours));
    // The pipe is on no loop here. -2 means that the deadline passed, 0 that receive() has
    // something to report.
    EXPECT_EQ(pipe->awaitMessage(Clock::now() + 30ms), -2) << "nothing came";
    std::string wire = frame("w1");
    writeAll(peer, wire.substr(0, 12));
    // Cleared so that the ETIMEDOUT checked below must come from this call.
    errno = 0;
    EXPECT_EQ(pipe->receiveUntil(Clock::now() + 30ms), nullptr) << "half a message";
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_FALSE(pipe->hasCompleteMessage());
    // The rest of w1 completes the 12 bytes sent before, so this also shows that a receive that
    // timed out keeps what it had read.
    writeAll(peer, wire.substr(12) + frame("w2"));
    EXPECT_EQ(pipe->awaitMessage(Clock::now() + 5s), 0);
    EXPECT_TRUE(pipe->hasCompleteMessage());
    MessagePtr w1(pipe->receive());
    ASSERT_TRUE(w1);
    EXPECT_EQ(idOf(w1.get()), "w1");
    // The second came in the same read: ready although the deadline is past.
    EXPECT_TRUE(pipe->hasCompleteMessage());
    EXPECT_EQ(pipe->awaitMessage(Clock::now() - 1s), 0);
    MessagePtr w2(pipe->receiveUntil(Clock::now() - 1s));
    ASSERT_TRUE(w2);
    EXPECT_EQ(idOf(w2.get()), "w2");
}

TEST_F(KxlRoutePipeTest, AwaitMessageReturnsAtTheEndOfTheLink) {
    boost::intrusive_ptr<KXLEventLoopPipePrototype> pipe(new KXLEventLoopPipePrototype(ours, ours));
    std::thread closer([&] {
        // The pause lets the wait below normally begin before the peer closes, so that the close
        // has to wake it.
        std::this_thread::sleep_for(20ms);
        closePeer();
    });
    EXPECT_EQ(pipe->awaitMessage(Clock::now() + kxl_test::kLoopPatience), 0)
        << "receive() reports the end";
    closer.join();
    EXPECT_EQ(pipe->receive(), nullptr);
    EXPECT_TRUE(pipe->isClosed());
}

// --- the pool ----------------------------------------------------------------------------------

class SleepOperator : public KXLOperatorFunctionalPrototype {
public:
    // The names must match the commands that request() puts below /data.
    SleepOperator() {
        addMethod("echo", KXLOpMethodInfo(&SleepOperator::echo, 100, 0));
        addMethod("sleep", KXLOpMethodInfo(&SleepOperator::sleep, 100, 0));
    }
    int echo(KXLMessageIterator* request, KXLMessageIterator* reply) {
        std::string text;
        request->getValue(text, "text");
        reply->putValue(text, "text");
        return 0;
    }
    // Blocks the worker for the time asked, which keeps a request busy: 20000 ms is far beyond the
    // 1 s time-out the tests set. Without an "ms" value it returns at once.
    int sleep(KXLMessageIterator* request, KXLMessageIterator*) {
        int ms = 0;
        request->getValue(ms, "ms");
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return 0;
    }
};

typedef KXLOperatorFactory<SleepOperator, const char*, 2, 0, 1, true> SleepFactory;

class Client : public KXLAccesserPrototype {
public:
    bool send(KXLMessage* m, int) override {
        // Noted before the message is stored, because reading values from it later may parse it.
        // Entry i belongs to received[i].
        parsedOnArrival.push_back(isParsed(m));
        // The client takes over the message and frees it with the list.
        received.emplace_back(m);
        return true;
    }
    const std::string& getID() const override { return m_name; }

    std::vector<MessagePtr> received;
    std::vector<bool> parsedOnArrival;

private:
    std::string m_name = "route_client";
};

class KxlRoutePoolTest : public ::testing::Test {
protected:
    // The factory is created first, since the director is then asked for an operator by the
    // factory's name. The pool pointer is borrowed from the director, and the client is added
    // under the name that requests give as their sender.
    void SetUp() override {
        factory = new SleepFactory("route_sleeper", "", 7);
        director = new KXLDirectorPrototype("route_director", loop, nullptr);
        std::vector<std::string> names = {"route_sleeper"};
        director->addOperators(&names);
        pool =
            dynamic_cast<KXLAccesserPoolPrototype*>(director->findAccesser("route_sleeper").get());
        ASSERT_NE(pool, nullptr);
        director->addAccesser("route_client", client);
    }
    // The operators stop while the director still exists; the pool pointer must not be used once
    // the director is gone.
    void TearDown() override {
        director->stopOperators();
        director.reset();
        factory->unregister();
    }

    // A request as a web client's would arrive: off the wire, unparsed.
    KXLMessage* request(const std::string& id, const std::string& command, const std::string& field,
                        const std::string& value) {
        MessagePtr built(makeMessage("route_sleeper", "route_client", 2, id));
        KXL::KXLIteratorPtr it(built->newIterator());
        it->newChild("/data/" + command);
        it->putValue(value, field);
        it.reset();
        // Only the bytes go on: the message built here was filled through an iterator, so a new
        // one is made that nobody has read yet.
        return fromWire(wireOf(built.get()));
    }
    void send(KXLMessage* m) { director->handleIncoming(m, KXLAccesserSP(client.get())); }
    // Counts replies since the start of the test, not since the last call: a test waiting for its
    // second reply passes 2.
    bool waitReplies(std::size_t n, std::chrono::seconds limit = kxl_test::kLoopPatience) {
        return loop->runUntil([&] { return client->received.size() >= n; }, limit);
    }

    // Declared first, so it is ready when SetUp() hands it to the director and is destroyed after
    // the other members.
    KXLEventLoopSP loop{new KXLEventLoopPrototype};
    boost::intrusive_ptr<SleepFactory> factory;
    KXLDirectorSP director;
    KXLAccesserPoolPrototype* pool = nullptr;
    boost::intrusive_ptr<Client> client{new Client};
};

TEST_F(KxlRoutePoolTest, RoutedMessagesPassUnparsedBothWays) {
    director->runOperators();
    KXLMessage* m = request("r1", "echo", "text", "through");
    ASSERT_FALSE(isParsed(m)) << "the data part waits unparsed";
    // Made before send(), which gives m away.
    MessagePtr watcher(m->copy(false));  // shares the content: sees a parse
    send(m);
    EXPECT_FALSE(isParsed(watcher.get())) << "the pool passed the request on unparsed";
    ASSERT_TRUE(waitReplies(1));
    EXPECT_FALSE(client->parsedOnArrival.at(0)) << "the reply reached the client unparsed";
    EXPECT_EQ(valueAt(client->received[0].get(), "/data/text"), "through");
    // The reply can reach the client before the mark behind it has been read, so the loop has to
    // run on until the count drops.
    ASSERT_TRUE(loop->runUntil([&] { return pool->busyCount() == 0; }, 5s))
        << "the worker's mark ended the request";
}

// One timer watches every request: a request is timed out on its own
// deadline, neither on an earlier one the timer was set for, nor later
// when a shorter time-out was set after the timer.
TEST_F(KxlRoutePoolTest, EachRequestIsTimedOutOnItsOwnDeadline) {
    pool->setTimeout(1);
    director->runOperators();
    send(request("quick", "echo", "text", "x"));
    ASSERT_TRUE(waitReplies(1));
    // Puts the two deadlines apart. The first request goes out at 0 s with a deadline at 1.0 s,
    // the second at about 0.6 s with one at about 1.6 s. Timed out on the earlier deadline, the
    // second would end after some 0.4 s, which the bound of 900 ms rules out.
    loop->runFor(600ms);
    Clock::time_point sent = Clock::now();
    send(request("slow", "sleep", "ms", "20000"));
    ASSERT_TRUE(waitReplies(2));
    EXPECT_GE(Clock::now() - sent, 900ms) << "not on the deadline of the first request";
    EXPECT_EQ(intAt(client->received[1].get(), "/data/error/code"), KXL_ERR_TIMEOUT);
}

TEST_F(KxlRoutePoolTest, AShorterTimeoutSetLaterStillApplies) {
    director->runOperators();
    send(request("long", "sleep", "ms", "20000"));  // watched with the default time-out
    // The long request keeps the deadline it was sent with; the new value applies to the one sent
    // next.
    pool->setTimeout(1);
    send(request("short", "sleep", "ms", "20000"));
    ASSERT_TRUE(waitReplies(1));
    EXPECT_EQ(idOf(client->received[0].get()), "short");
    EXPECT_EQ(intAt(client->received[0].get(), "/data/error/code"), KXL_ERR_TIMEOUT);
    // Time for a wrong time-out of the long request to show up: it was sent just before the short
    // one, so with a 1 s limit it would be due by now.
    loop->runFor(300ms);
    EXPECT_EQ(client->received.size(), 1u) << "the long one runs on";
    EXPECT_EQ(pool->busyCount(), 1u);
}

}  // namespace
