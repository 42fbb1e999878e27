// The node count of a text not yet parsed (see XmlNodeCount.h).
#include "KXAXML/XmlNodeCount.h"

#include <libxml/parser.h>
#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>

#include <cassert>
#include <climits>
#include <cstring>

#include "KXAXML/KXAXMLDataPart.h"
#include "KXAXML/XmlFirstError.h"

namespace {

constexpr std::string_view kDoctype = "<!DOCTYPE";

// The references in [p, last) that become nodes: "&name;" other than the
// five predefined entities (character references and those are text).
std::size_t count_references(const char* p, const char* last) {
    static constexpr std::string_view predefined[] = {"lt", "gt", "amp", "quot", "apos"};
    std::size_t count = 0;
    while ((p = static_cast<const char*>(
                std::memchr(p, '&', static_cast<std::size_t>(last - p)))) != nullptr) {
        ++p;
        if (p == last)
            break;
        if (*p == '#')
            continue;
        const char* semicolon =
            static_cast<const char*>(std::memchr(p, ';', static_cast<std::size_t>(last - p)));
        const std::string_view name(
            p, semicolon != nullptr ? static_cast<std::size_t>(semicolon - p) : 0);
        bool text = false;
        for (std::string_view known : predefined) text = text || name == known;
        if (!text)
            ++count;
    }
    return count;
}

// One past the '>' that ends the start tag whose name begins at p, its
// attributes (each one '=' outside quotes) and the references in their
// values added to *nodes; null when the text ends first.
const char* count_start_tag(const char* p, const char* last, std::size_t* nodes) {
    for (; p < last; ++p) {
        const char c = *p;
        if (c == '>')
            return p + 1;
        if (c == '=') {
            ++*nodes;
        } else if (c == '"' || c == '\'') {
            const char* close = static_cast<const char*>(
                std::memchr(p + 1, c, static_cast<std::size_t>(last - p - 1)));
            if (close == nullptr)
                return nullptr;
            *nodes += count_references(p + 1, close);
            p = close;
        }
    }
    return nullptr;
}

// The count of a text without a document type declaration, one pass over
// its markup; `doctype` is set (and the count left) at the first one.
XmlNodeCount scan_nodes(std::string_view text, std::size_t bound) {
    XmlNodeCount count;
    const char* p = text.data();
    const char* last = p + text.size();
    while (p < last && count.nodes <= bound) {
        const char* lt =
            static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(last - p)));
        const char* textEnd = lt != nullptr ? lt : last;
        if (textEnd > p)
            count.nodes += 1 + count_references(p, textEnd);
        if (lt == nullptr || last - lt < 2)
            break;
        const char* after = nullptr;
        if (lt[1] == '/') {
            after =
                static_cast<const char*>(std::memchr(lt, '>', static_cast<std::size_t>(last - lt)));
            after = after != nullptr ? after + 1 : nullptr;
        } else if (lt[1] == '!' || lt[1] == '?') {
            if (std::string_view(lt, static_cast<std::size_t>(last - lt)).starts_with(kDoctype)) {
                count.doctype = true;
                return count;
            }
            after = xml_skip_special(lt, last);
            if (after == lt)  // a declaration out of place: malformed from here
                after = xml_tag_end(lt, last);
            ++count.nodes;
        } else {
            ++count.nodes;
            after = count_start_tag(lt + 1, last, &count.nodes);
        }
        if (after == nullptr)
            break;  // the parse stops where this markup starts
        p = after;
    }
    return count;
}

// --- the count of a text with a document type declaration ------------------------------

// The count under way on this thread. libxml2 reads an entity's replacement
// text with a parser context of its own, so the callbacks find the count
// here rather than through the context they are given.
struct SaxTally {
    std::size_t nodes = 0;
    std::size_t bound = 0;
    xmlParserCtxtPtr outer = nullptr;
    // The context of the last callback when it was text: a run is one
    // node, but an entity's text (read with a context of its own) is a
    // node of its own beside the text before the reference.
    void* inText = nullptr;
};

thread_local SaxTally* current_tally = nullptr;

void add_nodes(void* ctx, std::size_t n) {
    SaxTally* tally = current_tally;
    assert(tally != nullptr);
    tally->inText = nullptr;
    tally->nodes += n;
    if (tally->nodes > tally->bound) {
        xmlStopParser(tally->outer);
        if (ctx != nullptr && ctx != tally->outer)
            xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
    }
}

