// ClientContext: session values, agent configuration and cached agent answers
// of one transformation (see ClientContext.h).
//
// The environment lookups read the shared environment list only. That list
// carries no environments in this build (the environment cache is filled
// by the watcher), so getEnvironment answers empty and the two lookups that
// stand on it (getPlatform, getVocOperations) answer their "unknown" result.
#include "ClientContext.h"

#include "KXCPApplication.h"
#include "KXLAgents/KXLInfrastructureM.h"
#include "ObjectClass.h"
#include "Session.h"
#include "TransformationManager.h"
#include "vLog.h"

namespace {

const char* const kInfraRoot = "infra-root-id";
const char* const kLogicalRoot = "logical-root-id";

}  // namespace

ClientContext::ClientContext(TransformationManager* manager)
    : m_manager(manager), m_properties(new Properties) {
    (*m_properties)[kInfraRoot];
    (*m_properties)[kLogicalRoot];
}

KXCPXMLDocumentsContainer& ClientContext::getDocumentsContainer() const {
    return m_manager->getDocumentsContainer();
}

bool ClientContext::getSessionValue(const std::string& name, std::string& value) const {
    Session* session = m_manager != nullptr ? m_manager->getSession() : nullptr;
    if (session == nullptr)
        return false;
    value = session->getValue(name).getText();
    KXCP_LOG(6, mainLog) << "Session data string requested " << name << " => " << value
                         << std::endl;
    return true;
}

bool ClientContext::setSessionValue(const std::string& name, const std::string& value) const {
    Session* session = m_manager != nullptr ? m_manager->getSession() : nullptr;
    if (session == nullptr)
        return false;
    session->getValue(name).setText(value);
    KXCP_LOG(6, mainLog) << "Session data string submited " << name << " => " << value << std::endl;
    return true;
}

std::string ClientContext::getCurrentNodeEID() const {
    std::string value;
    if (!getSessionValue("hn-eid", value))
        KXCP_ERROR() << "Failed to get current Node EID" << std::endl;
    return value;
}

std::string ClientContext::getCurrentContainerEID() const {
    std::string value;
    if (!getSessionValue("eid", value))
        KXCP_ERROR() << "Failed to get current Container EID" << std::endl;
    return value;
}

std::string ClientContext::getCurrentFolderID() const {
    std::string value;
    if (!getSessionValue("core-folder-id", value))
        KXCP_ERROR() << "Failed to get current folder ID" << std::endl;
    return value;
}

int ClientContext::setCurrentFolderID(const std::string& id) const {
    if (setSessionValue("core-folder-id", id))
        return 1;
    KXCP_ERROR() << "Failed to set current folder ID => " << id << std::endl;
    return 0;
}

std::string ClientContext::getMasterEID() const {
    KXL::KXLConfiguration configuration =
        KXCPApplicationPrototype::instance()->agentConfiguration();
    KXL::KXLEID eid;
    if (configuration.getMaster(eid) == 0 && eid.isValid())
        return eid.toString();
    if (configuration.getEID(eid) == 0 && eid.isValid())
        return eid.toString();
    KXCP_ERROR() << "Failed to get master Node EID" << std::endl;
    return std::string();
}

std::string ClientContext::getInfrastructureRootID() const {
    return rootID(kInfraRoot, false);
}

std::string ClientContext::getLogicalRootID() const {
    return rootID(kLogicalRoot, true);
}

// A root asked of the agent once; a failed answer is not kept.
std::string ClientContext::rootID(const char* key, bool logical) const {
    KXL::KXLOptionalProperty<std::string>& entry = (*m_properties)[key];
    if (entry.isSpecified())
        return entry.get();
    KXL::KXLGUID root;
    int result = -1;
    if (m_manager != nullptr) {
        KXL::KXLInfrastructureMAgent agent(KXL::KXLEID::EID_INVALID, m_manager->getSyncAccess());
        result = logical ? agent.getLogicalRoot(&root) : agent.getPhysicalRoot(&root);
    }
    if (result != 0) {
        KXCP_ERROR() << (logical ? "Failed to get Logical root ID."
                                 : "Failed to get Infrastructure root ID.")
                     << std::endl;
        return std::string();
    }
    entry = root.toString();
    return entry.get();
}

ClientContext::EnvCSP ClientContext::getEnvironment(const std::string& eid) const {
    KXL::KXLEID id;
    if (eid.empty() || id.fromString(eid) != 0)
        return EnvCSP();
    // The shared list holds no environments yet (see the file comment).
    return EnvCSP();
}

std::string ClientContext::getPlatform(const std::string& eid) const {
    if (!getEnvironment(eid))
        return std::string();
    return std::string();
}

int ClientContext::getVocOperations(const EnvCSP& env, const std::string& objectClass,
                                    std::vector<ZUL::ObjectClassOperation>& out) const {
    (void)objectClass;
    (void)out;
    if (!env)
        return 0;
    return 0;
}
