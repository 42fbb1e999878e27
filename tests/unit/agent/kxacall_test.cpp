// KXACall over a real worker link: the operator's accesser is an unbound
// socket pipe, as in a worker process, and a scripted peer thread plays the
// director at the other end of the socketpair (reads the request, answers
// with replies, chunks, errors or silence).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/KXACall.h"
#include "agent/KXCPSyncAccess.h"
#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLControl/KXLOperator.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "support/kxl_test_support.h"
#include "support/test_support.h"
#include "agent/kxacall_support.h"
#include "KXL/thread_clock.h"
#include "KXLCore/vLog.h"

namespace {

using namespace kxacall_test;

// --- sending -----------------------------------------------------------------------------

TEST_F(KXACallTest, SendStampsVersionAndIDAndLeavesTheMessageToTheCaller) {
    // Both reads are queued before start(), because the step list is walked by the peer thread
    // without a lock. Sending the same message twice therefore gives requests()[0] and
    // requests()[1] in the order of the sendMsg calls.
    peer->expectRequest().expectRequest().start();
    KXACall call(access);
    MessagePtr message(makeMessage("agent", "", 0, "", "ask", "?"));
    ASSERT_EQ(call.sendMsg(message.get(), ""), 0);
    // With an empty ID argument sendMsg makes a 32-character ID and writes it into the caller's
    // own message. The value is copied here because the next sendMsg overwrites it with "given-5".
    std::string first = kxl_test::idOf(message.get());
    EXPECT_EQ(first.size(), 32u);
    ASSERT_EQ(call.sendMsg(message.get(), "given-5"), 0);
    EXPECT_EQ(kxl_test::idOf(message.get()), "given-5");
    // The peer thread fills requests() without a lock, so it has to be joined before the list is
    // read.
    peer->join();

    ASSERT_EQ(peer->requests().size(), 2u);
    EXPECT_NE(peer->requests()[0].find("version=\"4.5.0\""), std::string::npos);
    EXPECT_NE(peer->requests()[0].find("id=\"" + first + "\""), std::string::npos);
    EXPECT_NE(peer->requests()[1].find("id=\"given-5\""), std::string::npos);
    EXPECT_EQ(valueAt(message.get(), "data/ask/text"), "?") << "the caller's message lives on";
}

TEST_F(KXACallTest, SendWithoutAConnectionFails) {
    // The socket pair stays open here; the access's flag alone is enough to make the send fail.
    access->setConnected(false);
    KXACall call(access);
    MessagePtr message(makeMessage("agent", "", 0, "", "ask", "?"));
    EXPECT_EQ(call.sendMsg(message.get(), ""), -1);
    // exchangeMsg takes the pointer by reference and may replace it, so it gets a second raw
    // pointer. When the send fails that pointer must come back unchanged, and `message` remains
    // the one owner that frees it.
    KXL::KXLMessage* kept = message.get();
    EXPECT_EQ(call.exchangeMsg(kept, ""), -1);
    EXPECT_EQ(kept, message.get()) << "a failed send leaves the message to the caller";
    EXPECT_NE(logText().find("Connection to KXAgent is not established."), std::string::npos);
}

TEST_F(KXACallTest, SendOnABrokenLinkFails) {
    // The peer thread was never started, so nothing else uses the descriptor. closePeer() also
    // sets m_peerFd to -1, which keeps TearDown from closing the same number twice.
    closePeer();
    KXACall call(access);
    MessagePtr message(makeMessage("agent", "", 0, "", "ask", "?"));
    EXPECT_EQ(call.sendMsg(message.get(), ""), -1);
    EXPECT_NE(logText().find("Failed to write message to KXAgent"), std::string::npos);
}

// --- waiting for the reply ---------------------------------------------------------------

TEST_F(KXACallTest, RepliesForOtherRequestsAreKeptForTheirWaiters) {
    // Three messages that must not end the wait come ahead of the real answer: one with a foreign
    // ID, then two with the awaited ID whose type bits (0x1 | 0x2, then 0x10) mark them as
    // something other than a reply. Only the last, of type 0, may be returned.
    peer->expectRequest()
        .send(reply("other-1", "for the other request"))
        .send(reply(kAwaited, "our own request echoed", 0x1 | 0x2))
        .send(reply(kAwaited, "a progress report", 0x10))
        .send(reply(kAwaited, "ours"))
        .start();
    MessagePtr answer = exchange();
    ASSERT_TRUE(answer);
    EXPECT_EQ(valueAt(answer.get(), "data/answer/text"), "ours");
    peer->join();
    // A count of 1 shows that only "other-1" was queued. The echo and the progress report were
    // dropped, or they would turn up later as answers.
    EXPECT_EQ(access->queuedCount(KXL::KXLEID()), 1u);

    // The kept reply is there for whoever waits for it, with the link silent.
    access->setTimeLimit(std::chrono::milliseconds(200));
    KXACall later(access);
    // A null message means there is nothing to send, so exchangeMsg only waits for the given ID.
    // The peer has already finished its steps, so the reply can come from the queue alone.
    KXL::KXLMessage* other = nullptr;
    ASSERT_EQ(later.exchangeMsg(other, "other-1"), 0);
    MessagePtr owned(other);
    EXPECT_EQ(valueAt(other, "data/answer/text"), "for the other request");
}

TEST_F(KXACallTest, AReplyAlreadyKeptIsTheFirstOneRead) {
    access->pushMessage(KXL::KXLEID(),
                        makeMessage("webcp", "kxagent", 0, "early", "answer", "early one"));
    // No peer is started in this test. If the queue were not looked at first, the wait would fail
    // after 200 ms instead of the fixture's 60 s.
    access->setTimeLimit(std::chrono::milliseconds(200));
    KXACall call(access);
    KXL::KXLMessage* message = nullptr;
    // This is the overload that takes the address of the pointer; most other tests use the one
    // that takes a reference.
    ASSERT_EQ(call.exchangeMsg(&message, "early"), 0);
    MessagePtr owned(message);
    EXPECT_EQ(valueAt(message, "data/answer/text"), "early one");
}

TEST_F(KXACallTest, WithoutIDTheNextMessageOfAnyIDIsTheAnswer) {
    peer->send(reply("whatever-1", "first")).send(reply("whatever-2", "second")).start();
    KXACall call(access);
    KXL::KXLMessage* a = nullptr;
    // Neither a message nor an ID is given, so nothing is sent and the first message to arrive is
    // taken, whatever its ID. The second must stay available for recvMsg below.
    ASSERT_EQ(call.exchangeMsg(a, ""), 0);
    MessagePtr ownedA(a);
    KXL::KXLMessage* b = nullptr;
    ASSERT_EQ(call.recvMsg(b), 0);
    MessagePtr ownedB(b);
    EXPECT_EQ(kxl_test::idOf(a), "whatever-1");
    EXPECT_EQ(kxl_test::idOf(b), "whatever-2");
}

TEST_F(KXACallTest, AnAgentErrorWithoutIDEndsAnyWait) {
    struct Case {
        const char* name;
        std::vector<std::string> before;  // sent ahead of the error
    };
    // The cases can be built before any request exists: kAwaited is plain text in the bytes, and
    // send() puts the real ID in its place only when the peer thread runs that step.
    const Case cases[] = {
        {"plain wait", {}},
        {"inside a chunked reply", {chunk(kAwaited, 0x40, 0, "<list>")}},
    };
    for (const Case& c : cases) {
        // A fresh peer per round starts with no remembered ID, so kAwaited stands for this round's
        // request. Replacing the old peer joins its thread in the destructor, and the descriptor
        // is shared by all rounds.
        peer.reset(new ScriptedPeer(m_peerFd));
        peer->expectRequest();
        for (const std::string& bytes : c.before) peer->send(bytes);
        peer->send(error_reply("", 500, "agent trouble")).start();
        // An agent error counts as an answer: exchangeMsg returns 0 and hands over the error
        // message, so the caller has to look at data/error itself. A result of -1 is for failures
        // of the link, the wait or the reassembly.
        MessagePtr answer = exchange();
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(kxl_test::intAt(answer.get(), "data/error/code"), 500) << c.name;
        peer->join();
        EXPECT_TRUE(chunkDirEmpty()) << c.name;
    }
}

TEST_F(KXACallTest, AnErrorForTheRequestEndsAChunkedReply) {
    // The error carries the awaited ID and no chunk flags, just like the plain reply that breaks a
    // chunk stream in BrokenChunkStreamsFailAndLeaveNoFile. Its data/error content is what makes
    // it a valid end here.
    peer->expectRequest()
        .send(chunk(kAwaited, 0x40, 0, "<list>"))
        .send(error_reply(kAwaited, 307, "message processing was timeouted"))
        .start();
    MessagePtr answer = exchange();
    ASSERT_TRUE(answer);
    EXPECT_EQ(kxl_test::intAt(answer.get(), "data/error/code"), 307);
}

TEST_F(KXACallTest, ASilentAgentEndsTheWaitAtTheTimeLimit) {
    struct Case {
        const char* name;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"no answer at all", {}},
        {"a chunked answer that stops", {chunk(kAwaited, 0x40, 0, "<list>")}},
    };
    access->setTimeLimit(std::chrono::milliseconds(200));
    for (const Case& c : cases) {
        const kxl_test::ThreadClock clock;  // a busy machine's delays do not count
        expectFailedExchange(c.sent, c.name);
        // 200 ms, far below the fixture's limit and the access's default
        const long long took = clock.elapsedMs();
        EXPECT_LT(took, 10000) << c.name << ": took " << took << " ms";
    }
    EXPECT_NE(logText().find("Failed to read message from KXAgent: Connection timed out."),
              std::string::npos);
}

