// KXCPKXAServConnection: the operator "servconn", the daemon's one link to
// the management agent.
//
// The director makes this operator its agent accesser: everything the
// director sends towards the agent arrives here from the director's side
// (m_Accesser), and everything the agent sends arrives here from the agent
// link (m_agent). The link is opened lazily: the "ping" command opens it
// when it is down, and a lost link stays down until the next ping.
//
// Commands (subscribed under "servconn" on the director's side, so that
// messages addressed to the operator never go out to the agent):
//   ping       connect when the link is down; the reply carries the ok mark
//              exactly when the link is up afterwards;
//   subscribe  remember event names (1026 children) for the life of the
//              process and subscribe those the current link does not hold
//              (new ones, and those whose subscription the agent ended
//              with an error addressed to the name, or refused).
//
// A new link: the agent's configuration is asked for (matched by its
// message ID, within the connection record's time limit) and posted to the
// director as the configuration notice; the stale-task finisher is started
// while it has not succeeded once; the remembered names are subscribed
// again in one request. A lost link gives the director an empty notice.
//
// Attempts. One attempt at a time, never one per waiting request. The first
// ping opens the link, and pings that come while that first set-up runs are
// held (up to kMaxHeldPings, the rest answered at once without the ok mark)
// and answered by its outcome. Once the link was lost or an attempt failed
// (an outage), every ping is answered at once without the ok mark until the
// link is up again: the director's requests behind the pings go on marked
// agent-down instead of waiting. The attempts of an outage run on a timer
// of their own, after a back-off of 1 s doubling up to 2 s for a local
// socket and 10 s for a remote link, so the link (and its subscriptions)
// come back without waiting for a request.
// Everything an attempt records (the pipes' records included) goes through
// a vLogRepeats: a failure that repeats is written once and summarised
// ("... (repeated N times)") when it changes, when the link is up again,
// or at the end of its window, so a long outage leaves a handful of records.
//
// The first attempt after a lost link goes out at once; the back-off
// starts only after an attempt has failed.
//
// Heartbeat (KXCPHeartbeat.cpp). A hung agent (stopped, or stuck, its
// socket still open) answers nothing, and every request waiting for it
// would hold its worker until its time limit. So while requests wait for
// the agent and nothing has come from it for kQuietBeforeProbe, a probe
// (data/system/ping, whose answer, even an error, shows the agent alive)
// goes out. When no byte at all has come within the silence limit after it
// (kRemoteSilence on a remote link; on a local socket kLocalSilence once the
// agent has answered a probe on this link, kUnprovenSilence before), the
// agent is taken as silent: the requests that cannot wait for it (marked
// KXL_TYPE_HANG_BOUND: the log-in check) are answered with the time-out
// error, and so is every such request that comes while the silence lasts;
// the link stays, and its other requests wait on. An agent that answers
// (late probes, other requests) is only slow: dropping its link would fail
// every request on it. Only when nothing has come for the gone limit
// (kGoneSilence on a local socket, kRemoteSilence on a remote link) since
// the probe went is the agent taken as gone and the link dropped as lost,
// whether requests still wait or not (those that could not wait may all
// have been answered already, and a half-open link would otherwise stay
// for ever): its requests get the link's error at once, the daemon is in
// an outage (requests go on marked agent-down: what needs no agent is
// served at once) and the link is set up anew. A probe ends with its answer, or on its own
// at its silence limit when anything else came from the agent after it;
// the next quiet spell sends a new one. An agent that has left
// kProbesBeforeDeaf probes unanswered while it answered other requests,
// and has answered none on this link, is taken as one that does not know
// the probe: no more probes go out on that link, and a silent agent is
// neither judged nor dropped there (its requests wait for their own time
// limits). A new link sends one probe at once, so that an agent that
// answers probes is known as one before the first hang (requests that
// start meanwhile never put it off); that probe judges nothing.
// Forwarding. A request from the director goes out with its routing parked
// in "cookie" (a copy of "src" with the requester as "target"), its origin
// set to the link's name and, when its ID is taken on the link already, a
// new ID. Each request gets a response handler on the agent pipe and, when
// it wants a reply, a timer: its own time limit, else the link's (renewed by
// each message for it). What the agent sends with the request's ID
// (progress reports, every chunk, the reply) goes back with the request's
// own ID and its routing restored; an answer that lost the routing gives the
// requester an error instead. The request is finished by the final message
// (a reply, or the last chunk), by its timer (error 307, recorded) or by the
// end of the link (error -1), exactly once. Finishing withdraws the timer.
//
// Setting up a link. Connecting, the TLS handshake or ssh, the greeting,
// the log-on and the configuration query all wait for the agent, so they
// run on a thread of their own (the dialer: dial_agent_link and the query,
// each wait on loops of that thread and within the link's time limit);
// the thread touches no operator, and hands the greeted link back to the
// director's loop with a post, where it is attached and finished
// (agentConnected). Held pings wait for it, the director serves everyone
// else meanwhile, and requests for the agent get the link-down error at
// once. A thread rather than an asynchronous chain because connecting is
// blocking inside each pipe type (TCP, the TLS relay, the ssh process) and
// the same code serves the command-line tool; the thread owns nothing of
// the operator's, so an operator stopped meanwhile (SIGTERM) only forgets
// it: the thread is detached, never joined, and when it ends it drops its
// link without telling anyone.
//
// Everything else runs on the director's event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "KXLConnection/KXLAccesser.h"
#include "KXLConnection/KXLPipe.h"
#include "KXLControl/KXLEventLoop.h"
#include "KXLControl/KXLOpFactory.h"
#include "KXLControl/KXLOperator.h"
#include "KXLMessage/KXLAutoDestroy.h"

