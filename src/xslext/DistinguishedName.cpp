// The DN reader and its helpers (see DistinguishedName.h).
//
// A small recursive-descent reader over the text with one cursor; each
// reader returns false at the first character it cannot take.
#include "xslext/DistinguishedName.h"

#include <cstring>

#include <libxml/xmlstring.h>

#include "KXLCore/KXLBase64.h"

namespace dn {

namespace {

// ASCII ranges are tested by hand, so the result does not depend on the C locale and bytes of
// multi-byte UTF-8 characters are never letters.
bool is_alpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Gives 0 to 15, or -1 for a character that is not a hex digit; readHexString uses the -1 to find
// the end of its digits.
int hex_value(char c) {
    if (is_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Keeps a reference to the text, not a copy, so the string must outlive the reader. After a
// refusal the cursor stays wherever reading stopped, so a reader that returned false is not to be
// used further.
class Reader {
public:
    explicit Reader(const std::string& text) : m_text(text) {}

    bool atEnd() const { return m_at >= m_text.size(); }

    // One pair: type, "=", value, and the separator after it.
    bool readAttributeTypeAndValue(std::string& type, std::string& value) {
        type.clear();
        value.clear();
        // Reached only for an empty text: explode stops as soon as the reader is at the end, so a
        // trailing separator as in "ou=a," adds no empty pair.
        if (atEnd())
            return true;
        if (is_alpha(peek())) {
            readKeyString(type);
        } else if (is_digit(peek())) {
            if (!readOID(type))
                return false;
        } else {
            return false;
        }
        if (atEnd())
            return true;
        // The type readers stop at the first character they cannot use, so a blank before "=" or
        // the dot in "OID.1.2" is refused here.
        if (next() != '=')
            return false;
        if (atEnd())
            return true;
        bool read = false;
        // The first character of the value picks its form: "#" for hex, a double quote for quoted
        // text, anything else for plain text with escapes.
        if (peek() == '#')
            read = readHexString(value);
        else if (peek() == '"')
            read = readQuotedString(value);
        else
            read = readString(value);
        if (!read)
            return false;
        if (atEnd())
            return true;
        // The value readers leave the character that stopped them unread. In "ou=a=b" readString
        // stops at the second "=", which is no separator, so the whole text is refused.
        const char separator = next();
        return separator == ',' || separator == '+';
    }

private:
    // Neither peek nor next checks the bounds; callers test atEnd() first.
    char peek() const { return m_text[m_at]; }
    char next() { return m_text[m_at++]; }

    void readKeyString(std::string& out) {
        while (!atEnd() && (is_alpha(peek()) || is_digit(peek()) || peek() == '-')) out += next();
    }

    // Digits with single "." between groups of digits.
    bool readOID(std::string& out) {
        // Each turn takes one group of digits and needs at least one, so "2.5.4" passes while "2."
        // and "2..5" are refused.
        for (;;) {
            if (atEnd() || !is_digit(peek()))
                return false;
            while (!atEnd() && is_digit(peek())) out += next();
            if (atEnd() || peek() != '.')
                return true;
            out += next();
        }
    }

    // "#" and one or more pairs of hex digits, decoded.
    bool readHexString(std::string& out) {
        ++m_at;
        bool any = false;
        // "#4142" gives "AB". An odd digit count, as in "#414", enters the loop a last time with a
        // single digit and fails in readHexPair; "#" alone fails because no byte was read.
        while (!atEnd() && hex_value(peek()) >= 0) {
            char byte = 0;
            if (!readHexPair(byte))
                return false;
            out += byte;
            any = true;
        }
        return any;
    }

    // Moves the cursor only when both digits are valid, so a failed call consumes nothing.
    bool readHexPair(char& byte) {
        if (m_at + 1 >= m_text.size())
            return false;
        const int high = hex_value(m_text[m_at]);
        const int low = hex_value(m_text[m_at + 1]);
        if (high < 0 || low < 0)
            return false;
        m_at += 2;
        byte = static_cast<char>(high * 16 + low);
        return true;
    }

    // After a backslash: a special, a backslash or a double quote, or two
    // hex digits.
    bool readPair(std::string& out) {
        if (atEnd())
            return false;
        const char c = peek();
        // Specials are tried before hex digits; the two sets do not overlap. Both "\," and "\2C"
        // therefore give a comma.
        if (isSpecial(c) || c == '\\' || c == '"') {
            out += next();
            return true;
        }
        char byte = 0;
        if (!readHexPair(byte))
            return false;
        out += byte;
        return true;
    }

    // The inside of a quoted value; an open quote at the end ends it.
    bool readQuotedString(std::string& out) {
        // Steps over the opening quote. Up to the closing one, specials such as "," and "+" are
        // ordinary text, and only the backslash has a meaning.
        ++m_at;
        while (!atEnd()) {
            const char c = next();
            if (c == '"')
                return true;
            if (c == '\\') {
                if (!readPair(out))
                    return false;
                continue;
            }
            out += c;
        }
        return true;
    }

    // An unquoted value, up to a special or the end.
    bool readString(std::string& out) {
        while (!atEnd() && !isSpecial(peek())) {
            // Taken as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fall
            // under the control character test below.
            const unsigned char c = static_cast<unsigned char>(next());
            // Handled before the refusals, since an escaped double quote is legal while a bare one
            // inside an unquoted value is not.
            if (c == '\\') {
                if (!readPair(out))
                    return false;
                continue;
            }
            if (c == '"' || (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)
                return false;
            out += static_cast<char>(c);
        }
        return true;
    }

    const std::string& m_text;
    std::size_t m_at = 0;
};

}  // namespace

// Runs the reader pair by pair until the end or the limit. Text after the last pair wanted is
// never looked at, so with limit 1 "ou=a,,x" succeeds, though without a limit it is refused.
bool DistinguishedName::explode(Pairs& out, unsigned flags, int limit) const {
    Reader reader(m_text);
    int count = 0;
    for (;;) {
        Pair pair;
        if (!reader.readAttributeTypeAndValue(pair.first, pair.second))
            return false;
        // Base64 text can hold "+" and "=", which are specials here, so it is escaped after
        // encoding: the value "a" becomes "YQ==" and is stored as "YQ\=\=".
        if (flags & kEncodeValues)
            pair.second = escapeValue(KXL::Base64::encode(pair.second));
        out.push_back(std::move(pair));
        ++count;
        if ((limit > 0 && count >= limit) || reader.atEnd())
            return true;
    }
}

bool isSpecial(int c) {
    // The test for 0 is needed because strchr also finds the NUL that ends the list.
    return c != 0 && std::strchr(",=+<>#;", c) != nullptr;
}

std::string escapeValue(const std::string& value) {
    std::string out;
    std::size_t at = 0;
    while (at < value.size()) {
        // Goes in as the number of bytes left and comes back as the length of the character read,
        // so a sequence cut off by the end of the value is not read past it.
        int length = static_cast<int>(value.size() - at);
        const int c =
            xmlGetUTF8Char(reinterpret_cast<const unsigned char*>(value.data() + at), &length);
        if (c < 0 || length <= 0)
            break;
        // True for the first and the last character: " a b " gets a backslash before its outer
        // blanks, and the inner one stays as it is.
        const bool edge = at == 0 || at + static_cast<std::size_t>(length) == value.size();
        if (isSpecial(c) || c == '\\' || c == '"' || (c == ' ' && edge))
            out += '\\';
        out.append(value, at, static_cast<std::size_t>(length));
        at += static_cast<std::size_t>(length);
    }
    return out;
}

// Escapes first and encodes second, the reverse of kEncodeValues in explode, so the Base64 text
// comes out without backslashes.
std::string encodeValue(const std::string& value) {
    return KXL::Base64::encode(escapeValue(value));
}

std::string decode(const std::string& encoded) {
    std::string out;
    if (encoded.empty())
        return out;
    std::size_t start = 0;
    for (;;) {
        // Splitting at each comma is enough, because Base64 text holds none.
        const std::size_t comma = encoded.find(',', start);
        const bool last = comma == std::string::npos;
        const std::string segment = encoded.substr(start, last ? std::string::npos : comma - start);
        // The first "=" ends the type; later ones are Base64 padding and stay in the value, so
        // "ou=YQ==" becomes "ou=a".
        const std::size_t equals = segment.find('=');
        if (equals != std::string::npos) {
            std::string value;
            KXL::Base64::decode(segment.substr(equals + 1), &value);
            out += segment.substr(0, equals) + "=" + value;
            if (!last)
                out += ",";
        }
        if (last)
            return out;
        start = comma + 1;
    }
}

// Values that hold specials must come in already escaped if explode is to read the result again; a
// bare "," in a value would start a new pair.
std::string implode(const Pairs& pairs) {
    std::string out;
    for (const Pair& pair : pairs) {
        if (!out.empty() || &pair != &pairs.front())
            out += ",";
        out += pair.first + "=" + pair.second;
    }
    return out;
}

std::string rootDN() {
    return "ou=68cd0e7a-389c-4041-add0-1df366273695,dc=kxl";
}

// A DN runs from the entry up to its root, so the container's own part goes in front.
std::string logicalTopDN() {
    return "ou=KXLOrganization," + rootDN();
}

std::string infraTopDN() {
    return "ou=KXLInfrastructure," + rootDN();
}

}  // namespace dn
