// Secret masking for message dumps; see MessageDump.h.
//
// The scanner walks the text once, copying it to the output slice by slice.
// It understands just enough XML to find element and attribute names:
// comments, CDATA sections, processing instructions and DOCTYPE are copied
// through; anything malformed is copied as it is, and the scan always moves
// forward, so bad input gives a (masked) copy, never a hang or a crash.
//
// Name/value items are masked when their element ends: the scanner keeps the
// open elements, notes for each where its "value" children's content went in
// the output and whether a "name" child reads as a secret, and at the end tag
// replaces those contents. A name is read as the XML parser would give it
// (references replaced, comments left out) from the text the
// scan passes anyway: the character data inside open names is kept once, each
// name a range of it, so names nested however deep cost one pass. Items left
// open at the end of the input are masked whatever their names.
#include "agent/MessageDump.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <libxml/parserInternals.h>
#include <openssl/evp.h>

#include "KXLMessage/KXLMessage.h"

namespace {

constexpr std::string_view kMask = "***";

// Element, attribute and item names whose values are secrets.  Lower case.
// "session" covers the routing attribute that carries the session text and
// the session element of bus commands; "loginpass", "loginticket",
// "kxcpsession" and "samlresponse" are the web request's item names;
// "sso_response" is the signed identity-provider response that the
// single-sign-on log-on hands to the agent (a credential in itself);
// "ticketid" is the tail of a session ID, as stylesheets and their URLs
// carry it; "kxcp" is the session's private document (it holds the window
// key), the Base64 value the agent stores under that name.
const std::vector<std::string_view> kSecretNames = {
    "password",     "passwd",       "pwd",         "secret",      "loginpass",
    "token",        "ticket",       "loginticket", "ticketid",    "session",
    "session_key",  "session_id",   "sessionid",   "kxcpsession", "session_unique_key",
    "samlresponse", "sso_response", "kxcp",
};

// A parameter (query string, cookie, web request item, stylesheet
// parameter) is secret when its name, URL-decoded, holds one of these words
// in any letter case, is one of the secret names, or is one of
// kTicketParameters: names under which clients send the session ticket.
// "authorization" and "cookie" name the headers that carry credentials
// (Authorization, Proxy-Authorization, Cookie, Set-Cookie), as the front end
// passes them on (HTTP_PROXY_AUTHORIZATION): their values are masked whole,
// whatever scheme or cookie names they hold.
constexpr std::string_view kSecretWords[] = {"pass",    "secret",        "token", "ticket",
                                             "session", "authorization", "cookie"};
constexpr std::string_view kTicketParameters[] = {"sid", "t", "access_token", "loginticket",
                                                  "kxcpsession"};

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

std::string_view local_name(std::string_view qname) {
    const size_t colon = qname.rfind(':');
    return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

// A character of a window key or of a plain name: letters, digits, '_'
// and '-'.
bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// A key of a key=value pair: a word, also URL-escaped ("Login%54icket",
// "Login+Pass").
bool is_key_char(char c) {
    return is_word_char(c) || c == '%' || c == '+';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The byte that text[at] stands for in a URL ("%XX" decoded) and the number
// of bytes it takes (1 or 3).
std::size_t decode_at(std::string_view text, std::size_t at, char& c) {
    if (text[at] == '%' && at + 2 < text.size()) {
        const int high = hex_value(text[at + 1]);
        const int low = hex_value(text[at + 2]);
        if (high >= 0 && low >= 0) {
            c = static_cast<char>(high * 16 + low);
            return 3;
        }
    }
    c = text[at];
    return 1;
}

// Whether a value of a key=value pair ends at text[at]. A ';' ends it only
// as cookies are parted ("a=1; b=2"): the front end reads "LoginPass=a;b"
// as the value "a;b". Nor does a character reference end it ("&#59;", a
// ';' as a dump writes it).
bool ends_value(std::string_view text, std::size_t at) {
    const char c = text[at];
    if (c == '&')
        return at + 1 >= text.size() || text[at + 1] != '#';
    if (c == ';')
        return at + 1 < text.size() && is_space(text[at + 1]);
    return c == '<' || c == '"' || c == '\'' || is_space(c);
}

// Where a token of a text ends (a URL in a text ends there): white space,
// quotes and markup.
bool ends_token(char c) {
    return c == '<' || c == '>' || c == '"' || c == '\'' || is_space(c);
}

// The mark that begins a window key ("wnd,"), matched on the URL-decoded
// text: the comma or any letter may come escaped (a link passed on as a
// query parameter, "%77nd%2C").
constexpr std::string_view kWindowMark = "wnd,";

// A character of a window key: its GUID, with or without braces.
bool is_window_key_char(char c) {
    return is_word_char(c) || c == '{' || c == '}';
}

// Where the window mark that text[at] may begin ends; npos when none does.
std::size_t window_mark_end(std::string_view text, std::size_t at) {
    for (char expected : kWindowMark) {
        if (at >= text.size())
            return std::string_view::npos;
        char c;
        const std::size_t n = decode_at(text, at, c);
        if (lower(c) != expected)
            return std::string_view::npos;
        at += n;
    }
    return at;
}

// A part of a text that a dump replaces: [begin, end) and what takes its
// place.
struct Cut {
    std::size_t begin;
    std::size_t end;
    std::string with;
};

// How many times a text is decoded again in search of secrets it carries
// escaped: a link inside a parameter of a link is escaped twice, and no
// real text goes beyond a few levels. A text that still holds escapes after
// that many decodings is masked whole.
constexpr int kMaxDecodings = 8;

// The window keys of text: the decoded key, masked as a ticket is, takes
// the place of the key as it was written.
void find_window_keys(std::string_view text, std::vector<Cut>& cuts) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (lower(text[at]) != 'w' && text[at] != '%')
            continue;
        const std::size_t keyStart = window_mark_end(text, at);
        if (keyStart == std::string_view::npos)
            continue;
        std::string key;
        std::size_t keyEnd = keyStart;
        while (keyEnd < text.size()) {
            char c;
            const std::size_t n = decode_at(text, keyEnd, c);
            if (!is_window_key_char(c))
                break;
            key += c;
            keyEnd += n;
        }
        if (key.empty())
            continue;
        cuts.push_back({keyStart, keyEnd, mask_ticket(key)});
        at = keyEnd - 1;
    }
}

// The values of secret key=value pairs of text.
void find_secret_values(std::string_view text, std::vector<Cut>& cuts) {
    std::size_t done = 0;
    for (std::size_t eq = text.find('='); eq != std::string_view::npos;
         eq = text.find('=', eq + 1)) {
        std::size_t keyStart = eq;
        while (keyStart > done && is_key_char(text[keyStart - 1])) --keyStart;
        if (keyStart == eq || !is_secret_parameter(text.substr(keyStart, eq - keyStart)))
            continue;
        std::size_t valueEnd = eq + 1;
        while (valueEnd < text.size() && !ends_value(text, valueEnd)) ++valueEnd;
        if (valueEnd > eq + 1)
            cuts.push_back({eq + 1, valueEnd, std::string(kMask)});
        done = valueEnd;
        eq = valueEnd > 0 ? valueEnd - 1 : 0;
    }
}

// Whether a header's name says it carries credentials (any authorization,
// proxy-authorization or cookie header, under any prefix the front end
// gives it: HTTP_PROXY_AUTHORIZATION).
bool is_credential_header(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) c = lower(c);
    return folded.find("authorization") != std::string::npos ||
           folded.find("cookie") != std::string::npos;
}

