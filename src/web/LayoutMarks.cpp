// Finding the elements the layout pass filters (see LayoutMarks.h).
#include "web/LayoutMarks.h"

#include <libxml/xpathInternals.h>

#include <cstring>

#include "KXAXML/KXAXMLWalk.h"

namespace {

// Picks the elements of a result tree that the layout filters must see. find_layout_marks walks
// the document once and asks has_layout_mark about each element; that test goes by attribute
// names, except for sve, which also needs the value "deny". The set points at nodes of the
// document and does not own them.
bool is_name(const xmlChar* name, const char* expected) {
    return std::strcmp(reinterpret_cast<const char*>(name), expected) == 0;
}

// An attribute's value is "deny": its one text child, or the concatenation
// of its children when it has several (entity references).
bool is_deny(const xmlAttr* attribute) {
    const xmlNode* child = attribute->children;
    // The usual single text child is compared in place; other shapes need a string that libxml2
    // allocates and that is freed below.
    if (child != nullptr && child->next == nullptr && child->type == XML_TEXT_NODE)
        return child->content != nullptr && is_name(child->content, "deny");
    xmlChar* value = xmlNodeListGetString(attribute->doc, attribute->children, 1);
    const bool deny = value != nullptr && is_name(value, "deny");
    xmlFree(value);
    return deny;
}

}  // namespace

bool has_layout_mark(const xmlNode* element) {
    for (const xmlAttr* a = element->properties; a != nullptr; a = a->next) {
        if (a->ns != nullptr)
            continue;
        const xmlChar* name = a->name;
        if (is_name(name, "cond") || is_name(name, "platform") || is_name(name, "hn-platform") ||
            is_name(name, "cred") || is_name(name, "security-op-id") ||
            is_name(name, "check-op-obj"))
            return true;
        // Any other value of sve does not mark the element, but the loop goes on, so a later cond
        // still can.
        if (is_name(name, "sve") && is_deny(a))
            return true;
    }
    return false;
}

xmlNodeSet* find_layout_marks(xmlDoc* document) {
    xmlNodeSet* found = xmlXPathNodeSetCreate(nullptr);
    // A null document gives an empty set, which keeps null as the sign of failed memory.
    if (found == nullptr || document == nullptr)
        return found;
    const xmlNode* root = reinterpret_cast<xmlNode*>(document);
    for (xmlNode* node = document->children; node != nullptr; node = next_in_document(node, root)) {
        if (node->type == XML_ELEMENT_NODE && has_layout_mark(node) &&
            xmlXPathNodeSetAddUnique(found, node) != 0) {  // each node is met once
            // A partial set would look complete to the caller and leave marked elements
            // unfiltered, so it is dropped whole.
            xmlXPathFreeNodeSet(found);
            return nullptr;
        }
    }
    return found;
}
