// Stylesheet compilation, qy:include and per-process copies (see
// XSLTransformation.h). What a load into the shared store does to a
// compiled tree before it is published is XDocStylesheet.cpp's.
//
// qy:include. While libxslt compiles a stylesheet document, the document's
// _private holds the include handler of the load in progress; an include
// element found in a document without one does nothing. The process-local
// handler reads the file, compiles it as an import of the including
// stylesheet and puts it first in that stylesheet's import chain. A file
// included a second time within one load is skipped; one that includes the
// top stylesheet's own file is an error.
//
// libxslt gives every positional pattern step three slots of the
// transformation's extras array. For an xsl:import of the top stylesheet it
// shifts the imported tree's template-hash patterns past the top's slots and
// adds the imported counts to the top's extrasNr; an included stylesheet
// gets the same treatment here, so it is counted like an import.
//
// Copies. The merged pattern lists of a copy must select what libxslt's
// own lookup selects: libxslt tries the stylesheets in import order
// (xsltNextImport: highest import precedence first) and takes the best match
// of the first stylesheet that has one, by priority and then by libxslt's
// list order. A copy concatenates the lists of the whole tree in that order
// and gives every copied pattern a priority that is its rank in
// (precedence, priority): libxslt's comparisons on the merged lists then
// answer exactly what its walk over the tree answers. The original patterns
// stay untouched (apply-imports still walks them), and the copied patterns
// get extras slots of their own above every slot of the tree.
#include "transform/XSLTransformation.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <libxml/hash.h>
#include <libxml/uri.h>
#include <libxslt/documents.h>
#include <libxslt/extensions.h>
#include <libxslt/imports.h>
#include <libxslt/pattern.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltutils.h>

#include "transform/KXAMsgDocument.h"
#include "transform/LibxsltPrivate.h"
#include "transform/XDocCache.h"
#include "transform/XDocStylesheet.h"
#include "transform/utils.h"
#include "KXLCore/vLog.h"

