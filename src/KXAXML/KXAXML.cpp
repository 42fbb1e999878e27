// KXAXML: parsing (full and with a lazy data part), serialisation, the
// packet header, and the shared content that shallow copies hold.
//
// Lazy parse: the data element of a received text (find_data_part: the
// element as XML reads the markup, whatever comments, CDATA sections,
// instructions, attribute values or text the part holds) is cut out, the
// rest is parsed with a placeholder processing instruction in its place,
// the placeholder is removed from the tree, and the whole text is held. So
// a data part is never parsed on arrival: its operator bounds it (bytes,
// items, elements) on the held text before its tree is built. Any doubt (no
// data element or no end of it, a partial text that does not parse, a
// placeholder that did not become the one such node inside the root) falls
// back to a full parse, so the lazy path only ever gives a tree that the
// full text also has, node for node, less the data element (a declaration
// inside the data part leaves the header, and the data part fails when it
// is read, as any malformed one). Before libxml2 reads the header (or the
// whole text), and again before it reads the held text with its data part,
// the text is held to the attribute bound (exceeds_attribute_bound): a
// message with an element of more attributes than that is refused unparsed.
//
// Header writes on a partial message change the partial tree and mark the
// held text's root start tag out of date; before the held text is used
// again (serialize, parseHeld, duplicateContent) the start tag is rebuilt
// from the partial tree's root. This is done only when the text before the
// root is plain (XML declaration, processing instructions, comments, blanks);
// otherwise the header write parses the held text first.
#include "KXAXML/KXAXML.h"

#include <atomic>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlsave.h>

#include "KXAXML/KXAXMLDataPart.h"
#include "KXAXML/KXAXMLHeaderParser.h"
#include "KXAXML/KXAXMLIterator.h"
#include "KXAXML/KXAXMLRunCut.h"
#include "KXAXML/KXAXMLWalk.h"
#include "KXAXML/KXAXMLText.h"
#include "KXAXML/XmlFirstError.h"
#include "KXAXML/XmlMemory.h"
#include "KXAXML/XmlNodeCount.h"
#include "KXLCore/KXLRoomCache.h"
#include "KXLCore/KXLTime.h"

namespace {

// Memory parses never touch the network; DTDs and external entities are
// not loaded.
constexpr int kMemoryParseOptions = XML_PARSE_NONET;
// File reads as the configuration and repository files need them.
constexpr int kFileParseOptions =
    XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR | XML_PARSE_NOCDATA | XML_PARSE_NONET;

std::uint64_t next_generation() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

const char* find_bytes(const char* begin, const char* end, const char* needle, std::size_t n) {
    if (static_cast<std::size_t>(end - begin) < n)
        return nullptr;
    const void* hit = memmem(begin, static_cast<std::size_t>(end - begin), needle, n);
    return static_cast<const char*>(hit);
}

// The cut marker (cut_marker) stands where the data element was cut out
// while the partial text is parsed, then is removed from the tree: the text
// nodes on either side of the cut stay apart, as they are in the full tree,
// so every element of the partial tree has the same children as in the full
// tree, less the data element. An element's text therefore reads the same
// from either tree.
//
// Finds the placeholder, which must be the only one of its kind and sit
// inside the root element, and removes it. False when it is not found that
// way (the cut began inside a comment or a CDATA section, or outside the
// root): the caller then parses the full text.
bool remove_placeholder(xmlDocPtr doc) {
    xmlNodePtr root = xmlDocGetRootElement(doc);
    xmlNodePtr found = nullptr;
    for (xmlNodePtr node = root; node != nullptr; node = next_in_document(node, root)) {
        if (node->type == XML_PI_NODE && xmlStrEqual(node->name, cut_marker_name())) {
            if (found != nullptr)
                return false;
            found = node;
        }
    }
    if (found == nullptr || found->parent == nullptr || found->parent->type != XML_ELEMENT_NODE)
        return false;
    xmlUnlinkNode(found);
    xmlFreeNode(found);
    return true;
}

// True when a text's XML declaration names an encoding.
bool declares_encoding(const char* text, std::size_t length) {
    if (length < 5 || std::memcmp(text, "<?xml", 5) != 0)
        return false;
    const char* end = find_bytes(text, text + length, "?>", 2);
    return find_bytes(text, end != nullptr ? end : text + length, "encoding", 8) != nullptr;
}

// Parses a NUL-terminated text where it stands. libxml2's memory input
// copies the text into a growable buffer and, for a text shorter than its
// look-ahead window (every message header is), asks that buffer for more
// at nearly every token; a string input has neither cost, which makes the
// parse of a small message about a third cheaper. A string input cannot be
// converted from another encoding: texts that declare one take the general
// path.
xmlDocPtr parse_string(const char* text) {
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr)
        return nullptr;
    xmlParserInputPtr input = xmlNewStringInputStream(ctxt, reinterpret_cast<const xmlChar*>(text));
    if (input == nullptr || inputPush(ctxt, input) < 0) {
        if (input != nullptr)
            xmlFreeInputStream(input);
        xmlFreeParserCtxt(ctxt);
        return nullptr;
    }
    xmlCtxtUseOptions(ctxt, kMemoryParseOptions);
    xmlParseDocument(ctxt);
    xmlDocPtr doc = ctxt->myDoc;
    ctxt->myDoc = nullptr;
    if (!ctxt->wellFormed && doc != nullptr) {
        xmlFreeDoc(doc);
        doc = nullptr;
    }
    xmlFreeParserCtxt(ctxt);
    return doc;
}

