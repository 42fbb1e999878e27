// Framing and pipes: messages cut from a byte stream, socket pipes bound to
// the loop and blocking, tasks (posts, subscriptions), the end of a link on
// bad input, listeners, the pipe factory and in-process links.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLConnection/KXLListener.h"
#include "KXLConnection/KXLLocalLink.h"
#include "KXLConnection/KXLMessageFramer.h"
#include "KXLConnection/KXLPipeFactory.h"
#include "KXLCore/KXLRoomCache.h"
#include "KXLCore/KXLWriteAll.h"
#include "support/kxl_test_support.h"

using namespace KXL;
using namespace kxl_test;
using namespace std::chrono_literals;

namespace {

class Recorder : public KXLTaskHandlerPrototype {
public:
    void handle(KXLMessage* m) override { messages.emplace_back(m); }
    void abort(int code) override { aborts.push_back(code); }
    void writeFinished() override { ++written; }

    std::vector<MessagePtr> messages;
    std::vector<int> aborts;
    int written = 0;
};
typedef boost::intrusive_ptr<Recorder> RecorderSP;

std::string wire(const std::string& target, const std::string& id,
                 const std::string& text = "hello") {
    MessagePtr m(makeMessage(target, "tester", 2, id, "echo", text));
    return wireOf(m.get());
}

// Writes all bytes to a descriptor.
void writeAll(int fd, const std::string& bytes) {
    ASSERT_EQ(KXL::writeAll(fd, bytes), 0) << std::strerror(errno);
}

// --- the framer ------------------------------------------------------------------------------

TEST(KxlFramingTest, MessageSplitAcrossManyReads) {
    KXLMessageFramer framer;
    std::string bytes = wire("op", "m1", "split");
    KXLMessage* out = nullptr;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        framer.append(&bytes[i], 1);
        ASSERT_EQ(framer.next(&out), KXLMessageFramer::kNeedMore) << "at byte " << i;
    }
    framer.append(&bytes.back(), 1);
    ASSERT_EQ(framer.next(&out), KXLMessageFramer::kMessage);
    MessagePtr m(out);
    EXPECT_EQ(idOf(m.get()), "m1");
    EXPECT_EQ(valueAt(m.get(), "/data/echo/text"), "split");
    EXPECT_EQ(framer.buffered(), 0u);
}

TEST(KxlFramingTest, SeveralMessagesInOneReadAndOneAcrossTwo) {
    KXLMessageFramer framer;
    std::string first = wire("op", "1");
    std::string second = wire("op", "2");
    std::string third = wire("op", "3");
    std::string all = first + second + third.substr(0, 10);
    framer.append(all);
    std::vector<std::string> ids;
    KXLMessage* out = nullptr;
    while (framer.next(&out) == KXLMessageFramer::kMessage) {
        ids.push_back(idOf(out));
        out->destroy();
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"}));
    framer.append(third.substr(10));
    ASSERT_EQ(framer.next(&out), KXLMessageFramer::kMessage);
    EXPECT_EQ(idOf(out), "3");
    out->destroy();
}

// Wherever a read ends (before a frame's NUL, on it, right after it, inside
// a large frame that lives in a room of its own), the frames come out whole
// and in order, each once.
TEST(KxlFramingTest, TheEndOfAFrameAtEveryPiecesBoundary) {
    const std::string small = wire("op", "a");
    const std::string large = wire("op", "b", std::string(KXLFrameBuffer::kMapThreshold, 'y'));
    const std::string all = small + large + small;
    for (const std::size_t cut :
         {small.size() - 2, small.size() - 1, small.size(), small.size() + 1,
          small.size() + large.size() - 1, small.size() + large.size(), all.size() - 1}) {
        KXLMessageFramer framer;
        std::vector<std::string> ids;
        const auto take = [&] {
            KXLMessage* out = nullptr;
            while (framer.next(&out) == KXLMessageFramer::kMessage) {
                ids.push_back(idOf(out));
                out->destroy();
            }
        };
        framer.append(all.data(), cut);
        take();
        framer.append(all.data() + cut, all.size() - cut);
        take();
        EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "a"})) << "cut at " << cut;
        EXPECT_EQ(framer.buffered(), 0u) << "cut at " << cut;
        EXPECT_TRUE(framer.error().empty()) << framer.error();
    }
}

TEST(KxlFramingTest, OverallBoundClosesTheLinkThatGrowsPastIt) {
    // A room kept from an earlier test would serve these frames and count
    // at its own size.
    KXLRoomCache::trim();
    const std::size_t savedLimit = KXLMessageFramer::totalLimit();
    const std::size_t before = KXLMessageFramer::totalBuffered();
    KXLMessageFramer::setTotalLimit(before + (5u << 19));  // 2.5 MiB
    const std::string part(1u << 20, 'x');                 // an unfinished frame's bytes
    {
        KXLMessageFramer first;
        KXLMessageFramer second;
        first.append("<packet><data><pad>");
        first.append(part);
        second.append(part);
        EXPECT_GE(KXLMessageFramer::totalBuffered(), before + (2u << 20));
        second.append(part);  // past the bound: this link goes
        KXLMessage* out = nullptr;
        EXPECT_EQ(second.next(&out), KXLMessageFramer::kError);
        EXPECT_NE(second.error().find("buffered by all links"), std::string::npos)
            << second.error();
        EXPECT_EQ(second.buffered(), 0u) << "its buffer is let go";
        // The other link goes on: its frame completes and is handed out.
        first.append("</pad></data></packet>");
        first.append("", 1);
        ASSERT_EQ(first.next(&out), KXLMessageFramer::kMessage) << first.error();
        out->destroy();
    }
    EXPECT_EQ(KXLMessageFramer::totalBuffered(), before) << "every framer gives its share back";
    KXLMessageFramer::setTotalLimit(savedLimit);
}

