// The log-ons to one environment's panel (a container or a virtual
// machine): "tuvikadmin" and "veuser" (VEuserAuth), "vmuser" (VMuserAuth),
// and the log-on as an environment's administrator that the web operator
// makes on behalf of a logged-on user (WebCP::create_dm_session).
//
// An environment's users form a realm named by the environment ID: the
// user's name and password go to the agent with that realm, and the agent
// session it opens must hold the environment's members SID (local SID 0,
// type 2). "veuser" further needs the well-known SID of container users,
// "tuvikadmin" a user SID that names the environment's panel
// administrator (a local SID of type 3). A refused user's agent session is
// ended at once, so no refusal leaves a live agent session behind.
//
// The administrator log-on is for an authenticated user only: the current
// session must carry an agent session, which is named in the request to
// the agent, and the agent decides whether that user may act as the
// environment's administrator.
//
// VMuserAuth shares the administrator log-on (the web operator calls it on
// whichever method the DM list holds for the environment's kind).
#pragma once

#include "web/AuthMethod.h"

class VEuserAuth : public KXCPAuthMethod {
public:
    explicit VEuserAuth(const AuthMethodConfig* config) : KXCPAuthMethod(config) {}

    AuthResult log_on(KXCPSyncAccessOwner* op, const HttpRequest& request,
                      const KXL::KXLGUID& realm, const KXL::eid_t& eid, Session** dst) override;
    // The environment's administrator, for the user of current (never
    // null; it must carry an agent session). 3 with the new session in
    // *dst; 1 when refused, -1 when the administrator's name is unreadable.
    AuthResult log_on(KXCPSyncAccessOwner* op, const HttpRequest& request, const KXL::eid_t& eid,
                      const Session* current, Session** dst);

protected:
    // The log-on of an environment's user with the request's name and
    // password; requireEID: refuse an invalid eid before asking the agent.
    AuthResult logOnUser(KXCPSyncAccessOwner* op, const HttpRequest& request,
                         const KXL::KXLGUID& realm, const KXL::eid_t& eid, Session** dst,
                         bool requireEID);
};

class VMuserAuth : public VEuserAuth {
public:
    explicit VMuserAuth(const AuthMethodConfig* config) : VEuserAuth(config) {}

    using VEuserAuth::log_on;
    AuthResult log_on(KXCPSyncAccessOwner* op, const HttpRequest& request,
                      const KXL::KXLGUID& realm, const KXL::eid_t& eid, Session** dst) override;
};
