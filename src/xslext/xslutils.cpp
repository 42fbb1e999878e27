// Utility functions of the panel's namespace: a string parsed into a
// document, a conditional, 32-bit bitwise arithmetic, the listing of the
// running templates, and the element die that stops a transformation.
//
// node-set parses text that may come from requests or the agent, so it
// never reaches the network, substitutes no entities and loads no DTD.
#include <cstdint>
#include <cstring>
#include <string>

#include <libxml/parser.h>
#include <libxslt/templates.h>
#include <libxslt/xsltutils.h>

#include "KXLCore/vLog.h"
#include "xslext/xslext_internal.h"
#include "KXAXML/XmlTree.h"

namespace {

// Clears the namespace of the element and of every element below it.
void strip_namespaces(xmlNode* node) {
    for (; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        node->ns = nullptr;
        strip_namespaces(node->children);
    }
}

// node-set(text, strip?): the parsed document's node; an empty node-set
// when the text does not parse or its root element is empty.
void xslNodeSet(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1, 2))
        return;
    bool strip = false;
    std::string text;
    if ((nargs == 2 && args.popBoolean(strip)) || args.popString(text)) {
        xslPushNodeSet(ctxt);
        return;
    }
    // The text may come from a request: a failure is an empty node-set,
    // with nothing of the text in a record.
    xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlNode* root = doc ? xmlDocGetRootElement(doc) : nullptr;
    if (!root || !root->children) {
        xmlFreeDoc(doc);
        xslPushNodeSet(ctxt);
        return;
    }
    if (strip) {
        root->ns = nullptr;
        strip_namespaces(root->children);
    }
    doc = xslAdoptDocument(doc);
    xslPushNodeSet(ctxt, reinterpret_cast<xmlNode*>(doc));
}

// Where a template's content begins, for the listing.
std::string template_location(const xmlNode* node) {
    if (!node)
        return "unknown";
    std::string where;
    const xmlDoc* doc = node->doc;
    if (node->type == XML_DOCUMENT_NODE) {
        where = "unknown";
        if (doc && doc->URL)
            where += std::string(" at ") + from_xml(doc->URL) + ":0";
        return where;
    }
    where = from_xml(node->name);
    if (doc && doc->URL)
        where +=
            std::string(" at ") + from_xml(doc->URL) + ":" + std::to_string(xmlGetLineNo(node));
    return where;
}

// The running templates, innermost first.
std::string template_listing(xsltTransformContext* xslt) {
    std::string listing;
    if (!xslt)
        return listing;
    for (int i = xslt->templNr - 1; i >= 0; --i) {
        const xsltTemplate* templ = xslt->templTab[i];
        if (!templ)
            continue;
        listing += "template ";
        if (templ->name)
            listing += std::string("name='") + from_xml(templ->name) + "' ";
        if (templ->match)
            listing += std::string("match='") + from_xml(templ->match) + "' ";
        listing += " (" + template_location(templ->content) + ")\n";
    }
    return listing;
}

void xslBacktrace(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(0))
        return;
    xslPushString(ctxt, template_listing(xslTransformation.get()));
}

// if(condition, then, else): one of the two values, unconverted.
void xslIf(xmlXPathParserContext* ctxt, int nargs) {
    if (!xslGetTransformContext(ctxt) || xslCheckArgs("qy:if", ctxt, nargs, 3, -1))
        return;
    XPathArgumentReader args(ctxt, nargs);
    XPathObjectImpostor otherwise, then;
    bool condition = false;
    if (args.popObject(otherwise) || args.popObject(then) || args.popBoolean(condition))
        return;
    valuePush(ctxt, condition ? then.release() : otherwise.release());
}

// The arguments as 32-bit values, folded with op from start.
template <typename Op>
void bitwise(xmlXPathParserContext* ctxt, int nargs, int min, int max, std::uint32_t start, Op op) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(min, max))
        return;
    std::uint32_t result = start;
    int value = 0;
    while (args.popNumber(value) == 0) result = op(result, static_cast<std::uint32_t>(value));
    xslPushNumber(ctxt, static_cast<double>(result));
}

void xslBitwiseOr(xmlXPathParserContext* ctxt, int nargs) {
    bitwise(ctxt, nargs, 2, nargs, 0u, [](std::uint32_t a, std::uint32_t b) { return a | b; });
}

void xslBitwiseAnd(xmlXPathParserContext* ctxt, int nargs) {
    bitwise(ctxt, nargs, 2, nargs, ~0u, [](std::uint32_t a, std::uint32_t b) { return a & b; });
}

void xslBitwiseXor(xmlXPathParserContext* ctxt, int nargs) {
    bitwise(ctxt, nargs, 2, 2, 0u, [](std::uint32_t a, std::uint32_t b) { return a ^ b; });
}

void xslBitwiseNot(xmlXPathParserContext* ctxt, int nargs) {
    bitwise(ctxt, nargs, 1, 1, 0u, [](std::uint32_t, std::uint32_t b) { return ~b; });
}

// --- the element die ----------------------------------------------------------

// libxslt's precomputation record followed by the compiled test and the
// namespaces in scope of the element (for the test's prefixes).
struct die_precomp {
    xsltElemPreComp comp;
    xmlXPathCompExpr* test;
    xmlNs** nsList;
    int nsNr;
};