// Texts up to this size (every message header) go to the header parser
// first; it gives up at once on what it does not read, but a large text it
// gives up on late would be read twice.
constexpr std::size_t kHeaderTextLimit = 16 * 1024;

// Why the last parse_memory of this thread that failed did (read only
// right after a failure).
std::string& last_parse_error() {
    thread_local std::string error;
    return error;
}

constexpr const char* kTooManyAttributes = "an element with more attributes than allowed";

// libxml2's parse of the text, its messages caught: a text from outside
// fails with its position and reason kept (last_parse_error), and none of
// libxml2's fragments, whose context line copies the text around the error,
// reaches a log.
xmlDocPtr libxml_parse(const char* text, std::size_t length, bool terminated) {
    XmlFirstError error;
    xmlDocPtr doc =
        terminated && !declares_encoding(text, length)
            ? parse_string(text)
            : xmlReadMemory(text, static_cast<int>(length), nullptr, nullptr, kMemoryParseOptions);
    if (doc == nullptr)
        last_parse_error() = error.failed() ? error.where() : std::string("no document");
    return doc;
}

// Texts above this size that the lazy parse could not cut are read once
// without a tree before they are parsed whole (well_formed_without_tree).
constexpr std::size_t kCheckedWholeMin = 64 * 1024;

// Whether libxml2 reads the NUL-terminated text as well-formed, read with
// the callbacks that build elements, text and the other content nodes
// cleared: a malformed text of millions of elements costs its parse, not a
// tree of gigabytes up to its error. When it is not, last_parse_error says
// where and why, as a parse that builds the tree would.
bool well_formed_without_tree(const char* text, std::size_t length) {
    // Read as parse_memory reads it: up to the first NUL.
    if (const void* nul = std::memchr(text, '\0', length))
        length = static_cast<std::size_t>(static_cast<const char*>(nul) - text);
    if (length > static_cast<std::size_t>(INT_MAX))
        return false;
    XmlFirstError error;
    xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(text, static_cast<int>(length));
    if (ctxt == nullptr) {
        last_parse_error() = "no document";
        return false;
    }
    xmlCtxtUseOptions(ctxt, kMemoryParseOptions);
    xmlSAXHandler* sax = ctxt->sax;
    sax->startElement = nullptr;
    sax->endElement = nullptr;
    sax->startElementNs = nullptr;
    sax->endElementNs = nullptr;
    sax->characters = nullptr;
    sax->ignorableWhitespace = nullptr;
    sax->cdataBlock = nullptr;
    sax->comment = nullptr;
    sax->processingInstruction = nullptr;
    sax->reference = nullptr;
    xmlParseDocument(ctxt);
    const bool wellFormed = ctxt->wellFormed != 0;
    if (ctxt->myDoc != nullptr)
        xmlFreeDoc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    xmlFreeParserCtxt(ctxt);
    if (!wellFormed)
        last_parse_error() = error.failed() ? error.where() : std::string("no document");
    return wellFormed;
}

