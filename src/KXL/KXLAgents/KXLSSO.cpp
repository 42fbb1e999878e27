// The single-sign-on agent (see KXLSSO.h; the requests are in
// docs/agent-requests.md).
#include "KXLAgents/KXLSSO.h"

#include "KXLAgents/KXLAgentIDs.h"
#include "KXLAgents/KXLManagerCall.h"

namespace KXL {

KXLSSOAgent::KXLSSOAgent(const KXLEID& eid, const KXLAccessProviderSP& access)
    : KXLRequestModificatorAgent<KXLSSO>(eid, access) {
    setTarget(AgentTarget::kSSO);
}

KXLSSOAgent::~KXLSSOAgent() = default;

int KXLSSOAgent::login(std::string* sessionID, KXLToken* token, const std::string& response,
                       const KXLEID& eid, const std::string& serviceProvider) {
    if (sessionID == nullptr || token == nullptr) {
        return refuseArgument("login");
    }
    return runManagerCommand(
        requestAgent(), AgentID::kSSOLogin,
        [&](KXLMessageIterator& it) {
            int result = it.putValueBase64(response, AgentID::kSSOResponse);
            if (result == 0) {
                result = it.putObject(eid, KXLGUID::Writer(), AgentID::kEid);
            }
            if (result == 0) {
                result = it.putValue(serviceProvider, AgentID::kSpEntityId);
            }
            return result;
        },
        makeSessionReader(AgentTarget::kSSO, sessionID, token));
}

int KXLSSOAgent::getRegistered(const KXLEID& eid, KXLSSOServiceProviderConfig* config) {
    if (config == nullptr) {
        return refuseArgument("getRegistered");
    }
    return runManagerCommand(
        requestAgent(), AgentID::kGetRegistered,
        [&](KXLMessageIterator& it) { return it.putObject(eid, KXLGUID::Writer(), AgentID::kEid); },
        makeRecordReader(AgentTarget::kSSO, config, AgentID::kSSOConfig));
}

}  // namespace KXL
