// The harness of the KXACall tests: the operator's accesser is an unbound
// socket pipe, as in a worker process, and a scripted peer thread plays the
// director at the other end of the socketpair (reads the request, answers
// with replies, chunks, errors or silence). Replies are written as the
// agent side writes them, before the requests' IDs are known.
#pragma once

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
#include "KXLCore/vLog.h"

namespace kxacall_test {

namespace fs = std::filesystem;
using kxl_test::makeMessage;
using kxl_test::MessagePtr;
using kxl_test::valueAt;
using kxl_test::wireOf;
using test_support::SinkOperator;

// Replies are written before the requests' IDs are known; the peer puts the
// ID of the last request it read in place of kAwaited, and that of its n-th
// request in place of request_mark(n).
inline const std::string kAwaited = "AWAITED-ID";

inline std::string request_mark(int n) {
    return "REQUEST-" + std::to_string(n) + "-ID";
}

// An operator that keeps its own access, as the transformation operators do.
class OwningOperator : public SinkOperator, public KXCPSyncAccessOwner {
public:
    OwningOperator() : m_access(new KXCPSyncAccess(this)) {}
    KXCPSyncAccessSP getSyncAccess() const override { return m_access; }

private:
    KXCPSyncAccessSP m_access;
};

// --- messages as the agent side writes them ----------------------------------------------

inline std::string wire(KXL::KXLMessage* m) {
    MessagePtr owned(m);
    return wireOf(m);
}

inline std::string reply(const std::string& id, const std::string& text, int type = 0) {
    return wire(makeMessage("webcp", "kxagent", type, id, "answer", text));
}

inline std::string error_reply(const std::string& id, int code, const std::string& text) {
    KXL::KXLMessage* m = makeMessage("webcp", "kxagent", 0, id);
    KXL::KXLIteratorPtr it(m->newIterator());
    it->putValue(code, "data/error/code");
    it->putValue(text, "data/error/text");
    it.reset();
    return wire(m);
}

// One chunk: data/<source>/block with the index (1651) and the bytes (1307);
// without a source: data/block, a chunk whose source holds no block.
inline std::string chunk(const std::string& id, int flags, int index, const std::string& bytes,
                         const std::string& source = "list") {
    KXL::KXLMessage* m = makeMessage("webcp", "kxagent", 0x100 | flags, id);
    KXL::KXLIteratorPtr it(m->newIterator());
    it->seek("data");
    if (!source.empty())
        it->newChild(source);
    it->newChild("block");
    it->putValue(index, 1651);
    it->putValueBase64(bytes, 1307);
    it.reset();
    return wire(m);
}

// The bytes of a document cut into `parts` chunks of the reply to `id`.
inline std::vector<std::string> chunks_of(const std::string& id, const std::string& document,
                                          int parts) {
    std::vector<std::string> out;
    std::size_t size = document.size() / parts + 1;
    for (int i = 0; i < parts; ++i) {
        int flags = (i == 0 ? 0x40 : 0) | (i == parts - 1 ? 0x80 : 0);
        out.push_back(chunk(id, flags, i, document.substr(i * size, size)));
    }
    return out;
}

// --- the scripted peer -------------------------------------------------------------------

class ScriptedPeer {
public:
    typedef std::function<void(ScriptedPeer&)> Step;

    explicit ScriptedPeer(int fd) : m_fd(fd) {}
    ~ScriptedPeer() { join(); }

    // Reads one request and remembers its ID.
    ScriptedPeer& expectRequest() {
        m_steps.push_back([](ScriptedPeer& p) { p.readRequest(); });
        return *this;
    }
    // Writes bytes, with the remembered ID in place of kAwaited.
    ScriptedPeer& send(const std::string& bytes) {
        m_steps.push_back([bytes](ScriptedPeer& p) { p.writeAll(p.withID(bytes)); });
        return *this;
    }
    ScriptedPeer& pause(int milliseconds) {
        m_steps.push_back([milliseconds](ScriptedPeer&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        });
        return *this;
    }
    ScriptedPeer& then(const Step& step) {
        m_steps.push_back(step);
        return *this;
    }
    void start() {
        m_thread = std::thread([this] {
            for (Step& step : m_steps) step(*this);
        });
    }
    void join() {
        if (m_thread.joinable())
            m_thread.join();
    }