// Parses exactly the bytes given, up to the first NUL among them; with
// `terminated` the caller vouches that a NUL follows them. On failure,
// last_parse_error says where and why.
xmlDocPtr parse_memory(const char* text, std::size_t length, bool terminated) {
    if (text == nullptr) {
        last_parse_error() = "no document";
        return nullptr;
    }
    const void* nul = std::memchr(text, '\0', length);
    if (nul != nullptr) {
        length = static_cast<std::size_t>(static_cast<const char*>(nul) - text);
        terminated = true;
    }
    if (length == 0 || length > static_cast<std::size_t>(INT_MAX)) {
        last_parse_error() = length == 0 ? "no document" : "a text too long";
        return nullptr;
    }
    if (length <= kHeaderTextLimit) {
        if (xmlDocPtr doc = parse_header_text(text, length))
            return doc;
    }
    return libxml_parse(text, length, terminated);
}

// Room a held text keeps behind its end, so that a header write that
// lengthens the root start tag (the routing attributes) rewrites the text
// where it lies.
constexpr std::size_t kHeldSlack = 512;

// A held copy of text: a block of KXLRoomCache (a large text fills memory
// that earlier messages filled, not fresh pages), NUL-terminated, its size
// in *capacity.
char* held_copy(const char* text, std::size_t length, std::size_t* capacity) {
    char* out = KXL::KXLRoomCache::acquire(length + 1 + kHeldSlack, capacity);
    if (out == nullptr)
        return nullptr;
    std::memcpy(out, text, length);
    out[length] = '\0';
    return out;
}

// Lets go of a block of KXLRoomCache.
struct RoomRelease {
    void operator()(char* block) const noexcept { KXL::KXLRoomCache::release(block); }
};

char* malloc_copy(const char* text, std::size_t length) {
    char* out = static_cast<char*>(std::malloc(length + 1));
    if (out == nullptr)
        return nullptr;
    std::memcpy(out, text, length);
    out[length] = '\0';
    return out;
}

// Start and end (one past '>') of the root start tag in a text whose prolog
// holds only an XML declaration, a document type declaration, processing
// instructions, comments and blanks. False for anything else, or for an
// empty-element root.
bool find_root_start_tag(const char* text, std::size_t length, std::size_t& begin,
                         std::size_t& end) {
    const char* p = text;
    const char* last = text + length;
    if (length >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0)
        p += 3;
    for (;;) {
        while (p < last && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
        if (last - p < 2 || *p != '<')
            return false;
        if (p[1] == '?') {
            const char* close = find_bytes(p + 2, last, "?>", 2);
            if (close == nullptr)
                return false;
            p = close + 2;
            continue;
        }
        if (last - p >= 4 && std::memcmp(p, "<!--", 4) == 0) {
            const char* close = find_bytes(p + 4, last, "-->", 3);
            if (close == nullptr)
                return false;
            p = close + 3;
            continue;
        }
        if (last - p >= 9 && std::memcmp(p, "<!DOCTYPE", 9) == 0) {
            // Header writes must not parse the held text for its DTD: a
            // data part that does not parse would take the header with it,
            // and the message could no longer be answered.
            p = xml_skip_doctype(p, last);
            if (p == nullptr)
                return false;
            continue;
        }
        if (p[1] == '!')
            return false;  // anything else: no fast path
        break;
    }
    begin = static_cast<std::size_t>(p - text);
    char quote = 0;
    for (const char* q = p + 1; q < last; ++q) {
        if (quote != 0) {
            if (*q == quote)
                quote = 0;
            continue;
        }
        if (*q == '"' || *q == '\'') {
            quote = *q;
        } else if (*q == '>') {
            if (q[-1] == '/')
                return false;
            end = static_cast<std::size_t>(q + 1 - text);
            return true;
        }
    }
    return false;
}

// The value of the element's attribute (without namespace) of that name as
// it stands, when it is plain text: one text node, or none for an empty
// value. Null for a missing attribute and for one that holds entity
// references or the like.
const char* plain_header_value(xmlNodePtr element, const char* name) {
    xmlAttrPtr attr = element->properties;
    while (attr != nullptr && (attr->ns != nullptr || !xmlStrEqual(attr->name, BAD_CAST name)))
        attr = attr->next;
    if (attr == nullptr)
        return nullptr;
    xmlNodePtr text = attr->children;
    if (text == nullptr)
        return "";
    if (text->type != XML_TEXT_NODE || text->next != nullptr || text->content == nullptr)
        return nullptr;
    return reinterpret_cast<const char*>(text->content);
}

// True when the element already has the attribute (without namespace) with
// exactly this value. (A value that is not plain text is rewritten by
// xmlSetProp.)
bool header_holds(xmlNodePtr element, const char* name, const std::string& value) {
    const char* current = plain_header_value(element, name);
    return current != nullptr && value == current;
}

int read_int_text(const std::string& text) {
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

// The document's text, NUL-terminated, in *out: libxml2's own buffer when
// the caller's way of freeing it fits the block (free(), or
// KXLRoomCache::release when `roomCacheFrees`), else a copy of it.
int dump_document(xmlDocPtr doc, char** out, int* length, bool roomCacheFrees) {
    xmlChar* dumped = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &dumped, &size);
    if (dumped == nullptr || size < 0 || size == INT_MAX) {
        xmlFree(dumped);
        return -1;
    }
    if (KXAXMLMemory::freedByMalloc(dumped) || (roomCacheFrees && KXAXMLMemory::installed())) {
        *out = reinterpret_cast<char*>(dumped);
        *length = size + 1;
        return 0;
    }
    char* copy = malloc_copy(reinterpret_cast<const char*>(dumped), static_cast<std::size_t>(size));
    xmlFree(dumped);
    if (copy == nullptr)
        return -1;
    *out = copy;
    *length = size + 1;
    return 0;
}

}  // namespace

