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
        makeManagerReader(AgentTarget::kInfrastructureM, [nodes](const KXLMessageIterator& it) {
            std::vector<KXLInfrastructureNode> found;
            if (KXLReaderList(KXLInfrastructureNode::Reader(), AgentID::kInfrastructureNode,
                              KXL_READER_OPTIONAL)(it, found) != 0) {
                return static_cast<int>(KXL_REQUEST_BAD_REPLY);
            }
            nodes->swap(found);
            return 0;
        }));
}

int KXLInfrastructureMAgent::getRoot(int command, KXLGUID* root) {
    if (root == nullptr) {
        return refuseArgument(command == AgentID::kGetPhysicalRoot ? "getPhysicalRoot"
                                                                   : "getLogicalRoot");
    }
    return runManagerCommand(
        requestAgent(), command, [](KXLMessageIterator&) { return 0; },
        makeManagerReader(AgentTarget::kInfrastructureM, [root](const KXLMessageIterator& it) {
            KXLGUID found;
            if (it.getObject(found, KXLGUID::Reader(), AgentID::kId) != 0) {
                return static_cast<int>(KXL_REQUEST_BAD_REPLY);
            }
            *root = found;
            return 0;
        }));
}

int KXLInfrastructureMAgent::getPhysicalRoot(KXLGUID* root) {
    return getRoot(AgentID::kGetPhysicalRoot, root);
}

int KXLInfrastructureMAgent::getLogicalRoot(KXLGUID* root) {
    return getRoot(AgentID::kGetLogicalRoot, root);
}

}  // namespace KXL
