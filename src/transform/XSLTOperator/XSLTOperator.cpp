// The "xslt" operator: commands "process" and "compile" (see the header and
// docs/xslt-operator.md), its parameter list reader, and its registration.
//
// Every failure of a command answers exactly one error (code and text of
// the table below, or 400 with the platform's "Bad request: %s") and writes
// exactly one record of its own.
#include "transform/XSLTOperator/XSLTOperator.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <libxml/globals.h>
#include <libxslt/xsltutils.h>

#include "agent/KXACall.h"
#include "KXAXML/KXAXML.h"
#include "application/KXCPTimeProfile.h"
#include "KXLControl/KXLOpFactory.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "KXLMessage/KXLReaders.h"
#include "agent/MessageDump.h"
#include "agent/Session.h"
#include "KXLCore/vLog.h"

namespace {

enum : int {
    kErrProcess = 10000,
    kErrStylesheet = 10001,
    kErrSession = 10002,
};

// One parameter item: "name" and the Base64 "value" below it.
int read_input_value(const KXL::KXLMessageIterator& item, KXCPXSLTInputValues& values, int) {
    std::string name;
    std::string value;
    if (item.getValue(name, "name") != 0 || item.getValueBase64(value, "value") != 0)
        return -1;
    if (!name.empty())
        add_xslt_string_param(name, value, values);
    return 0;
}

// The list reader's item adaptor over the plain item function.
struct InputValueItem {
    int operator()(const KXL::KXLMessageIterator& item, KXCPXSLTInputValues& values) const {
        return read_input_value(item, values, 0);
    }
};

// The agent would subscribe the sender to the operation log, which a
// worker never reads: the first "log_subscription" among the message's
// targets is taken off.
void drop_log_subscription(KXL::KXLMessage& message) {
    std::vector<std::string> targets = message.getTargets();
    auto found = std::find(targets.begin(), targets.end(), "log_subscription");
    if (found == targets.end())
        return;
    targets.erase(found);
    message.setTarget(targets.empty() ? std::string() : targets.front());
    for (std::size_t i = 1; i < targets.size(); ++i) message.addTarget(targets[i]);
}

}  // namespace

const KXL::KXLErrorTable xslt_errors = {
    {kErrProcess, "Error: Can't process transformation"},
    {kErrStylesheet, "Error: Can't read/parse stylesheet file"},
    {kErrSession, "Error: Failed to restore session"},
    {0, ""},
};

int read_xslt_input_values(const KXL::KXLMessageIterator& command, KXCPXSLTInputValues& values) {
    KXL::KXLReaderListT<int, InputValueItem> list(InputValueItem(), KXL::elem::param,
                                                  KXL::KXL_READER_OPTIONAL);
    return command.getObject(values, list, 0);
}

// --- stylesheets given as text -------------------------------------------------------------------

KXCPStringParsedXSLDocumentPrototype::KXCPStringParsedXSLDocumentPrototype(
    const std::string& source)
    : m_style(xslDocumentTraits::parse(source)) {}

KXCPStringParsedXSLDocumentPrototype::~KXCPStringParsedXSLDocumentPrototype() {
    if (m_style != xslDocumentTraits::null())
        xslDocumentTraits::free(m_style);
}

// --- the operator --------------------------------------------------------------------------------

XSLTOperator::XSLTOperator() : m_progressReported(false), m_request(nullptr) {
    addMethod("process", KXLOpMethodInfo(&XSLTOperator::methodProcess, 100, 0));
    addMethod("compile", KXLOpMethodInfo(&XSLTOperator::methodCompile, 100, 0));
}

XSLTOperator::~XSLTOperator() {
    delete m_request;
}

int XSLTOperator::preProcess(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply) {
    setSession(std::make_unique<Session>());
    delete m_request;
    m_request = request != nullptr ? request->clone(false) : nullptr;
    return TransformationManager::preProcess(request, reply);
}

int XSLTOperator::postProcess(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply) {
    delete m_request;
    m_request = nullptr;
    return TransformationManager::postProcess(request, reply);
}

