// KXAXMLIterator: moves, path searches, tree changes, subtree text, typed
// values and attributes on a KXAXML tree.
//
// Stale positions: every operation first compares the message's generation
// with the one the iterator's nodes belong to. After a full parse of the
// held text the iterator finds its element again in the complete tree by
// its path from the root (the partial tree is kept by the message for
// that); after any other replacement it starts again from the new root.
//
// Text is stored and read literally: a value is one text node whose content
// is the value, so "a&amp;b" stays "a&amp;b" and "a&b" stays "a&b".
// Numbers are written and read in the C locale (std::to_chars/from_chars).
#include "KXAXML/KXAXMLIterator.h"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlsave.h>

#include "KXAXML/KXAXML.h"
#include "KXAXML/XmlTree.h"
#include "KXLCore/KXLBase64.h"
#include "KXLCore/KXLTime.h"
#include "KXLMessage/KXLMessage.h"

namespace {

// The type attribute is looked up and written by this URI, so a message may bind it to a prefix
// other than "xsi".
const char kXsiNamespace[] = "http://www.w3.org/2001/XMLSchema-instance";

bool is_element(xmlNodePtr node) {
    return node != nullptr && node->type == XML_ELEMENT_NODE;
}

// Moves the iterator (the position is its own state, even when const) to
// the node or the first element among its following siblings; -1 with the
// position unchanged when there is none.
int move_to_element(const KXAXMLIterator& it, xmlNodePtr node) {
    while (node != nullptr && node->type != XML_ELEMENT_NODE) node = node->next;
    if (node == nullptr)
        return -1;
    // setCurrentNode checks again that the node is in the current document. The cast is needed
    // because the moves are const while that setter is not.
    return const_cast<KXAXMLIterator&>(it).setCurrentNode(node);
}

// Compares the name field, which for a declared prefix holds the local part: a "p:item" element
// matches "item". Text nodes match "text" and comments "comment", since libxml2 gives them those
// names. Attributes can be passed by cast, as they share the leading fields of a node.
bool name_is(xmlNodePtr node, const std::string& name) {
    return node->name != nullptr &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name.c_str()) == 0;
}

// Children of an element or of the document node; other nodes have none
// that a path can reach.
xmlNodePtr first_child(xmlNodePtr node) {
    if (node == nullptr)
        return nullptr;
    if (node->type == XML_ELEMENT_NODE || node->type == XML_DOCUMENT_NODE)
        return node->children;
    return nullptr;
}

// The match may be a node of another kind than an element, such as a text node for the name
// "text". Callers that need an element test the result with is_element.
xmlNodePtr first_child_named(xmlNodePtr node, const std::string& name) {
    for (xmlNodePtr child = first_child(node); child != nullptr; child = child->next) {
        if (name_is(child, name))
            return child;
    }
    return nullptr;
}

// Gives at least one step, so back() on the result is valid: "a/b" gives "a" and "b", "a/" gives
// "a" and "", and "" gives one empty step. Empty steps are kept here and refused later, by
// seekSteps when searching and by valid_name when creating.
std::vector<std::string> split_steps(const std::string& path) {
    std::vector<std::string> steps;
    std::string::size_type pos = 0;
    for (;;) {
        std::string::size_type slash = path.find('/', pos);
        if (slash == std::string::npos) {
            steps.push_back(path.substr(pos));
            return steps;
        }
        steps.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
}

// xmlValidateName reads up to the first NUL and would accept "a" for a name that goes on after
// one, so a NUL is looked for first. The 0 asks it to refuse blanks around the name.
bool valid_name(const std::string& name) {
    return !name.empty() && name.find('\0') == std::string::npos &&
           xmlValidateName(to_xml(name), 0) == 0;
}

// A name-based move with this name could see the difference between a
// partial tree and the full one: the data element itself, or text nodes
// that merged where it was cut out.
bool name_may_reach_data(const std::string& name) {
    // A substring test errs towards a full parse: "metadata" also triggers one, which costs time
    // but cannot give a wrong answer.
    return name.find("data") != std::string::npos || name == "text" || name == "textnoenc" ||
           name == "comment";
}

// The content of the element's first child text node ("" without one), as
// it stands in the tree (valid until the tree changes).
std::string_view element_text(xmlNodePtr node) {
    if (node == nullptr)
        return std::string_view();
    // A text node gives its own content; comments and the other kinds read as empty.
    if (node->type != XML_ELEMENT_NODE) {
        if (node->type == XML_TEXT_NODE && node->content != nullptr)
            return reinterpret_cast<const char*>(node->content);
        return std::string_view();
    }
    // Text after a child element is not joined on: "a<b/>c" reads as "a". A node of the CDATA
    // section type does not count as text here.
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        if (child->type == XML_TEXT_NODE)
            return child->content != nullptr ? reinterpret_cast<const char*>(child->content) : "";
    }
    return std::string_view();
}

