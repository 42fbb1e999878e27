// The authentication manager agent ("authm"): names, SIDs and passwords.
//
//   getAuthName   the login name and realm of a security identifier
//   getSID        the security identifier of a login name
//   authenticate  checks a login name and password; the user's token
//
// Each operation is one request; in the synchronous default it returns when
// the reply is in: 0 with the outputs filled, else the failure code with
// the outputs untouched (KXLLastError.h has the codes and the text).
#pragma once

#include <string>

#include "KXLAgents/KXLFunctional.h"
#include "KXLAgents/KXLRequestModificator.h"
#include "KXLCore/KXLAuthName.h"
#include "KXLCore/KXLGUID.h"
#include "KXLCore/KXLSID.h"
#include "KXLCore/KXLToken.h"

namespace KXL {

// What kind of principal a name stands for.
enum KXLAuthNameType : int {
    KXL_AUTH_NAME_UNKNOWN = 0,
    KXL_AUTH_NAME_USER = 1,
    KXL_AUTH_NAME_GROUP = 2,
};

class KXLAuthMBase : public KXLFunctional {
public:
    // scope: the realm to search (null: every realm).
    virtual int getAuthName(KXLAuthName* name, KXLAuthNameType* type, const KXLSID& sid,
                            const KXLGUID* scope) = 0;
    virtual int getSID(KXLSID* sid, const KXLAuthName& name) = 0;
    virtual int authenticate(KXLToken* token, const KXLAuthName& name,
                             const std::string& password) = 0;
};

class KXLAuthM : public virtual KXLRequestModificator<KXLAuthM>, public virtual KXLAuthMBase {};

class KXLAuthMAgent : public KXLRequestModificatorAgent<KXLAuthM>, public virtual KXLAuthM {
public:
    KXLAuthMAgent(const KXLEID& eid, const KXLAccessProviderSP& access);
    ~KXLAuthMAgent() override;

    KXLAuthM* getThis() override { return this; }

    int getAuthName(KXLAuthName* name, KXLAuthNameType* type, const KXLSID& sid,
                    const KXLGUID* scope) override;
    int getSID(KXLSID* sid, const KXLAuthName& name) override;
    int authenticate(KXLToken* token, const KXLAuthName& name,
                     const std::string& password) override;
};

}  // namespace KXL
