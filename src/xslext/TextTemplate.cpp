// TextTemplate: parsing into tokens and rendering (syntax in the header).
#include "xslext/TextTemplate.h"

#include <cctype>

// Splits a message into literal and placeholder tokens once, then builds the output from them on
// each render. Tokens hold offsets into m_text rather than copies, so text and tokens must change
// together, as the constructor and setText see to by calling parse. Parameters and the session
// reader are looked up only in render, so they may be set after parsing.
TextTemplate::TextTemplate(const std::string& text, bool sessionPlaceholders)
    : m_text(text), m_sessionPlaceholders(sessionPlaceholders) {
    parse();
}

// Parameters set earlier stay and apply to the new text.
void TextTemplate::setText(const std::string& text) {
    m_text = text;
    parse();
}

void TextTemplate::add(int kind, size_t offset, size_t length) {
    TextTemplateToken token;
    token.kind = kind;
    token.offset = static_cast<int>(offset);
    token.length = static_cast<int>(length);
    m_tokens.push_back(token);
}

void TextTemplate::parse() {
    m_tokens.clear();
    const std::string& t = m_text;
    size_t at = 0;
    while (at < t.size()) {
        const size_t percent = t.find('%', at);
        if (percent == std::string::npos) {
            add(kLiteral, at, t.size() - at);
            return;
        }
        if (percent > at)
            add(kLiteral, at, percent - at);
        const size_t next = percent + 1;
        if (next < t.size() && t[next] == '%') {
            // Of the two percent signs only the first becomes the literal.
            add(kLiteral, percent, 1);
            at = next + 1;
        } else if (next < t.size() && t[next] == '{') {
            int depth = 1;
            size_t close = next + 1;
            // Inner braces raise the depth, so in "%{a{b}c}" the first "}" only brings it from 2
            // to 1 and the second ends the name.
            for (; close < t.size(); ++close) {
                if (t[close] == '{')
                    ++depth;
                else if (t[close] == '}' && --depth == 0)
                    break;
            }
            if (close >= t.size()) {
                m_tokens.push_back(TextTemplateToken());  // dropped with the rest
                return;
            }
            const size_t start = next + 1;
            const std::string inner = t.substr(start, close - start);
            const size_t colon = inner.find(':');
            if (colon == std::string::npos) {
                add(kNamed, start, close - start);
            } else {
                const std::string kind = inner.substr(0, colon);
                // Only the first colon separates, so "%{S:a:b}" names "a:b". In "%{S:id}" start is
                // 2, colon 1 and close 6, so the name begins at 4 with length 2.
                const size_t name = start + colon + 1;
                if (kind == "get" || kind == "G")
                    add(kGet, name, close - name);
                else if (kind == "post" || kind == "P")
                    add(kPost, name, close - name);
                else if (kind == "session" || kind == "S")
                    add(kSession, name, close - name);
                else
                    m_tokens.push_back(TextTemplateToken());
            }
            at = close + 1;
        } else {
            size_t end = next;
            while (end < t.size() && std::isalnum(static_cast<unsigned char>(t[end]))) ++end;
            // No letter or digit follows, so the percent sign stands for itself and reading goes
            // on right behind it.
            if (end == next)
                add(kLiteral, percent, 1);
            else
                add(kNamed, next, end - next);
            at = end;
        }
    }
}

std::string TextTemplate::sessionValue(const std::string& name) const {
    // Calling an empty std::function would throw, so without a reader session values are empty.
    return m_session ? m_session(name) : std::string();
}

std::string TextTemplate::render() const {
    std::string out;
    for (const TextTemplateToken& token : m_tokens) {
        if (token.offset < 0)
            continue;
        const std::string text = m_text.substr(token.offset, token.length);
        switch (token.kind) {
            case kLiteral:
                out += text;
                break;
            case kNamed:
                // In this mode parameters are not consulted at all.
                if (m_sessionPlaceholders) {
                    out += sessionValue(text);
                } else if (auto it = m_params.find(text); it != m_params.end()) {
                    out += it->second;
                } else {
                    out += '%';
                    out += text;
                }
                break;
            case kSession:
                out += sessionValue(text);
                break;
            default:  // request values are not filled in
                break;
        }
    }
    return out;
}
