// Authentication methods: results, masked secrets, the common log-on step,
// the registry and the configured method entries (see AuthMethod.h).
#include "web/AuthMethod.h"
#include "web/AuthMethodIDs.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>

#include "web/HttpRequest.h"
#include "agent/KXACall.h"
#include "application/KXCPApplication.h"
#include "KXLAgents/KXLLastError.h"
#include "KXLAgents/KXLSystemAgent.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "agent/MessageDump.h"
#include "agent/Session.h"
#include "transform/utils.h"
#include "KXLCore/vLog.h"

namespace {

// Hands the text of every child `name` of the current element to take; the
// iterator ends where it began.
template <class Take>
void each_child_text(const KXL::KXLMessageIterator& it, const char* name, Take take) {
    // A failed seekChild returns before the closing seekParent, which would otherwise climb one
    // level too far. The walk stays among siblings, so a single seekParent undoes it however many
    // children matched. A child whose text cannot be read is skipped and the walk goes on.
    if (it.seekChild(name) != 0)
        return;
    do {
        std::string text;
        if (it.getValue(text, std::string()) == 0)
            take(text);
    } while (it.seekNext(name) == 0);
    it.seekParent();
}

// Applies mask to every piece of text between separators.
template <class Mask>
std::string map_pieces(const std::string& text, char separator, Mask mask) {
    // Empty pieces reach mask too and the separators are kept, so "a&&b" calls it with "a", "" and
    // "b" and puts both "&" back. An empty text still gives one call.
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        out += mask(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return out;
        out += separator;
        start = end + 1;
    }
}

}  // namespace

// --- results and masked secrets ----------------------------------------------------------

const char* auth_result_name(AuthResult result) {
    switch (result) {
        case auth_result::ok:
            return "ok";
        case auth_result::just_logged:
            return "just logged";
        case auth_result::need_login:
            return "need login";
        case auth_result::fatal:
            return "fatal";
        case auth_result::user_disabled:
            return "user is disabled";
        case auth_result::authm_unavailable:
            return "authm is unavailable";
        case auth_result::slave_node:
            return "logon into HB on a slave node is prohibited";
        case auth_result::unauthorized:
            return "unauthorized login";
        default:
            return "unknown";
    }
}

bool agent_unreachable() {
    // The link's own errors: the request not sent (agent-down), the link
    // broken (-1 from the agent link, -4, -5), no answer in time (-2, or
    // the agent link's 307).
    constexpr int kLinkTimedOut = 307;
    // The bad-reply code is exempt from the test for negative codes, so it does not count as
    // unreachable. The answer comes from the last recorded error, so ask right after the call that
    // failed, before another agent call can replace it.
    const int code = KXL::getLastErrorData().code;
    return (code < 0 && code != KXL::KXL_REQUEST_BAD_REPLY) || code == kLinkTimedOut;
}

std::string mask_url(const std::string& url) {
    // find returns npos when the character is missing; the two min calls turn that into a valid
    // cut position. In "/a?x=1#b" query is 2 and fragment 6, so the parameters are the 3
    // characters from position 3, "x=1". In "/a#b?c" both are 2: a "?" after the "#" belongs to
    // the fragment and starts no query.
    const std::size_t fragment = std::min(url.find('#'), url.size());
    const std::size_t query = std::min(url.find('?'), fragment);
    const std::string path = mask_text(url.substr(0, query));
    // A fragment, a piece without "=" and a name are texts too: each may
    // carry a secret escaped ("?%3FLoginTicket%3D<ticket>").
    // A ticket may stand bare in the fragment ("#<ticket>").
    const std::string tail = mask_fragment(url.substr(fragment));
    if (query == fragment)
        return path + tail;
    const std::string params = url.substr(query + 1, fragment - query - 1);
    // Names are matched as the front end reads them, URL-decoded: a ticket
    // sent as "Login%54icket" is still the ticket.
    return path + "?" +
           map_pieces(params, '&',
                      [](const std::string& param) {
                          // Only the first "=" splits, so "a=b=c" has the name "a" and the value
                          // "b=c".
                          const std::size_t equals = param.find('=');
                          if (equals == std::string::npos)
                              return mask_text(param);
                          const std::string name = param.substr(0, equals);
                          const std::string value = param.substr(equals + 1);
                          // Tickets are tested before other secrets, so a name that matches both
                          // tests gets the ticket form. The value is decoded first, so that
                          // mask_ticket sees the ticket's own characters and not their escapes.
                          if (is_ticket_parameter(name))
                              return mask_text(name) + "=" + mask_ticket(url_decode(value));
                          // The fixed "***" hides the length of the value as well. An empty value
                          // stays a bare "=", so a log still shows that nothing was sent.
                          if (is_secret_parameter(name))
                              return mask_text(name) + (value.empty() ? "=" : "=***");
                          return mask_text(name) + "=" + mask_text(value);
                      }) +
           tail;
}

// --- the method base and the common log-on step ------------------------------------------