// The values of credential headers written as header lines in a text
// ("HTTP_PROXY_AUTHORIZATION: Basic <credentials>"): masked whole, to the
// end of the line.
void find_header_lines(std::string_view text, std::vector<Cut>& cuts) {
    for (std::size_t colon = text.find(':'); colon != std::string_view::npos;
         colon = text.find(':', colon + 1)) {
        std::size_t nameStart = colon;
        while (nameStart > 0 && is_word_char(text[nameStart - 1])) --nameStart;
        if (nameStart == colon || !is_credential_header(text.substr(nameStart, colon - nameStart)))
            continue;
        std::size_t valueStart = colon + 1;
        while (valueStart < text.size() && (text[valueStart] == ' ' || text[valueStart] == '\t'))
            ++valueStart;
        std::size_t valueEnd = valueStart;
        while (valueEnd < text.size() && text[valueEnd] != '\n' && text[valueEnd] != '\r' &&
               text[valueEnd] != '<')
            ++valueEnd;
        if (valueEnd > valueStart)
            cuts.push_back({valueStart, valueEnd, std::string(kMask)});
        colon = valueEnd > 0 ? valueEnd - 1 : 0;
    }
}

// The pieces of a URL fragment (fragment: what follows the '#', to its
// end) that stand without a name ("#<ticket>", "#a=1&<ticket>"): a ticket
// may be carried there bare, so each is masked as a ticket is. offset:
// where fragment begins in the text the cuts apply to.
void find_bare_fragment_pieces(std::string_view fragment, std::size_t offset,
                               std::vector<Cut>& cuts) {
    for (std::size_t begin = 0; begin <= fragment.size();) {
        const std::size_t end = std::min(fragment.find('&', begin), fragment.size());
        const std::string_view piece = fragment.substr(begin, end - begin);
        begin = end + 1;
        if (piece.empty() || piece.find('=') != std::string_view::npos)
            continue;
        std::vector<Cut> windowKeys;  // a window key is masked as such
        find_window_keys(piece, windowKeys);
        if (windowKeys.empty())
            cuts.push_back(
                {offset + (end - piece.size()), offset + end, mask_ticket(url_decode(piece))});
    }
}

