// KXLRequestAgent: builds one request to one agent operator and sends it.
//
// The request is a "packet" message (version 4.5.0, type flags: a request
// that wants a reply) whose "target" names the operator and whose data part
// (element 1307) holds the command elements. Building goes
//
//   setTarget("servconn");                       // or a target per command
//   KXLMessageIterator* it = beginCommand("ping", 0, "servconn");
//   ... write the command's parameters through it ...
//   int rc = endCommand();                       // or endCommandWithAnswer(reader)
//   delete it;                                   // the caller owns the iterator
//
// Command flags (bits; others are ignored):
//   0  the command element is a child of the data part: data/<command>;
//   4  the command belongs to the target's command group: it is written
//      under an element named like the target, data/<target>/<command>
//      (the form of the agent's "system" commands).
//
// When the command ends, the request context's options are written into
// the message (KXLRequestModificator.h has the options):
//   "timeout" header = timeout (when > 0), "timeout_limit" too with the
//   timeout flag; "priority", "progress", "log" headers; the session as the
//   message's session ID; KXL_TYPE_EXCLUSIVE, KXL_TYPE_STORE;
//   the remote host, or else the agent's environment when it is not
//   EID_INVALID, as /dst/host (1652/1068) unless the command wrote a /dst.
// and the request goes out through deliverRequest (KXLRequestTransport.h):
// synchronously by default, then the result is the outcome of the reply.
//
// Transactions group commands: between beginTransaction() and
// endTransaction(handler) every command is added to the same request, and
// ending a command sends nothing; the readers handed to endCommandWithAnswer
// are kept in order and each reads the one reply. endTransaction sends it.
//
// The reader handed to endCommandWithAnswer is owned by the agent from then
// on (also when the call fails). The caller's iterator stays usable until
// the next beginCommand or the agent's end: the agent keeps the built
// message and sends a copy that shares its tree.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "KXLAgents/KXLRequestContext.h"
#include "KXLCore/KXLGUID.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLMsgReader.h"

namespace KXL {

class KXLMessage;
class KXLMessageIterator;

// The context of a request agent: the plain context plus what the agent
// learns while it sends.
class KXLRequestAgentContext : public KXLRequestContextPrototype {
public:
    std::string requestID;  // the message ID of the last request sent
};

enum KXLCommandFlags : int {
    KXL_COMMAND_PLAIN = 0,
    KXL_COMMAND_IN_GROUP = 4,
};

class KXLRequestAgent : public virtual KXLRequest {
public:
    // eid: the environment whose agent serves the requests (EID_INVALID:
    // the agent the program is connected to); access: where connections
    // come from (normally the calling operator's synchronous access).
    KXLRequestAgent(const KXLEID& eid, const KXLAccessProviderSP& access);
    ~KXLRequestAgent() override;

    void setTarget(const std::string& target) { m_target = target; }
    const std::string& getTarget() const { return m_target; }
    const KXLEID& getEID() const { return m_eid; }
    const KXLAccessProviderSP& getAccessProvider() const { return m_access; }

    // Begins a command (by name or by element ID of the agent's vocabulary)
    // for `target` (null or empty: the agent's own target). Returns a new
    // iterator on the new command element, which the caller deletes; null
    // when the request cannot be built (the last error says why).
    KXLMessageIterator* beginCommand(const char* name, int flags, const char* target = nullptr);
    KXLMessageIterator* beginCommand(int id, int flags, const char* target = nullptr);
    // Ends the command and, outside a transaction, sends the request: 0, or
    // the failure code (KXLLastError.h).
    int endCommand();
    // The same, and the reply is read with `reader` (taken over).
    int endCommandWithAnswer(KXLMsgReader* reader);

    // 0, or -1 when a transaction or a command is open already.
    int beginTransaction();
    // Sends the transaction's request; `handler`, when not null, hears its
    // outcome in place of the context's handler. 0 or the failure code.
    int endTransaction(KXLRequestHandlerSP handler);

    // Drops the request being built, unsent, and ends an open transaction
    // (for a caller that cannot finish writing a command).
    void abandonRequest();

    // The ID of the last request sent ("" before any).
    std::string getRequestID();

protected:
    KXLRequestContextSP createContext() override;

    // Starts the request message when none is being built, and returns a
    // new iterator on its data part (or the target's group element below
    // it, flag 4); null on failure.
    KXLMessageIterator* beginCommandInternal(int flags, const char* target);
    // Adds the command element under `at` and moves `at` onto it; returns
    // `at`, or null (and deletes `at`) on failure.
    KXLMessageIterator* addCommand(KXLMessageIterator* at, const std::string& name, int flags,
                                   const char* target);

private:
    KXLMessageIterator* begin(const std::string& name, int flags, const char* target);
    int end(std::unique_ptr<KXLMsgReader> reader);
    int send(const KXLRequestHandlerSP& handler);
    int applyContext(KXLMessage& message, const KXLRequestContextPrototype& context);
    void dropRequest();

    KXLEID m_eid;
    KXLAccessProviderSP m_access;
    std::string m_target;
    std::string m_requestTarget;  // the target of the request being built
    auto_destroy<KXLMessage> m_message;
    std::vector<std::unique_ptr<KXLMsgReader>> m_readers;
    bool m_commandOpen;
    bool m_inTransaction;
};

}  // namespace KXL