TEST_F(KXACallTest, TheCallsOwnTimeLimitReplacesTheAccesss) {
    access->setTimeLimit(std::chrono::seconds(60));
    // The peer's thread ends after reading the request, but its descriptor stays open. The call
    // thus sees silence and not the end of the link, and only a time limit can end the wait.
    peer->expectRequest().start();
    KXACall call(access);
    KXL::KXLMessage* message = makeMessage("agent", "", 0, "", "ask", "?");
    const kxl_test::ThreadClock clock;  // a busy machine's delays do not count
    EXPECT_EQ(call.exchangeMsg(message, "", 1), -1);
    const long long took = clock.elapsedMs();
    EXPECT_LT(took, 20000) << "the call's 1 s ends the wait, not the access's 60 s: took " << took
                           << " ms";
    // Once the send has succeeded the message no longer belongs to the caller, even if the wait
    // then fails. The null pointer says so, and it is why exchange() can pass the pointer to
    // ifDestroy on every failure.
    EXPECT_EQ(message, nullptr) << "sent: the message is gone";
}

TEST_F(KXACallTest, TheEndOfTheLinkEndsTheWait) {
    // The link is closed only after the request has been read, so that the send succeeds and the
    // failure falls in the wait. closePeer() changes m_peerFd on the peer thread, which TearDown
    // joins before it reads that field.
    peer->expectRequest().then([this](ScriptedPeer&) { closePeer(); }).start();
    int result = 0;
    EXPECT_FALSE(exchange(&result));
    EXPECT_EQ(result, -1);
    EXPECT_NE(logText().find("Failed to read message from KXAgent pipe."), std::string::npos);
}

