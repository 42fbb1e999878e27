// The single-sign-on agent (see KXLSSO.h; the requests are in
// docs/agent-requests.md).
#include "KXLAgents/KXLSSO.h"

#include "KXLAgents/KXLAgentIDs.h"
#include "KXLAgents/KXLManagerCall.h"
#include "KXLMessage/KXLElementIDs.h"

namespace KXL {

// Turns each call into one request for the kSSO target and binds a reader to the caller's output
// pointers. Both methods refuse a null output before they build anything, then give
// runManagerCommand the command element, a lambda that writes the arguments and the reader for the
// reply. What runManagerCommand returns is the method's result.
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
        requestAgent(), elem::sso_login,
        [&](KXLMessageIterator& it) {
            // The response goes out as Base64, so markup or line breaks in it cannot mix with the
            // message's own. Each later argument is written only while result is still 0.
            int result = it.putValueBase64(response, elem::sso_response);
            if (result == 0) {
                result = it.putObject(eid, KXLGUID::Writer(), elem::eid);
            }
            if (result == 0) {
                result = it.putValue(serviceProvider, elem::sp_entity_id);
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
        requestAgent(), elem::get_registered,
        [&](KXLMessageIterator& it) { return it.putObject(eid, KXLGUID::Writer(), elem::eid); },
        makeRecordReader(AgentTarget::kSSO, config, elem::sso_config));
}

}  // namespace KXL
