// The type flags of a message's packet header ("type"): what kind of packet
// it is and how it is to be served. Every layer that reads or writes the
// flags takes them from here.
//
// Chunked replies (KXLAgents/KXLChunkedReply.h) carry KXL_TYPE_CHUNK on each
// chunk, KXL_TYPE_FIRST_CHUNK also on the first and KXL_TYPE_LAST_CHUNK also
// on the last. KXL_TYPE_AGENT_DOWN is this daemon's own mark: the director
// sets it on a web request it dispatched while the agent link was down, and
// the serving operator then fails the request's agent calls at once.
// KXL_TYPE_LEAVING is a pooled worker's message to its pool alone (see
// KXLWorker.h); it never leaves the pool. KXL_TYPE_HANG_BOUND is this
// daemon's own mark too: a request that cannot wait for a hung agent (the
// log-in check) is answered with a time-out error as soon as the agent link's
// heartbeat finds the agent silent, while the link stays up; the link takes
// the mark off before the request goes to the agent.
#pragma once

namespace KXL {

enum KXLRequestTypeFlags : int {
    KXL_TYPE_REQUEST = 0x1,        // a request (never a reply)
    KXL_TYPE_WANTS_REPLY = 0x2,    // the sender waits for a reply
    KXL_TYPE_PROGRESS = 0x10,      // a progress report of a running request
    KXL_TYPE_EXCLUSIVE = 0x20,     // the `exclusive` option
    KXL_TYPE_FIRST_CHUNK = 0x40,   // the first chunk of a chunked reply
    KXL_TYPE_LAST_CHUNK = 0x80,    // the last chunk of a chunked reply
    KXL_TYPE_CHUNK = 0x100,        // one chunk of a chunked reply
    KXL_TYPE_STORE = 0x200,        // the `store` option
    KXL_TYPE_AGENT_DOWN = 0x400,   // dispatched while the agent link was down
    KXL_TYPE_LEAVING = 0x800,      // a pool's worker asks to be ended
    KXL_TYPE_HANG_BOUND = 0x1000,  // the wait ends when the agent falls silent
};

// Whether a message with these flags, sent for a request, is the request's
// last: a reply, or the last chunk of one. Progress reports, earlier chunks
// and copies flagged as requests come before it.
inline bool endsAnswer(int type) {
    if ((type & (KXL_TYPE_REQUEST | KXL_TYPE_PROGRESS)) != 0)
        return false;
    if ((type & KXL_TYPE_CHUNK) != 0)
        return (type & KXL_TYPE_LAST_CHUNK) != 0;
    return true;
}

}  // namespace KXL