// --- shared content ------------------------------------------------------------------

struct KXAXML::Content {
    xmlDocPtr doc = nullptr;
    char* held = nullptr;  // from KXLRoomCache::acquire, NUL-terminated
    std::size_t heldLength = 0;
    std::size_t heldCapacity = 0;
    bool headerDirty = false;
    std::uint64_t generation = next_generation();
    // The partial tree that parseHeld replaced, kept (it is small: it lacks
    // the data part) so that iterators still standing in it can find their
    // place in the complete tree.
    xmlDocPtr retired = nullptr;
    std::uint64_t retiredGeneration = 0;

    Content() = default;
    Content(const Content&) = delete;
    Content& operator=(const Content&) = delete;
    ~Content() {
        if (doc != nullptr)
            xmlFreeDoc(doc);
        if (retired != nullptr)
            xmlFreeDoc(retired);
        KXL::KXLRoomCache::release(held);
    }

    void dropHeld() {
        KXL::KXLRoomCache::release(held);
        held = nullptr;
        heldLength = heldCapacity = 0;
        headerDirty = false;
    }
};

KXAXML::KXAXML() = default;

KXAXML::~KXAXML() = default;

bool KXAXML::isParsed() const {
    return !m_content || m_content->held == nullptr;
}

bool KXAXML::hasDocument() const {
    return m_content && m_content->doc != nullptr;
}

std::uint64_t KXAXML::generation() const {
    return m_content ? m_content->generation : 0;
}

xmlNodePtr KXAXML::rootNode() const {
    if (!hasDocument())
        return nullptr;
    return xmlDocGetRootElement(m_content->doc);
}

// --- parsing -------------------------------------------------------------------------

int KXAXML::fullParse(const char* text, std::size_t length, bool terminated) {
    m_content.reset();
    m_parseError.clear();
    xmlDocPtr doc = parse_memory(text, length, terminated);
    if (doc == nullptr) {
        m_parseError = last_parse_error();
        return -1;
    }
    adoptDoc(doc);
    return 0;
}

int KXAXML::parseBuffer(const char* text, int length) {
    if (text == nullptr || length <= 0) {
        m_content.reset();
        m_parseError = "no document";
        return -1;
    }
    return fullParse(text, static_cast<std::size_t>(length), false);
}

int KXAXML::parse(const char* text) {
    if (text == nullptr) {
        m_content.reset();
        m_parseError = "no document";
        return -1;
    }
    return lazyParse(text, std::strlen(text), nullptr, 0, 0);
}

int KXAXML::parseFrame(const char* text, std::size_t length, char* room, std::size_t capacity,
                       std::size_t nodeBound) {
    assert(room == nullptr || room == text);
    assert(text != nullptr && text[length] == '\0');
    return lazyParse(text, length, room, capacity, nodeBound);
}