// A link keeps a large frame's room for the next frames (a fresh room
// costs a page fault per page) only while the rooms of all links stay under
// a quarter of the overall bound; the completeness check, asked after every
// read, sees the end of a frame that arrives in many parts.
// A large frame that fills the buffer leaves with its room (the message
// holds the bytes where they were read) and the room goes back to the
// cache with the message. One with a small frame behind it is copied out,
// and the link keeps the room only while all links hold little.
TEST(KxlFramingTest, ALargeFramesRoomIsKeptOnlyWhileAllLinksHoldLittle) {
    // A room kept from an earlier test would serve these frames and count
    // at its own size.
    KXLRoomCache::trim();
    const std::size_t savedLimit = KXLMessageFramer::totalLimit();
    const std::size_t before = KXLMessageFramer::totalBuffered();
    const std::string large = wire("op", "big", std::string(3u << 20, 'x'));
    const std::string small = wire("op", "small", "s");
    struct Case {
        const char* name;
        std::size_t limit;
        bool behind;  // a small frame follows the large one
        bool kept;
    } cases[] = {
        {"alone", before + (64u << 20), false, false},
        {"plenty under the bound", before + (64u << 20), true, true},
        {"past a quarter of the bound", before + (12u << 20), true, false},
    };
    for (const Case& c : cases) {
        KXLRoomCache::trim();
        KXLMessageFramer::setTotalLimit(c.limit);
        KXLMessageFramer framer;
        const std::string bytes = c.behind ? large + small : large;
        for (int round = 0; round < 2; ++round) {
            for (std::size_t at = 0; at < bytes.size(); at += 100000) {
                EXPECT_FALSE(framer.hasCompleteMessage()) << c.name << " at " << at;
                framer.append(bytes.data() + at, std::min<std::size_t>(100000, bytes.size() - at));
            }
            EXPECT_TRUE(framer.hasCompleteMessage()) << c.name;
            KXLMessage* out = nullptr;
            ASSERT_EQ(framer.next(&out), KXLMessageFramer::kMessage) << c.name << framer.error();
            EXPECT_EQ(idOf(out), "big");
            out->destroy();
            if (!c.behind) {
                EXPECT_GE(KXLRoomCache::cached(), large.size()) << c.name << " round " << round;
            } else {
                ASSERT_EQ(framer.next(&out), KXLMessageFramer::kMessage) << c.name;
                EXPECT_EQ(idOf(out), "small");
                out->destroy();
            }
            EXPECT_EQ(framer.capacity() >= large.size(), c.kept) << c.name << " round " << round;
            EXPECT_EQ(KXLMessageFramer::totalBuffered(), before + framer.capacity()) << c.name;
        }
    }
    EXPECT_EQ(KXLMessageFramer::totalBuffered(), before) << "every framer gives its share back";
    KXLMessageFramer::setTotalLimit(savedLimit);
}

TEST(KxlFramingTest, BadInputIsAnErrorOfTheLink) {
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t max;
    };
    const std::string ok = wire("op", "x");
    const Case cases[] = {
        {"not xml", std::string("hello world", 11) + '\0', 1024},
        {"unbalanced xml", std::string("<packet><data><a></data>") + '\0', 1024},
        {"empty frame", std::string(1, '\0'), 1024},
        {"no NUL within the limit", std::string(300, '<'), 256},
        {"frame beyond the limit", ok, ok.size() - 2},
    };
    for (const Case& c : cases) {
        KXLMessageFramer framer(c.max);
        framer.append(c.bytes);
        KXLMessage* out = nullptr;
        EXPECT_EQ(framer.next(&out), KXLMessageFramer::kError) << c.name;
        EXPECT_EQ(out, nullptr) << c.name;
        EXPECT_FALSE(framer.error().empty()) << c.name;
        // The framer stays in error: nothing after bad input is trusted.
        framer.append(ok);
        EXPECT_EQ(framer.next(&out), KXLMessageFramer::kError) << c.name;
    }
}

// A frame of exactly `length` bytes before its NUL.
std::string frameOf(const std::string& id, std::size_t length) {
    // Each byte of the text adds one to the frame.
    const std::size_t single = wire("op", id, "x").size() - 1;
    return wire("op", id, std::string(length - single + 1, 'x'));
}

