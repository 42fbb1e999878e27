// The authentication manager agent (see KXLAuthM.h; the requests are in
// docs/agent-requests.md).
#include "KXLAgents/KXLAuthM.h"

#include "KXLAgents/KXLAgentIDs.h"
#include "KXLAgents/KXLManagerCall.h"

namespace KXL {

KXLAuthMAgent::KXLAuthMAgent(const KXLEID& eid, const KXLAccessProviderSP& access)
    : KXLRequestModificatorAgent<KXLAuthM>(eid, access) {
    setTarget(AgentTarget::kAuthM);
}

KXLAuthMAgent::~KXLAuthMAgent() = default;

int KXLAuthMAgent::getAuthName(KXLAuthName* name, KXLAuthNameType* type, const KXLSID& sid,
                               const KXLGUID* scope) {
    if (name == nullptr || type == nullptr) {
        return refuseArgument("getAuthName");
    }
    return runManagerCommand(
        requestAgent(), AgentID::kGetAuthName,
        [&](KXLMessageIterator& it) {
            int result = it.putObj(sid, AgentID::kSid);
            if (result == 0 && scope != nullptr) {
                result = it.putObject(*scope, KXLGUID::Writer(), AgentID::kScope);
            }
            return result;
        },
        makeManagerReader(AgentTarget::kAuthM, [name, type](const KXLMessageIterator& it) {
            KXLAuthName found;
            int kind = KXL_AUTH_NAME_UNKNOWN;
            if (it.getObj(found, AgentID::kAuthName) != 0) {
                return static_cast<int>(KXL_REQUEST_BAD_REPLY);
            }
            if (it.seekPresence(AgentID::kNameType) == 0 &&
                it.getValue(kind, AgentID::kNameType) != 0) {
                return static_cast<int>(KXL_REQUEST_BAD_REPLY);
            }
            *name = found;
            *type = static_cast<KXLAuthNameType>(kind);
            return 0;
        }));
}

int KXLAuthMAgent::getSID(KXLSID* sid, const KXLAuthName& name) {
    if (sid == nullptr) {
        return refuseArgument("getSID");
    }
    return runManagerCommand(
        requestAgent(), AgentID::kGetSID,
        [&](KXLMessageIterator& it) { return it.putObj(name, AgentID::kAuthName); },
        makeRecordReader(AgentTarget::kAuthM, sid, AgentID::kSid));
}

int KXLAuthMAgent::authenticate(KXLToken* token, const KXLAuthName& name,
                                const std::string& password) {
    if (token == nullptr) {
        return refuseArgument("authenticate");
    }
    return runManagerCommand(
        requestAgent(), AgentID::kAuthenticate,
        [&](KXLMessageIterator& it) {
            int result = it.putObj(name, AgentID::kAuthName);
            return result != 0 ? result : it.putValueBase64(password, AgentID::kPassword);
        },
        makeRecordReader(AgentTarget::kAuthM, token, AgentID::kToken));
}

}  // namespace KXL