int KXAXML::lazyParse(const char* text, std::size_t length, char* room, std::size_t capacity,
                      std::size_t nodeBound) {
    std::unique_ptr<char, RoomRelease> owned(room);
    xmlIndentTreeOutput = 1;
    m_content.reset();
    m_parseError.clear();
    const char* last = text + length;
    // Every text libxml2 reads here (the header, or the whole text when the
    // data part cannot be cut out) is first held to the attribute bound. A
    // large text with a data element that could not be cut out (it has no
    // end, or what stands around it does not parse) is not well-formed, or
    // is nothing a peer sends: it is read without a tree first, so that a
    // data part of millions of elements is not built up to the error.
    // With a node bound, what libxml2 reads here is counted first.
    auto overNodes = [&](std::string_view read) {
        if (nodeBound == 0 || count_xml_nodes(read, nodeBound).nodes <= nodeBound)
            return false;
        m_parseError = kTooManyNodes;
        return true;
    };
    auto parseWhole = [&](bool suspect) {
        if (exceeds_attribute_bound(text, length)) {
            m_parseError = kTooManyAttributes;
            return -1;
        }
        if (overNodes(std::string_view(text, length)))
            return -1;
        if (suspect && length >= kCheckedWholeMin && !well_formed_without_tree(text, length)) {
            m_parseError = last_parse_error();
            return -1;
        }
        return fullParse(text, length, true);
    };

    std::string_view part;
    if (!find_data_part(std::string_view(text, length), part))
        return parseWhole(find_bytes(text, last, "<data", 5) != nullptr);
    const char* open = part.data();
    const char* close = open + part.size();

    const std::size_t prefix = static_cast<std::size_t>(open - text);
    const std::size_t suffix = static_cast<std::size_t>(last - close);
    const std::string& marker = cut_marker();
    std::string partial;
    partial.reserve(prefix + marker.size() + suffix);
    partial.append(text, prefix);
    partial.append(marker);
    partial.append(close, suffix);
    if (exceeds_attribute_bound(partial.data(), partial.size())) {
        m_parseError = kTooManyAttributes;
        return -1;
    }
    if (overNodes(partial))
        return -1;
    xmlDocPtr doc = parse_memory(partial.data(), partial.size(), true);
    if (doc == nullptr)
        return parseWhole(true);
    if (!remove_placeholder(doc)) {
        xmlFreeDoc(doc);
        return parseWhole(true);
    }

    // The text read into a room of its own is held where it lies.
    std::size_t heldCapacity = capacity;
    char* held = owned && capacity >= length + 1 + kHeldSlack
                     ? owned.release()
                     : held_copy(text, length, &heldCapacity);
    if (held == nullptr) {
        xmlFreeDoc(doc);
        return parseWhole(false);
    }
    auto content = std::make_shared<Content>();
    content->doc = doc;
    content->held = held;
    content->heldLength = length;
    content->heldCapacity = heldCapacity;
    m_content = std::move(content);
    return 0;
}

int KXAXML::parseHeld() {
    if (isParsed())
        return 0;
    Content& content = *m_content;
    syncHeldHeader();
    // The data part is held to the attribute bound as the header was: an
    // element of tens of thousands of attributes would hold the worker for
    // seconds in libxml2's duplicate check. Refused, it reads as a data part
    // that does not parse.
    const bool bounded = !exceeds_attribute_bound(content.held, content.heldLength);
    xmlDocPtr doc = !bounded ? nullptr
                             : KXAXMLRunCut::parse(content.held, content.heldLength,
                                                   [](const char* text, std::size_t length) {
                                                       return parse_memory(text, length, true);
                                                   });
    if (doc == nullptr)
        m_parseError = bounded ? last_parse_error() : std::string(kTooManyAttributes);
    if (content.retired != nullptr)
        xmlFreeDoc(content.retired);
    content.retired = content.doc;
    content.retiredGeneration = content.generation;
    content.doc = doc;
    content.dropHeld();
    content.generation = next_generation();
    return doc != nullptr ? 0 : -1;
}

std::string_view KXAXML::heldText() const {
    if (isParsed())
        return std::string_view();
    return std::string_view(m_content->held, m_content->heldLength);
}

int KXAXML::replaceHeld(std::string_view text) {
    if (isParsed() || text.empty() || text.find('\0') != std::string_view::npos)
        return -1;
    std::size_t capacity = 0;
    char* held = held_copy(text.data(), text.size(), &capacity);
    if (held == nullptr)
        return -1;
    Content& content = *m_content;
    content.dropHeld();
    content.held = held;
    content.heldLength = text.size();
    content.heldCapacity = capacity;
    return 0;
}

