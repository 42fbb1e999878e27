// The extension functions and elements the frame tests declare (the "t-"
// names): their entries register them when the program starts, as the
// panel's own functions register, and the tests in frame_test.cpp reach
// them from their stylesheets.
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <libxslt/extensions.h>

#include "KXAXML/KXAXML.h"
#include "KXLCore/KXLGUID.h"
#include "application/KXCPApplication.h"
#include "application/KXCPConfiguration.h"
#include "support/test_support.h"
#include "transform/ClientContext.h"
#include "transform/PathGuard.h"
#include "transform/TransformationManager.h"
#include "transform/XSLSecurity.h"
#include "xslext/xslt_run_support.h"

using xslt_test::eval;

namespace {

// t-echo(a, b, ...): the arguments joined by "|" in their order, read last
// to first as every function does.
void t_echo(xmlXPathParserContext* ctxt, int nargs) {
    // A nonzero answer from checkArgs ends the call before anything is popped or pushed here; the
    // functions below that use a reader follow the same pattern.
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(0, 5))
        return;
    std::string joined;
    // Each popped value goes in front of what is already joined, which undoes the reversed reading
    // order. For t-echo('a', 'b', 'c') joined becomes "c", then "b|c", then "a|b|c". Testing i
    // rather than an empty joined keeps the separator when the last argument is an empty string.
    // With no arguments the loop is skipped and joined stays empty.
    for (int i = 0; i < nargs; ++i) {
        std::string value;
        args.popString(value);
        joined = i == 0 ? value : value + "|" + joined;
    }
    xslPushString(ctxt, joined);
}

// t-first-popped(a, b?): the argument popped first.
void t_first_popped(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1, 2))
        return;
    std::string first, rest;
    args.popString(first);
    // popString answers 0 while it delivers an argument, so this drains the rest before the result
    // is pushed. t-first-popped('a', 'b') gives 'b', and with a single argument the loop ends at
    // once.
    while (args.popString(rest) == 0) {
    }
    xslPushString(ctxt, first);
}

// The text goes to the error stream and a fixed string is the result, so what was reported and
// what the call returned stay distinguishable in a test.
void t_error(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1))
        return;
    std::string text;
    args.popString(text);
    xslErrorStream() << text << std::endl;
    xslPushString(ctxt, "error-result");
}

void t_alert(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1))
        return;
    std::string text;
    args.popString(text);
    xslAlertStream() << text << std::endl;
    xslPushString(ctxt, "alert-result");
}

void t_two_lines(xmlXPathParserContext* ctxt, int nargs) {
    if (xslCheckArgs("qy:t-two-lines", ctxt, nargs, 0, -1))
        return;
    // Both lines are written in one statement, each ended and flushed by its own std::endl, so the
    // stream sees two complete lines from a single call.
    xslErrorStream() << "line one" << std::endl << "line two" << std::endl;
    xslPushString(ctxt, "");
}

void t_set(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(2))
        return;
    std::string name, value;
    // The value is popped before the name because the last argument comes off first: t-set('k',
    // 'in') pops 'in', then 'k'.
    args.popString(value);
    args.popString(name);
    // xslGetValue answers a reference, so the assignment changes the stored slot itself. The slot
    // must hold a std::string, since t_get casts to exactly that type.
    xslGetValue(name) = value;
    xslPushString(ctxt, "");
}

void t_get(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1))
        return;
    std::string name;
    args.popString(name);
    boost::any& value = xslGetValue(name);
    // The empty test comes first because any_cast throws on an empty any. It also throws when the
    // slot holds another type, so t-get suits names stored by t-set, not one such as
    // ConfigXMLDocument, which holds a pointer.
    xslPushString(ctxt, value.empty() ? "(none)" : boost::any_cast<std::string>(value));
}

// t-nested(): runs another transformation on this thread, inside this
// call, and answers its output.
void t_nested(xmlXPathParserContext* ctxt, int nargs) {
    if (xslCheckArgs("qy:t-nested", ctxt, nargs, 0, -1))
        return;
    // The inner stylesheet reads k, sets it, then reads it again. The result is "(none):in" if the
    // inner run starts without a k, and would begin with the caller's value if the two runs shared
    // it. A t-get('k') after this call shows whether the inner 'in' leaked out.
    xslPushString(ctxt, eval("<xsl:value-of select=\"qy:t-get('k')\"/>:"
                             "<xsl:value-of select=\"qy:t-set('k', 'in')\"/>"
                             "<xsl:value-of select=\"qy:t-get('k')\"/>"));
}

