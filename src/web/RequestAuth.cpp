// Request authentication of the webcp operator: the configured method
// lists, the restore of a session by its ticket and window key, the log-in
// through the methods in their fixed order, sessions for other users, and
// the environment-status cache of one request.
//
// Records never carry a ticket or a window key in the clear: both appear in
// their masked forms (mask_ticket, mask_window_key).
#include <memory>

#include "web/AuthMethod.h"
#include "web/AuthMethodIDs.h"
#include "web/AuthMethods/VEuserAuth.h"
#include "web/HttpRequest.h"
#include "agent/KXACall.h"
#include "agent/KXCPSyncAccess.h"
#include "application/KXCPApplication.h"
#include "KXLCore/KXLConfiguration.h"
#include "KXLCore/KXLRealm.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "KXLMessage/KXLTypeFlags.h"
#include "web/RequestContext.h"
#include "agent/Session.h"
#include "web/WebCP.h"
#include "KXLCore/vLog.h"

namespace {

// The type name the environment list gives containers.
constexpr char kContainerType[] = "container";

// Log prefixes of the methods whose signatures they spell out, so a record can be traced to its
// method. These two end in a colon because the message follows directly.
const char* const kCheckAuth = "void WebCP::checkAuth(RequestContext&): ";
const char* const kRestore = "Session* WebCP::restoreSession(RequestContext&): ";
// No colon at the end here: DM_SESSION_ERROR appends the file name and line number and adds the
// colon itself.
const char* const kCreateDM =
    "Session* WebCP::create_dm_session(const KXL::eid_t&, const std::string&)";

// A failure record of create_dm_session in the common form.
#define DM_SESSION_ERROR() \
    KXCP_LOG(-1, mainLog) << kCreateDM << " at " << __FILE_NAME__ << ":" << __LINE__ << " : "

// One log-in procedure.
struct LoginAttempt {
    // The target environment, handed unchanged to log_on. The cluster log-ins of create_hb_session
    // set it to EID_INVALID.
    KXL::eid_t eid;
    // The three pointers are borrowed: operator, request and method list must outlive the attempt.
    // They have to be set before try_auth_method runs, which dereferences request and methods
    // without a check.
    WebCP* op = nullptr;
    const HttpRequest* request = nullptr;
    const std::vector<AuthMethodConfig>* methods = nullptr;
    // While this is empty, try_auth_method skips log_on and leaves the status as it was, so a
    // realm has to be set before a method can decide anything.
    std::shared_ptr<KXL::KXLRealm> realm;
    // Filled by try_auth_method for the results just_logged and ok; with another result it stays
    // empty.
    std::unique_ptr<Session> session;
    // need_login doubles as "no method has decided yet": it is the one value with which
    // try_auth_method goes on to try a method.
    AuthResult status = auth_result::need_login;
};

// The agent's configuration as this process knows it. A pooled worker is
// forked before the agent link comes up and never sees the director's
// configuration notices: it asks the agent once and keeps the answer.
// *unknown (when given) is set when the agent could not be asked.
KXL::KXLConfiguration agent_configuration(WebCP& op, bool* unknown = nullptr) {
    // Works in two stages: the configuration held by the application object is returned if it has
    // a node EID; otherwise the agent is queried and a good answer is stored in the application
    // object. On failure the caller gets the held configuration, so a caller that must tell "not
    // master" from "could not ask" has to pass unknown.
    KXCPApplicationPrototype* app = KXCPApplicationPrototype::instance();
    KXL::KXLConfiguration configuration = app->agentConfiguration();
    KXL::KXLEID node;
    // getEID returning 0 means the held configuration already names its node, so no round trip to
    // the agent is needed.
    if (configuration.getEID(node) == 0)
        return configuration;
    KXL::KXLMessage* query = op.genPacket("", 0, KXL::generateID(), KXL::KXL_PROTOCOL_VERSION);
    KXL::KXLIteratorPtr it(query != nullptr ? query->newIterator() : nullptr);
    if (!it || it->seek("data") != 0 || it->newChild(KXL::elem::system) != 0 ||
        it->newChild(KXL::elem::configuration) != 0) {
        KXL::ifDestroy(query);
        return configuration;
    }
    // The iterator walks the message behind query, and after the exchange that pointer is read as
    // the answer. It is therefore released first and made anew on the answer below.
    it.reset();
    KXACall call{KXL::KXLOperatorSP(&op)};
    if (call.exchangeMsg(query, std::string()) != 0) {
        KXL::ifDestroy(query);
        KXCP_ERROR() << "the agent's configuration cannot be read." << std::endl;
        if (unknown != nullptr)
            *unknown = true;
        return configuration;
    }
    // From here the answer is destroyed on both the success and the error return; the paths above
    // destroy query by hand.
    KXL::auto_destroy<KXL::KXLMessage> answer(query);
    it.reset(answer->newIterator());
    KXL::KXLConfiguration read;
    if (it && it->seek(KXL::elem::data) == 0 &&
        it->getObj(read, KXL::KXLConfiguration::eventTag) == 0) {
        // Storing the answer lets later calls return at the first check, provided the
        // configuration read carries a node EID.
        app->setAgentConfiguration(read);
        return read;
    }
    if (unknown != nullptr)
        *unknown = true;  // an error answer (the link broke, no answer in time)
    return configuration;
}

// With unknown left out, an agent that cannot be asked looks like the held configuration's answer;
// create_hb_session uses it this way, while try_auth_methods passes the flag.
bool is_master_node(WebCP& op, bool* unknown = nullptr) {
    return agent_configuration(op, unknown).isMaster();
}

// Makes a new realm object per call, so an attempt never shares one with another attempt. Of this
// object, try_auth_method hands just the ID to the method.
std::shared_ptr<KXL::KXLRealm> auto_realm() {
    auto realm = std::make_shared<KXL::KXLRealm>();
    realm->setID(KXL::KXLRealm::autoRealmID);
    realm->setKind(2);
    realm->setFlags(1);
    return realm;
}

// Compares by registry ID, not by name. A type name the registry does not know gives an empty
// creator and counts as no match.
bool is_config_of_type(const AuthMethodConfig& config, int id) {
    KXCPAuthMethodCreatorSP creator = AuthMethodRegistry::instance().findByName(config.getType());
    return creator && creator->getID() == id;
}

// The method of the first entry of the list of type id; empty when none.
boost::shared_ptr<KXCPAuthMethod> create_auth_method(int id,
                                                     const std::vector<AuthMethodConfig>& list) {
    // The first match wins: with two entries of one type, the second is never used. Since init
    // puts a default entry at the head of both lists, that entry is looked at before the
    // configured ones.
    for (const AuthMethodConfig& config : list)
        if (is_config_of_type(config, id))
            return AuthMethodRegistry::instance().create(&config);
    return boost::shared_ptr<KXCPAuthMethod>();
}

void log_auth_attempt(int id, const LoginAttempt& attempt) {
    KXCPAuthMethodCreatorSP creator = AuthMethodRegistry::instance().findByID(id);
    if (!creator) {
        KXCP_LOG(2, mainLog) << "create session: unknown authentication method type " << id
                             << std::endl;
        return;
    }
    // The record is also written when the request does not allow the type; the result shown is
    // then the unchanged status, need_login.
    KXCP_LOG(2, mainLog) << "create session: try authentication method '" << creator->getName()
                         << "' for user '"
                         << attempt.request->m_credentials.m_authName.getLoginName()
                         << "' result is '" << auth_result_name(attempt.status) << "'."
                         << std::endl;
}

// Returns true when the search is over, which covers failures as well as successes; callers must
// read the status to tell them apart. A type the request does not allow leaves need_login and
// returns false, so the next method gets its turn.
bool try_auth_method(int id, LoginAttempt& attempt) {
    if (attempt.status != auth_result::need_login)
        return true;
    if (attempt.request->isAuthTypeAllowed(id)) {
        boost::shared_ptr<KXCPAuthMethod> method = create_auth_method(id, *attempt.methods);
        if (!method) {
            // An allowed type with no entry in the method list ends the whole procedure: fatal is
            // not need_login, so no later method is tried.
            attempt.status = auth_result::fatal;
        } else if (attempt.realm) {
            Session* made = nullptr;
            attempt.status = method->log_on(attempt.op, *attempt.request, attempt.realm->getID(),
                                            attempt.eid, &made);
            // Takes ownership of the raw pointer at once, so a session that log_on made but with a
            // result other than just_logged or ok is freed at the end of this block.
            std::unique_ptr<Session> session(made);
            if (attempt.status == auth_result::just_logged || attempt.status == auth_result::ok)
                attempt.session = std::move(session);
        }
    }
    log_auth_attempt(id, attempt);
    return attempt.status != auth_result::need_login;
}

// Returns false for an empty realm without touching the attempt; otherwise the result has the
// meaning of try_auth_method, so true does not by itself mean a log-in.
bool try_realm_auth(const std::shared_ptr<KXL::KXLRealm>& realm, LoginAttempt& attempt) {
    if (!realm)
        return false;
    attempt.realm = realm;
    return try_auth_method(kMethodClusterUser, attempt);
}

void try_auth_methods(LoginAttempt& attempt) {
    bool unknown = false;
    if (!is_master_node(*attempt.op, &unknown)) {
        // A node whose configuration the agent could not give is not known
        // to be a slave: the log-in cannot be checked (the log-in screen
        // says so).
        attempt.status = unknown ? auth_result::authm_unavailable : auth_result::slave_node;
        return;
    }
    attempt.realm = auto_realm();
    // The order matters because the first method to move the status off need_login stops the loop.
    // For example, if the second one returns fatal, the third and the cluster user log-in below
    // are not tried.
    for (int id : {kMethodNone, kMethodRegistration, kMethodRestoreAuthMPassword})
        if (try_auth_method(id, attempt))
            break;
    if (attempt.status == auth_result::need_login)
        try_realm_auth(auto_realm(), attempt);
}

// The method that logs on to the environment's panel: "veuser" for a
// container, "vmuser" for any other kind; empty for an environment the
// environment list does not know or a kind the DM list does not configure.
boost::shared_ptr<KXCPAuthMethod> create_dm_method(const KXL::eid_t& eid,
                                                   const std::vector<AuthMethodConfig>& list) {
    // The list is kept in a local for the lookup, and both it and the entry may be empty; either
    // case ends in an empty method, which create_dm_session reports.
    const auto environments = KXCPApplicationPrototype::instance()->getEnvList();
    const boost::shared_ptr<const KXL::KXLEnv> env =
        environments ? environments->getEnv(eid) : boost::shared_ptr<const KXL::KXLEnv>();
    if (!env)
        return boost::shared_ptr<KXCPAuthMethod>();
    const bool container = env->getType() == kContainerType;
    return create_auth_method(container ? kMethodVEUser : kMethodVMUser, list);
}

// A new window key: "/wnd," and a fresh GUID.
std::string new_window_key() {
    KXL::KXLGUID guid;
    guid.generate();
    return "/wnd," + guid.toString();
}

}  // namespace

