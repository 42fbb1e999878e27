// Opening the daemon's link to the management agent.
//
// KXCPApplicationPrototype::connect_agent (defined in KXCPAgentConnection.cpp)
// opens the configured link for an operator: it makes the pipe of the
// connection record's type, waits for the agent's greeting, builds the
// accesser over the pipe, logs in on remote links, and makes the accesser
// the operator's. The pieces are here so that the agent link operator, the
// command-line tool and the tests can use them too.
//
// Every wait for the agent has a time limit, the connection record's
// timeout (KXLConnectionInfo::getTimeout); a wait that runs out fails the
// attempt. Answers are matched by their message ID: a message of another
// task that arrives meanwhile is never taken for the answer.
//
// Ownership: the pipe lives on as the accesser's transport (a TLS session or
// an ssh process lives in it), so the operator's accesser owns the link.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "KXLConnection/KXLAccesser.h"
#include "KXLConnection/KXLConnectionInfo.h"
#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLControl/KXLEventLoop.h"
#include "KXLControl/KXLTaskHandler.h"
#include "KXLMessage/KXLAutoDestroy.h"

class KXCPConfiguration;

namespace KXL {
class KXLMessage;
}

// The pipe for the record's type, made by the pipe factory, not yet
// connected. For "KXCPSSH" the SSH address comes from the configuration's
// "/connection/remote" (protocol, address, key_file) and the record's log-on
// name and password. Null, with an error record, for a type the factory does
// not know or an SSH record without its remote section.
boost::intrusive_ptr<KXL::KXLEventLoopPipePrototype> create_agent_pipe(
    const KXL::KXLConnectionInfo& info, const KXCPConfiguration& configuration);
// The same with the application's current configuration.
boost::intrusive_ptr<KXL::KXLEventLoopPipePrototype> create_agent_pipe(
    const KXL::KXLConnectionInfo& info);

// Waits for the agent's greeting: the first message on the link. Its target
// is the name under which the agent knows the link. Messages that follow it
// before the link is handed over are kept (takeParked) so that none is lost;
// the end of the link, an empty message or an error message in place of the
// greeting (the agent refuses the link) is an error.
class first_message_handler : public KXL::KXLTaskHandlerPrototype {
public:
    // getError() when the agent greeted with an error message.
    static constexpr int kRefused = -2;

    explicit first_message_handler(KXL::KXLWaiter& waiter);
    ~first_message_handler() override;

    void handle(KXL::KXLMessage* message) override;
    void abort(int code) override;

    // 0 while no error happened; otherwise the abort code, -1 for a
    // greeting that was no message, or kRefused.
    int getError() const noexcept { return m_error; }
    bool hasGreeting() const noexcept { return m_greeted; }
    const std::string& getTarget() const noexcept { return m_target; }
    // A message that came after the greeting.
    typedef std::unique_ptr<KXL::KXLMessage, void (*)(KXL::KXLMessage*)> Parked;
    // The messages that came after the greeting, in order.
    std::vector<Parked> takeParked();

private:
    int m_error;
    KXL::KXLWaiter* m_waiter;
    std::string m_target;
    bool m_greeted;
    std::vector<Parked> m_parked;
};

// Logs in on the accesser's link with the record's log-on name and password
// (data/system/login: the auth name, the password in Base64) and waits up
// to the record's time limit for the answer with the request's ID. 0 when
// the answer holds data/system/token (accepted); -1 on failure to build or
// send the request or when no answer came in time (logged, errno set); the
// seek's non-zero result when the agent refused. The password appears in no
// log record.
int login_sync(KXL::KXLAccesserOncePrototype& accesser, const KXL::KXLConnectionInfo& info);

// Sends request on the agent link and waits up to `seconds` for
// the answer: the message that comes back with the request's ID (a request
// without an ID gets a new one). Messages of other tasks that arrive
// meanwhile go where they always go. The request is taken in every case.
// 0 with the answer held by answer; 1 when the link did not take the
// request; -1 when no answer came: errno ETIMEDOUT (time limit) or
// ECONNRESET (the link ended). answer is empty unless 0. Works on a socket
// link whether it is bound to a running loop, to none, or to a started one.
int agent_request_sync(KXL::KXLAccesserOncePrototype& agent,
                       KXL::auto_destroy<KXL::KXLMessage>&& request, int seconds,
                       KXL::auto_destroy<KXL::KXLMessage>& answer);
int agent_request_sync(const KXL::KXLTransportSP& link,
                       KXL::auto_destroy<KXL::KXLMessage>&& request, int seconds,
                       KXL::auto_destroy<KXL::KXLMessage>& answer);

// A link dialled, greeted and logged on to, not yet any operator's: what
// dial_agent_link makes (on any thread, waiting on loops of its own) and
// attach_agent_link hands to an operator on the operator's thread. Messages
// the agent sends meanwhile are parked in the handler. The destructor ends
// a link that was never attached, and nobody hears of it.
struct agent_link_setup {
    agent_link_setup();
    ~agent_link_setup();
    agent_link_setup(const agent_link_setup&) = delete;
    agent_link_setup& operator=(const agent_link_setup&) = delete;

    KXL::KXLWaiter waiter;
    boost::intrusive_ptr<first_message_handler> handler;
    KXL::KXLEventLoopPipeSP pipe;
};

// Steps 1 to 4 of connecting (pipe, connect, greeting, log-on), every wait
// within the record's time limit, on loops of the calling thread; the pipe
// is left bound to no loop. Touches no operator. 0, or -1 (recorded, the
// link ended).
int dial_agent_link(const KXCPConfiguration& configuration, agent_link_setup& setup);
// Step 5: the pipe moves to op's loop, an accesser over it becomes op's and
// the parked messages follow through the loop. 0, or -1 (the link ended).
int attach_agent_link(agent_link_setup& setup, const KXL::KXLOperatorSP& op);

// The work of KXCPApplicationPrototype::connect_agent with the given
// configuration (dial_agent_link, then attach_agent_link): 0 when connected (op's accesser is the
// new one), -1 otherwise (op's accesser unchanged).
int open_agent_link(const KXCPConfiguration& configuration, const KXL::KXLOperatorSP& op);