void t_throw(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1))
        return;
    std::string kind;
    args.popString(kind);
    // An int does not derive from std::exception, so only a handler such as catch (...) or catch
    // (int) sees it. Any other kind takes the std::runtime_error path: 'x' gives "boom x". Neither
    // path pushes a result.
    if (kind == "int")
        throw 42;
    throw std::runtime_error("boom " + kind);
}

// t-throw-partial(a, b, c): throws with two arguments still on the stack.
void t_throw_partial(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(3))
        return;
    std::string last;
    // Only c is popped, so a and b are what remains when the exception leaves.
    args.popString(last);
    throw std::runtime_error("partial " + last);
}

// t-config(): the root name of the operator's configuration document and
// whether a second read gives the same document.
void t_config(xmlXPathParserContext* ctxt, int nargs) {
    if (xslCheckArgs("qy:t-config", ctxt, nargs, 0, -1))
        return;
    boost::any& first = xslGetValue("ConfigXMLDocument");
    if (first.empty()) {
        xslPushString(ctxt, "(none)");
        return;
    }
    xmlDoc* doc = boost::any_cast<xmlDoc*>(first);
    // The comparison is by pointer, so an equal but separately parsed document counts as other.
    // The cast needs exactly xmlDoc*, and the document is only read here, not freed.
    const bool same = boost::any_cast<xmlDoc*>(xslGetValue("ConfigXMLDocument")) == doc;
    // A document without a root element gives a null root, reported as "?".
    xmlNode* root = xmlDocGetRootElement(doc);
    xslPushString(ctxt, std::string(root ? reinterpret_cast<const char*>(root->name) : "?") +
                            (same ? ",same" : ",other"));
}

// t-own(): whether the frame's current transformation is the one running
// this call.
void t_own(xmlXPathParserContext* ctxt, int nargs) {
    if (xslCheckArgs("qy:t-own", ctxt, nargs, 0, -1))
        return;
    xsltTransformContext* running = xsltXPathGetTransformContext(ctxt);
    xsltTransformContext* found = xslGetTransformContext(ctxt);
    // With no transformation found, the call returns without pushing a result of its own.
    if (!found)
        return;
    // Both routes to the current transformation, the lookup by XPath context and
    // xslTransformation, must agree with what libxslt itself reports; one mismatch makes the
    // answer false.
    xslPushBoolean(ctxt, found == running && xslTransformation.get() == running);
}

void t_operator(xmlXPathParserContext* ctxt, int nargs) {
    if (xslCheckArgs("qy:t-operator", ctxt, nargs, 0, -1))
        return;
    xslPushBoolean(ctxt, xslOperator.get() != nullptr);
}

void t_client(xmlXPathParserContext* ctxt, int nargs) {
    if (xslCheckArgs("qy:t-client", ctxt, nargs, 0, -1))
        return;
    xslPushBoolean(ctxt, xslGetClientContext() != nullptr);
}

void t_number(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1))
        return;
    int n = 0;
    args.popNumber(n);
    xslPushString(ctxt, std::to_string(n));
}

// t-messages(nodes): one word per message: the root's name, or "#text".
void t_messages(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1))
        return;
    std::vector<KXL::KXLMessage*> messages;
    if (args.popMessages(messages))
        return;
    std::string names;
    for (KXL::KXLMessage* message : messages) {
        // The cast is unchecked: it relies on every message from popMessages being a KXAXML.
        xmlDoc* doc = static_cast<KXAXML*>(message)->getDoc();
        // The first child of the document is taken instead of xmlDocGetRootElement, which skips
        // anything but elements and so would never find a top-level text node.
        xmlNode* top = doc ? doc->children : nullptr;
        names += names.empty() ? "" : ",";
        names +=
            top ? (top->type == XML_TEXT_NODE ? "#text" : reinterpret_cast<const char*>(top->name))
                : "?";
        // The function disposes of each message it was handed, and only after the name has been
        // copied into names, because top points into the message's document.
        message->destroy();
    }
    xslPushString(ctxt, names);
}

// t-nodes(nodes): the nodes appended under a new message's root, as text.
void t_nodes(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1))
        return;
    KXAXML message;
    message.create("packet");
    // Declared after message, the iterator pointer is destructed before it, while the message
    // still exists.
    KXL::KXLIteratorPtr it(message.newIterator());
    if (args.popNodeSet(*it))
        return;
    xmlBuffer* buffer = xmlBufferCreate();
    // Level 0 and format 0 add no indentation, so the text shows the nodes as they were appended,
    // wrapped in the packet element.
    xmlNodeDump(buffer, message.getDoc(), xmlDocGetRootElement(message.getDoc()), 0, 0);
    xslPushString(ctxt, reinterpret_cast<const char*>(xmlBufferContent(buffer)));
    // xmlBufferContent points into the buffer, so it is freed only after the push.
    xmlBufferFree(buffer);
}

