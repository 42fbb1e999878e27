// The security manager agent ("securitym"): access checks.
//
//   accessCheck  for each checked security object, the rights and
//                operations granted (one KXLAce per object the agent
//                answers for), for the given token or, without one, for the
//                session the request belongs to (option session).
#pragma once

#include <vector>

#include "KXLAgents/KXLFunctional.h"
#include "KXLAgents/KXLRequestModificator.h"
#include "KXLCore/KXLAccess.h"
#include "KXLCore/KXLToken.h"

namespace KXL {

class KXLSecurityMBase : public KXLFunctional {
public:
    // The answers replace the vector's content.
    virtual int accessCheck(std::vector<KXLAce>* aces, const std::vector<KXLCheck>& checks,
                            const KXLToken* token) = 0;
};

class KXLSecurityM : public virtual KXLRequestModificator<KXLSecurityM>,
                     public virtual KXLSecurityMBase {};

class KXLSecurityMAgent : public KXLRequestModificatorAgent<KXLSecurityM>,
                          public virtual KXLSecurityM {
public:
    KXLSecurityMAgent(const KXLEID& eid, const KXLAccessProviderSP& access);
    ~KXLSecurityMAgent() override;

    KXLSecurityM* getThis() override { return this; }

    int accessCheck(std::vector<KXLAce>* aces, const std::vector<KXLCheck>& checks,
                    const KXLToken* token) override;
};

}  // namespace KXL
