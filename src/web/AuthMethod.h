// Authentication methods: the method class, its results, the registry and
// the configured entries.
//
// A method (KXCPAuthMethod) is made for one log-on attempt of one request
// and dropped after it. Its log_on answers an AuthResult and, on 3 ("just
// logged") or 4 ("ok"), hands a new Session (owned by the caller) through
// dst. Most methods end in the common step of the base class: the agent
// generates one-time credentials, which open an agent session; a duplicate
// of it becomes the web session's agent session, while the web session
// carries the login name the user typed (see AuthMethod.cpp).
//
// Methods reach the agent through the synchronous access of the web
// operator that serves the request, which they see as the
// KXCPSyncAccessOwner it is: the operator passes itself, tests pass a link
// to the stand-in agent.
//
// Bearer secrets never reach a record in the clear: mask_ticket and
// mask_window_key (MessageDump.h) give the short forms that records carry,
// mask_url the form of a URL that holds any of them.
//
// Every authentication method class registers itself during static
// initialisation under a lower-case name and a numeric type id, which is
// also the auth type a Session keeps:
//
//   static AuthMethodDeclarerT<KXARealmUserAuth> s_declarer(4, "clusteruser", 1);
//
// (flags: bit 0 the method may log on to the panel itself ("hb" list), bit
// 1 to a container's panel ("dm" list)). The registry starts with
// NullCreator (id 14, empty name, flags 3, creates nothing): the type of a
// session no method logged on, and what an entry with an empty "type"
// names. A second registration under a known id is refused; one under a
// known name with a new id takes the name over.
//
// Configured methods are the "auth" entries of the configuration's access
// section, read into AuthMethodConfig:
//
//   <auth><type>ClusterUser</type><user>admin</user>
//         <roles><role>ops</role></roles></auth>
//
// ("disabled" present: the entry is refused; "type" is compared in lower
// case). The registry makes a method for one log-on attempt from it.
//
// The registry is filled during static initialisation and only read
// afterwards (one request at a time per process, no threads), so lookups
// take no lock; forked workers inherit it.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "KXLCore/KXLAuthName.h"
#include "KXLCore/KXLGUID.h"
#include "KXLCore/KXLToken.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLIteratorPtr.h"
#include "agent/MessageDump.h"
#include "transform/AuthTypeNames.h"

namespace KXL {
class KXLMessage;
class KXLMessageIterator;
}  // namespace KXL

class KXCPAuthMethod;
class AuthMethodConfig;
class KXCPSyncAccessOwner;
class HttpRequest;
class Session;

// --- results -----------------------------------------------------------------------------

// The outcome of a log-on or of a request's authentication.
typedef int AuthResult;

namespace auth_result {
constexpr AuthResult ok = 4;           // authenticated, no post-login step due
constexpr AuthResult just_logged = 3;  // a log-on has just made a new session
constexpr AuthResult not_stored = 2;   // the new session could not be stored
constexpr AuthResult need_login = 1;   // not authenticated (yet)
constexpr AuthResult fatal = -1;       // an agent call or a lookup failed
constexpr AuthResult user_disabled = -2;
constexpr AuthResult authm_unavailable = -3;
constexpr AuthResult slave_node = -4;    // log-ons go to the master node
constexpr AuthResult unauthorized = -5;  // the user lacks the right to log in
}  // namespace auth_result

// The printed name of a result ("ok", "just logged", ...); "unknown" for a
// value without one (2 among them).
const char* auth_result_name(AuthResult result);
// Whether the last agent request failed because the agent could not be
// asked (no link, the link broke, no answer in time) rather than because
// the agent refused it.
bool agent_unreachable();

// --- masked secrets for records ----------------------------------------------------------

// A URL (or REQUEST_URI) with every window key masked, the values of its
// ticket query parameters (is_ticket_parameter: "LoginTicket",
// "kxcpSession", ...) masked as tickets, those of every other parameter
// with a secret name (is_secret_parameter, e.g. "LoginPass") replaced by
// "***", and the path, the names, the other values and the fragment masked
// as texts (mask_text), so a secret they carry escaped is masked too. The
// stand-in HTTP front end masks its records by the same rule.
std::string mask_url(const std::string& url);

class KXCPAuthMethodCreatorPrototype {
public:
    KXCPAuthMethodCreatorPrototype(int id, const std::string& name, int flags)
        : m_name(name), m_flags(flags), m_id(id) {}
    virtual ~KXCPAuthMethodCreatorPrototype() = default;

    // A new method for one log-on attempt; empty when the class makes none.
    virtual boost::shared_ptr<KXCPAuthMethod> create(const AuthMethodConfig* config) const = 0;

    std::string getName() const { return m_name; }
    int getID() const { return m_id; }
    int getFlags() const { return m_flags; }
    bool isHBMethod() const { return (m_flags & 1) != 0; }
    bool isDMMethod() const { return (m_flags & 2) != 0; }

private:
    std::string m_name;
    int m_flags;
    int m_id;
};

typedef boost::shared_ptr<KXCPAuthMethodCreatorPrototype> KXCPAuthMethodCreatorSP;

// Id 14, no name, both lists; creates nothing.
class NullCreator : public KXCPAuthMethodCreatorPrototype {
public:
    static constexpr int kID = 14;
    NullCreator() : KXCPAuthMethodCreatorPrototype(kID, std::string(), 3) {}
    boost::shared_ptr<KXCPAuthMethod> create(const AuthMethodConfig*) const override {
        return boost::shared_ptr<KXCPAuthMethod>();
    }
};