int KXCPAuthMethod::getTypeID() const {
    // The ID is looked up through the registry by the configured type name. A method without a
    // configuration, or with a type nobody registered, reports the null method's ID, so callers
    // need no error case.
    if (m_config == nullptr)
        return NullCreator::kID;
    const KXCPAuthMethodCreatorSP creator =
        AuthMethodRegistry::instance().findByName(m_config->getType());
    return creator ? creator->getID() : NullCreator::kID;
}

// Copies m_token and m_sessionID as they stand, so both must be set before the call; log_on gets
// them from duplicateSession. The login text and the auth name both come from authName.
void KXCPAuthMethod::fill_session(Session* session, const KXL::KXLAuthName& authName,
                                  const KXL::eid_t& eid) const {
    assert(session != nullptr);
    session->getValue("login").setText(authName.getLoginName());
    session->setAuthType(getTypeID());
    session->setAuthName(authName);
    session->setToken(m_token);
    session->setSessionID(m_sessionID);
    session->setEID(eid);
}

// The new Session passes to the caller through dst. An earlier pointer in *dst is overwritten, not
// deleted.
AuthResult KXCPAuthMethod::create_session(Session** dst, const KXL::KXLAuthName& authName,
                                          const KXL::eid_t& eid) {
    assert(dst != nullptr);
    *dst = new Session();
    fill_session(*dst, authName, eid);
    return auth_result::just_logged;
}

// Builds the agent session in three steps: generate a one-time credential, log in with it, then
// duplicate that session into m_sessionID and m_token. The request supplies only the name stored
// in the web session; no password is read from it here. On each failure *dst stays untouched.
AuthResult KXCPAuthMethod::log_on(KXCPSyncAccessOwner* op, const HttpRequest& request,
                                  const KXL::KXLGUID& /*realm*/, const KXL::eid_t& eid,
                                  Session** dst) {
    assert(op != nullptr && dst != nullptr);
    const KXCPSyncAccessSP access = op->getSyncAccess();
    if (!access) {
        KXCP_ERROR() << "the web operator has no agent access." << std::endl;
        return auth_result::fatal;
    }
    // The node's own EID; without one the agent the daemon talks to answers.
    KXL::KXLEID node;
    KXCPApplicationPrototype::instance()->agentConfiguration().getEID(node);

    KXL::KXLAuthName generated;
    if (KXL::KXLSystemAgent(node, access).generatePass(&generated, KXL::KXLEID()) != 0) {
        KXCP_FAILED("KXLSystemAgent::generatePass");
        return auth_result::fatal;
    }
    KXACall call(access);
    std::string oneTimeSession;
    KXL::KXLToken oneTimeToken;
    if (call.login(generated, std::string(), std::string(), &oneTimeSession, &oneTimeToken) != 0) {
        KXCP_FAILED("kxa.ticketLogin");
        return auth_result::fatal;
    }
    // A failure here answers need_login, while the earlier steps answer fatal. The logged name is
    // the generated one, not the name from the request.
    if (call.duplicateSession(oneTimeSession, &m_sessionID, &m_token) != 0) {
        KXCP_ERROR() << "failed to create session for user " << generated.getLoginName()
                     << std::endl;
        return auth_result::need_login;
    }
    // Must come after duplicateSession, because fill_session copies the session ID and token from
    // the members.
    return create_session(dst, request.m_credentials.m_authName, eid);
}

// --- registry ----------------------------------------------------------------------------

AuthMethodRegistry::AuthMethodRegistry() {
    // Calls add directly, because instance() is still initialising its static at this point and
    // entering it again would be undefined behaviour.
    add(KXCPAuthMethodCreatorSP(new NullCreator()));
    // The registry lives until exit, as the installed names must.
    AuthTypeNames::install(this);
}

AuthMethodRegistry& AuthMethodRegistry::instance() {
    // Built on first use, which is the first declarer's static initialiser
    // in whichever unit runs first; lives until exit.
    static AuthMethodRegistry* registry = new AuthMethodRegistry();
    return *registry;
}

int AuthMethodRegistry::add(const KXCPAuthMethodCreatorSP& creator) {
    // The ID decides whether a creator is a duplicate: the first one keeps it and a later one gets
    // 0. Names are not tested, so a new ID with a name already in use takes over the name lookup,
    // while the older creator is still found by ID.
    if (!creator || findByID(creator->getID()))
        return 0;
    // The size before push_back is the index the creator is about to get. Both maps store indexes
    // into m_creators, so its entries must not be removed or reordered.
    const std::size_t index = m_creators.size();
    m_byName[creator->getName()] = static_cast<unsigned>(index);
    m_byID[creator->getID()] = static_cast<int>(index);
    m_creators.push_back(creator);
    return 1;
}

KXCPAuthMethodCreatorSP AuthMethodRegistry::findByName(const std::string& name) const {
    // The match is exact, including case; AuthMethodConfig::init lowercases the configured type
    // before it asks.
    const auto found = m_byName.find(name);
    return found == m_byName.end() ? KXCPAuthMethodCreatorSP() : m_creators[found->second];
}