void on_start_element(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, int namespaces,
                      const xmlChar**, int attributes, int, const xmlChar** values) {
    std::size_t n = 1 + static_cast<std::size_t>(namespaces) + static_cast<std::size_t>(attributes);
    // Five pointers an attribute: name, prefix, URI, value, end of value.
    for (int i = 0; i < attributes; ++i)
        n += count_references(reinterpret_cast<const char*>(values[5 * i + 3]),
                              reinterpret_cast<const char*>(values[5 * i + 4]));
    add_nodes(ctx, n);
}

void on_text(void* ctx, const xmlChar*, int) {
    if (current_tally->inText == ctx)
        return;
    add_nodes(ctx, 1);
    current_tally->inText = ctx;
}

void on_one(void* ctx, const xmlChar*) {
    add_nodes(ctx, 1);
}
void on_pi(void* ctx, const xmlChar*, const xmlChar*) {
    add_nodes(ctx, 1);
}
void on_cdata(void* ctx, const xmlChar*, int) {
    add_nodes(ctx, 1);
}
void on_end_element(void*, const xmlChar*, const xmlChar*, const xmlChar*) {
    current_tally->inText = nullptr;
}

// The declarations are kept (the entities are read through them) and
// counted: the document type is a node, and each declaration one of it.
void on_internal_subset(void* ctx, const xmlChar* name, const xmlChar* publicId,
                        const xmlChar* systemId) {
    add_nodes(ctx, 1);
    xmlSAX2InternalSubset(ctx, name, publicId, systemId);
}

void on_entity_decl(void* ctx, const xmlChar* name, int type, const xmlChar* publicId,
                    const xmlChar* systemId, xmlChar* content) {
    add_nodes(ctx, 1);
    xmlSAX2EntityDecl(ctx, name, type, publicId, systemId, content);
}

void on_attribute_decl(void* ctx, const xmlChar* element, const xmlChar* name, int type, int def,
                       const xmlChar* value, xmlEnumerationPtr tree) {
    add_nodes(ctx, 1);
    xmlSAX2AttributeDecl(ctx, element, name, type, def, value, tree);
}

void on_element_decl(void* ctx, const xmlChar* name, int type, xmlElementContentPtr content) {
    add_nodes(ctx, 1);
    xmlSAX2ElementDecl(ctx, name, type, content);
}

std::size_t sax_count(std::string_view text, std::size_t bound) {
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        return bound + 1;
    XmlFirstError quiet;  // the parse reports its errors when it runs
    xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size()));
    if (ctxt == nullptr)
        return bound + 1;
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET);
    xmlSAXHandler* sax = ctxt->sax;
    sax->startElementNs = on_start_element;
    sax->endElementNs = on_end_element;
    sax->startElement = nullptr;
    sax->endElement = nullptr;
    sax->characters = on_text;
    sax->ignorableWhitespace = on_text;
    sax->cdataBlock = on_cdata;
    sax->comment = on_one;
    sax->processingInstruction = on_pi;
    sax->reference = on_one;
    sax->internalSubset = on_internal_subset;
    sax->entityDecl = on_entity_decl;
    sax->attributeDecl = on_attribute_decl;
    sax->elementDecl = on_element_decl;
    SaxTally tally;
    tally.bound = bound;
    tally.outer = ctxt;
    SaxTally* const previous = current_tally;
    current_tally = &tally;
    xmlParseDocument(ctxt);
    current_tally = previous;
    if (ctxt->myDoc != nullptr)
        xmlFreeDoc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    xmlFreeParserCtxt(ctxt);
    return tally.nodes;
}

}  // namespace

XmlNodeCount count_xml_nodes(std::string_view text, std::size_t bound) {
    XmlNodeCount count = scan_nodes(text, bound);
    if (count.doctype)
        count.nodes = sax_count(text, bound);
    return count;
}

bool has_doctype(std::string_view text) {
    const char* p = text.data();
    const char* last = p + text.size();
    if (text.starts_with("\xEF\xBB\xBF"))
        p += 3;
    for (;;) {
        while (p < last && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
        if (last - p < 2 || *p != '<' || (p[1] != '!' && p[1] != '?'))
            return false;
        const char* after = xml_skip_special(p, last);
        if (after == p)
            return std::string_view(p, static_cast<std::size_t>(last - p)).starts_with(kDoctype);
        if (after == nullptr)
            return false;
        p = after;
    }
}
