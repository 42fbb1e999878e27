// The security manager agent (see KXLSecurityM.h; the request is in
// docs/agent-requests.md).
#include "KXLAgents/KXLSecurityM.h"

#include "KXLAgents/KXLAgentIDs.h"
#include "KXLAgents/KXLManagerCall.h"

namespace KXL {

KXLSecurityMAgent::KXLSecurityMAgent(const KXLEID& eid, const KXLAccessProviderSP& access)
    : KXLRequestModificatorAgent<KXLSecurityM>(eid, access) {
    setTarget(AgentTarget::kSecurityM);
}

KXLSecurityMAgent::~KXLSecurityMAgent() = default;

int KXLSecurityMAgent::accessCheck(std::vector<KXLAce>* aces, const std::vector<KXLCheck>& checks,
                                   const KXLToken* token) {
    if (aces == nullptr) {
        return refuseArgument("accessCheck");
    }
    return runManagerCommand(
        requestAgent(), AgentID::kAccessCheck,
        [&](KXLMessageIterator& it) {
            int result = KXLWriterID(KXLWriterList(KXLCheck::Writer(), AgentID::kCheck),
                                     AgentID::kChecks)(it, checks);
            if (result == 0 && token != nullptr) {
                result = it.putObj(*token, AgentID::kToken);
            }
            return result;
        },
        makeListReader(AgentTarget::kSecurityM, aces, KXLAce::Reader(), AgentID::kAce));
}

}  // namespace KXL
