// A user's log-on name: login name, realm and realm GUID.
//
// The login name and the realm text are optional properties: a record built
// from (login, realm) always carries the login, but carries the realm only
// when its text is not empty. The realm GUID names the realm when the caller
// knows it (the nil GUID otherwise).
//
// In messages (KXLAuthName::Writer, marked with the auth-name record type)
// each specified member is one child of the record's element: "login_name"
// and "realm" as text, "realm_id" as GUID text when it is not nil. The reader
// takes what is there; a missing child leaves that member unspecified.
#pragma once

#include <string>

#include "KXLCore/KXLGUID.h"
#include "KXLCore/KXLProperty.h"
#include "KXLMessage/KXLWriterBase.h"

namespace KXL {

class KXLAuthName {
public:
    KXLAuthName() = default;
    KXLAuthName(const std::string& loginName, const std::string& realm) : m_loginName(loginName) {
        if (!realm.empty()) {
            m_realm = realm;
        }
    }
    KXLAuthName(const KXLAuthName&) = default;
    KXLAuthName& operator=(const KXLAuthName&) = default;

    KXLOptionalProperty<std::string>& loginName() { return m_loginName; }
    const KXLOptionalProperty<std::string>& loginName() const { return m_loginName; }
    KXLOptionalProperty<std::string>& realm() { return m_realm; }
    const KXLOptionalProperty<std::string>& realm() const { return m_realm; }
    KXLGUID& realmID() { return m_realmID; }
    const KXLGUID& realmID() const { return m_realmID; }

    const std::string& getLoginName() const { return m_loginName.get(); }
    const std::string& getRealm() const { return m_realm.get(); }

    bool operator==(const KXLAuthName& other) const;

    struct Writer : KXLTypedWriterBase<kKXLRecordNamespace, 148> {
        int operator()(KXLMessageIterator& it, const KXLAuthName& value) const;
    };
    struct Reader {
        int operator()(const KXLMessageIterator& it, KXLAuthName& value) const;
    };

private:
    KXLOptionalProperty<std::string> m_loginName;
    KXLOptionalProperty<std::string> m_realm;
    KXLGUID m_realmID;
};

}  // namespace KXL
