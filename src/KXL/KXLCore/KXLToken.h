// An access token: who a user is and which groups the user belongs to.
//
// The user's own SID, the set of SIDs the user belongs to (group, local and
// well-known SIDs; log-ons look their SIDs up here), a second set of SIDs
// (restricting SIDs), a set of privilege names, and the user's auth name
// when the agent gave it.
//
// In messages (KXLToken::Writer, marked with the token record type) the
// token is the record's element with the children "user_sid" (SID text),
// "sids" and "restricted_sids" (each a list of "sid" items), "privileges"
// (a list of "privilege" items) and, when specified, "auth_name" (an auth
// name record). A reader requires "user_sid"; the lists may be missing.
#pragma once

#include <set>
#include <string>

#include "KXLCore/KXLAuthName.h"
#include "KXLCore/KXLProperty.h"
#include "KXLCore/KXLSID.h"
#include "KXLMessage/KXLWriterBase.h"

namespace KXL {

class KXLToken {
public:
    KXLToken() = default;
    KXLToken(const KXLToken&) = default;
    KXLToken& operator=(const KXLToken&) = default;

    KXLSID& getUserSID() { return m_userSID; }
    const KXLSID& getUserSID() const { return m_userSID; }
    std::set<KXLSID>& getSIDs() { return m_sids; }
    const std::set<KXLSID>& getSIDs() const { return m_sids; }
    std::set<KXLSID>& getRestrictedSIDs() { return m_restrictedSIDs; }
    const std::set<KXLSID>& getRestrictedSIDs() const { return m_restrictedSIDs; }
    std::set<std::string>& getPrivileges() { return m_privileges; }
    const std::set<std::string>& getPrivileges() const { return m_privileges; }
    KXLOptionalProperty<KXLAuthName>& authName() { return m_authName; }
    const KXLOptionalProperty<KXLAuthName>& authName() const { return m_authName; }

    bool containsSID(const KXLSID& sid) const { return m_sids.count(sid) != 0; }
    bool operator==(const KXLToken& other) const;

    struct Writer : KXLTypedWriterBase<kKXLRecordNamespace, 147> {
        int operator()(KXLMessageIterator& it, const KXLToken& value) const;
    };
    struct Reader {
        int operator()(const KXLMessageIterator& it, KXLToken& value) const;
    };

private:
    KXLSID m_userSID;
    std::set<KXLSID> m_sids;
    std::set<KXLSID> m_restrictedSIDs;
    std::set<std::string> m_privileges;
    KXLOptionalProperty<KXLAuthName> m_authName;
};

}  // namespace KXL
