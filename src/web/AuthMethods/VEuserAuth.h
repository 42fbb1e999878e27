// "tuvikadmin" and "veuser": users of one environment's panel, and the
// log-on as an environment's administrator that the web operator makes on
// behalf of a logged-on user.
//
// Placeholder: these methods (with "vmuser" and "sso", VEuserAuth.cpp) are
// registered under their names and ids so that configurations, the
// request's "access" section and stored sessions name them, but every
// log-on answers 1 (not authenticated) with a record until they are built.
#pragma once

#include "AuthMethod.h"

class VEuserAuth : public KXCPAuthMethod {
public:
    explicit VEuserAuth(const AuthMethodConfig* config) : KXCPAuthMethod(config) {}

    AuthResult log_on(KXCPSyncAccessOwner* op, const HttpRequest& request,
                      const KXL::KXLGUID& realm, const KXL::eid_t& eid, Session** dst) override;
    // The environment's administrator, for a user already logged on
    // (current, never null).
    AuthResult log_on(KXCPSyncAccessOwner* op, const HttpRequest& request, const KXL::eid_t& eid,
                      const Session* current, Session** dst);
};
