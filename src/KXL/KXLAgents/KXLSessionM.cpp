// The session manager agent (see KXLSessionM.h; the requests are in
// docs/agent-requests.md).
#include "KXLAgents/KXLSessionM.h"

#include "KXLAgents/KXLAgentIDs.h"
#include "KXLAgents/KXLManagerCall.h"
#include "KXLMessage/KXLElementIDs.h"

namespace KXL {

namespace {

// One session value: session_value with name and value.
int writeValue(KXLMessageIterator& it, const std::string& name,
               const KXLSession::ValueData& value) {
    // Returns at once on failure, because the seekParent below belongs to a child that was
    // entered.
    int result = it.newChild(elem::session_value);
    if (result != 0) {
        return result;
    }
    result = it.putValue(name, elem::name);
    if (result == 0) {
        result = it.putObj(value, elem::value);
    }
    // Runs after a failed write too, so that the iterator is back at the parent and the next value
    // becomes a sibling of this one, not its child.
    it.seekParent();
    return result;
}

// The session_values element must be there, but it may hold no session_value: that gives 0 and an
// empty map. After KXL_REQUEST_BAD_REPLY the map can hold the values read so far, so getValues
// passes a local one.
int readValues(const KXLMessageIterator& it, KXLSessionMBase::ValueMap& values) {
    if (it.seekChild(elem::session_values) != 0) {
        return KXL_REQUEST_BAD_REPLY;
    }
    int result = 0;
    if (it.seekChild(elem::session_value) == 0) {
        do {
            std::string name;
            // A value without a name has no key in the map and makes the whole reply bad.
            if (it.getValue(name, elem::name) != 0 || name.empty()) {
                result = KXL_REQUEST_BAD_REPLY;
                break;
            }
            // Read in place: a value is a message of its own, and every
            // copy of one is a deep copy. A repeated name keeps the last.
            auto [slot, fresh] = values.try_emplace(name);
            // With color, size, color in the reply, the third round finds the slot of the first.
            // It is reset so that a repeat without a value element does not keep the earlier data.
            if (!fresh) {
                slot->second = KXLSession::ValueData();
            }
            // A missing value element is no error and leaves the default ValueData; one that is
            // present but unreadable is.
            if (it.seekPresence(elem::value) == 0 && it.getObj(slot->second, elem::value) != 0) {
                result = KXL_REQUEST_BAD_REPLY;
                break;
            }
        } while (it.seekNext(elem::session_value) == 0);
        // The breaks above also land here, so the iterator leaves session_value on the failure
        // path as well.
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
    // Both outputs are needed even by a caller that wants one of them: a null in either ends the
    // call before a request is made. The same holds for loginAs and duplicateSession.
    if (sessionID == nullptr || token == nullptr) {
        return refuseArgument("login");
    }
    return runManagerCommand(
        requestAgent(), elem::login,
        [&](KXLMessageIterator& it) {
            int result = it.putObj(name, elem::auth_name);
            if (result == 0) {
                // Base64 turns any byte of the password into plain ASCII, so the receiver has to
                // decode it.
                result = it.putValueBase64(password, elem::password);
            }
            if (result == 0) {
                result = it.putValue(flags, elem::flags);
            }
            if (result == 0) {
                // Widened because an unsigned address can exceed a signed 32-bit int: 3232235521
                // is above 2147483647 and would turn negative.
                result = it.putValue(static_cast<long long>(address), elem::client_address);
            }
            return result;
        },
        makeSessionReader(AgentTarget::kSessionM, sessionID, token));
}

// Unlike login, it writes no password and no client address: the sid and the flags are its only
// arguments.
int KXLSessionMAgent::loginAs(std::string* sessionID, KXLToken* token, KXLSID sid, int flags) {
    if (sessionID == nullptr || token == nullptr) {
        return refuseArgument("loginAs");
    }
    return runManagerCommand(
        requestAgent(), elem::login_as,
        [&](KXLMessageIterator& it) {
            int result = it.putObj(sid, elem::sid);
            return result != 0 ? result : it.putValue(flags, elem::flags);
        },
        makeSessionReader(AgentTarget::kSessionM, sessionID, token));
}

int KXLSessionMAgent::duplicateSession(std::string* newSessionID, KXLToken* token,
                                       const std::string& sessionID, int flags) {
    if (newSessionID == nullptr || token == nullptr) {
        return refuseArgument("duplicateSession");
    }
    return runManagerCommand(
        requestAgent(), elem::duplicate_session,
        [&](KXLMessageIterator& it) {
            int result = it.putValue(sessionID, elem::session);
            return result != 0 ? result : it.putValue(flags, elem::flags);
        },
        makeSessionReader(AgentTarget::kSessionM, newSessionID, token));
}

// Success or failure is all there is to report, so no output needs a null check. sessionID is
// written as it stands, even when empty.
int KXLSessionMAgent::logout(const std::string& sessionID) {
    return runManagerCommand(
        requestAgent(), elem::logout,
        [&](KXLMessageIterator& it) { return it.putValue(sessionID, elem::session); },
        new KXLOKReader(false));
}

int KXLSessionMAgent::verify(const std::string& sessionID) {
    return runManagerCommand(
        requestAgent(), elem::verify,
        [&](KXLMessageIterator& it) { return it.putValue(sessionID, elem::session); },
        new KXLOKReader(false));
}

int KXLSessionMAgent::getValues(ValueMap* values, const std::string& sessionID,
                                const std::vector<std::string>& names) {
    if (values == nullptr) {
        return refuseArgument("getValues");
    }
    return runManagerCommand(
        requestAgent(), elem::get_values,
        [&](KXLMessageIterator& it) {
            int result = it.putValue(sessionID, elem::session);
            if (result == 0) {
                // An empty names list needs no branch of its own: it goes through the same writer.
                result = KXLWriterID(KXLWriterList(KXLStringWriter(), elem::name), elem::names)(
                    it, names);
            }
            return result;
        },
        makeManagerReader(AgentTarget::kSessionM, [values](const KXLMessageIterator& it) {
            // The reply is read into a local map and swapped in on success, so a bad reply leaves
            // the caller's map as it was and a good one replaces its old content. The lambda holds
            // a copy of the pointer, so the map must live until the reader has run.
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
        requestAgent(), elem::set_values,
        [&](KXLMessageIterator& it) {
            int result = it.putValue(sessionID, elem::session);
            if (result == 0) {
                result = it.newChild(elem::session_values);
                // The condition tests result before each round, so the first value that cannot be
                // written ends the loop and its code is returned.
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
