// XSLTOperator: the "xslt" bus operator, the transformation engine offered
// to every client of the message bus.
//
//   "compile"  loads a stylesheet of the stylesheet directory into the
//              operator's cache ("path"), or checks that a stylesheet given
//              as text compiles ("source");
//   "process"  applies a stylesheet to an input message, optionally in the
//              name of a web session restored from the agent and with XSLT
//              parameters from the request, and answers the serialised
//              result, Base64-encoded, as "output".
//
// The request and reply forms are in docs/xslt-operator.md. Instances run
// in the platform's pooled worker processes, one request at a time; each
// has its own stylesheet caches (shared only through the shared document
// store at cache levels 1 and 2).
//
// Every message a stylesheet sends while "process" runs passes post: an
// operation-log progress record with status 1 makes the operator report the
// end of the operation to its requester once the command is done (also
// after a transformation that failed), and the "log_subscription" target is
// taken off so that the agent does not subscribe the worker to the log.
#pragma once

#include <string>
#include <string_view>

#include "transform/DocumentCache.h"
#include "transform/TransformationManager.h"
#include "transform/utils.h"

namespace KXL {
class KXLMessage;
class KXLMessageIterator;
}  // namespace KXL

// A stylesheet compiled from a request's "source" text; it lives as long
// as its holders, like a cached one.
class KXCPStringParsedXSLDocumentPrototype : public KXCPDocumentPrototypeT<xslDocumentTraits> {
public:
    explicit KXCPStringParsedXSLDocumentPrototype(const std::string& source);
    ~KXCPStringParsedXSLDocumentPrototype() override;

    xslDocumentTraits::document_type get() const override { return m_style; }

private:
    xslDocumentTraits::document_type m_style;
};

class XSLTOperator : public TransformationManager {
public:
    XSLTOperator();
    ~XSLTOperator() override;

    int post(KXL::KXLMessage* message, int flag) override;
    int preProcess(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply) override;
    int postProcess(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply) override;
    // The base parameters, "request-id", then the request's own parameters
    // (elements "param": "name" and Base64 "value") in request order. 0, or
    // -1 when an item could not be read (the ones before it are kept).
    int getXSLParams(KXCPXSLTInputValues& values) override;
    KXL::KXLMessage* getRequestDocument() override;

    int methodProcess(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply);
    int methodCompile(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply);

    bool isProgressReported() const { return m_progressReported; }

private:
    // The stylesheet section of a command: the source text (decoded) or the
    // path. 0, or the failure already answered and logged.
    struct StylesheetSpec {
        bool hasSource = false;
        bool hasPath = false;
        std::string source;
        std::string path;
    };
    int readStylesheetSpec(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply,
                           StylesheetSpec& spec);
    // The stylesheet of a spec; null after the failure was answered.
    xsl_document_sp loadStylesheet(const StylesheetSpec& spec, KXL::KXLMessageIterator* reply);
    // Whether a document of the request (what is named) is refused for its
    // nodes (TransformationManager::exceedsNodeBound); the refusal is
    // answered.
    bool refusedForNodes(std::string_view text, const char* what, KXL::KXLMessageIterator* reply);
    int restoreSession(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply);
    int fail(KXL::KXLMessageIterator* reply, int code, const std::string& replyText,
             const std::string& record);

    bool m_progressReported;
    KXL::KXLMessageIterator* m_request;
};

// The operator's own error texts, by code (10000 and up).
extern const KXL::KXLErrorTable xslt_errors;

// Reads the request's parameter items (element "param" children of the
// command element): for each, "name" and the Base64 "value"; a non-empty
// name is appended as a string parameter. 0 when every item was read (or
// there is none), -1 when one was not (the walk stops there). The iterator
// ends on the command element.
int read_xslt_input_values(const KXL::KXLMessageIterator& command, KXCPXSLTInputValues& values);
