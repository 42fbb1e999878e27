// The session manager agent (see KXLSessionM.h; the requests are in
// docs/agent-requests.md).
#include "KXLAgents/KXLSessionM.h"

#include "KXLAgents/KXLAgentIDs.h"
#include "KXLAgents/KXLManagerCall.h"

namespace KXL {

namespace {

// One session value: session_value with name and value.
int writeValue(KXLMessageIterator& it, const std::string& name,
               const KXLSession::ValueData& value) {
    int result = it.newChild(AgentID::kSessionValue);
    if (result != 0) {
        return result;
    }
    result = it.putValue(name, AgentID::kName);
    if (result == 0) {
        result = it.putObj(value, AgentID::kValue);
    }
    it.seekParent();
    return result;
}

int readValues(const KXLMessageIterator& it, KXLSessionMBase::ValueMap& values) {
    if (it.seekChild(AgentID::kSessionValues) != 0) {
        return KXL_REQUEST_BAD_REPLY;
    }
    int result = 0;
    if (it.seekChild(AgentID::kSessionValue) == 0) {
        do {
            std::string name;
            KXLSession::ValueData value;
            if (it.getValue(name, AgentID::kName) != 0 || name.empty() ||
                (it.seekPresence(AgentID::kValue) == 0 && it.getObj(value, AgentID::kValue) != 0)) {
                result = KXL_REQUEST_BAD_REPLY;
                break;
            }
            values[name] = value;
        } while (it.seekNext(AgentID::kSessionValue) == 0);
        it.seekParent();
    }
    it.seekParent();
    return result;
}

}  // namespace

KXLSessionMAgent::KXLSessionMAgent(const KXLEID& eid, const KXLAccessProviderSP& access)
    : KXLRequestModificatorAgent<KXLSessionM>(eid, access) {
    setTarget(AgentTarget::kSessionM);
}

KXLSessionMAgent::~KXLSessionMAgent() = default;

int KXLSessionMAgent::login(std::string* sessionID, KXLToken* token, const KXLAuthName& name,
                            const std::string& password, int flags, unsigned int address) {
    if (sessionID == nullptr || token == nullptr) {
        return refuseArgument("login");
    }
    return runManagerCommand(
        requestAgent(), AgentID::kLogin,
        [&](KXLMessageIterator& it) {
            int result = it.putObj(name, AgentID::kAuthName);
            if (result == 0) {
                result = it.putValueBase64(password, AgentID::kPassword);
            }
            if (result == 0) {
                result = it.putValue(flags, AgentID::kFlags);
            }
            if (result == 0) {
                result = it.putValue(static_cast<long long>(address), AgentID::kClientAddress);
            }
            return result;
        },
        makeSessionReader(AgentTarget::kSessionM, sessionID, token));
}

int KXLSessionMAgent::loginAs(std::string* sessionID, KXLToken* token, KXLSID sid, int flags) {
    if (sessionID == nullptr || token == nullptr) {
        return refuseArgument("loginAs");
    }
    return runManagerCommand(
        requestAgent(), AgentID::kLoginAs,
        [&](KXLMessageIterator& it) {
            int result = it.putObj(sid, AgentID::kSid);
            return result != 0 ? result : it.putValue(flags, AgentID::kFlags);
        },
        makeSessionReader(AgentTarget::kSessionM, sessionID, token));
}

int KXLSessionMAgent::duplicateSession(std::string* newSessionID, KXLToken* token,
                                       const std::string& sessionID, int flags) {
    if (newSessionID == nullptr || token == nullptr) {
        return refuseArgument("duplicateSession");
    }
    return runManagerCommand(
        requestAgent(), AgentID::kDuplicateSession,
        [&](KXLMessageIterator& it) {
            int result = it.putValue(sessionID, AgentID::kSession);
            return result != 0 ? result : it.putValue(flags, AgentID::kFlags);
        },
        makeSessionReader(AgentTarget::kSessionM, newSessionID, token));
}

int KXLSessionMAgent::logout(const std::string& sessionID) {
    return runManagerCommand(
        requestAgent(), AgentID::kLogout,
        [&](KXLMessageIterator& it) { return it.putValue(sessionID, AgentID::kSession); },
        new KXLOKReader(false));
}

int KXLSessionMAgent::verify(const std::string& sessionID) {
    return runManagerCommand(
        requestAgent(), AgentID::kVerify,
        [&](KXLMessageIterator& it) { return it.putValue(sessionID, AgentID::kSession); },
        new KXLOKReader(false));
}

int KXLSessionMAgent::getValues(ValueMap* values, const std::string& sessionID,
                                const std::vector<std::string>& names) {
    if (values == nullptr) {
        return refuseArgument("getValues");
    }
    return runManagerCommand(
        requestAgent(), AgentID::kGetValues,
        [&](KXLMessageIterator& it) {
            int result = it.putValue(sessionID, AgentID::kSession);
            if (result == 0) {
                result = KXLWriterID(KXLWriterList(KXLStringWriter(), AgentID::kName),
                                     AgentID::kNames)(it, names);
            }
            return result;
        },
        makeManagerReader(AgentTarget::kSessionM, [values](const KXLMessageIterator& it) {
            ValueMap found;
            int result = readValues(it, found);
            if (result == 0) {
                values->swap(found);
            }
            return result;
        }));
}

int KXLSessionMAgent::setValues(const std::string& sessionID, const ValueMap& values) {
    return runManagerCommand(
        requestAgent(), AgentID::kSetValues,
        [&](KXLMessageIterator& it) {
            int result = it.putValue(sessionID, AgentID::kSession);
            if (result == 0) {
                result = it.newChild(AgentID::kSessionValues);
                for (auto entry = values.begin(); result == 0 && entry != values.end(); ++entry) {
                    result = writeValue(it, entry->first, entry->second);
                }
                it.seekParent();
            }
            return result;
        },
        new KXLOKReader(false));
}

}  // namespace KXL
