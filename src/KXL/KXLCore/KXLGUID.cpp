// GUID text form, random generation and message reader/writer.
#include "KXLCore/KXLGUID.h"

#include <openssl/rand.h>

#include <string>

#include "KXLMessage/KXLMessageIterator.h"

namespace KXL {

namespace {

// Positions of the dashes in the 36-character text form.
bool is_dash_position(unsigned i) {
    // Eight digits put the first dash at index 8, and four more digits after it put the next at
    // 13. The same dashes fall before bytes 4, 6, 8 and 10 in toString(), so the two lists must
    // change together.
    return i == 8 || i == 13 || i == 18 || i == 23;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    // Real digits give 0 to 15, so a negative result can only mean "not a hex digit".
    return -1;
}

}  // namespace

std::string KXLGUIDBase::toString() const {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(kTextLength);
    for (unsigned i = 0; i < kSize; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(digits[m_bytes[i] >> 4]);
        text.push_back(digits[m_bytes[i] & 0x0f]);
    }
    return text;
}

int KXLGUIDBase::fromString(const std::string& text) {
    // The exact length keeps text[i + 1] in bounds: the last pair starts at 34. It also means the
    // 16 pairs fill parsed exactly.
    if (text.size() != kTextLength) {
        return -1;
    }
    unsigned char parsed[kSize];
    unsigned byte = 0;
    for (unsigned i = 0; i < kTextLength;) {
        if (is_dash_position(i)) {
            if (text[i] != '-') {
                return -1;
            }
            ++i;
            continue;
        }
        int high = hex_value(text[i]);
        int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) {
            return -1;
        }
        // The pair "8c" gives 8 << 4 | 12, which is 0x8c.
        parsed[byte++] = static_cast<unsigned char>(high << 4 | low);
        i += 2;
    }
    // Copied only once the whole text has parsed, so a bad last digit leaves the old value intact.
    std::memcpy(m_bytes, parsed, kSize);
    return 0;
}

int KXLGUIDBase::fromString(const char* text) {
    if (text == nullptr) {
        return -1;
    }
    return fromString(std::string(text));
}

int KXLGUIDBase::generate() {
    unsigned char fresh[kSize];
    if (RAND_bytes(fresh, static_cast<int>(kSize)) != 1) {
        return -1;
    }
    // The high half of byte 6 becomes 4, so 0xb7 turns into 0x47. Byte 8 keeps its low six bits,
    // so 0xff turns into 0xbf. A generated GUID can therefore never be the nil GUID.
    fresh[6] = static_cast<unsigned char>((fresh[6] & 0x0f) | 0x40);  // version 4
    fresh[8] = static_cast<unsigned char>((fresh[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::memcpy(m_bytes, fresh, kSize);
    return 0;
}

bool KXLGUIDBase::isNull() const {
    for (unsigned char b : m_bytes) {
        if (b != 0) {
            return false;
        }
    }
    return true;
}

int KXLGUID::Writer::operator()(KXLMessageIterator& it, const KXLGUIDBase& value) const {
    return it.putValue(value.toString(), 0);
}

int KXLGUID::Reader::operator()(const KXLMessageIterator& it, KXLGUIDBase& value) const {
    std::string text;
    if (it.getValue(text, 0) != 0) {
        return -1;
    }
    return value.fromString(text);
}

}  // namespace KXL
