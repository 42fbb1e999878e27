// The agent link's heartbeat (see KXCPKXAServConnection.h): a hung agent is
// found within about a second, and the requests that cannot wait for it (the
// log-in check) are answered then; its link is dropped as lost only when the
// agent stays silent past the gone limit, so that a slow agent keeps its
// link and the requests on it, and a gone one stops holding them. A probe
// out is judged by its own silence, whatever waits on it: once requests
// have sent it, it is judged at the gone limit also when every request was
// answered before (at the hang bound, or by its own time limit), so that a
// half-open link under log-ins alone is dropped and made anew.
//
// Nothing is sent while nothing waits for the agent, or while the agent
// speaks (but for one probe as a link comes up): the probe goes out only
// when requests have waited for kQuietBeforeProbe with nothing at all from
// the agent. Any byte that arrives after it (the probe's answer, an answer
// to another request, a part of a large one, an event) shows the agent
// alive; a probe whose answer does not come ends on its own at its silence
// limit when the agent spoke meanwhile, and the next quiet spell sends a new
// one, so an agent that swallowed one probe is still watched.
//
// How long a probe may go unanswered before the agent is taken as silent
// depends on what the link knows of its agent: one that has answered a probe
// is taken so after a short silence, since its answer comes in milliseconds
// even while it works on slow requests; one that has not (yet) is given the
// longer limit, so that an agent that does not know the probe but works
// silently on a slow request does not fail log-ins before the link has
// learnt that. A new link's first probe goes out at once to learn it, and a
// request that starts meanwhile never puts it off.
//
// The timer is one-shot and set for the next moment that can change
// anything (the end of the quiet spell, the probe's silence limit, the gone
// limit, else a second later); a new wait only ever brings it forward. A
// call that comes late (the loop was busy with other work, and the agent's
// bytes may be waiting unread) judges nothing: it looks again after the
// loop has read what waits.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agentlink/KXCPKXAServConnection.h"
#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLControl/KXLTaskHandler.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLTypeFlags.h"
#include "KXLCore/vLog.h"

namespace {

// A call later than this after its due time finds the loop was busy.
constexpr std::chrono::milliseconds kLateCall{200};
// How long a late call waits before it looks again.
constexpr std::chrono::milliseconds kLookAgain{50};
// The timer's delay while nothing waits for the agent.
constexpr std::chrono::seconds kIdleBeat{1};

// Seconds from then to now, for the records.
double seconds_since(std::chrono::steady_clock::time_point then,
                     std::chrono::steady_clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count() / 1000.0;
}

}  // namespace

// Calls heartbeat() once, when due.
class KXCPKXAServConnection::heartbeat_handler : public KXL::KXLTimeoutHandlerPrototype {
public:
    explicit heartbeat_handler(KXCPKXAServConnection* op) : m_op(op) {}

    void timeoutEvent(long, unsigned int) override {
        KXCPKXAServConnectionSP op(m_op);
        op->heartbeat();
    }

private:
    KXCPKXAServConnection* m_op;
};

// The probe's answer (also a late one): the agent is alive and knows the
// probe.
class KXCPKXAServConnection::probe_handler : public KXL::KXLTaskHandlerPrototype {
public:
    probe_handler(KXCPKXAServConnection* op, std::string id) : m_op(op), m_id(std::move(id)) {}

    void handle(KXL::KXLMessage* message) override {
        KXL::ifDestroy(message);
        KXCPKXAServConnectionSP op(m_op);
        op->agentHeard();
        op->probeAnswered(m_id);
    }
    void abort(int) override {}

private:
    KXCPKXAServConnection* m_op;
    std::string m_id;
};

void KXCPKXAServConnection::armHeartbeat() {
    disarmHeartbeat();
    m_probesUnanswered = 0;
    m_probeAnswered = false;
    m_probeDeaf = false;
    m_openingDue = true;
    scheduleHeartbeat(std::chrono::steady_clock::duration::zero());
}

void KXCPKXAServConnection::disarmHeartbeat() {
    m_probeID.clear();
    m_openingDue = false;
    m_openingProbe = false;
    m_outlivedProbeID.clear();
    KXL::KXLTimeoutHandlerSP timer;
    timer.swap(m_heartbeat);
    if (timer && m_eventLoop)
        m_eventLoop->removeHandler(timer);
}