// A link with a refusal bound takes a frame up to the bound as any other,
// and refuses a longer one as soon as its bytes pass the bound: the header
// comes out for the answer, the rest of the frame is dropped as it arrives,
// never held, and the frame behind it is delivered.
TEST(KxlFramingTest, AFrameOverTheRefusalBoundIsRefusedFromItsHeaderAndDropped) {
    constexpr std::size_t kBound = 64 * 1024;
    constexpr std::size_t kPiece = 4096;
    struct Case {
        const char* name;
        std::size_t length;  // of the first frame, its NUL not counted
        bool refused;
        bool whole;  // refused once all of it was there
    } cases[] = {
        {"at the bound", kBound, false, false},
        {"one byte over", kBound + 1, true, true},
        {"fifty times the bound", 50 * kBound, true, false},
    };
    for (const Case& c : cases) {
        KXLMessageFramer framer;
        framer.setRefusalBound(kBound);
        const std::string bytes = frameOf("big", c.length) + wire("op", "next");
        std::vector<std::pair<KXLMessageFramer::Result, std::string>> got;
        std::size_t held = 0;
        for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
            framer.append(bytes.data() + at, std::min(kPiece, bytes.size() - at));
            held = std::max(held, framer.buffered());
            for (;;) {
                KXLMessage* out = nullptr;
                const KXLMessageFramer::Result r = framer.next(&out);
                if (r == KXLMessageFramer::kNeedMore)
                    break;
                ASSERT_NE(r, KXLMessageFramer::kError) << c.name << ": " << framer.error();
                got.emplace_back(r, idOf(out));
                out->destroy();
                if (r == KXLMessageFramer::kRefused) {
                    EXPECT_EQ(framer.refusedWhole(), c.whole) << c.name;
                    EXPECT_EQ(framer.refusedBytes(), c.whole ? c.length : framer.refusedBytes());
                    EXPECT_GT(framer.refusedBytes(), kBound) << c.name;
                    EXPECT_LE(framer.refusedBytes(), kBound + kPiece) << c.name;
                }
            }
        }
        const decltype(got) expected = {
            {c.refused ? KXLMessageFramer::kRefused : KXLMessageFramer::kMessage, "big"},
            {KXLMessageFramer::kMessage, "next"}};
        EXPECT_EQ(got, expected) << c.name;
        EXPECT_LE(held, kBound + 2 * kPiece) << c.name << ": never more than the bound is held";
        EXPECT_EQ(framer.buffered(), 0u) << c.name;
        EXPECT_FALSE(framer.skipping()) << c.name;
    }
}

// On a link that answers unparsable frames, a frame that does not parse
// comes out as its header (the root start tag alone) and the link goes on;
// one not in the wire form at all comes out without a header, and what
// follows it is not read. A UTF-8 byte-order mark is read past.
TEST(KxlFramingTest, AnUnparsableFrameComesOutAsItsHeader) {
    const std::string next = wire("op", "next");
    const std::string packet = wire("op", "p1");
    const std::string text = packet.substr(0, packet.size() - 1);
    std::string many;  // more nodes than the bound outside the data part
    for (int i = 0; i < 40; ++i) many += "<e/>";
    struct Case {
        const char* name;
        std::string frame;  // with its NUL
        KXLMessageFramer::Result result;
        const char* id;  // of what comes out; "" for none
        bool fatal;
    } cases[] = {
        {"a byte-order mark", "\xEF\xBB\xBF" + packet, KXLMessageFramer::kMessage, "p1", false},
        {"a declared encoding the bytes are not in",
         "<?xml version=\"1.0\" encoding=\"EBCDIC-US\"?>" + packet, KXLMessageFramer::kUnparsable,
         "p1", false},
        {"more nodes than the bound",
         text.substr(0, text.find("<data>")) + std::string("<x>" + many + "</x></packet>") + '\0',
         KXLMessageFramer::kUnparsable, "p1", false},
        {"UTF-16", std::string("\xFF\xFE<\0p\0a\0", 8) + '\0', KXLMessageFramer::kUnparsable, "",
         true},
    };
    for (const Case& c : cases) {
        KXLMessageFramer framer;
        framer.setAnswerUnparsable(true);
        framer.setNodeBound(32);
        framer.append(c.frame + next);
        KXLMessage* out = nullptr;
        ASSERT_EQ(framer.next(&out), c.result) << c.name << ": " << framer.error();
        EXPECT_EQ(out != nullptr ? idOf(out) : std::string(), c.id) << c.name;
        if (out != nullptr)
            out->destroy();
        if (c.result != KXLMessageFramer::kUnparsable)
            continue;
        EXPECT_EQ(framer.unparsedFatal(), c.fatal) << c.name;
        EXPECT_FALSE(framer.unparsedReason().empty()) << c.name;
        if (c.fatal)
            continue;
        ASSERT_EQ(framer.next(&out), KXLMessageFramer::kMessage) << c.name;
        EXPECT_EQ(idOf(out), "next") << c.name;
        out->destroy();
    }
    // Without it, such a frame is an error of the link, as before.
    KXLMessageFramer plain;
    plain.append("<?xml version=\"1.0\" encoding=\"EBCDIC-US\"?>" + packet);
    KXLMessage* out = nullptr;
    EXPECT_EQ(plain.next(&out), KXLMessageFramer::kError);
}

