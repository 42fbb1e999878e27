// Distinguished names (RFC 2253 text form) of the agent's directory.
//
// Folders and organisational units are named by DNs such as
// "ou=Servers,ou=KXLOrganization,ou=<root>,dc=kxl". Pages carry an encoded
// form in which every attribute value is Base64 text, so that any value
// survives URLs and attributes. DistinguishedName reads the text form into
// a flat list of (type, value) pairs; "+" and "," both start the next pair
// (multi-valued RDNs are not kept apart).
//
// The reader is strict: no blank around separators or "=", no ";"
// separator, no escaped blank, no "OID." prefix. It never throws; a text it
// refuses gives false, with the pairs read so far appended.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace dn {

typedef std::pair<std::string, std::string> Pair;
typedef std::vector<Pair> Pairs;

// Flag of DistinguishedName::explode: store each value as the escaped text
// of its Base64 form.
enum : unsigned { kEncodeValues = 1 };

class DistinguishedName {
public:
    explicit DistinguishedName(std::string text) : m_text(std::move(text)) {}

    // Appends the pairs of the text to out, at most limit of them when
    // limit > 0; true when the text parsed. An empty text is one pair with
    // empty type and value; a type without "=" or without a value has an
    // empty value.
    bool explode(Pairs& out, unsigned flags = 0, int limit = 0) const;

private:
    std::string m_text;
};

// One of the seven specials of RFC 2253: , = + < > # ;
bool isSpecial(int c);
// The value with a backslash before every special, backslash and double
// quote, and before a blank that starts or ends it; cut at the first byte
// sequence that is not UTF-8.
std::string escapeValue(const std::string& value);
// Base64 of escapeValue(value): the value form of "full-dn" attributes.
std::string encodeValue(const std::string& value);
// The DN of an encoded DN: every value Base64-decoded. Segments without
// "=" are dropped (with the "," that follows them).
std::string decode(const std::string& encoded);
// "type=value" pairs joined by ","; nothing is escaped.
std::string implode(const Pairs& pairs);

std::string rootDN();
std::string logicalTopDN();
std::string infraTopDN();

}  // namespace dn