// The registry names the sessions' authentication types for the
// transformations: it installs itself as their AuthTypeNames when made.
class AuthMethodRegistry : public AuthTypeNames {
public:
    // The process's registry, made (with NullCreator) on first use.
    static AuthMethodRegistry& instance();

    // 1 when the creator was taken, 0 when refused (empty, or its id known).
    int add(const KXCPAuthMethodCreatorSP& creator);
    KXCPAuthMethodCreatorSP findByName(const std::string& name) const;
    KXCPAuthMethodCreatorSP findByID(int id) const;
    // The method of the config's type; empty for a null config or an
    // unknown type.
    boost::shared_ptr<KXCPAuthMethod> create(const AuthMethodConfig* config) const;
    // The name registered under the id; empty for an unknown id.
    std::string authTypeName(int type) const override;

    // Every accepted creator, in registration order.
    const std::vector<KXCPAuthMethodCreatorSP>& creators() const { return m_creators; }

private:
    AuthMethodRegistry();

    std::vector<KXCPAuthMethodCreatorSP> m_creators;
    std::map<std::string, unsigned> m_byName;
    std::map<int, int> m_byID;
};

// One configured method.
class AuthMethodConfig {
public:
    // Type: the name registered under id 0 ("none"), or empty.
    AuthMethodConfig();
    AuthMethodConfig(const AuthMethodConfig& other);
    AuthMethodConfig& operator=(const AuthMethodConfig& other);
    ~AuthMethodConfig();

    // Reads the entry the iterator stands on and keeps a copy of it (the
    // configuration it came from may be replaced meanwhile); 0 when
    // accepted, -1 when refused (disabled, no "type", unknown type
    // (logged), null iterator, second call).
    int init(const KXL::KXLMessageIterator* entry);
    // With users: login is one of them. Without: fallback is empty, or
    // login equals it.
    bool allowsUser(const std::string& login, const std::string& fallback) const;

    std::string getType() const { return m_type; }
    const std::list<std::string>& getUsers() const { return m_users; }
    const std::set<std::string>& getRoles() const { return m_roles; }
    // The entry's element (null before a successful init); methods read
    // their own settings from it.
    const KXL::KXLMessageIterator* getNode() const { return m_node.get(); }

private:
    // The entry's own message and an iterator on its root, the entry.
    void adopt(const KXL::KXLMessageIterator& entry);

    std::set<std::string> m_roles;
    std::list<std::string> m_users;
    std::string m_type;
    KXL::auto_destroy<KXL::KXLMessage> m_entry;
    KXL::KXLIteratorPtr m_node;
};

// A method class's registration: a namespace-scope static object.
template <class T>
class AuthMethodDeclarerT {
public:
    class ConcretAuthMethodCreator : public KXCPAuthMethodCreatorPrototype {
    public:
        using KXCPAuthMethodCreatorPrototype::KXCPAuthMethodCreatorPrototype;
        boost::shared_ptr<KXCPAuthMethod> create(const AuthMethodConfig* config) const override {
            return boost::shared_ptr<KXCPAuthMethod>(new T(config));
        }
    };

    AuthMethodDeclarerT(int id, const std::string& name, int flags) {
        AuthMethodRegistry::instance().add(
            KXCPAuthMethodCreatorSP(new ConcretAuthMethodCreator(id, name, flags)));
    }
};

// --- methods -----------------------------------------------------------------------------

// The base of every authentication method (AuthMethods/). Not copyable; one
// object per log-on attempt.
class KXCPAuthMethod {
public:
    // config: the entry the method was made for; not owned, outlives the
    // method (may be null for a method made outside the registry).
    explicit KXCPAuthMethod(const AuthMethodConfig* config) : m_config(config) {}
    virtual ~KXCPAuthMethod() = default;
    KXCPAuthMethod(const KXCPAuthMethod&) = delete;
    KXCPAuthMethod& operator=(const KXCPAuthMethod&) = delete;

    // One log-on attempt for the request. op is the serving web operator
    // (its agent access carries every call), realm the realm of the
    // attempt, eid its environment; dst (never null) receives the new
    // session on 3 or 4. The base body is the common step: one-time
    // credentials from the agent, an agent session from them, a duplicate
    // of that as the web session's agent session, the web session named
    // after the request's login; 3, or -1 / 1 on failure (logged).
    virtual AuthResult log_on(KXCPSyncAccessOwner* op, const HttpRequest& request,
                              const KXL::KXLGUID& realm, const KXL::eid_t& eid, Session** dst) = 0;

    // The id registered under the configuration's type (14, the id of no
    // method, without configuration or for an unknown type).
    int getTypeID() const;
    const AuthMethodConfig* getConfig() const { return m_config; }
    const std::string& getSessionID() const { return m_sessionID; }
    const KXL::KXLToken& getToken() const { return m_token; }

protected:
    // A new Session in *dst, filled by fill_session; 3.
    AuthResult create_session(Session** dst, const KXL::KXLAuthName& authName,
                              const KXL::eid_t& eid);
    // Login, auth type, auth name, token, session ID and eid of session
    // from this method's log-on.
    void fill_session(Session* session, const KXL::KXLAuthName& authName,
                      const KXL::eid_t& eid) const;

    std::string m_sessionID;
    KXL::KXLToken m_token;

private:
    const AuthMethodConfig* m_config;
};
