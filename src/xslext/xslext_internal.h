// The frame every extension function and element of the panel runs in.
//
// Declaring. Each group of functions (one source file under xslext/) owns a
// static array of _xsltExtEntry, one element per extension:
//
//     static void f_lc(xmlXPathParserContext* ctxt, int nargs);
//     static _xsltExtEntry entries[] = {
//         _xsltExtEntry("lc", f_lc),                         // qy:lc()
//         _xsltExtEntry("num", XSL_NS_CHECK, f_num),         // another namespace
//         _xsltExtEntry("die", die_precomp, die_transform),  // an element
//     };
//
// The entries register with libxslt while static objects are constructed,
// before main. libxslt never calls a declared function directly: it calls
// one guard that finds the function by its (namespace, name), makes the
// transformation the call belongs to the current one for the length of the
// call, and catches every C++ exception (an exception must never cross
// libxml2 or libxslt, which are C). A caught exception leaves the value
// stack as it was below the call's arguments, pushes the function's failure
// result (an empty node-set unless the entry names another one), writes an
// error record and an error-stream line. Elements, their precompute
// callbacks and top-level elements are guarded the same way.
//
// The context. libxslt initialises the extension module for every
// transformation context whose stylesheet uses the "/xsl/cp" namespace (and
// lazily on the first call of one of its functions otherwise); the module
// gives each such transformation one KXCPXSLTransformationContextImpl: named
// values that live as long as the transformation, and the error and alert
// streams. Functions reach it with no argument:
//
//     xslErrorStream() << "invalid netmask " << mask << std::endl;  // fails
//     xslAlertStream() << "no such value" << std::endl;             // goes on
//     boost::any& v = xslGetValue("locale");
//     ClientContext* client = xslGetClientContext();  // null: no client
//     TransformationManager* op = xslOperator.get();  // null: no operator
//
// A line on the error stream fails the whole transformation (reported as
// "<prefix>:<function>() : <line>"); an alert line is only logged.
//
// Arguments (reader style):
//
//     XPathArgumentReader args(ctxt, nargs);
//     if (args.checkArgs(1, 2)) return;          // nothing pushed on failure
//     std::string second, first;
//     if (nargs == 2) args.popString(second);    // last argument first
//     args.popString(first);
//     valuePush(ctxt, xmlXPathNewString(...));   // exactly one result
#pragma once

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <libxslt/extensions.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>

#include "transform/XSLNamespaces.h"
#include "ui/XmlText.h"

class ClientContext;
class TransformationManager;

namespace KXL {
class KXLMessage;
class KXLMessageIterator;
class KXLEID;
}  // namespace KXL

// ---------------------------------------------------------------------------
// Declaring extensions.

// What a function answers when its body throws.
enum class xslFailResult { nodeset, string, boolean, number };

struct _xsltExtEntry {
    // A function in the default namespace / in URI.
    _xsltExtEntry(const char* name, xmlXPathFunction function,
                  xslFailResult fail = xslFailResult::nodeset);
    _xsltExtEntry(const char* name, const char* URI, xmlXPathFunction function,
                  xslFailResult fail = xslFailResult::nodeset);
    // An extension element in the default namespace (both callbacks
    // required) / in URI (precomp may be null).
    _xsltExtEntry(const char* name, xsltPreComputeFunction precomp,
                  xsltTransformFunction transform);
    _xsltExtEntry(const char* name, const char* URI, xsltPreComputeFunction precomp,
                  xsltTransformFunction transform);
    // A top-level element in the default namespace.
    _xsltExtEntry(const char* name, xsltTopLevelFunction function);
};

// Registers the extension module of XSL_NS_CP (one context per
// transformation); called by xslRegisterExtensions.
int xslRegisterModule();

// ---------------------------------------------------------------------------
// The current transformation.

// The per-transformation context (defined in xslext_internal.cpp).
class KXCPXSLTransformationContextImpl;

// Stands for the current T of the calling thread's transformation; every
// use asks afresh.
template <class T>
class xsltImpostor {
public:
    virtual ~xsltImpostor() = default;
    virtual T* operator->() const { return nullptr; }
    T* get() const { return operator->(); }
    explicit operator bool() const { return operator->() != nullptr; }
    bool operator!() const { return operator->() == nullptr; }
};

// libxslt's context of the current transformation; null when none.
class xsltTransformContextImpostor : public xsltImpostor<_xsltTransformContext> {
public:
    _xsltTransformContext* operator->() const override;
};

// The operator running the current transformation. Null without a current
// transformation (no report), and null with "cannot get
// TransformationManager in operator->" on the error stream when the
// transformation has no ClientContext (the watcher's stylesheets).
class xsltOperatorImpostor : public xsltImpostor<TransformationManager> {
public:
    TransformationManager* operator->() const override;
};

extern const xsltTransformContextImpostor xslTransformation;
extern const xsltOperatorImpostor xslOperator;

// Scoped owner of one XPath object (freed with xmlXPathFreeObject).
class XPathObjectImpostor : public xsltImpostor<_xmlXPathObject> {
public:
    XPathObjectImpostor() = default;
    explicit XPathObjectImpostor(xmlXPathObject* object) : m_object(object) {}
    ~XPathObjectImpostor() override { xmlXPathFreeObject(m_object); }
    XPathObjectImpostor(const XPathObjectImpostor&) = delete;
    XPathObjectImpostor& operator=(const XPathObjectImpostor&) = delete;

