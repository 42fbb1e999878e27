// A fake agent for the request-agent tests: an in-memory access whose
// synchronous and asynchronous connections hand every request to a table of
// answers, keyed by target and command name.
//
//   FakeAgent agent;
//   agent.on("authm", "get_sid", [](const Request& r) { return r.result("<authm>...</authm>"); });
//   FakeAccessSP access = makeAccess(agent);
//   KXL::KXLAuthMAgent proxy(KXL::KXLEID::EID_INVALID, access);
//
// Synchronous connections answer at once: the replies wait on the "wire"
// and readMessage() takes them one by one; an empty wire means the link
// ended (-1), or for a timed read that the time ran out (-2). Asynchronous
// requests are answered when the test calls deliver(). Every request is kept
// for the test to look at.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KXLAgents/KXLLastError.h"
#include "KXLAgents/KXLRequestTransport.h"
#include "KXLConnection/KXLAccessProvider.h"
#include "KXLConnection/KXLPipe.h"
#include "KXLControl/KXLEventLoop.h"
#include "KXLCore/KXLGUID.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"

namespace agenttest {

typedef KXL::auto_destroy<KXL::KXLMessage> MessagePtr;

// A message from its text; the test fails loudly on bad text.
inline MessagePtr parseMessage(const std::string& text) {
    MessagePtr m(KXL::KXLMessage::getFactory()->createNew());
    if (m->parseBuffer(text.data(), static_cast<int>(text.size())) != 0) {
        return MessagePtr();
    }
    return m;
}

inline std::string textOf(const KXL::KXLMessage& message) {
    return message.toText();
}

// One request as an answer function sees it.
class Request {
public:
    explicit Request(const KXL::KXLMessage& message) : m_message(message) { message.getID(m_id); }

    const KXL::KXLMessage& message() const { return m_message; }
    const std::string& id() const { return m_id; }

    // A reply with this request's ID and the given data content.
    MessagePtr reply(const std::string& dataContent, int type = 0) const {
        return parseMessage("<packet version=\"4.5.0\" id=\"" + m_id + "\" type=\"" +
                            std::to_string(type) + "\"><data>" + dataContent + "</data></packet>");
    }
    MessagePtr ok() const { return reply("<ok/>"); }
    MessagePtr error(int code, const std::string& text) const {
        return reply("<error><code>" + std::to_string(code) + "</code><text>" + text +
                     "</text></error>");
    }
    // A reply whose data holds <group>content</group>.
    MessagePtr result(const std::string& group, const std::string& content) const {
        return reply("<" + group + ">" + content + "</" + group + ">");
    }

private:
    const KXL::KXLMessage& m_message;
    std::string m_id;
};

typedef std::vector<MessagePtr> Replies;
typedef std::function<Replies(const Request&)> Answer;

inline Replies one(MessagePtr reply) {
    Replies replies;
    replies.push_back(std::move(reply));
    return replies;
}

class FakeAgent {
public:
    // The answer for a command of a target.
    void on(const std::string& target, const std::string& command, Answer answer) {
        m_answers[{target, command}] = std::move(answer);
    }
    void onOK(const std::string& target, const std::string& command) {
        on(target, command, [](const Request& r) { return one(r.ok()); });
    }
    void onError(const std::string& target, const std::string& command, int code,
                 const std::string& text) {
        on(target, command, [code, text](const Request& r) { return one(r.error(code, text)); });
    }
    void onResult(const std::string& target, const std::string& command,
                  const std::string& content) {
        on(target, command,
           [target, content](const Request& r) { return one(r.result(target, content)); });
    }

    // Takes a request and gives its replies (404 for an unknown command).
    Replies receive(KXL::KXLMessage* request) {
        MessagePtr owned(request);
        std::string target = request->getTarget();
        std::string command = commandName(*request);
        m_requests.emplace_back(request->copy(true));
        auto it = m_answers.find({target, command});
        Request view(*request);
        if (it == m_answers.end()) {
            return one(view.error(404, "unknown command " + target + "/" + command));
        }
        return it->second(view);
    }