// --- chunked replies ---------------------------------------------------------------------

TEST_F(KXACallTest, ChunksAreReassembledUnderTheSourceElement) {
    const std::string document = "<list><item>one</item><item>two</item>tail</list>";
    // The 49 bytes are cut at 49 / 3 + 1 = 17, giving chunks of 17, 17 and 15 bytes. The first
    // ends in "</" and the second in "</i", so no chunk parses alone and the bytes must be joined
    // before parsing.
    std::vector<std::string> parts = chunks_of(kAwaited, document, 3);
    peer->expectRequest()
        .send(parts[0])
        .send(reply("someone-else", "not ours"))
        .send(reply(kAwaited, "a progress report", 0x10))
        .send(parts[1])
        .send(parts[2])
        .start();
    MessagePtr answer = exchange();
    ASSERT_TRUE(answer);
    KXL::KXLIteratorPtr it(answer->newIterator());
    EXPECT_EQ(it->getName(), "packet");
    ASSERT_EQ(it->seek("data/list"), 0);
    std::string text;
    ASSERT_EQ(it->seekChild("item"), 0);
    it->getValue(text, "");
    EXPECT_EQ(text, "one");
    ASSERT_EQ(it->seekNext("item"), 0);
    it->getValue(text, "");
    EXPECT_EQ(text, "two");
    EXPECT_NE(answer->toText().find("tail"), std::string::npos) << "text nodes are copied too";
    peer->join();
    EXPECT_TRUE(chunkDirEmpty());
    EXPECT_EQ(access->queuedCount(KXL::KXLEID()), 1u) << "the other reply is kept";
}