// --- method lists ------------------------------------------------------------------------

void WebCP::init() {
    TransformationManager::init();
    // assign replaces the old content, so calling init again does not pile up entries. Both lists
    // hold their default entry even when there is no configuration or no "/access" element and
    // init returns early.
    m_hbMethods.assign(1, AuthMethodConfig());
    m_dmMethods.assign(1, AuthMethodConfig());
    KXL::KXLMessage* configuration = getConfiguration();
    if (configuration == nullptr)
        return;
    KXL::KXLIteratorPtr it(configuration->newIterator());
    if (!it || it->seek("/access") != 0)
        return;
    if (it->seekChild("auth") == 0) {
        do {
            AuthMethodConfig config;
            // continue in a do-while jumps to the condition, so seekNext still moves on and a bad
            // or unknown entry is skipped without looping forever.
            if (config.init(it.get()) != 0)
                continue;
            KXCPAuthMethodCreatorSP creator =
                AuthMethodRegistry::instance().findByName(config.getType());
            if (!creator)
                continue;
            // Two separate tests, not an else-if: a method that serves both purposes goes into
            // both lists.
            if (creator->isHBMethod())
                m_hbMethods.push_back(config);
            if (creator->isDMMethod())
                m_dmMethods.push_back(config);
        } while (it->seekNext("auth") == 0);
        // The iterator still stands on an "auth" entry after the loop; it has to climb back before
        // the key check setting is looked up.
        it->seekParent();
    }
    // Starts from the current value, and the member is written only if the setting is present and
    // readable, so otherwise the earlier value stands.
    bool check = m_enableSessionKeyCheck;
    if (it->seekPresence("enable_session_key_check") == 0 &&
        it->getValue(check, "enable_session_key_check") == 0)
        m_enableSessionKeyCheck = check;
}

