// The infrastructure manager agent (see KXLInfrastructureM.h; the requests
// are in docs/agent-requests.md).
#include "KXLAgents/KXLInfrastructureM.h"

#include "KXLAgents/KXLAgentIDs.h"
#include "KXLAgents/KXLManagerCall.h"
#include "KXLMessage/KXLElementIDs.h"

namespace KXL {

// Turns each query on the infrastructure tree into one agent command. A null output pointer is
// refused before anything is built; otherwise runManagerCommand writes the parameters, sends the
// request and lets a reader fill the output. The target set here and the group the readers look
// under are the same constant, so they must change together.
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
    // The output is replaced only once the whole list has been read. A reply without nodes still
    // succeeds and leaves the vector empty.
    return runManagerCommand(
        requestAgent(), elem::list_nodes,
        [&](KXLMessageIterator& it) {
            int result = it.putObject(parent, KXLGUID::Writer(), elem::parent);
            return result != 0 ? result : it.putValue(depth, elem::depth);
        },
        makeListReader(AgentTarget::kInfrastructureM, nodes, KXLInfrastructureNode::Reader(),
                       elem::infrastructure_node));
}

int KXLInfrastructureMAgent::getRoot(int command, KXLGUID* root) {
    if (root == nullptr) {
        return refuseArgument(command == elem::get_physical_root ? "getPhysicalRoot"
                                                                 : "getLogicalRoot");
    }
    // Neither root command has parameters, so the writer just answers 0. A reply without the id
    // gives KXL_REQUEST_BAD_REPLY and leaves *root as it was.
    return runManagerCommand(
        requestAgent(), command, [](KXLMessageIterator&) { return 0; },
        makeRecordReader(AgentTarget::kInfrastructureM, root, elem::id));
}

int KXLInfrastructureMAgent::getPhysicalRoot(KXLGUID* root) {
    return getRoot(elem::get_physical_root, root);
}

int KXLInfrastructureMAgent::getLogicalRoot(KXLGUID* root) {
    return getRoot(elem::get_logical_root, root);
}

}  // namespace KXL
