// Private record layouts of libxml2 and libxslt that the stylesheet copies
// and the store's loads need and the libraries do not publish: the
// dictionary header (xmlDict, dict.c), compiled patterns (xsltCompMatch) and
// their steps (xsltStepOp, pattern.c), compiled XPath expressions
// (xmlXPathCompExpr) and their steps (xmlXPathStepOp, xpath.c), attribute
// value templates (xsltAttrVT, attrvt.c).
//
// They are copied field for field from the exact library versions the
// program is built for, so the build refuses any other version, the sizes
// are checked at compile time, and engine_self_test() (EngineSelfTest.h)
// checks at start-up that the libraries loaded at run time agree: a dict's
// reference count read through the mirror follows xmlDictReference, and a
// compiled pattern reads back as compiled.
//
// Only this header may know these layouts.
#pragma once

#include <cstddef>

#include <libxml/dict.h>
#include <libxml/hash.h>
#include <libxml/tree.h>
#include <libxml/xmlversion.h>
#include <libxml/xpath.h>
#include <libxslt/pattern.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltconfig.h>

#if LIBXML_VERSION != 20914
#error "the stylesheet copies mirror libxml2 2.9.14 (Debian 12) exactly; other versions differ"
#endif
#if LIBXSLT_VERSION != 10135
#error "the stylesheet copies mirror libxslt 1.1.35 (Debian 12) exactly; other versions differ"
#endif

namespace xslpriv {

// libxml2's dictionary record (dict.c: struct _xmlDict).
struct Dict {
    int ref_counter;
    void* dict;  // struct _xmlDictEntry*
    size_t size;
    unsigned int nbElems;
    void* strings;  // xmlDictStringsPtr
    Dict* subdict;
    int seed;
    size_t limit;
};

// The operations of a pattern step (pattern.c: xsltOp).
enum StepKind : int {
    OP_END = 0,
    OP_ROOT,
    OP_ELEM,
    OP_ATTR,
    OP_PARENT,
    OP_ANCESTOR,
    OP_ID,
    OP_KEY,
    OP_NS,
    OP_ALL,
    OP_PI,
    OP_COMMENT,
    OP_TEXT,
    OP_NODE,
    OP_PREDICATE
};

// One step of a compiled pattern (pattern.c: struct _xsltStepOp). The three
// *Extra fields index the transformation context's extras array.
struct StepOp {
    int op;
    xmlChar* value;
    xmlChar* value2;
    xmlChar* value3;
    xmlXPathCompExprPtr comp;
    int previousExtra;
    int indexExtra;
    int lenExtra;
};

// A compiled pattern (pattern.c: struct _xsltCompMatch).
struct CompMatch {
    CompMatch* next;
    float priority;
    const xmlChar* pattern;
    const xmlChar* mode;
    const xmlChar* modeURI;
    xsltTemplatePtr templ;
    xmlNodePtr node;
    int direct;
    int nbStep;
    int maxStep;
    xmlNsPtr* nsList;
    int nsNr;
    StepOp* steps;
};

// The operations of a compiled XPath step that a run writes into
// (xpath.c: xmlXPathOp).
enum XPathOp : int { XPATH_OP_UNION = 7, XPATH_OP_FUNCTION = 13 };

// One step of a compiled XPath expression (xpath.c: struct _xmlXPathStepOp).
// A function call names its function in value4 (its prefix in value5) and
// caches what it resolved in cache (cacheURI: the prefix's namespace).
struct XPathStepOp {
    int op;
    int ch1;
    int ch2;
    int value;
    int value2;
    int value3;
    void* value4;
    void* value5;
    xmlXPathFunction cache;
    void* cacheURI;
};

// A compiled XPath expression (xpath.c: struct _xmlXPathCompExpr, as built
// without DEBUG_EVAL_COUNTS and with XPATH_STREAMING).
struct XPathCompExpr {
    int nbStep;
    int maxStep;
    XPathStepOp* steps;
    int last;
    xmlChar* expr;
    xmlDictPtr dict;
    void* stream;  // xmlPatternPtr
};

// An attribute value template (attrvt.c: struct _xsltAttrVT), on every
// stylesheet's attVTs list. Its segments follow the record: texts and
// compiled XPath expressions by turns, starting with a text when strstart
// is set.
struct AttrVT {
    AttrVT* next;
    int nb_seg;
    int max_seg;
    int strstart;
    xmlNsPtr* nsList;
    int nsNr;
};

static_assert(sizeof(void*) == 8, "the layouts below are those of the 64-bit build");
static_assert(sizeof(AttrVT) == 40, "xsltAttrVT up to its segments");
static_assert(sizeof(Dict) == 64 && offsetof(Dict, ref_counter) == 0, "xmlDict header");
static_assert(sizeof(StepOp) == 56, "xsltStepOp");
static_assert(sizeof(CompMatch) == 96, "xsltCompMatch");
static_assert(sizeof(xsltStylesheet) == 424, "xsltStylesheet");
static_assert(sizeof(XPathStepOp) == 56 && offsetof(XPathStepOp, cache) == 40, "xmlXPathStepOp");
static_assert(sizeof(XPathCompExpr) == 48, "xmlXPathCompExpr");

inline Dict* dict_of(xmlDictPtr dict) {
    return reinterpret_cast<Dict*>(dict);
}
inline CompMatch* match_of(struct _xsltCompMatch* match) {
    return reinterpret_cast<CompMatch*>(match);
}
inline XPathCompExpr* xpath_of(xmlXPathCompExprPtr comp) {
    return reinterpret_cast<XPathCompExpr*>(comp);
}
inline AttrVT* attr_vt_of(void* avt) {
    return static_cast<AttrVT*>(avt);
}
inline void** segments_of(AttrVT* avt) {
    return reinterpret_cast<void**>(avt + 1);
}

// The eight generic pattern lists of a stylesheet record.
constexpr xsltCompMatchPtr xsltStylesheet::*kLists[] = {
    &xsltStylesheet::rootMatch, &xsltStylesheet::keyMatch,    &xsltStylesheet::elemMatch,
    &xsltStylesheet::attrMatch, &xsltStylesheet::parentMatch, &xsltStylesheet::textMatch,
    &xsltStylesheet::piMatch,   &xsltStylesheet::commentMatch};

inline CompMatch*& list_of(xsltStylesheet* style, xsltCompMatchPtr xsltStylesheet::*member) {
    return reinterpret_cast<CompMatch*&>(style->*member);
}

// Calls f with each pattern list of the record's template hash, and the
// name, mode and mode URI it is filed under.
template <class F>
void for_each_hash_list(xsltStylesheet* style, F&& f) {
    if (style->templatesHash == nullptr)
        return;
    xmlHashScanFull(
        style->templatesHash,
        [](void* payload, void* data, const xmlChar* name, const xmlChar* mode,
           const xmlChar* modeURI) {
            (*static_cast<F*>(data))(static_cast<CompMatch*>(payload), name, mode, modeURI);
        },
        &f);
}

// Calls f on every compiled pattern of a stylesheet record: its generic
// lists and its template hash's lists.
template <class F>
void for_each_pattern(xsltStylesheet* style, F&& f) {
    for (auto member : kLists)
        for (CompMatch* m = list_of(style, member); m != nullptr; m = m->next) f(m);
    for_each_hash_list(style, [&](CompMatch* list, const xmlChar*, const xmlChar*, const xmlChar*) {
        for (CompMatch* m = list; m != nullptr; m = m->next) f(m);
    });
}

}  // namespace xslpriv
