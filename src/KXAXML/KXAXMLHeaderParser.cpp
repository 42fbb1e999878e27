// A parser for the plain XML of message headers (see KXAXMLHeaderParser.h).
//
// One pass over the text with a stack of open elements. Every test that
// fails means "not in the subset, or not well formed": the parser then
// frees what it built and answers null, and libxml2 gets the text. So the
// checks need not tell those two apart, only never accept what libxml2
// would refuse or read differently.
#include "KXAXML/KXAXMLHeaderParser.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <libxml/parser.h>

namespace {

// libxml2 refuses deeper documents unless asked for huge ones.
constexpr std::size_t kMaxDepth = 256;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A character libxml2 takes as it stands in text and attribute values:
// printable ASCII. Tabs and line feeds are handled by the callers; carriage
// returns (line-end normalisation), other control characters and
// everything beyond ASCII (encoding checks) are left to libxml2.
bool is_plain(char c) {
    return c >= 0x20 && c < 0x7f;
}

bool is_xml_char(unsigned long c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

void append_utf8(std::string& out, unsigned long c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

class HeaderParser {
public:
    HeaderParser(const char* text, std::size_t length) : m_p(text), m_end(text + length) {}

    xmlDocPtr run() {
        if (!declaration())
            return nullptr;
        skipBlanks();
        m_doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
        if (m_doc == nullptr)
            return nullptr;
        if (!root() || !body() || !atEndAfterBlanks()) {
            xmlFreeDoc(m_doc);
            return nullptr;
        }
        m_doc->properties = XML_DOC_WELLFORMED | XML_DOC_NSVALID;
        m_doc->parseFlags = XML_PARSE_NONET;
        return m_doc;
    }

private:
    bool at(const char* s) const {
        const std::size_t n = std::strlen(s);
        return static_cast<std::size_t>(m_end - m_p) >= n && std::memcmp(m_p, s, n) == 0;
    }

    bool skip(const char* s) {
        if (!at(s))
            return false;
        m_p += std::strlen(s);
        return true;
    }

    // True when at least one blank was skipped.
    bool skipBlanks() {
        const char* start = m_p;
        while (m_p < m_end && is_blank(*m_p)) ++m_p;
        return m_p != start;
    }

    // Only blanks may follow the root.
    bool atEndAfterBlanks() {
        skipBlanks();
        return m_p == m_end;
    }

    // An optional "<?xml version="1.0"?>": the one declaration that adds
    // nothing to a document made by xmlNewDoc("1.0").
    bool declaration() {
        if (!skip("<?xml"))
            return true;
        if (!skipBlanks() || !skip("version"))
            return false;
        skipBlanks();
        if (!skip("="))
            return false;
        skipBlanks();
        if (!skip("\"1.0\"") && !skip("'1.0'"))
            return false;
        skipBlanks();
        return skip("?>");
    }

    bool name(std::string& out) {
        if (m_p == m_end || !is_name_start(*m_p))
            return false;
        const char* start = m_p;
        while (m_p < m_end && is_name_char(*m_p)) ++m_p;
        out.assign(start, m_p);
        return m_p == m_end || *m_p != ':';  // namespaces are libxml2's
    }

    // At '&': a predefined entity or a character reference, appended.
    bool reference(std::string& out) {
        static const struct {
            const char* text;
            char c;
        } predefined[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        for (const auto& entity : predefined) {
            if (skip(entity.text)) {
                out += entity.c;
                return true;
            }
        }
        if (!skip("&#"))
            return false;
        const int base = skip("x") ? 16 : 10;
        unsigned long c = 0;
        const char* digits = m_p;
        for (; m_p < m_end && *m_p != ';'; ++m_p) {
            const char d = *m_p;
            int v;
            if (d >= '0' && d <= '9')
                v = d - '0';
            else if (base == 16 && d >= 'a' && d <= 'f')
                v = d - 'a' + 10;
            else if (base == 16 && d >= 'A' && d <= 'F')
                v = d - 'A' + 10;
            else
                return false;
            c = c * base + static_cast<unsigned long>(v);
            if (c > 0x10FFFF)
                return false;
        }
        // libxml2 misreads some long references (leading zeros): only as
        // many digits as the largest character needs are taken here.
        const std::size_t count = static_cast<std::size_t>(m_p - digits);
        if (count == 0 || count > (base == 16 ? 6u : 7u) || m_p == m_end || !is_xml_char(c))
            return false;
        ++m_p;  // ';'
        append_utf8(out, c);
        return true;
    }

    // A quoted attribute value, normalised as the parser does for
    // attributes without a declared type: tabs and line feeds become blanks.
    bool attributeValue(std::string& out) {
        if (m_p == m_end || (*m_p != '"' && *m_p != '\''))
            return false;
        const char quote = *m_p++;
        out.clear();
        while (m_p < m_end && *m_p != quote) {
            const char c = *m_p;
            if (c == '&') {
                if (!reference(out))
                    return false;
                continue;
            }
            if (c == '\t' || c == '\n')
                out += ' ';
            else if (is_plain(c) && c != '<')
                out += c;
            else
                return false;
            ++m_p;
        }
        if (m_p == m_end)
            return false;
        ++m_p;
        return true;
    }

    // After '<' and the name: the attributes and the end of the start tag.
    bool attributes(xmlNodePtr element, bool& empty) {
        for (std::size_t count = 0;; ++count) {
            const bool blank = skipBlanks();
            if (skip(">")) {
                empty = false;
                return true;
            }
            if (skip("/>")) {
                empty = true;
                return true;
            }
            if (!blank || count == kHeaderParserAttributes || !name(m_name) ||
                m_name.compare(0, 5, "xmlns") == 0)
                return false;
            skipBlanks();
            if (!skip("="))
                return false;
            skipBlanks();
            if (!attributeValue(m_value))
                return false;
            const xmlChar* attrName = reinterpret_cast<const xmlChar*>(m_name.c_str());
            if (xmlHasProp(element, attrName) != nullptr ||
                xmlNewProp(element, attrName, reinterpret_cast<const xmlChar*>(m_value.c_str())) ==
                    nullptr)
                return false;
        }
    }

    // At '<' of a start tag: the element, added to the open one (or made
    // the root), and opened itself unless it is empty.
    bool element() {
        ++m_p;
        if (m_open.size() >= kMaxDepth || !name(m_name))
            return false;
        xmlNodePtr node = xmlNewDocNode(m_doc, nullptr,
                                        reinterpret_cast<const xmlChar*>(m_name.c_str()), nullptr);
        if (node == nullptr)
            return false;
        if (m_open.empty())
            xmlDocSetRootElement(m_doc, node);
        else
            xmlAddChild(m_open.back(), node);
        bool empty = false;
        if (!attributes(node, empty))
            return false;
        if (!empty)
            m_open.push_back(node);
        return true;
    }

    bool root() { return m_p < m_end && *m_p == '<' && element(); }

    // At "</": the end tag of the open element.
    bool endTag() {
        m_p += 2;
        if (!name(m_name))
            return false;
        skipBlanks();
        if (!skip(">") ||
            xmlStrcmp(m_open.back()->name, reinterpret_cast<const xmlChar*>(m_name.c_str())) != 0)
            return false;
        m_open.pop_back();
        return true;
    }

    // Character data up to the next markup, as one text node.
    bool text() {
        m_value.clear();
        const char* start = m_p;
        while (m_p < m_end && *m_p != '<') {
            const char c = *m_p;
            if (c == '&') {
                if (!reference(m_value))
                    return false;
                continue;
            }
            if (c == '>' && m_p - start >= 2 && m_p[-1] == ']' && m_p[-2] == ']')
                return false;  // "]]>" may not stand in text
            if (!is_plain(c) && c != '\t' && c != '\n')
                return false;
            m_value += c;
            ++m_p;
        }
        xmlNodePtr node = xmlNewDocTextLen(m_doc, reinterpret_cast<const xmlChar*>(m_value.data()),
                                           static_cast<int>(m_value.size()));
        return node != nullptr && xmlAddChild(m_open.back(), node) == node;
    }

    // Everything inside the root, up to its end tag.
    bool body() {
        while (!m_open.empty()) {
            if (m_p == m_end)
                return false;
            if (*m_p != '<') {
                if (!text())
                    return false;
            } else if (at("</")) {
                if (!endTag())
                    return false;
            } else if (skip(cut_marker().c_str())) {
                xmlNodePtr marker = xmlNewDocPI(m_doc, cut_marker_name(), nullptr);
                if (marker == nullptr || xmlAddChild(m_open.back(), marker) != marker)
                    return false;
            } else if (!element()) {
                return false;
            }
        }
        return true;
    }

    const char* m_p;
    const char* m_end;
    xmlDocPtr m_doc = nullptr;
    std::vector<xmlNodePtr> m_open;
    std::string m_name;
    std::string m_value;
};

}  // namespace

const std::string& cut_marker() {
    static const std::string marker =
        "<?" + std::string(reinterpret_cast<const char*>(cut_marker_name())) + "?>";
    return marker;
}

const xmlChar* cut_marker_name() {
    static const std::string name = [] {
        std::random_device device;
        char hex[32];
        std::snprintf(hex, sizeof hex, "%08x%08x", device(), device());
        return std::string("kxaxml-cut-") + hex;
    }();
    return reinterpret_cast<const xmlChar*>(name.c_str());
}

bool exceeds_attribute_bound(const char* text, std::size_t length) {
    const char* p = text;
    const char* end = text + length;
    while ((p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p)))) !=
           nullptr) {
        ++p;
        if (p == end)
            break;
        if (*p == '!' || *p == '?' || *p == '/')
            continue;  // not a start tag
        std::size_t count = 0;
        char quote = 0;
        for (; p < end && *p != '<'; ++p) {
            if (quote != 0) {
                if (*p == quote)
                    quote = 0;
            } else if (*p == '"' || *p == '\'') {
                quote = *p;
            } else if (*p == '=') {
                if (++count > kMaxElementAttributes)
                    return true;
            } else if (*p == '>') {
                break;
            }
        }
    }
    return false;
}

xmlDocPtr parse_header_text(const char* text, std::size_t length) {
    if (text == nullptr)
        return nullptr;
    return HeaderParser(text, length).run();
}