// --- authentication of one request -------------------------------------------------------

void WebCP::checkAuth(RequestContext& context) {
    // A ticket is tried first. Result ok ends the check, need_login falls through to a fresh
    // log-in with the request's credentials, and anything else is turned into fatal without a
    // log-in.
    HttpRequest& request = context.m_request;
    if (!request.m_loginTicket.empty()) {
        // The masked form is taken now because the ticket is cleared below, before the record of
        // its expiry is written.
        const std::string ticket = masked_ticket(request.m_loginTicket);
        setSession(restoreSession(context));
        if (context.getAuthResult() == auth_result::ok) {
            updateVEStatus();
            KXCP_LOG(3, mainLog) << kCheckAuth << "ticket " << ticket << " was verified"
                                 << std::endl;
            return;
        }
        request.m_loginTicket.clear();
        if (context.getAuthResult() != auth_result::need_login) {
            context.setAuthResult(auth_result::fatal);
            return;
        }
        KXCP_LOG(3, mainLog) << kCheckAuth << "ticket " << ticket << " has expired" << std::endl;
    }

    const KXL::eid_t eid;
    setSession(logon(eid, context));
    const std::string login = request.m_credentials.m_authName.getLoginName();
    if (m_session != nullptr) {
        KXCP_LOG(2, mainLog) << kCheckAuth << "login user '" << login << "', VE eid "
                             << eid.toString() << ", result is '" << context.getAuthResultName()
                             << "'." << std::endl;
        // The context and the session get the same key; create_dm_session later copies it from the
        // context into sessions for other users.
        context.m_sessionKey = new_window_key();
        m_session->getValue("session_unique_key").setText(context.m_sessionKey);
        return;
    }
    // After a failed log-in m_session still points to a placeholder, so a non-null m_session is no
    // proof of a log-in; the context's result is. create_dm_session checks both.
    setSession(std::make_unique<Session>());
    m_session->setEID(eid);
    KXCP_LOG(2, mainLog) << kCheckAuth << "failed to login '" << login << "', VE eid "
                         << eid.toString() << ", result is '" << context.getAuthResultName() << "'."
                         << std::endl;
}

