// The authentication manager agent (see KXLAuthM.h; the requests are in
// docs/agent-requests.md).
#include "KXLAgents/KXLAuthM.h"

#include "KXLAgents/KXLAgentIDs.h"
#include "KXLAgents/KXLManagerCall.h"
#include "KXLMessage/KXLElementIDs.h"

namespace KXL {

// Turns each authentication call into one manager request: a writer lambda puts the arguments into
// the request and a reader takes the outputs from the reply. runManagerCommand joins the two under
// the command's element ID, and the constructor sets the target. A null output pointer is refused
// before any request is made, since the readers write through those pointers.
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
    // The writer captures by reference, so it must run before this call returns. The reader copies
    // the two pointers, so what they point to must live until it has run.
    return runManagerCommand(
        requestAgent(), elem::get_auth_name,
        [&](KXLMessageIterator& it) {
            int result = it.putObj(sid, elem::sid);
            // A null scope adds no scope element; a failed sid write skips the scope and its code
            // is returned.
            if (result == 0 && scope != nullptr) {
                result = it.putObject(*scope, KXLGUID::Writer(), elem::scope);
            }
            return result;
        },
        makeManagerReader(AgentTarget::kAuthM, [name, type](const KXLMessageIterator& it) {
            // Read into locals first, so that a bad reply leaves the caller's name and type
            // untouched.
            KXLAuthName found;
            int kind = KXL_AUTH_NAME_UNKNOWN;
            if (it.getObj(found, elem::auth_name) != 0) {
                return static_cast<int>(KXL_REQUEST_BAD_REPLY);
            }
            // The type is optional: when absent, kind stays KXL_AUTH_NAME_UNKNOWN, but one that is
            // present and unreadable makes the whole reply bad.
            if (it.seekPresence(elem::name_type) == 0 && it.getValue(kind, elem::name_type) != 0) {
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
        requestAgent(), elem::get_sid,
        [&](KXLMessageIterator& it) { return it.putObj(name, elem::auth_name); },
        makeRecordReader(AgentTarget::kAuthM, sid, elem::sid));
}

int KXLAuthMAgent::authenticate(KXLToken* token, const KXLAuthName& name,
                                const std::string& password) {
    if (token == nullptr) {
        return refuseArgument("authenticate");
    }
    return runManagerCommand(
        requestAgent(), elem::authenticate,
        [&](KXLMessageIterator& it) {
            int result = it.putObj(name, elem::auth_name);
            return result != 0 ? result : it.putValueBase64(password, elem::password);
        },
        makeRecordReader(AgentTarget::kAuthM, token, elem::token));
}

}  // namespace KXL
