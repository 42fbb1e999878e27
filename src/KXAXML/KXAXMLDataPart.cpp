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