namespace KXL {
class KXLMessage;
class KXLMessageIterator;
}  // namespace KXL

class KXCPConfiguration;
class vLogRepeats;
struct agent_link_setup;

class KXCPKXAServConnection : public KXL::KXLOperatorPrototype {
public:
    class CommandHandler;
    struct link_setup;
    class response_handler;
    class timeout_handler;
    class reconnect_handler;

    // Opens the agent link for an operator: 0 when the operator's accesser
    // is the new agent accesser, non-zero (the accesser unchanged) otherwise.
    typedef std::function<int(const KXL::KXLOperatorSP&)> Connector;
    // Starts the stale-task finisher over a new agent link: 0 when it has
    // started, non-zero when it could not be. The finisher calls
    // staleTasksFinished() once it has closed the stale tasks or found none.
    typedef std::function<int(KXCPKXAServConnection&, const KXL::KXLAccesserOnceSP&)>
        StaleTaskStarter;

    // The connector every instance uses; by default the application's
    // connection of the configured agent link.
    static Connector& connector();
    // The finisher's entry; empty until the finisher's unit installs it
    // (while it is empty no finisher runs and the stale tasks stay pending).
    static StaleTaskStarter& staleTaskStarter();
    // Dials, greets and logs on to the agent off the loop (on the set-up
    // thread): 0 with the link in the setup, non-zero otherwise. By default
    // dial_agent_link; while it is empty the connector runs on the loop.
    typedef std::function<int(const KXCPConfiguration&, agent_link_setup&)> Dialer;
    static Dialer& dialer();
    // Whether the configured link is a local socket (else a remote link).
    static bool localLink();

    KXCPKXAServConnection();
    ~KXCPKXAServConnection() override;

    KXCPKXAServConnection(const KXCPKXAServConnection&) = delete;
    KXCPKXAServConnection& operator=(const KXCPKXAServConnection&) = delete;

    // Subscribes the command handler under the operator's ID on the
    // director's side.
    void init() override;
    // A message from the director's side is forwarded to the agent (or
    // answered with an error); one from the agent link goes to the
    // director. Takes the message.
    void handleIncoming(KXL::KXLMessage* message, KXL::KXLAccesserSP accesser) override;
    // The agent link ended: "lost" record, empty notice, not connected. The
    // director's side ended: the operator is being stopped and closes its
    // agent link.
    void disconnect(KXL::KXLAccesserSP accesser) override;

