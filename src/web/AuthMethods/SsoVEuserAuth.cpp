// "sso": single sign-on to one environment's panel with a SAML 2.0
// response (posted as SAMLResponse, decoded by the request parser).
//
// The environment's service-provider settings must be enabled; the agent
// then judges the response (its signature, its issuer) and opens a session
// for the user its signed assertion names. The web session is named after
// the login in the response's NameID (SamlNameID.h). That name is read
// from the raw response, where an unsigned assertion placed before the
// signed one (signature wrapping) could name someone else: so the agent
// must name the user of the session it opened, and both names must agree.
// When the agent cannot name that user the names cannot be compared, and
// the log-on is refused. Every refusal after the agent's log-on ends that
// agent session.
//
// Every record carries "(SSO) " in front of its message.
#include <cassert>

#include "web/AuthMethod.h"
#include "web/AuthMethodIDs.h"
#include "web/HttpRequest.h"
#include "agent/KXACall.h"
#include "agent/KXCPSyncAccess.h"
#include "KXLCore/KXLEnvRecords.h"
#include "web/AuthMethods/SamlNameID.h"
#include "KXLCore/vLog.h"

namespace {

class SsoVEuserAuth : public KXCPAuthMethod {
public:
    explicit SsoVEuserAuth(const AuthMethodConfig* config) : KXCPAuthMethod(config) {}

    AuthResult log_on(KXCPSyncAccessOwner* op, const HttpRequest& request,
                      const KXL::KXLGUID& realm, const KXL::eid_t& eid, Session** dst) override;

private:
    // Ends the agent session the log-on opened; 1.
    AuthResult refuse(KXACall& call) {
        call.logout(m_sessionID);
        m_sessionID.clear();
        m_token = KXL::KXLToken();
        return auth_result::need_login;
    }
};

AuthResult SsoVEuserAuth::log_on(KXCPSyncAccessOwner* op, const HttpRequest& request,
                                 const KXL::KXLGUID& /*realm*/, const KXL::eid_t& eid,
                                 Session** dst) {
    assert(op != nullptr && dst != nullptr);
    if (request.m_samlResponse.empty()) {
        KXCP_ERROR() << "(SSO) No SAML token in request - user is not authenticated." << std::endl;
        return auth_result::need_login;
    }
    KXACall call(op->getSyncAccess());
    KXL::KXLSSOServiceProviderConfig provider;
    if (call.getSSOServiceProviderConfig(eid, &provider) != 0 || !provider.enabled) {
        KXCP_ERROR() << "(SSO) SSO is not enabled in current environment." << std::endl;
        return auth_result::need_login;
    }
    KXCP_ERROR() << "(SSO) Request contains SAML token and SSO is enabled - proceed with "
                    "authentication."
                 << std::endl;

    const int code = call.ssoLogin(eid, request.m_samlResponse, provider.serviceProviderEntityID,
                                   &m_sessionID, &m_token);
    if (code != 0) {
        KXCP_ERROR() << "(SSO) Authentication failed with agent code " << code << std::endl;
        return auth_result::need_login;
    }

    std::string nameID;
    std::string login;
    if (extractNameID(request.m_samlResponse, nameID) != 0 || extractLogin(nameID, login) != 0) {
        KXCP_ERROR() << "(SSO) Can not obtain login of user with SID '"
                     << m_token.getUserSID().toString() << "', agent failed with code " << code
                     << std::endl;
        return refuse(call);
    }
    KXL::KXLAuthName known;
    const int named = call.getAuthName(&known, m_token.getUserSID());
    if (named != 0) {
        KXCP_ERROR() << "(SSO) Can not compare SAML login '" << login
                     << "' with the agent's user of SID '" << m_token.getUserSID().toString()
                     << "', agent failed with code " << named << " - user is not authenticated."
                     << std::endl;
        return refuse(call);
    }
    if (known.getLoginName() != login) {
        KXCP_ERROR() << "(SSO) SAML token names user '" << login << "' but the agent logged on '"
                     << known.getLoginName() << "' - user is not authenticated." << std::endl;
        return refuse(call);
    }

    LoginCredentials credentials;
    credentials.m_authName.loginName() = login;
    return create_session(dst, credentials.m_authName, eid);
}

const AuthMethodDeclarerT<SsoVEuserAuth> s_sso(kMethodSso, "sso", 2);

}  // namespace
