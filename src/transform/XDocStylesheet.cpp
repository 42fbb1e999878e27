// The store's pass over a compiled stylesheet tree (see XDocStylesheet.h).
//
// A stylesheet in the store is one tree that every process runs. What a
// run writes into the tree stays in the running process (its private view,
// XDocViews.cpp), but each page it writes costs that process a copy: so
// the load resolves now what a first run would write (named templates,
// core XPath functions), and moves the few records runs still write into
// to the written region of its arena, so that a view copies those pages
// alone. libxslt's and libxml2's private record layouts come from
// LibxsltPrivate.h.
#include "transform/XDocStylesheet.h"

#include <locale.h>

#include <cassert>
#include <cstring>
#include <vector>

#include <libxml/hash.h>
#include <libxml/xpathInternals.h>
#include <libexslt/exslt.h>
#include <libxslt/extensions.h>
#include <libxslt/imports.h>
#include <libxslt/transform.h>

#include "transform/LibxsltPrivate.h"
#include "transform/XDocCache.h"
#include "transform/utils.h"
#include "KXLCore/vLog.h"

namespace xdoc {

namespace {

using xslpriv::CompMatch;
using xslpriv::for_each_pattern;

// Calls f on every stylesheet record of the tree.
template <class F>
void for_each_stylesheet(xsltStylesheet* style, F&& f) {
    for (; style != nullptr; style = style->next) {
        f(style);
        for_each_stylesheet(style->imports, f);
    }
}

// Every stylesheet (each import too) keeps the XPath context it compiled
// its expressions with, whose function table libxml2 makes with 256 slots
// (12 KiB, most of a small stylesheet's memory) for the 28 core functions.
// A table of 64 slots with the same entries serves alike (it grows when
// needed); the large one is freed inside the load, whose whole free pages
// go back.
constexpr int kXPathTableSlots = 64;

void shrink_xpath_table(xsltStylesheet* style) {
    xmlXPathContext* xpath = style->xpathCtxt;
    if (xpath == nullptr || xpath->funcHash == nullptr ||
        xmlHashSize(xpath->funcHash) >= kXPathTableSlots / 2)
        return;
    xmlHashTable* small = xmlHashCreate(kXPathTableSlots);
    bool copied = small != nullptr;
    auto copy = [](void* payload, void* data, const xmlChar* name, const xmlChar* uri,
                   const xmlChar*) {
        auto* into = static_cast<std::pair<xmlHashTable*, bool*>*>(data);
        if (xmlHashAddEntry2(into->first, name, uri, payload) != 0)
            *into->second = false;
    };
    std::pair<xmlHashTable*, bool*> into{small, &copied};
    if (small != nullptr)
        xmlHashScanFull(xpath->funcHash, copy, &into);
    if (copied && xmlHashSize(small) == xmlHashSize(xpath->funcHash)) {
        xmlHashFree(xpath->funcHash, nullptr);
        xpath->funcHash = small;
    } else if (small != nullptr) {
        xmlHashFree(small, nullptr);
    }
}

// Caches in the XPath expression's unprefixed function calls the core
// function each names, as libxml2 does at the call's first run: the
// function, and no namespace (libxml2 leaves cacheURI unset in the steps
// an expression grows by; a run sets both, and so does this). Answers
// whether a run still writes into the steps: a call left unresolved caches
// its function (a prefixed one: the prefix is the run's to resolve), a
// union read for its first or last node swaps its operands by what they
// cost.
bool resolve_calls(xmlXPathCompExpr* expression, xmlXPathContext* xpath) {
    xslpriv::XPathCompExpr* compiled = xslpriv::xpath_of(expression);
    if (compiled == nullptr || compiled->steps == nullptr)
        return false;
    bool written = false;
    for (int i = 0; i < compiled->nbStep; ++i) {
        xslpriv::XPathStepOp& step = compiled->steps[i];
        if (step.op == xslpriv::XPATH_OP_UNION) {
            written = true;
            continue;
        }
        if (step.op != xslpriv::XPATH_OP_FUNCTION || step.cache != nullptr)
            continue;
        xmlXPathFunction function =
            step.value5 == nullptr
                ? xmlXPathFunctionLookup(xpath, static_cast<const xmlChar*>(step.value4))
                : nullptr;
        if (function == nullptr) {
            written = true;  // the run resolves it, or reports it
            continue;
        }
        step.cache = function;
        step.cacheURI = nullptr;
    }
    return written;
}

// Calls f on the predicates of each compiled pattern of a list.
template <class F>
void for_each_pattern_expression(const CompMatch* list, F&& f) {
    for (; list != nullptr; list = list->next)
        for (int i = 0; i < list->nbStep; ++i) f(list->steps[i].comp);
}

// Where a load places its blocks, by their size (place_load_blocks). A
// run writes into few of a compiled stylesheet's records, and a private
// view of the document covers what it may write: stylesheet records and
// extension elements' plain records are written ones; instruction and
// template records and the step arrays of compiled XPath expressions
// (libxml2 allocates 10 steps of 56 bytes and doubles them as an expression
// grows) are undecided until the load has seen its whole tree
// (prepare_for_store): most of them are never written. A block of
// another kind that happens to have such a size merely lies apart too.
bool g_toWritten = false;  // prepare_for_store is moving a block

xdoc::Placement place_by_size(std::size_t n) {
    constexpr std::size_t kXPathStep = sizeof(xslpriv::XPathStepOp);
    constexpr std::size_t kFirstSteps = 10 * kXPathStep;
    if (g_toWritten || n == sizeof(xsltElemPreComp) || n == sizeof(xsltStylesheet))
        return xdoc::Placement::written;
    const std::size_t doublings = n / kFirstSteps;
    if (n == sizeof(xsltStylePreComp) || n == sizeof(xsltTemplate) ||
        (n % kFirstSteps == 0 && doublings != 0 && (doublings & (doublings - 1)) == 0))
        return xdoc::Placement::undecided;
    return xdoc::Placement::plain;
}

// A copy of the n bytes at block in the written region; null when memory
// ran out.
void* copy_to_written(const void* block, std::size_t n) {
    g_toWritten = true;
    void* copy = xmlMalloc(n);
    g_toWritten = false;
    if (copy != nullptr)
        std::memcpy(copy, block, n);
    return copy;
}

// Moves the steps of an expression to the written region, the steps in use
// alone (a compiled expression takes no step more); false when they cannot
// move.
bool move_steps(xmlXPathCompExpr* e) {
    xslpriv::XPathCompExpr* expression = xslpriv::xpath_of(e);
    assert(expression->nbStep > 0 && expression->nbStep <= expression->maxStep);
    const std::size_t n =
        sizeof(xslpriv::XPathStepOp) * static_cast<std::size_t>(expression->nbStep);
    auto* steps = static_cast<xslpriv::XPathStepOp*>(copy_to_written(expression->steps, n));
    if (steps == nullptr)
        return false;
    xmlFree(expression->steps);
    expression->steps = steps;
    expression->maxStep = expression->nbStep;
    return true;
}

// Whether a run writes into the instruction's record: xsl:sort keeps its
// evaluated attributes there while it sorts, xsl:number its instruction,
// xsl:document may keep its file, a call whose template the load did not
// find looks for it again.
bool written_by_runs(const xsltStylePreComp* comp) {
    switch (comp->type) {
        case XSLT_FUNC_SORT:
        case XSLT_FUNC_NUMBER:
        case XSLT_FUNC_DOCUMENT:
            return true;
        case XSLT_FUNC_CALLTEMPLATE:
            return comp->templ == nullptr;
        default:
            return false;
    }
}

// Moves an instruction record that runs write into to the written region:
// its list's link and its instruction's psvi are all that names it. False
// when it cannot move.
bool move_instruction(xsltElemPreComp** link) {
    auto* comp = reinterpret_cast<xsltStylePreComp*>(*link);
    // (libxslt leaves xsl:number's inst unset: its numdata names it.)
    xmlNode* inst = comp->type == XSLT_FUNC_NUMBER ? comp->numdata.node : comp->inst;
    if (inst == nullptr || inst->psvi != comp)
        return false;
    auto* moved = static_cast<xsltElemPreComp*>(copy_to_written(comp, sizeof(xsltStylePreComp)));
    if (moved == nullptr)
        return false;
    inst->psvi = moved;
    *link = moved;
    xmlFree(comp);
    return true;
}

// xsl:sort with a literal lang holds a locale libxslt made with the C
// library's memory, private to the compiling process: it goes, and the
// sort compares plainly (a lang given as an attribute value template is
// evaluated at each run, in the running process, and keeps its collation).
void drop_sort_locale(xsltStylePreComp* comp) {
    if (comp->locale == static_cast<xsltLocale>(0))
        return;
    // libxslt's locales are the C library's (xsltFreeLocale is freelocale;
    // its header declares it without C linkage).
    freelocale(static_cast<locale_t>(comp->locale));
    comp->locale = static_cast<xsltLocale>(0);
}

// The load's pass over a compiled tree (prepare_for_store).
struct store_pass {
    explicit store_pass(xsltTransformContext* ctxt) : context(ctxt) {}

