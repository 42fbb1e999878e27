// Element walks over message iterators (see KXLIteratorWalk.h).
#include "KXLControl/KXLIteratorWalk.h"

#include <memory>

#include <libxml/tree.h>

#include "KXAXML/KXAXMLIterator.h"
#include "KXLMessage/KXLMessageIterator.h"

namespace KXL {

namespace {

// Names the generic walk takes for nodes that are not elements.
bool is_markup_name(const std::string& name) {
    // These are the names libxml2 gives its text and comment nodes; an empty name is skipped as
    // well.
    return name == "text" || name == "comment" || name.empty();
}

// Returns node itself when it is already an element, so callers pass the first candidate, not its
// predecessor; null in gives null out.
xmlNodePtr next_element(xmlNodePtr node) {
    while (node != nullptr && node->type != XML_ELEMENT_NODE) node = node->next;
    return node;
}

}  // namespace

int seekFirstChildElement(const KXLMessageIterator& it) {
    // A libxml2 tree is walked by node type, so an element that happens to be named "text" still
    // counts here. The iterator moves only once a target is found.
    if (auto* xml = dynamic_cast<const KXAXMLIterator*>(&it)) {
        xmlNodePtr current = xml->getCurrentNode();
        if (current == nullptr)
            return -1;
        xmlNodePtr child = next_element(current->children);
        if (child == nullptr)
            return -1;
        return const_cast<KXAXMLIterator*>(xml)->setCurrentNode(child);
    }
    if (it.seekChild() != 0)
        return -1;
    while (is_markup_name(it.getName())) {
        if (it.seekNext() != 0) {
            // Every child was markup, so stepping back to the parent restores the caller's
            // position.
            it.seekParent();
            return -1;
        }
    }
    return 0;
}

int seekNextElement(const KXLMessageIterator& it) {
    if (auto* xml = dynamic_cast<const KXAXMLIterator*>(&it)) {
        xmlNodePtr current = xml->getCurrentNode();
        if (current == nullptr)
            return -1;
        xmlNodePtr next = next_element(current->next);
        if (next == nullptr)
            return -1;
        return const_cast<KXAXMLIterator*>(xml)->setCurrentNode(next);
    }
    // The search runs on a clone because a run of trailing markup would otherwise leave the
    // caller's iterator on the last sibling, with no element found.
    KXLIteratorPtr probe(it.clone(false));
    if (!probe)
        return -1;
    do {
        if (probe->seekNext() != 0)
            return -1;
    } while (is_markup_name(probe->getName()));
    // An element follows: move the caller's iterator onto it.
    while (it.seekNext() == 0) {
        if (!is_markup_name(it.getName()))
            return 0;
    }
    return -1;
}

std::string childText(const KXLMessageIterator& it, const std::string& path) {
    std::string text;
    if (it.getValue(text, path) != 0)
        return std::string();
    return text;
}

}  // namespace KXL
