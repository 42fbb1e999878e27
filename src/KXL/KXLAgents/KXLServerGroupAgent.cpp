// The server-group agent (see KXLServerGroupAgent.h; the requests are in
// docs/agent-requests.md).
#include "KXLAgents/KXLServerGroupAgent.h"

namespace KXL {

KXLServerGroupAgent::KXLServerGroupAgent(const KXLEID& eid, const KXLAccessProviderSP& access)
    : KXLRequestModificatorAgent<KXLServerGroupAgent>(eid, access) {
    setTarget(AgentTarget::kServerGroup);
}

KXLServerGroupAgent::~KXLServerGroupAgent() = default;

}  // namespace KXL
