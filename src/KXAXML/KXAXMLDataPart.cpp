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

// The first '<' or '>' in [p, end), or end. A data part is mostly text
// without either (Base64 payloads of megabytes): it is skipped 32 bytes at
// a time where SSE2 is there (x86_64 always has it), in one pass for both
// bytes, as fast as memchr for one.
const char* find_angle(const char* p, const char* end) {
#ifdef __SSE2__
    const __m128i open = _mm_set1_epi8('<'), close = _mm_set1_epi8('>');
    for (; end - p >= 32; p += 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        const __m128i hits =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, open), _mm_cmpeq_epi8(a, close)),
                         _mm_or_si128(_mm_cmpeq_epi8(b, open), _mm_cmpeq_epi8(b, close)));
        if (_mm_movemask_epi8(hits) != 0)
            break;
    }
#endif
    for (; p < end; ++p)
        if (*p == '<' || *p == '>')
            return p;
    return end;
}

// The next "data>" in [begin, end), or null; *markup is set when a "<!" or
// "<?" stands before it. One pass over the bytes finds both: every such
// name ends in a '>', every such markup starts with a '<'.
const char* find_data_name(const char* begin, const char* end, bool* markup) {
    for (const char* p = find_angle(begin, end); p < end; p = find_angle(p + 1, end)) {
        if (*p == '<') {
            if (end - p > 1 && (p[1] == '!' || p[1] == '?'))
                *markup = true;
            continue;
        }
        if (p - begin < static_cast<std::ptrdiff_t>(kDataName.size() - 1))
            continue;
        const char* hit = p - (kDataName.size() - 1);
        if (std::memcmp(hit, kDataName.data(), kDataName.size()) == 0)
            return hit;
    }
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

bool find_data_part(std::string_view text, std::string_view& part, bool* otherMarkup) {
    const std::size_t at = text.find(kDataOpen);
    if (at == std::string_view::npos)
        return false;
    const char* first = text.data();
    const char* last = first + text.size();
    const char* open = first + at;
    bool markup = false;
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
    if (otherMarkup != nullptr)
        *otherMarkup = markup;
    return true;
}