    // The name of a request's command: data's first child element, or the
    // first child of data/<target> when the command is in a group.
    static std::string commandName(const KXL::KXLMessage& request) {
        KXL::KXLIteratorPtr it(request.newIterator());
        if (!it || it->seek("data") != 0 || it->seekChild() != 0) {
            return std::string();
        }
        std::string name = it->getName();
        if (name == request.getTarget() && it->seekChild() == 0) {
            return it->getName();
        }
        return name;
    }

    const std::vector<MessagePtr>& requests() const { return m_requests; }
    const KXL::KXLMessage& last() const { return *m_requests.back(); }
    std::size_t count() const { return m_requests.size(); }

private:
    std::map<std::pair<std::string, std::string>, Answer> m_answers;
    std::vector<MessagePtr> m_requests;
};

// A synchronous connection over the fake agent. Optionally timed.
class FakeSyncConnection : public KXL::KXLSyncConnectionPrototype {
public:
    FakeSyncConnection(FakeAgent& agent, bool connected) : m_agent(agent) {
        setConnected(connected);
    }

    int send(KXL::KXLMessage* message, std::string& id) override {
        if (message == nullptr) {
            return -1;
        }
        if (id.empty()) {
            id = KXL::generateID();
        }
        message->setID(id);
        for (MessagePtr& reply : m_agent.receive(message)) {
            m_wire.push_back(std::move(reply));
        }
        return 0;
    }

    int readMessage() override { return readOne() ? 0 : -1; }

    // Puts a message on the wire, as if the agent had sent it.
    void push(MessagePtr message) { m_wire.push_back(std::move(message)); }
    std::size_t kept() {
        KXL::KXLGuard guard(getLock());
        return getReceived().size();
    }

protected:
    bool readOne() {
        if (m_wire.empty()) {
            return false;
        }
        MessagePtr next = std::move(m_wire.front());
        m_wire.pop_front();
        return queueMessage(next.release()) == 0;
    }

private:
    FakeAgent& m_agent;
    std::deque<MessagePtr> m_wire;
};

class FakeTimedConnection : public FakeSyncConnection, public KXL::KXLTimedReader {
public:
    using FakeSyncConnection::FakeSyncConnection;

    int readMessageWithin(int milliseconds) override {
        lastLimit = milliseconds;
        return readOne() ? 0 : -2;
    }

    int lastLimit = 0;
};

// An asynchronous link to the fake agent: replies go out on deliver().
class FakeTransport : public KXL::KXLTransportPrototype {
public:
    explicit FakeTransport(FakeAgent& agent) : m_agent(agent) {}

    // Dispatches every reply waiting; the number dispatched.
    std::size_t deliver() {
        std::size_t n = 0;
        while (!m_outbox.empty()) {
            MessagePtr next = std::move(m_outbox.front());
            m_outbox.pop_front();
            dispatch(next.release());
            ++n;
        }
        return n;
    }
    void push(MessagePtr message) { m_outbox.push_back(std::move(message)); }
    void breakLink() { close(KXL::KXL_ABORT_BROKEN); }
    bool refuse = false;

protected:
    bool transmit(KXL::KXLMessage* message, const KXL::KXLTaskHandlerSP& handler) override {
        (void)handler;
        if (refuse) {
            KXL::ifDestroy(message);
            return false;
        }
        for (MessagePtr& reply : m_agent.receive(message)) {
            m_outbox.push_back(std::move(reply));
        }
        return true;
    }
    void close(int code) override { linkLost(code); }

private:
    FakeAgent& m_agent;
    std::deque<MessagePtr> m_outbox;
};

// The access: connections over the fake agent, timers kept for the test.
class FakeAccess : public KXL::KXLAccessPrototype {
public:
    explicit FakeAccess(FakeAgent& agent) : m_agent(agent), m_transport(new FakeTransport(agent)) {}

    KXL::KXLSyncConnectionSP getSyncConnection(const KXL::KXLEID& target,
                                               const std::string& text) override {
        (void)text;
        lastEID = target;
        ++syncConnections;
        if (timed) {
            lastConnection = new FakeTimedConnection(m_agent, connected);
        } else {
            lastConnection = new FakeSyncConnection(m_agent, connected);
        }
        return lastConnection;
    }