    // --- the link ------------------------------------------------------------------------------
    // Connects when the link is down: 0 connected, 1 not (the attempt
    // failed, the back-off after a failed one still runs, or the link is
    // being set up off the loop).
    int ensureConnected();
    // True while a link is being set up off the loop.
    bool settingUp() const noexcept { return static_cast<bool>(m_setup); }
    // True while the back-off after a failed attempt runs.
    bool backingOff() const;
    // True from a lost link or a failed attempt until the link is up again.
    bool inOutage() const noexcept { return m_outage; }
    // True while a timer waits to make the next attempt.
    bool retryArmed() const noexcept { return static_cast<bool>(m_reconnectTimer); }
    // The back-off before the next attempt, in seconds (0 while the link is
    // up or no attempt has failed).
    int backoff() const noexcept { return m_backoff; }
    // The timer's attempt: connects when the link is down and answers the
    // held pings.
    void reconnect();
    // How many ping replies wait for the next attempt at most.
    static constexpr std::size_t kMaxHeldPings = 4096;
    std::size_t heldPings() const noexcept { return m_heldPings.size(); }
    // Answers the held pings now, without waiting for the attempt (the
    // daemon is stopping).
    void releaseHeldPings() { answerHeldPings(); }
    // Sends the director the configuration notice: the agent's answer to
    // the configuration query, or an empty notice for an empty accesser.
    // With an answer (taken), the query was made already and that is its
    // answer. Throws std::runtime_error.
    void notifyConnectionState(const KXL::KXLAccesserOnceSP& agent,
                               KXL::auto_destroy<KXL::KXLMessage>&& answer);
    // Finishes a successful connection (notice, finisher, subscriptions),
    // with the answer to the configuration query when it was made (taken).
    // Throws std::runtime_error; the operator is connected only when it
    // returns.
    void agentConnected(const KXL::KXLAccesserOnceSP& agent,
                        KXL::auto_destroy<KXL::KXLMessage>&& answer);
    // One subscription request for the names; throws std::runtime_error.
    void subscribe(const std::set<std::string>& names);
    // Starts the stale-task finisher; throws std::runtime_error.
    void finishStaleTasks(const KXL::KXLAccesserOnceSP& agent);

    // --- the heartbeat -------------------------------------------------------------------------
    static constexpr std::chrono::milliseconds kQuietBeforeProbe{250};
    static constexpr std::chrono::milliseconds kLocalSilence{750};
    static constexpr std::chrono::milliseconds kUnprovenSilence{3000};
    static constexpr std::chrono::milliseconds kRemoteSilence{10000};
    static constexpr std::chrono::milliseconds kGoneSilence{5000};
    static constexpr unsigned kProbesBeforeDeaf = 3;
    // The timer's call: sends the probe, ends one that the agent outlived,
    // answers the requests that cannot wait for a silent agent, or drops a
    // link whose agent is gone; then sets the timer for the next moment
    // that can change anything.
    void heartbeat();
    bool probeOut() const noexcept { return !m_probeID.empty(); }
    // Whether the agent has answered a probe on this link.
    bool probeAnswered() const noexcept { return m_probeAnswered; }
    // Whether the agent is taken as silent now: a probe out past its silence
    // limit with nothing at all from the agent since it went.
    bool agentSilent() const;
    // Whether the agent of this link is taken as one that does not answer
    // probes (see above).
    bool probesIgnored() const noexcept { return m_probeDeaf; }
    // Something came from the agent.
    void agentHeard() { m_lastHeard = std::chrono::steady_clock::now(); }
    // Answers every request pending at the agent with the link's error (the
    // daemon is stopping and will not wait for them).
    void answerPending();

    // --- forwarding ------------------------------------------------------------------------------
    // Parks the routing and posts the request; throws std::runtime_error.
    void forwardToAgent(KXL::KXLMessage* message);
    // Posts the request (which stays the caller's) on the agent pipe with a
    // response handler and, when due, a timer; throws std::runtime_error.
    void tryHandleRequestInternal(KXL::KXLMessage& request);
    // Restores the routing and sends a copy to the director; the message
    // stays the caller's.
    void sendToDirector(KXL::KXLMessage* message);
    // The same for an answer to a forwarded request, which must carry the
    // request's parked routing: false (nothing sent) when it does not.
    bool answerToDirector(KXL::KXLMessage* answer);
    // An error reply to the message, from the operator, to the director.
    void sendErrorReply(KXL::KXLMessage* message, int code, const std::string& text);
    // Ends the pending request posted under id (code passed to the pipe's
    // forgetMsg) and withdraws its timer.
    void finishRequest(const std::string& id, int code);

