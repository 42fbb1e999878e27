// The user-profile agent (see KXLUserProfile.h; the request is in
// docs/agent-requests.md).
#include "KXLAgents/KXLUserProfile.h"

#include "KXLAgents/KXLAgentIDs.h"
#include "KXLAgents/KXLManagerCall.h"

namespace KXL {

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
        requestAgent(), AgentID::kGetProfile,
        [&](KXLMessageIterator& it) { return it.putObj(query, AgentID::kProfile); },
        makeManagerReader(AgentTarget::kUserProfile, [profile](const KXLMessageIterator& it) {
            KXLProfile found;
            if (it.getObj(found, AgentID::kProfile) != 0) {
                return static_cast<int>(KXL_REQUEST_BAD_REPLY);
            }
            *profile = found;
            return 0;
        }));
}

}  // namespace KXL