// Replaces the node's content by the literal text. A verbatim text is one
// the serialiser need not escape (Base64): its text node takes libxml2's
// "textnoenc" name, which only the serialisers tell apart and which spares
// them a look at every byte of a value of megabytes.
int set_literal_text(xmlNodePtr node, const std::string& value, bool verbatim = false) {
    // libxml2 strings end at the first NUL, so such a value would be cut short in the tree; it is
    // refused before anything changes.
    if (value.find('\0') != std::string::npos)
        return -1;
    if (node->type != XML_ELEMENT_NODE) {
        if (node->type != XML_TEXT_NODE && node->type != XML_COMMENT_NODE)
            return -1;
        xmlNodeSetContent(node, to_xml(value));  // literal for these node kinds
        return 0;
    }
    // The whole content goes, child elements included, not just the old text. The list is taken
    // off the element before it is freed, so the element does not point at freed nodes.
    if (node->children != nullptr) {
        xmlNodePtr children = node->children;
        for (xmlNodePtr child = children; child != nullptr; child = child->next)
            child->parent = nullptr;
        node->children = nullptr;
        node->last = nullptr;
        xmlFreeNodeList(children);
    }
    // An empty value is stored as no child at all; element_text reads that back as "".
    if (value.empty())
        return 0;
    // xmlNewDocTextLen takes the bytes as they are. Setting an element's content with
    // xmlNodeSetContent would read "&amp;" as a reference and store "&".
    xmlNodePtr text = xmlNewDocTextLen(node->doc, to_xml(value), static_cast<int>(value.size()));
    if (text == nullptr)
        return -1;
    if (verbatim)
        text->name = xmlStringTextNoenc;
    // The element has no children at this point, so xmlAddChild cannot merge the text into a
    // neighbour. On failure the node is not in the tree and must be freed here.
    if (xmlAddChild(node, text) == nullptr) {
        xmlFreeNode(text);
        return -1;
    }
    return 0;
}

// Skips leading blanks and a '+' sign, as scanf's numeric conversions do.
const char* number_start(const std::string& text) {
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    // from_chars takes a '-' but no '+', so the plus is skipped here: "+5" reads as 5. With a
    // second sign, as in "+-5", it stays in place and the conversion fails instead of giving -5.
    if (*p == '+' && p[1] != '-' && p[1] != '+')
        ++p;
    return p;
}

// strtol-like: 0 when there is no digit; out-of-range values are clamped.
int read_int(const std::string& text) {
    // Reads the leading number and ignores what follows: " 42abc" gives 42, "abc" gives 0. Going
    // through long long lets values just outside int be seen and clamped.
    const char* p = number_start(text);
    long long value = 0;
    std::from_chars_result r = std::from_chars(p, p + std::strlen(p), value);
    // The number does not fit even long long, and value was not set, so the sign in the text picks
    // the limit.
    if (r.ec == std::errc::result_out_of_range)
        return *p == '-' ? INT_MIN : INT_MAX;
    if (r.ec != std::errc())
        return 0;
    // For example "3000000000" fits long long but not int, and gives INT_MAX.
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// Unlike read_int, this reports failure: no digits or an out-of-range number give false and leave
// out untouched. Text after the number is ignored, so "12x" gives 12.
bool read_long_long(const std::string& text, long long& out) {
    const char* p = number_start(text);
    long long value = 0;
    std::from_chars_result r = std::from_chars(p, p + std::strlen(p), value);
    if (r.ec != std::errc())
        return false;
    out = value;
    return true;
}

// Follows the same rules as read_long_long: out is written only on success and trailing text is
// ignored. Exponents are taken, so "1e3" gives 1000.
bool read_double(const std::string& text, double& out) {
    const char* p = number_start(text);
    double value = 0;
    std::from_chars_result r = std::from_chars(p, p + std::strlen(p), value);
    if (r.ec != std::errc())
        return false;
    out = value;
    return true;
}

// Fixed notation with six decimals: 1.5 gives "1.500000" and 0.0000001 gives "0.000000". The
// largest double has 309 digits before the point, so with sign, point and decimals 317 characters
// are enough and the buffer holds any finite value.
std::string format_double(double value) {
    char buffer[512];
    std::to_chars_result r =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    if (r.ec != std::errc())
        return std::string();
    return std::string(buffer, r.ptr);
}

// Namespace declarations in scope of an element, by URI, the nearest first.
std::map<std::string, xmlNsPtr> namespaces_in_scope(xmlNodePtr element) {
    // The walk goes from the element outwards, and emplace keeps an entry that is already there,
    // so the nearest declaration of a URI wins.
    std::map<std::string, xmlNsPtr> scope;
    for (xmlNodePtr node = element; is_element(node); node = node->parent) {
        for (xmlNsPtr ns = node->nsDef; ns != nullptr; ns = ns->next) {
            if (ns->href != nullptr)
                scope.emplace(reinterpret_cast<const char*>(ns->href), ns);
        }
    }
    return scope;
}

// Sets xsi:type on an element (see setXsiType for the rules).
int set_xsi_type(xmlNodePtr element, const std::string& namespaceURI, const std::string& typeName) {
    if (!is_element(element))
        return -1;
    std::map<std::string, xmlNsPtr> scope = namespaces_in_scope(element);
    auto xsiEntry = scope.find(kXsiNamespace);
    // An attribute without a prefix is in no namespace, so a default declaration of this URI
    // cannot serve for xsi:type. A prefixed one is then declared on the element.
    xmlNsPtr xsi = (xsiEntry != scope.end() && xsiEntry->second->prefix != nullptr)
                       ? xsiEntry->second
                       : nullptr;
    if (xsi == nullptr) {
        xsi = xmlNewNs(element, to_xml(kXsiNamespace), to_xml("xsi"));
        if (xsi == nullptr)
            return -1;
        scope[kXsiNamespace] = xsi;
    }

    // Joined and split again at the last colon, so a type name that itself holds a colon gives its
    // first part to the URI: "urn:a" with "b" splits into "urn:a" and "b", "urn:a" with "x:y" into
    // "urn:a:x" and "y".
    std::string value = namespaceURI + ":" + typeName;
    std::string::size_type colon = value.rfind(':');
    std::string uri = value.substr(0, colon);
    std::string local = value.substr(colon + 1);
    // Without a namespace the type name is written without a prefix. getXsiType answers "" for
    // such a value.
    if (uri.empty())
        return xmlSetNsProp(element, xsi, to_xml("type"), to_xml(typeName)) != nullptr ? 0 : -1;

    xmlNsPtr declaration = nullptr;
    auto found = scope.find(uri);
    if (found != scope.end()) {
        // The prefix will stand inside the attribute's value, where libxml2 does not see it as a
        // use of the namespace. Repeating an ancestor's declaration on the element keeps the two
        // together when the element is serialised alone.
        declaration = found->second;
        // refused if already declared here
        if (declaration->prefix != nullptr)
            xmlNewNs(element, to_xml(uri), declaration->prefix);
    } else {
        // The number is the count of URIs in scope, the xsi one included: with nothing else
        // declared the first prefix is "ns1", the next "ns2".
        std::string prefix = "ns" + std::to_string(scope.size());
        declaration = xmlNewNs(element, to_xml(uri), to_xml(prefix));
        if (declaration == nullptr)
            return -1;
        scope[uri] = declaration;
    }
    // The URI is in scope as a default namespace only, which has no prefix to write in front of
    // the type name.
    if (declaration->prefix == nullptr)
        return -1;
    std::string typeText = reinterpret_cast<const char*>(declaration->prefix) + (":" + local);
    return xmlSetNsProp(element, xsi, to_xml("type"), to_xml(typeText)) != nullptr ? 0 : -1;
}

// One step of an element's position: its name and its index among the
// same-named element siblings.
struct PathStep {
    std::string name;
    int index;
};

// Says what can be carried from the partial tree to the complete one. For none, refreshRoot starts
// again at the root.
enum class PositionKind { none, document, element };

// Fills steps from the node outwards, so the root comes last. For the second "item" under the root
// "msg" they are {"item", 1}, {"msg", 0}; locate_position reads them from the back.
PositionKind describe_position(xmlNodePtr node, std::vector<PathStep>& steps) {
    if (node == nullptr)
        return PositionKind::none;
    if (node->type == XML_DOCUMENT_NODE)
        return PositionKind::document;
    if (node->type != XML_ELEMENT_NODE)
        return PositionKind::none;
    for (; is_element(node); node = node->parent) {
        if (name_is(node, "data"))
            return PositionKind::none;  // may shift when the data element comes back
        int index = 0;
        // Only siblings of the same name are counted, so the return of the "data" element among
        // them does not change the index.
        for (xmlNodePtr prev = node->prev; prev != nullptr; prev = prev->prev) {
            if (is_element(prev) && xmlStrEqual(prev->name, node->name))
                ++index;
        }
        steps.push_back(PathStep{reinterpret_cast<const char*>(node->name), index});
    }
    // The walk must end at the document; a chain that ends elsewhere is a detached subtree and has
    // no path to find again.
    if (node == nullptr || node->type != XML_DOCUMENT_NODE)
        return PositionKind::none;
    return PositionKind::element;
}

xmlNodePtr locate_position(xmlDocPtr doc, const std::vector<PathStep>& steps) {
    xmlNodePtr node = reinterpret_cast<xmlNodePtr>(doc);
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        xmlNodePtr found = nullptr;
        int index = step->index;
        for (xmlNodePtr child = first_child(node); child != nullptr; child = child->next) {
            // The index is counted down only for matching elements, as && stops before it for
            // others. With index 1 the first match lowers it to 0 and the second is taken.
            if (is_element(child) && name_is(child, step->name) && index-- == 0) {
                found = child;
                break;
            }
        }
        if (found == nullptr)
            return nullptr;
        node = found;
    }
    return node;
}

}  // namespace