namespace {

// --- qy:include ------------------------------------------------------------------------------

typedef std::function<void(xsltStylesheet*, const std::string&)> preprocess_functor;

// Options of included files: entities, DTD and its attributes, no CDATA.
constexpr int kIncludeParseOptions =
    XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR | XML_PARSE_NOCDATA;

std::string include_href_path(xsltStylesheet* style, xmlNode* element) {
    const xmlChar* ns = element->ns != nullptr ? element->ns->href : nullptr;
    xmlChar* href = xsltGetNsProp(element, BAD_CAST "href", ns);
    if (href == nullptr)
        throw std::runtime_error("missing href attribute");
    const std::string text(reinterpret_cast<const char*>(href));
    xmlChar* base = xmlNodeGetBase(style->doc, element);
    xmlChar* uri = xmlBuildURI(href, base);
    xmlFree(base);
    xmlFree(href);
    if (uri == nullptr)
        throw std::runtime_error("invalid URI reference " + text);
    std::string path;
    const int rc = resolve_xsl_path(reinterpret_cast<const char*>(uri), path);
    xmlFree(uri);
    if (rc != 0)
        throw std::runtime_error("cannot get external xsl entity path");
    return path;
}

// libxslt's renumbering of an imported tree (imports.c), applied to a
// stylesheet brought in by qy:include.
void count_as_import(xsltStylesheet* master, xsltStylesheet* imported) {
    if (imported->templatesHash != nullptr)
        xmlHashScan(imported->templatesHash, xsltNormalizeCompSteps, master);
    master->extrasNr += imported->extrasNr;
    for (xsltStylesheet* sub = imported->imports; sub != nullptr; sub = sub->next)
        count_as_import(master, sub);
}

void check_import_recursion(xsltStylesheet* style, const std::string& path) {
    for (xsltStylesheet* s = style; s != nullptr && s->doc != nullptr; s = s->parent)
        if (s->doc->URL != nullptr && path == reinterpret_cast<const char*>(s->doc->URL))
            throw std::runtime_error("recursion detected on imported URL " + path);
}

void local_include(std::set<std::string>& seen, xsltStylesheet* style, const std::string& path) {
    if (seen.count(path) != 0)
        return;
    check_import_recursion(style, path);
    xmlDoc* doc = xsltDocDefaultLoader(BAD_CAST path.c_str(), style->dict, kIncludeParseOptions,
                                       style, XSLT_LOAD_STYLESHEET);
    if (doc == nullptr)
        throw std::runtime_error("unable to load " + path);
    seen.insert(path);
    doc->_private = style->doc->_private;
    xsltStylesheet* included = xsltParseStylesheetImportedDoc(doc, style);
    if (included == nullptr) {
        seen.erase(path);
        doc->_private = nullptr;
        xmlFreeDoc(doc);
        throw std::runtime_error("cannot parse stylesheet");
    }
    doc->_private = nullptr;
    included->next = style->imports;
    style->imports = included;
    if (style->parent == nullptr)
        count_as_import(style, included);
}

// --- copies ----------------------------------------------------------------------------------

using xslpriv::CompMatch;
using xslpriv::for_each_hash_list;
using xslpriv::for_each_pattern;
using xslpriv::kLists;
using xslpriv::list_of;
using xslpriv::StepOp;

// The stylesheets of a tree in libxslt's lookup order.
std::vector<xsltStylesheet*> lookup_order(xsltStylesheet* top) {
    std::vector<xsltStylesheet*> order;
    for (xsltStylesheet* s = top; s != nullptr; s = xsltNextImport(s)) order.push_back(s);
    return order;
}

// What a copy is built from: the tree's order, the rank of every
// (stylesheet, priority) and the first free extras slot.
struct copy_plan {
    std::vector<xsltStylesheet*> order;
    std::vector<std::map<float, float>> ranks;  // per stylesheet: priority -> rank
    int nextExtra = 0;
};

copy_plan plan_copy(xsltStylesheet* top) {
    copy_plan plan;
    plan.order = lookup_order(top);
    std::vector<std::set<float, std::greater<float>>> priorities(plan.order.size());
    size_t distinct = 0;
    int highest = top->extrasNr;
    for (size_t k = 0; k < plan.order.size(); ++k) {
        xsltStylesheet* s = plan.order[k];
        highest = std::max(highest, s->extrasNr);
        for_each_pattern(s, [&](CompMatch* m) {
            priorities[k].insert(m->priority);
            for (int i = 0; i < m->nbStep; ++i)
                highest = std::max({highest, m->steps[i].previousExtra + 1,
                                    m->steps[i].indexExtra + 1, m->steps[i].lenExtra + 1});
        });
        distinct += priorities[k].size();
    }
    // Ranks count down from the number of (stylesheet, priority) pairs, so
    // every pattern of an earlier stylesheet outranks every later one.
    float rank = static_cast<float>(distinct);
    plan.ranks.resize(plan.order.size());
    for (size_t k = 0; k < plan.order.size(); ++k)
        for (const float p : priorities[k]) plan.ranks[k][p] = rank--;
    plan.nextExtra = highest;
    return plan;
}

CompMatch* copy_match(const CompMatch* from, float priority, int& nextExtra) {
    auto* m = static_cast<CompMatch*>(xmlMalloc(sizeof(CompMatch)));
    if (m == nullptr)
        return nullptr;
    std::memcpy(m, from, sizeof(CompMatch));
    m->next = nullptr;
    m->priority = priority;
    m->maxStep = m->nbStep;
    m->steps = nullptr;
    if (from->nbStep > 0) {
        m->steps = static_cast<StepOp*>(xmlMalloc(sizeof(StepOp) * from->nbStep));
        if (m->steps == nullptr) {
            xmlFree(m);
            return nullptr;
        }
        std::memcpy(m->steps, from->steps, sizeof(StepOp) * from->nbStep);
        for (int i = 0; i < m->nbStep; ++i) {
            m->steps[i].previousExtra = nextExtra++;
            m->steps[i].indexExtra = nextExtra++;
            m->steps[i].lenExtra = nextExtra++;
        }
    }
    return m;
}

void free_match(CompMatch* m) {
    xmlFree(m->steps);
    xmlFree(m);
}

void free_match_list(CompMatch* list) {
    while (list != nullptr) {
        CompMatch* next = list->next;
        free_match(list);
        list = next;
    }
}

// Appends copies of list (in its order) at *tail; false when memory ran out.
bool append_copies(CompMatch**& tail, const CompMatch* list, const std::map<float, float>& ranks,
                   int& nextExtra) {
    for (const CompMatch* m = list; m != nullptr; m = m->next) {
        CompMatch* copy = copy_match(m, ranks.at(m->priority), nextExtra);
        if (copy == nullptr)
            return false;
        *tail = copy;
        tail = &copy->next;
    }
    return true;
}

// A key of libxslt's template hash: name, mode and mode URI, each null or
// a string, compared by content (each stylesheet's hash keeps copies).
struct hash_key {
    const xmlChar* name;
    const xmlChar* mode;
    const xmlChar* modeURI;

