// How a built agent request travels (see KXLRequestTransport.h).
#include "KXLAgents/KXLRequestTransport.h"

#include <chrono>
#include <memory>

#include "KXLAgents/KXLChunkedReply.h"
#include "KXLAgents/KXLLastError.h"
#include "KXLControl/KXLEventLoop.h"
#include "KXLControl/KXLTaskHandler.h"
#include "KXLCore/KXLInfo.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "KXLCore/vLog.h"

namespace KXL {

namespace {

// Sends a finished request over a synchronous or an asynchronous connection and turns what comes
// back into one result code, a last-error record and handler calls. deliverRequest makes sure the
// message has an ID, then picks the path from the context. The synchronous path posts and blocks
// in SyncWait until a final reply, a failure or the deadline; the asynchronous one posts with a
// KXLRequestTask, which the connection and a timer drive later. Both judge a final reply with
// readReplyOutcome and tell the handler through report. The last error must be set before report
// runs, because it is saved and restored around the handler's calls.
typedef std::vector<std::unique_ptr<KXLMsgReader>> ReaderList;

// Records the standard text for the code and hands the code back, so that a caller can store and
// return a failure in one statement.
int fail(int code, const std::string& target) {
    setLastErrorData(code, requestFailureText(code, target));
    return code;
}

// A type that cannot be read counts as no flags, so such a message is handled as a final reply,
// not skipped.
int typeOf(const KXLMessage& message) {
    int flags = 0;
    return message.getType(flags) == 0 ? flags : 0;
}

// The progress record of a progress report, null when it has none.
std::unique_ptr<KXLRequestProgressData> progressOf(const KXLMessage& message) {
    KXLIteratorPtr it(message.newIterator());
    if (!it || it->seek(elem::data) != 0) {
        return nullptr;
    }
    auto record = std::make_unique<KXLRequestProgressData>();
    if (it->getObj(*record, KXLRequestProgressData::eventTag) != 0) {
        return nullptr;
    }
    return record;
}

// Tells a handler the outcome of a request: start was told before.
void report(const KXLRequestHandlerSP& handler, int code) {
    if (!handler) {
        return;
    }
    // One outcome call is made per request, and handleFinish follows it whether the request
    // succeeded or failed. Codes without a case of their own, such as those sent by the agent or
    // returned by a reader, reach handleError unchanged.
    if (code == 0) {
        handler->handleSuccess();
    } else {
        switch (code) {
            case KXL_REQUEST_TIMEOUT:
                handler->handleTimeout();
                break;
            case KXL_REQUEST_CANCELLED:
                handler->handleCancel();
                break;
            case KXL_REQUEST_DISCONNECTED:
                handler->handleDisconnect();
                break;
            case KXL_REQUEST_BROKEN:
                handler->handleBroken();
                break;
            default:
                handler->handleError(code);
                break;
        }
    }
    handler->handleFinish();
}

// --- the synchronous wait ----------------------------------------------------------------

class SyncWait {
public:
    // The deadline is fixed once, here, so progress reports and chunks do not extend it. m_timed
    // stays null when there is no time limit or the connection cannot read with one; the deadline
    // is then not consulted.
    SyncWait(KXLSyncConnectionPrototype& connection, const std::string& id, int timeoutSeconds,
             const KXLRequestHandlerSP& handler)
        : m_connection(connection),
          m_id(id),
          m_timed(timeoutSeconds > 0 ? dynamic_cast<KXLTimedReader*>(&connection) : nullptr),
          m_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds)),
          m_handler(handler) {}

    ~SyncWait() {
        // Messages without an ID that were not ours stay with the connection.
        for (KXLMessage* message : m_parked) {
            // The connection takes the message back when queueMessage returns 0; otherwise it is
            // still ours and is destroyed here.
            if (m_connection.queueMessage(message) != 0) {
                ifDestroy(message);
            }
        }
    }

