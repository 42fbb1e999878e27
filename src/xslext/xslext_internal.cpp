// The frame of the extension functions: declarations and their guards, the
// per-transformation context with its error and alert streams, and the
// argument reader.
//
// Guards. libxslt is given one guard per kind of extension (function,
// element, precompute, top-level) instead of the declared callbacks. The
// guard finds the declared callback by the (namespace, name) libxslt is
// running, makes the context of that very transformation the current one
// for the call, and catches every C++ exception: libxml2 and libxslt are C,
// and an exception unwinding through them would end the worker with
// transformations and documents half freed.
//
// Contexts. The extension module's init callback creates one context per
// transformation context and links it on top of the thread's stack;
// shutdown unlinks it wherever it sits (libxslt need not free contexts in
// the reverse order of their creation). Code that runs outside a guard (the
// input callbacks, the stream users of a nested transformation) sees the
// newest context of the thread; a guarded call sees its own transformation's
// context, whatever else the thread has created since.
#include "xslext/xslext_internal.h"

#include <cassert>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include <libxml/xmlsave.h>
#include <libxslt/documents.h>
#include <libxslt/xsltutils.h>

#include "KXAXML/KXAXML.h"
#include "KXLCore/KXLGUID.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLCore/vLog.h"
#include "transform/ClientContext.h"
#include "transform/TransformationManager.h"
#include "transform/utils.h"
#include "transform/XSLSecurity.h"
#include "KXAXML/XmlTree.h"

// ---------------------------------------------------------------------------
// The per-transformation context.

namespace {

// Collects what is written to a context's stream and hands it to libxslt when the stream is
// flushed. Text written without a flush stays here unreported, so writers end a message with
// std::endl.
class report_buffer : public std::basic_stringbuf<char> {
public:
    report_buffer(KXCPXSLTransformationContextImpl* owner, bool alert)
        : std::basic_stringbuf<char>(std::ios_base::in | std::ios_base::out),
          m_owner(owner),
          m_alert(alert) {}

protected:
    int sync() override;

private:
    KXCPXSLTransformationContextImpl* m_owner;
    bool m_alert;
};

}  // namespace

class KXCPXSLTransformationContextImpl {
public:
    explicit KXCPXSLTransformationContextImpl(xsltTransformContext* xslt)
        : m_stream(nullptr), m_xslt(xslt), m_serial(++s_serials) {}
    KXCPXSLTransformationContextImpl(const KXCPXSLTransformationContextImpl&) = delete;
    KXCPXSLTransformationContextImpl& operator=(const KXCPXSLTransformationContextImpl&) = delete;

    // The ClientContext that the operator stored in the transformation
    // context; null for transformations made without one.
    ClientContext* user() const {
        return m_xslt ? static_cast<ClientContext*>(m_xslt->_private) : nullptr;
    }

    // One ostream serves both buffers, so asking for the alert stream also redirects a reference
    // obtained earlier for the error stream. Ask for the stream again for each message rather than
    // keeping the reference.
    std::ostream& stream(std::streambuf* buffer) {
        m_stream.rdbuf(buffer);  // also clears the state flags
        return m_stream;
    }

    // Starts without a buffer because both buffers are declared further down and do not exist yet
    // when this is constructed. They are also destroyed before it, which is harmless: an ostream's
    // destructor does not touch its buffer.
    std::ostream m_stream;
    xsltTransformContext* const m_xslt;
    // The next older context on this thread's stack. It is a link only and owns nothing;
    // module_shutdown repairs it when the context it points to goes away.
    KXCPXSLTransformationContextImpl* m_previous = nullptr;
    std::map<std::string, boost::any> m_values;
    report_buffer m_alertBuffer{this, true};
    report_buffer m_errorBuffer{this, false};
    // Creation order on this thread: the newer of two contexts is the one
    // a nested transformation made.
    const unsigned long m_serial;

private:
    // Incremented before use, so the first context of a thread gets 1 and 0 is left to mean that
    // there was no context.
    static thread_local unsigned long s_serials;
};

thread_local unsigned long KXCPXSLTransformationContextImpl::s_serials = 0;