    xsltTransformContext* context;
    bool placed = true;  // every record runs write into lies in the written region
    // The tree's expressions, resolved after the walk: their records and
    // steps lie all over the load, and a look ahead in a list fetches them
    // while the pass works on the ones before.
    std::vector<xmlXPathCompExpr*> expressions;
};

void prepare_expression(store_pass& pass, xmlXPathCompExpr* expression) {
    if (expression != nullptr)
        pass.expressions.push_back(expression);
}

// Resolves the calls of every expression the walk found and moves the
// steps of those runs still write into.
void prepare_expressions(store_pass& pass) {
    constexpr std::size_t kAhead = 8;  // records fetched this far ahead, steps half as far
    const std::vector<xmlXPathCompExpr*>& list = pass.expressions;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i + kAhead < list.size())
            __builtin_prefetch(list[i + kAhead]);
        if (i + kAhead / 2 < list.size())
            __builtin_prefetch(xslpriv::xpath_of(list[i + kAhead / 2])->steps);
        if (resolve_calls(list[i], pass.context->xpathCtxt))
            pass.placed = move_steps(list[i]) && pass.placed;
    }
}

void prepare_instruction(store_pass& pass, xsltElemPreComp** link) {
    xsltElemPreComp* element = *link;
    if (element->type == XSLT_FUNC_EXTENSION) {
        // libxslt's plain record keeps nothing; a module's record of its
        // own may keep expressions this pass cannot see.
        pass.placed =
            pass.placed && element->free == reinterpret_cast<xsltElemPreCompDeallocator>(xmlFree);
        return;
    }
    auto* comp = reinterpret_cast<xsltStylePreComp*>(element);
    if (comp->type == XSLT_FUNC_SORT)
        drop_sort_locale(comp);
    if (comp->type == XSLT_FUNC_CALLTEMPLATE && comp->templ == nullptr && comp->name != nullptr)
        comp->templ = xsltFindTemplate(pass.context, comp->name, comp->ns);
    const auto expression = [&](xmlXPathCompExpr* e) { prepare_expression(pass, e); };
    expression(comp->comp);
    if (comp->type == XSLT_FUNC_NUMBER) {
        for_each_pattern_expression(xslpriv::match_of(comp->numdata.countPat), expression);
        for_each_pattern_expression(xslpriv::match_of(comp->numdata.fromPat), expression);
    }
    if (written_by_runs(comp))
        pass.placed = move_instruction(link) && pass.placed;
}