// The fragments of the URLs a text holds: a '#' in a token (white space,
// quotes and markup part tokens) that has a '/' or a '?' before it, through
// the token's end or the next '#'. "color:#fff" and href="#top" hold none.
void find_url_fragments(std::string_view text, std::vector<Cut>& cuts) {
    bool urlish = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (ends_token(c)) {
            urlish = false;
        } else if (c == '/' || c == '?') {
            urlish = true;
        } else if (c == '#' && urlish) {
            std::size_t end = at + 1;
            while (end < text.size() && !ends_token(text[end]) && text[end] != '#') ++end;
            find_bare_fragment_pieces(text.substr(at + 1, end - at - 1), at + 1, cuts);
            at = end - 1;
        }
    }
}

// Text with its "%XX" escapes decoded once, and for each of its bytes the
// offset in the escaped text it was decoded from (one more: the end).
struct Decoded {
    std::string text;
    std::vector<std::size_t> from;
};

Decoded decode_escapes(std::string_view text) {
    Decoded out;
    out.text.reserve(text.size());
    out.from.reserve(text.size() + 1);
    for (std::size_t at = 0; at < text.size();) {
        char c;
        const std::size_t n = decode_at(text, at, c);
        out.text += c;
        out.from.push_back(at);
        at += n;
    }
    out.from.push_back(text.size());
    return out;
}