void KXCPKXAServConnection::scheduleHeartbeat(std::chrono::steady_clock::duration delay) {
    KXL::KXLTimeoutHandlerSP old;
    old.swap(m_heartbeat);
    if (old && m_eventLoop)
        m_eventLoop->removeHandler(old);
    if (!m_eventLoop)
        return;
    delay = std::max(delay, std::chrono::steady_clock::duration::zero());
    KXL::KXLTimeoutHandlerSP timer(new heartbeat_handler(this));
    // Rounded up: a timer that fires a little early would only set itself
    // again.
    timer->setDelay(std::chrono::ceil<std::chrono::milliseconds>(delay));
    if (m_eventLoop->addHandler(timer) != 0)
        return;
    m_heartbeat = timer;
    m_heartbeatDue = std::chrono::steady_clock::now() + delay;
}

void KXCPKXAServConnection::heartbeatWaitStarted() {
    if (!m_heartbeat || m_probeDeaf)
        return;
    // Only ever sooner: a timer due earlier (the new link's probe, a probe's
    // limit) stays, or steady traffic would put the probe off for good.
    if (std::chrono::steady_clock::now() + kQuietBeforeProbe < m_heartbeatDue)
        scheduleHeartbeat(kQuietBeforeProbe);
}

std::chrono::steady_clock::duration KXCPKXAServConnection::silenceLimit() const {
    if (!localLink())
        return kRemoteSilence;
    return m_probeAnswered ? kLocalSilence : kUnprovenSilence;
}

std::chrono::steady_clock::duration KXCPKXAServConnection::goneLimit() const {
    return std::max<std::chrono::steady_clock::duration>(
        localLink() ? kGoneSilence : kRemoteSilence, silenceLimit());
}

bool KXCPKXAServConnection::agentSilent() const {
    if (!probeOut() || m_probeDeaf || !m_agentPipe)
        return false;
    return std::chrono::steady_clock::now() >= m_probeSent + silenceLimit() &&
           lastHeard() < m_probeSent;
}

std::chrono::steady_clock::time_point KXCPKXAServConnection::lastHeard() const {
    const auto* pipe = dynamic_cast<const KXL::KXLEventLoopPipePrototype*>(m_agentPipe.get());
    return pipe != nullptr ? std::max(m_lastHeard, pipe->lastInput()) : m_lastHeard;
}

void KXCPKXAServConnection::heartbeat() {
    m_heartbeat.reset();  // a one-shot timer: this call was its last
    if (!m_agent || !m_agentPipe)
        return;
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    const std::chrono::steady_clock::time_point heard = lastHeard();
    if (probeOut() && !probeEnded(now, heard))
        return;
    if (std::exchange(m_openingDue, false)) {
        // The new link's first probe, after what its set-up sent.
        sendProbe();
        m_openingProbe = probeOut();
        scheduleHeartbeat(m_openingProbe ? silenceLimit()
                                         : std::chrono::steady_clock::duration(kIdleBeat));
        return;
    }
    if (m_probeDeaf || m_requests.empty()) {
        scheduleHeartbeat(kIdleBeat);
        return;
    }
    const std::chrono::steady_clock::time_point quietEnds =
        std::max(heard, m_waitingSince) + kQuietBeforeProbe;
    if (now < quietEnds) {
        scheduleHeartbeat(quietEnds - now);
        return;
    }
    sendProbe();
    scheduleHeartbeat(probeOut() ? silenceLimit() : std::chrono::steady_clock::duration(kIdleBeat));
}

