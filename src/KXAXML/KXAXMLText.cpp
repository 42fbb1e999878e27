// XML text of small trees (see KXAXMLText.h).
#include "KXAXML/KXAXMLText.h"

#include <libxml/parserInternals.h>

#include "KXAXML/XmlTree.h"

namespace {

// The reference that stands for c in character data: what would end the
// text or start markup. In attribute values (`value`) also the quote, and
// white space other than blanks, which the parser would otherwise
// normalise. Null when c stands for itself.
const char* reference_for(char c, bool value) {
    switch (c) {
        case '<':
            return "&lt;";
        // Escaping this also keeps "]]>" from appearing literally in text, which XML forbids in
        // character data.
        case '>':
            return "&gt;";
        case '&':
            return "&amp;";
        // Needed in text as well as in values: a parser reads a literal CR, alone or before LF, as
        // a single LF, so the CR would be lost.
        case '\r':
            return "&#13;";
        case '"':
            return value ? "&quot;" : nullptr;
        case '\n':
            return value ? "&#10;" : nullptr;
        case '\t':
            return value ? "&#9;" : nullptr;
        default:
            return nullptr;
    }
}

// Works byte by byte up to the NUL. What gets escaped is ASCII, so the bytes of a multi-byte UTF-8
// character never match and pass through unchanged.
void append_escaped(std::string& out, const xmlChar* s, bool value) {
    for (const char* p = from_xml(s); *p != '\0'; ++p) {
        if (const char* reference = reference_for(*p, value))
            out += reference;
        else
            out += *p;
    }
}

// A default namespace has an ns with a null prefix, so the name goes out without a colon.
void append_name(std::string& out, const xmlNs* ns, const xmlChar* name) {
    if (ns != nullptr && ns->prefix != nullptr) {
        out += from_xml(ns->prefix);
        out += ':';
    }
    out += from_xml(name);
}

// A parsed value is a list of children, text mixed with entity references; an attribute without
// children comes out as an empty quoted value. On false, out keeps the part already written.
bool append_attribute(std::string& out, xmlAttrPtr attr) {
    out += ' ';
    append_name(out, attr->ns, attr->name);
    out += "=\"";
    for (xmlNodePtr value = attr->children; value != nullptr; value = value->next) {
        if (value->type == XML_TEXT_NODE) {
            append_escaped(out, value->content, true);
        } else if (value->type == XML_ENTITY_REF_NODE) {
            // Written by name and not expanded, so this '&' must bypass append_escaped.
            out += '&';
            out += from_xml(value->name);
            out += ';';
        } else {
            return false;
        }
    }
    out += '"';
    return true;
}

// Calls append_node for each child, which calls back here for elements, so stack use grows with
// the nesting depth.
bool append_element(std::string& out, xmlNodePtr element) {
    if (!append_start_tag(out, element))
        return false;
    if (element->children == nullptr) {
        // The start tag has just left '>' as the last character; overwriting it with '/' and
        // adding '>' turns "<a>" into "<a/>".
        out.back() = '/';
        out += '>';
        return true;
    }
    for (xmlNodePtr child = element->children; child != nullptr; child = child->next)
        if (!append_node(out, child))
            return false;
    append_end_tag(out, element);
    return true;
}

}  // namespace

// A null or non-element node is refused before anything is written, but a failing attribute leaves
// an unfinished tag in out, so a caller that falls back must drop what was appended.
bool append_start_tag(std::string& out, xmlNodePtr element) {
    if (element == nullptr || element->type != XML_ELEMENT_NODE)
        return false;
    out += '<';
    append_name(out, element->ns, element->name);
    // nsDef holds only the declarations made on this element. A prefix declared on an ancestor is
    // used here but not declared again.
    for (xmlNsPtr ns = element->nsDef; ns != nullptr; ns = ns->next) {
        out += " xmlns";
        if (ns->prefix != nullptr) {
            out += ':';
            out += from_xml(ns->prefix);
        }
        out += "=\"";
        append_escaped(out, ns->href, true);
        out += '"';
    }
    for (xmlAttrPtr attr = element->properties; attr != nullptr; attr = attr->next)
        if (!append_attribute(out, attr))
            return false;
    out += '>';
    return true;
}

// Makes no check of its own: element must be one that append_start_tag accepted.
void append_end_tag(std::string& out, xmlNodePtr element) {
    out += "</";
    append_name(out, element->ns, element->name);
    out += '>';
}

bool append_node(std::string& out, xmlNodePtr node) {
    switch (node->type) {
        case XML_ELEMENT_NODE:
            return append_element(out, node);
        case XML_TEXT_NODE:
            // libxml2 marks text with escaping turned off by pointing name at this shared string,
            // so comparing the pointers is enough. Such content goes out as it stands.
            if (node->name == xmlStringTextNoenc)
                out += from_xml(node->content);
            else
                append_escaped(out, node->content, false);
            return true;
        case XML_CDATA_SECTION_NODE:
            if (xmlStrstr(node->content, reinterpret_cast<const xmlChar*>("]]>")) != nullptr)
                return false;  // one section cannot hold it
            out += "<![CDATA[";
            out += from_xml(node->content);
            out += "]]>";
            return true;
        case XML_COMMENT_NODE:
            out += "<!--";
            out += from_xml(node->content);
            out += "-->";
            return true;
        case XML_PI_NODE:
            out += "<?";
            out += from_xml(node->name);
            // Without data the instruction is closed straight after its name, with no blank.
            if (node->content != nullptr) {
                out += ' ';
                out += from_xml(node->content);
            }
            out += "?>";
            return true;
        case XML_ENTITY_REF_NODE:
            out += '&';
            out += from_xml(node->name);
            out += ';';
            return true;
        // Nothing is written for such a node, but what its ancestors and earlier siblings appended
        // stays in out.
        default:
            return false;
    }
}