    bool operator==(const hash_key& other) const {
        return xmlStrEqual(name, other.name) && xmlStrEqual(mode, other.mode) &&
               xmlStrEqual(modeURI, other.modeURI);
    }
};

struct hash_key_hash {
    std::size_t operator()(const hash_key& key) const {
        const auto text = [](const xmlChar* s) {
            return s != nullptr ? std::hash<std::string_view>()(reinterpret_cast<const char*>(s))
                                : std::size_t{0x9e3779b9};
        };
        return text(key.name) ^ (text(key.mode) * 31) ^ (text(key.modeURI) * 1031);
    }
};

// One merged template-hash list under construction: its head and end.
struct merged_list {
    CompMatch* head = nullptr;
    CompMatch** tail = &head;
};

// Replaces the copy's lists and hash by merged copies of the whole tree's.
bool flatten_imports(xsltStylesheet* copy, const copy_plan& plan) {
    int nextExtra = plan.nextExtra;
    bool ok = true;
    for (auto member : kLists) {
        CompMatch* head = nullptr;
        CompMatch** tail = &head;
        for (size_t k = 0; k < plan.order.size() && ok; ++k)
            ok = append_copies(tail, list_of(plan.order[k], member), plan.ranks[k], nextExtra);
        list_of(copy, member) = head;
    }
    copy->templatesHash = nullptr;
    // The hash: one list per (name, mode, mode URI) across the tree, in the
    // tree's order. The merged lists are finished before they go into the
    // hash; their keys are the tree's own hash keys, which outlive this.
    std::unordered_map<hash_key, merged_list, hash_key_hash> merged;
    std::vector<std::pair<const hash_key*, merged_list*>> keys;
    for (size_t k = 0; k < plan.order.size() && ok; ++k) {
        for_each_hash_list(plan.order[k], [&](CompMatch* list, const xmlChar* name,
                                              const xmlChar* mode, const xmlChar* modeURI) {
            auto [it, fresh] = merged.try_emplace(hash_key{name, mode, modeURI});
            if (fresh) {
                it->second.tail = &it->second.head;
                keys.emplace_back(&it->first, &it->second);
            }
            ok = ok && append_copies(it->second.tail, list, plan.ranks[k], nextExtra);
        });
    }
    if (!merged.empty()) {
        xmlHashTablePtr hash = xmlHashCreate(static_cast<int>(merged.size()));
        ok = ok && hash != nullptr;
        copy->templatesHash = hash;
        for (auto [key, list] : keys) {
            if (!ok ||
                xmlHashAddEntry3(hash, key->name, key->mode, key->modeURI, list->head) != 0) {
                free_match_list(list->head);
                ok = false;
            }
            list->head = nullptr;
        }
    }
    copy->extrasNr = nextExtra;
    return ok;
}

}  // namespace