// The parts of text to mask: secret values and window keys as written,
// and those the text carries escaped, found in it decoded again and again
// as long as escapes go (a ticket in a link passed on as a parameter,
// "next=%2Fcp%2F%3FLoginTicket%3D<ticket>", or escaped twice with "%25").
void find_secrets(std::string_view text, std::vector<Cut>& cuts, int decodings) {
    find_secret_values(text, cuts);
    find_window_keys(text, cuts);
    if (text.find('#') != std::string_view::npos)
        find_url_fragments(text, cuts);
    if (text.find(':') != std::string_view::npos)
        find_header_lines(text, cuts);
    if (text.find('%') == std::string_view::npos)
        return;
    const Decoded decoded = decode_escapes(text);
    if (decoded.text.size() == text.size())
        return;
    if (decodings == kMaxDecodings) {
        cuts.push_back({0, text.size(), std::string(kMask)});
        return;
    }
    std::vector<Cut> inner;
    find_secrets(decoded.text, inner, decodings + 1);
    for (Cut& cut : inner)
        cuts.push_back({decoded.from[cut.begin], decoded.from[cut.end], std::move(cut.with)});
}

// Appends text with the cuts made. A part found twice (as written and
// decoded) is cut once; parts that overlap otherwise are masked as one.
void append_cut(std::string& out, std::string_view text, std::vector<Cut>& cuts) {
    std::stable_sort(cuts.begin(), cuts.end(),
                     [](const Cut& a, const Cut& b) { return a.begin < b.begin; });
    std::size_t emitted = 0;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        Cut cut = std::move(cuts[i]);
        for (; i + 1 < cuts.size() && cuts[i + 1].begin < cut.end; ++i) {
            if (cuts[i + 1].begin == cut.begin && cuts[i + 1].end == cut.end)
                continue;
            cut.end = std::max(cut.end, cuts[i + 1].end);
            cut.with = kMask;
        }
        out.append(text.substr(emitted, cut.begin - emitted));
        out.append(cut.with);
        emitted = cut.end;
    }
    out.append(text.substr(emitted));
}