// --- construction and position --------------------------------------------------------

KXAXMLIterator::KXAXMLIterator(KXAXML* message)
    : KXL::KXLMessageIterator(message),
      m_xml(message),
      m_current(nullptr),
      m_root(nullptr),
      m_saved(nullptr),
      m_generation(0) {
    // An iterator without a message is allowed: its root and position stay null and its operations
    // answer error codes or empty values.
    if (m_xml != nullptr) {
        m_root = m_xml->rootNode();
        m_current = m_root;
        m_generation = m_xml->generation();
    }
}

KXAXMLIterator::KXAXMLIterator(const KXAXMLIterator& other)
    : KXL::KXLMessageIterator(other),
      m_xml(other.m_xml),
      m_current(other.m_current),
      m_root(other.m_root),
      m_saved(nullptr),
      m_generation(other.m_generation) {}

KXAXMLIterator::~KXAXMLIterator() = default;

// Having no message counts as stale, so sync goes through refreshRoot, which then leaves position
// and root null.
bool KXAXMLIterator::stale() const {
    return m_xml == nullptr || m_generation != m_xml->generation();
}

void KXAXMLIterator::refreshRoot() const {
    xmlNodePtr root = m_xml != nullptr ? m_xml->rootNode() : nullptr;
    std::uint64_t generation = m_xml != nullptr ? m_xml->generation() : 0;
    if (generation == m_generation && root == m_root)
        return;
    // Still standing in the partial tree that a full parse replaced: take
    // the element path over to the complete tree.
    std::vector<PathStep> steps;
    PositionKind kind = PositionKind::none;
    // The old position may be read only while the message still keeps the tree of that generation;
    // otherwise m_current may point at nodes that are gone. This must also come before m_current
    // is overwritten below.
    if (generation != m_generation && m_xml != nullptr &&
        m_xml->retiredTree(m_generation) != nullptr)
        kind = describe_position(m_current, steps);
    m_root = root;
    m_current = root;
    m_saved = root;
    m_generation = generation;
    if (root == nullptr)
        return;
    if (kind == PositionKind::document) {
        m_current = reinterpret_cast<xmlNodePtr>(root->doc);
    } else if (kind == PositionKind::element) {
        // When the path is not found in the new tree, the position stays at the root set above.
        xmlNodePtr node = locate_position(root->doc, steps);
        if (node != nullptr)
            m_current = node;
    }
}

