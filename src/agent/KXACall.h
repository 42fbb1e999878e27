// KXACall: how the program's own code exchanges messages with the agent.
//
// A small value object bound to an operator's KXCPSyncAccess, made for one
// operation and dropped after it. It sends a message, waits for the reply
// with a given message ID, and puts together a reply that the agent sends
// in chunks. Every send and every wait opens its own synchronous connection
// for the empty target (the agent the daemon is connected to):
//
//   sendMsg      stamps the version and posts a copy of the message;
//   exchangeMsg  sends (unless only a wait is asked for), then reads until
//                the reply with the message's ID comes. Messages for other
//                requests are kept in the access for whoever waits for them
//                next; our own request echoed back (type flag 0x1) and
//                progress reports (0x10) are skipped; an agent error
//                without an ID ends any wait;
//   recvMsg      the next message, whatever its ID.
//
// Chunked replies (type flag 0x100; 0x40 on the first chunk, 0x80 on the
// last, which may be the same chunk) carry data/<source>/block with the
// chunk's index (1651) and its bytes in Base64 (1307). The bytes go, chunk
// by chunk, into a private temporary file (KXL::TemporaryFile, unlinked at
// once, so nothing is left behind on any path); the whole is parsed from a
// read-only mapping of that file (KXL::KXLMemoryMappedFile). The result is a "packet" whose data holds an
// element named like the source with the children of the reassembled
// document's root. A reply of more than 1 GiB is refused; an error answer
// to the request that arrives among its chunks ends the reassembly and is
// the reply.
//
// Time limits: every read waits at most the access's time limit (or the
// call's own limit in seconds, when one is given), so a silent agent ends
// the call with -1 instead of hanging the worker.
//
// Results: 0 or -1; every failure is one error record on mainLog.
#pragma once

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "KXCPSyncAccess.h"
#include "KXLConnection/KXLAccessProvider.h"
#include "KXLCore/KXLGUID.h"

namespace KXL {
class KXLMessage;
}

class KXACall {
public:
    // The protocol version stamped on every message sent.
    static constexpr int kVersion = 40500;

    explicit KXACall(const KXCPSyncAccessSP& access);
    // The operator's own access when it keeps one (KXCPSyncAccessOwner),
    // otherwise a new access over the operator.
    explicit KXACall(const KXL::KXLOperatorSP& op);
    ~KXACall();

    KXACall(const KXACall&) = delete;
    KXACall& operator=(const KXACall&) = delete;

    // Sends a copy of message with id (empty: a new ID). The caller keeps
    // the message, which carries the ID used afterwards. 0 or -1.
    int sendMsg(KXL::KXLMessage* message, const std::string& id);
    // With a message: sends it, destroys it and waits for its reply. With
    // null: waits for the reply to id (empty id: the next message). On
    // success message holds the reply, which the caller destroys. When the
    // send fails the caller's message is untouched. timeout > 0: seconds
    // each read may wait, in place of the access's limit.
    int exchangeMsg(KXL::KXLMessage*& message, const std::string& id, int timeout = 0);
    int exchangeMsg(KXL::KXLMessage** message, const std::string& id, int timeout = 0);
    // The next message from the agent, a chunked reply reassembled.
    int recvMsg(KXL::KXLMessage*& message, int timeout = 0);
    int recvMsg(KXL::KXLMessage** message, int timeout = 0);

    const KXL::KXLEID& getEID() const { return m_eid; }
    const KXL::KXLAccessProviderSP& getAccessProvider() const { return m_access; }
    const KXCPSyncAccessSP& getSyncAccess() const { return m_syncAccess; }

    // Where the temporary files of chunked replies are made: $TMPDIR, else
    // "/tmp", unless set.
    static void setChunkDirectory(const std::string& directory);
    static std::string chunkDirectory();

private:
    KXL::KXLSyncConnectionSP openConnection(int timeout) const;

    KXL::KXLEID m_eid;
    KXL::KXLAccessProviderSP m_access;
    KXCPSyncAccessSP m_syncAccess;
};
