// KXACall's agent calls for sessions and log-ons (see KXACall.h).
//
// Each call builds the manager agent it needs over this call's access and
// its empty target, makes one synchronous call and passes the result on;
// nothing is logged here, the callers log. The session record's content is
// Session's business: restoreSession hands the agent's values to
// Session::restore, saveSession stores what Session::save gives.
#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/KXACall.h"
#include "application/KXCPApplication.h"
#include "agent/LoginCredentials.h"
#include "KXLAgents/KXLAuthM.h"
#include "KXLAgents/KXLLastError.h"
#include "KXLAgents/KXLSSO.h"
#include "KXLAgents/KXLSecurityM.h"
#include "KXLAgents/KXLSessionM.h"
#include "KXLCache/KXLSharedCache.h"
#include "KXLCore/KXLAccess.h"
#include "KXLCore/KXLEnv.h"
#include "KXLCore/KXLEnvRecords.h"
#include "KXLCore/KXLSID.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "agent/Session.h"

namespace {

// Session errors of the agent that mean "no such live session".
bool is_session_gone(int code) {
    return code == 414 || code == 2701 || code == 2702;
}

const char kAdminVocabulary[] = "KXABasicFunctionality";
const char kAdminParameter[] = "tuvikadmin";

// The text of a vocabulary parameter in a vocabulary map (its element
// 1307); false when the map does not carry it.
bool vocabulary_parameter(const KXL::KXLVocMap& map, const char* parameter, std::string& text) {
    // A map without the parameter gives a null iterator, so it is tested before the read. The text
    // counts only when the result is true.
    const std::shared_ptr<KXL::KXLMessageIterator> it = map.readParameter(parameter);
    return it && it->getValue(text, KXL::elem::data) == 0;
}

}  // namespace

KXL::KXLGUID KXACall::globalScope() {
    // Both halves have the top bit set and exceed the signed 64-bit range, so they are written as
    // unsigned literals and cast, which keeps the bit pattern.
    return KXL::KXLGUID(static_cast<long long>(0x8c3e7755d5d12b4fULL),
                        static_cast<long long>(0xba73e73f13c140d6ULL));
}