void KXAXMLIterator::sync() const {
    if (stale())
        refreshRoot();
}

// The first sync brings the iterator onto the tree the message holds now. parseHeld may then
// replace that tree, and the second sync carries the position over to the new one. Without it
// m_current would stay in the partial tree.
int KXAXMLIterator::ensureParsed() const {
    if (m_xml == nullptr)
        return -1;
    sync();
    if (m_xml->isParsed())
        return 0;
    int rc = m_xml->parseHeld();
    sync();
    return rc;
}

// Lets a read work on the partial tree when its path cannot meet the data element, and asks for
// the full parse when it can. After a 0 the position belongs to the current tree, though it may
// still be null.
int KXAXMLIterator::readyFor(bool mayReachData) const {
    if (m_xml == nullptr)
        return -2;
    if (!m_xml->isParsed() && mayReachData) {
        const int rc = ensureParsed();
        if (rc != 0)
            return rc;
    }
    sync();
    return 0;
}

// Changes are made in the complete tree only, so each method that modifies the message calls this
// before it touches m_current.
int KXAXMLIterator::prepareChange() const {
    if (validateInternals() != 0)
        return -1;
    return ensureParsed();
}

xmlNodePtr KXAXMLIterator::getCurrentNode() const {
    if (ensureParsed() != 0)
        return nullptr;
    return m_current;
}

// The node must belong to the same document as the current root, so one from another message is
// refused. ensureParsed runs first so that the comparison is made against the complete tree.
int KXAXMLIterator::setCurrentNode(xmlNodePtr node) {
    if (ensureParsed() != 0 || node == nullptr || m_root == nullptr || node->doc != m_root->doc)
        return -1;
    // An attribute is a smaller structure in libxml2, without the content and properties fields
    // that other methods read from m_current.
    if (node->type == XML_ATTRIBUTE_NODE)
        return -1;
    m_current = node;
    return 0;
}

// The caller owns the returned iterator. sync runs first so that the clone starts from a position
// in the current tree.
KXL::KXLMessageIterator* KXAXMLIterator::clone(bool withCopy) const {
    sync();
    std::unique_ptr<KXAXMLIterator> out(new KXAXMLIterator(*this));
    if (withCopy && m_xml != nullptr) {
        KXL::KXLMessage* copy = m_xml->copy(false);
        KXAXML* xml = dynamic_cast<KXAXML*>(copy);
        if (xml == nullptr) {
            KXL::ifDestroy(copy);
            return nullptr;
        }
        out->m_message = xml;
        out->m_xml = xml;
    }
    return out.release();
}

// --- movement ---------------------------------------------------------------------------

int KXAXMLIterator::seekParent() const {
    // Needs no full parse, since the ancestors of a node are the same in the partial tree. From
    // the root element this moves to the document node, and from there it answers -1; hence the
    // tests for document nodes in other methods.
    sync();
    if (m_current == nullptr)
        return -2;
    if (m_current->parent == nullptr)
        return -1;
    m_current = m_current->parent;
    return 0;
}

// The callers bring the position up to date first; this walks the tree as it stands. An empty path
// means the current node, and a failed search leaves the position where it was.
int KXAXMLIterator::seekSteps(const std::string& path) const {
    if (m_current == nullptr)
        return -2;
    if (path.empty())
        return 0;
    xmlNodePtr start = m_current;
    std::string rest = path;
    xmlNodePtr node = m_current;
    // A leading '/' starts at the root element, whose own name is not part of the path: "/a/b" is
    // the child "b" of the root's child "a", and "/" is the root itself.
    if (rest[0] == '/') {
        node = m_root;
        if (node == nullptr)
            return -2;
        if (rest.size() == 1) {
            m_current = node;
            return 0;
        }
        rest.erase(0, 1);
    }
    for (const std::string& step : split_steps(rest)) {
        // Each step takes the first child of that name and does not go back to try another. With
        // two "a" children of which the second holds "b", the path "a/b" is not found.
        xmlNodePtr found = step.empty() ? nullptr : first_child_named(node, step);
        if (!is_element(found)) {
            m_current = start;
            return -1;
        }
        node = found;
    }
    m_current = node;
    return 0;
}

int KXAXMLIterator::seek(const std::string& path) const {
    if (m_xml == nullptr)
        return -2;
    if (!m_xml->isParsed() && path.find("data") != std::string::npos) {
        int rc = ensureParsed();
        if (rc != 0)
            return rc;
    }
    // refreshRoot is called directly, not through sync, because it also notices a root that
    // changed while the generation stayed the same.
    refreshRoot();
    return seekSteps(path);
}

int KXAXMLIterator::seek(int id) const {
    return seek(KXL::KXLDefaultMap::findElemID(id));
}

// Takes one name, not a path, and unlike seek may land on a node that is not an element, for
// example with "text" or "comment".
int KXAXMLIterator::seekChild(const std::string& name) const {
    if (const int rc = readyFor(name_may_reach_data(name)); rc != 0)
        return rc;
    if (m_current == nullptr)
        return -2;
    xmlNodePtr found = first_child_named(m_current, name);
    if (found == nullptr)
        return -1;
    m_current = found;
    return 0;
}

