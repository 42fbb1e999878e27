// The security filter (see SecurityFilter.h).
//
// The request, sent without a target attribute (the agent routes it by its
// command) and naming the page's web session as its session_id:
//   packet/target "securitym"
//   packet/data/access_check/checks/check*   one per security object: its
//       GUID as scope, no operations, the tasks of its credentials (each once)
// The answer lists what is granted at data/securitym/ace*, one access entry
// per object (scope, operations, names).
#include "ui/SecurityFilter.h"

#include <memory>
#include <set>

#include <libxml/tree.h>

#include "transform/ClientContext.h"
#include "agent/KXACall.h"
#include "KXAXML/KXAXML.h"
#include "KXLCore/KXLAccess.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "KXLMessage/KXLReaders.h"
#include "KXLMessage/KXLWriters.h"
#include "ui/NodeFilters.h"
#include "agent/Session.h"
#include "transform/TransformationManager.h"
#include "KXLCore/vLog.h"

namespace ZUL {

namespace {

// How long the check may wait for the agent: as long as the request's own
// steps (the request's limit, else the operator's request_timeout); 0 leaves
// the access's own limit.
int wait_seconds(const TransformationManager& manager) {
    if (manager.getTimeoutLimit() > 0)
        return manager.getTimeoutLimit();
    const auto configured = manager.getTimeouts().find("request_timeout");
    return configured != manager.getTimeouts().end() && configured->second > 0 ? configured->second
                                                                               : 0;
}

}  // namespace

const CredentialsList* UIMarkupNodeSecurityFilter::credentials() {
    if (!m_lookedUp) {
        m_lookedUp = true;
        m_credentials = CredentialsHolder::instance();
    }
    return m_credentials;
}

FilterResult UIMarkupNodeSecurityFilter::applyTo(xmlNode* node) {
    std::string id;
    if (!node_attribute(node, "cred", id) || id.empty())
        return FILTER_CONTINUE;
    const CredentialsList* list = credentials();
    if (list == nullptr)  // the load failed and was logged once for this page
        return static_cast<FilterResult>(setRestricted(node, true));
    const auto credential = list->find(Credential(id));
    if (credential == list->end()) {
        KXCP_ERROR() << "Unknown credential used - \"" << id << "\"" << std::endl;
        return FILTER_ERROR;
    }
    const SecurityObject object = Utility(m_context).getSecurityObject(node);
    m_objects[object][*credential].push_back(node);
    return FILTER_CONTINUE;
}

KXL::KXLMessage* UIMarkupNodeSecurityFilter::buildCheckRequest() const {
    std::vector<KXL::KXLCheck> checks;
    for (const auto& [object, credentials] : m_objects) {
        KXL::KXLCheck check;
        check.scope = object.getGUID();
        for (const auto& entry : credentials) check.names.insert(entry.first.getTask());
        checks.push_back(std::move(check));
    }
    KXL::auto_destroy<KXAXML> message(new KXAXML);
    if (message->create("packet") != 0)
        return nullptr;
    KXL::KXLIteratorPtr it(message->newIterator());
    if (it->putValue(std::string("securitym"), "target") != 0 || it->newChild("data") != 0 ||
        it->newChild(KXL::elem::access_check) != 0 ||
        KXL::KXLWriterID(KXL::KXLWriterList(KXL::KXLCheck::Writer(), KXL::elem::check),
                         KXL::elem::checks)(*it, checks) != 0)
        return nullptr;
    it.reset();
    return message.release();
}

int UIMarkupNodeSecurityFilter::restrictAll() {
    for (const auto& [object, credentials] : m_objects)
        for (const auto& [credential, nodes] : credentials)
            for (xmlNode* node : nodes) setRestricted(node, true);
    return 0;
}

void UIMarkupNodeSecurityFilter::decide(const std::vector<KXL::KXLAce>& aces) {
    for (const auto& [object, credentials] : m_objects) {
        KXCP_LOG(5, mainLog) << "Finilize security filter for security object "
                             << object.getTypeName() << "." << object.getGUID().toString()
                             << std::endl;
        const KXL::KXLAce* ace = nullptr;
        for (const KXL::KXLAce& entry : aces)
            if (entry.scope == object.getGUID()) {
                ace = &entry;
                break;
            }
        for (const auto& [credential, nodes] : credentials) {
            KXCP_LOG(5, mainLog) << "Finilize security filter for credential " << credential.getID()
                                 << ", " << nodes.size() << " nodes" << std::endl;
            if (ace != nullptr && ace->names.count(credential.getTask()) != 0)
                continue;
            for (xmlNode* node : nodes) setRestricted(node, true);
        }
    }
}

int UIMarkupNodeSecurityFilter::finalize() {
    if (m_objects.empty())
        return 0;
    TransformationManager* manager =
        m_context != nullptr ? m_context->getTransformationManager() : nullptr;
    KXL::KXLMessage* message = buildCheckRequest();
    // The check is about the page's user: it names the web session, so the
    // agent answers for that user and not for the daemon's own link.
    const Session* session = manager != nullptr ? manager->getSession() : nullptr;
    if (message != nullptr && session != nullptr && !session->getSessionID().empty())
        message->setSessionID(session->getSessionID());
    if (manager == nullptr || message == nullptr ||
        KXACall(KXL::KXLOperatorSP(manager))
                .exchangeMsg(message, std::string(), wait_seconds(*manager)) != 0) {
        // Nothing is known about the user's rights: nothing guarded is shown.
        KXCP_ERROR() << "Security filter failed, access check request failed: "
                     << "every credential-guarded element is restricted" << std::endl;
        if (message != nullptr)
            message->destroy();
        restrictAll();
        return -1;
    }
    KXL::auto_destroy<KXL::KXLMessage> reply(message);
    KXL::KXLIteratorPtr it(reply->newIterator());
    if (it->seek("/data/securitym") != 0) {
        KXCP_ERROR() << "Security filter failed, invalid access check request result" << std::endl;
        return restrictAll();
    }
    std::vector<KXL::KXLAce> aces;
    if (KXL::KXLReaderList(KXL::KXLAce::Reader(), KXL::elem::ace, KXL::KXL_READER_OPTIONAL)(
            *it, aces) != 0) {
        KXCP_ERROR() << "Security filter failed, failed to read access check result." << std::endl;
        return restrictAll();
    }
    decide(aces);
    return 0;
}

}  // namespace ZUL
