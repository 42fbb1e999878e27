// Authentication method registry and configuration.
//
// Every authentication method class registers itself during static
// initialisation under a lower-case name and a numeric type id, which is
// also the auth type a Session keeps:
//
//   static AuthMethodDeclarerT<ClusterUserMethod> s_declarer(3, "clusteruser", 1);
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

namespace KXL {
class KXLMessage;
class KXLMessageIterator;
}  // namespace KXL

class KXCPAuthMethod;
class AuthMethodConfig;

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

class AuthMethodRegistry {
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
    struct MessageDestroy {
        void operator()(KXL::KXLMessage* message) const;
    };
    // The entry's own message and an iterator on its root, the entry.
    void adopt(const KXL::KXLMessageIterator& entry);

    std::set<std::string> m_roles;
    std::list<std::string> m_users;
    std::string m_type;
    std::unique_ptr<KXL::KXLMessage, MessageDestroy> m_entry;
    std::unique_ptr<KXL::KXLMessageIterator> m_node;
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