// Appends text with the values of secret key=value pairs and the window
// keys masked, also those it carries escaped.
void append_masking_text(std::string& out, std::string_view text) {
    std::vector<Cut> cuts;
    find_secrets(text, cuts, 0);
    if (cuts.empty()) {
        out.append(text);
        return;
    }
    append_cut(out, text, cuts);
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// True when an item name read as text names a secret parameter (white
// space around it counts for nothing).
bool is_secret_item_name(std::string_view text) {
    return is_secret_parameter(trim(text));
}

// The longest item name read for a secret: a longer one (no parameter has
// such a name) counts as secret, so that reading names costs a bounded
// amount per name element however deep they nest.
constexpr std::size_t kLongestName = 256;

// True when an item name, read as the daemon reads it, names a secret: text
// longer than kLongestName counts as one.
bool names_secret(std::string_view name) {
    return name.size() > kLongestName || is_secret_item_name(name);
}

// The character a predefined entity stands for ("lt": '<'); '\0' for
// any other name.
char predefined_entity(std::string_view name) {
    static constexpr std::pair<std::string_view, char> kPredefined[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    for (const auto& [entity, c] : kPredefined)
        if (name == entity)
            return c;
    return '\0';
}

// Appends the character data of text, as the XML parser gives it, to out:
// predefined entities and character references replaced. False when text
// holds a reference the parser would read otherwise (an entity of a DTD)
// or not at all: the name it belongs to is then not known.
bool append_decoded(std::string& out, std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t amp = text.find('&', at);
        out.append(text.substr(at, amp == std::string_view::npos ? amp : amp - at));
        if (amp == std::string_view::npos)
            return true;
        const std::size_t semi = text.find(';', amp);
        if (semi == std::string_view::npos)
            return false;
        const std::string_view ref = text.substr(amp + 1, semi - amp - 1);
        at = semi + 1;
        if (const char c = predefined_entity(ref); c != '\0') {
            out += c;
            continue;
        }
        if (ref.size() < 2 || ref[0] != '#')
            return false;
        const bool hex = ref[1] == 'x';
        unsigned long code = 0;
        const std::string_view digits = ref.substr(hex ? 2 : 1);
        if (digits.empty() || digits.size() > 8)
            return false;
        for (const char c : digits) {
            const int v = hex ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
            if (v < 0)
                return false;
            code = code * (hex ? 16 : 10) + static_cast<unsigned long>(v);
        }
        if (code > 0x10FFFF || !IS_CHAR(static_cast<int>(code)))
            return false;
        xmlChar utf8[4];
        const int length = xmlCopyCharMultiByte(utf8, static_cast<int>(code));
        if (length <= 0)
            return false;
        out.append(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    }
    return true;
}

class Masker {
public:
    explicit Masker(std::string_view in) : m_in(in) { m_out.reserve(in.size()); }

    std::string run() {
        while (m_pos < m_in.size()) {
            if (m_in[m_pos] != '<') {
                text();
                continue;
            }
            const std::string_view rest = m_in.substr(m_pos);
            if (rest.starts_with("<!--")) {
                endFirstText();
                copyThrough("-->");
            } else if (rest.starts_with("<![CDATA[")) {
                cdata();
            } else if (rest.starts_with("<?")) {
                endFirstText();
                copyThrough("?>");
            } else if (rest.starts_with("<!"))
                copyThrough(">");
            else if (rest.starts_with("</"))
                endTag();
            else
                startTag();
        }
        closeAll();
        return std::move(m_out);
    }

private:
    // An element whose end tag has not come yet: where its content begins
    // in the output; for an item (an element with "name" and "value"
    // children), whether a name of it reads as a secret and the output
    // ranges of its values' content. For a name element, where its text
    // begins in m_names and where its first text node lies there (the
    // parser's text node: text and references up to the first comment,
    // instruction, CDATA section or element), and whether some of its text
    // could not be read (unknown).
    struct Open {
        enum Kind { kOther, kName, kValue, kCookies };
        size_t outStart = 0;
        Kind kind = kOther;
        bool secretItem = false;
        std::vector<std::pair<size_t, size_t>> values;
        size_t textStart = 0;
        size_t firstBegin = std::string::npos;
        size_t firstEnd = 0;
        bool firstEnded = false;
        bool unknown = false;
        bool prefixed = false;
    };

    // Copies from the current position through the terminator (to the end of
    // the input when there is none).
    void copyThrough(std::string_view terminator) {
        const size_t end = m_in.find(terminator, m_pos + 1);
        const size_t stop = end == std::string_view::npos ? m_in.size() : end + terminator.size();
        m_out.append(m_in.substr(m_pos, stop - m_pos));
        m_pos = stop;
    }

    void cdata() {
        constexpr std::string_view open = "<![CDATA[";
        const size_t start = m_pos + open.size();
        const size_t end = m_in.find("]]>", start);
        const size_t stop = end == std::string_view::npos ? m_in.size() : end;
        m_out.append(open);
        maskKeyValues(m_in.substr(start, stop - start));
        if (m_namesOpen > 0)
            nameText(m_in.substr(start, stop - start), false);
        if (end != std::string_view::npos)
            m_out.append("]]>");
        m_pos = end == std::string_view::npos ? m_in.size() : end + 3;
    }

    void text() {
        const size_t end = m_in.find('<', m_pos);
        const size_t stop = end == std::string_view::npos ? m_in.size() : end;
        maskKeyValues(m_in.substr(m_pos, stop - m_pos));
        if (m_namesOpen > 0)
            nameText(m_in.substr(m_pos, stop - m_pos), true);
        m_pos = stop;
    }

    // Text or a CDATA section (text: false) inside a name element: its
    // character data goes to m_names, where every open name's string value
    // is a range, and the innermost open element takes text as its first
    // text node when it is a name whose first text node has not ended yet
    // (a CDATA section is a node of its own: it ends a text node and is
    // none). Nothing is copied per level, and each name is read once, when
    // it ends: nested names cost one pass.
    void nameText(std::string_view raw, bool text) {
        Open& inner = m_open.back();
        const size_t begin = m_names.size();
        if (!text) {
            m_names.append(raw);
            endFirstText();
            return;
        }
        if (!append_decoded(m_names, raw))
            inner.unknown = true;
        if (inner.kind != Open::kName || inner.firstEnded)
            return;
        if (inner.firstBegin == std::string::npos)
            inner.firstBegin = begin;
        inner.firstEnd = m_names.size();
    }

    // A comment, an instruction, a CDATA section or an element ends the
    // first text node of the element it stands in.
    void endFirstText() {
        if (!m_open.empty() && m_open.back().firstBegin != std::string::npos)
            m_open.back().firstEnded = true;
    }

    // Whether the name element that just closed names a secret, read both
    // ways the daemon reads an item's name: as the operators do
    // (KXLMessageIterator::getValue: the element's first text node) and as
    // the request document and the stylesheets do (node_text, the string
    // value: all text and CDATA below it, comments left out). A name with a
    // namespace prefix, or with text the parser would read otherwise (an
    // entity of a DTD), counts as secret.
    bool closedNameIsSecret(const Open& name) const {
        if (name.unknown || name.prefixed)
            return true;
        const std::string_view all = std::string_view(m_names).substr(name.textStart);
        if (names_secret(all))
            return true;
        if (name.firstBegin == std::string::npos)
            return false;
        return names_secret(
            std::string_view(m_names).substr(name.firstBegin, name.firstEnd - name.firstBegin));
    }

    // Appends text with secret values and window keys masked.
    void maskKeyValues(std::string_view text) { append_masking_text(m_out, text); }

    void endTag() {
        const size_t contentEnd = m_out.size();
        copyThrough(">");
        if (m_open.empty())
            return;
        Open closed = std::move(m_open.back());
        m_open.pop_back();
        if (closed.kind == Open::kName) {
            --m_namesOpen;
            if (!m_open.empty()) {
                Open& parent = m_open.back();
                if (!parent.secretItem)
                    parent.secretItem = closedNameIsSecret(closed);
                // What this name could not read is in its parent's text too.
                parent.unknown = parent.unknown || closed.unknown;
            }
            if (m_namesOpen == 0)
                m_names.clear();
        } else if (!m_open.empty()) {
            m_open.back().unknown = m_open.back().unknown || closed.unknown;
            if (closed.kind == Open::kValue)
                m_open.back().values.push_back({closed.outStart, contentEnd});
        }
        if (closed.secretItem)
            maskValues(closed);
    }

    // The input ended with elements open: a value still open counts as
    // ending there, and the values of every element still open are masked,
    // whatever its name reads (a cut text is no message the daemon reads).
    void closeAll() {
        while (!m_open.empty()) {
            Open closed = std::move(m_open.back());
            m_open.pop_back();
            if (closed.kind == Open::kName)
                --m_namesOpen;
            if (!m_open.empty() && closed.kind == Open::kValue)
                m_open.back().values.push_back({closed.outStart, m_out.size()});
            maskValues(closed);
        }
    }

    // Replaces the content of each value of a secret item with the mask,
    // the last first so that the earlier ones keep their offsets. Empty
    // values stay empty.
    void maskValues(const Open& item) {
        for (auto range = item.values.rbegin(); range != item.values.rend(); ++range)
            if (range->second > range->first)
                m_out.replace(range->first, range->second - range->first, kMask);
    }

    void startTag() {
        size_t p = m_pos + 1;
        while (p < m_in.size() && is_name_char(m_in[p])) ++p;
        const std::string_view qname = m_in.substr(m_pos + 1, p - m_pos - 1);
        if (qname.empty()) {
            // A lone '<': copy it as text.
            m_out.push_back('<');
            ++m_pos;
            return;
        }
        m_out.append(m_in.substr(m_pos, p - m_pos));
        m_pos = p;
        endFirstText();
        const bool selfClosing = attributes();
        if (selfClosing)
            return;

        const std::string_view local = local_name(qname);
        Open element;
        element.outStart = m_out.size();
        if (iequals(local, "name")) {
            element.kind = Open::kName;
            element.textStart = m_names.size();
            element.prefixed = local.size() != qname.size();
            ++m_namesOpen;
        } else if (iequals(local, "value")) {
            element.kind = Open::kValue;
        } else if (iequals(local, "cookies")) {
            element.kind = Open::kCookies;
        }
        // The items of a request's cookies are the Cookie header the front
        // end passed on: every value is a credential, whatever its name.
        if (!m_open.empty() && m_open.back().kind == Open::kCookies)
            element.secretItem = true;
        m_open.push_back(std::move(element));
        if (is_secret_name(local))
            maskContent(qname);
    }

    // Copies the attributes of a start tag, masking secret ones, through the
    // closing '>'.  True when the tag closes itself ("/>").
    bool attributes() {
        while (m_pos < m_in.size()) {
            const char c = m_in[m_pos];
            if (c == '>') {
                m_out.push_back(c);
                ++m_pos;
                return false;
            }
            if (c == '/' && m_pos + 1 < m_in.size() && m_in[m_pos + 1] == '>') {
                m_out.append("/>");
                m_pos += 2;
                return true;
            }
            if (!is_name_char(c)) {
                m_out.push_back(c);
                ++m_pos;
                continue;
            }
            attribute();
        }
        return false;
    }

    void attribute() {
        size_t p = m_pos;
        while (p < m_in.size() && is_name_char(m_in[p])) ++p;
        const std::string_view name = m_in.substr(m_pos, p - m_pos);
        while (p < m_in.size() && is_space(m_in[p])) ++p;
        if (p >= m_in.size() || m_in[p] != '=') {
            m_out.append(m_in.substr(m_pos, p - m_pos));
            m_pos = p;
            return;
        }
        ++p;
        while (p < m_in.size() && is_space(m_in[p])) ++p;
        m_out.append(m_in.substr(m_pos, p - m_pos));
        m_pos = p;
        if (p >= m_in.size() || (m_in[p] != '"' && m_in[p] != '\''))
            return;  // unquoted: copied on as it comes

        const char quote = m_in[p];
        const size_t close = m_in.find(quote, p + 1);
        const size_t stop = close == std::string_view::npos ? m_in.size() : close;
        const std::string_view value = m_in.substr(p + 1, stop - p - 1);
        m_out.push_back(quote);
        if (is_secret_name(local_name(name)))
            m_out.append(value.empty() ? std::string_view() : kMask);
        else
            maskKeyValues(value);
        if (close != std::string_view::npos)
            m_out.push_back(quote);
        m_pos = close == std::string_view::npos ? m_in.size() : close + 1;
    }

    // The content of the element just opened is a secret: writes "***" for
    // it and moves to its end tag (nested elements of the same name
    // counted).  Empty content stays empty.
    void maskContent(std::string_view qname) {
        const size_t start = m_pos;
        int nesting = 1;
        size_t p = m_pos;
        while (true) {
            p = m_in.find('<', p);
            if (p == std::string_view::npos) {
                p = m_in.size();
                break;
            }
            const std::string_view rest = m_in.substr(p);
            if (rest.starts_with("<!--") || rest.starts_with("<![CDATA[") ||
                rest.starts_with("<?")) {
                const std::string_view terminator = rest[1] == '?'   ? "?>"
                                                    : rest[2] == '-' ? "-->"
                                                                     : "]]>";
                const size_t end = m_in.find(terminator, p + 2);
                p = end == std::string_view::npos ? m_in.size() : end + terminator.size();
                continue;
            }
            const bool closing = rest.starts_with("</");
            const size_t nameStart = p + (closing ? 2 : 1);
            size_t nameEnd = nameStart;
            while (nameEnd < m_in.size() && is_name_char(m_in[nameEnd])) ++nameEnd;
            if (m_in.substr(nameStart, nameEnd - nameStart) != qname) {
                ++p;
                continue;
            }
            if (closing) {
                if (--nesting == 0)
                    break;
                ++p;
                continue;
            }
            const size_t tagEnd = m_in.find('>', nameEnd);
            if (tagEnd == std::string_view::npos || m_in[tagEnd - 1] != '/')
                ++nesting;
            ++p;
        }
        if (p > start) {
            m_out.append(kMask);
            // A name this content stands in is not read: it counts as
            // secret.
            if (m_namesOpen > 0)
                m_open.back().unknown = true;
        }
        m_pos = p;
    }

    std::string_view m_in;
    size_t m_pos = 0;
    std::string m_out;
    std::vector<Open> m_open;
    // The character data inside the open name elements (see nameText),
    // and how many name elements are open.
    std::string m_names;
    int m_namesOpen = 0;
};

}  // namespace

const std::vector<std::string_view>& secret_names() {
    return kSecretNames;
}

bool is_secret_name(std::string_view name) {
    name = local_name(name);
    for (std::string_view secret : kSecretNames)
        if (iequals(name, secret))
            return true;
    return false;
}

std::string url_decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char c;
        at += decode_at(text, at, c);
        decoded += c == '+' ? ' ' : c;
    }
    return decoded;
}