// --- copies: public ------------------------------------------------------------------------------

namespace {

// The model copy a stylesheet of the store carries in its _private (made by
// its load, in the store; its _private names the stylesheet back), or null.
const xsltStylesheet* model_of(const xsltStylesheet* style) {
    const auto* model =
        style != nullptr ? static_cast<const xsltStylesheet*>(style->_private) : nullptr;
    return model != nullptr && model->_private == style ? model : nullptr;
}

// Whether copy's pattern lists and hash are the model's (not its own).
bool shares_lists(const xsltStylesheet* copy, const xsltStylesheet* model) {
    return model != nullptr && copy != model && copy->templatesHash == model->templatesHash &&
           std::all_of(std::begin(kLists), std::end(kLists),
                       [&](auto member) { return copy->*member == model->*member; });
}

}  // namespace

xsltStylesheet* build_fake_style(xsltStylesheet* style) {
    if (style == nullptr)
        return nullptr;
    auto* copy = static_cast<xsltStylesheet*>(xmlMalloc(sizeof(xsltStylesheet)));
    if (copy == nullptr) {
        KXCP_FAILED("xmlMalloc");
        return nullptr;
    }
    std::memcpy(copy, style, sizeof(xsltStylesheet));
    copy->_private = style;
    if (style->dict != nullptr) {
        auto* header = static_cast<xslpriv::Dict*>(xmlMalloc(sizeof(xslpriv::Dict)));
        if (header == nullptr) {
            xmlFree(copy);
            KXCP_FAILED("xmlMalloc");
            return nullptr;
        }
        std::memcpy(header, style->dict, sizeof(xslpriv::Dict));
        header->ref_counter += 1;
        copy->dict = reinterpret_cast<xmlDictPtr>(header);
    }
    // A stylesheet of the store has its lists merged once, for every
    // process: the copy takes them as they are.
    if (const xsltStylesheet* model = model_of(style)) {
        for (auto member : kLists) copy->*member = model->*member;
        copy->templatesHash = model->templatesHash;
        copy->extrasNr = model->extrasNr;
        return copy;
    }
    if (!flatten_imports(copy, plan_copy(style))) {
        free_fake_style(copy);
        KXCP_FAILED("xmlMalloc");
        return nullptr;
    }
    return copy;
}

void free_fake_style(xsltStylesheet* copy) {
    if (copy != nullptr)
        free_fake_style(copy, static_cast<const xsltStylesheet*>(copy->_private));
}

void free_fake_style(xsltStylesheet* copy, const xsltStylesheet* source) {
    if (copy == nullptr)
        return;
    if (!shares_lists(copy, model_of(source))) {
        for (auto member : kLists) free_match_list(list_of(copy, member));
        if (copy->templatesHash != nullptr)
            xmlHashFree(copy->templatesHash, [](void* payload, const xmlChar*) {
                free_match_list(static_cast<CompMatch*>(payload));
            });
    }
    // Extension data libxslt made for the copy alone (a module that asked
    // for it at run time) goes with the copy.
    if (copy->extInfos != nullptr && (source == nullptr || source->extInfos != copy->extInfos))
        xsltFreeExts(copy);
    xmlFree(copy->dict);
    xmlFree(copy);
}

// --- traits --------------------------------------------------------------------------------------

namespace {

// The compiled file with its includes; null (logged) on failure.
xsltStylesheet* compile_file(const std::string& path) {
    xmlDoc* doc = xmlDocumentTraits::load(path);
    if (doc == nullptr)
        return nullptr;
    std::set<std::string> seen;
    preprocess_functor include = [&seen](xsltStylesheet* style, const std::string& file) {
        local_include(seen, style, file);
    };
    doc->_private = &include;
    errno = 0;
    xsltStylesheet* style = xsltParseStylesheetDoc(doc);
    if (style == nullptr) {
        const int error = errno != 0 ? errno : EINVAL;
        doc->_private = nullptr;
        xmlFreeDoc(doc);
        errno = error;
        KXCP_ERROR() << "failed to parse '" << path << "': %m." << std::endl;
        return nullptr;
    }
    doc->_private = nullptr;
    return style;
}

// The model copy every process's copy takes its merged pattern lists from
// (build_fake_style): made once, with a stylesheet that imports others
// (merging a tree's lists is what costs; a lone stylesheet's copy is
// cheap, and its model would cost the store more than it saves). False
// when memory ran out (logged).
bool attach_model(xsltStylesheet* style) {
    if (style->imports == nullptr)
        return true;
    xsltStylesheet* model = build_fake_style(style);
    if (model == nullptr)
        return false;
    style->_private = model;  // model->_private names style: the pair marks it
    return true;
}

}  // namespace

