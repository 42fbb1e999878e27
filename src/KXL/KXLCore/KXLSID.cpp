// Security identifiers: binary layout, text form, well-known and local SIDs.
#include "KXLCore/KXLSID.h"

#include "KXLMessage/KXLMessageIterator.h"

namespace KXL {

namespace {

// Converts security identifiers between bytes, text and numeric parts. Numeric parts and parsed
// text both become bytes in make(), while the accessors decode the bytes again after isValid() has
// accepted them, since a SID can be built from arbitrary bytes. The message writer and reader go
// through the text form. A local SID packs an environment ID, a type and a relative ID into seven
// sub-authorities, and its second constructor unpacks them.
constexpr unsigned kHeaderSize = 8;
constexpr unsigned kMaxSubAuthorities = 15;
constexpr std::uint64_t kMaxAuthority = 0xffffffffffffULL;
constexpr std::uint64_t kPlatformAuthority = 5;
constexpr std::uint32_t kWellKnownDomain = 32;
constexpr std::uint32_t kLocalDomain = 21;

// Reads one decimal number from text at pos up to the next '-' or the end.
bool read_number(const std::string& text, std::size_t& pos, std::uint64_t limit,
                 std::uint64_t& out) {
    std::size_t end = text.find('-', pos);
    if (end == std::string::npos) {
        end = text.size();
    }
    // An empty number is refused, as in "S-1--5". Twenty digits hold the largest 64-bit value;
    // leading zeros count towards that length.
    if (end == pos || end - pos > 20) {
        return false;
    }
    std::uint64_t value = 0;
    for (std::size_t i = pos; i < end; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') {
            return false;
        }
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value cannot overflow. With limit 4294967295 and value
        // 429496729, digit 5 passes (the quotient is 429496729) and digit 6 is refused
        // (429496728).
        if (value > (limit - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    out = value;
    // Leaves pos on the '-' or at the end of the text, which the loop in fromString() relies on.
    pos = end;
    return true;
}

std::uint32_t be32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

}  // namespace

// Gives an empty, hence invalid, SID when the authority exceeds 48 bits or there are more than 15
// sub-authorities.
KXLSID KXLSID::make(std::uint64_t authority, const std::vector<std::uint32_t>& subAuthorities) {
    std::vector<unsigned char> bytes;
    if (authority > kMaxAuthority || subAuthorities.size() > kMaxSubAuthorities) {
        return KXLSID();
    }
    bytes.reserve(kHeaderSize + 4 * subAuthorities.size());
    bytes.push_back(1);
    bytes.push_back(static_cast<unsigned char>(subAuthorities.size()));
    // The authority goes most significant byte first (5 becomes 0 0 0 0 0 5), the sub-authorities
    // below least significant byte first (21 becomes 21 0 0 0).
    for (int shift = 40; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<unsigned char>(authority >> shift));
    }
    for (std::uint32_t sub : subAuthorities) {
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<unsigned char>(sub >> shift));
        }
    }
    return KXLSID(bytes);
}

KXLSID KXLSID::createWellKnownSID(WellKnownSIDs which) {
    return make(kPlatformAuthority, {kWellKnownDomain, static_cast<std::uint32_t>(which)});
}

// The size test comes first because bytes 0 and 1 are read after it. The length must match the
// count exactly: two sub-authorities need 16 bytes.
bool KXLSID::isValid() const {
    if (m_bytes.size() < kHeaderSize || m_bytes[0] != 1 || m_bytes[1] > kMaxSubAuthorities) {
        return false;
    }
    return m_bytes.size() == kHeaderSize + 4u * m_bytes[1];
}

// An invalid SID gives 0, which is also a legal authority; only isValid() tells the two apart.
std::uint64_t KXLSID::authority() const {
    if (!isValid()) {
        return 0;
    }
    std::uint64_t value = 0;
    for (unsigned i = 2; i < kHeaderSize; ++i) {
        value = value << 8 | m_bytes[i];
    }
    return value;
}