int KXAXMLIterator::seekChild(int id) const {
    return seekChild(KXL::KXLDefaultMap::findElemID(id));
}

// Goes to the first child of any kind, blank text between elements included. The full parse is
// needed because that child may be the data element.
int KXAXMLIterator::seekChild() const {
    int rc = ensureParsed();
    if (rc != 0)
        return rc;
    if (m_current == nullptr)
        return -2;
    xmlNodePtr child = first_child(m_current);
    if (child == nullptr)
        return -1;
    m_current = child;
    return 0;
}

int KXAXMLIterator::seekNext() const {
    int rc = ensureParsed();
    if (rc != 0)
        return rc;
    if (m_current == nullptr)
        return -2;
    if (m_current->type == XML_DOCUMENT_NODE || m_current->next == nullptr)
        return -1;
    m_current = m_current->next;
    return 0;
}

int KXAXMLIterator::seekNext(const std::string& name) const {
    if (const int rc = readyFor(name_may_reach_data(name)); rc != 0)
        return rc;
    if (m_current == nullptr)
        return -2;
    if (m_current->type == XML_DOCUMENT_NODE)
        return -1;
    for (xmlNodePtr node = m_current->next; node != nullptr; node = node->next) {
        if (name_is(node, name)) {
            m_current = node;
            return 0;
        }
    }
    return -1;
}

int KXAXMLIterator::seekNext(int id) const {
    return seekNext(KXL::KXLDefaultMap::findElemID(id));
}

// Tests a path without moving: the result is the code seek would give, and the position is put
// back in both cases.
int KXAXMLIterator::seekPresence(const std::string& path) const {
    if (const int rc = readyFor(path.find("data") != std::string::npos); rc != 0)
        return rc;
    xmlNodePtr start = m_current;
    int rc = seekSteps(path);
    m_current = start;
    return rc;
}

// Skips text and comments, unlike seekChild without a name.
int KXAXMLIterator::seekFirstChildElement() const {
    xmlNodePtr current = getCurrentNode();
    return current != nullptr ? move_to_element(*this, current->children) : -1;
}

int KXAXMLIterator::seekNextElement() const {
    xmlNodePtr current = getCurrentNode();
    return current != nullptr ? move_to_element(*this, current->next) : -1;
}

std::string KXAXMLIterator::getName() const {
    sync();
    if (m_current == nullptr || m_current->type == XML_DOCUMENT_NODE || m_current->name == nullptr)
        return std::string();
    return reinterpret_cast<const char*>(m_current->name);
}

std::string KXAXMLIterator::getXsiType() const {
    sync();
    if (!is_element(m_current))
        return std::string();
    // The lookup goes by namespace, whatever prefix the message uses. The result is a copy that
    // has to be released with xmlFree.
    xmlChar* raw = xmlGetNsProp(m_current, to_xml("type"), to_xml(kXsiNamespace));
    if (raw == nullptr)
        return std::string();
    std::string value = reinterpret_cast<const char*>(raw);
    xmlFree(raw);
    std::string::size_type colon = value.find(':');
    if (colon == std::string::npos)
        return std::string();
    std::string prefix = value.substr(0, colon);
    // The prefix in the value is resolved from this element outwards, and the URI takes its place:
    // with p bound to "urn:a", "p:int" gives "urn:a:int". genericCopy splits this form at its last
    // colon.
    xmlNsPtr ns = xmlSearchNs(m_current->doc, m_current, to_xml(prefix));
    if (ns == nullptr || ns->href == nullptr)
        return std::string();
    return reinterpret_cast<const char*>(ns->href) + (":" + value.substr(colon + 1));
}

// --- tree changes -------------------------------------------------------------------------

int KXAXMLIterator::setXsiType(const std::string& namespaceURI, const std::string& typeName) {
    int rc = prepareChange();
    if (rc != 0)
        return -1;
    if (m_current == nullptr)
        return -2;
    return set_xsi_type(m_current, namespaceURI, typeName);
}

// Elements on the way are reused when they exist, but the last step makes a new element even
// beside one of the same name: with "a/b" present, newChild("a/b") adds a second "b". The iterator
// ends on the new element; on failure it returns to where it was.
int KXAXMLIterator::newChild(const std::string& path) {
    if (prepareChange() != 0)
        return -1;
    if (m_current == nullptr)
        return -2;
    xmlNodePtr start = m_current;
    std::string rest = path;
    xmlNodePtr node = m_current;
    if (!rest.empty() && rest[0] == '/') {
        node = m_root;
        rest.erase(0, 1);
    }
    std::vector<std::string> steps = split_steps(rest);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string& step = steps[i];
        bool last = i + 1 == steps.size();
        if (!last) {
            xmlNodePtr existing = first_child_named(node, step);
            if (existing != nullptr) {
                node = existing;
                continue;
            }
        }
        if (node == nullptr) {
            m_current = start;
            return -2;
        }
        // Children can be added to elements only; standing on the document or on a text node gives
        // -3.
        if (!is_element(node)) {
            m_current = start;
            return -3;
        }
        if (!valid_name(step)) {
            m_current = start;
            return -1;
        }
        // With no namespace given, xmlNewChild puts the child in its parent's namespace.
        xmlNodePtr child = xmlNewChild(node, nullptr, to_xml(step), nullptr);
        if (child == nullptr) {
            m_current = start;
            return -1;
        }
        node = child;
    }
    m_current = node;
    return 0;
}

