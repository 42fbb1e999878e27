// Rights of the current user for stylesheets: the global security scope's
// identifier, the agent's built-in roles, and one access check of an
// operation on a scope through the agent's security manager.
//
// access-check answers false on every failure, with an alert (the page
// goes on, the control stays off). An operation ID that is not a finite
// number in the int range (NaN, an infinity, 1e12) is refused instead of
// being sent as whatever integer the conversion happens to give.
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/KXACall.h"
#include "KXAXML/KXAXML.h"
#include "application/KXCPApplication.h"
#include "KXLAgents/KXLSecurityM.h"
#include "KXLCore/KXLAccess.h"
#include "KXLMessage/KXLElementIDs.h"
#include "transform/TransformationManager.h"
#include "KXLCore/vLog.h"
#include "xslext/xslext_internal.h"

namespace {

// Answers a failed call with <error><code/><text/></error> and a record.
void putExtFuncError(xmlXPathParserContext* ctxt, int code, const std::string& label,
                     const std::string& text) {
    KXAXML message;
    xmlDoc* doc = nullptr;
    if (message.create("error") == 0) {
        KXL::KXLIteratorPtr it(message.newIterator());
        if (it && it->putValue(code, KXL::elem::code) == 0 &&
            it->putValue(text, KXL::elem::text) == 0)
            doc = xmlDocFromKXAMsg(&message);
    }
    KXCP_ERROR() << label << ": " << text << std::endl;
    xslPushNodeSet(ctxt, reinterpret_cast<xmlNode*>(doc));
}

void xslGetGlobalScopeID(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(0) != 0)
        return;
    xslPushString(ctxt, KXACall::globalScope().toString());
}

// The role's values: under its "data" element when it has one.
KXL::KXLIteratorPtr role_values(KXL::KXLMessageIterator& parameter) {
    KXL::KXLIteratorPtr values(parameter.clone(false));
    if (values && values->seekChild("data") != 0)
        values.reset(parameter.clone(false));
    return values;
}

void xslGetBuiltinRoles(xmlXPathParserContext* ctxt, int /*nargs*/) {
    static const char* const kLabel = "qy:get-builtin-roles";
    const KXL::KXLConfiguration configuration =
        KXCPApplicationPrototype::instance()->agentConfiguration();
    KXL::KXLEID agent;
    if (configuration.getMaster(agent) != 0 && configuration.getEID(agent) != 0) {
        putExtFuncError(ctxt, 1, kLabel, "Failed to determine master node EID");
        return;
    }
    TransformationManager* manager = xslOperator.get();
    if (manager == nullptr) {
        putExtFuncError(ctxt, 1, kLabel, "Failed to get vocabulary");
        return;
    }
    const KXCPVocabularyCache::VocabularyMap vocabularies = manager->getVocabularies(agent);
    if (vocabularies.empty()) {
        putExtFuncError(ctxt, 1, kLabel, "Failed to get vocabulary");
        return;
    }
    boost::intrusive_ptr<KXL::KXLVocPrototype> source;
    std::vector<std::string> roles;
    for (const auto& [id, vocabulary] : vocabularies) {
        if (!vocabulary)
            continue;
        roles = vocabulary->readCategory("builtin_roles");
        if (!roles.empty()) {
            source = vocabulary;
            break;
        }
    }
    if (!source) {
        putExtFuncError(ctxt, 1, kLabel, "Failed to read builtin_roles category from vocabulary");
        return;
    }
    KXAXML message;
    KXL::KXLIteratorPtr out;
    if (message.create("roles") == 0)
        out.reset(message.newIterator());
    if (!out) {
        putExtFuncError(ctxt, 1, kLabel, "Failed to create roles document");
        return;
    }
    for (const std::string& role : roles) {
        const auto parameter = source->readParameter(role);
        KXL::KXLIteratorPtr values = parameter ? role_values(*parameter) : nullptr;
        std::string name;
        if (!values || values->getValue(name, "name") != 0)
            continue;
        if (out->newChild(KXL::elem::role) != 0)
            continue;
        out->putValue(xslXmlText(name), "name");
        if (values->seek("readonly") == 0) {
            out->putValue(std::string(), "readonly");
            values->seekParent();
        }
        if (values->seek("wellknown") == 0)
            out->putValue(std::string(), "wellknown");
        out->seekRoot();
    }
    xslPushNodeSet(ctxt, reinterpret_cast<xmlNode*>(xmlDocFromKXAMsg(&message)));
}

// The operation ID argument: a finite number in the int range, truncated;
// false for NaN, an infinity or a number outside the range.
bool operation_id(double value, int& id) {
    if (!std::isfinite(value))
        return false;
    value = std::trunc(value);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return false;
    id = static_cast<int>(value);
    return true;
}

void xslAccessCheck(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1, 2) != 0) {
        xslAlertStream() << "Invalid number of arguments" << std::endl;
        xslPushBoolean(ctxt, false);
        return;
    }
    // Every argument is taken before any is judged: the call's values
    // leave the stack whatever the answer.
    std::set<KXL::KXLEID> eids;
    const int scopeRead = nargs == 2 ? args.popEIDs(eids) : 0;
    double number = 0;
    const int idRead = args.popDouble(number);
    KXL::KXLGUID scope;
    if (nargs == 2) {
        if (scopeRead != 0 || eids.empty()) {
            xslAlertStream() << "Failed to get scope parameter." << std::endl;
            xslPushBoolean(ctxt, false);
            return;
        }
        scope = *eids.begin();
    }
    int operation = 0;
    if (idRead != 0 || !operation_id(number, operation)) {
        xslAlertStream() << "Failed to get operation ID parameter." << std::endl;
        xslPushBoolean(ctxt, false);
        return;
    }
    TransformationManager* manager = xslOperator.get();
    if (manager == nullptr) {
        xslAlertStream() << "Access check failed." << std::endl;
        xslPushBoolean(ctxt, false);
        return;
    }
    KXL::KXLCheck check;
    check.scope = scope;
    check.operations.push_back(operation);
    std::vector<KXL::KXLAce> aces;
    KXL::KXLSecurityMAgent security(KXL::KXLEID::EID_INVALID, manager->getSyncAccess());
    if (security.accessCheck(&aces, {check}, nullptr) != 0) {
        xslAlertStream() << "Access check failed." << std::endl;
        xslPushBoolean(ctxt, false);
        return;
    }
    bool granted = false;
    if (!aces.empty())
        for (int granted_id : aces.front().operations) granted = granted || granted_id == operation;
    xslPushBoolean(ctxt, granted);
}

_xsltExtEntry entries[] = {
    _xsltExtEntry("global-scope-id", xslGetGlobalScopeID, xslFailResult::string),
    _xsltExtEntry("get-builtin-roles", xslGetBuiltinRoles),
    _xsltExtEntry("access-check", xslAccessCheck, xslFailResult::boolean),
};

}  // namespace