// A refused frame whose start tag does not end within the bound has no
// header to answer: that is bad input, an error of the link.
TEST(KxlFramingTest, ARefusedFrameWithoutAWholeStartTagIsAnErrorOfTheLink) {
    KXLMessageFramer framer;
    framer.setRefusalBound(1024);
    framer.append("<packet id=\"" + std::string(2048, 'a'));
    KXLMessage* out = nullptr;
    EXPECT_EQ(framer.next(&out), KXLMessageFramer::kError);
    EXPECT_EQ(out, nullptr);
}

TEST(KxlFramingTest, TheRootStartTagEndsAtItsFirstUnquotedCloser) {
    const struct {
        std::string text;
        std::size_t end;
    } cases[] = {
        {"<packet id=\"a\">rest", 15},
        {"<packet id=\"a>b\" t='c>d'>rest", 25},
        {"<?xml version=\"1.0\"?><!-- c --><packet>x", 39},
        {"<packet id=\"open", std::string::npos},
        {"no element", std::string::npos},
    };
    for (const auto& c : cases) EXPECT_EQ(root_start_tag_end(c.text), c.end) << c.text;
}

// --- socket pipes -----------------------------------------------------------------------------

class KxlPipeTest : public SocketPairTest {
protected:
    // A pipe over our end, bound to the loop, with a recording default handler.
    boost::intrusive_ptr<KXLEventLoopPipePrototype> boundPipe() {
        boost::intrusive_ptr<KXLEventLoopPipePrototype> pipe(
            new KXLEventLoopPipePrototype(ours, ours));
        pipe->setDefaultHandler(sink);
        EXPECT_EQ(pipe->initialize(loop), 0);
        return pipe;
    }

    // Reads one wire message from the peer end (blocking).
    MessagePtr readFromPeer() {
        KXLHandleSP handle(new KXLHandle(::dup(peer)));
        boost::intrusive_ptr<KXLEventLoopPipePrototype> pipe(
            new KXLEventLoopPipePrototype(handle, handle));
        return MessagePtr(pipe->receive());
    }

    // A pipe over the peer's end, bound to the loop, recording into farSink.
    boost::intrusive_ptr<KXLEventLoopPipePrototype> farPipe() {
        KXLHandleSP handle(new KXLHandle(::dup(peer)));
        boost::intrusive_ptr<KXLEventLoopPipePrototype> far(
            new KXLEventLoopPipePrototype(handle, handle));
        far->setDefaultHandler(farSink);
        EXPECT_EQ(far->initialize(loop), 0);
        return far;
    }

    RecorderSP sink{new Recorder};
    RecorderSP farSink{new Recorder};
};

TEST_F(KxlPipeTest, BoundPipeDeliversMessagesWrittenInChunks) {
    auto pipe = boundPipe();
    std::string a = wire("op", "a");
    std::string b = wire("op", "b");
    writeAll(peer, a.substr(0, 7));
    loop->runFor(30ms);
    EXPECT_TRUE(sink->messages.empty());
    writeAll(peer, a.substr(7) + b);
    runUntil(*loop, [&] { return sink->messages.size() == 2; });
    ASSERT_EQ(sink->messages.size(), 2u);
    EXPECT_EQ(idOf(sink->messages[0].get()), "a");
    EXPECT_EQ(idOf(sink->messages[1].get()), "b");
    EXPECT_TRUE(sink->aborts.empty());
}

TEST_F(KxlPipeTest, MalformedInputEndsTheLinkForEveryTask) {
    auto pipe = boundPipe();
    RecorderSP request(new Recorder);
    std::string id = "req-1";
    ASSERT_EQ(pipe->post(makeMessage("agent", "me", 2, ""), request, &id), 0);
    RecorderSP events(new Recorder);
    pipe->subscribe("events", events);
    MessagePtr posted = readFromPeer();
    ASSERT_TRUE(posted);
    EXPECT_EQ(idOf(posted.get()), "req-1");

    // A good message, then garbage: the good one still arrives first.
    writeAll(peer, wire("op", "good") + std::string("garbage\0", 8));
    runUntil(*loop, [&] { return !sink->aborts.empty(); });
    ASSERT_EQ(sink->messages.size(), 1u);
    EXPECT_EQ(idOf(sink->messages[0].get()), "good");
    EXPECT_EQ(sink->aborts, (std::vector<int>{KXL_ABORT_BROKEN}));
    EXPECT_EQ(request->aborts, (std::vector<int>{KXL_ABORT_BROKEN}));
    EXPECT_EQ(events->aborts, (std::vector<int>{KXL_ABORT_BROKEN}));
    EXPECT_TRUE(pipe->isClosed());
    EXPECT_EQ(pipe->pendingCount(), 0u);
    // The socket is closed: the peer reads the end.
    char c;
    EXPECT_EQ(::read(peer, &c, 1), 0);
    // A closed pipe takes nothing more.
    EXPECT_FALSE(pipe->send(makeMessage("op", "me", 0, "late"), -1));
}