xmlDocPtr KXAXML::retiredTree(std::uint64_t generation) const {
    if (!m_content || m_content->retired == nullptr || m_content->retiredGeneration != generation)
        return nullptr;
    return m_content->retired;
}

int KXAXML::create(const char* rootName) {
    m_content.reset();
    const char* name = (rootName == nullptr || *rootName == '\0') ? "packet" : rootName;
    if (xmlValidateName(reinterpret_cast<const xmlChar*>(name), 0) != 0)
        return -1;
    xmlDocPtr doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    if (doc == nullptr)
        return -1;
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, reinterpret_cast<const xmlChar*>(name), nullptr);
    if (root == nullptr) {
        xmlFreeDoc(doc);
        return -1;
    }
    xmlDocSetRootElement(doc, root);
    adoptDoc(doc);
    return 0;
}

int KXAXML::readFile(const std::string& path) {
    m_content.reset();
    m_parseError.clear();
    xmlDocPtr doc = xmlReadFile(path.c_str(), "UTF-8", kFileParseOptions);
    if (doc == nullptr)
        return -1;
    adoptDoc(doc);
    return 0;
}

// --- serialisation -------------------------------------------------------------------

int KXAXML::serializeForSend(char** out, int* length) {
    if (out == nullptr || length == nullptr || !hasDocument())
        return -1;
    // The pipe lets go of the text with KXLRoomCache::release: a large
    // document's text goes out in libxml2's own block.
    if (isParsed())
        return dump_document(m_content->doc, out, length, true);
    // A text held whole and seen by nobody else goes out as it is, without
    // a copy; the message is left empty.
    if (m_content.use_count() != 1)
        return serialize(out, length);
    if (syncHeldHeader() != 0)
        return -1;
    Content& content = *m_content;
    if (content.heldLength >= static_cast<std::size_t>(INT_MAX))
        return -1;
    *out = content.held;
    *length = static_cast<int>(content.heldLength + 1);
    content.held = nullptr;
    content.heldLength = content.heldCapacity = 0;
    m_content.reset();
    return 0;
}

int KXAXML::serialize(char** out, int* length) {
    if (out == nullptr || length == nullptr || !hasDocument())
        return -1;
    if (!isParsed()) {
        if (syncHeldHeader() != 0)
            return -1;
        const Content& content = *m_content;
        if (content.heldLength >= static_cast<std::size_t>(INT_MAX))
            return -1;
        char* copy = malloc_copy(content.held, content.heldLength);
        if (copy == nullptr)
            return -1;
        *out = copy;
        *length = static_cast<int>(content.heldLength + 1);
        return 0;
    }
    // The caller frees with free().
    return dump_document(m_content->doc, out, length, false);
}

int KXAXML::toTextFile(const std::string& path) const {
    KXAXML* self = const_cast<KXAXML*>(this);
    xmlDocPtr doc = self->getDoc();
    if (doc == nullptr)
        return -1;
    return xmlSaveFormatFileEnc(path.c_str(), doc, "UTF-8", 1) < 0 ? -1 : 0;
}

// --- messages and content --------------------------------------------------------------

KXL::KXLMessage* KXAXML::newMessage() const {
    return new KXAXML;
}

KXL::KXLMessageIterator* KXAXML::newIterator() const {
    if (!hasDocument())
        return nullptr;
    return new KXAXMLIterator(const_cast<KXAXML*>(this));
}

KXL::KXLMessage* KXAXML::copy(bool deep) const {
    KXAXML* out = new KXAXML;
    out->shareContent(*this);
    if (deep && hasDocument() && out->duplicateContent() != 0) {
        out->destroy();
        return nullptr;
    }
    return out;
}

// The root element and its attributes, copied by libxml2 (extended 2: the
// properties and namespaces, not the children). A held message's tree is
// its header, kept current by every header write.
KXL::KXLMessage* KXAXML::headerCopy() const {
    xmlNodePtr root = rootNode();
    if (root == nullptr)
        return nullptr;
    xmlDocPtr doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    xmlNodePtr copy = doc != nullptr ? xmlDocCopyNode(root, doc, 2) : nullptr;
    if (copy == nullptr) {
        if (doc != nullptr)
            xmlFreeDoc(doc);
        return nullptr;
    }
    xmlDocSetRootElement(doc, copy);
    KXAXML* out = new KXAXML;
    out->adoptDoc(doc);
    return out;
}

