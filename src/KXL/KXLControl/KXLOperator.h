// Operators: the service objects of the bus.
//
// KXLOperatorPrototype  a name (ID), the accesser through which it sends
//                       (m_Accesser: post() goes out through it), an event
//                       loop, a configuration message, and handleIncoming for
//                       what arrives.
// KXLOperatorFunctionalPrototype
//                       adds named commands. handleIncoming dispatches a
//                       request's commands through the method table: the
//                       commands are the child elements of /data, or of
//                       /data/<ID> when the first child of /data is named
//                       after the operator. For each command it calls
//                       preProcess(command, reply), the method, then
//                       postProcess(command, reply). A request that asks for
//                       a reply (type bit 2) gets one: genReply with the
//                       operator's ID, the methods write into it at /data
//                       (or /data/<ID> when the request used that form), and
//                       it is sent when the commands are done, unless a
//                       method declared itself asynchronous (asyncCommand):
//                       it then answers later on its own. An unknown command
//                       is answered with error 405, a request whose data
//                       part does not parse (not well-formed, not UTF-8)
//                       at once through answerUnparsable.
// KXLOperatorDemandPrototype, KXLOperatorAsyncPrototype
//                       the functional operator for request-serving
//                       operators, and the one whose commands run requests of
//                       their own through its local access.
//
// Replies and errors: addOk puts the ok element (1404) at the reply
// iterator; addError puts an error element (1396) holding the code (1405)
// and the text (1224), the text taken from an error table and formatted with
// the further arguments ("%s" and "%d" take them in order).
#pragma once

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "KXLConnection/KXLAccessProvider.h"
#include "KXLConnection/KXLAccesser.h"
#include "KXLControl/KXLEventLoop.h"
#include "KXLControl/KXLRequestHandler.h"

namespace KXL {

class KXLMessage;
class KXLMessageIterator;
class KXLVocPrototype;

// Error tables: code -> text with "%s"/"%d" places for arguments.
typedef std::map<int, const char*> KXLErrorTable;

// The framework's own error table:
//   1   "%s has died while processing the request"
//   2   "message cannot be delivered: %s"
//   3   "%s is busy, the request was refused"
//   5   "processing of the request by %s has timed out"
//   400 "Bad request: %s"            404 "Not found: %s"
//   405 "Command %s is not supported" 407 "Cannot write file %s: %s"
//   500 "Internal error: %s"
extern const KXLErrorTable KXLErrors;

// Error codes of the framework's own table.
enum KXLErrorCode : int {
    KXL_ERR_DIED = 1,
    KXL_ERR_UNDELIVERABLE = 2,
    KXL_ERR_BUSY = 3,
    KXL_ERR_TIMEOUT = 5,
    KXL_ERR_BAD_REQUEST = 400,
    KXL_ERR_NOT_FOUND = 404,
    KXL_ERR_UNSUPPORTED = 405,
    KXL_ERR_CANNOT_WRITE = 407,
    KXL_ERR_INTERNAL = 500,
};

// Formats a text with "%s"/"%d" places filled by the arguments in order
// ("%%" is one '%'; a place without an argument is left empty).
std::string formatErrorText(const char* format, const std::vector<std::string>& arguments);

// The text of code in table, formatted with the arguments; "error <code>"
// when the table has no such code.
template <typename... Args>
std::string formatErrorWithCode(const KXLErrorTable& table, int code, const Args&... args) {
    std::vector<std::string> arguments;
    (arguments.push_back([](const auto& a) {
        std::ostringstream out;
        out << a;
        return out.str();
    }(args)),
     ...);
    auto it = table.find(code);
    if (it == table.end() || it->second == nullptr)
        return "error " + std::to_string(code);
    return formatErrorText(it->second, arguments);
}

class KXLOperatorPrototype : public virtual KXLRefCounter {
public:
    KXLOperatorPrototype();
    ~KXLOperatorPrototype() override;

