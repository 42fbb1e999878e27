// Agent exchange functions: a request stylesheet talks to the management
// agent directly. It sends packets it wrote as XML (qy:send), waits for
// replies (qy:recv), does both at once (qy:xchg), fetches the credentials
// the panel attaches to agent requests (qy:veauth), reads the agent's
// vocabularies (qy:get-voc), makes message IDs (qy:generate-id) and tells
// its requester it needs more time (qy:report-timeout).
//
// Packets go out as written: the outgoing hook of the operator is not
// applied (no credentials, no time-out limit), so a stylesheet that needs
// credentials puts the element qy:veauth() gives into its packet. Several
// packets are sent last first, so the agent receives them in reverse
// document order and the first packet's ID is what send answers.
//
// Every wait is bounded (xslWaitSeconds): the time-out the stylesheet gave
// (the argument, else the exchanged packet's "timeout" attribute), else the
// operator's. A silent agent ends the call with an empty node-set and an
// error record, never a worker that waits for ever.
#include <set>
#include <string>
#include <vector>

#include <libxml/tree.h>

#include "agent/KXACall.h"
#include "KXAXML/KXAXML.h"
#include "application/KXCPTimeProfile.h"
#include "KXLCore/KXLGUID.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "transform/TransformationManager.h"
#include "KXLCore/vLog.h"
#include "xslext/xslagent.h"
#include "xslext/xslext_internal.h"

namespace {

typedef std::vector<KXL::KXLMessage*> Messages;

// Destroys every message still held.
struct MessagesGuard {
    Messages& messages;
    ~MessagesGuard() {
        for (KXL::KXLMessage* message : messages)
            if (message != nullptr)
                message->destroy();
    }
};

KXL::KXLOperatorSP operator_reference(TransformationManager* op) {
    return KXL::KXLOperatorSP(op);
}

// The operator of the current transformation; null, with an empty node-set
// pushed as the call's result, when there is none.
TransformationManager* calling_operator(xmlXPathParserContext* ctxt) {
    TransformationManager* op = xslOperator.get();
    if (op == nullptr)
        xslPushNodeSet(ctxt);
    return op;
}

}  // namespace

// Sends the messages from the last to the first with the ID (empty: a new
// one each); sent stands for the ID of the one sent last. Each message is
// destroyed after its turn. False after the first failure (the rest are
// dropped unsent, with one record and an empty node-set pushed as the
// call's result).
static bool send_messages(xmlXPathParserContext* ctxt, KXACall& call, Messages& messages,
                          const std::string& id, std::string& sent, const char* signature) {
    bool ok = true;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        KXL::auto_destroy<KXL::KXLMessage> message(*it);
        *it = nullptr;
        if (!ok)
            continue;
        if (call.sendMsg(message.get(), id) != 0) {
            KXCPLogStream(-1, mainLog) << signature << " at agentfuncs.cpp : failed." << std::endl;
            ok = false;
            continue;
        }
        message->getID(sent);
    }
    if (!ok)
        xslPushNodeSet(ctxt);
    return ok;
}

// send(messages, id?): the ID of the first message (sent last).
static void xslSendMsg(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1, 2) != 0)
        return;
    std::string id;
    if (nargs == 2)
        args.popString(id);
    Messages messages;
    MessagesGuard guard{messages};
    if (args.popMessages(messages) != 0 || messages.empty())
        return;
    TransformationManager* op = calling_operator(ctxt);
    if (op == nullptr)
        return;
    KXACall call(operator_reference(op));
    std::string sent;
    if (send_messages(ctxt, call, messages, id, sent,
                      "void xslSendMsg(xmlXPathParserContext*, int)"))
        xslPushString(ctxt, sent);
}

// The reply as a document of the transformation, pushed; false when the
// reply gives no document (nothing pushed). The reply is destroyed.
static bool push_reply(xmlXPathParserContext* ctxt, KXL::KXLMessage* reply) {
    KXL::auto_destroy<KXL::KXLMessage> owned(reply);
    xmlDoc* doc = xmlDocFromKXAMsg(reply);
    if (doc == nullptr)
        return false;
    xslPushNodeSet(ctxt, reinterpret_cast<xmlNode*>(doc));
    return true;
}