    _xmlXPathObject* operator->() const override { return m_object; }
    void reset(xmlXPathObject* object = nullptr) {
        xmlXPathFreeObject(m_object);
        m_object = object;
    }
    xmlXPathObject* release() {
        xmlXPathObject* object = m_object;
        m_object = nullptr;
        return object;
    }

private:
    xmlXPathObject* m_object = nullptr;
};

// The ClientContext of the current transformation. Null without a current
// transformation (no report), or with an error-stream line when the
// transformation has none.
ClientContext* xslGetClientContext();

// A value that lives as long as the current transformation, created empty
// on first use. "ConfigXMLDocument" is filled with the operator's
// configuration on first use. Without a current transformation: a scratch
// value that is dropped at the next call.
boost::any& xslGetValue(const std::string& name);

// The streams of the current transformation. A line ended by std::endl is
// one report. Without a current transformation they discard.
std::ostream& xslErrorStream();
std::ostream& xslAlertStream();

// The running transformation of a call; null after the report "<function>:
// failed to get the transformation context" with an empty node-set pushed
// as the call's result.
xsltTransformContext* xslGetTransformContext(xmlXPathParserContext* ctxt);

// The message's document handed to the current transformation (freed with
// it); null when the message yields none. msg must not be null.
xmlDoc* xmlDocFromKXAMsg(KXL::KXLMessage* msg);

// Hands a document the caller built to the current transformation (freed
// with it). Without a current transformation the document is freed and
// null returned.
xmlDoc* xslAdoptDocument(xmlDoc* doc);


// The nodes of a node-set argument: a set whose first node is a document
// (a tree fragment, a parsed document) stands for that document's
// top-level nodes; otherwise the set's nodes in order. Namespace nodes are
// left out.
std::vector<xmlNode*> xslArgumentNodes(const xmlXPathObject* object);

// ---------------------------------------------------------------------------
// Arguments.

// XPath error codes set on the parser context.
enum {
    XSL_ERROR_INVALID_OPERAND = XPATH_INVALID_OPERAND,
    XSL_ERROR_INVALID_ARITY = XPATH_INVALID_ARITY
};

class XPathArgumentReader {
public:
    // nargs < 0: every value on the stack is an argument.
    XPathArgumentReader(xmlXPathParserContext* ctxt, int nargs);

    // 0 when min <= count <= max (max -1 = exactly min); else -1 with
    // "invalid number of args <n>" on the error stream and error 12. The
    // first check decides for the whole call.
    int checkArgs(int min, int max);
    int checkArgs(int n) { return checkArgs(n, n); }

    // Each takes the last argument not yet taken: 0, or -1 when none is left
    // (popObject: also after a type error, code 10).
    int popObject(XPathObjectImpostor& out);
    int popBoolean(bool& out);
    int popNumber(int& out);  // truncated; NaN and out of range: INT_MIN
    int popDouble(double& out);
    int popString(std::string& out);
    // Node-set or tree fragment arguments. -1 when the parser context's error
    // code is set afterwards, else 0 (nothing added when none is left).
    int popMessages(std::vector<KXL::KXLMessage*>& out);  // caller owns them
    int popNodeSet(KXL::KXLMessageIterator& out);         // appended under out
    int popEIDs(std::set<KXL::KXLEID>& out);

    // Values left on this call's part of the stack.
    int remaining() const;
    const std::string& functionName() const { return m_name; }
    const std::string& prefix() const { return m_prefix; }
    xmlXPathParserContext* context() const { return m_ctxt; }

private:
    int m_base;
    std::string m_name;
    std::string m_prefix;
    int m_checked = 1;
    xmlXPathParserContext* m_ctxt;
};

// Direct style count check (see checkArgs). label is not printed.
int xslCheckArgs(const char* label, xmlXPathParserContext* ctxt, int nargs, int min, int max);

// The start of a direct-style function: the call's transformation (see
// xslGetTransformContext), then the count. False when the call ends here.
inline bool xslDirectArgs(const char* label, xmlXPathParserContext* ctxt, int nargs, int min,
                          int max) {
    return xslGetTransformContext(ctxt) && xslCheckArgs(label, ctxt, nargs, min, max) == 0;
}

// One entry of an option table for xslGetOptions; a table ends with an entry
// of type 0.
struct optionType {
    int type;  // 1 = flag, 0 = end of table
    const char* name;
    int bits;
    std::string* value;
};

// Applies "a,no-b,c" to flags: a name sets its entry's bits, "no-<name>"
// clears them. An unknown key is reported ("invalid option: <key>") and
// gives -1.
int xslGetOptions(const char* options, optionType* table, int flags);

// ---------------------------------------------------------------------------
// Results.

// Pushes a node-set of the nodes (none: an empty node-set).
void xslPushNodeSet(xmlXPathParserContext* ctxt, xmlNode* node = nullptr);
void xslPushString(xmlXPathParserContext* ctxt, const std::string& text);
void xslPushBoolean(xmlXPathParserContext* ctxt, bool value);
void xslPushNumber(xmlXPathParserContext* ctxt, double value);

// ---------------------------------------------------------------------------
// Records written by a shared helper in the name of the function that called
// it: that function's signature and the line of the call (the helper is
// called as helper(..., XSL_CALLER)).

struct XslCaller {
    const char* function;
    int line;
};

#define XSL_CALLER (XslCaller{__PRETTY_FUNCTION__, __LINE__})