std::vector<std::uint32_t> KXLSID::subAuthorities() const {
    std::vector<std::uint32_t> subs;
    if (!isValid()) {
        return subs;
    }
    for (unsigned i = 0; i < m_bytes[1]; ++i) {
        const unsigned char* p = &m_bytes[kHeaderSize + 4 * i];
        subs.push_back(static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                       static_cast<std::uint32_t>(p[2]) << 16 |
                       static_cast<std::uint32_t>(p[3]) << 24);
    }
    return subs;
}

std::string KXLSID::toString() const {
    if (!isValid()) {
        return std::string();
    }
    std::string text = "S-1-" + std::to_string(authority());
    for (std::uint32_t sub : subAuthorities()) {
        text += "-" + std::to_string(sub);
    }
    return text;
}

// The value is assigned only once the whole text has been read, so a failure leaves it unchanged.
// "S-1-5", with no sub-authority, is accepted.
int KXLSID::fromString(const std::string& text) {
    if (text.compare(0, 4, "S-1-") != 0) {
        return -1;
    }
    std::size_t pos = 4;
    std::uint64_t authority = 0;
    if (!read_number(text, pos, kMaxAuthority, authority)) {
        return -1;
    }
    std::vector<std::uint32_t> subs;
    // Each pass starts on a '-', so a trailing one, as in "S-1-5-", leads to an empty number and
    // is refused.
    while (pos < text.size()) {
        ++pos;  // the '-'
        std::uint64_t sub = 0;
        // A sixteenth sub-authority is refused here, so make() below is within its limits and
        // cannot return the empty SID.
        if (subs.size() == kMaxSubAuthorities || !read_number(text, pos, 0xffffffffULL, sub)) {
            return -1;
        }
        subs.push_back(static_cast<std::uint32_t>(sub));
    }
    *this = make(authority, subs);
    return 0;
}

int KXLSID::Writer::operator()(KXLMessageIterator& it, const KXLSID& value) const {
    std::string text = value.toString();
    // An invalid SID has no text; it fails here before anything is put into the message.
    if (text.empty()) {
        return -1;
    }
    return it.putValue(text, 0);
}

int KXLSID::Reader::operator()(const KXLMessageIterator& it, KXLSID& value) const {
    std::string text;
    if (it.getValue(text, 0) != 0) {
        return -1;
    }
    return value.fromString(text);
}

// Type 1 and relative ID 500 give S-1-5-21-e1-e2-e3-e4-1-500. The order of the parts must match
// the indexes the other constructor reads.
KXLLocalSID::KXLLocalSID(std::uint32_t localID, PrincipalType type, const KXLEID& eid)
    : m_localID(localID), m_eid(eid), m_principalType(type) {
    const unsigned char* e = eid.bytes();
    m_sid =
        KXLSID::make(kPlatformAuthority, {kLocalDomain, be32(e), be32(e + 4), be32(e + 8),
                                          be32(e + 12), static_cast<std::uint32_t>(type), localID});
}

// The given SID is kept in m_sid even when its parts are not recognised; the other fields then
// keep their defaults.
KXLLocalSID::KXLLocalSID(const KXLSID& sid) : m_sid(sid) {
    if (sid.authority() != kPlatformAuthority) {
        return;
    }
    std::vector<std::uint32_t> subs = sid.subAuthorities();
    // The count is tested first, so the indexes used from here on exist. Any non-zero type number
    // is accepted, also one that PrincipalType does not list.
    if (subs.size() != 7 || subs[0] != kLocalDomain || subs[5] == PrincipalInvalid) {
        return;
    }
    unsigned char bytes[KXLGUIDBase::kSize];
    for (unsigned i = 0; i < 4; ++i) {
        for (unsigned b = 0; b < 4; ++b) {
            // Undoes be32(): 0x01020304 becomes the bytes 1, 2, 3, 4.
            bytes[4 * i + b] = static_cast<unsigned char>(subs[1 + i] >> (8 * (3 - b)));
        }
    }
    m_eid = KXLEID(bytes);
    m_principalType = static_cast<int>(subs[5]);
    m_localID = subs[6];
}

}  // namespace KXL
