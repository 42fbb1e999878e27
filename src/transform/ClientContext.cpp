// ClientContext: session values, agent configuration and cached agent answers
// of one transformation (see ClientContext.h).
//
// Environments come from the shared environment list only (the environment
// cache the watcher keeps); each lookup builds a process-local KXLEnv, so
// nothing handed out points into the cache another process rewrites.
//
// The operations a node's vocabularies declare come from the vocabulary
// cache (TransformationManager::getVocabularies, which asks the agent only
// on a miss and then without the session's credentials). A vocabulary's
// "op_dict" parameter holds one element per operator, optionally with a
// "states" list, and one child element per command of that operator:
//
//   <param><name>op_dict</name>
//     <data><start><states><state>3</state></states></start>
//           <backup><states>..</states><full/><incremental/></backup></data>
//     <voc_type>container</voc_type>     (optional: the types it applies to)
//   </param>

#include "transform/ClientContext.h"

#include <cctype>
#include <charconv>
#include <memory>
#include <utility>

#include "application/KXCPApplication.h"
#include "KXLCache/KXLSharedCache.h"
#include "KXLAgents/KXLInfrastructureM.h"
#include "KXLControl/KXLIteratorWalk.h"
#include "KXLCore/KXLEnv.h"
#include "KXLCore/KXLEnvConfig.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLReaders.h"
#include "agent/Session.h"
#include "transform/TextEscape.h"
#include "transform/ObjectClassOperation.h"
#include "transform/TransformationManager.h"
#include "KXLCore/vLog.h"

namespace {

const char* const kInfraRoot = "infra-root-id";
const char* const kLogicalRoot = "logical-root-id";
const char* const kAny = "_any";

// A state code: an integer and nothing else (blanks around it aside). The
// message layer's own integer reader takes any text (junk reads as 0),
// which would turn a garbled list into a list allowing state 0.
struct StateReader {
    int operator()(const KXL::KXLMessageIterator& it, int& state) const {
        std::string text;
        if (it.getValue(text, std::string()) != 0)
            return -1;
        const auto first = text.find_first_not_of(" \t\r\n");
        const auto last = text.find_last_not_of(" \t\r\n");
        if (first == std::string::npos)
            return -1;
        const char* begin = text.data() + first;
        const char* end = text.data() + last + 1;
        const std::from_chars_result read = std::from_chars(begin, end, state);
        return read.ec == std::errc() && read.ptr == end ? 0 : -1;
    }
};

// The states of the operation or command element the iterator stands on:
// its "states" child's "state" items. 0 (no "states" child: none), or -1.
int read_states(const KXL::KXLMessageIterator& it, std::set<int>& states) {
    if (it.seekChild(KXL::elem::states) != 0)
        return 0;
    const int read = KXL::KXLReaderListEx(KXL::KXLReaderSetData(StateReader()), KXL::elem::state,
                                          KXL::KXL_READER_OPTIONAL)(it, states);
    it.seekParent();
    return read;
}

// The text of a vocabulary parameter's data element; fallback when the
// vocabulary has no such parameter.
std::string parameter_text(const KXL::KXLVocPrototype& vocabulary, const char* name,
                           const char* fallback) {
    const std::shared_ptr<KXL::KXLMessageIterator> parameter = vocabulary.readParameter(name);
    std::string text;
    if (!parameter || parameter->getValue(text, KXL::elem::data) != 0)
        return fallback;
    return text;
}

// Whether an "op_dict" applies to an environment type: it lists no types,
// or lists this one. The iterator stands on the parameter and stays there.
bool applies_to(const KXL::KXLMessageIterator& dict, const std::string& type) {
    if (dict.seekChild(KXL::elem::voc_type) != 0)
        return true;
    bool listed = false;
    do {
        std::string text;
        listed = dict.getValue(text, std::string()) == 0 && text == type;
    } while (!listed && dict.seekNext(KXL::elem::voc_type) == 0);
    dict.seekParent();
    return listed;
}

}  // namespace

ClientContext::ClientContext(TransformationManager* manager)
    : m_manager(manager),
      m_properties(new Properties),
      m_documents(new std::vector<boost::intrusive_ptr<const KXL::KXLRefCounter>>) {
    (*m_properties)[kInfraRoot];
    (*m_properties)[kLogicalRoot];
}

KXCPXMLDocumentsContainer& ClientContext::getDocumentsContainer() const {
    return m_manager->getDocumentsContainer();
}

