// The security manager agent (see KXLSecurityM.h; the request is in
// docs/agent-requests.md).
#include "KXLAgents/KXLSecurityM.h"

#include "KXLAgents/KXLAgentIDs.h"
#include "KXLAgents/KXLManagerCall.h"
#include "KXLMessage/KXLElementIDs.h"

namespace KXL {

// Sends a list of checks to the kSecurityM target and binds a list reader to the caller's vector.
// accessCheck refuses a null vector first, then writes the checks and, where one is given, the
// token.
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
        requestAgent(), elem::access_check,
        [&](KXLMessageIterator& it) {
            int result = KXLWriterID(KXLWriterList(KXLCheck::Writer(), elem::check), elem::checks)(
                it, checks);
            // A null token is a legal argument: the token element is then left out of the request,
            // not written empty.
            if (result == 0 && token != nullptr) {
                result = it.putObj(*token, elem::token);
            }
            return result;
        },
        makeListReader(AgentTarget::kSecurityM, aces, KXLAce::Reader(), elem::ace));
}

}  // namespace KXL