    const std::vector<std::string>& requests() const { return m_requests; }
    const std::string& lastID() const { return m_lastID; }

private:
    void readRequest() {
        std::string frame = test_support::readFrame(m_fd, 5000);
        if (frame.empty())
            return;
        m_requests.push_back(frame);
        std::size_t at = frame.find(" id=\"");
        if (at != std::string::npos) {
            at += 5;
            m_lastID = frame.substr(at, frame.find('"', at) - at);
        }
        m_ids.push_back(m_lastID);
    }
    static void replaceAll(std::string& bytes, const std::string& mark, const std::string& id) {
        for (std::size_t at = bytes.find(mark); at != std::string::npos;
             at = bytes.find(mark, at + id.size()))
            bytes.replace(at, mark.size(), id);
    }
    std::string withID(std::string bytes) const {
        replaceAll(bytes, kAwaited, m_lastID);
        for (std::size_t n = 0; n < m_ids.size(); ++n)
            replaceAll(bytes, request_mark(static_cast<int>(n)), m_ids[n]);
        return bytes;
    }
    void writeAll(const std::string& bytes) { test_support::sendAll(m_fd, bytes); }

    int m_fd;
    std::vector<Step> m_steps;
    std::thread m_thread;
    std::vector<std::string> m_requests;
    std::vector<std::string> m_ids;
    std::string m_lastID;
};

// --- fixture -----------------------------------------------------------------------------

// The access's time limit unless a test sets its own: it bounds a failing
// test, and lies far above every limit a test sets, so that a wait that
// ends at this one instead shows.
inline constexpr std::chrono::seconds kAccessPatience{60};

class KXACallTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "kxacall_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
        m_dir = pattern;
        fs::create_directory(chunkDir());
        KXACall::setChunkDirectory(chunkDir().string());
        m_log.reset(new test_support::MainLogFile);
        ASSERT_EQ(m_log->open(m_dir.string()), 0);

        op = new SinkOperator;
        m_peerFd = test_support::linkToPeer(op.get());
        ASSERT_GE(m_peerFd, 0);
        access = new KXCPSyncAccess(KXL::KXLOperatorSP(op));
        access->setTimeLimit(kAccessPatience);
        peer.reset(new ScriptedPeer(m_peerFd));
    }

    void TearDown() override {
        peer.reset();
        access.reset();
        op->initAccesser(KXL::KXLAccesserSP());
        if (m_peerFd >= 0)
            ::close(m_peerFd);
        KXACall::setChunkDirectory(std::string());
        m_log.reset();
        fs::remove_all(m_dir);
    }

    fs::path chunkDir() const { return m_dir / "chunks"; }

    bool chunkDirEmpty() const { return fs::is_empty(chunkDir()); }

    std::string logText() const { return m_log->text(); }

    void closePeer() {
        ::close(m_peerFd);
        m_peerFd = -1;
    }

    // Sends a request through a new KXACall and waits for its reply.
    MessagePtr exchange(int* result = nullptr) {
        KXACall call(access);
        KXL::KXLMessage* message = makeMessage("agent", "", 0, "", "ask", "?");
        int r = call.exchangeMsg(message, std::string());
        if (result != nullptr)
            *result = r;
        if (r != 0) {
            KXL::ifDestroy(message);
            return MessagePtr();
        }
        return MessagePtr(message);
    }

    // A new peer that reads the request and answers with `sent`: the
    // exchange must fail with -1 and leave no chunk file behind.
    void expectFailedExchange(const std::vector<std::string>& sent, const std::string& name) {
        peer.reset(new ScriptedPeer(m_peerFd));
        peer->expectRequest();
        for (const std::string& bytes : sent) peer->send(bytes);
        peer->start();
        int result = 0;
        EXPECT_FALSE(exchange(&result)) << name;
        EXPECT_EQ(result, -1) << name;
        peer->join();
        EXPECT_TRUE(chunkDirEmpty()) << name;
    }

    fs::path m_dir;
    std::unique_ptr<test_support::MainLogFile> m_log;
    int m_peerFd = -1;
    boost::intrusive_ptr<SinkOperator> op;
    KXCPSyncAccessSP access;
    std::unique_ptr<ScriptedPeer> peer;
};

}  // namespace kxacall_test