KXL::KXLMessage* XSLTOperator::getRequestDocument() {
    return m_request != nullptr ? m_request->getMessage() : nullptr;
}

int XSLTOperator::getXSLParams(KXCPXSLTInputValues& values) {
    TransformationManager::getXSLParams(values);
    if (m_request == nullptr)
        return 0;
    std::string id;
    if (m_request->getMessage()->getID(id) == 0)
        add_xslt_string_param("request-id", id, values);
    return read_xslt_input_values(*m_request, values);
}

int XSLTOperator::post(KXL::KXLMessage* message, int flag) {
    if (message == nullptr)
        return -1;
    KXL::KXLIteratorPtr it(message->newIterator());
    if (it && m_inRequest && !m_progressReported &&
        it->seek("/data/op_log/put_ops/progress") == 0) {
        int status = 0;
        m_progressReported = it->getValue(status, KXL::elem::status) == 0 && status == 1;
    }
    it.reset();
    drop_log_subscription(*message);
    return TransformationManager::post(message, flag);
}

int XSLTOperator::fail(KXL::KXLMessageIterator* reply, int code, const std::string& replyText,
                       const std::string& record) {
    KXCP_ERROR() << record << std::endl;
    if (reply == nullptr)
        return -1;
    if (code == KXL::KXL_ERR_BAD_REQUEST)
        addError(reply, KXL::KXLErrors, code, replyText);
    else
        addError(reply, xslt_errors, code);
    return -1;
}

int XSLTOperator::readStylesheetSpec(KXL::KXLMessageIterator* request,
                                     KXL::KXLMessageIterator* reply, StylesheetSpec& spec) {
    if (request->seekChild("stylesheet") != 0)
        return fail(reply, KXL::KXL_ERR_BAD_REQUEST, "No stylesheet section",
                    "Invalid packet received: No stylesheet section.");
    // A source that is not Base64 counts as not given.
    spec.hasSource = request->getValueBase64(spec.source, "source") == 0;
    spec.hasPath = request->getValue(spec.path, "path") == 0;
    request->seekParent();
    if (!spec.hasSource && !spec.hasPath)
        return fail(reply, KXL::KXL_ERR_BAD_REQUEST, "No stylesheet source specified",
                    "Invalid packet received: No stylesheet source specified.");
    if (spec.hasSource && spec.hasPath)
        return fail(reply, KXL::KXL_ERR_BAD_REQUEST,
                    "Only one of two possible stylesheet sources should be specified",
                    "Invalid packet received: Only one stylesheet source must be specified.");
    return 0;
}

bool XSLTOperator::refusedForNodes(std::string_view text, const char* what,
                                   KXL::KXLMessageIterator* reply) {
    std::string over;
    if (!exceedsNodeBound(text, what, &over))
        return false;
    if (reply != nullptr)
        addErrorText(reply, kRequestTooLarge, "Request too large: more than " + over);
    return true;
}

xsl_document_sp XSLTOperator::loadStylesheet(const StylesheetSpec& spec,
                                             KXL::KXLMessageIterator* reply) {
    if (spec.hasPath) {
        xsl_document_sp sheet = getStylesheet(spec.path, getXSLDir());
        if (!sheet || sheet->get() == xslDocumentTraits::null()) {
            fail(reply, kErrStylesheet, std::string(), "Can't load/parse stylesheet file.");
            return xsl_document_sp();
        }
        return sheet;
    }
    // A source is a document of the request as the input is.
    if (refusedForNodes(spec.source, "a stylesheet source", reply))
        return xsl_document_sp();
    xsl_document_sp sheet(new KXCPStringParsedXSLDocumentPrototype(spec.source));
    if (sheet->get() == xslDocumentTraits::null()) {
        fail(reply, KXL::KXL_ERR_BAD_REQUEST, "Can't parse stylesheet source",
             "Can't parse stylesheet source.");
        return xsl_document_sp();
    }
    return sheet;
}