    // The final reply (the caller owns it), or null with *code set.
    KXLMessage* run(int* code, std::string* chunkError) {
        for (;;) {
            KXLMessage* message = next(code);
            if (message == nullptr) {
                return nullptr;
            }
            // Owns the message for this pass of the loop: skipped requests, progress reports and
            // added chunks are destroyed at its end, and release() hands a final reply to the
            // caller.
            auto_destroy<KXLMessage> owned(message);
            int flags = typeOf(*message);
            if ((flags & KXL_TYPE_REQUEST) != 0) {
                continue;
            }
            if ((flags & KXL_TYPE_PROGRESS) != 0) {
                progress(*message);
                continue;
            }
            if ((flags & KXL_TYPE_CHUNK) == 0) {
                return owned.release();
            }
            int added = m_chunks.add(*message);
            if (added == KXLChunkedReply::FAILED) {
                *code = KXL_REQUEST_BAD_REPLY;
                *chunkError = m_chunks.error();
                return nullptr;
            }
            // When more chunks are due, neither test matches and the loop fetches the next
            // message. Once the set is complete, the caller gets the reassembled message, not the
            // last chunk.
            if (added == KXLChunkedReply::COMPLETE) {
                return m_chunks.release();
            }
        }
    }

private:
    // The next message for this request: ours by ID, or an error without an
    // ID; null with *code set when nothing more comes.
    KXLMessage* next(int* code) {
        // Queued messages are looked at before the link is read, so a reply that is already queued
        // is returned even if the deadline has passed. A successful read returns nothing itself:
        // it queues a message, and the next pass looks for it.
        for (;;) {
            if (m_connection.handleMsg(m_id) != 0) {
                KXLMessage* message = m_connection.waitForMsg(m_id);
                if (message != nullptr) {
                    return message;
                }
            }
            if (m_connection.handleMsg(std::string()) != 0) {
                KXLMessage* message = m_connection.waitForMsg(std::string());
                if (message != nullptr) {
                    if (isErrorReply(*message)) {
                        return message;
                    }
                    // Set aside until the wait ends. Queued again at once, the same message would
                    // be found on the next pass and the loop would not get to reading.
                    m_parked.push_back(message);
                    continue;
                }
            }
            int read = readOne();
            if (read == -2) {
                *code = KXL_REQUEST_TIMEOUT;
                return nullptr;
            }
            if (read != 0) {
                *code = KXL_REQUEST_DISCONNECTED;
                return nullptr;
            }
        }
    }

    // Returns 0 when a message was queued, -1 when the link gives nothing more and -2 when time is
    // up, the same values as readMessageWithin, so next() can treat both ways of reading alike.
    int readOne() {
        if (m_timed == nullptr) {
            return m_connection.readMessage() == 0 ? 0 : -1;
        }
        // The time left shrinks with each read: with a timeout of 5 seconds and a progress report
        // after 3200 ms, the next read may take at most 1800 ms. A rest below one millisecond is
        // cut to 0 and counts as time up, which keeps the argument above zero as readMessageWithin
        // requires.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            m_deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return -2;
        }
        return m_timed->readMessageWithin(static_cast<int>(left.count()));
    }

    void progress(const KXLMessage& message) {
        if (!m_handler) {
            return;
        }
        std::unique_ptr<KXLRequestProgressData> record = progressOf(message);
        if (record) {
            m_handler->handleProgress(*record);
        }
    }

    KXLSyncConnectionPrototype& m_connection;
    const std::string m_id;
    KXLTimedReader* m_timed;
    const std::chrono::steady_clock::time_point m_deadline;
    KXLRequestHandlerSP m_handler;
    KXLChunkedReply m_chunks;
    std::vector<KXLMessage*> m_parked;
};