// Prepares a compiled tree for the store, in one walk over its records
// that gathers their expressions and one loop over those (DocBook's 15,000
// instruction records and their steps lie all over the load: the pass
// mostly waits for memory, so both fetch ahead):
//  - resolves now, while the load writes into the store, what a run would
//    otherwise write into the stylesheet where it first meets it: the
//    template each xsl:call-template calls (libxslt keeps the one it found)
//    and the core function each unprefixed XPath call calls (libxml2
//    caches it in the call's step). Every process's run would resolve both
//    alike (a process's copy shares the tree's named templates and
//    imports; the core functions are the libraries', which forked
//    processes share). Prefixed calls and unions are left to the runs: a
//    prefix is resolved in the run's context, and a union's operands move
//    with what they cost. A call whose template or function is not found
//    is left as it was: its run reports it;
//  - moves what runs still write into to the written region: the records
//    of the instructions that write into them, the steps of every
//    expression (the instructions', xsl:number's patterns', the template
//    patterns' predicates, the keys' and the attribute value templates')
//    with a union or an unresolved call;
//  - drops xsl:sort's locales (drop_sort_locale).
// pass.placed is false when a record could not move, or when an extension
// element keeps a record of its own.
void prepare_for_store(store_pass& pass, xsltStylesheet* style) {
    const auto expression = [&](xmlXPathCompExpr* e) { prepare_expression(pass, e); };
    for_each_stylesheet(style, [&](xsltStylesheet* s) {
        for (xsltElemPreComp** link = &s->preComps; *link != nullptr; link = &(*link)->next) {
            // The next record's first line and the one with its expression
            // come while this one is prepared (a prefetch past a smaller
            // record, an extension element's, reads nothing and cannot fault).
            if (auto* next = reinterpret_cast<xsltStylePreComp*>((*link)->next)) {
                __builtin_prefetch(next);
                __builtin_prefetch(&next->comp);
            }
            prepare_instruction(pass, link);
        }
        for_each_pattern(s, [&](CompMatch* m) { for_each_pattern_expression(m, expression); });
        for (auto* key = static_cast<xsltKeyDef*>(s->keys); key != nullptr; key = key->next) {
            expression(key->comp);
            expression(key->usecomp);
        }
        for (xslpriv::AttrVT* avt = xslpriv::attr_vt_of(s->attVTs); avt != nullptr;
             avt = avt->next) {
            void** segments = xslpriv::segments_of(avt);
            for (int i = avt->strstart != 0 ? 1 : 0; i < avt->nb_seg; i += 2)
                expression(static_cast<xmlXPathCompExpr*>(segments[i]));
        }
    });
    prepare_expressions(pass);
}

