// The node filters of the layout pass and Utility (see NodeFilters.h).
//
// The operation filter works on private copies of the environments it
// reads: the shared environment cache is rewritten by another process, so
// nothing handed out here points into it.
#include "ui/NodeFilters.h"

#include <algorithm>
#include <cstring>

#include <boost/make_shared.hpp>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxslt/xsltInternals.h>

#include "transform/ClientContext.h"
#include "application/KXCPApplication.h"
#include "KXLCache/KXLSharedCache.h"
#include "KXLCore/KXLEnv.h"
#include "KXLCore/vLog.h"

namespace ZUL {

// --- restriction, condition, service container --------------------------------------------

FilterResult UIMarkupNodeRestrictionFilter::applyTo(xmlNode* node) {
    // Presence alone decides: restricted="false" stops the node just as "true" does.
    return xmlHasProp(node, BAD_CAST "restricted") != nullptr ? FILTER_STOP : FILTER_CONTINUE;
}

FilterResult UIMarkupNodeCondFilter::applyTo(xmlNode* node) {
    std::string expression;
    if (!node_attribute(node, "cond", expression) || expression.empty())
        return FILTER_CONTINUE;
    // Without a transformation context value stays null, and the element is restricted just as for
    // an expression that fails to evaluate. A condition that cannot be checked never shows its
    // element.
    xmlXPathContext* xpath = m_context != nullptr ? m_context->xpathCtxt : nullptr;
    xmlXPathObject* value = nullptr;
    if (xpath != nullptr) {
        // Evaluated as the transformation context stands; what the
        // evaluation moves is put back.
        xmlNode* const contextNode = xpath->node;
        const int size = xpath->contextSize;
        const int position = xpath->proximityPosition;
        value = xmlXPathEval(BAD_CAST expression.c_str(), xpath);
        // A predicate or path in the condition can change these three fields. Left changed,
        // position(), last() or a relative path in the stylesheet code that runs next could be
        // answered for the wrong node.
        xpath->node = contextNode;
        xpath->contextSize = size;
        xpath->proximityPosition = position;
    }
    if (value == nullptr) {
        KXCP_ERROR() << "Failed to evaluate condition expression - \"" << expression << "\""
                     << std::endl;
        return static_cast<FilterResult>(setRestricted(node, true));
    }
    // XPath's own conversion applies: an empty node set, 0, NaN and the empty string are false.
    // Any non-empty string is true, even the text "false".
    const bool holds = xmlXPathCastToBoolean(value) != 0;
    xmlXPathFreeObject(value);
    return holds ? FILTER_CONTINUE : static_cast<FilterResult>(setRestricted(node, true));
}

FilterResult UIMarkupSVEFilter::applyTo(xmlNode* node) {
    if (node_attribute(node, "sve") != "deny")
        return FILTER_CONTINUE;
    std::string veid;
    // The element is restricted only when the session positively says "1". A missing context or
    // session value lets it through, the opposite of the condition filter, where a missing context
    // restricts.
    if (m_context == nullptr || !m_context->getSessionValue("env-veid", veid) || veid != "1")
        return FILTER_CONTINUE;
    return static_cast<FilterResult>(setRestricted(node, true));
}

// --- platform ------------------------------------------------------------------------------

bool UIMarkupNodePlatformFilter::init() {
    if (m_context != nullptr) {
        const std::string container = m_context->getCurrentContainerEID();
        // Without a current object the lookup is skipped. As long as a platform text is empty,
        // matchPlatform refuses every pattern, so elements that name a platform for that object
        // are restricted.
        if (!container.empty())
            m_containerPlatform = m_context->getPlatform(container);
        const std::string node = m_context->getCurrentNodeEID();
        if (!node.empty())
            m_nodePlatform = m_context->getPlatform(node);
    }
    KXCP_LOG(6, mainLog) << "Current Container platform - \"" << m_containerPlatform << "\""
                         << std::endl;
    KXCP_LOG(6, mainLog) << "Current Node platform - \"" << m_nodePlatform << "\"" << std::endl;
    // The flag is set even when no platform was found, so applyTo looks them up once per filter
    // and does not notice a later change of the current container or node.
    m_initialized = true;
    return true;
}

// A pattern without a dot is a plain prefix: "linux" fits "linux" and "linux-a.b". A pattern with
// a dot must be followed by a further dotted part: "linux.a" fits "linux.a.1", but neither
// "linux.ab" nor "linux.a" alone. An empty or null argument on either side fits nothing.
bool UIMarkupNodePlatformFilter::matchPlatform(const char* current, const char* pattern) {
    if (current == nullptr || pattern == nullptr || *current == '\0' || *pattern == '\0')
        return false;
    const std::size_t length = std::strlen(pattern);
    if (std::strncmp(current, pattern, length) != 0)
        return false;
    if (std::strchr(pattern, '.') == nullptr)
        return true;
    return std::strlen(current) > length && current[length] == '.';
}

FilterResult UIMarkupNodePlatformFilter::applyTo(xmlNode* node) {
    if (!m_initialized)
        init();
    std::string pattern;
    // The two attributes are tested independently, one against the container and one against the
    // node. An element that carries both must pass both, and the first mismatch restricts it.
    if (node_attribute(node, "platform", pattern) &&
        !matchPlatform(m_containerPlatform.c_str(), pattern.c_str()))
        return static_cast<FilterResult>(setRestricted(node, true));
    if (node_attribute(node, "hn-platform", pattern) &&
        !matchPlatform(m_nodePlatform.c_str(), pattern.c_str()))
        return static_cast<FilterResult>(setRestricted(node, true));
    return FILTER_CONTINUE;
}

// --- operation -----------------------------------------------------------------------------

int UIMarkupNodeOpFilter::setDisabled(xmlNode* node, bool disabled) {
    // Setting the property replaces an existing one, so an element never ends up with two
    // "disabled" attributes.
    xmlSetProp(node, BAD_CAST "disabled", BAD_CAST(disabled ? "true" : "false"));
    return 0;
}

// Nothing is decided here: the element is only recorded, and finalize() judges all records
// together. The map holds bare node pointers, so recorded nodes must not be freed before
// finalize() has run.
FilterResult UIMarkupNodeOpFilter::applyTo(xmlNode* node) {
    const std::string classId = node_attribute(node, "check-op-obj");
    const std::string op = node_attribute(node, "check-op-operator");
    // Both the class and the operator are required; an element lacking either is not checked and
    // finalize() leaves it alone.
    if (classId.empty() || op.empty())
        return FILTER_CONTINUE;
    // An element recorded before keeps its first record.
    m_checks.emplace(node, OperationCheck{classId, ObjectClassOperation(
                                                       op, node_attribute(node, "check-op-cmd"),
                                                       node_attribute(node, "check-op-subcmd"))});
    return FILTER_CONTINUE;
}

boost::shared_ptr<KXL::KXLEnv> UIMarkupNodeOpFilter::getEnvironment(
    const std::string& classId) const {
    KXL::eid_t eid;
    // getEID answers true on failure. Here and below an empty pointer reports the failure, and
    // finalize() then disables the element.
    if (Utility(m_context).getEID(classId, eid))
        return boost::shared_ptr<KXL::KXLEnv>();
    const auto list = KXCPApplicationPrototype::instance()->getEnvList();
    if (!list)
        return boost::shared_ptr<KXL::KXLEnv>();
    const boost::shared_ptr<const KXL::KXLEnv> cached = list->getEnv(eid);
    if (!cached)
        return boost::shared_ptr<KXL::KXLEnv>();
    return boost::make_shared<KXL::KXLEnv>(*cached);
}

bool UIMarkupNodeOpFilter::classOperations(const ObjectClassRepositoryPrototype& repository,
                                           const std::string& classId, const KXL::KXLEnv& env,
                                           Operations& out) const {
    KXL::KXLOS os;
    if (env.getConfig().getOS(os) != 0) {
        KXCP_ERROR() << "Failed to get OS configuration for environment " << env.getEID().toString()
                     << std::endl;
        // The operations depend on the platform, so an unreadable OS configuration ends the
        // attempt with out unchanged, and the caller disables the element.
        return false;
    }
    KXL::KXLOptionalProperty<std::string> arch;
    env.getConfig().getArchitecture(arch);
    // An architecture that is missing or empty counts as i386.
    const std::string architecture =
        arch.isSpecified() && !arch.get().empty() ? arch.get() : std::string("i386");
    const std::string platform = os.type.isSpecified() ? os.type.get() : std::string();
    Operations operations;
    // The context's operations go in first; the repository's are then merged into them or
    // appended, so an operation known to both sources appears once in the list.
    if (m_context != nullptr)
        m_context->getVocOperations(boost::make_shared<const KXL::KXLEnv>(env), classId,
                                    operations);
    const Operations declared = repository.getObjectOperations(classId, platform, architecture);
    for (const ObjectClassOperation& op : declared) {
        // The search covers the whole list so far, including entries appended in earlier rounds,
        // so repeated declarations are merged too. It must be done afresh each round because
        // push_back can invalidate iterators.
        auto same =
            std::find_if(operations.begin(), operations.end(),
                         [&](const ObjectClassOperation& o) { return o.sameOperation(op); });
        if (same != operations.end())
            same->merge(op);
        else
            operations.push_back(op);
    }
    out.swap(operations);
    return true;
}

// An element passes three hurdles in turn: its operation must be known, the environment must not
// be disabled where the operation cares about that, and the environment's state and transition
// must suit the operation. The first one missed disables the element.
bool UIMarkupNodeOpFilter::enabled(xmlNode* node, const OperationCheck& check,
                                   const KXL::KXLEnv& env, const Operations& operations) const {
    const ObjectClassOperation& wanted = check.operation;
    auto find = [&](const ObjectClassOperation& key) {
        return std::find_if(operations.begin(), operations.end(),
                            [&](const ObjectClassOperation& o) { return o.sameOperation(key); });
    };
    auto found = find(wanted);
    // A request with a command that has no entry of its own falls back to the entry for its
    // operator alone. The subcommand is dropped along with the command.
    if (found == operations.end() && !wanted.getCommand().empty())
        found = find(ObjectClassOperation(wanted.getOperator()));
    if (found == operations.end())
        return false;
    // The configuration flag is read only for operations that ask for it, either directly or
    // through this custom rule. Other operations stay available in a disabled environment if the
    // state check below allows them.
    if (found->isDenyDisabled() || found->getCustomRule() == "kxve-show-ctl") {
        bool disabled = false;
        if (KXL::KXLVEnvConfig(env.getConfig()).getDisabled(disabled) != 0) {
            KXCP_ERROR() << "Failed to get 'disabled' flag for environment "
                         << env.getEID().toString() << std::endl;
            // A flag that cannot be read counts as not disabled, so the decision passes on to the
            // state check.
            disabled = false;
        }
        if (disabled)
            return false;
    }
    const KXL::KXLEnvStatus& status = env.getStatus();
    if (!found->matches(status.getState(), status.getTransition()))
        return false;
    KXCP_LOG(6, mainLog) << "Matched " << *found;
    (void)node;
    return true;
}

int UIMarkupNodeOpFilter::finalize() {
    // Leaving early spares a page without checks the loading of the class repository below.
    if (m_checks.empty())
        return 0;
    KXCP_LOG(5, mainLog) << "Finilize operation filter started" << std::endl;
    const ObjectClassRepositoryPrototype* repository = m_repository;
    // A repository given to the filter takes precedence and is used as it is; the shared one is
    // initialised first.
    if (repository == nullptr) {
        ObjectClassRepositoryPrototype::instance()->initialize();
        repository = ObjectClassRepositoryPrototype::instance();
    }
    // Many elements can name the same class, so environments and operation lists are looked up per
    // class and reused for the rest of this run.
    std::map<std::string, boost::shared_ptr<const KXL::KXLEnv>> environments;
    std::map<std::string, Operations> classOps;
    for (const auto& [node, check] : m_checks) {
        auto known = environments.find(check.classId);
        if (known == environments.end()) {
            // An environment set on the filter stands in for the current one, whatever the class.
            boost::shared_ptr<const KXL::KXLEnv> env = m_environment;
            if (!env)
                env = getEnvironment(check.classId);
            // An empty pointer is stored as well, so a class without an environment is looked up
            // once, although each of its elements gets an error record below.
            known = environments.emplace(check.classId, env).first;
        }
        // The reference stays valid because inserting into a std::map does not move its existing
        // entries.
        const boost::shared_ptr<const KXL::KXLEnv>& env = known->second;
        if (!env) {
            KXCP_ERROR() << "Failed to get info for current environment of type \"" << check.classId
                         << "\"." << std::endl;
            setDisabled(node, true);
            continue;
        }
        auto ops = classOps.find(check.classId);
        if (ops == classOps.end()) {
            Operations list;
            // In contrast to a missing environment, a failure here is not remembered: the next
            // element of the same class tries again. The failure disables this element only, and
            // the loop goes on.
            if (!classOperations(*repository, check.classId, *env, list)) {
                setDisabled(node, true);
                continue;
            }
            ops = classOps.emplace(check.classId, std::move(list)).first;
        }
        KXCP_LOG(6, mainLog) << "\nEnv state: " << env->getStatus().getState()
                             << "\nEnv transition: " << env->getStatus().getTransition()
                             << std::endl;
        const bool on = enabled(node, check, *env, ops->second);
        KXCP_LOG(6, mainLog) << "Node \"" << node->name << "\" check-op-obj=\"" << check.classId
                             << "\" check-op-operator=\"" << check.operation.getOperator()
                             << "\" check-op-cmd=\"" << check.operation.getCommand() << "\" - "
                             << (on ? "enabled" : "disabled") << std::endl;
        // Elements are only ever switched off here. An enabled one is not touched, so a "disabled"
        // attribute it already had stays.
        if (!on)
            setDisabled(node, true);
    }
    KXCP_LOG(5, mainLog) << "Finilize operation filter finished" << std::endl;
    return 0;
}

// --- Utility -------------------------------------------------------------------------------

Utility::Utility(const ClientContext* context) : m_context(context) {
    // A failed load shows later as missing classes.
    ObjectClassRepositoryPrototype::instance()->initialize();
}

// True means failure, and eid is then unchanged. The base type of the class decides which current
// object is meant: the node for hn.vt, the container for ve.vt.
bool Utility::getEID(const std::string& classId, KXL::eid_t& eid) const {
    ObjectClass found;
    if (ObjectClassRepositoryPrototype::instance()->findClassByID(classId, found) != 0) {
        KXCP_ERROR() << "Failed to find class definition with ID = \"" << classId << "\"."
                     << std::endl;
        return true;
    }
    std::string text;
    if (found.superType == "hn.vt") {
        text = m_context != nullptr ? m_context->getCurrentNodeEID() : std::string();
    } else if (found.superType == "ve.vt") {
        text = m_context != nullptr ? m_context->getCurrentContainerEID() : std::string();
    } else {
        KXCP_ERROR() << "Object class with ID = \"" << classId << "\" has unsupported base type \""
                     << found.superType << "\"." << std::endl;
        return true;
    }
    KXL::eid_t parsed;
    // The text is parsed into a local value, so a failed parse cannot leave eid half changed. The
    // empty text also stands for a missing context or the lack of a current object.
    if (text.empty() || parsed.fromString(text) != 0) {
        KXCP_ERROR() << "Failed to determine EID of current environment of type \""
                     << found.superType << "\"." << std::endl;
        return true;
    }
    eid = parsed;
    return false;
}

int Utility::getSOType(const char* type) const {
    // The fixed names are answered without the repository. A missing type is global:
    // getSecurityObject passes null when the element has no "security-obj-type" attribute.
    if (type == nullptr || *type == '\0' || std::strcmp(type, "kxcp") == 0 ||
        std::strcmp(type, "kxhb.kxcp") == 0 || std::strcmp(type, "kxdm.kxcp") == 0)
        return SecurityObject::GLOBAL;
    if (std::strcmp(type, "folder.core") == 0)
        return SecurityObject::UNIT;
    if (std::strcmp(type, "cluster") == 0)
        return SecurityObject::SERVER_GROUP;
    ObjectClass found;
    // INVALID stays in place both when the class is unknown and when its base type is neither of
    // the two handled below. An unknown class therefore writes two error records, an unsupported
    // base type only the second.
    int result = SecurityObject::INVALID;
    if (ObjectClassRepositoryPrototype::instance()->findClassByID(type, found) != 0)
        KXCP_ERROR() << "Failed to find class descriptor for type \"" << type << "\"" << std::endl;
    else if (found.superType == "ve.vt")
        result = SecurityObject::ENV;
    else if (found.superType == "hn.vt")
        result = SecurityObject::NODE;
    if (result == SecurityObject::INVALID)
        KXCP_ERROR() << "Invalid security scope type specified - \"" << type << "\"" << std::endl;
    return result;
}

SecurityObject Utility::getSecurityObject(xmlNode* node) const {
    std::string typeText;
    const bool typed = node_attribute(node, "security-obj-type", typeText);
    const int type = getSOType(typed ? typeText.c_str() : nullptr);
    std::string id;
    // A missing ID and the word "default" both mean the current object, which is then taken from
    // the context according to the type. Any other ID is used as given.
    const bool given = node_attribute(node, "security-obj-id", id) && id != "default";
    if (!given && m_context != nullptr) {
        if (type == SecurityObject::ENV)
            id = m_context->getCurrentContainerEID();
        else if (type == SecurityObject::NODE)
            id = m_context->getCurrentNodeEID();
        else if (type == SecurityObject::UNIT)
            id = m_context->getCurrentFolderID();
    }
    KXL::KXLGUID guid;
    // Only these three scopes have an object of their own. For the global scope, a server group or
    // an invalid type, an ID on the element is not parsed and the GUID stays nil.
    if (type == SecurityObject::ENV || type == SecurityObject::NODE ||
        type == SecurityObject::UNIT) {
        // Not a GUID (an empty current object among them): the nil GUID,
        // never whatever the text's first bytes happened to parse to.
        if (guid.fromString(id) != 0) {
            KXCP_ERROR() << "Invalid security object ID \"" << id << "\" of type "
                         << SecurityObject::type_name(type) << ", the nil GUID is used"
                         << std::endl;
            guid = KXL::KXLGUID();
        }
    }
    // An invalid type is not turned into an error here: it travels on inside the object, and
    // callers can recognise it through getType().
    return SecurityObject(guid, type);
}

}  // namespace ZUL