bool KXCPKXAServConnection::probeEnded(std::chrono::steady_clock::time_point now,
                                       std::chrono::steady_clock::time_point heard) {
    const std::chrono::steady_clock::time_point limit = m_probeSent + silenceLimit();
    if (now < limit) {
        // Its answer may still come (also when the agent spoke meanwhile).
        scheduleHeartbeat(limit - now);
        return false;
    }
    const bool opening = std::exchange(m_openingProbe, false);
    if (heard >= m_probeSent) {
        setProbeAside(true);  // the agent spoke, but did not answer it
        return true;
    }
    if (opening) {
        // Nothing came since the new link's first probe: the agent had
        // nothing to say, or does not know the probe; a request's wait
        // judges.
        setProbeAside(false);
        return true;
    }
    if (now - m_heartbeatDue > kLateCall) {
        // The loop was busy past the limit: what the agent sent meanwhile
        // may wait unread. It is read before the agent is judged.
        scheduleHeartbeat(kLookAgain);
        return false;
    }
    const std::chrono::steady_clock::time_point gone = m_probeSent + goneLimit();
    if (now < gone) {
        answerHangBound(now);
        // Looked at again soon while requests wait: a late answer, or any
        // byte, ends the silence, and the next probe follows it as after
        // any answer. With nobody waiting, at the gone limit: the probe is
        // judged whatever waits on it, since the requests that could have
        // waited for the judgement may all have been answered before it
        // (at the hang bound, or by their own time limits).
        const std::chrono::steady_clock::duration untilGone = gone - now;
        scheduleHeartbeat(m_requests.empty() ? untilGone
                                             : std::min<std::chrono::steady_clock::duration>(
                                                   untilGone, kQuietBeforeProbe));
        return false;
    }
    KXCP_LOG(1, mainLog) << "kxagent has not answered for " << seconds_since(m_probeSent, now)
                         << " s since the heartbeat's probe went out (" << m_requests.size()
                         << " request(s) waiting): the link is dropped." << std::endl;
    m_probeID.clear();
    // The link ends as a lost one (disconnect): its requests are answered
    // with the link's error and the link is set up anew.
    KXL::KXLTransportSP pipe = m_agentPipe;
    pipe->forceClose();
    return false;
}

void KXCPKXAServConnection::answerHangBound(std::chrono::steady_clock::time_point now) {
    if (m_hangBound.empty())
        return;
    const std::vector<std::string> ids(m_hangBound.begin(), m_hangBound.end());
    if (!std::exchange(m_silenceRecorded, true))
        KXCP_LOG(1, mainLog) << "kxagent has not answered for " << seconds_since(m_probeSent, now)
                             << " s since the heartbeat's probe went out: " << ids.size()
                             << " request(s) that cannot wait for it are answered; the link "
                                "stays."
                             << std::endl;
    for (const std::string& id : ids) finishRequest(id, KXL::KXL_ABORT_TIMEOUT);
}

void KXCPKXAServConnection::setProbeAside(bool unanswered) {
    if (!m_outlivedProbeID.empty() && m_agentPipe)
        m_agentPipe->forgetMsg(m_outlivedProbeID, 0);
    m_outlivedProbeID.swap(m_probeID);
    m_probeID.clear();
    if (!unanswered || m_probeAnswered || ++m_probesUnanswered < kProbesBeforeDeaf)
        return;
    m_probeDeaf = true;
    KXCP_LOG(1, mainLog) << "kxagent leaves the heartbeat's probes unanswered: on this link a "
                            "silent agent is not taken as hung; its requests wait for their "
                            "time limits."
                         << std::endl;
}

void KXCPKXAServConnection::probeAnswered(const std::string& id) {
    if (id == m_probeID) {
        m_probeID.clear();
        m_openingProbe = false;
    }
    if (id == m_outlivedProbeID)
        m_outlivedProbeID.clear();
    m_probeAnswered = true;
    if (m_probeDeaf) {
        m_probeDeaf = false;
        KXCP_LOG(1, mainLog) << "kxagent answers the heartbeat's probes: a silent agent is taken "
                                "as hung again."
                             << std::endl;
    }
    if (m_agentPipe)
        m_agentPipe->forgetMsg(id, 0);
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
    m_openingProbe = false;
    KXL::KXLTransportSP pipe = m_agentPipe;
    if (pipe->post(packet.release(), KXL::KXLTaskHandlerSP(new probe_handler(this, id)), &id) != 0)
        return;  // the link cannot take it: its end is told on its own
    m_probeID = id;
    m_probeSent = std::chrono::steady_clock::now();
    m_silenceRecorded = false;
}

void KXCPKXAServConnection::answerPending() {
    std::vector<std::string> ids;
    for (const auto& entry : m_requests) ids.push_back(entry.first);
    for (const std::string& id : ids) finishRequest(id, KXL::KXL_ABORT_BROKEN);
}
