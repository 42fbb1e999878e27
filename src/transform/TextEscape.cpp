// Text utilities (see the header).
#include "transform/TextEscape.h"

#include <cctype>
#include <cstring>

namespace {

template <int (*Map)(int)>
std::string map_bytes(const char* text) {
    std::string out(text ? text : "");
    // toupper and tolower take an int that must be an unsigned char value or EOF, so a byte above
    // 127 must not arrive as a negative char.
    for (char& c : out) c = static_cast<char>(Map(static_cast<unsigned char>(c)));
    return out;
}

bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string to_upper(const char* text) {
    return map_bytes<::toupper>(text);
}

std::string to_upper(const std::string& text) {
    // Passing c_str() means the text ends at its first NUL byte, also for a std::string that holds
    // more.
    return to_upper(text.c_str());
}

std::string to_lower(const char* text) {
    return map_bytes<::tolower>(text);
}

std::string to_lower(const std::string& text) {
    return to_lower(text.c_str());
}

std::string escape_by_flags(const char* text, unsigned flags) {
    std::string out;
    if (!text)
        return out;
    out.reserve(std::strlen(text));
    // Each source byte is judged once and the added text is never scanned again, so the "&" of an
    // inserted "&lt;" is not escaped a second time.
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        if (c == '\'' && (flags & ESCAPE_QUOTE))
            out += "\\'";
        else if (c == '"' && (flags & ESCAPE_DQUOTE))
            out += "\\\"";
        else if (c == '&' && (flags & ESCAPE_AMP))
            out += "&amp;";
        else if (c == '<' && (flags & ESCAPE_LTGT))
            out += "&lt;";
        else if (c == '>' && (flags & ESCAPE_LTGT))
            out += "&gt;";
        else if (c == '\\' && (flags & ESCAPE_BACKSLASH))
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

std::string unescape_by_flags(const char* text, int flags) {
    struct entity {
        const char* name;
        unsigned bits;
        char value;
    };
    static const entity entities[] = {
        {"amp;", ESCAPE_AMP, '&'},     {"lt;", ESCAPE_LTGT, '<'},     {"gt;", ESCAPE_LTGT, '>'},
        {"apos;", ESCAPE_QUOTE, '\''}, {"quot;", ESCAPE_DQUOTE, '"'},
    };
    std::string in(text ? text : "");
    const unsigned bits = static_cast<unsigned>(flags);
    if (bits & (ESCAPE_QUOTE | ESCAPE_DQUOTE | ESCAPE_AMP | ESCAPE_LTGT)) {
        std::string out;
        out.reserve(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            if (in[i] != '&') {
                out += in[i];
                continue;
            }
            const entity* found = nullptr;
            for (const entity& e : entities) {
                // The names include the semicolon, so an unterminated "&lt" stays as it is. For an
                // "&" at the very end, i + 1 equals the size, which compare accepts and reports as
                // no match.
                if ((bits & e.bits) && in.compare(i + 1, std::strlen(e.name), e.name) == 0) {
                    found = &e;
                    break;
                }
            }
            if (!found) {
                out += '&';
                continue;
            }
            out += found->value;
            // This leaves i on the semicolon, and the loop's own step goes past it: for "&lt;x" i
            // goes from 0 to 3, then to the "x".
            i += std::strlen(found->name);
        }
        in.swap(out);
    }
    // This pass reads the result of the entity pass, so with both flags set a backslash followed
    // by "&lt;" becomes "<".
    if (bits & ESCAPE_BACKSLASH) {
        std::string out;
        out.reserve(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            if (in[i] == '\\') {
                // A backslash at the very end has no next byte to keep and is dropped.
                if (++i == in.size())
                    break;
            }
            out += in[i];
        }
        in.swap(out);
    }
    return in;
}

std::string xml_unescape(const char* text) {
    return unescape_by_flags(text, ESCAPE_AMP | ESCAPE_LTGT);
}

std::string url_encode(const char* text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    if (!text)
        return out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p == ' ') {
            out += '+';
        } else if (is_ascii_alnum(*p)) {
            out += static_cast<char>(*p);
        } else {
            out += '%';
            // High four bits first, then the low four: "/" is 0x2f and gives "%2f". The unsigned
            // pointer keeps both indexes within 0 to 15.
            out += hex[*p >> 4];
            out += hex[*p & 15];
        }
    }
    return out;
}
