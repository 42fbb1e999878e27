// How a built agent request travels: the synchronous wait and the
// asynchronous task, and the reading of the reply.
//
// A request agent (KXLRequestAgent.h) hands a finished request message to
// deliverRequest(), which looks at the request's context:
//
//   synchronous  the access provider's synchronous connection for the
//                request's environment (getAccess()->getSyncConnection(eid,
//                "")), or the connection given with the `connection` option:
//                post the message, then read until the reply with its ID is
//                in. The result is the outcome (below). When the context
//                holds a handler it hears the same outcome.
//   asynchronous the access's asynchronous connection (getAsyncConnection())
//                or the given one: post the message with a task handler
//                (KXLRequestTask) that turns what comes back into calls of
//                the context's request handler. The result is 0 when the
//                request was handed over.
//
// Outcome of a final reply (the same in both modes):
//   - data/error (1396) present: the agent's code (1405) and text (1224);
//     an error reply without a usable code counts as KXL_REQUEST_BAD_REPLY;
//   - otherwise each reader handed over with the request reads the reply,
//     positioned at its data element (1307); the first reader that answers
//     non-zero gives the outcome; a reply without data fails readers with
//     KXL_REQUEST_BAD_REPLY;
//   - otherwise 0.
// The outcome's code and text are kept for getLastErrorData().
//
// What else can come back with the request's ID:
//   - chunks (KXL_TYPE_CHUNK) are reassembled (KXLChunkedReply.h) and the
//     whole counts as the reply;
//   - a message with KXL_TYPE_PROGRESS is a progress report: its data holds a
//     progress record at element 1612; the handler's handleProgress hears it
//     and the wait goes on;
//   - a message with KXL_TYPE_REQUEST is a request, not an answer: skipped.
// An error message without an ID (data/error) ends a synchronous wait, as
// the agent sends one when it cannot tell which request failed. Messages
// without an ID that are not errors are left with the connection.
//
// Time limits. The context's timeout (seconds, > 0) is written into the
// request's "timeout" header, so the agent link operator ends a request
// whose reply does not come in time with error 307; with the timeout flag it
// is also written as "timeout_limit" for the agent. Besides, the wait is
// bounded here: synchronously, when the connection can read with a time
// limit (KXLTimedReader below), the wait ends with KXL_REQUEST_TIMEOUT;
// asynchronously, a timer on the access's loop (addTimeoutHandler) forgets
// the request and calls the handler's handleTimeout.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "KXLAgents/KXLRequestContext.h"
#include "KXLCore/KXLGUID.h"
#include "KXLMessage/KXLMsgReader.h"
#include "KXLMessage/KXLTypeFlags.h"

namespace KXL {

class KXLMessage;

// What a synchronous connection can offer beyond KXLSyncConnectionPrototype:
// reading with a time limit. A connection class that derives from both lets
// the request agents bound their synchronous wait; without it the wait lasts
// as long as the connection's readMessage() blocks (the agent link's own
// time limit still answers with error 307).
class KXLTimedReader {
public:
    virtual ~KXLTimedReader() = default;

    // Reads one message and queues it, as readMessage() does, waiting at
    // most `milliseconds` (> 0). 0: a message was read and queued; -1:
    // nothing can be read (the link ended or failed); -2: the time ran out.
    virtual int readMessageWithin(int milliseconds) = 0;
};

// A finished request on its way out.
struct KXLOutgoingRequest {
    KXLMessage* message = nullptr;  // taken by deliverRequest in every case
    std::string target;             // the operator, for texts
    KXLEID eid;                     // the environment whose agent serves it
    KXLAccessProviderSP access;
    KXLRequestContextSP context;
    KXLRequestHandlerSP handler;  // who hears the outcome (may be null)
    std::vector<std::unique_ptr<KXLMsgReader>> readers;
};

// Sends the request as its context says (see the file comment). Returns 0
// or a failure code (KXLLastError.h); *id, when given, receives the ID the
// request was sent with.
int deliverRequest(KXLOutgoingRequest& request, std::string* id = nullptr);

// The outcome of a final reply (see the file comment); sets the last error.
int readReplyOutcome(const KXLMessage& reply,
                     const std::vector<std::unique_ptr<KXLMsgReader>>& readers,
                     const std::string& target);

// True for a message whose data part holds an error element.
bool isErrorReply(const KXLMessage& message);

}  // namespace KXL
