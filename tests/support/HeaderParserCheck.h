// Compares the header parser with libxml2 on one text: whenever the header
// parser answers, libxml2 must read the text into the same tree. Shared by
// the unit tests and the differential fuzz target.
#pragma once

#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "KXAXML/KXAXMLHeaderParser.h"

namespace header_check {

// A null string becomes "<null>", so content that is absent in one tree and empty in the other
// counts as a difference.
inline std::string text_of(const xmlChar* s) {
    return s != nullptr ? reinterpret_cast<const char*>(s) : "<null>";
}

// Differences between two trees, as text; empty when they are the same.
inline std::string compare_nodes(xmlNodePtr a, xmlNodePtr b, const std::string& where) {
    // Siblings are walked in step and children by recursion; the loop ends when either list runs
    // out.
    for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
        const std::string here = where + "/" + text_of(a->name);
        if (a->type != b->type || text_of(a->name) != text_of(b->name))
            return here + ": node " + text_of(b->name);
        if (text_of(a->content) != text_of(b->content))
            return here + ": content '" + text_of(a->content) + "' vs '" + text_of(b->content) +
                   "'";
        // Only the presence of a namespace and of declarations is compared, not their prefixes or
        // URIs.
        if ((a->ns == nullptr) != (b->ns == nullptr) ||
            (a->nsDef == nullptr) != (b->nsDef == nullptr))
            return here + ": namespaces";
        xmlAttrPtr x = a->type == XML_ELEMENT_NODE ? a->properties : nullptr;
        xmlAttrPtr y = b->type == XML_ELEMENT_NODE ? b->properties : nullptr;
        // Attributes are paired by position, so a="1" b="2" against b="2" a="1" is a difference.
        // Their values are child nodes, which the recursion compares.
        for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
            const std::string diff =
                compare_nodes(x->children, y->children, here + "@" + text_of(x->name));
            if (text_of(x->name) != text_of(y->name) || !diff.empty())
                return here + ": attribute " + text_of(x->name) + " " + diff;
        }
        if (x != nullptr || y != nullptr)
            return here + ": attribute count";
        if (a->type == XML_ELEMENT_NODE) {
            const std::string diff = compare_nodes(a->children, b->children, here);
            if (!diff.empty())
                return diff;
        }
    }
    // A node left over on one side means unequal lists: with three children against two, a still
    // points to the third.
    return a == nullptr && b == nullptr ? std::string() : where + ": child count";
}

inline void ignore_errors(void*, const char*, ...) {}

// An empty difference with accepted false means the header parser gave no answer, which is no
// mismatch.
struct Outcome {
    bool accepted = false;
    std::string difference;
};

// Both parsers on one text.
inline Outcome check(const std::string& text) {
    Outcome outcome;
    xmlDocPtr ours = parse_header_text(text.data(), text.size());
    // Text that libxml2 refuses is ordinary input here, so its messages are dropped during the
    // parse. Passing null afterwards brings back libxml2's default handler, not one the caller had
    // set.
    xmlSetGenericErrorFunc(nullptr, ignore_errors);
    xmlDocPtr theirs = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                     XML_PARSE_NONET);
    xmlSetGenericErrorFunc(nullptr, nullptr);
    outcome.accepted = ours != nullptr;
    if (ours != nullptr && theirs == nullptr)
        outcome.difference = "accepted what libxml2 refuses";
    else if (ours != nullptr)
        outcome.difference = text_of(ours->version) != text_of(theirs->version) ||
                                     ours->encoding != nullptr || theirs->encoding != nullptr
                                 ? "document properties"
                                 : compare_nodes(ours->children, theirs->children, "");
    // xmlFreeDoc accepts null, so both calls hold for refused texts too.
    xmlFreeDoc(ours);
    xmlFreeDoc(theirs);
    return outcome;
}

}  // namespace header_check