namespace {

// The newest context of the thread (top of its stack), and the context of
// the guarded call in progress with the serial of the newest context when
// that call began.
thread_local KXCPXSLTransformationContextImpl* t_top = nullptr;
// Null outside guarded calls, in which case current_context falls back to the top of the stack.
thread_local KXCPXSLTransformationContextImpl* t_call = nullptr;
thread_local unsigned long t_callTopSerial = 0;

// A guarded call sees its own transformation's context, unless the call
// itself started a nested transformation, whose context is then newer than
// anything the thread had when the call began.
KXCPXSLTransformationContextImpl* current_context() {
    // Suppose a call begins while the newest serial is 5. If it starts a nested transformation,
    // that context gets 6 and is returned while it is on top, since 6 > 5. Once it is unlinked the
    // top is 5 again and the guarded call gets its own context back.
    if (t_call && (!t_top || t_top->m_serial <= t_callTopSerial))
        return t_call;
    return t_top;
}

// The context the module keeps for a transformation (created now when the
// stylesheet did not declare our namespace and this is its first use).
KXCPXSLTransformationContextImpl* context_of(xsltTransformContext* xslt) {
    if (!xslt)
        return nullptr;
    return static_cast<KXCPXSLTransformationContextImpl*>(
        xsltGetExtData(xslt, reinterpret_cast<const xmlChar*>(XSL_NS_CP)));
}

// Makes the context of one transformation current for a guarded call.
class call_scope {
public:
    // Saves the previous call's values so that guards can nest: a callback may run a
    // transformation whose own functions are guarded too. When the transformation has no context,
    // the values in force are left as they are.
    explicit call_scope(xsltTransformContext* xslt)
        : m_saved(t_call), m_savedSerial(t_callTopSerial) {
        KXCPXSLTransformationContextImpl* context = context_of(xslt);
        if (!context)
            return;
        t_call = context;
        // Read only after context_of, which may have created the context just now. That context
        // then counts as present when the call began and is not mistaken for a nested
        // transformation's.
        t_callTopSerial = t_top ? t_top->m_serial : 0;
    }
    ~call_scope() {
        // Runs on every way out of the guard, after a caught exception as well, so the outer call
        // sees its own context again.
        t_call = m_saved;
        t_callTopSerial = m_savedSerial;
    }
    call_scope(const call_scope&) = delete;
    call_scope& operator=(const call_scope&) = delete;

private:
    KXCPXSLTransformationContextImpl* m_saved;
    unsigned long m_savedSerial;
};

// The prefix that the namespaces in scope of the running XPath expression
// bind to the URI of the function being called; null when none does.
const xmlChar* calling_prefix(xmlXPathContext* xpath) {
    // The comparison is by URI because a stylesheet may bind any prefix to it. The first binding
    // that matches wins, so with two prefixes for one URI a message may show the other one.
    if (!xpath || !xpath->functionURI || !xpath->namespaces)
        return nullptr;
    for (int i = 0; i < xpath->nsNr; ++i) {
        const xmlNs* ns = xpath->namespaces[i];
        if (ns && ns->href && xmlStrEqual(ns->href, xpath->functionURI))
            return ns->prefix;
    }
    return nullptr;
}

int report_buffer::sync() {
    // Each flush makes one report. Two lines that each end in std::endl therefore reach libxslt as
    // two separate errors.
    std::string text = str();
    // Emptied before reporting, so the next flush does not repeat this text. An empty buffer
    // returns below without a report, so a flush with nothing written is silent.
    str(std::string());
    if (text.empty() || !m_owner->m_xslt)
        return 0;
    xsltTransformContext* xslt = m_owner->m_xslt;
    xmlXPathContext* xpath = xslt->xpathCtxt;
    const xmlChar* prefix = calling_prefix(xpath);
    const char* function =
        xpath && xpath->function ? reinterpret_cast<const char*>(xpath->function) : "";
    // xsltTransformError moves a transformation that was fine into the error state. The state is
    // kept here so that an alert can put it back and only inform, while an error leaves the
    // transformation marked as failed.
    xsltTransformState saved = xslt->state;
    if (prefix)
        xsltTransformError(xslt, nullptr, nullptr, "%s:%s() : %s", prefix, function, text.c_str());
    else
        xsltTransformError(xslt, nullptr, nullptr, "%s", text.c_str());
    if (m_alert)
        xslt->state = saved;
    return 0;
}

// Module callbacks: one context per transformation context.
void* module_init(xsltTransformContext* xslt, const xmlChar*) {
    // libxslt keeps the returned pointer as the module's data and hands it back to
    // module_shutdown, which deletes it.
    auto* context = new KXCPXSLTransformationContextImpl(xslt);
    context->m_previous = t_top;
    t_top = context;
    // Called once the context is linked, so from here on current_context already yields the new
    // one, even when this happens inside another transformation's guarded call.
    xslApplySecurity(xslt);
    return context;
}

void module_shutdown(xsltTransformContext*, const xmlChar*, void* data) {
    auto* context = static_cast<KXCPXSLTransformationContextImpl*>(data);
    if (!context)
        return;
    if (t_top == context) {
        t_top = context->m_previous;
    } else {
        // Finds the newer neighbour and links it past the one leaving. With C on top of B on top
        // of A, removing B makes C point to A, and the top stays C.
        for (KXCPXSLTransformationContextImpl* c = t_top; c; c = c->m_previous) {
            if (c->m_previous == context) {
                c->m_previous = context->m_previous;
                break;
            }
        }
    }
    // Without this a guarded call still on record would make current_context return a deleted
    // object.
    if (t_call == context)
        t_call = nullptr;
    delete context;
}

// A stream that drops everything, for use without a transformation.
std::ostream& null_stream() {
    static thread_local std::ostream stream(nullptr);
    // Set again on each use because an earlier user may have cleared the state. With badbit on,
    // insertions fail at once and nothing is written.
    stream.clear(std::ios_base::badbit);
    return stream;
}

}  // namespace

