// The common form of a manager operation: one command, its parameters, and
// a reader for the reply.
//
//   return runManagerCommand(requestAgent(), elem::get_sid,
//       [&](KXLMessageIterator& it) { return it.putObj(name, elem::auth_name); },
//       makeRecordReader(AgentTarget::kAuthM, sid, elem::sid));
//
// A manager's reply holds its results in an element named like the manager
// below the data part (data/<target>/...); makeManagerReader positions its
// function there, and makeRecordReader, makeListReader and makeSessionReader
// cover the common reply shapes. Replies that carry no result hold the ok mark (data/ok)
// and are read with KXLOKReader. A reader function fills its outputs only
// when the whole reply could be read, so a failed call leaves them as they
// were; it answers KXL_REQUEST_BAD_REPLY for a reply it cannot read.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KXLAgents/KXLAgentIDs.h"
#include "KXLAgents/KXLLastError.h"
#include "KXLAgents/KXLRequestAgent.h"
#include "KXLCore/KXLToken.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "KXLMessage/KXLMsgReader.h"
#include "KXLMessage/KXLReaders.h"
#include "KXLMessage/KXLElementIDs.h"

namespace KXL {

template <class F>
class KXLManagerReplyReader : public KXLMsgReader {
public:
    KXLManagerReplyReader(const char* group, F fn) : m_group(group), m_fn(std::move(fn)) {}

    // `it` stands on the reply's data element.
    int read(const KXLMessageIterator& it) override {
        if (it.seekChild(m_group) != 0) {
            return KXL_REQUEST_BAD_REPLY;
        }
        int result = m_fn(it);
        it.seekParent();
        return result;
    }

private:
    std::string m_group;
    F m_fn;
};

template <class F>
KXLMsgReader* makeManagerReader(const char* group, F fn) {
    return new KXLManagerReplyReader<F>(group, std::move(fn));
}

// The reader of a reply that carries one record (`T` with a nested Reader)
// at `id` below the manager's element: *out gets it.
template <class T, class ID>
KXLMsgReader* makeRecordReader(const char* group, T* out, const ID& id) {
    return makeManagerReader(group, [out, id](const KXLMessageIterator& it) {
        T found;
        if (it.getObj(found, id) != 0) {
            return static_cast<int>(KXL_REQUEST_BAD_REPLY);
        }
        *out = found;
        return 0;
    });
}

// The reader of a reply that lists records of `id` below the manager's
// element (none is an empty list): *out is replaced.
template <class T, class Reader, class ID>
KXLMsgReader* makeListReader(const char* group, std::vector<T>* out, Reader reader, const ID& id) {
    return makeManagerReader(group, [out, reader, id](const KXLMessageIterator& it) {
        std::vector<T> found;
        if (KXLReaderList(reader, id, KXL_READER_OPTIONAL)(it, found) != 0) {
            return static_cast<int>(KXL_REQUEST_BAD_REPLY);
        }
        out->swap(found);
        return 0;
    });
}

// The reader of a reply that opens an agent session: a non-empty session
// ID and the session's token.
inline KXLMsgReader* makeSessionReader(const char* group, std::string* sessionID, KXLToken* token) {
    return makeManagerReader(group, [sessionID, token](const KXLMessageIterator& it) {
        std::string id;
        KXLToken found;
        if (it.getValue(id, elem::session) != 0 || id.empty() ||
            it.getObj(found, elem::token) != 0) {
            return static_cast<int>(KXL_REQUEST_BAD_REPLY);
        }
        *sessionID = id;
        *token = found;
        return 0;
    });
}

// -1 with the last error "invalid argument to <operation>".
inline int refuseArgument(const char* operation) {
    setLastErrorData(KXL_REQUEST_NOT_SENT, std::string("invalid argument to ") + operation);
    return KXL_REQUEST_NOT_SENT;
}

// Begins command `commandID` (flags 0), writes its parameters with
// write(iterator) and ends it with the reader (taken over; null: no answer
// is read). 0 or the failure code (KXLLastError.h).
template <class Write>
int runManagerCommand(KXLRequestAgent& agent, int commandID, Write write, KXLMsgReader* reader) {
    std::unique_ptr<KXLMsgReader> owned(reader);
    KXLIteratorPtr it(agent.beginCommand(commandID, KXL_COMMAND_PLAIN));
    if (!it) {
        return KXL_REQUEST_NOT_SENT;
    }
    if (write(*it) != 0) {
        agent.abandonRequest();
        setLastErrorData(KXL_REQUEST_NOT_SENT, "cannot write the request to " + agent.getTarget());
        return KXL_REQUEST_NOT_SENT;
    }
    return owned ? agent.endCommandWithAnswer(owned.release()) : agent.endCommand();
}

}  // namespace KXL