TEST_F(KxlPipeTest, OversizeInputEndsTheLink) {
    auto pipe = boundPipe();
    pipe->setMaxMessageSize(4096);
    writeAll(peer, std::string(8192, '<'));
    runUntil(*loop, [&] { return !sink->aborts.empty(); });
    EXPECT_TRUE(sink->messages.empty());
    EXPECT_EQ(sink->aborts, (std::vector<int>{KXL_ABORT_BROKEN}));
}

TEST_F(KxlPipeTest, PeerClosingDeliversWhatCameFirstThenEndsTheLink) {
    auto pipe = boundPipe();
    writeAll(peer, wire("op", "last") + wire("op", "partial").substr(0, 12));
    closePeer();
    runUntil(*loop, [&] { return !sink->aborts.empty(); });
    ASSERT_EQ(sink->messages.size(), 1u);
    EXPECT_EQ(idOf(sink->messages[0].get()), "last");
    EXPECT_EQ(sink->aborts, (std::vector<int>{KXL_ABORT_BROKEN}));
}

TEST_F(KxlPipeTest, WritingToAVanishedPeerEndsTheLinkWithoutASignal) {
    // No SIGPIPE handling is set up here: a write to a closed peer must not
    // kill the process.
    boost::intrusive_ptr<KXLEventLoopPipePrototype> pipe(new KXLEventLoopPipePrototype(ours, ours));
    pipe->setDefaultHandler(sink);
    closePeer();
    std::string big(256 * 1024, 'y');
    EXPECT_FALSE(pipe->send(makeMessage("gone", "me", 0, "1", "echo", big), -1));
    EXPECT_EQ(sink->aborts, (std::vector<int>{KXL_ABORT_BROKEN}));
    EXPECT_EQ(pipe->receive(), nullptr);
}

TEST_F(KxlPipeTest, PostedRequestHearsEveryReplyUntilForgotten) {
    auto pipe = boundPipe();
    RecorderSP handler(new Recorder);
    std::string id;
    ASSERT_EQ(pipe->post(makeMessage("agent", "me", 2, ""), handler, &id), 0);
    EXPECT_FALSE(id.empty()) << "a request without ID gets one";
    EXPECT_EQ(handler->written, 1);
    EXPECT_TRUE(pipe->isPending(id));
    std::string again = id;
    EXPECT_EQ(pipe->post(makeMessage("agent", "me", 2, ""), handler, &again), -1)
        << "an ID that is pending already is refused";

    writeAll(peer, wire("me", id, "reply one") + wire("me", id, "reply two") + wire("me", "other"));
    runUntil(*loop, [&] { return handler->messages.size() == 2 && sink->messages.size() == 1; });
    ASSERT_EQ(handler->messages.size(), 2u);
    EXPECT_EQ(valueAt(handler->messages[1].get(), "/data/echo/text"), "reply two");
    EXPECT_EQ(idOf(sink->messages[0].get()), "other");
    EXPECT_TRUE(pipe->isPending(id)) << "a reply does not end the request";

    EXPECT_EQ(pipe->forgetMsg(id, KXL_ABORT_TIMEOUT), 0);
    EXPECT_EQ(handler->aborts, (std::vector<int>{KXL_ABORT_TIMEOUT}));
    EXPECT_EQ(pipe->forgetMsg(id, 0), -1);
    writeAll(peer, wire("me", id, "late"));
    runUntil(*loop, [&] { return sink->messages.size() == 2; });
    EXPECT_EQ(handler->messages.size(), 2u) << "forgotten: the late reply goes to the default";
}

TEST_F(KxlPipeTest, SubscriptionTakesMessagesAddressedToItsName) {
    auto pipe = boundPipe();
    RecorderSP events(new Recorder);
    ASSERT_EQ(pipe->subscribe("config.event", events), 0);
    writeAll(peer, wire("config.event", "e1") + wire("someone", "x") + wire("config.event", "e2"));
    runUntil(*loop, [&] { return events->messages.size() == 2 && sink->messages.size() == 1; });
    EXPECT_EQ(idOf(events->messages[0].get()), "e1");
    EXPECT_EQ(idOf(events->messages[1].get()), "e2");
    EXPECT_EQ(pipe->unsubscribe("config.event"), 0);
    EXPECT_EQ(pipe->unsubscribe("config.event"), -1);
}

TEST_F(KxlPipeTest, UnboundPipeSendsAndReceivesBlocking) {
    boost::intrusive_ptr<KXLEventLoopPipePrototype> pipe(new KXLEventLoopPipePrototype(ours, ours));
    ASSERT_TRUE(pipe->send(makeMessage("peer", "me", 2, "q1", "echo", "ping"), -1));
    MessagePtr got = readFromPeer();
    ASSERT_TRUE(got);
    EXPECT_EQ(valueAt(got.get(), "/data/echo/text"), "ping");
    writeAll(peer, wire("me", "r1") + wire("me", "r2"));
    MessagePtr r1(pipe->receive());
    MessagePtr r2(pipe->receive());
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(idOf(r1.get()), "r1");
    EXPECT_EQ(idOf(r2.get()), "r2");
    closePeer();
    EXPECT_EQ(pipe->receive(), nullptr) << "the end of the link";
}