TEST_F(KXACallTest, AChunkedReplyKeptForItsRequestIsReassembledInOrder) {
    // Two requests out; the first one's chunks arrive while the second one's
    // reply is awaited.
    std::vector<std::string> parts =
        chunks_of(request_mark(0), "<list><item>a</item><item>b</item></list>", 3);
    // Both reads come before the first send because request_mark(n) is replaced from the list of
    // IDs read so far. A chunk sent earlier would go out with the mark still in it.
    peer->expectRequest().expectRequest();
    for (const std::string& bytes : parts) peer->send(bytes);
    peer->send(reply(request_mark(1), "second")).start();

    KXACall call(access);
    MessagePtr first(makeMessage("agent", "", 0, "", "ask", "1"));
    ASSERT_EQ(call.sendMsg(first.get(), ""), 0);
    KXL::KXLMessage* second = makeMessage("agent", "", 0, "", "ask", "2");
    ASSERT_EQ(call.exchangeMsg(second, ""), 0);
    MessagePtr secondReply(second);
    EXPECT_EQ(valueAt(second, "data/answer/text"), "second");
    peer->join();
    // The chunks are queued one by one as they arrived, three messages and not one finished reply.
    // Reassembly happens only when someone waits for their ID, so the queue has to keep their
    // order.
    EXPECT_EQ(access->queuedCount(KXL::KXLEID()), 3u);

    KXL::KXLMessage* firstReply = nullptr;
    ASSERT_EQ(call.exchangeMsg(firstReply, kxl_test::idOf(first.get())), 0);
    MessagePtr owned(firstReply);
    EXPECT_EQ(valueAt(firstReply, "data/list/item"), "a");
    EXPECT_EQ(access->queuedCount(KXL::KXLEID()), 0u);
}

TEST_F(KXACallTest, AChunkThatIsFirstAndLastCompletesAtOnce) {
    // The link stays open and silent after the only chunk: the reply must
    // not wait for a further one.
    access->setTimeLimit(std::chrono::seconds(30));
    // Both flags on index 0 make this chunk the start and the end of the reply. If the reception
    // went on waiting, it would run into the limit and exchange() would return no message.
    peer->expectRequest().send(chunk(kAwaited, 0x40 | 0x80, 0, "<list><item>1</item></list>"));
    peer->start();
    MessagePtr answer = exchange();
    ASSERT_TRUE(answer);
    EXPECT_EQ(valueAt(answer.get(), "data/list/item"), "1");
}

TEST_F(KXACallTest, ChunkedRepliesReachRecvMsgToo) {
    // No request is read first, and "pushed-9" contains no mark, so the chunks go out as they are.
    // recvMsg is given no ID and still has to gather both chunks into one message.
    for (const std::string& bytes : chunks_of("pushed-9", "<list><item>x</item></list>", 2))
        peer->send(bytes);
    peer->start();
    KXACall call(access);
    KXL::KXLMessage* message = nullptr;
    ASSERT_EQ(call.recvMsg(&message), 0);
    MessagePtr owned(message);
    EXPECT_EQ(valueAt(message, "data/list/item"), "x");
}

TEST_F(KXACallTest, BrokenChunkStreamsFailAndLeaveNoFile) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        const char* logged;
    };
    const std::string bad64 = [] {
        std::string c = chunk(kAwaited, 0x40, 0, "<list>");
        // Six bytes encode to exactly eight characters without padding, so the whole value is
        // replaced. Should the text not be found, replace() throws, and the case cannot run by
        // mistake with an intact chunk.
        std::size_t at = c.find("PGxpc3Q+");  // Base64 of "<list>"
        return c.replace(at, 8, "!!not-base64!!");
    }();
    // Each stream breaks at a different stage. For example, indexes 0 and 2 fail because 1 was
    // due, while "<li" and "st" have correct flags and indexes and fail only when the joined bytes
    // are parsed.
    const Case cases[] = {
        {"index jumps",
         {chunk(kAwaited, 0x40, 0, "<li"), chunk(kAwaited, 0x80, 2, "st/>")},
         "Unexpected chunk index 2"},
        {"no first-chunk flag", {chunk(kAwaited, 0, 0, "<list/>")}, "KXAgent protocol is broken."},
        {"plain reply inside the chunks",
         {chunk(kAwaited, 0x40, 0, "<li"), reply(kAwaited, "plain")},
         "KXAgent protocol is broken."},
        {"no block", {chunk(kAwaited, 0x40, 0, "<list/>", "")}, "Invalid chunk format."},
        {"bad Base64", {bad64}, "_src.getValueBase64 has failed."},
        {"bytes that do not parse",
         {chunk(kAwaited, 0x40, 0, "<li"), chunk(kAwaited, 0x80, 1, "st")},
         "_dst.init has failed."},
    };
    for (const Case& c : cases) {
        expectFailedExchange(c.chunks, c.name);
        EXPECT_NE(logText().find(c.logged), std::string::npos) << c.name;
        // What the failed reception left unread is not kept for anyone.
        access->clearQueues();
        // The peer is already joined, so whatever it sent is in the socket. The short limit
        // applies to the last receive, which finds nothing; the normal limit is put back
        // afterwards for the next case.
        access->setTimeLimit(std::chrono::milliseconds(100));
        KXACall drain(access);
        KXL::KXLMessage* rest = nullptr;
        while (drain.recvMsg(rest) == 0) KXL::ifDestroy(rest);
        access->setTimeLimit(kAccessPatience);
    }
}