xsltStylesheet* xslDocumentTraits::do_load(const std::string& path) {
    xsltStylesheet* style = compile_file(path);
    if (style == nullptr)
        return nullptr;
    xsltStylesheet* copy = build_fake_style(style);  // its _private names style
    if (copy == nullptr)
        xsltFreeStylesheet(style);
    return copy;
}

xsltStylesheet* xslDocumentTraits::load(const std::string& path) {
    xsltStylesheet* style = do_load(path);
    xmlResetLastError();
    return style;
}

xsltStylesheet* xslDocumentTraits::do_parse(const std::string& text) {
    xmlDoc* doc = xmlDocumentTraits::parse(text);
    if (doc == nullptr)
        return nullptr;
    xsltStylesheet* style = xsltParseStylesheetDoc(doc);
    if (style == nullptr) {
        if (errno == 0)
            errno = EINVAL;
        xmlFreeDoc(doc);
        KXCP_ERROR() << "failed to assign stylesheet: %m." << std::endl;
    }
    return style;
}

xsltStylesheet* xslDocumentTraits::parse(const std::string& text) {
    xsltStylesheet* style = do_parse(text);
    xmlResetLastError();
    return style;
}

xsltStylesheet* xslSharedDocumentTraits::load(const std::string& path) {
    place_load_blocks(xdoc::place_stylesheet_block);
    xsltStylesheet* style = compile_file(path);
    if (style != nullptr) {
        xdoc::shrink_xpath_tables(style);
        bool placed = false;
        if (!xdoc::prepare_stylesheet_for_store(style, &placed) || !attach_model(style)) {
            xsltFreeStylesheet(style);
            style = nullptr;
        } else {
            decide_load_blocks(!placed);
        }
    }
    xmlResetLastError();
    return style;
}

void xslSharedDocumentTraits::free(xsltStylesheet* style) {
    if (style == nullptr)
        return;
    if (auto* model = const_cast<xsltStylesheet*>(model_of(style))) {
        style->_private = nullptr;  // the model's lists are its own again
        free_fake_style(model, style);
    }
    xsltFreeStylesheet(style);
}

std::string xslDocumentTraits::path(xsltStylesheet* style) {
    return style != nullptr ? xmlDocumentTraits::path(style->doc) : std::string();
}

void xslDocumentTraits::free(xsltStylesheet* style) {
    if (style == nullptr)
        return;
    if (auto* source = static_cast<xsltStylesheet*>(style->_private)) {
        free_fake_style(style);
        xsltFreeStylesheet(source);
        return;
    }
    xsltFreeStylesheet(style);
}

// --- the include element -------------------------------------------------------------------------

void xslIncludeElement(xsltStylesheet* style, xmlNode* element) {
    if (style == nullptr || element == nullptr || style->doc == nullptr)
        return;
    auto* handler = static_cast<preprocess_functor*>(style->doc->_private);
    if (handler == nullptr)
        return;
    try {
        (*handler)(style, include_href_path(style, element));
    } catch (const std::exception& e) {
        xsltTransformError(nullptr, style, element, "qy:include : %s\n", e.what());
        style->errors++;
    } catch (...) {
        xsltTransformError(nullptr, style, element, "qy:include : %s\n", "unexpected failure");
        style->errors++;
    }
}
