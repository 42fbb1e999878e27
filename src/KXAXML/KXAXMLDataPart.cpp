// The scan for a message's data part (see KXAXMLDataPart.h).
#include "KXAXML/KXAXMLDataPart.h"

#include <cassert>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

constexpr std::string_view kDataOpen = "<data>";
constexpr std::string_view kDataName = "data>";

// Whether the text at p ("<d" or "/d") is a data tag not written "<data>"
// or "</data>": "<data" followed by a blank or '/', or "</data" followed by
// a blank. The quick count sees only "data>", so such a tag must send the
// part to the full read.
bool odd_data_tag(const char* p, const char* end) {
    constexpr std::string_view kName = "data";
    if (end - p < 6 || std::string_view(p + 1, kName.size()) != kName)
        return false;
    if (p[0] == '/' && p[-1] != '<')
        return false;
    const char next = p[5];
    return next == ' ' || next == '\t' || next == '\r' || next == '\n' ||
           (p[0] == '<' && next == '/');
}

// Whether the two bytes at p make the end of a "data>"; *markup is set for
// a "<!" or "<?", or a data tag of another form (odd_data_tag), at p.
bool pair_hit(const char* p, const char* end, bool* markup) {
    if (p[0] == '<' && (p[1] == '!' || p[1] == '?')) {
        *markup = true;
        return false;
    }
    if (p[1] == 'd' && (p[0] == '<' || p[0] == '/')) {
        *markup = *markup || odd_data_tag(p, end);
        return false;
    }
    return p[0] == 'a' && p[1] == '>';
}

// The next "data>" in [begin, end), or null; *markup is set when a "<!",
// "<?" or a data tag of another form stands before it (begin lies past
// the start of a "<data>"). One pass over the byte pairs finds them all: a
// data part of markup (a web request of many parameters has an angle
// bracket every few bytes) or of text without any (Base64 payloads of
// megabytes) is skipped 16 pairs at a time where SSE2 is there (x86_64
// always has it), and only the rare pairs "a>", "<!", "<?", "<d" and "/d"
// are looked at.
const char* find_data_name(const char* begin, const char* end, bool* markup) {
    constexpr std::ptrdiff_t kBefore = static_cast<std::ptrdiff_t>(kDataName.size()) - 2;
    const auto is_name = [&](const char* a) {
        return a - begin >= kBefore &&
               std::memcmp(a - kBefore, kDataName.data(), kDataName.size()) == 0;
    };
    const char* p = begin;
#ifdef __SSE2__
    const __m128i lt = _mm_set1_epi8('<'), bang = _mm_set1_epi8('!'), ask = _mm_set1_epi8('?'),
                  a = _mm_set1_epi8('a'), gt = _mm_set1_epi8('>'), d = _mm_set1_epi8('d'),
                  slash = _mm_set1_epi8('/');
    for (; end - p > 16; p += 16) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        const __m128i name = _mm_and_si128(_mm_cmpeq_epi8(first, a), _mm_cmpeq_epi8(second, gt));
        const __m128i other =
            _mm_and_si128(_mm_cmpeq_epi8(first, lt),
                          _mm_or_si128(_mm_cmpeq_epi8(second, bang), _mm_cmpeq_epi8(second, ask)));
        const __m128i tag =
            _mm_and_si128(_mm_cmpeq_epi8(second, d),
                          _mm_or_si128(_mm_cmpeq_epi8(first, lt), _mm_cmpeq_epi8(first, slash)));
        const __m128i any = _mm_or_si128(name, _mm_or_si128(other, tag));
        for (unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(any)); hits != 0;
             hits &= hits - 1) {
            const char* at = p + __builtin_ctz(hits);
            if (pair_hit(at, end, markup) && is_name(at))
                return at - kBefore;
        }
    }
#endif
    for (; end - p > 1; ++p)
        if (pair_hit(p, end, markup) && is_name(p))
            return p - kBefore;
    return nullptr;
}

}  // namespace

