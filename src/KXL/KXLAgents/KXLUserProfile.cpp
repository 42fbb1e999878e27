// The user-profile agent (see KXLUserProfile.h; the request is in
// docs/agent-requests.md).
#include "KXLAgents/KXLUserProfile.h"

#include "KXLAgents/KXLAgentIDs.h"
#include "KXLAgents/KXLManagerCall.h"
#include "KXLMessage/KXLElementIDs.h"

namespace KXL {

// Fetches one profile record from the kUserProfile target: get refuses a null output, writes the
// query as the request's argument and binds a record reader for the reply. Query and answer share
// one type and one element, profile.
KXLUserProfileAgent::KXLUserProfileAgent(const KXLEID& eid, const KXLAccessProviderSP& access)
    : KXLRequestModificatorAgent<KXLUserProfile>(eid, access) {
    setTarget(AgentTarget::kUserProfile);
}

KXLUserProfileAgent::~KXLUserProfileAgent() = default;

int KXLUserProfileAgent::get(const KXLProfile& query, KXLProfile* profile) {
    if (profile == nullptr) {
        return refuseArgument("get");
    }
    return runManagerCommand(
        requestAgent(), elem::get_profile,
        [&](KXLMessageIterator& it) { return it.putObj(query, elem::profile); },
        makeRecordReader(AgentTarget::kUserProfile, profile, elem::profile));
}

}  // namespace KXL