void t_eids(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1))
        return;
    // Being a set, it drops duplicates and lists the ids in KXLEID's own order, whatever order the
    // argument had.
    std::set<KXL::KXLEID> eids;
    if (args.popEIDs(eids))
        return;
    std::string text;
    for (const KXL::KXLEID& eid : eids) text += (text.empty() ? "" : ",") + eid.toString();
    xslPushString(ctxt, text);
}

// t-recheck(...): checks with 0..5, then with exactly 9: the first decides.
void t_recheck(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(0, 5))
        return;
    // With three arguments the first check passes, and a fresh check for nine would fail and
    // return here. Reaching "checked" therefore shows that the earlier outcome was kept.
    if (args.checkArgs(9))
        return;
    while (args.remaining() > 0) {
        std::string skipped;
        args.popString(skipped);
    }
    xslPushString(ctxt, "checked");
}

// The element t-boom throws while it runs; t-boom-pre while it is compiled.
void t_boom_transform(xsltTransformContext*, xmlNode*, xmlNode*, xsltElemPreComp*) {
    throw std::runtime_error("element boom");
}

xsltElemPreComp* t_boom_precomp(xsltStylesheet* style, xmlNode* inst,
                                xsltTransformFunction function) {
    // Compilation succeeds with plain precomputed data that carries the transform function, which
    // leaves the failure of t-boom to run time.
    return xsltNewElemPreComp(style, inst, function);
}

xsltElemPreComp* t_boom_pre_precomp(xsltStylesheet*, xmlNode*, xsltTransformFunction) {
    throw std::runtime_error("precompute boom");
}

// The element t-say writes its "text" attribute to the output.
void t_say_transform(xsltTransformContext* ctxt, xmlNode*, xmlNode* inst, xsltElemPreComp*) {
    // xmlGetProp reads the attribute literally from the stylesheet element, so braces in it are
    // not evaluated, and returns a copy that must be freed.
    xmlChar* text = xmlGetProp(inst, reinterpret_cast<const xmlChar*>("text"));
    // xmlNewText makes its own copy of the text. xmlAddChild may merge the new node into a
    // preceding text node and free it, so the node must not be used afterwards.
    xmlAddChild(ctxt->insert, xmlNewText(text));
    xmlFree(text);
}

// Function entries give a name and a function, and the two throwing ones add the kind of result
// for a failed call. Element entries give a precompute step, null for t-say, and a transform. The
// name t-echo appears twice with the same function, the second time under XSL_NS_CHECK, so a name
// is distinguished by its namespace.
_xsltExtEntry test_entries[] = {
    _xsltExtEntry("t-echo", t_echo),
    _xsltExtEntry("t-first-popped", t_first_popped),
    _xsltExtEntry("t-error", t_error),
    _xsltExtEntry("t-alert", t_alert),
    _xsltExtEntry("t-two-lines", t_two_lines),
    _xsltExtEntry("t-set", t_set),
    _xsltExtEntry("t-get", t_get),
    _xsltExtEntry("t-nested", t_nested),
    _xsltExtEntry("t-throw", t_throw, xslFailResult::string),
    _xsltExtEntry("t-throw-partial", t_throw_partial, xslFailResult::string),
    _xsltExtEntry("t-config", t_config),
    _xsltExtEntry("t-own", t_own),
    _xsltExtEntry("t-operator", t_operator),
    _xsltExtEntry("t-client", t_client),
    _xsltExtEntry("t-number", t_number),
    _xsltExtEntry("t-messages", t_messages),
    _xsltExtEntry("t-eids", t_eids),
    _xsltExtEntry("t-nodes", t_nodes),
    _xsltExtEntry("t-recheck", t_recheck),
    _xsltExtEntry("t-echo", XSL_NS_CHECK, t_echo),
    _xsltExtEntry("t-boom", t_boom_precomp, t_boom_transform),
    _xsltExtEntry("t-boom-pre", t_boom_pre_precomp, t_boom_transform),
    _xsltExtEntry("t-say", XSL_NS_UI_CONTROL, nullptr, t_say_transform),
};

}  // namespace