    virtual void initAccesser(KXLAccesserSP accesser) { m_Accesser = accesser; }
    virtual const std::string& getID() const { return m_ID; }
    virtual void setID(const std::string& id) { m_ID = id; }
    // A new message of the default protocol: root "packet", the target (when
    // not empty), origin = this operator's ID, the type flags, the ID (when
    // not empty), the version, and an empty data element (1307). Null (and
    // an error record) on failure.
    virtual KXLMessage* genPacket(const std::string& target, int type, const std::string& id,
                                  int version);
    virtual void init() {}
    virtual void initAll() { init(); }
    // Sends a message out through the operator's accesser; 0, or -1 (the
    // message destroyed) when there is none or it refused.
    virtual int post(KXLMessage* message, int timeout);
    // A message for the operator; the operator owns it.
    virtual void handleIncoming(KXLMessage* message, KXLAccesserSP accesser) = 0;
    // A message the operator could not serve (code, who failed); the base
    // destroys it.
    virtual void notify(KXLMessage* message, int code, const std::string& name);
    // An accesser of the operator has gone; the base does nothing.
    virtual void disconnect(KXLAccesserSP accesser) { (void)accesser; }
    // Keeps a copy of the message (null: none) and calls updateEID(false).
    virtual void setConfiguration(KXLMessage* message);
    virtual int reconfigure() { return 0; }
    // Refreshes what the operator derives from its configuration.
    virtual void updateEID(bool flag) { (void)flag; }

    // The configuration copy (null while there is none); the operator owns it.
    KXLMessage* getConfiguration() const { return m_configuration; }
    // Puts another message in place of the configuration without copying or
    // destroying anything; returns the one it replaced.
    KXLMessage* swapConfiguration(KXLMessage* message);

    const KXLAccesserSP& getAccesser() const { return m_Accesser; }
    void setNamespace(const std::string& text) { m_namespace = text; }
    const std::string& getNamespace() const { return m_namespace; }
    void setSingle(bool single) { m_single = single; }
    bool isSingle() const { return m_single; }
    const KXLEventLoopSP& getEventLoop() const { return m_eventLoop; }
    void setEventLoop(const KXLEventLoopSP& loop) { m_eventLoop = loop; }
    // A pooled worker's idle turn: once the worker has waited a second for
    // its next request after one whose operator asked for the turn
    // (wantIdleTurn), the operator may tidy up, give memory back for
    // instance. True asks the pool to end the worker and start a fresh one.
    // In-process operators never get the turn.
    virtual bool idleTurn() { return false; }
    void wantIdleTurn() { m_idleTurn = true; }
    // Whether a turn was asked for since the last call.
    bool takeIdleTurn() { return std::exchange(m_idleTurn, false); }

protected:
    KXLAccesserSP m_Accesser;
    std::string m_ID;
    std::string m_namespace;
    bool m_single;
    bool m_idleTurn = false;
    KXLMessage* m_configuration;
    KXLEventLoopSP m_eventLoop;
};

class KXLOperatorFunctionalPrototype : public KXLOperatorPrototype {
public:
    // One entry of a method table: the method and two numbers the framework
    // keeps with it (a weight, 100 for every command of the program, and
    // flags, 0). An entry without a method stands for nothing (the closing
    // record of a table).
    class KXLOpMethodInfo {
    public:
        typedef std::function<int(KXLOperatorFunctionalPrototype&, KXLMessageIterator*,
                                  KXLMessageIterator*)>
            Function;

        KXLOpMethodInfo() : weight(0), flags(0) {}
        KXLOpMethodInfo(Function fn, int weight, int flags)
            : function(std::move(fn)), weight(weight), flags(flags) {}
        // A member of the operator class T.
        template <class T>
        KXLOpMethodInfo(int (T::*method)(KXLMessageIterator*, KXLMessageIterator*), int weight,
                        int flags)
            : weight(weight), flags(flags) {
            if (method == nullptr)
                return;
            function = [method](KXLOperatorFunctionalPrototype& op, KXLMessageIterator* request,
                                KXLMessageIterator* reply) {
                T* self = dynamic_cast<T*>(&op);
                return self != nullptr ? (self->*method)(request, reply) : -1;
            };
        }
        // A free function of (request, reply).
        KXLOpMethodInfo(int (*fn)(KXLMessageIterator*, KXLMessageIterator*), int weight, int flags)
            : weight(weight), flags(flags) {
            if (fn != nullptr)
                function = [fn](KXLOperatorFunctionalPrototype&, KXLMessageIterator* request,
                                KXLMessageIterator* reply) { return fn(request, reply); };
        }

