// The user-profile agent ("userprofile"): a user's stored settings.
//
//   get  the profile of the user that the query names (by auth name or by
//        security identifier); the query's specified settings say which
//        settings are wanted, and the result's optional members tell which
//        of them are set.
#pragma once

#include "KXLAgents/KXLFunctional.h"
#include "KXLAgents/KXLRequestModificator.h"
#include "KXLCore/KXLProfile.h"

namespace KXL {

class KXLUserProfileBase : public KXLFunctional {
public:
    virtual int get(const KXLProfile& query, KXLProfile* profile) = 0;
};

class KXLUserProfile : public virtual KXLRequestModificator<KXLUserProfile>,
                       public virtual KXLUserProfileBase {};

class KXLUserProfileAgent : public KXLRequestModificatorAgent<KXLUserProfile>,
                            public virtual KXLUserProfile {
public:
    KXLUserProfileAgent(const KXLEID& eid, const KXLAccessProviderSP& access);
    ~KXLUserProfileAgent() override;

    KXLUserProfile* getThis() override { return this; }

    int get(const KXLProfile& query, KXLProfile* profile) override;
};

}  // namespace KXL