    KXL::KXLAsyncConnectionSP getAsyncConnection() override {
        if (!asyncAvailable) {
            return KXL::KXLAsyncConnectionSP();
        }
        return KXL::KXLAsyncConnectionSP(
            new KXL::KXLAsyncConnectionPrototype(KXL::KXLPipeSP(m_transport.get())));
    }

    int addTimeoutHandler(const KXL::KXLTimeoutHandlerSP& handler) override {
        timers.push_back(handler);
        return 0;
    }
    void fireTimers() {
        std::vector<KXL::KXLTimeoutHandlerSP> due;
        due.swap(timers);
        for (auto& timer : due) {
            timer->timeoutEvent(0, 0);
        }
    }

    FakeTransport& transport() { return *m_transport; }

    bool connected = true;
    bool timed = false;
    bool asyncAvailable = true;
    int syncConnections = 0;
    KXL::KXLEID lastEID;
    boost::intrusive_ptr<FakeSyncConnection> lastConnection;
    std::vector<KXL::KXLTimeoutHandlerSP> timers;

private:
    FakeAgent& m_agent;
    boost::intrusive_ptr<FakeTransport> m_transport;
};

typedef boost::intrusive_ptr<FakeAccess> FakeAccessSP;

inline FakeAccessSP makeAccess(FakeAgent& agent) {
    return FakeAccessSP(new FakeAccess(agent));
}

// Reads an element's text by path ("" when missing).
inline std::string valueAt(const KXL::KXLMessage& message, const std::string& path) {
    KXL::KXLIteratorPtr it(message.newIterator());
    std::string value;
    if (!it || it->getValue(value, path) != 0) {
        return std::string();
    }
    return value;
}

// The text of `field` in every `child` of the element at `parent`, in order.
inline std::vector<std::string> valuesAt(const KXL::KXLMessage& message, const std::string& parent,
                                         const std::string& child, const std::string& field) {
    std::vector<std::string> values;
    KXL::KXLIteratorPtr it(message.newIterator());
    if (!it || it->seek(parent) != 0 || it->seekChild(child) != 0) {
        return values;
    }
    do {
        std::string value;
        it->getValue(value, field);
        values.push_back(value);
    } while (it->seekNext(child) == 0);
    return values;
}

inline bool hasPath(const KXL::KXLMessage& message, const std::string& path) {
    KXL::KXLIteratorPtr it(message.newIterator());
    return it && it->seek(path) == 0;
}

// Records the server-group and system agents answer with, as the
// environment and vocabulary caches would define them: an environment's ID
// and name, and the names of a vocabulary map.
struct TestEnv {
    KXL::KXLEID eid;
    std::string name;

    struct Reader {
        int operator()(const KXL::KXLMessageIterator& it, TestEnv& env) const {
            std::string text;
            if (it.getValue(text, "eid") != 0 || env.eid.fromString(text) != 0) {
                return -1;
            }
            return it.getValue(env.name, "name");
        }
    };
};

struct TestVocMap {
    std::vector<std::string> names;

    struct Reader {
        int operator()(const KXL::KXLMessageIterator& it, TestVocMap& map) const {
            std::vector<std::string> found;
            if (it.seekChild("vocabulary") == 0) {
                do {
                    std::string name;
                    if (it.getValue(name, "name") != 0) {
                        it.seekParent();
                        return -1;
                    }
                    found.push_back(name);
                } while (it.seekNext("vocabulary") == 0);
                it.seekParent();
            }
            map.names = found;
            return 0;
        }
    };
};

// A request handler that records what it hears.
class RecordingHandler : public KXL::KXLRequestHandlerAgentPrototype {
public:
    void handleStart() override { events.push_back("start"); }
    void handleFinish() override { events.push_back("finish"); }
    void handleSuccess() override { events.push_back("success"); }
    void handleError(int code) override {
        events.push_back("error " + std::to_string(code));
        lastError = KXL::getLastErrorData();
    }
    void handleProgress(const KXL::KXLRequestProgressData& progress) override {
        events.push_back("progress " + progress.requestID);
    }

    std::vector<std::string> events;
    KXL::KXLRequestErrorData lastError;
};

}  // namespace agenttest
