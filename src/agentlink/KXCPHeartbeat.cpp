// The agent link's heartbeat (see KXCPKXAServConnection.h): a hung agent is
// found within seconds, and its link is dropped as lost, so that requests
// stop waiting for it and the daemon serves as during an outage.
//
// Nothing is sent while nothing waits for the agent, or while the agent
// speaks: the probe goes out only when requests have waited for
// kQuietBeforeProbe with nothing at all from the agent, and any byte that
// arrives after it (the probe's answer, an answer to another request, a
// part of a large one, an event) shows the agent alive.
#include <algorithm>
#include <stdexcept>

#include "agentlink/KXCPKXAServConnection.h"
#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLControl/KXLTaskHandler.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLTypeFlags.h"
#include "KXLCore/vLog.h"

// Calls heartbeat() every second while the link is up.
class KXCPKXAServConnection::heartbeat_handler : public KXL::KXLTimeoutHandlerPrototype {
public:
    explicit heartbeat_handler(KXCPKXAServConnection* op)
        : KXL::KXLTimeoutHandlerPrototype(1, 0, 0, false), m_op(op) {}

    void timeoutEvent(long, unsigned int) override {
        KXCPKXAServConnectionSP op(m_op);
        op->heartbeat();
    }

private:
    KXCPKXAServConnection* m_op;
};

// The probe's answer: the agent is alive (heartbeat() sees the bytes); the
// probe is no longer out.
class KXCPKXAServConnection::probe_handler : public KXL::KXLTaskHandlerPrototype {
public:
    probe_handler(KXCPKXAServConnection* op, std::string id) : m_op(op), m_id(std::move(id)) {}

    void handle(KXL::KXLMessage* message) override {
        KXL::ifDestroy(message);
        KXCPKXAServConnectionSP op(m_op);
        op->agentHeard();
        if (op->m_probeID == m_id)
            op->m_probeID.clear();
        if (op->m_agentPipe)
            op->m_agentPipe->forgetMsg(m_id, 0);
    }
    void abort(int) override {}

private:
    KXCPKXAServConnection* m_op;
    std::string m_id;
};

void KXCPKXAServConnection::armHeartbeat() {
    disarmHeartbeat();
    m_probeID.clear();
    if (!m_eventLoop)
        return;
    KXL::KXLTimeoutHandlerSP timer(new heartbeat_handler(this));
    if (m_eventLoop->addHandler(timer) == 0)
        m_heartbeat = timer;
}

void KXCPKXAServConnection::disarmHeartbeat() {
    m_probeID.clear();
    KXL::KXLTimeoutHandlerSP timer;
    timer.swap(m_heartbeat);
    if (timer && m_eventLoop)
        m_eventLoop->removeHandler(timer);
}

std::chrono::steady_clock::time_point KXCPKXAServConnection::lastHeard() const {
    const auto* pipe = dynamic_cast<const KXL::KXLEventLoopPipePrototype*>(m_agentPipe.get());
    return pipe != nullptr ? std::max(m_lastHeard, pipe->lastInput()) : m_lastHeard;
}

void KXCPKXAServConnection::heartbeat() {
    if (!m_agent || !m_agentPipe)
        return;
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    const std::chrono::steady_clock::time_point heard = lastHeard();
    if (probeOut()) {
        if (heard >= m_probeSent)
            return;  // alive: its answer to the probe is on its way
        const std::chrono::seconds limit = localLink() ? kLocalSilence : kRemoteSilence;
        if (now - m_probeSent < limit)
            return;
        KXCP_LOG(1, mainLog) << "kxagent has not answered for "
                             << std::chrono::duration_cast<std::chrono::seconds>(
                                    now - std::max(heard, m_waitingSince))
                                    .count()
                             << " s: the link is dropped." << std::endl;
        m_probeID.clear();
        // The link ends as a lost one (disconnect): its requests are
        // answered with the link's error and the link is set up anew.
        KXL::KXLTransportSP pipe = m_agentPipe;
        pipe->forceClose();
        return;
    }
    if (m_requests.empty() || now - std::max(heard, m_waitingSince) < kQuietBeforeProbe)
        return;
    sendProbe();
}

void KXCPKXAServConnection::sendProbe() {
    KXL::auto_destroy<KXL::KXLMessage> packet(
        genPacket("", 0, KXL::generateID(), KXL::KXL_PROTOCOL_VERSION));
    KXL::KXLIteratorPtr p(packet ? packet->newIterator() : nullptr);
    if (!p || p->seek("data") != 0 || p->newChild(KXL::elem::system) != 0 ||
        p->newChild(KXL::elem::ping) != 0 || packet->setType(KXL::KXL_TYPE_WANTS_REPLY) != 0) {
        KXCP_ERROR() << "the heartbeat's probe cannot be built." << std::endl;
        return;
    }
    p.reset();
    std::string id;
    packet->getID(id);
    KXL::KXLTransportSP pipe = m_agentPipe;
    if (pipe->post(packet.release(), KXL::KXLTaskHandlerSP(new probe_handler(this, id)), &id) != 0)
        return;  // the link cannot take it: its end is told on its own
    m_probeID = id;
    m_probeSent = std::chrono::steady_clock::now();
}

void KXCPKXAServConnection::answerPending() {
    std::vector<std::string> ids;
    for (const auto& entry : m_requests) ids.push_back(entry.first);
    for (const std::string& id : ids) finishRequest(id, KXL::KXL_ABORT_BROKEN);
}
