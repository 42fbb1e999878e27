// "restorepassword" and "restoreauthmpassword": the password-restore pages.
//
// A user who forgot the password posts the login name, the e-mail address
// on record and a non-empty "doRestore"; when the address equals the one in
// the user's personal settings (exactly, case included) the request gets a
// session through the common log-on step, in which the restore pages run.
// The address is all the proof asked for: the front end decides whether
// these methods are allowed at all.
//
// restorepassword is for a user of one environment (realm text: the
// environment's ID); restoreauthmpassword for a user of the agent's
// built-in realm, whose session then carries that realm's GUID.
#include <cassert>

#include "web/AuthMethod.h"
#include "web/AuthMethodIDs.h"
#include "web/HttpRequest.h"
#include "application/KXCPApplication.h"
#include "agent/KXCPSyncAccess.h"
#include "KXLAgents/KXLAuthM.h"
#include "KXLAgents/KXLUserProfile.h"
#include "KXLCore/KXLProfile.h"
#include "KXLCore/vLog.h"

namespace {

// The request posted "doRestore", a login name and an e-mail address.
bool asks_for_restore(const HttpRequest& request) {
    return !request.m_noRestore && !request.m_credentials.m_authName.getLoginName().empty() &&
           !request.m_loginEmail.empty();
}

// A profile query for the personal settings of the user it names.
KXL::KXLProfile personal_settings_query(KXL::KXLProfile query) {
    query.personalSettings().specify(true);
    return query;
}

bool email_matches(const KXL::KXLProfile& profile, const HttpRequest& request) {
    return profile.personalSettings().isSpecified() &&
           profile.personalSettings().get().email == request.m_loginEmail;
}

class RestorePasswordAuth : public KXCPAuthMethod {
public:
    explicit RestorePasswordAuth(const AuthMethodConfig* config) : KXCPAuthMethod(config) {}

    AuthResult log_on(KXCPSyncAccessOwner* op, const HttpRequest& request,
                      const KXL::KXLGUID& realm, const KXL::eid_t& eid, Session** dst) override {
        assert(op != nullptr && dst != nullptr);
        if (!eid.isValid() || !asks_for_restore(request))
            return auth_result::need_login;
        const KXL::KXLAuthName user(request.m_credentials.m_authName.getLoginName(),
                                    eid.toString());
        KXL::KXLProfile profile;
        if (KXL::KXLUserProfileAgent(KXL::KXLEID::EID_INVALID, op->getSyncAccess())
                .get(personal_settings_query(KXL::KXLProfile(user)), &profile) != 0) {
            KXCP_FAILED("RestorePasswordAuth::log_on");
            return auth_result::need_login;
        }
        if (!email_matches(profile, request))
            return auth_result::need_login;
        return KXCPAuthMethod::log_on(op, request, realm, eid, dst);
    }
};

class RestoreAuthMPasswordAuth : public KXCPAuthMethod {
public:
    explicit RestoreAuthMPasswordAuth(const AuthMethodConfig* config) : KXCPAuthMethod(config) {}

    AuthResult log_on(KXCPSyncAccessOwner* op, const HttpRequest& request,
                      const KXL::KXLGUID& realm, const KXL::eid_t& eid, Session** dst) override;
};

AuthResult RestoreAuthMPasswordAuth::log_on(KXCPSyncAccessOwner* op, const HttpRequest& request,
                                            const KXL::KXLGUID& realm, const KXL::eid_t& eid,
                                            Session** dst) {
    assert(op != nullptr && dst != nullptr);
    if (!asks_for_restore(request))
        return auth_result::need_login;
    KXL::KXLGUID builtin;
    if (KXCPApplicationPrototype::instance()->agentConfiguration().getBuiltinRealmID(builtin) !=
        0) {
        KXCP_FAILURE("KXLConfiguration::getBuiltinRealmId") << std::endl;
        return auth_result::fatal;
    }
    const KXCPSyncAccessSP access = op->getSyncAccess();
    KXL::KXLAuthName user(request.m_credentials.m_authName.getLoginName(), std::string());
    user.realmID() = builtin;
    KXL::KXLSID sid;
    if (KXL::KXLAuthMAgent(KXL::KXLEID::EID_INVALID, access).getSID(&sid, user) != 0) {
        KXCP_FAILURE("KXL::KXLAuthMAgent::getSID") << std::endl;
        return auth_result::need_login;
    }
    KXL::KXLProfile profile;
    if (KXL::KXLUserProfileAgent(KXL::KXLEID::EID_INVALID, access)
            .get(personal_settings_query(KXL::KXLProfile(sid)), &profile) != 0) {
        KXCP_FAILED("KXL::KXLUserProfileAgent::get");
        return auth_result::fatal;
    }
    if (!email_matches(profile, request))
        return auth_result::need_login;
    HttpRequest inBuiltinRealm(request);
    inBuiltinRealm.m_credentials.m_authName.realmID() = builtin;
    return KXCPAuthMethod::log_on(op, inBuiltinRealm, realm, eid, dst);
}

const AuthMethodDeclarerT<RestorePasswordAuth> s_restorePassword(kMethodRestorePassword,
                                                                 "restorepassword", 2);
const AuthMethodDeclarerT<RestoreAuthMPasswordAuth> s_restoreAuthMPassword(
    kMethodRestoreAuthMPassword, "restoreauthmpassword", 1);

}  // namespace
