// The single-sign-on agent ("sso").
//
//   login          opens an agent session from a single-sign-on response
//                  (e.g. a SAML response) for an environment, checked
//                  against the service provider's entity ID
//   getRegistered  the service-provider settings registered for an
//                  environment
#pragma once

#include <string>

#include "KXLAgents/KXLFunctional.h"
#include "KXLAgents/KXLRequestModificator.h"
#include "KXLCore/KXLEnvRecords.h"
#include "KXLCore/KXLGUID.h"
#include "KXLCore/KXLToken.h"

namespace KXL {

class KXLSSOBase : public KXLFunctional {
public:
    virtual int login(std::string* sessionID, KXLToken* token, const std::string& response,
                      const KXLEID& eid, const std::string& serviceProvider) = 0;
    virtual int getRegistered(const KXLEID& eid, KXLSSOServiceProviderConfig* config) = 0;
};

class KXLSSO : public virtual KXLRequestModificator<KXLSSO>, public virtual KXLSSOBase {};

class KXLSSOAgent : public KXLRequestModificatorAgent<KXLSSO>, public virtual KXLSSO {
public:
    KXLSSOAgent(const KXLEID& eid, const KXLAccessProviderSP& access);
    ~KXLSSOAgent() override;

    KXLSSO* getThis() override { return this; }

    int login(std::string* sessionID, KXLToken* token, const std::string& response,
              const KXLEID& eid, const std::string& serviceProvider) override;
    int getRegistered(const KXLEID& eid, KXLSSOServiceProviderConfig* config) override;
};

}  // namespace KXL