// Returns libxslt's own result, 0 on success. Until the module is registered context_of finds
// nothing, and guarded calls run without a context of their own.
int xslRegisterModule() {
    return xsltRegisterExtModule(reinterpret_cast<const xmlChar*>(XSL_NS_CP), module_init,
                                 module_shutdown);
}

// ---------------------------------------------------------------------------
// Declarations and their guards.

namespace {

// What was declared for one name in one of the tables. Only the members of that table's kind are
// filled, so the guards test the pointer they need before calling it.
struct declared {
    xmlXPathFunction function = nullptr;
    xslFailResult fail = xslFailResult::nodeset;
    xsltPreComputeFunction precomp = nullptr;
    xsltTransformFunction transform = nullptr;
    xsltTopLevelFunction toplevel = nullptr;
};

// Functions, elements and top-level elements have separate names ("text"
// is both a function and an element).
enum declared_kind { kind_function, kind_element, kind_toplevel, kind_count };

// The line break keeps the two parts apart: "a" with "bc" and "ab" with "c" would otherwise give
// the same key. A null URI, as for an element without a namespace, counts as empty.
std::string declared_key(const char* uri, const char* name) {
    std::string key(uri ? uri : "");
    key += '\n';
    key += name ? name : "";
    return key;
}

// Filled during static initialisation from every unit, hence on first use.
std::unordered_map<std::string, declared>& declarations(declared_kind kind) {
    // One table per kind; kind_count serves only as the array's size.
    static std::unordered_map<std::string, declared> tables[kind_count];
    return tables[kind];
}

const declared* find_declared(declared_kind kind, const xmlChar* uri, const xmlChar* name) {
    auto& table = declarations(kind);
    auto it = table.find(
        declared_key(reinterpret_cast<const char*>(uri), reinterpret_cast<const char*>(name)));
    // The pointer stays valid when more entries are added, because an unordered_map does not move
    // its elements when it grows.
    return it == table.end() ? nullptr : &it->second;
}

// The text can belong to the exception object, so the guards use it inside their catch handler and
// do not keep it.
const char* exception_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

const xmlChar* node_uri(const xmlNode* node) {
    return node && node->ns ? node->ns->href : nullptr;
}

// Pushes exactly one value of the declared kind, so the surrounding expression goes on with the
// type it expects: an empty string, false, NaN or an empty node-set.
void push_fail_result(xmlXPathParserContext* ctxt, xslFailResult fail) {
    switch (fail) {
        case xslFailResult::string:
            valuePush(ctxt, xmlXPathNewCString(""));
            break;
        case xslFailResult::boolean:
            valuePush(ctxt, xmlXPathNewBoolean(0));
            break;
        case xslFailResult::number:
            valuePush(ctxt, xmlXPathNewFloat(xmlXPathNAN));
            break;
        case xslFailResult::nodeset:
            valuePush(ctxt, xmlXPathNewNodeSet(nullptr));
            break;
    }
}

void function_guard(xmlXPathParserContext* ctxt, int nargs) {
    // libxml2 sets the function's name and URI in the context just before the call. They are the
    // only way to tell which declared function is meant, since all of them share this guard.
    const xmlChar* name = ctxt->context->function;
    const declared* entry = find_declared(kind_function, ctxt->context->functionURI, name);
    if (!entry || !entry->function) {
        xmlXPathErr(ctxt, XPATH_UNKNOWN_FUNC_ERROR);
        return;
    }
    call_scope scope(xsltXPathGetTransformContext(ctxt));
    // The stack depth below this call's arguments. With 5 values on the stack and 2 arguments it
    // is 3: after an exception everything above 3 is freed and one failure value is pushed,
    // leaving the depth of 4 that a normal return would give.
    const int base = ctxt->valueNr - (nargs > 0 ? nargs : 0);
    try {
        entry->function(ctxt, nargs);
    } catch (...) {
        const char* what = exception_text(std::current_exception());
        // Reporting can throw as well, for instance when memory is short. That exception is
        // swallowed so that the stack is still restored and nothing unwinds into the C code that
        // called the guard.
        try {
            KXCP_ERROR() << name << "() failed: " << what << std::endl;
            // Flushing this passes through report_buffer::sync, so the failure also marks the
            // transformation as failed although the function returns a value.
            xslErrorStream() << "internal error: " << what << std::endl;
        } catch (...) {
        }
        while (ctxt->valueNr > base && ctxt->valueNr > 0) xmlXPathFreeObject(valuePop(ctxt));
        push_fail_result(ctxt, entry->fail);
    }
}

// Reports the exception being handled, thrown by an element's callback: an
// error record "<element><failed><what>" and libxslt's error for the
// instruction; at compile time (style given) the stylesheet counts one
// error more.
void report_element_failure(xsltTransformContext* ctxt, xsltStylesheet* style, xmlNode* inst,
                            const char* failed) {
    // Valid only inside a catch handler, since there must be a current exception to rethrow.
    const char* what = exception_text(std::current_exception());
    try {
        KXCP_ERROR() << inst->name << failed << what << std::endl;
    } catch (...) {
    }
    xsltTransformError(ctxt, style, inst, "%s : internal error: %s\n", inst->name, what);
    // Counted by hand so that the failure shows in the stylesheet's error count when compilation
    // ends.
    if (style)
        style->errors++;
}

void element_guard(xsltTransformContext* ctxt, xmlNode* node, xmlNode* inst,
                   xsltElemPreComp* comp) {
    if (!inst)
        return;
    const declared* entry = find_declared(kind_element, node_uri(inst), inst->name);
    if (!entry || !entry->transform) {
        xsltTransformError(ctxt, nullptr, inst, "unknown extension element %s\n", inst->name);
        return;
    }
    call_scope scope(ctxt);
    try {
        // Whatever the callback added to the result tree before throwing stays there; the guard
        // reports the failure but undoes nothing.
        entry->transform(ctxt, node, inst, comp);
    } catch (...) {
        report_element_failure(ctxt, nullptr, inst, " failed: ");
    }
}

// Runs while the stylesheet is compiled, when no transformation belongs to the call. That is why
// there is no call_scope here, and why the error is reported against the stylesheet.
xsltElemPreComp* precomp_guard(xsltStylesheet* style, xmlNode* inst,
                               xsltTransformFunction function) {
    if (!inst)
        return nullptr;
    const declared* entry = find_declared(kind_element, node_uri(inst), inst->name);
    if (!entry || !entry->precomp)
        return nullptr;
    try {
        return entry->precomp(style, inst, function);
    } catch (...) {
        report_element_failure(nullptr, style, inst, " precompute failed: ");
        return nullptr;
    }
}

// Like precomp_guard this runs without a transformation of its own. An element that has no
// declaration is passed over silently, unlike in element_guard.
void toplevel_guard(xsltStylesheet* style, xmlNode* inst) {
    if (!inst)
        return;
    const declared* entry = find_declared(kind_toplevel, node_uri(inst), inst->name);
    if (!entry || !entry->toplevel)
        return;
    try {
        entry->toplevel(style, inst);
    } catch (...) {
        report_element_failure(nullptr, style, inst, " failed: ");
    }
}

}  // namespace