bool is_ticket_parameter(std::string_view name) {
    const std::string decoded = url_decode(name);
    for (std::string_view ticket : kTicketParameters)
        if (iequals(decoded, ticket))
            return true;
    return false;
}

bool is_secret_parameter(std::string_view name) {
    const std::string decoded = url_decode(name);
    if (is_secret_name(decoded) || is_ticket_parameter(decoded))
        return true;
    std::string folded(decoded);
    for (char& c : folded) c = lower(c);
    for (std::string_view word : kSecretWords)
        if (folded.find(word) != std::string::npos)
            return true;
    return false;
}

std::string mask_window_keys(std::string_view text) {
    std::vector<Cut> cuts;
    find_window_keys(text, cuts);
    std::string out;
    out.reserve(text.size());
    append_cut(out, text, cuts);
    return out;
}

std::string mask_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_masking_text(out, text);
    return out;
}

std::string mask_fragment(std::string_view fragment) {
    if (fragment.empty() || fragment.front() != '#')
        return mask_text(fragment);
    std::vector<Cut> cuts;
    find_secrets(fragment, cuts, 0);
    find_bare_fragment_pieces(fragment.substr(1), 1, cuts);
    std::string out;
    out.reserve(fragment.size());
    append_cut(out, fragment, cuts);
    return out;
}