const char* xml_tag_end(const char* p, const char* last) {
    char quote = 0;
    for (; p < last; ++p) {
        if (quote != 0) {
            if (*p == quote)
                quote = 0;
        } else if (*p == '"' || *p == '\'') {
            quote = *p;
        } else if (*p == '>') {
            return p + 1;
        }
    }
    return nullptr;
}

const char* xml_skip_special(const char* p, const char* last) {
    struct Special {
        std::string_view open;
        std::string_view close;
    };
    static constexpr Special specials[] = {{"<!--", "-->"}, {"<?", "?>"}, {"<![CDATA[", "]]>"}};
    const std::string_view rest(p, static_cast<std::size_t>(last - p));
    for (const Special& s : specials) {
        if (!rest.starts_with(s.open))
            continue;
        const std::size_t close = rest.find(s.close, s.open.size());
        return close == std::string_view::npos ? nullptr : p + close + s.close.size();
    }
    return p;
}

namespace {

// The first n bytes of needle in [begin, end), or null.
const char* find_in(const char* begin, const char* end, const char* needle, std::size_t n) {
    const void* hit = memmem(begin, static_cast<std::size_t>(end - begin), needle, n);
    return static_cast<const char*>(hit);
}

}  // namespace

// One past the '>' that ends the document type declaration at p
// ("<!DOCTYPE"), its internal subset included: quoted literals, comments
// and processing instructions inside the subset may hold ']' or '>'. Null
// when the declaration does not end.
const char* xml_skip_doctype(const char* p, const char* last) {
    bool inSubset = false;
    for (p += 9; p < last; ++p) {
        const char c = *p;
        if (inSubset && last - p >= 4 && std::memcmp(p, "<!--", 4) == 0) {
            p = find_in(p + 4, last, "-->", 3);
            if (p == nullptr)
                return nullptr;
            p += 2;
        } else if (inSubset && last - p >= 2 && std::memcmp(p, "<?", 2) == 0) {
            p = find_in(p + 2, last, "?>", 2);
            if (p == nullptr)
                return nullptr;
            ++p;
        } else if (c == '"' || c == '\'') {
            p = static_cast<const char*>(
                std::memchr(p + 1, c, static_cast<std::size_t>(last - p - 1)));
            if (p == nullptr)
                return nullptr;
        } else if (c == '[' && !inSubset) {
            inSubset = true;
        } else if (c == ']' && inSubset) {
            inSubset = false;
        } else if (c == '>' && !inSubset) {
            return p + 1;
        }
    }
    return nullptr;
}

namespace {

// Whether the tag at p (its '<', or the '/' of an end tag) names an element
// "data" (without a prefix).
bool is_data_tag(const char* p, const char* tagEnd) {
    constexpr std::string_view kName = "data";
    ++p;
    if (static_cast<std::size_t>(tagEnd - p) <= kName.size() ||
        std::string_view(p, kName.size()) != kName)
        return false;
    const char next = p[kName.size()];
    return next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\r' ||
           next == '\n';
}

// The markup of a text read piece by piece as XML reads it: comments,
// CDATA sections, instructions and declarations (the document type's with
// its internal subset) taken whole, tags up to their '>' outside quotes.
class MarkupReader {
public:
    enum Kind { kOther, kStart, kEmpty, kEnd };

    MarkupReader(const char* from, const char* last) : m_p(from), m_last(last) {}