std::unique_ptr<Session> WebCP::restoreSession(RequestContext& context) {
    const HttpRequest& request = context.m_request;
    const std::string ticket = request.m_loginTicket;
    std::unique_ptr<Session> session(new Session);
    session->setSessionID(ticket);
    // Set before the checks so that the plain returns of nullptr below mean "log in again". A
    // positive code from the agent call keeps need_login, while a negative one becomes fatal and
    // makes checkAuth stop.
    context.setAuthResult(auth_result::need_login);

    KXACall call(KXL::KXLOperatorSP(this));
    const int restored = call.restoreSession(*session);
    if (restored != 0) {
        if (restored < 0)
            context.setAuthResult(auth_result::fatal);
        return nullptr;
    }

    if (m_enableSessionKeyCheck && !request.m_noSessionKeyCheck &&
        !request.isAuthTypeAllowed(kMethodNone)) {
        const std::string key = session->getValue("session_unique_key").getText();
        // The test for an empty key is needed: find with an empty string returns 0, which would
        // count as a match in any URI.
        if (key.empty() || request.m_requestUri.find(key) == std::string::npos) {
            call.logout(ticket);
            KXCP_LOG(3, mainLog) << kRestore << "invalid session unique key" << std::endl;
            return nullptr;
        }
    }

    KXCPAuthMethodCreatorSP creator =
        AuthMethodRegistry::instance().findByID(session->getAuthType());
    if (!creator) {
        KXCP_LOG(3, mainLog) << kRestore << "unknown auth type" << std::endl;
        return nullptr;
    }
    // A request that allows kMethodNone accepts a session of any registered type; the key check
    // above is skipped for it too.
    if (!request.isAuthTypeAllowed(creator->getID()) && !request.isAuthTypeAllowed(kMethodNone)) {
        KXCP_LOG(3, mainLog) << kRestore << "ticket's " << masked_ticket(ticket)
                             << " auth type is invalid." << std::endl;
        return nullptr;
    }
    // A method of both kinds is looked up in the DM list alone, because that test comes first.
    const std::vector<AuthMethodConfig>* list = creator->isDMMethod()   ? &m_dmMethods
                                                : creator->isHBMethod() ? &m_hbMethods
                                                                        : nullptr;
    // The created method is dropped at once; what counts is that the list still configures the
    // type, so a ticket of a type no longer configured leads to a new log-in.
    if (list == nullptr || !create_auth_method(creator->getID(), *list))
        return nullptr;

    context.setAuthResult(auth_result::ok);
    context.m_sessionKey = session->getValue("session_unique_key").getText();
    return session;
}

