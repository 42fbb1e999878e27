// The system agent (see KXLSystemAgent.h; the requests are in
// docs/agent-requests.md).
#include "KXLAgents/KXLSystemAgent.h"
#include "KXLMessage/KXLElementIDs.h"

namespace KXL {

// Asks the kSystem target for log-on credentials: generatePass refuses a null name, writes the
// environment's ID as the argument and binds a record reader that takes the reply's auth_name into
// the caller's object.
KXLSystemAgent::KXLSystemAgent(const KXLEID& eid, const KXLAccessProviderSP& access)
    : KXLRequestModificatorAgent<KXLSystemAgent>(eid, access) {
    setTarget(AgentTarget::kSystem);
}

KXLSystemAgent::~KXLSystemAgent() = default;

int KXLSystemAgent::generatePass(KXLAuthName* name, const KXLEID& eid) {
    if (name == nullptr) {
        return refuseArgument("generatePass");
    }
    return runManagerCommand(
        requestAgent(), elem::generate_pass,
        [&](KXLMessageIterator& it) { return it.putObject(eid, KXLGUID::Writer(), elem::eid); },
        makeRecordReader(AgentTarget::kSystem, name, elem::auth_name));
}

}  // namespace KXL
