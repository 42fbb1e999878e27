// The start-up check of the mirrored library layouts (see EngineSelfTest.h).
//
// Each check reads through the mirror what the library itself has just set
// up through its public interface; a mismatch means the mirror no longer
// describes the loaded library and copying a stylesheet would corrupt it.
#include "transform/EngineSelfTest.h"

#include <cstring>
#include <memory>
#include <vector>

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <libxslt/pattern.h>
#include <libxslt/xslt.h>

#include "transform/LibxsltPrivate.h"
#include "KXLCore/vLog.h"
#include "KXAXML/XmlTree.h"

namespace {

// Runs five independent checks in a fixed order and turns the first failure into a log line and a
// return of -1. Each check returns null when all it reads agrees, or a constant text naming what
// did not. Apart from the version check, each builds its own small library object, reads it back
// through the mirror structs and compares it with values worked out by hand for that input. The
// checks share no state, and the deleters here release what a check has built on its early returns
// as well.
struct dict_free {
    void operator()(xmlDict* d) const { xmlDictFree(d); }
};
struct style_free {
    void operator()(xsltStylesheet* s) const { xsltFreeStylesheet(s); }
};
struct match_free {
    void operator()(xsltCompMatch* m) const { xsltFreeCompMatchList(m); }
};

// The parser's version is compared as a whole string, so "20914" followed by any suffix is refused
// too. The libxslt number is compared with the one in the headers this file was compiled against.
const char* check_versions() {
    if (xmlParserVersion == nullptr || std::strcmp(xmlParserVersion, "20914") != 0)
        return "libxml2 at run time is not 2.9.14";
    if (xsltLibxsltVersion != LIBXSLT_VERSION)
        return "libxslt at run time is not 1.1.35";
    return nullptr;
}

const char* check_dict() {
    std::unique_ptr<xmlDict, dict_free> dict(xmlDictCreate());
    if (!dict)
        return "xmlDictCreate has failed";
    // The mirror is a view of the same object, not a copy, so later reads through it see what the
    // library changes.
    const xslpriv::Dict* mirror = xslpriv::dict_of(dict.get());
    if (mirror->ref_counter != 1)
        return "a new dictionary's count does not read 1";
    if (xmlDictReference(dict.get()) != 0)
        return "xmlDictReference has failed";
    // Saved before the release below, which takes the count back from 2 to 1. Releasing before the
    // test keeps the early return from leaking a reference; the last one belongs to the
    // unique_ptr.
    const int after = mirror->ref_counter;
    xmlDictFree(dict.get());  // the reference taken above
    if (after != 2)
        return "xmlDictReference does not raise the count to 2";
    if (mirror->subdict != nullptr)
        return "a new dictionary has a parent";
    return nullptr;
}

// "a/b[2]" compiles to the steps ELEM b, PREDICATE 2, PARENT, ELEM a, END
// (libxslt reverses the path), each with three extras slots of its own.
const char* check_pattern() {
    // Declared before the stylesheet and the pattern, so it is destroyed after both.
    XmlDocPtr doc(xmlNewDoc(BAD_CAST "1.0"));
    if (!doc)
        return "xmlNewDoc has failed";
    xmlNode* root = xmlNewDocNode(doc.get(), nullptr, BAD_CAST "r", nullptr);
    xmlDocSetRootElement(doc.get(), root);
    std::unique_ptr<xsltStylesheet, style_free> style(xsltNewStylesheet());
    if (!style)
        return "xsltNewStylesheet has failed";
    // Compiling the pattern raises this counter, so the starting value is needed to tell the
    // pattern's own slots from earlier ones.
    const int extrasBefore = style->extrasNr;
    std::unique_ptr<xsltCompMatch, match_free> comp(
        xsltCompilePattern(BAD_CAST "a/b[2]", doc.get(), root, style.get(), nullptr));
    if (!comp)
        return "xsltCompilePattern has failed";
    const xslpriv::CompMatch* m = xslpriv::match_of(comp.get());
    if (m->next != nullptr || m->pattern == nullptr ||
        std::strcmp(reinterpret_cast<const char*>(m->pattern), "a/b[2]") != 0)
        return "a compiled pattern's text does not read back";
    // Exactly five steps must be present before s[0] to s[4] may be read below.
    if (m->nbStep != 5 || m->maxStep < m->nbStep || m->steps == nullptr)
        return "a compiled pattern's steps do not read back";
    const xslpriv::StepOp* s = m->steps;
    if (s[0].op != xslpriv::OP_ELEM || s[1].op != xslpriv::OP_PREDICATE ||
        s[2].op != xslpriv::OP_PARENT || s[3].op != xslpriv::OP_ELEM || s[4].op != xslpriv::OP_END)
        return "a compiled pattern's step kinds do not read back";
    auto is = [](const xmlChar* value, const char* text) {
        return value != nullptr && std::strcmp(reinterpret_cast<const char*>(value), text) == 0;
    };
    if (!is(s[0].value, "b") || !is(s[1].value, "2") || s[1].comp == nullptr ||
        !is(s[3].value, "a"))
        return "a compiled pattern's step names do not read back";
    // Every step took three fresh extras slots of the stylesheet.
    if (style->extrasNr != extrasBefore + 3 * m->nbStep)
        return "a compiled pattern's extras count does not match";
    // Sized by the stylesheet's whole count, so that a slot index can be used directly, without
    // subtracting extrasBefore.
    std::vector<bool> seen(static_cast<size_t>(style->extrasNr), false);
    for (int i = 0; i < m->nbStep; ++i) {
        for (const int index : {s[i].previousExtra, s[i].indexExtra, s[i].lenExtra}) {
            // The range is tested first, so a bad index never reaches the vector. Five steps with
            // three slots give 15 indices for 15 new slots; with no repeats, each slot is used
            // exactly once. Starting from 0, they would be 0 to 14 in some order.
            if (index < extrasBefore || index >= style->extrasNr || seen[index])
                return "a compiled pattern's extras indices do not read back";
            seen[index] = true;
        }
    }
    return nullptr;
}

// "x[count(z) = 0] | y" compiles to a union whose first operand calls count
// in a predicate, with nothing cached until a run resolves it; a run on
// <r><x/></r> calls it (once, silently) and caches count's function.
const char* check_xpath() {
    std::unique_ptr<xmlXPathCompExpr, XmlFreeWith<xmlXPathFreeCompExpr>> comp(
        xmlXPathCompile(BAD_CAST "x[count(z) = 0] | y"));
    if (!comp)
        return "xmlXPathCompile has failed";
    const xslpriv::XPathCompExpr* c = xslpriv::xpath_of(comp.get());
    // These bounds must hold before the loop below trusts nbStep to walk the steps.
    if (c->nbStep < 3 || c->nbStep > c->maxStep || c->steps == nullptr || c->last < 0 ||
        c->last >= c->nbStep)
        return "a compiled expression's steps do not read back";
    const xslpriv::XPathStepOp* call = nullptr;
    int unions = 0;
    for (int i = 0; i < c->nbStep; ++i) {
        if (c->steps[i].op == xslpriv::XPATH_OP_FUNCTION)
            call = &c->steps[i];
        unions += c->steps[i].op == xslpriv::XPATH_OP_UNION;
    }
    if (unions != 1)
        return "a compiled expression's union does not read back";
    // The value of 1 is the argument count of count(z). The cache has to be empty here, or the
    // comparison after the run would not show that the run filled it.
    if (call == nullptr || call->value != 1 || call->value5 != nullptr || call->cache != nullptr ||
        call->value4 == nullptr ||
        std::strcmp(static_cast<const char*>(call->value4), "count") != 0)
        return "a compiled expression's function call does not read back";
    XmlDocPtr doc(xmlReadMemory("<r><x/></r>", 11, "self-test.xml", nullptr, XML_PARSE_NONET));
    if (!doc)
        return "xmlReadMemory has failed";
    XmlXPathContextPtr context(xmlXPathNewContext(doc.get()));
    if (!context)
        return "xmlXPathNewContext has failed";
    // The path x is relative, so it must start at r; from the document node it would find nothing.
    context->node = xmlDocGetRootElement(doc.get());
    const XmlXPathObjectPtr found(xmlXPathCompiledEval(comp.get(), context.get()));
    // The x element has no z child, so count(z) = 0 holds and x is kept; there is no y, which
    // leaves one node in the union.
    if (!found || found->type != XPATH_NODESET || xmlXPathNodeSetGetLength(found->nodesetval) != 1)
        return "a compiled expression does not run as compiled";
    // The pointer found before the run still leads into the steps owned by comp, where the run
    // stores the function.
    if (call->cache != xmlXPathFunctionLookup(context.get(), BAD_CAST "count"))
        return "a run does not cache the function it called where the mirror reads it";
    return nullptr;
}

// A literal result attribute "x{1+2}y{count(/)}" compiles to one attribute
// value template, the attribute's psvi: the texts "x" and "y" and two
// compiled expressions by turns, a text first.
const char* check_attr_vt() {
    static const char kStyle[] =
        "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
        "<xsl:template match='/'><r a='x{1+2}y{count(/)}'/></xsl:template></xsl:stylesheet>";
    // Held as a raw pointer because a successfully parsed stylesheet takes the document over and
    // frees it with itself. Only when parsing fails must it be freed here.
    xmlDoc* doc =
        xmlReadMemory(kStyle, sizeof kStyle - 1, "self-test.xsl", nullptr, XML_PARSE_NONET);
    if (doc == nullptr)
        return "xmlReadMemory has failed";
    std::unique_ptr<xsltStylesheet, style_free> style(xsltParseStylesheetDoc(doc));
    if (!style) {
        xmlFreeDoc(doc);
        return "xsltParseStylesheetDoc has failed";
    }
    xslpriv::AttrVT* avt = xslpriv::attr_vt_of(style->attVTs);
    const xmlNode* element = style->templates != nullptr ? style->templates->content : nullptr;
    const xmlAttr* attribute = element != nullptr ? element->properties : nullptr;
    // The same object must be reached by two ways, from the stylesheet's list and from the
    // attribute in the template's body. The list must hold just this one.
    if (avt == nullptr || avt->next != nullptr || attribute == nullptr || attribute->psvi != avt)
        return "a compiled attribute value template is not where the mirror reads it";
    void** segments = xslpriv::segments_of(avt);
    auto is = [](const void* text, const char* expected) {
        return text != nullptr && std::strcmp(static_cast<const char*>(text), expected) == 0;
    };
    // The count is tested before any segment is read. The four segments are "x", 1+2, "y" and
    // count(/), and strstart is 1 because a text comes first.
    if (avt->nb_seg != 4 || avt->max_seg < avt->nb_seg || avt->strstart != 1 ||
        !is(segments[0], "x") || !is(segments[2], "y"))
        return "a compiled attribute value template's texts do not read back";
    // With a text at index 0, the expressions take the odd places.
    for (int i : {1, 3}) {
        const xslpriv::XPathCompExpr* c =
            xslpriv::xpath_of(static_cast<xmlXPathCompExprPtr>(segments[i]));
        if (c == nullptr || c->nbStep < 1 || c->nbStep > c->maxStep || c->steps == nullptr)
            return "a compiled attribute value template's expressions do not read back";
    }
    return nullptr;
}

}  // namespace

// Returns 0 when every check passes and -1 at the first failure. The versions come first, so that
// no mirror is read on a library whose version has already been refused.
int engine_self_test() {
    for (const auto check :
         {check_versions, check_dict, check_pattern, check_xpath, check_attr_vt}) {
        if (const char* failure = check()) {
            KXCP_ERROR() << "engine self-test has failed: " << failure << "." << std::endl;
            return -1;
        }
    }
    return 0;
}