int KXAXML::hardcopy() {
    if (!multiReference())
        return 0;
    return duplicateContent();
}

bool KXAXML::multiReference() const {
    return m_content && m_content.use_count() > 1;
}

void KXAXML::shareContent(const KXAXML& other) {
    if (this == &other)
        return;
    m_content = other.m_content;
}

int KXAXML::duplicateContent() {
    if (!hasDocument())
        return -1;
    if (syncHeldHeader() != 0)
        return -1;
    const Content& source = *m_content;
    auto content = std::make_shared<Content>();
    content->doc = xmlCopyDoc(source.doc, 1);
    if (content->doc == nullptr)
        return -1;
    if (source.held != nullptr) {
        content->held = held_copy(source.held, source.heldLength, &content->heldCapacity);
        if (content->held == nullptr)
            return -1;
        content->heldLength = source.heldLength;
    }
    m_content = std::move(content);
    return 0;
}

void KXAXML::releaseContent() {
    m_content.reset();
}

xmlDocPtr KXAXML::getDoc() {
    if (parseHeld() != 0 || !hasDocument())
        return nullptr;
    return m_content->doc;
}

xmlDocPtr KXAXML::releaseDoc() {
    if (getDoc() == nullptr)
        return nullptr;
    xmlDocPtr doc;
    if (multiReference()) {
        doc = xmlCopyDoc(m_content->doc, 1);
    } else {
        doc = m_content->doc;
        m_content->doc = nullptr;
    }
    m_content.reset();
    return doc;
}

void KXAXML::adoptDoc(xmlDocPtr doc) {
    m_content.reset();
    if (doc == nullptr)
        return;
    auto content = std::make_shared<Content>();
    content->doc = doc;
    m_content = std::move(content);
}

// --- header ----------------------------------------------------------------------------

int KXAXML::getHeaderText(const char* name, std::string& value) const {
    xmlNodePtr root = rootNode();
    if (root == nullptr)
        return -1;
    // Header reads come several times per routed message: a plain value is
    // taken as it stands, without libxml2's copy.
    if (const char* plain = plain_header_value(root, name)) {
        value.assign(plain);
        return 0;
    }
    xmlChar* text = xmlGetNoNsProp(root, reinterpret_cast<const xmlChar*>(name));
    if (text == nullptr)
        return -1;
    value.assign(reinterpret_cast<const char*>(text));
    xmlFree(text);
    return 0;
}

int KXAXML::setHeaderText(const char* name, const std::string& value) {
    return writeHeader(name, value);
}

int KXAXML::writeHeader(const char* name, const std::string& value) {
    if (value.find('\0') != std::string::npos)
        return -1;
    xmlNodePtr current = rootNode();
    if (current != nullptr && header_holds(current, name, value))
        return 0;  // unchanged: the held start tag stays as it is
    if (!isParsed()) {
        std::size_t begin = 0;
        std::size_t end = 0;
        if (!find_root_start_tag(m_content->held, m_content->heldLength, begin, end) &&
            parseHeld() != 0)
            return -1;
    }
    xmlNodePtr root = rootNode();
    if (root == nullptr)
        return -1;
    if (xmlSetProp(root, reinterpret_cast<const xmlChar*>(name),
                   reinterpret_cast<const xmlChar*>(value.c_str())) == nullptr)
        return -1;
    if (!isParsed())
        m_content->headerDirty = true;
    return 0;
}

int KXAXML::syncHeldHeader() {
    if (isParsed() || !m_content->headerDirty)
        return 0;
    Content& content = *m_content;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string tag;
    xmlNodePtr root = rootNode();
    if (root == nullptr || !find_root_start_tag(content.held, content.heldLength, begin, end) ||
        !append_start_tag(tag, root))
        return -1;
    const std::size_t length = begin + tag.size() + (content.heldLength - end);
    if (length + 1 <= content.heldCapacity) {
        // In place: the text after the tag moves by the tag's change.
        std::memmove(content.held + begin + tag.size(), content.held + end,
                     content.heldLength - end + 1);
        std::memcpy(content.held + begin, tag.data(), tag.size());
        content.heldLength = length;
        content.headerDirty = false;
        return 0;
    }
    std::size_t capacity = 0;
    char* text = KXL::KXLRoomCache::acquire(length + 1 + kHeldSlack, &capacity);
    if (text == nullptr)
        return -1;
    std::memcpy(text, content.held, begin);
    std::memcpy(text + begin, tag.data(), tag.size());
    std::memcpy(text + begin + tag.size(), content.held + end, content.heldLength - end);
    text[length] = '\0';
    KXL::KXLRoomCache::release(content.held);
    content.held = text;
    content.heldLength = length;
    content.heldCapacity = capacity;
    content.headerDirty = false;
    return 0;
}

