// "registration" and "clusteruser".
//
// registration: the sign-up page ("/core/register/index" exactly) gets a
// session through the common log-on step, whoever asks.
//
// clusteruser: a directory user logs on with the name and password of the
// request. A name typed with a domain ("corp\bob" or "bob@corp") that the
// agent refuses is tried once more as "bob@corp" without realm, the form
// some directories know their users by. A user without the log-in right
// gets -5 and loses the agent session just opened. The web session's auth
// name carries the realm GUID the agent names for the user; its eid is the
// invalid EID (the panel itself, no environment).
#include <cassert>

#include "web/AuthMethod.h"
#include "web/AuthMethodIDs.h"
#include "web/HttpRequest.h"
#include "agent/KXACall.h"
#include "agent/KXCPSyncAccess.h"
#include "KXLCore/vLog.h"

namespace {

class AnonymousAuth : public KXCPAuthMethod {
public:
    explicit AnonymousAuth(const AuthMethodConfig* config) : KXCPAuthMethod(config) {}

    AuthResult log_on(KXCPSyncAccessOwner* op, const HttpRequest& request,
                      const KXL::KXLGUID& realm, const KXL::eid_t& eid, Session** dst) override {
        assert(dst != nullptr);
        if (request.m_pathInfo != "/core/register/index")
            return auth_result::need_login;
        return KXCPAuthMethod::log_on(op, request, realm, eid, dst);
    }
};

class KXARealmUserAuth : public KXCPAuthMethod {
public:
    explicit KXARealmUserAuth(const AuthMethodConfig* config) : KXCPAuthMethod(config) {}

    AuthResult log_on(KXCPSyncAccessOwner* op, const HttpRequest& request,
                      const KXL::KXLGUID& realm, const KXL::eid_t& eid, Session** dst) override;
};

AuthResult KXARealmUserAuth::log_on(KXCPSyncAccessOwner* op, const HttpRequest& request,
                                    const KXL::KXLGUID& realm, const KXL::eid_t& /*eid*/,
                                    Session** dst) {
    assert(op != nullptr && dst != nullptr);
    LoginCredentials credentials = request.m_credentials;
    KXL::KXLAuthName& name = credentials.m_authName;
    name.realmID() = realm;
    const std::string& login = name.getLoginName();
    if (login.empty())
        return auth_result::need_login;
    if (getConfig() != nullptr && !getConfig()->allowsUser(login, std::string()))
        return auth_result::need_login;

    KXACall call(op->getSyncAccess());
    int rc = call.login(credentials, &m_sessionID, &m_token);
    if (rc != 0 && !name.getRealm().empty()) {
        name.loginName() = login + "@" + name.getRealm();
        name.realm() = std::string();
        name.realm().specify(false);
        rc = call.login(credentials, &m_sessionID, &m_token);
    }
    if (rc != 0 && agent_unreachable()) {
        // Not a refusal: the log-in could not be checked at all (the log-in
        // screen says so, rather than calling the password wrong).
        KXCP_ERROR() << "failed to log on directory user " << login
                     << ": the agent cannot be reached" << std::endl;
        return auth_result::authm_unavailable;
    }
    if (rc != 0) {
        KXCP_ERROR() << "failed to log on directory user " << login << std::endl;
        return auth_result::need_login;
    }
    if (call.checkLoginAccess(m_token) != 0) {
        const bool unreachable = agent_unreachable();
        call.logout(m_sessionID);
        if (unreachable) {
            KXCP_ERROR() << "the log-in right of user " << login
                         << " cannot be checked: the agent cannot be reached" << std::endl;
            return auth_result::authm_unavailable;
        }
        KXCP_ERROR() << "user " << login << " is not authorized to log in." << std::endl;
        return auth_result::unauthorized;
    }
    KXL::KXLAuthName known;
    if (call.getAuthName(&known, m_token.getUserSID()) != 0) {
        const bool unreachable = agent_unreachable();
        call.logout(m_sessionID);
        if (unreachable) {
            KXCP_ERROR() << "the auth. name of user " << login
                         << " cannot be read: the agent cannot be reached" << std::endl;
            return auth_result::authm_unavailable;
        }
        KXCP_ERROR() << "failed to get auth. name for user " << login << std::endl;
        return auth_result::fatal;
    }
    name.realmID() = known.realmID();
    return create_session(dst, name, KXL::KXLEID::EID_INVALID);
}

const AuthMethodDeclarerT<AnonymousAuth> s_registration(kMethodRegistration, "registration", 1);
const AuthMethodDeclarerT<KXARealmUserAuth> s_clusterUser(kMethodClusterUser, "clusteruser", 1);

}  // namespace
