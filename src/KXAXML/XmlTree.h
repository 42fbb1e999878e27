// Small libxml2 helpers that every layer working on libxml2 trees shares:
// owning pointers for what libxml2 hands out (documents, xmlChar buffers,
// XPath contexts and results, output buffers), the casts between char and
// xmlChar text, and finders for an element's children and a node's text.
//
// The owners free with libxml2's own functions, so a tree or a buffer is
// released on every path out of a function, early exits included.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlmemory.h>
#include <libxml/xpath.h>

// --- owners --------------------------------------------------------------------------------

// Frees through libxml2's function F.
template <auto F>
struct XmlFreeWith {
    template <class T>
    void operator()(T* p) const {
        F(p);
    }
};

using XmlDocPtr = std::unique_ptr<xmlDoc, XmlFreeWith<xmlFreeDoc>>;
using XmlXPathContextPtr = std::unique_ptr<xmlXPathContext, XmlFreeWith<xmlXPathFreeContext>>;
using XmlXPathObjectPtr = std::unique_ptr<xmlXPathObject, XmlFreeWith<xmlXPathFreeObject>>;
// Closing an output buffer flushes it into its sink first.
using XmlOutputBufferPtr = std::unique_ptr<xmlOutputBuffer, XmlFreeWith<xmlOutputBufferClose>>;

// A buffer libxml2 allocated (xmlNodeGetContent, xmlGetProp,
// xmlDocDumpMemory ...). xmlFree is a pointer that the library may set,
// not a function, so it is called where it stands.
struct XmlCharFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharFree>;

// --- text casts ----------------------------------------------------------------------------

// libxml2 keeps UTF-8 text as unsigned bytes; these change only the type.
inline const xmlChar* to_xml(const char* text) {
    return reinterpret_cast<const xmlChar*>(text);
}

inline const xmlChar* to_xml(const std::string& text) {
    return to_xml(text.c_str());
}

// The text of libxml2's bytes; "" for null.
inline const char* from_xml(const xmlChar* text) {
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// --- finders -------------------------------------------------------------------------------

// The first element child of node; null when none or when node is null.
inline xmlNode* first_child_element(const xmlNode* node) {
    for (xmlNode* child = node != nullptr ? node->children : nullptr; child != nullptr;
         child = child->next)
        if (child->type == XML_ELEMENT_NODE)
            return child;
    return nullptr;
}

// The first element child of node with that name (namespaces are not
// looked at); null when none or when node is null.
inline xmlNode* child_element(const xmlNode* node, std::string_view name) {
    for (xmlNode* child = node != nullptr ? node->children : nullptr; child != nullptr;
         child = child->next)
        if (child->type == XML_ELEMENT_NODE && name == from_xml(child->name))
            return child;
    return nullptr;
}

// The text content of node (xmlNodeGetContent: the text of the whole
// subtree); "" when it has none or when node is null.
inline std::string node_text(const xmlNode* node) {
    const XmlCharPtr content(node != nullptr ? xmlNodeGetContent(node) : nullptr);
    return from_xml(content.get());
}