std::unique_ptr<Session> WebCP::logon(const KXL::eid_t& eid, RequestContext& context) {
    // The log-in check does not wait for a hung agent: its requests are
    // answered as soon as the agent link finds the agent silent, and the
    // log-in page says that the log-in cannot be checked now.
    const KXCPSyncAccessFlags bound(getSyncAccess(), KXL::KXL_TYPE_HANG_BOUND);
    // The hang bound above is a local of this function, so it also covers the saveSession call
    // below and ends on return.
    LoginAttempt attempt;
    attempt.eid = eid;
    attempt.op = this;
    attempt.request = &context.m_request;
    attempt.methods = &m_hbMethods;
    try_auth_methods(attempt);
    if (attempt.session != nullptr) {
        KXACall call(KXL::KXLOperatorSP(this));
        if (call.saveSession(attempt.session.get()) != 0) {
            // A session the agent did not store is discarded and the status overwritten, so the
            // caller does not see a success without a session.
            attempt.status = auth_result::not_stored;
            attempt.session.reset();
        } else {
            m_veAuthEnabled = true;
        }
    }
    context.setAuthResult(attempt.status);
    // The move must be written out: attempt.session is a member of a local, not a local itself, so
    // it would not be moved implicitly.
    return std::move(attempt.session);
}

std::unique_ptr<Session> WebCP::create_hb_session(const std::string& login,
                                                  const std::string& password) {
    if (m_requestContext == nullptr)
        return nullptr;
    // Works on a copy, so the new login and password do not overwrite the credentials of the
    // running request. The allowed types are copied along and still apply.
    HttpRequest request = m_requestContext->m_request;
    request.m_credentials.m_authName = KXL::KXLAuthName(login, std::string());
    request.m_credentials.m_password = password;
    LoginAttempt attempt;
    attempt.eid = KXL::KXLEID::EID_INVALID;
    attempt.op = this;
    attempt.request = &request;
    attempt.methods = &m_hbMethods;
    if (!is_master_node(*this))
        return nullptr;
    // The first test just says that a decision was made; the comparison relies on the order of the
    // result values, with the successful ones from just_logged upwards. Unlike logon, this leaves
    // the context's result alone and does not call saveSession.
    if (try_realm_auth(auto_realm(), attempt) && attempt.status >= auth_result::just_logged)
        return std::move(attempt.session);
    return nullptr;
}