TEST_F(KXACallTest, TheChunkFileIsPrivateAndHasNoName) {
    // While the reply is half in, the peer looks for the reception's file
    // among this process's descriptors.
    std::string seen;
    mode_t mode = 0;
    const std::string prefix = chunkDir().string() + "/kxacall.";
    peer->expectRequest()
        .send(chunk(kAwaited, 0x40, 0, "<list>"))
        .then([&](ScriptedPeer&) {
            // The step may run before the call has handled the first chunk, so the search repeats.
            // Its 5 s bound lies well below the 60 s limit of the exchange, which is still waiting
            // for the last chunk.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (seen.empty() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
                    // A descriptor can be closed between the listing and the reading of its link.
                    // The overload without an error code would throw, and an exception leaving the
                    // peer thread would terminate the test program.
                    std::error_code ec;
                    fs::path target = fs::read_symlink(entry.path(), ec);
                    if (ec || target.string().rfind(prefix, 0) != 0)
                        continue;
                    seen = target.string();
                    // stat() on the /proc entry follows it to the open file itself, so the mode
                    // can be read although the file has no name in the directory.
                    struct stat st;
                    if (::stat(entry.path().c_str(), &st) == 0)
                        mode = st.st_mode & 0777;
                }
            }
        })
        .send(chunk(kAwaited, 0x80, 1, "<item>1</item></list>"))
        .start();
    MessagePtr answer = exchange();
    ASSERT_TRUE(answer);
    // `seen` and `mode` are written by the peer thread, so they are read only after the join.
    peer->join();
    EXPECT_EQ(valueAt(answer.get(), "data/list/item"), "1");
    ASSERT_FALSE(seen.empty()) << "the chunks went into a file in the chunk directory";
    // Linux appends "(deleted)" to the link target of a descriptor whose file has been unlinked
    // while still open.
    EXPECT_NE(seen.find("(deleted)"), std::string::npos) << seen;
    EXPECT_EQ(mode, 0600u);
    EXPECT_TRUE(chunkDirEmpty());
}

TEST_F(KXACallTest, AChunkDirectoryThatCannotHoldTheFileFailsTheReply) {
    // This directory is never created. The setting is static and outlives the test's objects, so
    // TearDown resets it.
    KXACall::setChunkDirectory((m_dir / "missing").string());
    peer->expectRequest().send(chunk(kAwaited, 0x40 | 0x80, 0, "<list/>")).start();
    int result = 0;
    EXPECT_FALSE(exchange(&result));
    EXPECT_EQ(result, -1);
    EXPECT_NE(logText().find("mkstemp has failed."), std::string::npos);
}

// --- construction ------------------------------------------------------------------------

TEST_F(KXACallTest, MadeForAnOperatorItUsesTheOperatorsOwnAccess) {
    boost::intrusive_ptr<OwningOperator> owner(new OwningOperator);
    // Braces are needed: with parentheses this line would declare a function taking a parameter
    // named `owner`.
    KXACall call{KXL::KXLOperatorSP(owner)};
    EXPECT_EQ(call.getSyncAccess(), owner->getSyncAccess());
    EXPECT_EQ(call.getAccessProvider(), KXL::KXLAccessProviderSP(owner->getSyncAccess()));
    EXPECT_TRUE(call.getEID().isNull());

    // A SinkOperator is no KXCPSyncAccessOwner, so the call gets an access of its own. It differs
    // from the fixture's `access`, although both are made for the same operator.
    KXACall plain{KXL::KXLOperatorSP(op)};
    ASSERT_TRUE(plain.getSyncAccess());
    EXPECT_NE(plain.getSyncAccess(), access);
    EXPECT_EQ(plain.getSyncAccess()->getAccesser()->getID(), "webcp");
}

}  // namespace
