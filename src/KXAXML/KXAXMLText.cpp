// XML text of small trees (see KXAXMLText.h).
#include "KXAXML/KXAXMLText.h"

#include <libxml/parserInternals.h>

namespace {

const char* text_of(const xmlChar* s) {
    return s != nullptr ? reinterpret_cast<const char*>(s) : "";
}

// Character data: what would end the text or start markup is escaped.
void append_escaped_text(std::string& out, const xmlChar* s) {
    for (const char* p = text_of(s); *p != '\0'; ++p) {
        switch (*p) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                out += *p;
        }
    }
}

// Attribute values are also normalised by the parser: white space other
// than blanks must travel as character references.
void append_escaped_value(std::string& out, const xmlChar* s) {
    for (const char* p = text_of(s); *p != '\0'; ++p) {
        switch (*p) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            case '\t':
                out += "&#9;";
                break;
            default:
                out += *p;
        }
    }
}

void append_name(std::string& out, const xmlNs* ns, const xmlChar* name) {
    if (ns != nullptr && ns->prefix != nullptr) {
        out += text_of(ns->prefix);
        out += ':';
    }
    out += text_of(name);
}

bool append_attribute(std::string& out, xmlAttrPtr attr) {
    out += ' ';
    append_name(out, attr->ns, attr->name);
    out += "=\"";
    for (xmlNodePtr value = attr->children; value != nullptr; value = value->next) {
        if (value->type == XML_TEXT_NODE) {
            append_escaped_value(out, value->content);
        } else if (value->type == XML_ENTITY_REF_NODE) {
            out += '&';
            out += text_of(value->name);
            out += ';';
        } else {
            return false;
        }
    }
    out += '"';
    return true;
}

bool append_element(std::string& out, xmlNodePtr element) {
    if (!append_start_tag(out, element))
        return false;
    if (element->children == nullptr) {
        out.back() = '/';
        out += '>';
        return true;
    }
    for (xmlNodePtr child = element->children; child != nullptr; child = child->next)
        if (!append_node(out, child))
            return false;
    out += "</";
    append_name(out, element->ns, element->name);
    out += '>';
    return true;
}

}  // namespace

bool append_start_tag(std::string& out, xmlNodePtr element) {
    if (element == nullptr || element->type != XML_ELEMENT_NODE)
        return false;
    out += '<';
    append_name(out, element->ns, element->name);
    for (xmlNsPtr ns = element->nsDef; ns != nullptr; ns = ns->next) {
        out += " xmlns";
        if (ns->prefix != nullptr) {
            out += ':';
            out += text_of(ns->prefix);
        }
        out += "=\"";
        append_escaped_value(out, ns->href);
        out += '"';
    }
    for (xmlAttrPtr attr = element->properties; attr != nullptr; attr = attr->next)
        if (!append_attribute(out, attr))
            return false;
    out += '>';
    return true;
}

bool append_node(std::string& out, xmlNodePtr node) {
    switch (node->type) {
        case XML_ELEMENT_NODE:
            return append_element(out, node);
        case XML_TEXT_NODE:
            if (node->name == xmlStringTextNoenc)
                out += text_of(node->content);
            else
                append_escaped_text(out, node->content);
            return true;
        case XML_CDATA_SECTION_NODE:
            if (xmlStrstr(node->content, reinterpret_cast<const xmlChar*>("]]>")) != nullptr)
                return false;  // one section cannot hold it
            out += "<![CDATA[";
            out += text_of(node->content);
            out += "]]>";
            return true;
        case XML_COMMENT_NODE:
            out += "<!--";
            out += text_of(node->content);
            out += "-->";
            return true;
        case XML_PI_NODE:
            out += "<?";
            out += text_of(node->name);
            if (node->content != nullptr) {
                out += ' ';
                out += text_of(node->content);
            }
            out += "?>";
            return true;
        case XML_ENTITY_REF_NODE:
            out += '&';
            out += text_of(node->name);
            out += ';';
            return true;
        default:
            return false;
    }
}