_xsltExtEntry::_xsltExtEntry(const char* name, xmlXPathFunction function, xslFailResult fail)
    : _xsltExtEntry(name, XSL_NS_CP, function, fail) {}

_xsltExtEntry::_xsltExtEntry(const char* name, const char* URI, xmlXPathFunction function,
                             xslFailResult fail) {
    assert(name && URI && function);
    // Declaring the same URI and name again overwrites the earlier entry, so the last declaration
    // is the one that runs.
    declared& entry = declarations(kind_function)[declared_key(URI, name)];
    entry.function = function;
    entry.fail = fail;
    // libxslt is given the guard and not the declared function. The guard finds the function
    // through the entry stored above, so both must use the same URI and name.
    xsltRegisterExtModuleFunction(to_xml(name), to_xml(URI), function_guard);
}

_xsltExtEntry::_xsltExtEntry(const char* name, xsltPreComputeFunction precomp,
                             xsltTransformFunction transform)
    : _xsltExtEntry(name, XSL_NS_CP, precomp, transform) {
    assert(precomp);
}

// Here the precompute callback may be null, in which case no guard is registered for it; the
// transform callback is required.
_xsltExtEntry::_xsltExtEntry(const char* name, const char* URI, xsltPreComputeFunction precomp,
                             xsltTransformFunction transform) {
    assert(name && URI && transform);
    declared& entry = declarations(kind_element)[declared_key(URI, name)];
    entry.precomp = precomp;
    entry.transform = transform;
    xsltRegisterExtModuleElement(to_xml(name), to_xml(URI), precomp ? precomp_guard : nullptr,
                                 element_guard);
}