TEST_F(KxlPipeTest, BlockingReceiveOnABoundPipeLeavesTheRestToTheLoop) {
    auto pipe = boundPipe();
    writeAll(peer, wire("me", "first") + wire("me", "second"));
    MessagePtr first(pipe->receive());
    ASSERT_TRUE(first);
    EXPECT_EQ(idOf(first.get()), "first");
    EXPECT_TRUE(sink->messages.empty());
    runUntil(*loop, [&] { return sink->messages.size() == 1; });
    ASSERT_EQ(sink->messages.size(), 1u);
    EXPECT_EQ(idOf(sink->messages[0].get()), "second");
}

TEST_F(KxlPipeTest, LargeMessagesCrossInBothDirections) {
    auto pipe = boundPipe();
    // Larger than a room of the room cache: the held text goes out from it.
    std::string big(3 << 20, 'x');
    ASSERT_TRUE(pipe->send(makeMessage("peer", "me", 0, "big", "echo", big), -1));
    // The socket cannot take a MiB at once: the rest waits in the queue.
    EXPECT_GT(pipe->queuedWrites(), 0u);
    auto far = farPipe();
    runUntil(*loop, [&] { return farSink->messages.size() == 1; });
    ASSERT_EQ(farSink->messages.size(), 1u);
    EXPECT_EQ(valueAt(farSink->messages[0].get(), "/data/echo/text").size(), big.size());
    EXPECT_EQ(pipe->queuedWrites(), 0u);
}

// A refused frame is answered on the link at once; the link stays usable.
TEST_F(KxlPipeTest, AFrameOverTheRefusalBoundIsAnsweredAndTheLinkGoesOn) {
    auto pipe = boundPipe();
    std::vector<std::pair<std::size_t, bool>> refusals;
    pipe->refuseFramesOver(4096, [&](KXLMessage& header, std::size_t bytes, bool whole) {
        refusals.emplace_back(bytes, whole);
        return makeMessage("peer", "me", 0, idOf(&header), "refused");
    });
    auto far = farPipe();
    ASSERT_TRUE(
        far->send(makeMessage("op", "peer", 2, "big", "echo", std::string(3 << 20, 'x')), -1));
    ASSERT_TRUE(far->send(makeMessage("op", "peer", 2, "next", "echo", "small"), -1));
    runUntil(*loop, [&] { return !sink->messages.empty() && !farSink->messages.empty(); });
    ASSERT_EQ(farSink->messages.size(), 1u);
    EXPECT_EQ(idOf(farSink->messages[0].get()), "big");
    ASSERT_EQ(sink->messages.size(), 1u);
    EXPECT_EQ(idOf(sink->messages[0].get()), "next");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_FALSE(refusals[0].second);
    EXPECT_TRUE(sink->aborts.empty());
    EXPECT_FALSE(pipe->isClosed());
}

// Answers one message with a message too large for the socket to take at
// once.
class LargeAnswerer : public KXLTaskHandlerPrototype {
public:
    explicit LargeAnswerer(KXLEventLoopPipePrototype* pipe) : m_pipe(pipe) {}
    void handle(KXLMessage* m) override {
        MessagePtr request(m);
        m_pipe->send(makeMessage("peer", "me", 0, idOf(m), "echo", std::string(3 << 20, 'y')), -1);
    }
    void abort(int) override {}

private:
    KXLEventLoopPipePrototype* m_pipe;
};

// The end of the input (here the link shut for reading, as a stopping
// director does) comes right behind the last request: its answer, which
// the peer reads only later, is written before the link closes.
TEST_F(KxlPipeTest, AnswersQueuedAtTheEndOfTheInputAreWrittenBeforeTheLinkCloses) {
    boost::intrusive_ptr<KXLEventLoopPipePrototype> pipe(new KXLEventLoopPipePrototype(ours, ours));
    pipe->setDefaultHandler(new LargeAnswerer(pipe.get()));
    writeAll(peer, wire("op", "last"));
    ASSERT_EQ(::shutdown(ours->fd(), SHUT_RD), 0);
    ASSERT_EQ(pipe->initialize(loop), 0);
    runUntil(*loop, [&] { return pipe->queuedWrites() > 0 || pipe->isClosed(); });
    EXPECT_GT(pipe->queuedWrites(), 0u) << "the answer waits: the peer has not read yet";
    auto far = farPipe();
    runUntil(*loop, [&] { return pipe->isClosed() && !farSink->messages.empty(); });
    ASSERT_EQ(farSink->messages.size(), 1u);
    EXPECT_EQ(idOf(farSink->messages[0].get()), "last");
    EXPECT_EQ(valueAt(farSink->messages[0].get(), "/data/echo/text").size(), 3u << 20);
    EXPECT_TRUE(pipe->isClosed());
}

