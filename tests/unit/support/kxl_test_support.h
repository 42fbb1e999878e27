// Helpers shared by the bus tests (KXL/*_test.cpp and the links built on
// them): building small messages and reading them back, and running a loop
// until what a test waits for has happened.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "KXLConnection/KXLAccesser.h"
#include "KXLConnection/KXLHandle.h"
#include "KXLControl/KXLEventLoop.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"

namespace kxl_test {

// How long a test lets a loop run for a condition: far longer than any
// healthy run takes, even on a busy machine, so that only a fault (the
// condition never comes) uses it up.
inline constexpr std::chrono::seconds kLoopPatience{30};

// Runs the loop until done() holds; false when it still did not after
// `limit`. Tests wait on what the code does, never on a fixed time.
inline bool runUntil(KXL::KXLEventLoopPrototype& loop, const std::function<bool()>& done,
                     std::chrono::steady_clock::duration limit = kLoopPatience) {
    return loop.runUntil(done, limit);
}

// A packet to target from origin with type flags, ID and, when command is
// not empty, /data/<command> holding the text as its child "text".
inline KXL::KXLMessage* makeMessage(const std::string& target, const std::string& origin, int type,
                                    const std::string& id,
                                    const std::string& command = std::string(),
                                    const std::string& text = std::string()) {
    KXL::KXLMsgFactorySP factory = KXL::KXLMessage::getFactory();
    if (!factory)
        return nullptr;
    KXL::KXLMessage* m = factory->createNew();
    if (m == nullptr || m->create("packet") != 0) {
        KXL::ifDestroy(m);
        return nullptr;
    }
    if (!target.empty())
        m->setTarget(target);
    if (!origin.empty())
        m->setOrigin(origin);
    m->setType(type);
    if (!id.empty())
        m->setID(id);
    KXL::KXLIteratorPtr it(m->newIterator());
    it->newChild("data");
    if (!command.empty()) {
        it->newChild(command);
        if (!text.empty())
            it->putValue(text, "text");
    }
    return m;
}

// The text at path, or "<missing>".
inline std::string valueAt(KXL::KXLMessage* m, const std::string& path) {
    if (m == nullptr)
        return "<no message>";
    KXL::KXLIteratorPtr it(m->newIterator());
    std::string value;
    if (!it || it->getValue(value, path) != 0)
        return "<missing>";
    return value;
}

inline int intAt(KXL::KXLMessage* m, const std::string& path, int fallback = -9999) {
    if (m == nullptr)
        return fallback;
    KXL::KXLIteratorPtr it(m->newIterator());
    int value = fallback;
    if (!it || it->getValue(value, path) != 0)
        return fallback;
    return value;
}

// A missing message fails the test (whatever the caller expects of the path).
inline bool hasElement(KXL::KXLMessage* m, const std::string& path) {
    if (m == nullptr) {
        ADD_FAILURE() << "no message to look for " << path << " in";
        return false;
    }
    KXL::KXLIteratorPtr it(m->newIterator());
    return it && it->seekPresence(path) == 0;
}

inline std::string idOf(KXL::KXLMessage* m) {
    std::string id;
    if (m == nullptr)
        return "<no message>";
    m->getID(id);
    return id;
}

// Owns a message for a test.
typedef KXL::auto_destroy<KXL::KXLMessage> MessagePtr;

// The wire form of a message (text + NUL).
inline std::string wireOf(KXL::KXLMessage* m) {
    char* text = nullptr;
    int length = 0;
    if (m->serialize(&text, &length) != 0)
        return std::string();
    std::string out(text, static_cast<std::size_t>(length));
    std::free(text);
    return out;
}

// A client of the director: keeps what it is sent.
class ClientAccesser : public KXL::KXLAccesserPrototype {
public:
    explicit ClientAccesser(std::string name) : m_name(std::move(name)) {}
    bool send(KXL::KXLMessage* m, int) override {
        received.emplace_back(m);
        return true;
    }
    const std::string& getID() const override { return m_name; }

    std::vector<MessagePtr> received;

private:
    std::string m_name;
};
typedef boost::intrusive_ptr<ClientAccesser> ClientSP;

// A socketpair: our end as a handle for pipes, the peer's end as a plain
// descriptor the test writes to and closes.
class SocketPairTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours.reset(new KXL::KXLHandle(fds[0]));
        peer = fds[1];
    }
    void TearDown() override {
        if (peer >= 0)
            ::close(peer);
    }
    void closePeer() {
        ::close(peer);
        peer = -1;
    }

    KXL::KXLEventLoopSP loop{new KXL::KXLEventLoopPrototype};
    KXL::KXLHandleSP ours;
    int peer = -1;
};

}  // namespace kxl_test