std::string mask_secrets(std::string_view text) {
    return Masker(text).run();
}

std::string mask_ticket(const std::string& ticket) {
    if (ticket.empty())
        return std::string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(ticket.data(), ticket.size(), digest, &size, EVP_sha256(), nullptr) != 1 ||
        size < 4)
        return "????????";  // never the ticket itself
    static const char hex[] = "0123456789abcdef";
    std::string masked;
    for (int i = 0; i < 4; ++i) {
        masked += hex[digest[i] >> 4];
        masked += hex[digest[i] & 0xf];
    }
    return masked;
}

std::string mask_window_key(const std::string& key) {
    static const std::string prefix = "/wnd,";
    if (key.compare(0, prefix.size(), prefix) == 0)
        return prefix + mask_ticket(key.substr(prefix.size()));
    return mask_ticket(key);
}

std::string dump_message(KXL::KXLMessage& message) {
    char* text = nullptr;
    int length = 0;
    if (message.serialize(&text, &length) != 0 || text == nullptr) {
        free(text);
        return "(unserializable message)";
    }
    // length counts the final NUL.
    const size_t size = length > 0 ? static_cast<size_t>(length - 1) : 0;
    std::string masked = mask_secrets(std::string_view(text, strnlen(text, size)));
    free(text);
    return masked;
}