int KXAXMLIterator::deleteCurrent() {
    if (prepareChange() != 0)
        return -1;
    if (m_current == nullptr || m_current->parent == nullptr ||
        m_current->type == XML_DOCUMENT_NODE)
        return -1;
    // The parent is read before the node is freed, and becomes the new position. The node has to
    // be unlinked first, as xmlFreeNode does not take it out of its siblings' chain.
    xmlNodePtr node = m_current;
    xmlNodePtr parent = node->parent;
    xmlUnlinkNode(node);
    xmlFreeNode(node);
    m_current = parent;
    return 0;
}

// Copies from another message format through the iterator interface alone: name, type, then the
// children one by one, or the text of a leaf. The position of from serves as the recursion's
// cursor.
int KXAXMLIterator::genericCopy(const KXL::KXLMessageIterator* from, xmlNodePtr dst) const {
    std::string name = from->getName();
    if (!valid_name(name))
        return -1;
    xmlNodePtr element = xmlNewDocNode(dst->doc, nullptr, to_xml(name), nullptr);
    if (element == nullptr)
        return -1;
    if (xmlAddChild(dst, element) == nullptr) {
        xmlFreeNode(element);
        return -1;
    }
    // Done after the element is linked in, so that set_xsi_type sees the namespaces its new
    // ancestors declare and can reuse their prefixes.
    std::string type = from->getXsiType();
    if (!type.empty()) {
        std::string::size_type colon = type.rfind(':');
        set_xsi_type(element, type.substr(0, colon), type.substr(colon + 1));
    }
    if (from->seekChild() != 0) {
        // A leaf: take the text between its start and end tags.
        char* raw = from->serializeFromChild();
        if (raw == nullptr)
            return 0;
        std::string text(raw);
        std::free(raw);
        std::string::size_type from_pos = 0;
        // A leading XML declaration is passed over, or its '>' would be taken for the end of the
        // start tag.
        if (text.compare(0, 2, "<?") == 0) {
            std::string::size_type end = text.find("?>");
            from_pos = end == std::string::npos ? text.size() : end + 2;
        }
        // In "<a>5</a>" the first '>' is at 2 and the last '<' at 4, which leaves "5". For "<a/>"
        // the '<' comes before the '>', and for "<a></a>" nothing lies between them, so no content
        // is added.
        std::string::size_type open = text.find('>', from_pos);
        std::string::size_type close = text.rfind('<');
        if (open != std::string::npos && close != std::string::npos && close > open + 1) {
            std::string content = text.substr(open + 1, close - open - 1);
            // The text is still in its escaped form; xmlStringGetNodeList resolves the references,
            // so "&amp;" becomes "&" in the copy.
            xmlNodePtr nodes = xmlStringGetNodeList(dst->doc, to_xml(content));
            if (nodes != nullptr)
                xmlAddChildList(element, nodes);
        }
        return 0;
    }
    int rc = 0;
    // The seekChild above already stands on the first child, so the body runs before the first
    // seekNext. The seekParent after the loop undoes that descent, after an error too.
    do {
        rc = genericCopy(from, element);
        if (rc != 0)
            break;
    } while (from->seekNext() == 0);
    from->seekParent();
    return rc;
}

int KXAXMLIterator::copyToChild(const KXL::KXLMessageIterator* from) {
    if (from == nullptr)
        return -1;
    if (prepareChange() != 0)
        return -1;
    if (m_current == nullptr)
        return -2;
    if (!is_element(m_current))
        return -3;
    const KXAXMLIterator* source = dynamic_cast<const KXAXMLIterator*>(from);
    if (source == nullptr)
        return genericCopy(from, m_current);
    // getCurrentNode makes the source parse its held text in full, so the copy includes the data
    // element.
    xmlNodePtr node = source->getCurrentNode();
    if (node == nullptr || node->type == XML_DOCUMENT_NODE || node->type == XML_ATTRIBUTE_NODE)
        return -1;
    // The 1 asks for a deep copy, made for the target's document. It is complete before it is
    // linked in, so an element can be copied into itself.
    xmlNodePtr copy = xmlDocCopyNode(node, m_current->doc, 1);
    if (copy == nullptr)
        return -1;
    // A copied text node may be merged into a text already at the end, in which case libxml2 frees
    // the copy; it must not be used after this call succeeds.
    if (xmlAddChild(m_current, copy) == nullptr) {
        xmlFreeNode(copy);
        return -1;
    }
    return 0;
}

int KXAXMLIterator::deserializeToChild(const char* text, int length) {
    if (text == nullptr || length <= 0)
        return -1;
    if (prepareChange() != 0)
        return -1;
    if (m_current == nullptr)
        return -2;
    if (!is_element(m_current))
        return -3;
    // The text is parsed into a message of its own, so malformed input leaves this tree untouched.
    // That message ends with the method, which is why its root is copied and not moved.
    KXAXML parsed;
    if (parsed.parseBuffer(text, length) != 0)
        return -1;
    xmlNodePtr root = parsed.rootNode();
    if (root == nullptr)
        return -1;
    xmlNodePtr copy = xmlDocCopyNode(root, m_current->doc, 1);
    if (copy == nullptr)
        return -1;
    if (xmlAddChild(m_current, copy) == nullptr) {
        xmlFreeNode(copy);
        return -1;
    }
    return 0;
}

// --- serialisation ------------------------------------------------------------------------