std::unique_ptr<Session> WebCP::create_dm_session(const KXL::eid_t& eid, const std::string& login) {
    // Only for a user the request authenticated: the agent then judges, by
    // that user's agent session, whether the user may act as administrator.
    if (m_requestContext == nullptr || m_session == nullptr || m_session->getSessionID().empty() ||
        m_requestContext->getAuthResult() < auth_result::just_logged) {
        DM_SESSION_ERROR() << "the request is not authenticated; failed to create session to VPS #"
                           << eid.toString() << " using login " << login << std::endl;
        return nullptr;
    }
    const boost::shared_ptr<KXCPAuthMethod> method = create_dm_method(eid, m_dmMethods);
    // A dynamic_cast of a null pointer gives null, so this one check covers both a missing method
    // and one that is not a VEuserAuth.
    auto* admin = dynamic_cast<VEuserAuth*>(method.get());
    if (admin == nullptr) {
        DM_SESSION_ERROR() << "DM doesn't support DM user authentification" << std::endl;
        return nullptr;
    }
    // A fresh request with just the login name: no password is set, and the current session is
    // passed to log_on instead.
    HttpRequest request;
    request.m_credentials.m_authName.loginName() = login;
    Session* made = nullptr;
    admin->log_on(this, request, eid, m_session, &made);
    std::unique_ptr<Session> session(made);
    if (!session) {
        DM_SESSION_ERROR() << "failed to create session to VPS #" << eid.toString()
                           << " using login " << login << std::endl;
        return nullptr;
    }
    // The new session takes over the window key of the running request, so both sessions go with
    // the same window.
    session->getValue("session_unique_key").setText(m_requestContext->m_sessionKey);
    return session;
}

// --- the environment status of one request -----------------------------------------------

KXL::KXLEID WebCP::getSessionEID() {
    return m_session != nullptr ? m_session->getEID() : KXL::KXLEID::EID_INVALID;
}

int WebCP::getVEStatus(std::string& state, std::string& transition, bool force) {
    const KXL::KXLEID eid = getSessionEID();
    // Without a valid environment this returns 0 and leaves both output strings untouched, so a
    // caller must not read 0 as "status filled in".
    if (!eid.isValid())
        return 0;
    const std::string key = eid.toString();
    // A reference into the cache: the agent call below writes its answer straight into the entry,
    // which is created empty on first use.
    auto& cached = m_veStatus[key];
    int result = 0;
    // One non-empty half is enough for a cached answer: "running" with an empty transition is
    // returned as it is, while two empty strings make the agent be asked again. force skips the
    // cache in both cases.
    const bool cachedAnswer = !force && !(cached.first.empty() && cached.second.empty());
    if (!cachedAnswer) {
        KXACall call(KXL::KXLOperatorSP(this));
        result = call.getEnvStatus(eid, cached.first, cached.second);
    }
    state = cached.first;
    transition = cached.second;
    KXCP_LOG(5, mainLog) << "VE " << key << " status requested " << state << "/" << transition
                         << (cachedAnswer ? " cached" : "") << std::endl;
    return result;
}

int WebCP::setVEState(const std::string& state) {
    const std::string key = getSessionEID().toString();
    // Changes the cache alone, not the environment. A non-empty state also makes the next unforced
    // getVEStatus answer from the cache, with whatever transition is held there.
    m_veStatus[key].first = state;
    KXCP_LOG(5, mainLog) << "VE " << key << " state cache updated " << state << std::endl;
    return 0;
}

int WebCP::setVETransition(const std::string& transition) {
    const std::string key = getSessionEID().toString();
    // The state half is left as it is; setting an empty transition while the state is empty too
    // makes the next getVEStatus ask the agent.
    m_veStatus[key].second = transition;
    KXCP_LOG(5, mainLog) << "VE " << key << " transition cache updated " << transition << std::endl;
    return 0;
}

int WebCP::updateVEStatus() {
    if (getSessionEID().isValid()) {
        std::string state;
        std::string transition;
        // Two empty strings count as a failure even if the call returned 0. On this path
        // m_veAuthEnabled keeps its earlier value.
        if (getVEStatus(state, transition, false) != 0 || (state.empty() && transition.empty()))
            return -1;
    }
    // Also reached when the session has no valid environment: there is then no status to fetch,
    // and that counts as success.
    m_veAuthEnabled = true;
    return 0;
}