// Top-level elements are registered in the module's own namespace only; there is no variant that
// takes a URI.
_xsltExtEntry::_xsltExtEntry(const char* name, xsltTopLevelFunction function) {
    assert(name && function);
    declared& entry = declarations(kind_toplevel)[declared_key(XSL_NS_CP, name)];
    entry.toplevel = function;
    xsltRegisterExtModuleTopLevel(to_xml(name), to_xml(XSL_NS_CP), toplevel_guard);
}

// ---------------------------------------------------------------------------
// Access to the current transformation.

_xsltTransformContext* xsltTransformContextImpostor::operator->() const {
    KXCPXSLTransformationContextImpl* context = current_context();
    return context ? context->m_xslt : nullptr;
}

// Without a current context the result is null and nothing is reported. With a context but no
// client or no manager the error stream is used, which marks the transformation as failed, so a
// caller that gets null need not report it again.
TransformationManager* xsltOperatorImpostor::operator->() const {
    KXCPXSLTransformationContextImpl* context = current_context();
    if (!context)
        return nullptr;
    ClientContext* client = context->user();
    TransformationManager* manager = client ? client->getTransformationManager() : nullptr;
    if (!manager)
        xslErrorStream() << "cannot get TransformationManager in operator->" << std::endl;
    return manager;
}

// Each use of -> asks current_context() anew, so these constants follow whichever transformation
// is running on the calling thread.
const xsltTransformContextImpostor xslTransformation;
const xsltOperatorImpostor xslOperator;

ClientContext* xslGetClientContext() {
    KXCPXSLTransformationContextImpl* context = current_context();
    if (!context)
        return nullptr;
    ClientContext* client = context->user();
    if (!client)
        xslErrorStream() << "no client context in this transformation" << std::endl;
    return client;
}

namespace {

// The operator's configuration as a document of the transformation: a
// KXAXML's own tree, any other message converted once.
void load_config_document(boost::any& value) {
    TransformationManager* manager = xslOperator.get();
    KXL::KXLMessage* config = manager ? manager->getConfiguration() : nullptr;
    if (!config) {
        xslErrorStream() << "cannot get config of the operator" << std::endl;
        return;
    }
    auto* message = dynamic_cast<KXAXML*>(config);
    // A KXAXML's tree is only borrowed and lives as long as the operator's message, while a
    // converted one belongs to the transformation. If neither gives a document the value stays
    // empty, and the next request for it tries again.
    if (xmlDoc* doc = message ? message->getDoc() : xmlDocFromKXAMsg(config))
        value = doc;
}

}  // namespace

boost::any& xslGetValue(const std::string& name) {
    KXCPXSLTransformationContextImpl* context = current_context();
    if (!context) {
        // Without a transformation callers still get something to write to, but it is cleared on
        // each call, so nothing stored here can be read back later.
        static thread_local boost::any scratch;
        scratch = boost::any();
        return scratch;
    }
    // Creates an empty value for a new name. The reference stays valid while other names are
    // added, because a std::map does not move its elements.
    boost::any& value = context->m_values[name];
    // Empty and null differ here. After an update apply_configuration stores a null document
    // pointer, which is not empty, so the configuration is not loaded again during this
    // transformation.
    if (value.empty() && name == "ConfigXMLDocument")
        load_config_document(value);
    return value;
}

std::ostream& xslErrorStream() {
    KXCPXSLTransformationContextImpl* context = current_context();
    return context ? context->stream(&context->m_errorBuffer) : null_stream();
}

std::ostream& xslAlertStream() {
    KXCPXSLTransformationContextImpl* context = current_context();
    return context ? context->stream(&context->m_alertBuffer) : null_stream();
}

