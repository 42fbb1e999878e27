// Security identifiers.
//
// A KXLSID is the bytes of a security identifier in the Windows layout:
//   byte 0      revision (1)
//   byte 1      number of sub-authorities n (at most 15)
//   bytes 2-7   identifier authority, 48 bits, most significant byte first
//   then n sub-authorities, 32 bits each, least significant byte first.
// Its text form is the Windows one, "S-1-<authority>-<sub 1>-...-<sub n>",
// all numbers in decimal; SIDs are ordered by their bytes.
//
// The platform's own SIDs, all under authority 5:
//   well-known SID number k     S-1-5-32-k
//   local SID (rid, type, EID)  S-1-5-21-<e1>-<e2>-<e3>-<e4>-<type>-<rid>
// where e1..e4 are the environment ID's 16 bytes read as four 32-bit numbers,
// most significant byte first. A local SID is read back from such a SID with
// KXLLocalSID(const KXLSID&); any other SID gives an invalid local SID
// (principal type 0).
//
// In messages a SID is its text form as the element's value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KXLCore/KXLGUID.h"
#include "KXLMessage/KXLWriterBase.h"

namespace KXL {

class KXLSID {
public:
    // The platform's well-known principals, by number.
    enum WellKnownSIDs {
        WellKnownNull = 0,
        WellKnownEveryone = 1,
        WellKnownLocal = 2,
        WellKnownCreatorOwner = 3,
        WellKnownCreatorGroup = 4,
        WellKnownNetwork = 5,
        WellKnownInteractive = 6,
        WellKnownService = 7,
        WellKnownAnonymous = 8,
        WellKnownContainerUsers = 9,
        WellKnownContainerAdministrators = 10,
    };

    KXLSID() = default;
    explicit KXLSID(const std::vector<unsigned char>& bytes) : m_bytes(bytes) {}
    KXLSID(const KXLSID&) = default;
    KXLSID& operator=(const KXLSID&) = default;

    // A SID from its authority and sub-authorities (at most 15).
    static KXLSID make(std::uint64_t authority, const std::vector<std::uint32_t>& subAuthorities);
    static KXLSID createWellKnownSID(WellKnownSIDs which);

    const std::vector<unsigned char>& bytes() const { return m_bytes; }
    bool empty() const { return m_bytes.empty(); }
    // True when the bytes follow the layout above.
    bool isValid() const;
    std::uint64_t authority() const;
    std::vector<std::uint32_t> subAuthorities() const;

    // "S-1-..."; an empty text for bytes that are not a valid SID.
    std::string toString() const;
    // 0 when the text is a SID text (the value is then replaced), else -1.
    int fromString(const std::string& text);

    bool operator<(const KXLSID& other) const { return m_bytes < other.m_bytes; }
    bool operator==(const KXLSID& other) const { return m_bytes == other.m_bytes; }
    bool operator!=(const KXLSID& other) const { return m_bytes != other.m_bytes; }

    struct Writer : KXLWriterBase {
        int operator()(KXLMessageIterator& it, const KXLSID& value) const;
    };
    struct Reader {
        int operator()(const KXLMessageIterator& it, KXLSID& value) const;
    };

private:
    std::vector<unsigned char> m_bytes;
};

// A SID local to one environment: a relative ID, a principal type and the
// environment ID, and the SID made of them.
class KXLLocalSID {
public:
    enum PrincipalType {
        PrincipalInvalid = 0,
        PrincipalAdministrator = 1,  // the environment's administrator account
        PrincipalMembers = 2,        // every user of the environment
        PrincipalPanelAdministrator = 3,
    };

    KXLLocalSID(std::uint32_t localID, PrincipalType type, const KXLEID& eid);
    KXLLocalSID(std::uint32_t localID, int type, const KXLEID& eid)
        : KXLLocalSID(localID, static_cast<PrincipalType>(type), eid) {}
    // Reads the parts back from a SID; a SID of another form gives the
    // principal type PrincipalInvalid, relative ID 0 and the invalid EID.
    explicit KXLLocalSID(const KXLSID& sid);

    const KXLSID& getSID() const { return m_sid; }
    std::uint32_t getLocalID() const { return m_localID; }
    const KXLEID& getEID() const { return m_eid; }
    int getPrincipalType() const { return m_principalType; }
    bool isValid() const { return m_principalType != PrincipalInvalid; }

private:
    std::uint32_t m_localID = 0;
    KXLEID m_eid;
    int m_principalType = PrincipalInvalid;
    KXLSID m_sid;
};

}  // namespace KXL