unsigned int KXACall::ipv4Number(const std::string& address) {
    struct in_addr parsed;
    if (address.empty() || ::inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        return 0;
    return ntohl(parsed.s_addr);
}

int KXACall::restoreSession(Session& session) {
    KXL::KXLSessionMAgent agent(m_eid, m_access);
    KXL::KXLSessionMBase::ValueMap values;
    const std::string& id = session.getSessionID();
    // The ID serves twice: as the session the request is made under and as the record to read. The
    // error code is looked up directly after the failed call, before another agent call can
    // replace it. Session::restore runs only after a successful read, so a failure leaves the
    // session as it was.
    if (agent.session(id)->getValues(&values, id, std::vector<std::string>()) != 0)
        return is_session_gone(KXL::getLastErrorData().code) ? 1 : -1;
    session.restore(values);
    return 0;
}

int KXACall::saveSession(Session* session) {
    if (session == nullptr || session->getSessionID().empty())
        return -1;
    // This test comes after the ID check, so an unchanged session without an ID is still -1. An
    // unchanged one with an ID costs no request.
    if (!session->isModified())
        return 0;
    KXL::KXLSessionMAgent agent(m_eid, m_access);
    const std::string& id = session->getSessionID();
    return agent.session(id)->setValues(id, session->save());
}

int KXACall::login(const LoginCredentials& credentials, std::string* sessionID,
                   KXL::KXLToken* token) {
    return login(credentials.m_authName, credentials.m_password, credentials.m_clientAddress,
                 sessionID, token);
}

int KXACall::login(const KXL::KXLAuthName& name, const std::string& password,
                   const std::string& clientAddress, std::string* sessionID, KXL::KXLToken* token) {
    KXL::KXLSessionMAgent agent(m_eid, m_access);
    // An address that is not IPv4 does not stop the log-on; the agent is simply given 0 for it.
    return agent.login(sessionID, token, name, password, 0, ipv4Number(clientAddress));
}

int KXACall::logout(const std::string& sessionID) {
    return KXL::KXLSessionMAgent(m_eid, m_access).logout(sessionID);
}

int KXACall::duplicateSession(const std::string& sessionID, std::string* newSessionID,
                              KXL::KXLToken* token) {
    return KXL::KXLSessionMAgent(m_eid, m_access)
        .duplicateSession(newSessionID, token, sessionID, 0);
}

int KXACall::containerAdminLogin(const KXL::KXLEID& container, std::string* sessionID,
                                 KXL::KXLToken* token) {
    // The container appears only in the SID. The request itself still goes to this call's own
    // target, m_eid, and names the account by SID, without a password.
    const KXL::KXLLocalSID admin(0, KXL::KXLLocalSID::PrincipalAdministrator, container);
    return KXL::KXLSessionMAgent(m_eid, m_access).loginAs(sessionID, token, admin.getSID(), 0);
}

int KXACall::containerAdminLogin(const KXL::KXLEID& container, const std::string& onBehalfOf,
                                 std::string* sessionID, KXL::KXLToken* token) {
    const KXL::KXLLocalSID admin(0, KXL::KXLLocalSID::PrincipalAdministrator, container);
    KXL::KXLSessionMAgent agent(m_eid, m_access);
    // Unlike the overload above, the request runs under the session onBehalfOf, so that session
    // must still be live at the agent.
    return agent.session(onBehalfOf)->loginAs(sessionID, token, admin.getSID(), 0);
}

int KXACall::ssoLogin(const KXL::KXLEID& eid, const std::string& response, const std::string& relay,
                      std::string* sessionID, KXL::KXLToken* token) {
    // The environment eid is an argument of the request, not its destination, which stays m_eid.
    return KXL::KXLSSOAgent(m_eid, m_access).login(sessionID, token, response, eid, relay);
}

int KXACall::getSSOServiceProviderConfig(const KXL::KXLEID& eid,
                                         KXL::KXLSSOServiceProviderConfig* config) {
    // Reading into a local keeps the caller's config unchanged on failure, and lets a caller pass
    // null just to learn whether the lookup succeeds.
    KXL::KXLSSOServiceProviderConfig found;
    const int rc = KXL::KXLSSOAgent(m_eid, m_access).getRegistered(eid, &found);
    if (rc == 0 && config != nullptr)
        *config = found;
    return rc;
}

int KXACall::getAuthName(KXL::KXLAuthName* name, const KXL::KXLSID& sid) {
    // The agent call also reports the type of the name; it is received here and dropped.
    KXL::KXLAuthNameType type = KXL::KXL_AUTH_NAME_UNKNOWN;
    return KXL::KXLAuthMAgent(m_eid, m_access).getAuthName(name, &type, sid, nullptr);
}

// Asks the agent about one right on one scope and looks for that scope in the answer. A failed
// call, an answer without the scope and an entry without the right all end in -5, so access is
// granted only on an explicit yes and the caller cannot tell the three apart.
int KXACall::checkLoginAccess(const KXL::KXLToken& token) {
    const KXL::KXLGUID scope = globalScope();
    std::vector<KXL::KXLCheck> checks(1);
    checks[0].scope = scope;
    checks[0].names.insert(kLoginRight);
    std::vector<KXL::KXLAce> aces;
    if (KXL::KXLSecurityMAgent(m_eid, m_access).accessCheck(&aces, checks, &token) != 0)
        return -5;
    for (const KXL::KXLAce& ace : aces) {
        // The first entry for the scope decides; later ones are not read.
        if (ace.scope == scope)
            return ace.names.count(kLoginRight) != 0 ? 0 : -5;
    }
    return -5;
}

int KXACall::authenticateAdmin(const LoginCredentials& credentials, int* kind) {
    return authenticateAdmin(credentials.m_authName, credentials.m_password, kind);
}

// The kind is set to 1 before anything can fail, so it is defined on every return; kind must not
// be null. It rises above 1 only after the password has been accepted and the token shows
// membership in the realm's environment.
int KXACall::authenticateAdmin(const KXL::KXLAuthName& name, const std::string& password,
                               int* kind) {
    *kind = 1;
    const std::string& realm = name.getRealm();
    // A name without a usable realm is turned away before the password is sent to the agent.
    if (!name.realm().isSpecified() || realm == KXL::KXLEID::EID_INVALID.toString())
        return -1;
    KXL::KXLToken token;
    const int rc = KXL::KXLAuthMAgent(m_eid, m_access).authenticate(&token, name, password);
    if (rc != 0)
        return rc;
    KXL::KXLEID realmEID;
    // From here on rc is 0. A realm that is not an environment ID, or a token without that
    // environment's members SID, is still a successful log-on, of kind 1.
    if (realmEID.fromString(realm) != 0 ||
        !token.containsSID(
            KXL::KXLLocalSID(0, KXL::KXLLocalSID::PrincipalMembers, realmEID).getSID()))
        return rc;
    // The vocabulary is read for this call's target, not for the realm's environment. Without the
    // map or the parameter the kind stays 1.
    const KXL::KXLVocMapSP map = m_syncAccess->getVocabularyMap(m_eid, kAdminVocabulary);
    std::string admin;
    // With the parameter set to "root", the login name "root" gives 3 and "bob" gives 2.
    if (map && vocabulary_parameter(*map, kAdminParameter, admin))
        *kind = admin == name.getLoginName() ? 3 : 2;
    return rc;
}

int KXACall::getEnvStatus(const KXL::KXLEID& eid, std::string& state, std::string& transition) {
    // Cleared first, so that a return of -1 does not leave the caller's earlier values in place.
    state.clear();
    transition.clear();
    const boost::intrusive_ptr<KXL::KXLEnvCache::EnvValuesList> list =
        KXCPApplicationPrototype::instance()->getEnvList();
    if (!list)
        return -1;
    // An environment the list does not know reads as absent: state 1
    // without transition.
    KXL::KXLEnvStatus status;
    // The pointer holds the environment while its status is copied; the copy is then used without
    // it.
    if (const boost::shared_ptr<const KXL::KXLEnv> env = list->getEnv(eid))
        status = env->getStatus();
    state = std::to_string(status.getState());
    transition = std::to_string(status.getTransition());
    return 0;
}