void ClientContext::holdDocument(boost::intrusive_ptr<const KXL::KXLRefCounter> document) const {
    if (!document)
        return;
    for (const auto& held : *m_documents)
        if (held == document)
            return;
    m_documents->push_back(std::move(document));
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

bool ClientContext::isNode(const KXL::KXLEnv& env) {
    return std::string(env.getType().c_str()) == kNodeType;
}

ClientContext::EnvCSP ClientContext::getEnvironment(const std::string& eid) const {
    KXL::KXLEID id;
    if (eid.empty() || id.fromString(eid) != 0)
        return EnvCSP();
    const boost::intrusive_ptr<KXL::KXLEnvCache::EnvValuesList> list =
        KXCPApplicationPrototype::instance()->getEnvList();
    return list ? list->getEnv(id) : EnvCSP();
}

std::string ClientContext::getPlatform(const std::string& eid) const {
    const EnvCSP env = getEnvironment(eid);
    if (!env)
        return std::string();
    const KXL::KXLEnvConfig& config = env->getConfig();
    KXL::KXLOS os;
    if (config.getOS(os) != 0)
        return std::string();
    // The configuration reader reports an architecture that is not there as
    // a failed read; with the OS read, that is an unspecified architecture.
    KXL::KXLOptionalProperty<std::string> architecture;
    if (config.getArchitecture(architecture) != 0)
        architecture = KXL::KXLOptionalProperty<std::string>();
    const bool isLinux = !os.type.isSpecified() || to_lower(os.type.get()) == "linux";
    const bool known = architecture.isSpecified() && !architecture.get().empty();
    return std::string(isLinux ? "linux" : "windows") + "." +
           (known ? architecture.get() : std::string("i386"));
}

int ClientContext::getVocOperations(const EnvCSP& env, const std::string& objectClass,
                                    std::vector<ZUL::ObjectClassOperation>& out) const {
    (void)objectClass;  // every operation of the node's vocabularies applies
    if (!env || m_manager == nullptr)
        return 0;
    const KXL::KXLEID& node = isNode(*env) ? env->getEID() : env->getParentEID();
    const std::string type = env->getType().c_str();
    for (const auto& [id, vocabulary] : m_manager->getVocabularies(node)) {
        if (!vocabulary || std::string(id.name().c_str()) == "KXAOpCompat")
            continue;
        if (vocabularyOperations(*vocabulary, type, out) != 0)
            return -1;
    }
    return 0;
}

// The operations of one vocabulary's "op_dict" for an environment type,
// appended to out; 0, or -1 at the first unreadable states list.
int ClientContext::vocabularyOperations(const KXL::KXLVocPrototype& vocabulary,
                                        const std::string& type,
                                        std::vector<ZUL::ObjectClassOperation>& out) {
    const std::string name = vocabulary.getVocID().name().c_str();
    const std::string platform = to_lower(parameter_text(vocabulary, "platform", kAny));
    const std::string architecture = parameter_text(vocabulary, "architecture", kAny);
    const std::shared_ptr<KXL::KXLMessageIterator> dict = vocabulary.readParameter("op_dict");
    if (!dict || !applies_to(*dict, type) || dict->seekChild(KXL::elem::data) != 0)
        return 0;
    // One operation at the element the iterator stands on: the operator's
    // own (command empty) or one of its commands.
    auto append = [&](const KXL::KXLMessageIterator& at, const std::string& op,
                      const std::string& command) {
        ZUL::ObjectClassOperation operation(op, command);
        operation.getPlatform().kxaPlatform = platform;
        operation.getPlatform().kxaArch = architecture;
        if (read_states(at, operation.getStates()) != 0) {
            KXCP_ERROR() << "Failed to parse " << operation << " in " << name << "vocabulary"
                         << std::endl;
            return false;
        }
        KXCP_LOG(6, mainLog) << "KXA " << operation;
        out.push_back(std::move(operation));
        return true;
    };
    for (int at = KXL::seekFirstChildElement(*dict); at == 0; at = KXL::seekNextElement(*dict)) {
        const std::string op = dict->getName();
        if (!append(*dict, op, std::string()))
            return -1;
        if (KXL::seekFirstChildElement(*dict) != 0)
            continue;
        do {
            const std::string command = dict->getName();
            if (command != "states" && !append(*dict, op, command))
                return -1;
        } while (KXL::seekNextElement(*dict) == 0);
        dict->seekParent();
    }
    return 0;
}
