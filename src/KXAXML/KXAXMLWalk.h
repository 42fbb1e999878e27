// The walk of a tree in document order, shared by the passes that look for
// marked nodes (the message layer's placeholders, the layout marks).
#pragma once

#include <libxml/tree.h>

// The node after node in document order below root (a document node will
// do); null at the end. Only elements are walked into. A loop, not a
// recursion: a tree may be nested deeper than the stack would like.
inline xmlNode* next_in_document(xmlNode* node, const xmlNode* root) {
    if (node->type == XML_ELEMENT_NODE && node->children != nullptr)
        return node->children;
    for (; node != root && node != nullptr; node = node->parent) {
        if (node->next != nullptr)
            return node->next;
    }
    return nullptr;
}