// recv(), recv(timeout), recv(id, timeout): the next message, or the reply
// that carries the ID.
static void xslRecvMsg(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(0, 2) != 0)
        return;
    int timeout = -1;
    std::string id;
    if (nargs >= 1)
        args.popNumber(timeout);
    if (nargs == 2)
        args.popString(id);
    TransformationManager* op = calling_operator(ctxt);
    if (op == nullptr)
        return;
    KXACall call(operator_reference(op));
    KXL::KXLMessage* reply = nullptr;
    if (call.exchangeMsg(reply, id, xslWaitSeconds(op, timeout)) != 0 || reply == nullptr) {
        KXL::ifDestroy(reply);
        KXCPLogStream(-1, mainLog) << "void xslRecvMsg(xmlXPathParserContext*, int) at "
                                   << "agentfuncs.cpp : failed." << std::endl;
        xslPushNodeSet(ctxt);
        return;
    }
    if (!push_reply(ctxt, reply))
        xslPushNodeSet(ctxt);
}

// xchg(messages, id?, timeout?): every message but the last is sent (last
// first), then the last is exchanged; the reply to it.
static void xslXchgMsg(xmlXPathParserContext* ctxt, int nargs) {
    static const char* const signature = "void xslXchgMsg(xmlXPathParserContext*, int)";
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1, 3) != 0)
        return;
    int timeout = -1;
    std::string id;
    if (nargs == 3)
        args.popNumber(timeout);
    if (nargs >= 2)
        args.popString(id);
    Messages messages;
    MessagesGuard guard{messages};
    if (args.popMessages(messages) != 0 || messages.empty())
        return;
    KXL::KXLMessage* exchanged = messages.back();
    messages.pop_back();
    KXL::auto_destroy<KXL::KXLMessage> owned(exchanged);
    if (timeout < 0) {
        int attribute = timeout;
        if (exchanged->getTimeout(attribute) == 0)
            timeout = attribute;
    }
    TransformationManager* op = calling_operator(ctxt);
    if (op == nullptr)
        return;
    KXACall call(operator_reference(op));
    std::string sent;
    if (!send_messages(ctxt, call, messages, id, sent, signature))
        return;
    KXL::KXLMessage* reply = owned.release();
    if (call.exchangeMsg(reply, id, xslWaitSeconds(op, timeout)) != 0 || reply == nullptr) {
        // A failed send leaves the message with us; a failed wait has none.
        KXL::ifDestroy(reply);
        KXCPLogStream(-1, mainLog) << signature << " at agentfuncs.cpp : failed." << std::endl;
        xslPushNodeSet(ctxt);
        return;
    }
    if (!push_reply(ctxt, reply)) {
        KXCPLogStream(-1, mainLog)
            << signature << " at agentfuncs.cpp : failed to convert KXLMessage to XML."
            << std::endl;
        xslPushNodeSet(ctxt);
    }
}

// veauth(): the "auth" element the operator adds to agent requests of this
// session.
static void xslVeAuth(xmlXPathParserContext* ctxt, int nargs) {
    if (!xslDirectArgs("veauth", ctxt, nargs, 0, 0))
        return;
    TransformationManager* op = xslOperator.get();
    KXAXML packet;
    if (op == nullptr || packet.create("packet") != 0 || op->addVeAuth(&packet) != 0) {
        KXCP_ERROR() << "Failed to get auth data." << std::endl;
        ctxt->error = XPATH_INVALID_ARITY;
        xslPushNodeSet(ctxt);
        return;
    }
    xmlNode* root = packet.rootNode();
    xmlNode* auth = root != nullptr ? root->children : nullptr;
    while (auth != nullptr && !(auth->type == XML_ELEMENT_NODE &&
                                xmlStrEqual(auth->name, reinterpret_cast<const xmlChar*>("auth"))))
        auth = auth->next;
    if (auth == nullptr) {
        KXCP_ERROR() << "Failed to find auth data in packet." << std::endl;
        ctxt->error = XPATH_INVALID_ARITY;
        xslPushNodeSet(ctxt);
        return;
    }
    xmlDoc* doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    xmlNode* copy = doc != nullptr ? xmlDocCopyNode(auth, doc, 1) : nullptr;
    if (copy != nullptr)
        xmlDocSetRootElement(doc, copy);
    xslPushNodeSet(ctxt, reinterpret_cast<xmlNode*>(xslAdoptDocument(doc)));
}