KXCPAuthMethodCreatorSP AuthMethodRegistry::findByID(int id) const {
    const auto found = m_byID.find(id);
    return found == m_byID.end() ? KXCPAuthMethodCreatorSP() : m_creators[found->second];
}

// Gives an empty pointer for a null config and for an unregistered type, so the caller must test
// the result.
boost::shared_ptr<KXCPAuthMethod> AuthMethodRegistry::create(const AuthMethodConfig* config) const {
    if (config == nullptr)
        return boost::shared_ptr<KXCPAuthMethod>();
    const KXCPAuthMethodCreatorSP creator = findByName(config->getType());
    return creator ? creator->create(config) : boost::shared_ptr<KXCPAuthMethod>();
}

std::string AuthMethodRegistry::authTypeName(int type) const {
    const KXCPAuthMethodCreatorSP creator = findByID(type);
    return creator ? creator->getName() : std::string();
}

// --- configuration entries ---------------------------------------------------------------

AuthMethodConfig::AuthMethodConfig() {
    const KXCPAuthMethodCreatorSP none = AuthMethodRegistry::instance().findByID(kMethodNone);
    if (none)
        m_type = none->getName();
}

// The entry is not shared: adopt makes a separate message, so either object can be destroyed
// first.
AuthMethodConfig::AuthMethodConfig(const AuthMethodConfig& other)
    : m_roles(other.m_roles), m_users(other.m_users), m_type(other.m_type) {
    if (other.m_node)
        adopt(*other.m_node);
}

AuthMethodConfig& AuthMethodConfig::operator=(const AuthMethodConfig& other) {
    // Without this test a self-assignment would destroy m_node before adopt could read it.
    if (this != &other) {
        m_roles = other.m_roles;
        m_users = other.m_users;
        m_type = other.m_type;
        m_node.reset();
        m_entry.reset();
        if (other.m_node)
            adopt(*other.m_node);
    }
    return *this;
}

AuthMethodConfig::~AuthMethodConfig() {
    m_node.reset();  // before its message
}

// Copies the entry by writing it out as text and parsing that into a message of its own.
// Afterwards m_node and m_entry are either both set or both empty. The entry must not be this
// object's own m_node, which the first reset destroys.
void AuthMethodConfig::adopt(const KXL::KXLMessageIterator& entry) {
    m_node.reset();
    m_entry.reset();
    // The serialised text is a C buffer that has to be released with free, not delete.
    std::unique_ptr<char, decltype(&std::free)> text(entry.serializeFromChild(), &std::free);
    const KXL::KXLMsgFactorySP factory = KXL::KXLMessage::getFactory();
    if (!text || !factory)
        return;
    m_entry.reset(factory->createNew());
    if (m_entry && m_entry->parse(text.get()) == 0)
        m_node.reset(m_entry->newIterator());
    if (!m_node)
        m_entry.reset();
}

// Works once per object: a held m_node makes it fail. Everything is read into locals first, so a
// failure leaves type, users and roles as they were. A disabled entry gives the same -1 as a
// broken one.
int AuthMethodConfig::init(const KXL::KXLMessageIterator* entry) {
    if (m_node || entry == nullptr)
        return -1;
    if (entry->seekPresence("disabled") == 0)
        return -1;
    // The walks below move this clone, so the caller's iterator keeps its place.
    KXL::KXLIteratorPtr node(entry->clone(false));
    if (!node)
        return -1;
    std::string type;
    if (node->getValue(type, "type") != 0)
        return -1;
    type = lowercase_string(type);
    if (!AuthMethodRegistry::instance().findByName(type)) {
        KXCP_ERROR() << "Invalid auth type name '" << type << "'." << std::endl;
        return -1;
    }
    std::list<std::string> users;
    each_child_text(*node, "user", [&users](const std::string& user) { users.push_back(user); });
    // Remembers whether the iterator went down, since only then may seekParent follow. It also
    // separates a missing "roles" element, which leaves m_roles alone, from an empty one, which
    // clears it.
    const bool hasRoles = node->seekChild("roles") == 0;
    std::set<std::string> roles;
    if (hasRoles) {
        each_child_text(*node, "role", [&roles](const std::string& role) { roles.insert(role); });
        node->seekParent();
    }
    // The clone must stand on the entry again by now, because adopt serialises from the current
    // position.
    adopt(*node);
    if (!m_node)
        return -1;
    m_type = type;
    m_users.swap(users);
    if (hasRoles)
        m_roles.swap(roles);
    return 0;
}

bool AuthMethodConfig::allowsUser(const std::string& login, const std::string& fallback) const {
    // The fallback counts only while no users are configured: an empty one admits every login,
    // otherwise the login must equal it. With users "a" and "b" and the fallback "c", the login
    // "c" is refused.
    if (m_users.empty())
        return fallback.empty() || login == fallback;
    for (const std::string& user : m_users) {
        if (user == login)
            return true;
    }
    return false;
}
