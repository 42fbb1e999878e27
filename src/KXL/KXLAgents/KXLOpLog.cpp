// The operation-log agent (see KXLOpLog.h; the request is in
// docs/agent-requests.md).
#include "KXLAgents/KXLOpLog.h"

#include "KXLAgents/KXLAgentIDs.h"
#include "KXLAgents/KXLManagerCall.h"
#include "KXLMessage/KXLElementIDs.h"

namespace KXL {

// Sends a batch of progress records as a single put_ops command, written by the list writer as
// request_progress elements. The reply carries no result of its own, so KXLOKReader takes the
// place of the manager readers.
KXLOpLogAgent::KXLOpLogAgent(const KXLEID& eid, const KXLAccessProviderSP& access)
    : KXLRequestModificatorAgent<KXLOpLog>(eid, access) {
    setTarget(AgentTarget::kOpLog);
}

KXLOpLogAgent::~KXLOpLogAgent() = default;

int KXLOpLogAgent::putOps(const std::vector<KXLRequestProgressData>& ops) {
    return runManagerCommand(
        requestAgent(), elem::put_ops,
        [&](KXLMessageIterator& it) {
            return KXLWriterList(KXLRequestProgressData::Writer(), elem::request_progress)(it, ops);
        },
        new KXLOKReader(false));
}

}  // namespace KXL