    // The next piece: its kind, its '<' and one past its end. False at the
    // end of the text, or when the piece does not end there.
    bool next(Kind& kind, const char*& at, const char*& after) {
        at =
            static_cast<const char*>(std::memchr(m_p, '<', static_cast<std::size_t>(m_last - m_p)));
        if (at == nullptr || m_last - at < 2)
            return false;
        if (at[1] == '!' || at[1] == '?') {
            kind = kOther;
            after = xml_skip_special(at, m_last);
            if (after == at)
                after = std::string_view(at, static_cast<std::size_t>(m_last - at))
                                .starts_with("<!DOCTYPE")
                            ? xml_skip_doctype(at, m_last)
                            : xml_tag_end(at, m_last);
        } else {
            after = xml_tag_end(at, m_last);
            kind = at[1] == '/' ? kEnd : after != nullptr && after[-2] == '/' ? kEmpty : kStart;
        }
        if (after == nullptr)
            return false;
        m_p = after;
        return true;
    }

private:
    const char* m_p;
    const char* m_last;
};

// The '<' of the data element: the first element named "data" among the
// root element's children; null when there is none. Only what stands
// before it is read: a message's header.
const char* find_data_open(const char* first, const char* last) {
    MarkupReader reader(first, last);
    MarkupReader::Kind kind;
    const char* at = nullptr;
    const char* after = nullptr;
    for (std::size_t depth = 0; reader.next(kind, at, after);) {
        if (kind == MarkupReader::kEnd) {
            if (depth <= 1)
                return nullptr;  // the root ends: no data element in it
            --depth;
        } else if (kind != MarkupReader::kOther) {
            if (depth == 1 && is_data_tag(at, after))
                return at;
            if (kind == MarkupReader::kStart)
                ++depth;
            else if (depth == 0)
                return nullptr;  // an empty root
        }
    }
    return nullptr;
}

// One past the end of the element whose start tag is at open, read as XML
// reads it (a comment or CDATA section holding "</data>", an attribute
// value or text holding "data>" cannot move it); null when the text ends
// first. *markup says whether the element holds a comment, CDATA section,
// declaration or instruction.
const char* scan_element_end(const char* open, const char* last, bool& markup) {
    MarkupReader reader(open, last);
    MarkupReader::Kind kind;
    const char* at = nullptr;
    const char* after = nullptr;
    markup = false;
    for (std::size_t depth = 0; reader.next(kind, at, after);) {
        if (kind == MarkupReader::kOther) {
            markup = true;
        } else if (kind == MarkupReader::kStart) {
            ++depth;
        } else if (kind == MarkupReader::kEmpty) {
            if (depth == 0)
                return after;
        } else if (depth == 0) {
            return nullptr;
        } else if (--depth == 0) {
            // Another end tag than the data element's: not well-formed.
            return is_data_tag(at + 1, after) ? after : nullptr;
        }
    }
    return nullptr;
}

// The quick scan of a part written "<data>" at open: the "</data>" that
// closes it, counted over the "data>" between them without reading any
// other markup. Null when another element's "data>" stands in the way;
// *markup says whether a "<!" or a "<?" stands inside the part (then its
// end may lie elsewhere: a comment may hold "</data>").
const char* quick_element_end(const char* open, const char* last, bool& markup) {
    markup = false;
    // From the '>' of "<data>": the first "data>" found is an end or a
    // nested start. (Its "data" lies after "<data" at the earliest.)
    const char* cursor = open + kDataOpen.size() - 1;
    for (int depth = 1; depth > 0;) {
        const char* hit = find_data_name(cursor, last, &markup);
        if (hit == nullptr)
            return nullptr;
        assert(hit - open >= 2);
        if (hit[-2] == '<' && hit[-1] == '/')
            --depth;
        else if (hit[-1] == '<')
            ++depth;
        else
            return nullptr;
        cursor = hit + kDataName.size();
    }
    return cursor;
}

}  // namespace

bool find_data_part(std::string_view text, std::string_view& part, bool* otherMarkup) {
    const char* first = text.data();
    const char* last = first + text.size();
    const char* open = find_data_open(first, last);
    if (open == nullptr)
        return false;
    // Without "<!" or "<?" in it, every '<' of the part is a tag, and the
    // quick scan's count is the element's end. Otherwise a comment, a CDATA
    // section or an instruction may hold what looks like a tag: the markup
    // is read in full.
    bool markup = false;
    const char* end = nullptr;
    if (text.substr(static_cast<std::size_t>(open - first)).starts_with(kDataOpen))
        end = quick_element_end(open, last, markup);
    if (end == nullptr || markup)
        end = scan_element_end(open, last, markup);
    if (end == nullptr)
        return false;
    part = std::string_view(open, static_cast<std::size_t>(end - open));
    if (otherMarkup != nullptr)
        *otherMarkup = markup;
    return true;
}
