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

// Whether the two bytes at p make the end of a "data>" or the start of a
// "<!" or "<?"; *markup is set for the latter.
bool pair_hit(const char* p, bool* markup) {
    if (p[0] == '<' && (p[1] == '!' || p[1] == '?')) {
        *markup = true;
        return false;
    }
    return p[0] == 'a' && p[1] == '>';
}

// The next "data>" in [begin, end), or null; *markup is set when a "<!" or
// "<?" stands before it. One pass over the byte pairs finds both: a data
// part of markup (a web request of many parameters has an angle bracket
// every few bytes) or of text without any (Base64 payloads of megabytes)
// is skipped 16 pairs at a time where SSE2 is there (x86_64 always has
// it), and only the rare pairs "a>", "<!" and "<?" are looked at.
const char* find_data_name(const char* begin, const char* end, bool* markup) {
    constexpr std::ptrdiff_t kBefore = static_cast<std::ptrdiff_t>(kDataName.size()) - 2;
    const auto is_name = [&](const char* a) {
        return a - begin >= kBefore &&
               std::memcmp(a - kBefore, kDataName.data(), kDataName.size()) == 0;
    };
    const char* p = begin;
#ifdef __SSE2__
    const __m128i lt = _mm_set1_epi8('<'), bang = _mm_set1_epi8('!'), ask = _mm_set1_epi8('?'),
                  a = _mm_set1_epi8('a'), gt = _mm_set1_epi8('>');
    for (; end - p > 16; p += 16) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        const __m128i name = _mm_and_si128(_mm_cmpeq_epi8(first, a), _mm_cmpeq_epi8(second, gt));
        const __m128i other =
            _mm_and_si128(_mm_cmpeq_epi8(first, lt),
                          _mm_or_si128(_mm_cmpeq_epi8(second, bang), _mm_cmpeq_epi8(second, ask)));
        for (unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(name, other)));
             hits != 0; hits &= hits - 1) {
            const char* at = p + __builtin_ctz(hits);
            if (pair_hit(at, markup) && is_name(at))
                return at - kBefore;
        }
    }
#endif
    for (; end - p > 1; ++p)
        if (pair_hit(p, markup) && is_name(p))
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
// "data".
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

// The data part as XML reads the text: the markup is taken piece by piece
// from the start (comments, CDATA sections and instructions skipped whole,
// tags up to their '>' outside quotes), and the first element named "data"
// ends at the end tag that closes it. For a well-formed text this is the
// data element whatever its part holds: a comment or a CDATA section that
// holds "</data>", an attribute value or text that holds "data>", elements
// whose names end in "data". False when the text holds no data element or
// ends before it does.
bool scan_data_part(std::string_view text, std::string_view& part, bool& markup) {
    const char* last = text.data() + text.size();
    const char* open = nullptr;
    std::size_t depth = 0;
    std::size_t outside = 0;  // the depth around the data element
    markup = false;
    for (const char* p = text.data();
         (p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(last - p)))) !=
         nullptr;) {
        if (last - p < 2)
            return false;
        const char* after = nullptr;
        if (p[1] == '!' || p[1] == '?') {
            after = xml_skip_special(p, last);
            if (after == p)  // a declaration: the document type's, or one out of place
                after = depth == 0 && std::string_view(p, static_cast<std::size_t>(last - p))
                                          .starts_with("<!DOCTYPE")
                            ? xml_skip_doctype(p, last)
                            : xml_tag_end(p, last);
            if (after == nullptr)
                return false;
            markup = markup || open != nullptr;
            p = after;
            continue;
        }
        after = xml_tag_end(p, last);
        if (after == nullptr)
            return false;
        if (p[1] == '/') {
            if (depth == 0)
                return false;
            if (--depth == outside && open != nullptr) {
                // Another end tag there: the text is not well-formed.
                if (!is_data_tag(p + 1, after))
                    return false;
                part = std::string_view(open, static_cast<std::size_t>(after - open));
                return true;
            }
        } else if (open == nullptr && is_data_tag(p, after)) {
            open = p;
            outside = depth;
            if (after[-2] == '/') {
                part = std::string_view(open, static_cast<std::size_t>(after - open));
                return true;
            }
            ++depth;
        } else if (after[-2] != '/') {
            ++depth;
        }
        p = after;
    }
    return false;
}

// The quick scan: the first "<data>" and the "</data>" that closes it,
// counted over the "data>" between them without reading any other markup.
// False when another element's "data>" stands in the way; *markup says
// whether a "<!" or a "<?" stands inside the part.
bool quick_data_part(std::string_view text, std::string_view& part, bool& markup) {
    const std::size_t at = text.find(kDataOpen);
    if (at == std::string_view::npos)
        return false;
    const char* first = text.data();
    const char* last = first + text.size();
    const char* open = first + at;
    markup = false;
    // From the '>' of "<data>": the first "data>" found is an end or a
    // nested start. (Its "data" lies after "<data" at the earliest.)
    const char* cursor = open + kDataOpen.size() - 1;
    for (int depth = 1; depth > 0;) {
        const char* hit = find_data_name(cursor, last, &markup);
        if (hit == nullptr)
            return false;
        assert(hit - first >= 2);
        if (hit[-2] == '<' && hit[-1] == '/')
            --depth;
        else if (hit[-1] == '<')
            ++depth;
        else
            return false;
        cursor = hit + kDataName.size();
    }
    part = std::string_view(open, static_cast<std::size_t>(cursor - open));
    return true;
}

}  // namespace

bool find_data_part(std::string_view text, std::string_view& part, bool* otherMarkup) {
    // Without "<!" or "<?" in it, every '<' of the part is a tag, and the
    // quick scan's count is the element's end. Otherwise a comment, a CDATA
    // section or an instruction may hold what looks like a tag: the markup
    // is read in full.
    bool markup = false;
    std::string_view found;
    if (!quick_data_part(text, found, markup) || markup) {
        if (!scan_data_part(text, found, markup))
            return false;
    }
    part = found;
    if (otherMarkup != nullptr)
        *otherMarkup = markup;
    return true;
}