int deliverSync(KXLOutgoingRequest& request, const std::string& id) {
    // Takes the message over from the request, so the early returns below destroy it and the
    // caller is left with a null pointer.
    auto_destroy<KXLMessage> message(request.message);
    request.message = nullptr;
    const KXLRequestContextPrototype& context = *request.context;

    KXLSyncConnectionSP connection;
    if (context.connection) {
        // A given connection that is not a synchronous one yields null here, and the request fails
        // as not sent; the access's own connection is not tried instead.
        connection = dynamic_cast<KXLSyncConnectionPrototype*>(context.connection.get());
    } else if (request.access) {
        KXLAccessSP access = request.access->getAccess();
        if (access) {
            connection = access->getSyncConnection(request.eid, std::string());
        }
    }
    if (!connection) {
        return fail(KXL_REQUEST_NOT_SENT, request.target);
    }
    if (!connection->isConnected()) {
        setLastErrorData(KXL_REQUEST_NOT_SENT, "Connection to KXAgent is not established.");
        return KXL_REQUEST_NOT_SENT;
    }
    // post gets a modifiable copy of the ID, and the wait and forgetMsg use whatever it holds
    // afterwards.
    std::string postedID = id;
    if (connection->post(message.release(), postedID) != 0) {
        return fail(KXL_REQUEST_NOT_SENT, request.target);
    }

    // The handler hears the start once the message is posted. Failures before this point are told
    // by the return code alone, without a handler call.
    if (request.handler) {
        request.handler->handleStart();
    }
    int code = 0;
    std::string chunkError;
    SyncWait wait(*connection, postedID, context.timeout, request.handler);
    auto_destroy<KXLMessage> reply(wait.run(&code, &chunkError));
    if (!reply) {
        if (code == KXL_REQUEST_TIMEOUT) {
            // The reply may still arrive after the wait has given up, so the connection is told to
            // drop this ID.
            connection->forgetMsg(postedID, KXL_REQUEST_TIMEOUT);
        }
        // The chunk reader's own text says more than the general one for the code, so it is
        // preferred when there is one.
        if (!chunkError.empty()) {
            setLastErrorData(code, chunkError);
        } else {
            fail(code, request.target);
        }
    } else {
        code = readReplyOutcome(*reply, request.readers, request.target);
    }
    KXLRequestErrorData outcome = getLastErrorData();
    report(request.handler, code);
    setLastErrorData(outcome);  // the handler's own calls must not hide it
    return code;
}

// --- the asynchronous task -----------------------------------------------------------------

class KXLRequestTask : public KXLTaskHandlerPrototype {
public:
    // The readers are moved out of the request and live on in the task, since the reply may come
    // long after deliverRequest has returned.
    KXLRequestTask(KXLOutgoingRequest& request, const std::string& id,
                   const KXLAsyncConnectionSP& connection)
        : m_handler(request.handler),
          m_readers(std::move(request.readers)),
          m_target(request.target),
          m_id(id),
          m_connection(connection) {}

    void handle(KXLMessage* message) override {
        auto_destroy<KXLMessage> owned(message);
        if (m_finished || message == nullptr) {
            return;
        }
        // Whatever arrives first triggers the start call, and abort does the same, so the handler
        // hears the start before any progress or outcome.
        start();
        int flags = typeOf(*message);
        if ((flags & KXL_TYPE_REQUEST) != 0) {
            return;
        }
        if ((flags & KXL_TYPE_PROGRESS) != 0) {
            std::unique_ptr<KXLRequestProgressData> record = progressOf(*message);
            if (record && m_handler) {
                m_handler->handleProgress(*record);
            }
            return;
        }
        if ((flags & KXL_TYPE_CHUNK) != 0) {
            int added = m_chunks.add(*message);
            if (added == KXLChunkedReply::MORE) {
                return;
            }
            if (added == KXLChunkedReply::FAILED) {
                setLastErrorData(KXL_REQUEST_BAD_REPLY, m_chunks.error());
                finish(KXL_REQUEST_BAD_REPLY, true);
                return;
            }
            // The reassembled whole replaces the last chunk as the owned message. From here on the
            // reply must be reached through owned, because message still points to the chunk.
            owned.reset(m_chunks.release());
        }
        int code = readReplyOutcome(*owned, m_readers, m_target);
        finish(code, true);
    }