xsltTransformContext* xslGetTransformContext(xmlXPathParserContext* ctxt) {
    KXCPXSLTransformationContextImpl* context = current_context();
    xsltTransformContext* running = xsltXPathGetTransformContext(ctxt);
    // Guards against working on the wrong transformation: the context found for the thread must be
    // the one whose expression is being evaluated.
    if (context && context->m_xslt == running)
        return running;
    const xmlChar* name = ctxt && ctxt->context ? ctxt->context->function : nullptr;
    xsltGenericError(xsltGenericErrorContext, "%s: failed to get the transformation context\n",
                     name ? reinterpret_cast<const char*>(name) : "");
    // The function's result is already pushed here, so a caller that gets null must return without
    // pushing another.
    if (ctxt)
        valuePush(ctxt, xmlXPathNewNodeSet(nullptr));
    return nullptr;
}

// Takes over doc in every case. On success libxslt frees it together with the transformation; on
// failure it is freed here, so a caller that gets null must not touch it again.
xmlDoc* xslAdoptDocument(xmlDoc* doc) {
    if (!doc)
        return nullptr;
    xsltTransformContext* xslt = xslTransformation.get();
    if (!xslt || !xsltNewDocument(xslt, doc)) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

// The object must not be null. The nodes returned still belong to their tree and come in the order
// of the set, which is not sorted here.
std::vector<xmlNode*> xslArgumentNodes(const xmlXPathObject* object) {
    std::vector<xmlNode*> nodes;
    const xmlNodeSet* set = object->nodesetval;
    if (!set || set->nodeNr == 0)
        return nodes;
    xmlNode* first = set->nodeTab[0];
    // The first node decides. A set that starts with a document, as a tree fragment does, yields
    // that document's top-level nodes, and any further members are ignored. A document with a
    // comment before its root element gives two nodes.
    if (first->type == XML_DOCUMENT_NODE || first->type == XML_HTML_DOCUMENT_NODE) {
        for (xmlNode* child = first->children; child; child = child->next) nodes.push_back(child);
        return nodes;
    }
    for (int i = 0; i < set->nodeNr; ++i)
        if (set->nodeTab[i]->type != XML_NAMESPACE_DECL)
            nodes.push_back(set->nodeTab[i]);
    return nodes;
}

// The returned document belongs to the transformation, so callers must not free it; null means
// that there was no tree or that it could not be handed over.
xmlDoc* xmlDocFromKXAMsg(KXL::KXLMessage* msg) {
    assert(msg);
    return xslAdoptDocument(take_xml_doc(msg));
}

// ---------------------------------------------------------------------------
// Arguments.

int xslCheckArgs(const char*, xmlXPathParserContext* ctxt, int nargs, int min, int max) {
    if (!current_context())
        return -1;
    // A max of -1 asks for exactly min arguments: with min 2 and max -1, two are accepted and
    // three are refused.
    if (max == -1)
        max = min;
    if (nargs >= min && nargs <= max)
        return 0;
    xslErrorStream() << "invalid number of args " << nargs << std::endl;
    // Setting the error makes libxml2 abandon the expression, so the caller returns without
    // pushing a result.
    ctxt->error = XPATH_INVALID_ARITY;
    return -1;
}

// m_base is the stack depth below the arguments: 5 values with 2 arguments give 3, and remaining()
// then counts down from 2 as they are popped. It keeps the reader from taking values that belong
// to the surrounding expression.
XPathArgumentReader::XPathArgumentReader(xmlXPathParserContext* ctxt, int nargs)
    : m_base(nargs < 0 ? 0 : ctxt->valueNr - nargs), m_ctxt(ctxt) {
    if (m_base < 0)
        m_base = 0;
    if (const xmlChar* name = ctxt->context->function)
        m_name = reinterpret_cast<const char*>(name);
    if (const xmlChar* prefix = calling_prefix(ctxt->context))
        m_prefix = reinterpret_cast<const char*>(prefix);
}

int XPathArgumentReader::remaining() const {
    return m_ctxt->valueNr - m_base;
}

int XPathArgumentReader::checkArgs(int min, int max) {
    // A value of 1 stands for not checked yet. The first answer is kept because remaining()
    // shrinks with each pop, so a later check would count too few arguments.
    if (m_checked != 1)
        return m_checked;
    if (!current_context())
        return m_checked = -1;
    return m_checked = xslCheckArgs(m_name.c_str(), m_ctxt, remaining(), min, max);
}

// Arguments come off the stack last first, so a function must read them in the reverse of their
// written order. The object taken is owned by out from then on.
int XPathArgumentReader::popObject(XPathObjectImpostor& out) {
    if (remaining() <= 0)
        return -1;
    xmlXPathObject* object = valuePop(m_ctxt);
    if (!object) {
        xmlXPatherror(m_ctxt, "xslext/xslext_internal", __LINE__, XPATH_INVALID_OPERAND);
        m_ctxt->error = XPATH_INVALID_OPERAND;
        return -1;
    }
    out.reset(object);
    return 0;
}

int XPathArgumentReader::popBoolean(bool& out) {
    if (remaining() <= 0)
        return -1;
    out = xmlXPathPopBoolean(m_ctxt) != 0;
    return 0;
}

int XPathArgumentReader::popDouble(double& out) {
    if (remaining() <= 0)
        return -1;
    out = xmlXPathPopNumber(m_ctxt);
    return 0;
}

int XPathArgumentReader::popNumber(int& out) {
    // The bounds lie one beyond the int range because the fraction is cut off: 2147483647.9 still
    // gives 2147483647, while 2147483648 gives INT_MIN. Likewise 3.9 becomes 3 and -3.9 becomes
    // -3.
    double value = 0;
    if (popDouble(value))
        return -1;
    // Truncated toward zero; what has no 32-bit value becomes INT_MIN.
    if (std::isnan(value) || value <= double(INT_MIN) - 1.0 || value >= double(INT_MAX) + 1.0)
        out = INT_MIN;
    else
        out = static_cast<int>(value);
    return 0;
}

int XPathArgumentReader::popString(std::string& out) {
    if (remaining() <= 0)
        return -1;
    // When libxml2 yields no text, out keeps its previous value and the result is still 0.
    if (xmlChar* text = xmlXPathPopString(m_ctxt)) {
        out = reinterpret_cast<const char*>(text);
        xmlFree(text);
    }
    return 0;
}

namespace {

bool is_node_set(const xmlXPathObject* object) {
    return object->type == XPATH_NODESET || object->type == XPATH_XSLT_TREE;
}

// A new document holding a deep copy of the node (an attribute becomes the
// text of its value).
xmlDoc* document_of_node(xmlNode* node) {
    xmlDoc* doc = xmlNewDoc(to_xml("1.0"));
    if (!doc)
        return nullptr;
    // An attribute cannot be a child of a document, hence the text node in its place.
    xmlNode* copy = node->type == XML_ATTRIBUTE_NODE ? xmlNewDocText(doc, to_xml(node_text(node)))
                                                     : xmlDocCopyNode(node, doc, 1);
    if (!copy || !xmlAddChild(reinterpret_cast<xmlNode*>(doc), copy)) {
        // The copy is not yet part of the document at this point, so each has to be freed
        // separately; xmlFreeNode accepts null.
        xmlFreeNode(copy);
        xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

std::string serialize_node(xmlNode* node) {
    std::string text;
    xmlBuffer* buffer = xmlBufferCreate();
    if (!buffer)
        return text;
    // The dump returns the number of bytes written or -1. A failure therefore gives an empty
    // string, which popNodeSet skips.
    if (xmlNodeDump(buffer, node->doc, node, 0, 0) > 0)
        text.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                    xmlBufferLength(buffer));
    xmlBufferFree(buffer);
    return text;
}

// The line is passed in so that the report names the place in the calling method and not this
// helper.
void invalid_operand(xmlXPathParserContext* ctxt, int line) {
    xmlXPatherror(ctxt, "xslext/xslext_internal", line, XPATH_INVALID_OPERAND);
    ctxt->error = XPATH_INVALID_OPERAND;
}

}  // namespace

// Appends to out and leaves what it already holds. The messages are created with new and pass to
// the caller, who must dispose of them. With no argument left nothing is added, and the result is
// 0 unless an XPath error is already set.
int XPathArgumentReader::popMessages(std::vector<KXL::KXLMessage*>& out) {
    XPathObjectImpostor object;
    if (popObject(object) == 0) {
        if (!is_node_set(object.get())) {
            invalid_operand(m_ctxt, __LINE__);
        } else {
            for (xmlNode* node : xslArgumentNodes(object.get())) {
                xmlDoc* doc = document_of_node(node);
                if (!doc)
                    continue;
                auto* message = new KXAXML();
                message->adoptDoc(doc);
                out.push_back(message);
            }
        }
    }
    return m_ctxt->error ? -1 : 0;
}

int XPathArgumentReader::popNodeSet(KXL::KXLMessageIterator& out) {
    XPathObjectImpostor object;
    if (popObject(object) == 0) {
        if (!is_node_set(object.get())) {
            invalid_operand(m_ctxt, __LINE__);
        } else {
            // Other message kinds expect the length to include the terminating NUL, a KXAXML does
            // not: "<a/>" is passed as 4 bytes to a KXAXML and as 5 to the rest.
            const bool counts_nul = dynamic_cast<KXAXML*>(out.getMessage()) == nullptr;
            for (xmlNode* node : xslArgumentNodes(object.get())) {
                std::string text = serialize_node(node);
                if (text.empty())
                    continue;
                int length = static_cast<int>(text.size()) + (counts_nul ? 1 : 0);
                // A node that is refused is reported and the loop goes on with the next one. The
                // return value does not show it, since it reflects only the XPath error.
                if (out.deserializeToChild(text.c_str(), length) != 0) {
                    xslErrorStream() << "invalid parameter" << std::endl;
                    xslErrorStream() << text << std::endl;
                }
            }
        }
    }
    return m_ctxt->error ? -1 : 0;
}

int XPathArgumentReader::popEIDs(std::set<KXL::KXLEID>& out) {
    XPathObjectImpostor object;
    if (popObject(object) == 0) {
        // Text that does not parse as a GUID is dropped without a report, and the set merges
        // duplicates, so out may grow by less than the number of nodes.
        auto add = [&out](const std::string& text) {
            KXL::KXLGUIDBase guid;
            if (guid.fromString(text) == 0)
                out.insert(KXL::KXLEID(guid));
        };
        if (object->type == XPATH_STRING) {
            add(reinterpret_cast<const char*>(object->stringval ? object->stringval : to_xml("")));
        } else if (is_node_set(object.get())) {
            for (xmlNode* node : xslArgumentNodes(object.get())) add(node_text(node));
        } else {
            invalid_operand(m_ctxt, __LINE__);
        }
    }
    return m_ctxt->error ? -1 : 0;
}

// Starts from the given flags and applies the items from left to right, so a later item overrides
// an earlier one: "a,no-a" ends with the bits of a cleared. The table must end with an entry of
// type 0.
int xslGetOptions(const char* options, optionType* table, int flags) {
    assert(table);
    if (!options || !*options)
        return flags;
    std::string_view rest(options);
    for (;;) {
        const size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        // Only the first '=' separates name and value, so "c=x=y" gives c the value "x=y".
        const size_t equals = item.find('=');
        const std::string_view key = item.substr(0, equals);
        const bool negated = key.substr(0, 3) == "no-";
        const optionType* match = nullptr;
        for (const optionType* entry = table; entry->type != 0; ++entry) {
            // The first entry that fits wins, so the order of the table matters when it holds both
            // "x" and "no-x".
            if (key == entry->name || (negated && key.substr(3) == entry->name)) {
                match = entry;
                break;
            }
        }
        // The first unknown name ends the parse with -1, but values assigned by earlier items
        // remain. A trailing comma leaves an empty last item, which also ends here unless the
        // table has an empty name.
        if (!match) {
            const std::string text(key);
            xsltGenericError(xsltGenericErrorContext, "invalid option: %s", text.c_str());
            return -1;
        }
        // An option whose own name starts with "no-" is set, not cleared, when it is written
        // exactly as in the table.
        if (negated && key != match->name)
            flags &= ~match->bits;
        else
            flags |= match->bits;
        if (match->value && equals != std::string_view::npos)
            match->value->assign(item.substr(equals + 1));
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return flags;
}

// ---------------------------------------------------------------------------
// Results.

void xslPushNodeSet(xmlXPathParserContext* ctxt, xmlNode* node) {
    // The set refers to the node without copying it, so its tree must outlive the result. A null
    // node gives an empty set.
    valuePush(ctxt, xmlXPathNewNodeSet(node));
}

void xslPushString(xmlXPathParserContext* ctxt, const std::string& text) {
    // libxml2 copies the text, so the string may go away afterwards; anything behind an embedded
    // NUL is lost.
    valuePush(ctxt, xmlXPathNewString(to_xml(text.c_str())));
}

void xslPushBoolean(xmlXPathParserContext* ctxt, bool value) {
    valuePush(ctxt, xmlXPathNewBoolean(value ? 1 : 0));
}

void xslPushNumber(xmlXPathParserContext* ctxt, double value) {
    valuePush(ctxt, xmlXPathNewFloat(value));
}
