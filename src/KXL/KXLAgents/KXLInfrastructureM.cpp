// The infrastructure manager agent (see KXLInfrastructureM.h; the requests
// are in docs/agent-requests.md).
#include "KXLAgents/KXLInfrastructureM.h"

#include "KXLAgents/KXLAgentIDs.h"
#include "KXLAgents/KXLManagerCall.h"

namespace KXL {

KXLInfrastructureMAgent::KXLInfrastructureMAgent(const KXLEID& eid,
                                                 const KXLAccessProviderSP& access)
    : KXLRequestModificatorAgent<KXLInfrastructureM>(eid, access) {
    setTarget(AgentTarget::kInfrastructureM);
}

KXLInfrastructureMAgent::~KXLInfrastructureMAgent() = default;

int KXLInfrastructureMAgent::list(std::vector<KXLInfrastructureNode>* nodes, const KXLGUID& parent,
                                  int depth) {
    if (nodes == nullptr) {
        return refuseArgument("list");
    }
    return runManagerCommand(
        requestAgent(), AgentID::kListNodes,
        [&](KXLMessageIterator& it) {
            int result = it.putObject(parent, KXLGUID::Writer(), AgentID::kParent);
            return result != 0 ? result : it.putValue(depth, AgentID::kDepth);
        },
        makeListReader(AgentTarget::kInfrastructureM, nodes, KXLInfrastructureNode::Reader(),
                       AgentID::kInfrastructureNode));
}

int KXLInfrastructureMAgent::getRoot(int command, KXLGUID* root) {
    if (root == nullptr) {
        return refuseArgument(command == AgentID::kGetPhysicalRoot ? "getPhysicalRoot"
                                                                   : "getLogicalRoot");
    }
    return runManagerCommand(
        requestAgent(), command, [](KXLMessageIterator&) { return 0; },
        makeRecordReader(AgentTarget::kInfrastructureM, root, AgentID::kId));
}

int KXLInfrastructureMAgent::getPhysicalRoot(KXLGUID* root) {
    return getRoot(AgentID::kGetPhysicalRoot, root);
}

int KXLInfrastructureMAgent::getLogicalRoot(KXLGUID* root) {
    return getRoot(AgentID::kGetLogicalRoot, root);
}

}  // namespace KXL
