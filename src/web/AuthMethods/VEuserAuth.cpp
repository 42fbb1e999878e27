// "tuvikadmin", "veuser", "vmuser" and the environment administrator's
// log-on (see VEuserAuth.h).
//
// Each refusal after the agent opened a session ends that session before
// answering: the method is the only one that knows it, and a refused
// user must not keep a live agent session.
#include "web/AuthMethods/VEuserAuth.h"

#include <cassert>

#include "web/AuthMethodIDs.h"
#include "web/HttpRequest.h"
#include "agent/KXACall.h"
#include "agent/KXCPSyncAccess.h"
#include "KXLCore/KXLSID.h"
#include "agent/Session.h"
#include "KXLCore/vLog.h"

namespace {

// Logs a user on to one environment's panel, either with the name and password of the request or,
// for a user who is already logged on, as the environment's administrator. Both roads open an
// agent session through KXACall, which fills m_sessionID and m_token, and both reach
// create_session only after their last check. The password road tests the token with admits, where
// the type ID registered below picks the rule; the administrator road looks up the name that
// belongs to the token's user SID.
const AuthMethodDeclarerT<VEuserAuth> s_tuvikadmin(kMethodTuvikAdmin, "tuvikadmin", 2);
const AuthMethodDeclarerT<VEuserAuth> s_veuser(kMethodVEUser, "veuser", 2);
const AuthMethodDeclarerT<VMuserAuth> s_vmuser(kMethodVMUser, "vmuser", 2);

// Whether the token may use the panel of eid as a method of type id.
bool admits(const KXL::KXLToken& token, const KXL::eid_t& eid, int id) {
    const KXL::KXLLocalSID members(0, KXL::KXLLocalSID::PrincipalMembers, eid);
    if (!token.containsSID(members.getSID()))
        return false;
    switch (id) {
        case kMethodTuvikAdmin:
            return KXL::KXLLocalSID(token.getUserSID()).getPrincipalType() ==
                   KXL::KXLLocalSID::PrincipalPanelAdministrator;
        case kMethodVEUser:
            return token.containsSID(
                KXL::KXLSID::createWellKnownSID(KXL::KXLSID::WellKnownContainerUsers));
        // "vmuser" ends here: the members SID tested above is all it needs.
        default:
            return true;
    }
}

// A synchronous access of its own over the operator's accesser, with the
// operator's time limit and link state.
KXCPSyncAccessSP own_access(const KXCPSyncAccessSP& access) {
    // With no accesser there is nothing to build a second access on, so the caller gets its own
    // pointer back, null or not.
    if (!access || !access->getAccesser())
        return access;
    KXCPSyncAccessSP own(new KXCPSyncAccess(access->getAccesser()));
    own->setTimeLimit(access->getTimeLimit());
    own->setConnected(access->isConnected());
    return own;
}

}  // namespace

AuthResult VEuserAuth::logOnUser(KXCPSyncAccessOwner* op, const HttpRequest& request,
                                 const KXL::KXLGUID& realm, const KXL::eid_t& eid, Session** dst,
                                 bool requireEID) {
    assert(op != nullptr && dst != nullptr);
    // A copy, because the request is const and the realm is replaced below; name refers into this
    // copy, so those changes reach call.login.
    LoginCredentials credentials = request.m_credentials;
    KXL::KXLAuthName& name = credentials.m_authName;
    if (name.getLoginName().empty() || (requireEID && !eid.isValid()))
        return auth_result::need_login;
    // A realm the user typed is overwritten: "user@domain" arrives split into name "user" and
    // realm "domain", and the domain gives way to the environment ID.
    name.realmID() = realm;
    name.realm() = eid.toString();

    KXACall call(op->getSyncAccess());
    if (call.login(credentials, &m_sessionID, &m_token) != 0)
        return auth_result::need_login;
    if (!admits(m_token, eid, getTypeID())) {
        // The logout needs the session ID, so it comes before the ID is cleared.
        call.logout(m_sessionID);
        m_sessionID.clear();
        m_token = KXL::KXLToken();
        return auth_result::need_login;
    }
    return create_session(dst, name, eid);
}

AuthResult VEuserAuth::log_on(KXCPSyncAccessOwner* op, const HttpRequest& request,
                              const KXL::KXLGUID& realm, const KXL::eid_t& eid, Session** dst) {
    return logOnUser(op, request, realm, eid, dst, true);
}

AuthResult VMuserAuth::log_on(KXCPSyncAccessOwner* op, const HttpRequest& request,
                              const KXL::KXLGUID& realm, const KXL::eid_t& eid, Session** dst) {
    return logOnUser(op, request, realm, eid, dst, false);
}

AuthResult VEuserAuth::log_on(KXCPSyncAccessOwner* op, const HttpRequest& /*request*/,
                              const KXL::eid_t& eid, const Session* current, Session** dst) {
    assert(op != nullptr && current != nullptr && dst != nullptr);
    // Checked before the agent is asked, since the current session's ID is what the request to the
    // agent rests on.
    if (current->getSessionID().empty()) {
        KXCP_ERROR() << "the current session is not authenticated; "
                        "failed to re-login as container administrator."
                     << std::endl;
        return auth_result::need_login;
    }
    KXACall call(op->getSyncAccess());
    if (call.containerAdminLogin(eid, current->getSessionID(), &m_sessionID, &m_token) != 0) {
        KXCP_ERROR() << "failed to re-login as container administrator." << std::endl;
        return auth_result::need_login;
    }
    KXL::KXLAuthName admin;
    // The name is read over an access of its own; call stays on the operator's access and is still
    // there to end the session if the lookup fails.
    if (KXACall(own_access(op->getSyncAccess())).getAuthName(&admin, m_token.getUserSID()) != 0) {
        call.logout(m_sessionID);
        m_sessionID.clear();
        KXCP_ERROR() << "failed to get auth. name for container administrator." << std::endl;
        return auth_result::fatal;
    }
    return create_session(dst, admin, eid);
}
