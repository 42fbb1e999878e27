// The scan for a message's data part (see KXAXMLDataPart.h).
#include "KXAXML/KXAXMLDataPart.h"

#include <cassert>
#include <cstring>

namespace {

constexpr std::string_view kDataOpen = "<data>";
constexpr std::string_view kDataName = "data>";

// The next "data>" in [begin, end), or null. Found by its '>' (memchr):
// a data part is mostly text without any '>' (Base64 payloads of megabytes),
// which memchr skips many times faster than a five-byte memmem.
const char* find_data_name(const char* begin, const char* end) {
    for (const char* p = begin + (kDataName.size() - 1); p < end; ++p) {
        p = static_cast<const char*>(std::memchr(p, '>', static_cast<std::size_t>(end - p)));
        if (p == nullptr)
            return nullptr;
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

bool find_data_part(std::string_view text, std::string_view& part) {
    const std::size_t at = text.find(kDataOpen);
    if (at == std::string_view::npos)
        return false;
    const char* first = text.data();
    const char* last = first + text.size();
    const char* open = first + at;
    // From the '>' of "<data>": the first "data>" found is an end or a
    // nested start.
    const char* cursor = open + kDataOpen.size() - 1;
    for (int depth = 1; depth > 0;) {
        const char* hit = find_data_name(cursor, last);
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