int KXAXMLIterator::serializeFromChild(char** out, int* length) const {
    // Writes the current node itself with its subtree. The caller gets a malloc'ed, NUL-terminated
    // buffer to release with free, and *length counts the NUL: "<a/>" gives 5. On failure neither
    // output is written.
    if (out == nullptr || length == nullptr)
        return -1;
    if (ensureParsed() != 0 || m_current == nullptr)
        return -1;
    XmlOutputBufferPtr buffer(xmlAllocOutputBuffer(nullptr));
    if (!buffer)
        return -1;
    // The zeros switch off indentation, so no blanks are added to the content.
    xmlNodeDumpOutput(buffer.get(), m_current->doc, m_current, 0, 0, "UTF-8");
    xmlOutputBufferFlush(buffer.get());
    const xmlChar* content = xmlOutputBufferGetContent(buffer.get());
    std::size_t size = xmlOutputBufferGetSize(buffer.get());
    // Keeps size + 1, the length with the NUL, within int.
    if (content == nullptr || size >= static_cast<std::size_t>(INT_MAX) || buffer->error != 0)
        return -1;
    char* text = static_cast<char*>(std::malloc(size + 1));
    if (text == nullptr)
        return -1;
    std::memcpy(text, content, size);
    text[size] = '\0';
    *out = text;
    *length = static_cast<int>(size + 1);
    return 0;
}

// --- element values -------------------------------------------------------------------------

// A partial tree holds every element of the full tree except the data
// element and its content, each with the same children less the data
// element (see KXAXML.cpp), so a value found by a path that does not name
// "data" reads the same from either tree.
int KXAXMLIterator::getValue(std::string& out, const std::string& path) const {
    std::string_view text;
    const int rc = valueText(text, path);
    if (rc == 0)
        out.assign(text);
    return rc;
}

// The view points into the tree, so it must be used or copied before the message changes. The
// position is the same after the call as before.
int KXAXMLIterator::valueText(std::string_view& out, const std::string& path) const {
    if (m_xml == nullptr)
        return -1;
    int rc = readyFor(path.find("data") != std::string::npos);
    if (rc != 0)
        return rc;
    if (m_current == nullptr)
        return -2;
    xmlNodePtr start = m_current;
    if (!path.empty()) {
        rc = seekSteps(path);
        if (rc != 0)
            return rc;
    }
    out = element_text(m_current);
    m_current = start;
    return 0;
}

namespace {

// The typed reads: the text at path, converted by `convert`, which answers
// the read's code (0, or the kind of conversion failure).
template <typename Convert>
int read_converted(const KXAXMLIterator& it, const std::string& path, Convert convert) {
    // Codes from the search pass through unchanged and the conversion then does not run, so the
    // caller's variable keeps its value when the path is missing.
    std::string text;
    const int rc = it.getValue(text, path);
    return rc != 0 ? rc : convert(text);
}

// Code 3 marks text that is no time; out is set to -1 in that case too.
int time_read(time_t value, time_t& out) {
    out = value;
    return value == static_cast<time_t>(-1) ? 3 : 0;
}

}  // namespace

// The conversion itself cannot fail: text without digits gives 0 and code 0. The long long and
// double reads answer 1 there and leave out as it was.
int KXAXMLIterator::getValue(int& out, const std::string& path) const {
    return read_converted(*this, path, [&](const std::string& text) {
        out = read_int(text);
        return 0;
    });
}

int KXAXMLIterator::getValue(long long& out, const std::string& path) const {
    return read_converted(
        *this, path, [&](const std::string& text) { return read_long_long(text, out) ? 0 : 1; });
}

int KXAXMLIterator::getValue(double& out, const std::string& path) const {
    return read_converted(*this, path,
                          [&](const std::string& text) { return read_double(text, out) ? 0 : 1; });
}

int KXAXMLIterator::getValue(time_t& out, const std::string& path) const {
    return read_converted(
        *this, path, [&](const std::string& text) { return time_read(KXL::str2time(text), out); });
}

int KXAXMLIterator::getValue(time_t& out, int& zone, const std::string& path) const {
    return read_converted(*this, path, [&](const std::string& text) {
        return time_read(KXL::str2time(text, zone), out);
    });
}

// Decoded straight from the tree: a payload of megabytes is not copied
// first.
int KXAXMLIterator::getValueBase64(std::string& out, const std::string& path) const {
    std::string_view text;
    const int rc = valueText(text, path);
    if (rc != 0)
        return rc;
    // The decoder takes its length as an int, so a longer text is refused before the cast.
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        return -1;
    return KXL::Base64::decode(text.data(), static_cast<int>(text.size()), &out);
}

int KXAXMLIterator::putValue(const std::string& value, const std::string& path) {
    return putText(value, path, false);
}

// Writes to the first element the path finds, or creates what is missing: with "a" present and "b"
// not, "a/b" adds just the "b". An empty path sets the content of the current node. The position
// is restored at the end, whatever newChild did to it.
int KXAXMLIterator::putText(const std::string& value, const std::string& path, bool verbatim) {
    if (prepareChange() != 0)
        return -1;
    if (m_current == nullptr)
        return -2;
    xmlNodePtr start = m_current;
    int rc = seekSteps(path);
    if (rc != 0) {
        rc = newChild(path);
        if (rc != 0) {
            m_current = start;
            return rc;
        }
    }
    rc = set_literal_text(m_current, value, verbatim);
    m_current = start;
    return rc;
}

int KXAXMLIterator::putValue(long long value, const std::string& path) {
    return putValue(std::to_string(value), path);
}

int KXAXMLIterator::putValue(double value, const std::string& path) {
    return putValue(format_double(value), path);
}

