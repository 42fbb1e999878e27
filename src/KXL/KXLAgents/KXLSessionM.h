// The session manager agent ("sessionm"): agent sessions of web users.
//
//   login             opens a session for a login name and password
//   loginAs           opens a session for a security identifier
//   duplicateSession  a copy of a session
//   logout            ends a session
//   verify            checks that a session is alive
//   getValues         the values stored with a session
//   setValues         stores values with a session
//
// Session calls name the session twice: the request option session(ID)
// marks the request as one of that session, and the operation's argument
// says which session it is about. Synchronous by default: 0 with the outputs
// filled, else the failure code with the outputs untouched.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "KXLAgents/KXLFunctional.h"
#include "KXLAgents/KXLRequestModificator.h"
#include "KXLCore/KXLAnyData.h"
#include "KXLCore/KXLAuthName.h"
#include "KXLCore/KXLSID.h"
#include "KXLCore/KXLToken.h"

namespace KXL {

class KXLSessionMBase : public KXLFunctional {
public:
    typedef std::map<std::string, KXLSession::ValueData> ValueMap;

    // flags: passed to the agent (the program passes 0); address: the
    // client's IPv4 address as a number.
    virtual int login(std::string* sessionID, KXLToken* token, const KXLAuthName& name,
                      const std::string& password, int flags, unsigned int address) = 0;
    virtual int loginAs(std::string* sessionID, KXLToken* token, KXLSID sid, int flags) = 0;
    virtual int duplicateSession(std::string* newSessionID, KXLToken* token,
                                 const std::string& sessionID, int flags) = 0;
    virtual int logout(const std::string& sessionID) = 0;
    virtual int verify(const std::string& sessionID) = 0;
    // names: the values to read (empty: all). The map is replaced.
    virtual int getValues(ValueMap* values, const std::string& sessionID,
                          const std::vector<std::string>& names) = 0;
    virtual int setValues(const std::string& sessionID, const ValueMap& values) = 0;
};

class KXLSessionM : public virtual KXLRequestModificator<KXLSessionM>,
                    public virtual KXLSessionMBase {};

class KXLSessionMAgent : public KXLRequestModificatorAgent<KXLSessionM>,
                         public virtual KXLSessionM {
public:
    KXLSessionMAgent(const KXLEID& eid, const KXLAccessProviderSP& access);
    ~KXLSessionMAgent() override;

    KXLSessionM* getThis() override { return this; }

    int login(std::string* sessionID, KXLToken* token, const KXLAuthName& name,
              const std::string& password, int flags, unsigned int address) override;
    int loginAs(std::string* sessionID, KXLToken* token, KXLSID sid, int flags) override;
    int duplicateSession(std::string* newSessionID, KXLToken* token, const std::string& sessionID,
                         int flags) override;
    int logout(const std::string& sessionID) override;
    int verify(const std::string& sessionID) override;
    int getValues(ValueMap* values, const std::string& sessionID,
                  const std::vector<std::string>& names) override;
    int setValues(const std::string& sessionID, const ValueMap& values) override;
};

}  // namespace KXL
