// An authentication realm: its GUID, a kind, a name and a flag word.
//
// The web operator's automatic realm is a realm with the GUID autoRealmID,
// kind 2 and the flag set; only its GUID reaches the log-on methods.
#pragma once

#include <cstdint>
#include <string>

#include "KXLCore/KXLGUID.h"

namespace KXL {

class KXLRealm {
public:
    // The GUID of the realm that picks the log-on method from the request.
    static const KXLGUID autoRealmID;

    KXLRealm() = default;
    virtual ~KXLRealm() = default;
    KXLRealm(const KXLRealm&) = default;
    KXLRealm& operator=(const KXLRealm&) = default;

    KXLGUID& getID() { return m_id; }
    const KXLGUID& getID() const { return m_id; }
    void setID(const KXLGUID& id) { m_id = id; }
    std::int32_t getKind() const { return m_kind; }
    void setKind(std::int32_t kind) { m_kind = kind; }
    const std::string& getName() const { return m_name; }
    void setName(const std::string& name) { m_name = name; }
    std::int32_t getFlags() const { return m_flags; }
    void setFlags(std::int32_t flags) { m_flags = flags; }

private:
    KXLGUID m_id;
    std::int32_t m_kind = 0;
    std::string m_name;
    std::int32_t m_flags = 0;
};

inline const KXLGUID KXLRealm::autoRealmID{0x6175746f7265616cLL, 0x6d00000000000001LL};

}  // namespace KXL