TEST_F(KxlPipeTest, DetachKeepsUndeliveredBytesForTheNextOwner) {
    boost::intrusive_ptr<KXLEventLoopPipePrototype> pipe(new KXLEventLoopPipePrototype(ours, ours));
    writeAll(peer, wire("me", "greeting") + wire("me", "next"));
    MessagePtr greeting(pipe->receive());
    ASSERT_TRUE(greeting);
    pipe->detach();
    EXPECT_FALSE(pipe->getReadHandle());
    EXPECT_TRUE(ours->valid()) << "detach leaves the socket open";
    boost::intrusive_ptr<KXLEventLoopPipePrototype> next(new KXLEventLoopPipePrototype(ours, ours));
    MessagePtr m(next->receive());
    ASSERT_TRUE(m);
    EXPECT_EQ(idOf(m.get()), "next");
}

// Wakes a waiter when the first message (or the end of the link) arrives.
class GreetingHandler : public KXLTaskHandlerPrototype {
public:
    explicit GreetingHandler(KXLWaiter* waiter) : m_waiter(waiter) {}
    void handle(KXLMessage* m) override {
        target = m->getTarget();
        m->destroy();
        m_waiter->wake();
    }
    void abort(int code) override {
        error = code;
        m_waiter->wake();
    }
    std::string target;
    int error = 0;

private:
    KXLWaiter* m_waiter;
};

TEST_F(KxlPipeTest, GreetingOnAShortLivedLoopThenTheHandleMovesOn) {
    // As the agent link is opened: a pipe on a loop of its own reads the
    // greeting while the caller waits, then hands its socket on.
    KXLWaiter waiter;
    boost::intrusive_ptr<GreetingHandler> greeting(new GreetingHandler(&waiter));
    KXLEventLoopSP temporary(new KXLEventLoopPrototype);
    boost::intrusive_ptr<KXLEventLoopPipePrototype> pipe(new KXLEventLoopPipePrototype(ours, ours));
    pipe->setDefaultHandler(greeting);
    ASSERT_EQ(pipe->initialize(temporary), 0);
    writeAll(peer, wire("qorhbd-agent-7", "0") + wire("me", "already here"));
    temporary->start();
    ASSERT_EQ(waiter.wait(5), 0);
    EXPECT_EQ(greeting->target, "qorhbd-agent-7");
    EXPECT_EQ(greeting->error, 0);
    pipe->setDefaultHandler(KXLTaskHandlerSP());
    KXLHandleSP handle = pipe->getReadHandle();
    pipe->detach();
    pipe->initialize(KXLEventLoopSP());
    temporary->finish();
    pipe.reset();
    temporary.reset();

    // The handle lives on, with what came after the greeting.
    boost::intrusive_ptr<KXLEventLoopPipePrototype> link(
        new KXLEventLoopPipePrototype(handle, handle));
    link->setDefaultHandler(sink);
    link->initialize(loop);
    runUntil(*loop, [&] { return !sink->messages.empty(); });
    ASSERT_EQ(sink->messages.size(), 1u);
    EXPECT_EQ(idOf(sink->messages[0].get()), "already here");
}

// --- listeners, the factory, TCP ---------------------------------------------------------------

class KxlListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "kxl-listener-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << tmpl;
        dir = tmpl;
        path = dir + "/bus.sock";
    }
    void TearDown() override {
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }

    static int onClient(void* self, KXLEventLoopPipeSP pipe) {
        static_cast<KxlListenerTest*>(self)->accepted.push_back(pipe);
        return 0;
    }

    KXLEventLoopSP loop{new KXLEventLoopPrototype};
    std::string dir;
    std::string path;
    std::vector<KXLEventLoopPipeSP> accepted;
};

TEST_F(KxlListenerTest, AcceptedConnectionsBecomePipes) {
    KXLListenerSP listener = getPipeFactory().createListener("NamedPipe");
    ASSERT_TRUE(listener);
    listener->advice(KXLGenericListenerPrototype::NewClientDelegate::fromStub(this, &onClient));
    ASSERT_EQ(listener->listen(KXLConnectivityInfo("NamedPipe", path, 0), loop), 0);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    KXLEventLoopPipeSP client = getPipeFactory().create("NamedPipe");
    ASSERT_TRUE(client);
    EXPECT_EQ(client->getPipeType(), "NamedPipe");
    ASSERT_EQ(client->connect(KXLConnectivityInfo("NamedPipe", path, 0)), 0);
    ASSERT_TRUE(client->send(makeMessage("server", "client", 0, "hi"), -1));
    runUntil(*loop, [&] { return accepted.size() == 1; });
    ASSERT_EQ(accepted.size(), 1u);
    MessagePtr hi(accepted[0]->receive());
    ASSERT_TRUE(hi);
    EXPECT_EQ(idOf(hi.get()), "hi");

    listener->close();
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the listener removes its socket file";
}