    // --- state
    // ------------------------------------------------------------------------------------
    bool isConnected() const noexcept { return static_cast<bool>(m_agent); }
    const KXL::KXLAccesserOnceSP& getAgent() const noexcept { return m_agent; }
    const KXL::KXLTransportSP& getAgentPipe() const noexcept { return m_agentPipe; }
    const std::set<std::string>& getSubscriptions() const noexcept { return m_subscriptions; }
    // The names asked for on the current link and not ended or refused since.
    const std::set<std::string>& getLinkSubscriptions() const noexcept {
        return m_linkSubscriptions;
    }
    // Pending requests: the ID on the agent link -> the ID they came with.
    const std::map<std::string, std::string>& getRequests() const noexcept { return m_requests; }
    // Timers of pending requests that are armed.
    std::size_t timerCount() const noexcept { return m_timers.size(); }
    bool staleTasksPending() const noexcept { return m_staleTasksPending; }
    // The stale-task finisher has done its work: it does not run again.
    void staleTasksFinished() noexcept { m_staleTasksPending = false; }

private:
    // Posts a request; an internal one (the operator's own subscription
    // request) gets no error reply when it fails; a hang-bound one is
    // answered when the agent falls silent (KXL_TYPE_HANG_BOUND).
    void postRequest(KXL::KXLMessage& request, bool internal, bool hangBound = false);
    // Arms the time limit of a request posted under id.
    void armTimer(const std::string& id, int seconds);
    // Dumps the message and sends a copy to the director.
    void passToDirector(KXL::KXLMessage& message);
    void withdrawTimer(const std::string& id);
    // Drops the agent link and closes it; nobody is notified.
    void closeAgentLink();
    // Keeps a ping's reply for the next attempt, taking it from reply;
    // false (reply left as it is) when the hold is full.
    bool holdPing(KXL::auto_destroy<KXL::KXLMessage>& reply);
    // Sends the held ping replies, with the ok mark when the link is up.
    void answerHeldPings();
    // The next attempt in `seconds` (replacing an armed one); withdrawn by
    // disarmReconnect.
    void armReconnect(int seconds);
    void disarmReconnect();
    // Starts the set-up thread of a new link.
    void startSetup();
    // The set-up thread's body.
    static void runSetup(const std::shared_ptr<link_setup>& job);
    // On the loop: the set-up thread has ended (see link_setup).
    void setupDone(link_setup& job);
    // Forgets a set-up thread that still runs and cancels its waits; waits
    // (bounded) for it to end its link.
    void abandonSetup();
    // The connector (or the set-up thread) made agent the operator's
    // accesser (rc 0) or failed: finishes the attempt; 0 when connected.
    // The answer to the configuration query, if made, is taken.
    int linkMade(const KXL::KXLAccesserOnceSP& agent, int rc,
                 KXL::auto_destroy<KXL::KXLMessage>&& answer);
    // The configuration query of a new link.
    KXL::auto_destroy<KXL::KXLMessage> configurationQuery();
    // Bookkeeping of an attempt's outcome (back-off, records, timer).
    void attemptFailed();
    void attemptSucceeded();
    // The agent refused the operator's subscription request: its names are
    // not held by the link, and each name's subscribers get the refusal as
    // an error without ID addressed to the name (as an ended subscription).
    void subscriptionRefused(KXL::KXLMessage& request, KXL::KXLMessage& answer);
    // A message that came from the agent and that no task took.
    void fromAgent(KXL::KXLMessage* message);
    class heartbeat_handler;
    class probe_handler;
    void armHeartbeat();
    void disarmHeartbeat();
    // Sets the heartbeat's timer delay from now (replacing the one set).
    void scheduleHeartbeat(std::chrono::steady_clock::duration delay);
    // The first request waits for the agent: the timer is set for the end
    // of the quiet spell.
    void heartbeatWaitStarted();
    void sendProbe();
    // The heartbeat's call with a probe out: true when the probe has ended
    // (a new one may go), false when the call is done (the timer set again,
    // or the link dropped).
    bool probeEnded(std::chrono::steady_clock::time_point now,
                    std::chrono::steady_clock::time_point heard);
    // The probe out ends without its answer (which is still taken if it
    // comes); unanswered: the agent spoke after it.
    void setProbeAside(bool unanswered);
    // The agent answered the probe id.
    void probeAnswered(const std::string& id);
    std::chrono::steady_clock::duration silenceLimit() const;
    // How long the agent may stay silent after a probe while requests wait
    // before its link is dropped.
    std::chrono::steady_clock::duration goneLimit() const;
    // The agent is silent: the hang-bound requests are answered with the
    // time-out error (recorded once per probe).
    void answerHangBound(std::chrono::steady_clock::time_point now);
    // When the agent was last heard of: a byte on the link, or a message.
    std::chrono::steady_clock::time_point lastHeard() const;