    void abort(int code) override {
        if (m_finished) {
            return;
        }
        start();
        // Codes not listed below end as broken. KXL_ABORT_BROKEN is the one reported as a
        // disconnection, so the two similar names lead to different handler calls.
        int outcome = KXL_REQUEST_BROKEN;
        if (code == KXL_ABORT_TIMEOUT || code == KXL_REQUEST_TIMEOUT) {
            outcome = KXL_REQUEST_TIMEOUT;
        } else if (code == KXL_ABORT_BROKEN) {
            outcome = KXL_REQUEST_DISCONNECTED;
        } else if (code == KXL_REQUEST_CANCELLED) {
            outcome = KXL_REQUEST_CANCELLED;
        }
        fail(outcome, m_target);
        // The transport has forgotten the request already.
        finish(outcome, false);
    }

    // The request's time is up: forgetting it calls abort.
    void expire() {
        // The timer is not cancelled when a reply comes, so it can fire for a request that has
        // already ended.
        if (m_finished) {
            return;
        }
        // This copy keeps the connection alive during forgetMsg, as the abort called from it
        // empties m_connection. If forgetMsg does not return 0, the task is aborted directly so
        // the handler still hears the time-out.
        KXLAsyncConnectionSP connection = m_connection;
        if (!connection || connection->forgetMsg(m_id, KXL_ABORT_TIMEOUT) != 0) {
            abort(KXL_ABORT_TIMEOUT);
        }
    }

    bool finished() const { return m_finished; }

private:
    void start() {
        if (!m_started) {
            // Set before the call, so a handler that causes another message to be handled does not
            // hear the start twice.
            m_started = true;
            if (m_handler) {
                m_handler->handleStart();
            }
        }
    }

    void finish(int code, bool forget) {
        // Set first, so that a handle or abort call coming back through forgetMsg or the handler
        // returns at once and the outcome is told once.
        m_finished = true;
        KXLAsyncConnectionSP connection;
        // Moving the members into locals drops the task's references to connection and handler
        // when this method ends, even if the task itself is held longer by the timer or the
        // connection.
        connection.swap(m_connection);
        if (forget && connection) {
            connection->forgetMsg(m_id, 0);
        }
        KXLRequestHandlerSP handler;
        handler.swap(m_handler);
        m_readers.clear();
        KXLRequestErrorData outcome = getLastErrorData();
        report(handler, code);
        setLastErrorData(outcome);
    }

    KXLRequestHandlerSP m_handler;
    ReaderList m_readers;
    std::string m_target;
    std::string m_id;
    KXLAsyncConnectionSP m_connection;
    KXLChunkedReply m_chunks;
    bool m_started = false;
    bool m_finished = false;
};

// Ends an asynchronous request whose reply is late.
class KXLRequestTimer : public KXLTimeoutHandlerPrototype {
public:
    explicit KXLRequestTimer(const boost::intrusive_ptr<KXLRequestTask>& task) : m_task(task) {}

    void timeoutEvent(long now, unsigned int extra) override {
        (void)now;
        (void)extra;
        boost::intrusive_ptr<KXLRequestTask> task;
        // The timer gives up its reference before acting, so a second event finds nothing to do;
        // the local one keeps the task alive through expire().
        task.swap(m_task);
        if (task) {
            task->expire();
        }
    }

private:
    boost::intrusive_ptr<KXLRequestTask> m_task;
};