int KXAXMLIterator::putValue(int value, const std::string& path) {
    return putValue(std::to_string(value), path);
}

int KXAXMLIterator::putValue(time_t value, const std::string& path) {
    return putValue(KXL::time2str(value), path);
}

int KXAXMLIterator::putValue(time_t value, int zone, const std::string& path) {
    // An empty text means the time could not be written for that zone; it is refused here so that
    // it does not clear the element.
    std::string text = KXL::time2strZone(value, zone);
    if (text.empty())
        return -1;
    return putValue(text, path);
}

int KXAXMLIterator::putValueBase64(const std::string& data, const std::string& path) {
    return putText(KXL::Base64::encode(data), path, true);
}

int KXAXMLIterator::putValueBase64(const char* bytes, int length, const std::string& path) {
    // Null bytes are accepted together with length 0, which stands for empty data.
    if (length < 0 || (bytes == nullptr && length > 0))
        return -1;
    return putText(KXL::Base64::encode(bytes, length), path, true);
}

// --- attributes ---------------------------------------------------------------------------

// Moves to the element that holds the attribute named by the path's last
// step and gives that name and the position before the move; a failed
// search leaves the position unchanged.
int KXAXMLIterator::attributeElement(const std::string& path, std::string& name,
                                     xmlNodePtr& before) const {
    if (m_xml == nullptr)
        return -2;
    // "a/b/id" is the attribute "id" of the element "a/b", and "id" alone is one of the current
    // element.
    std::string::size_type slash = path.rfind('/');
    std::string elementPath = slash == std::string::npos ? std::string() : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only the element path is tested: an attribute that is itself called "data" needs no full
    // parse.
    if (const int rc = readyFor(elementPath.find("data") != std::string::npos); rc != 0)
        return rc;
    // Taken after readyFor, which may have moved the position into a new tree; an earlier value
    // could point into the old one.
    before = m_current;
    if (m_current == nullptr)
        return -2;
    // For "/id" the part before the slash is empty, which seekSteps would read as the current
    // element; "/" makes it the root.
    if (slash == 0)
        elementPath = "/";
    return seekSteps(elementPath);
}

int KXAXMLIterator::getAttribute(std::string& out, const std::string& path) const {
    std::string name;
    xmlNodePtr before = nullptr;
    int rc = attributeElement(path, name, before);
    if (rc != 0)
        return rc;
    // On success the iterator stays on the element that holds the attribute, unlike getValue,
    // which goes back. After getAttribute with "a/id", a further attribute of that element is read
    // as "name", not "a/name".
    if (is_element(m_current)) {
        for (xmlAttrPtr attr = m_current->properties; attr != nullptr; attr = attr->next) {
            if (!name_is(reinterpret_cast<xmlNodePtr>(attr), name))
                continue;
            out = node_text(reinterpret_cast<xmlNodePtr>(attr));
            return 0;
        }
    }
    m_current = before;
    return -1;
}

int KXAXMLIterator::getAttribute(int& out, const std::string& path) const {
    std::string text;
    int rc = getAttribute(text, path);
    if (rc != 0)
        return rc;
    out = read_int(text);
    return 0;
}

int KXAXMLIterator::getAttribute(time_t& out, const std::string& path) const {
    std::string text;
    int rc = getAttribute(text, path);
    if (rc != 0)
        return rc;
    // A text that is no time gives -1 and leaves out alone, where the time getValue answers 3 and
    // writes the -1.
    time_t value = KXL::str2time(text);
    if (value == static_cast<time_t>(-1))
        return -1;
    out = value;
    return 0;
}

int KXAXMLIterator::putAttribute(const std::string& value, const std::string& path) {
    if (prepareChange() != 0)
        return -1;
    if (m_current == nullptr)
        return -2;
    if (value.find('\0') != std::string::npos)
        return -1;
    xmlNodePtr start = m_current;
    xmlNodePtr node = m_current;
    std::string rest = path;
    if (!rest.empty() && rest[0] == '/') {
        node = m_root;
        rest.erase(0, 1);
    }
    std::vector<std::string> steps = split_steps(rest);
    // split_steps gives at least one step, so there is a last one to take; for an empty path it is
    // "" and valid_name refuses it below.
    const std::string name = steps.back();
    steps.pop_back();
    for (const std::string& step : steps) {
        // Existing elements are reused and missing ones created, as in newChild, except that here
        // the last element of the path is reused too.
        xmlNodePtr existing = first_child_named(node, step);
        if (existing != nullptr) {
            node = existing;
            continue;
        }
        if (!is_element(node)) {
            m_current = start;
            return -3;
        }
        if (!valid_name(step)) {
            m_current = start;
            return -1;
        }
        node = xmlNewChild(node, nullptr, to_xml(step), nullptr);
        if (node == nullptr) {
            m_current = start;
            return -1;
        }
    }
    if (!is_element(node)) {
        m_current = start;
        return -3;
    }
    // xmlSetProp replaces the value of an attribute that is already there, so repeated calls do
    // not add a second one. The value is taken literally and escaped when the tree is written.
    if (!valid_name(name) || xmlSetProp(node, to_xml(name), to_xml(value)) == nullptr) {
        m_current = start;
        return -1;
    }
    // The iterator moves to the element that got the attribute, as after getAttribute, so more
    // attributes can be put there by name alone.
    m_current = node;
    return 0;
}

int KXAXMLIterator::putAttribute(int value, const std::string& path) {
    return putAttribute(std::to_string(value), path);
}

int KXAXMLIterator::putAttribute(time_t value, const std::string& path) {
    return putAttribute(KXL::time2str(value), path);
}
