// The authentication method registry and the configured method entries
// (see AuthMethod.h).
#include "AuthMethod.h"

#include <cstdlib>

#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "utils.h"
#include "vLog.h"

namespace {

// Hands the text of every child `name` of the current element to take; the
// iterator ends where it began.
template <class Take>
void each_child_text(const KXL::KXLMessageIterator& it, const char* name, Take take) {
    if (it.seekChild(name) != 0)
        return;
    do {
        std::string text;
        if (it.getValue(text, std::string()) == 0)
            take(text);
    } while (it.seekNext(name) == 0);
    it.seekParent();
}

}  // namespace

// --- registry ----------------------------------------------------------------------------

AuthMethodRegistry::AuthMethodRegistry() {
    add(KXCPAuthMethodCreatorSP(new NullCreator()));
}

AuthMethodRegistry& AuthMethodRegistry::instance() {
    // Built on first use, which is the first declarer's static initialiser
    // in whichever unit runs first; lives until exit.
    static AuthMethodRegistry* registry = new AuthMethodRegistry();
    return *registry;
}

int AuthMethodRegistry::add(const KXCPAuthMethodCreatorSP& creator) {
    if (!creator || findByID(creator->getID()))
        return 0;
    const std::size_t index = m_creators.size();
    m_byName[creator->getName()] = static_cast<unsigned>(index);
    m_byID[creator->getID()] = static_cast<int>(index);
    m_creators.push_back(creator);
    return 1;
}

KXCPAuthMethodCreatorSP AuthMethodRegistry::findByName(const std::string& name) const {
    const auto found = m_byName.find(name);
    return found == m_byName.end() ? KXCPAuthMethodCreatorSP() : m_creators[found->second];
}

KXCPAuthMethodCreatorSP AuthMethodRegistry::findByID(int id) const {
    const auto found = m_byID.find(id);
    return found == m_byID.end() ? KXCPAuthMethodCreatorSP() : m_creators[found->second];
}

boost::shared_ptr<KXCPAuthMethod> AuthMethodRegistry::create(const AuthMethodConfig* config) const {
    if (config == nullptr)
        return boost::shared_ptr<KXCPAuthMethod>();
    const KXCPAuthMethodCreatorSP creator = findByName(config->getType());
    return creator ? creator->create(config) : boost::shared_ptr<KXCPAuthMethod>();
}

// --- configuration entries ---------------------------------------------------------------

AuthMethodConfig::AuthMethodConfig() {
    const KXCPAuthMethodCreatorSP none = AuthMethodRegistry::instance().findByID(0);
    if (none)
        m_type = none->getName();
}

AuthMethodConfig::AuthMethodConfig(const AuthMethodConfig& other)
    : m_roles(other.m_roles), m_users(other.m_users), m_type(other.m_type) {
    if (other.m_node)
        adopt(*other.m_node);
}

AuthMethodConfig& AuthMethodConfig::operator=(const AuthMethodConfig& other) {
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

void AuthMethodConfig::MessageDestroy::operator()(KXL::KXLMessage* message) const {
    message->destroy();
}

void AuthMethodConfig::adopt(const KXL::KXLMessageIterator& entry) {
    m_node.reset();
    m_entry.reset();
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

int AuthMethodConfig::init(const KXL::KXLMessageIterator* entry) {
    if (m_node || entry == nullptr)
        return -1;
    if (entry->seekPresence("disabled") == 0)
        return -1;
    std::unique_ptr<KXL::KXLMessageIterator> node(entry->clone(false));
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
    const bool hasRoles = node->seekChild("roles") == 0;
    std::set<std::string> roles;
    if (hasRoles) {
        each_child_text(*node, "role", [&roles](const std::string& role) { roles.insert(role); });
        node->seekParent();
    }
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
    if (m_users.empty())
        return fallback.empty() || login == fallback;
    for (const std::string& user : m_users) {
        if (user == login)
            return true;
    }
    return false;
}