int deliverAsync(KXLOutgoingRequest& request, const std::string& id) {
    auto_destroy<KXLMessage> message(request.message);
    request.message = nullptr;
    const KXLRequestContextPrototype& context = *request.context;

    KXLAccessSP access;
    // The access is fetched even when the context names its own connection, because the timer
    // below runs on it. Without an access no timer is started.
    if (request.access) {
        access = request.access->getAccess();
    }
    KXLAsyncConnectionSP connection;
    if (context.connection) {
        connection = dynamic_cast<KXLAsyncConnectionPrototype*>(context.connection.get());
    } else if (access) {
        connection = access->getAsyncConnection();
    }
    if (!connection) {
        return fail(KXL_REQUEST_NOT_SENT, request.target);
    }

    boost::intrusive_ptr<KXLRequestTask> task(new KXLRequestTask(request, id, connection));
    std::string postedID = id;
    if (connection->post(message.release(), task, &postedID) != 0) {
        return fail(KXL_REQUEST_NOT_SENT, request.target);
    }
    // The result is 0 even if that answer was a failure, and the last error set by the task is
    // left in place. A timer would have nothing left to end.
    if (task->finished()) {
        return 0;  // answered at once (an in-process link); the handler has heard it
    }
    if (context.timeout > 0 && access) {
        KXLTimeoutHandlerSP timer(new KXLRequestTimer(task));
        timer->set(context.timeout, 0);
        access->addTimeoutHandler(timer);  // without a loop the agent link's limit remains
    }
    // Clears what an earlier request left behind; this one has no outcome yet.
    clearLastErrorData();
    return 0;
}

}  // namespace

bool isErrorReply(const KXLMessage& message) {
    KXLIteratorPtr it(message.newIterator());
    return it && it->seek(elem::data) == 0 && it->seekPresence(elem::error) == 0;
}

int readReplyOutcome(const KXLMessage& reply, const ReaderList& readers,
                     const std::string& target) {
    KXLIteratorPtr it(reply.newIterator());
    bool hasData = it && it->seek(elem::data) == 0;
    if (hasData && it->seek(elem::error) == 0) {
        int code = 0;
        std::string text;
        // A code of 0 would read as success to callers, so it is treated like a missing one. An
        // error with code 0 and the text "busy" gives KXL_REQUEST_BAD_REPLY with the text "busy".
        bool readable = it->getValue(code, elem::code) == 0 && code != 0;
        it->getValue(text, elem::text);
        if (!readable) {
            setLastErrorData(
                KXL_REQUEST_BAD_REPLY,
                text.empty() ? requestFailureText(KXL_REQUEST_BAD_REPLY, target) : text);
            return KXL_REQUEST_BAD_REPLY;
        }
        setLastErrorData(code, text);
        return code;
    }
    for (const auto& reader : readers) {
        // Checked inside the loop on purpose of the rule that a reply without data is a failure
        // for readers: with no readers handed over, the same reply gives 0.
        if (!hasData) {
            return fail(KXL_REQUEST_BAD_REPLY, target);
        }
        int code = reader->read(*it);
        if (code != 0) {
            setLastErrorData(code, "unexpected reply from " +
                                       (target.empty() ? std::string("KXAgent") : target));
            return code;
        }
        // A reader may leave the iterator anywhere, so it is set back to the data element for the
        // next one. The result needs no check, as hasData has shown that the element exists.
        it->seekRoot();
        it->seek(elem::data);
    }
    clearLastErrorData();
    return 0;
}

int deliverRequest(KXLOutgoingRequest& request, std::string* id) {
    if (request.message == nullptr || !request.context) {
        ifDestroy(request.message);
        request.message = nullptr;
        return fail(KXL_REQUEST_NOT_SENT, request.target);
    }
    std::string messageID;
    request.message->getID(messageID);
    // An ID already set by the builder is kept. One is needed in any case, since replies are
    // matched to requests by it.
    if (messageID.empty()) {
        messageID = generateID();
        request.message->setID(messageID);
    }
    // Written before the message goes out, so the caller has the ID even when sending fails or a
    // handler is called during the post.
    if (id != nullptr) {
        *id = messageID;
    }
    const KXLRequestContextPrototype& context = *request.context;
    KXL_TRACE(6) << "agent request " << messageID << " to "
                 << (request.target.empty() ? std::string("KXAgent") : request.target)
                 << (context.handlerName.empty() ? std::string() : " (" + context.handlerName + ")")
                 << (context.synchronous ? ", synchronous" : ", asynchronous") << std::endl;
    if (context.synchronous) {
        return deliverSync(request, messageID);
    }
    return deliverAsync(request, messageID);
}

}  // namespace KXL
