// The node filters of the layout pass (all but the security filter, which
// is in SecurityFilter.h) and Utility, which finds the current environment
// and the security object an element is about.
//
// The layout pass chains one filter of each kind, in this order:
//   restriction   "restricted" present (any value): already decided, stop;
//   condition     "cond": an XPath expression; false or failing restricts;
//   operation     "check-op-obj", "check-op-operator" (+ "check-op-cmd",
//                 "check-op-subcmd"): recorded, and decided in finalize
//                 against the object class's current environment: an
//                 operation not possible now marks "disabled";
//   security      "cred" (SecurityFilter.h);
//   platform      "platform", "hn-platform": a prefix pattern the current
//                 container's / node's "<os>.<arch>" must match;
//   service container  "sve"="deny": restricted in the service container
//                 (session value "env-veid" is "1").
//
// Filters keep what they are given (not owned) and live for one pass.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ui/Credentials.h"
#include "KXLCore/KXLGUID.h"
#include "ui/ObjectClass.h"
#include "ui/UIFilter.h"

struct _xsltTransformContext;
class ClientContext;

namespace KXL {
class KXLEnv;
}

namespace ZUL {

class UIMarkupNodeRestrictionFilter : public UIMarkupNodeFilter {
public:
    FilterResult applyTo(_xmlNode* node) override;
};

class UIMarkupNodeCondFilter : public UIMarkupNodeFilter {
public:
    explicit UIMarkupNodeCondFilter(_xsltTransformContext* context) : m_context(context) {}
    FilterResult applyTo(_xmlNode* node) override;

private:
    _xsltTransformContext* m_context;
};

class UIMarkupNodeOpFilter : public UIMarkupNodeFilter {
public:
    // environment: a fixed environment for every element; null: each
    // element's object class names the current environment of its type.
    // repository: where the object classes come from; null: the process's
    // repository, loaded on first use.
    explicit UIMarkupNodeOpFilter(
        const ClientContext* context,
        boost::shared_ptr<const KXL::KXLEnv> environment = boost::shared_ptr<const KXL::KXLEnv>(),
        const ObjectClassRepositoryPrototype* repository = nullptr)
        : m_context(context), m_environment(std::move(environment)), m_repository(repository) {}

    FilterResult applyTo(_xmlNode* node) override;
    // Decides every recorded element; always 0.
    int finalize() override;

    // Sets "disabled" to "true" or "false"; 0.
    static int setDisabled(_xmlNode* node, bool disabled);
    // A private copy of the current environment of the object class; null
    // when there is none (logged).
    boost::shared_ptr<KXL::KXLEnv> getEnvironment(const std::string& classId) const;

    struct OperationCheck {
        std::string classId;
        ObjectClassOperation operation;  // operator, command, subcommand only
    };

private:
    typedef std::vector<ObjectClassOperation> Operations;

    // The class's operations on env: the vocabulary's, merged with the
    // repository's; false when the environment's OS is unreadable (logged).
    bool classOperations(const ObjectClassRepositoryPrototype& repository,
                         const std::string& classId, const KXL::KXLEnv& env, Operations& out) const;
    bool enabled(_xmlNode* node, const OperationCheck& check, const KXL::KXLEnv& env,
                 const Operations& operations) const;

    const ClientContext* m_context;
    std::map<_xmlNode*, OperationCheck> m_checks;
    boost::shared_ptr<const KXL::KXLEnv> m_environment;
    const ObjectClassRepositoryPrototype* m_repository;
};

class UIMarkupNodePlatformFilter : public UIMarkupNodeFilter {
public:
    explicit UIMarkupNodePlatformFilter(const ClientContext* context) : m_context(context) {}
    FilterResult applyTo(_xmlNode* node) override;

    // Looks the current container's and node's platforms up once; true.
    bool init();
    // True when both are non-empty, current begins with pattern and, for a
    // dotted pattern, a further "." component follows it.
    static bool matchPlatform(const char* current, const char* pattern);

private:
    const ClientContext* m_context;
    bool m_initialized = false;
    std::string m_containerPlatform;
    std::string m_nodePlatform;
};

class UIMarkupSVEFilter : public UIMarkupNodeFilter {
public:
    explicit UIMarkupSVEFilter(const ClientContext* context) : m_context(context) {}
    FilterResult applyTo(_xmlNode* node) override;

private:
    const ClientContext* m_context;
};

// The current environment and the security object of markup elements.
// Making one loads the object-class repository when it is not yet.
class Utility {
public:
    explicit Utility(const ClientContext* context);

    // The current environment of an object class ("hn.vt": the node,
    // "ve.vt": the container); true on failure (logged).
    bool getEID(const std::string& classId, KXL::eid_t& eid) const;
    // The scope type of a type name or object class ID; SecurityObject::
    // INVALID (logged) when it names none.
    int getSOType(const char* type) const;
    // The security object of an element's "security-obj-type" and
    // "security-obj-id" ("default" or absent: the current object of that
    // type). An ID that is not a GUID gives the nil GUID (logged).
    SecurityObject getSecurityObject(_xmlNode* node) const;

private:
    const ClientContext* m_context;
};

}  // namespace ZUL