int KXAXML::getVersion(int& version) const {
    std::string text;
    if (getHeaderText("version", text) != 0)
        return -1;
    unsigned value = 0;
    unsigned group = 0;
    bool inGroup = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            group = group * 10 + static_cast<unsigned>(c - '0');
            inGroup = true;
        } else if (inGroup) {
            value = value * 100 + group;
            group = 0;
            inGroup = false;
        }
    }
    if (inGroup)
        value = value * 100 + group;
    version = static_cast<int>(value);
    return 0;
}

int KXAXML::setVersion(int version) {
    char text[48];
    std::snprintf(text, sizeof text, "%d.%d.%d", version / 10000, (version / 100) % 100,
                  version % 100);
    return writeHeader("version", text);
}

int KXAXML::getTime(time_t& t) const {
    std::string text;
    if (getHeaderText("time", text) != 0)
        return -1;
    time_t value = KXL::str2time(text);
    if (value == static_cast<time_t>(-1))
        return -1;
    t = value;
    return 0;
}

int KXAXML::setTime(time_t t) {
    return writeHeader("time", KXL::time2str(t));
}

namespace {

int read_switch(const std::string& text, bool& on) {
    if (text == "on") {
        on = true;
        return 0;
    }
    if (text == "off") {
        on = false;
        return 0;
    }
    return -1;
}

}  // namespace

int KXAXML::getProgress(bool& on) const {
    std::string text;
    if (getHeaderText("progress", text) != 0)
        return -1;
    return read_switch(text, on);
}

int KXAXML::setProgress(bool on) {
    return writeHeader("progress", on ? "on" : "off");
}

int KXAXML::getLog(bool& on) const {
    std::string text;
    if (getHeaderText("log", text) != 0)
        return -1;
    return read_switch(text, on);
}

int KXAXML::setLog(bool on) {
    return writeHeader("log", on ? "on" : "off");
}

int KXAXML::getType(int& flags) const {
    std::string text;
    if (getHeaderText("type", text) != 0)
        return -1;
    flags = read_int_text(text);
    return 0;
}

int KXAXML::setType(int flags) {
    return writeHeader("type", std::to_string(flags));
}

int KXAXML::getID(std::string& id) const {
    return getHeaderText("id", id);
}

int KXAXML::setID(const std::string& id) {
    return writeHeader("id", id);
}

int KXAXML::getPriority(int& priority) const {
    std::string text;
    if (getHeaderText("priority", text) != 0)
        return -1;
    priority = read_int_text(text);
    return 0;
}

int KXAXML::setPriority(int priority) {
    return writeHeader("priority", std::to_string(priority));
}

int KXAXML::getUID(std::string& uid) const {
    return getHeaderText("uid", uid);
}

int KXAXML::setUID(const std::string& uid) {
    return writeHeader("uid", uid);
}

int KXAXML::getTimeout(int& timeout) const {
    std::string text;
    if (getHeaderText("timeout", text) != 0)
        return -1;
    timeout = read_int_text(text);
    return 0;
}

int KXAXML::setTimeout(int timeout) {
    return writeHeader("timeout", std::to_string(timeout));
}

int KXAXML::getTimeoutLimit(int& limit) const {
    std::string text;
    if (getHeaderText("timeout_limit", text) != 0)
        return -1;
    limit = read_int_text(text);
    return 0;
}

int KXAXML::setTimeoutLimit(int limit) {
    return writeHeader("timeout_limit", std::to_string(limit));
}

// --- factory helpers ---------------------------------------------------------------------

bool KXAXML::isFormat(const char* text) {
    return text != nullptr && text[0] == '<';
}

int KXAXML::messageLength(const char* buffer, int length) {
    if (buffer == nullptr || length <= 0 || buffer[0] != '<')
        return 0;
    const void* nul = std::memchr(buffer, '\0', static_cast<std::size_t>(length));
    if (nul == nullptr)
        return 0;
    return static_cast<int>(static_cast<const char*>(nul) - buffer) + 1;
}
