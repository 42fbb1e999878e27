// Routing rewrites of lazily parsed messages (see KXCPPartialRewrite.h).
//
// The held text is scanned the way the lazy parser cut it (find_data_part):
// the first "<data>" and its matching "</data>" counted over nested data
// elements.
// Before that cut is moved to the root's first place, the text between the
// root's start tag and the cut is checked to close every element it opens,
// so that the data element really is a child of the root.
#include "agentlink/KXCPPartialRewrite.h"

#include <cstring>
#include <string>
#include <string_view>

#include "KXAXML/KXAXML.h"
#include "KXAXML/KXAXMLDataPart.h"
#include "KXAXML/KXAXMLText.h"

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// One past the root's start tag: the prolog may hold only blanks, the XML
// declaration, processing instructions and comments. Null otherwise.
const char* root_start_end(const char* text, const char* last) {
    const char* p = text;
    for (;;) {
        while (p < last && is_blank(*p)) ++p;
        if (last - p < 2 || *p != '<')
            return nullptr;
        const char* next = xml_skip_special(p, last);
        if (next == nullptr || (next == p && p[1] == '!'))
            return nullptr;
        if (next == p)
            return xml_tag_end(p, last);
        p = next;
    }
}

// Whether the markup between begin and end closes every element it opens.
bool balanced(const char* begin, const char* end) {
    int depth = 0;
    for (const char* p = begin; p < end;) {
        p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p)));
        if (p == nullptr)
            break;
        const char* next = xml_skip_special(p, end);
        if (next == nullptr)
            return false;
        if (next != p) {
            p = next;
            continue;
        }
        next = xml_tag_end(p, end);
        if (next == nullptr)
            return false;
        if (p[1] == '/')
            --depth;
        else if (next[-2] != '/')
            ++depth;
        if (depth < 0)
            return false;
        p = next;
    }
    return depth == 0;
}

// The data element of a held text (as the lazy parser cut it) when it is a
// child of the root; false otherwise.
bool data_of_root(std::string_view text, std::string_view& data) {
    const char* rootEnd = root_start_end(text.data(), text.data() + text.size());
    std::string_view part;
    if (rootEnd == nullptr || !find_data_part(text, part))
        return false;
    const char* open = part.data();
    if (open < rootEnd || !balanced(rootEnd, open))
        return false;
    data = part;
    return true;
}

// The text of the partial tree's root with data as its first child; empty
// when it cannot be made.
std::string compose(xmlNodePtr root, std::string_view data) {
    std::string text;
    text.reserve(data.size() + 256);
    if (!append_start_tag(text, root))
        return std::string();
    text += data;
    for (xmlNodePtr child = root->children; child != nullptr; child = child->next)
        if (!append_node(text, child))
            return std::string();
    append_end_tag(text, root);
    return text;
}

// The rebuilt text of a partial message; empty when it cannot be made. The
// root start tag comes from the tree, so a held one that lags behind header
// writes does not matter.
std::string rebuilt_text(const KXAXML& xml) {
    const std::string_view held = xml.heldText();
    xmlNodePtr root = xml.rootNode();
    std::string_view data;  // in the held text: a large data part is copied once
    if (root == nullptr || !data_of_root(held, data))
        return std::string();
    return compose(root, data);
}

}  // namespace

xmlNodePtr partial_root(KXL::KXLMessage& message) {
    KXAXML* xml = dynamic_cast<KXAXML*>(&message);
    if (xml == nullptr || xml->isParsed() || xml->multiReference())
        return nullptr;
    xmlNodePtr root = xml->rootNode();
    if (root == nullptr || root->doc->intSubset != nullptr || root->doc->extSubset != nullptr)
        return nullptr;
    const xmlChar* encoding = root->doc->encoding;
    if (encoding != nullptr && xmlStrcasecmp(encoding, reinterpret_cast<const xmlChar*>("UTF-8")))
        return nullptr;
    return root;
}

xmlNodePtr current_root(KXL::KXLMessage& message) {
    KXAXML* xml = dynamic_cast<KXAXML*>(&message);
    return xml != nullptr ? xml->rootNode() : nullptr;
}

xmlNodePtr complete_root(KXL::KXLMessage& message) {
    KXAXML* xml = dynamic_cast<KXAXML*>(&message);
    if (xml == nullptr || xml->getDoc() == nullptr)
        return nullptr;
    return xml->rootNode();
}

int rebuild_partial(KXL::KXLMessage& message) {
    KXAXML* xml = dynamic_cast<KXAXML*>(&message);
    if (xml == nullptr)
        return -1;
    if (xml->isParsed())
        return 0;  // nothing is held: the tree is the message
    // The changed tree already is what the text stands for: it is kept, and
    // only the text is replaced (no second parse).
    const std::string text = rebuilt_text(*xml);
    if (!text.empty() && xml->replaceHeld(text) == 0)
        return 0;
    xml->parseHeld();
    return -1;
}