int XSLTOperator::restoreSession(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply) {
    std::string ip;
    std::string ticket;
    if (request->getValue(ip, "session/ip") != 0 ||
        request->getValue(ticket, "session/ticket") != 0)
        return fail(reply, KXL::KXL_ERR_BAD_REQUEST, "Invalid input given",
                    "request doesn't contain all the info necessary to restore session.");
    m_session->setSessionID(ticket);
    KXACall call(KXL::KXLOperatorSP(this));
    if (call.restoreSession(*m_session) != 0)
        return fail(reply, kErrSession, std::string(),
                    "failed to restore session for IP " + ip + " and ticket ID " +
                        mask_ticket(ticket) + ".");
    m_veAuthEnabled = true;
    return 0;
}

int XSLTOperator::methodProcess(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply) {
    StylesheetSpec spec;
    if (readStylesheetSpec(request, reply, spec) != 0)
        return -1;
    KXCPTimeProfileScope scope("xsltop:" + spec.path);

    // The input message; an "input" that is not Base64 counts as absent.
    KXL::auto_destroy<KXL::KXLMessage> input(new KXAXML);
    std::string text;
    if (request->getValueBase64(text, "input") == 0) {
        // Its nodes are counted before its tree is built: a DocBook input
        // may declare entities, and each reference counts with what it
        // expands to.
        if (refusedForNodes(text, "an input document", reply))
            return -1;
        // Parsed where it lies, its NUL included (a text of megabytes is
        // not copied again into the parser's input).
        if (input->parseBuffer(text.c_str(), static_cast<int>(text.size()) + 1) != 0)
            return fail(reply, KXL::KXL_ERR_BAD_REQUEST, "Invalid input given",
                        "Invalid packet received: Can't parse input section.");
    } else if (input->create("empty") != 0) {
        return fail(reply, kErrProcess, std::string(), "Can't process given XSL transformation.");
    }

    if (request->seekPresence("session") == 0 && restoreSession(request, reply) != 0)
        return -1;

    xsl_document_sp sheet = loadStylesheet(spec, reply);
    if (!sheet)
        return -1;

    // The result is serialised at once, while the stylesheet is held: it
    // needs no copy of its own.
    m_inRequest = true;
    xsl_result result = transform(sheet, input.get());
    m_inRequest = false;

    bool serialised = false;
    if (result.get() != nullptr) {
        m_progressReported = false;
        xmlChar* output = nullptr;
        int length = 0;
        const int saved = xsltSaveResultToString(&output, &length, result.get(), sheet->get());
        result.reset();
        if (saved == 0) {
            serialised = true;
            if (output != nullptr) {
                reply->putValueBase64(reinterpret_cast<const char*>(output), length, "output");
                xmlFree(output);
            } else {
                reply->putChild("output");
            }
        }
    }
    if (!serialised)
        fail(reply, kErrProcess, std::string(), "Can't process given XSL transformation.");
    if (m_progressReported)
        reportFinish(request);
    return serialised ? 0 : -1;
}

int XSLTOperator::methodCompile(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply) {
    StylesheetSpec spec;
    if (readStylesheetSpec(request, reply, spec) != 0)
        return -1;
    KXCPTimeProfileScope scope("xsltcomp:" + spec.path);
    xsl_document_sp sheet = loadStylesheet(spec, reply);
    if (!sheet)
        return -1;
    KXCP_LOG(2, mainLog) << "Precompile style-sheet " << spec.path << "." << std::endl;
    if (reply != nullptr)
        addOk(reply);
    if (m_progressReported)
        reportFinish(request);
    return 0;
}

// --- registration --------------------------------------------------------------------------------

namespace {

// At most 30 workers, an unbounded queue, 30 started with the operators;
// /operators/xslt of the configuration may change that.
const boost::intrusive_ptr<KXL::KXLOpFactory> xslt_factory(
    new KXL::KXLOperatorFactory<XSLTOperator, const char*, 30, 0, 30, true>("xslt", "", 100));

}  // namespace