        bool isBound() const { return static_cast<bool>(function); }

        Function function;
        int weight;
        int flags;
    };

    typedef std::map<std::string, KXLOpMethodInfo> KXLOpMethodMap;

    KXLOperatorFunctionalPrototype();
    ~KXLOperatorFunctionalPrototype() override;

    // Dispatches the request's commands (see the file comment); owns it.
    void handleIncoming(KXLMessage* message, KXLAccesserSP accesser) override;
    int reconfigure() override { return 0; }

    // The dispatch of one request; 0, or -1 when it could not be read.
    virtual int process(KXLMessage* message);
    virtual void disconnectClient(const std::string& client, const std::string& text) {
        (void)client;
        (void)text;
    }
    virtual int cancel(const std::string& client, const std::string& id) {
        (void)client;
        (void)id;
        return -1;
    }
    virtual int reportTimeout(KXLMessageIterator* request, int timeout) {
        (void)request;
        (void)timeout;
        return 0;
    }
    virtual int startCallback(KXLMessageIterator* request) {
        (void)request;
        return 0;
    }
    virtual void stopCallback() {}
    virtual int preProcess(KXLMessageIterator* request, KXLMessageIterator* reply) {
        (void)request;
        (void)reply;
        return 0;
    }
    virtual int postProcess(KXLMessageIterator* request, KXLMessageIterator* reply) {
        (void)request;
        (void)reply;
        return 0;
    }
    // The request's data part does not parse (`reason`: where and why, the
    // message's parseError): writes its one record (logUnparsable) and, when
    // the request wants a reply (reply at /data, else null), answers it; by
    // default with error 400 "Invalid input given".
    virtual void answerUnparsable(KXLMessageIterator* reply, const std::string& reason);
    // The one record of a request whose data part does not parse: its
    // position and reason, never its text.
    static void logUnparsable(const std::string& reason);

    // The method table the dispatch uses (the operator's own by default).
    virtual const KXLOpMethodMap& getMethods() const { return m_methods; }
    void addMethod(const std::string& name, const KXLOpMethodInfo& info) { m_methods[name] = info; }

    // The running command answers later: its reply is not sent by the
    // dispatch.
    void asyncCommand() { m_asyncCommand = true; }

    // Writes a vocabulary into the answer's current element (see
    // KXLOperatorVoc.cpp): its name, version and category, and under
    // "parameters" the parameters the request (an iterator on its "data"
    // element, or null for all) asks for. 0, or -1 when nothing could be
    // written.
    static int getVoc(const KXLMessageIterator* request, KXLMessageIterator* answer,
                      const boost::intrusive_ptr<KXLVocPrototype>& vocabulary);

    // The ok mark at the reply iterator; 0 or -1.
    static int addOk(KXLMessageIterator* reply);
    // An error element at the reply iterator; 0 or -1.
    static int addErrorText(KXLMessageIterator* reply, int code, const std::string& text);
    template <typename... Args>
    static int addError(KXLMessageIterator* reply, const KXLErrorTable& table, int code,
                        const Args&... args) {
        return addErrorText(reply, code, formatErrorWithCode(table, code, args...));
    }
    static int addError(KXLMessageIterator* reply, const KXLRequestErrorData& error) {
        return addErrorText(reply, error.code, error.text);
    }

protected:
    // Sends a reply the dispatch made; the base posts it.
    virtual void sendReply(KXLMessage* reply);

    KXLOpMethodMap m_methods;

private:
    bool m_asyncCommand;
};

class KXLOperatorDemandPrototype : public KXLOperatorFunctionalPrototype {
public:
    KXLOperatorDemandPrototype();
    ~KXLOperatorDemandPrototype() override;
    void init() override {}
};

class KXLOperatorAsyncPrototype : public KXLOperatorFunctionalPrototype {
public:
    KXLOperatorAsyncPrototype();
    ~KXLOperatorAsyncPrototype() override;
    void init() override {}
    // The operator's access for requests of its own (made on first use).
    KXLAccessSP getLocalAccess();

private:
    KXLAccessSP m_localAccess;
};

}  // namespace KXL