// get-voc(request?, eids?): the vocabularies of an environment (the server
// group without one) as data/system/vocabulary*, each written as the
// request's nodes ask (KXLOperatorFunctionalPrototype::getVoc).
static void xslGetVoc(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(0, 2) != 0)
        return;
    KXL::KXLEID eid;
    if (nargs == 2) {
        std::set<KXL::KXLEID> eids;
        if (args.popEIDs(eids) != 0 || eids.empty()) {
            xslErrorStream() << "eid is unknown" << std::endl;
            xslPushNodeSet(ctxt);
            return;
        }
        eid = *eids.begin();
    }
    TransformationManager* op = calling_operator(ctxt);
    if (op == nullptr)
        return;
    KXCPTimeProfileScope profile("qy:get-voc:" + eid.toString());
    DataPacket request = nodes_to_data_packet(args);
    DataPacket answer = new_data_packet();
    bool answered = answer && answer.data->newChild(KXL::elem::system) == 0;
    const KXCPVocabularyCache::VocabularyMap vocabularies =
        answered ? op->getVocabularies(eid) : KXCPVocabularyCache::VocabularyMap();
    answered = answered && !vocabularies.empty();
    for (const auto& entry : vocabularies) {
        if (!answered)
            break;
        if (answer.data->newChild(KXL::elem::vocabulary) != 0) {
            answered = false;
            break;
        }
        KXL::KXLIteratorPtr asked(request ? request.data->clone(false) : nullptr);
        KXL::KXLOperatorFunctionalPrototype::getVoc(asked.get(), answer.data.get(), entry.second);
        answer.data->seekParent();
    }
    if (!answered) {
        xslAlertStream() << "::getVocabulary failed" << std::endl;
        xslPushNodeSet(ctxt);
        return;
    }
    xmlDoc* doc = xmlDocFromKXAMsg(answer.message.get());
    if (doc == nullptr) {
        xslErrorStream() << "xmlDocFromKXAMsg failed" << std::endl;
        ctxt->error = XPATH_INVALID_TYPE;
        xslPushNodeSet(ctxt);
        return;
    }
    xslPushNodeSet(ctxt, reinterpret_cast<xmlNode*>(doc));
}

static void xslGenerateID(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(0) != 0)
        return;
    xslPushString(ctxt, KXL::generateID());
}

// report-timeout(seconds): tells the sender of the request being served
// that it now needs that time; the framework's answer. Without an operator
// or a request, an empty node-set.
static void xslReportTimeout(xmlXPathParserContext* ctxt, int nargs) {
    if (!xslDirectArgs("report-timeout", ctxt, nargs, 1, 1))
        return;
    XPathArgumentReader args(ctxt, nargs);
    int timeout = 0;
    args.popNumber(timeout);
    TransformationManager* op = xslOperator.get();
    KXL::KXLMessage* request = op != nullptr ? op->getRequestDocument() : nullptr;
    KXL::KXLIteratorPtr it(request != nullptr ? request->newIterator() : nullptr);
    if (!it) {
        if (op != nullptr)
            KXCP_LOG(5, mainLog) << "qy:report-timeout: no request is being served." << std::endl;
        xslPushNodeSet(ctxt);
        return;
    }
    xslPushNumber(ctxt, op->reportTimeout(it.get(), timeout));
}

namespace {

const _xsltExtEntry entries[] = {
    _xsltExtEntry("get-voc", xslGetVoc),
    _xsltExtEntry("send", xslSendMsg),
    _xsltExtEntry("recv", xslRecvMsg),
    _xsltExtEntry("xchg", xslXchgMsg),
    _xsltExtEntry("veauth", xslVeAuth),
    _xsltExtEntry("report-timeout", xslReportTimeout),
    _xsltExtEntry("generate-id", xslGenerateID, xslFailResult::string),
};

}  // namespace