    KXL::KXLTransportSP m_agentPipe;
    KXL::KXLAccesserOnceSP m_agent;
    // The accesser of a link being set up (between the connector and the
    // end of agentConnected).
    KXL::KXLAccesserOnceSP m_connecting;
    std::map<std::string, std::string> m_requests;
    // The pending requests (IDs on the agent link) that cannot wait for a
    // silent agent.
    std::set<std::string> m_hangBound;
    std::set<std::string> m_subscriptions;
    // The remembered names that the current link holds at the agent.
    std::set<std::string> m_linkSubscriptions;
    bool m_staleTasksPending;
    std::map<std::string, KXL::KXLTimeoutHandlerSP> m_timers;
    // Attempts: the back-off (seconds, 0 after success), when the next
    // attempt may start, failures since the link was last up, the timer of
    // the next attempt and the ping replies that wait for it.
    int m_backoff = 0;
    bool m_outage = false;
    std::chrono::steady_clock::time_point m_retryAt;
    unsigned m_failedAttempts = 0;
    KXL::KXLTimeoutHandlerSP m_reconnectTimer;
    typedef KXL::auto_destroy<KXL::KXLMessage> HeldReply;
    std::vector<HeldReply> m_heldPings;
    // The heartbeat: its timer, the probe out (empty: none) and when it
    // went, when a message last came from the agent, and since when
    // requests have been waiting (the moment the first of them went).
    // The timer's due time, the probe the agent outlived (its answer is
    // still heard of; empty: none), how many probes ended unanswered, and
    // whether the agent has answered one on this link.
    KXL::KXLTimeoutHandlerSP m_heartbeat;
    std::chrono::steady_clock::time_point m_heartbeatDue;
    std::string m_probeID;
    std::string m_outlivedProbeID;
    std::chrono::steady_clock::time_point m_probeSent;
    unsigned m_probesUnanswered = 0;
    bool m_probeAnswered = false;
    bool m_probeDeaf = false;
    bool m_openingDue = false;       // the new link's first probe is to go
    bool m_openingProbe = false;     // the probe out is the new link's first
    bool m_silenceRecorded = false;  // the probe out's silence was recorded
    std::chrono::steady_clock::time_point m_lastHeard;
    std::chrono::steady_clock::time_point m_waitingSince;
    // The set-up thread running for this operator, if any.
    std::shared_ptr<link_setup> m_setup;
    // Summarises the records of repeated failed attempts (shared with the
    // set-up thread, which may outlive the operator).
    std::shared_ptr<vLogRepeats> m_failures;
    // Where the command handler is subscribed.
    KXL::KXLTransportSP m_commandPipe;
    boost::intrusive_ptr<CommandHandler> m_commandHandler;
};

typedef boost::intrusive_ptr<KXCPKXAServConnection> KXCPKXAServConnectionSP;

// The factory of "servconn": one instance in the director's process,
// reached through a KXLAccesserOncePrototype.
class KXCPKXAServConnectionFactory : public KXL::KXLOpFactory {
public:
    KXCPKXAServConnectionFactory();
    KXL::KXLOperatorSP createOperator() override;
    KXL::KXLAccesserSP createAccesser(KXL::KXLOperatorSP op) override;
};

// Message rewriting of the agent link (exposed for the tests).

// Parks the request's routing: "src" (with "target" = the origin) moves
// into "cookie", type bit 0 is cleared, a "kxcpauth" without child elements
// is removed, and a sender given becomes the origin. Throws
// std::runtime_error("application error").
void format_request_routing(KXL::KXLMessage& message, const std::string& sender = std::string());
// Takes the routing parked in the message's cookie back: target = the
// parked "target", "dst" = a copy of the parked "src" children (when only
// the target was parked, the emptied "src", and "cookie" when nothing else
// is in it, go; no "dst" is made). True when routing was parked; a message
// without parked routing is left unchanged (false).
bool restore_reply_routing(KXL::KXLMessage* message);
// A reply to message from sender holding data/error with code and text; new
// (the caller's) or null.
KXL::KXLMessage* genErrorReply(KXL::KXLMessage& message, const std::string& sender, int code,
                               const std::string& text);
