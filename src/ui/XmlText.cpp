// XML text from outside bytes (see XmlText.h).
#include "ui/XmlText.h"

#include <cstddef>

#include <libxml/xmlstring.h>

// Walks the bytes one UTF-8 character at a time and copies those XML 1.0 allows; *dropped is never
// set to false here, so the caller initialises it.
std::string xslXmlText(const std::string& bytes, bool* dropped) {
    std::string out;
    out.reserve(bytes.size());
    size_t at = 0;
    while (at < bytes.size()) {
        // Goes in as the bytes left and comes back as the bytes this character took.
        int length = static_cast<int>(bytes.size() - at);
        const int c =
            xmlGetUTF8Char(reinterpret_cast<const unsigned char*>(bytes.data() + at), &length);
        if (c < 0 || length <= 0)
            break;
        const bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                             (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
        // The bytes 'a', 0x01, 'b' come out as "ab".
        if (allowed)
            out.append(bytes, at, static_cast<size_t>(length));
        else if (dropped)
            *dropped = true;
        at += static_cast<size_t>(length);
    }
    return out;
}