void free_die_precomp(xsltElemPreComp* comp) {
    auto* die = reinterpret_cast<die_precomp*>(comp);
    if (die->test)
        xmlXPathFreeCompExpr(die->test);
    xmlFree(die->nsList);
    xmlFree(die);
}

}  // namespace

void xslElemDie(xsltTransformContext* ctxt, xmlNode* node, xmlNode* inst, xsltElemPreComp* comp);

// Compiles the element's test once, when the stylesheet is compiled.
xsltElemPreComp* xslPreElemDie(xsltStylesheet* style, xmlNode* inst,
                               xsltTransformFunction function) {
    if (!style) {
        xsltTransformError(nullptr, nullptr, inst, "%s: no transformation context\n",
                           "xslPreElemDie");
        return nullptr;
    }
    if (!inst) {
        xsltTransformError(nullptr, style, inst, "%s: no instruction\n", "xslPreElemDie");
        style->errors++;
        return nullptr;
    }
    xmlChar* testText = xmlGetNsProp(inst, to_xml("test"), nullptr);
    if (!testText)
        testText = xmlGetNsProp(inst, to_xml("test"), to_xml(XSL_NS_CP));
    xmlXPathCompExpr* test = nullptr;
    if (testText) {
        test = xsltXPathCompile(style, testText);
        if (!test) {
            xsltTransformError(nullptr, style, inst,
                               "%s : could not compile test expression '%s'\n", "xslPreElemDie",
                               testText);
            style->errors++;
            xmlFree(testText);
            return nullptr;
        }
        xmlFree(testText);
    }
    auto* die = static_cast<die_precomp*>(xmlMalloc(sizeof(die_precomp)));
    if (!die) {
        xsltTransformError(nullptr, style, inst, "%s: xmlMalloc failed\n", "xslPreElemDie");
        if (test)
            xmlXPathFreeCompExpr(test);
        return nullptr;
    }
    std::memset(die, 0, sizeof *die);
    die->test = test;
    if (test) {
        die->nsList = xmlGetNsList(inst->doc, inst);
        while (die->nsList && die->nsList[die->nsNr]) ++die->nsNr;
    }
    // Links the record into the stylesheet, which frees it.
    xsltInitElemPreComp(&die->comp, style, inst, function ? function : xslElemDie,
                        free_die_precomp);
    return &die->comp;
}

namespace {

// True when the element's test holds at node (or there is none, or it
// cannot be evaluated).
bool die_test_holds(xsltTransformContext* ctxt, xmlNode* node, const die_precomp* die) {
    if (!die || !die->test)
        return true;
    xmlXPathContext* xpath = ctxt->xpathCtxt;
    xmlNs** namespaces = xpath->namespaces;
    const int nsNr = xpath->nsNr;
    const int size = xpath->contextSize;
    const int position = xpath->proximityPosition;
    xpath->node = node;
    xpath->namespaces = die->nsList;
    xpath->nsNr = die->nsNr;
    xmlXPathObject* result = xmlXPathCompiledEval(die->test, xpath);
    xpath->namespaces = namespaces;
    xpath->nsNr = nsNr;
    xpath->contextSize = size;
    xpath->proximityPosition = position;
    if (!result)
        return true;
    const bool holds = xmlXPathCastToBoolean(result) != 0;
    xmlXPathFreeObject(result);
    return holds;
}

}  // namespace

// Stops the transformation when the test holds: the report, the template
// listing and the message in the log, state stopped.
void xslElemDie(xsltTransformContext* ctxt, xmlNode* node, xmlNode* inst, xsltElemPreComp* comp) {
    if (!inst)
        return;
    const char* prefix = inst->ns && inst->ns->prefix ? from_xml(inst->ns->prefix) : "";
    const char* name = from_xml(inst->name);
    const char* missing = !ctxt           ? "no transformation context"
                          : !node         ? "no current node"
                          : !ctxt->insert ? "no insertion point"
                                          : nullptr;
    if (missing) {
        xsltTransformError(ctxt, nullptr, inst, "%s:%s : %s\n", prefix, name, missing);
        return;
    }
    xmlChar* message = xsltEvalTemplateString(ctxt, node, inst);
    if (die_test_holds(ctxt, node, reinterpret_cast<const die_precomp*>(comp))) {
        xsltTransformError(ctxt, nullptr, inst, "%s:%s : XSL transformation stops\n", prefix, name);
        std::string listing = template_listing(ctxt);
        if (!listing.empty()) {
            listing.pop_back();
            KXCP_ERROR() << listing << std::endl;
        }
        if (message)
            KXCP_ERROR() << prefix << ":" << name << " : message:\n"
                         << from_xml(message) << std::endl;
        ctxt->state = XSLT_STATE_STOPPED;
    }
    xmlFree(message);
}

namespace {

_xsltExtEntry entries[] = {
    _xsltExtEntry("node-set", xslNodeSet),
    _xsltExtEntry("backtrace", xslBacktrace, xslFailResult::string),
    _xsltExtEntry("if", xslIf),
    _xsltExtEntry("bitwise-or", xslBitwiseOr, xslFailResult::number),
    _xsltExtEntry("bitwise-and", xslBitwiseAnd, xslFailResult::number),
    _xsltExtEntry("bitwise-xor", xslBitwiseXor, xslFailResult::number),
    _xsltExtEntry("bitwise-not", xslBitwiseNot, xslFailResult::number),
    _xsltExtEntry("die", xslPreElemDie, xslElemDie),
};

}  // namespace