TEST_F(KxlListenerTest, StaleSocketIsReplacedOtherFilesAreRefused) {
    // A socket file nobody listens on, as a dead daemon leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    KXLListenerSP first = KXLNamedPipeListenerPrototype::createInstance();
    EXPECT_EQ(first->listen(KXLConnectivityInfo("NamedPipe", path, 0), loop), 0);

    KXLListenerSP second = KXLNamedPipeListenerPrototype::createInstance();
    EXPECT_EQ(second->listen(KXLConnectivityInfo("NamedPipe", path, 0), loop), -1)
        << "someone listens there";
    EXPECT_EQ(errno, EADDRINUSE);
    first->close();

    std::ofstream(path) << "not a socket";
    KXLListenerSP third = KXLNamedPipeListenerPrototype::createInstance();
    EXPECT_EQ(third->listen(KXLConnectivityInfo("NamedPipe", path, 0), loop), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    std::ifstream kept(path);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "not a socket") << "a file that is not a socket is never removed";
}

TEST(KxlPipeFactoryTest, KindsByName) {
    KXLPipeFactory& factory = getPipeFactory();
    EXPECT_TRUE(factory.isRegistered("NamedPipe"));
    EXPECT_TRUE(factory.isRegistered("TCP"));
    EXPECT_FALSE(factory.create("no such kind"));
    EXPECT_EQ(factory.create("TCP")->getPipeType(), "TCP");
    EXPECT_FALSE(factory.createListener("TCP")) << "TCP has no listener here";
    ASSERT_EQ(factory.registerClass(
                  "KXLTEST", [] { return KXLTcpPipePrototype::createInstance(); },
                  KXLPipeFactory::ListenerCreator(), 0),
              0);
    EXPECT_TRUE(factory.create("KXLTEST"));
    EXPECT_EQ(factory.unregisterClass("KXLTEST"), 0);
    EXPECT_FALSE(factory.create("KXLTEST"));
    EXPECT_EQ(factory.unregisterClass("KXLTEST"), -1);
}

TEST(KxlTcpPipeTest, ConnectsAndCarriesMessages) {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
    ASSERT_EQ(::listen(server, 1), 0);

    KXLEventLoopPipeSP pipe = KXLTcpPipePrototype::createInstance();
    ASSERT_EQ(pipe->connect(KXLConnectivityInfo("TCP", "127.0.0.1", ntohs(addr.sin_port))), 0);
    int conn = ::accept(server, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(pipe->send(makeMessage("agent", "me", 0, "tcp"), -1));
    KXLHandleSP h(new KXLHandle(conn));
    boost::intrusive_ptr<KXLEventLoopPipePrototype> far(new KXLEventLoopPipePrototype(h, h));
    MessagePtr m(far->receive());
    ASSERT_TRUE(m);
    EXPECT_EQ(idOf(m.get()), "tcp");
    ::close(server);

    KXLEventLoopPipeSP refused = KXLTcpPipePrototype::createInstance();
    EXPECT_EQ(refused->connect(KXLConnectivityInfo("TCP", "127.0.0.1", 0)), -1);
}

// --- in-process links ----------------------------------------------------------------------------

TEST(KxlLocalLinkTest, MessagesArriveFromTheLoopInOrder) {
    KXLEventLoopSP loop(new KXLEventLoopPrototype);
    auto ends = KXLLocalTransport::makePair(loop);
    RecorderSP a(new Recorder), b(new Recorder);
    ends.first->setDefaultHandler(a);
    ends.second->setDefaultHandler(b);
    ASSERT_TRUE(ends.first->send(makeMessage("x", "", 0, "1"), -1));
    ASSERT_TRUE(ends.first->send(makeMessage("x", "", 0, "2"), -1));
    EXPECT_TRUE(b->messages.empty()) << "nothing arrives inside the send";
    loop->poll();
    ASSERT_EQ(b->messages.size(), 2u);
    EXPECT_EQ(idOf(b->messages[0].get()), "1");
    EXPECT_EQ(idOf(b->messages[1].get()), "2");

    // A request posted on one end is answered from the other.
    RecorderSP replies(new Recorder);
    std::string id = "p1";
    ASSERT_EQ(ends.second->post(makeMessage("x", "", 2, ""), replies, &id), 0);
    loop->poll();
    ASSERT_EQ(a->messages.size(), 1u);
    ends.first->send(makeMessage("y", "", 0, "p1"), -1);
    loop->poll();
    EXPECT_EQ(replies->messages.size(), 1u);

    // Closing one end ends the link for both.
    ends.first->disconnect();
    EXPECT_EQ(a->aborts, (std::vector<int>{KXL_ABORT_BROKEN}));
    EXPECT_EQ(b->aborts, (std::vector<int>{KXL_ABORT_BROKEN}));
    EXPECT_EQ(replies->aborts, (std::vector<int>{KXL_ABORT_BROKEN}));
    EXPECT_FALSE(ends.second->send(makeMessage("x", "", 0, "3"), -1));
}

TEST(KxlLocalLinkTest, DestroyingOneEndEndsTheLinkForTheOther) {
    KXLEventLoopSP loop(new KXLEventLoopPrototype);
    auto ends = KXLLocalTransport::makePair(loop);
    RecorderSP b(new Recorder);
    ends.second->setDefaultHandler(b);
    ends.first->send(makeMessage("x", "", 0, "in flight"), -1);
    ends.first.reset();
    loop->poll();
    EXPECT_EQ(b->aborts, (std::vector<int>{KXL_ABORT_BROKEN}));
}

}  // namespace