// Builds now, while the shared-allocation flag is set, what libxslt would
// build into the stylesheet during its first transformation: the data of
// the EXSLT functions module and of every module the tree uses (the
// context's set-up asks for them); then prepares the tree for the store
// (prepare_for_store), *placed telling whether every record runs write
// into now lies in the written region. False when no context can be made.
bool warm_up(xsltStylesheet* style, bool* placed) {
    if (xsltStyleGetExtData(style, BAD_CAST EXSLT_FUNCTIONS_NAMESPACE) == nullptr)
        KXCP_FAILED("xsltStyleGetExtData");
    xmlDoc* empty = xmlNewDoc(BAD_CAST "1.0");
    xsltTransformContext* context =
        empty != nullptr ? xsltNewTransformContext(style, empty) : nullptr;
    if (context == nullptr) {
        xmlFreeDoc(empty);
        KXCP_FAILED("xsltNewTransformContext");
        return false;
    }
    store_pass pass{context};
    prepare_for_store(pass, style);
    *placed = pass.placed;
    xsltFreeTransformContext(context);
    xmlFreeDoc(empty);
    return true;
}

}  // namespace

Placement place_stylesheet_block(std::size_t n) {
    return place_by_size(n);
}

void shrink_xpath_tables(xsltStylesheet* style) {
    for_each_stylesheet(style, shrink_xpath_table);
}

bool prepare_stylesheet_for_store(xsltStylesheet* style, bool* placed) {
    return warm_up(style, placed);
}

}  // namespace xdoc
