// Reassembly of a reply that the agent sends in chunks.
//
// A large answer comes as several messages with the request's ID, each with
// the type flag KXL_TYPE_CHUNK, the first also with KXL_TYPE_FIRST_CHUNK and
// the last with KXL_TYPE_LAST_CHUNK (KXLMessage/KXLTypeFlags.h).
// A chunk's body is data/<source>/block, where "block" holds the chunk's
// index (element 1651, counting from 0) and its bytes in Base64 (element
// 1307). The bytes of all chunks, in order, are one XML document: the source
// element's content. The assembled reply is a "packet" whose data holds an
// element named like the source with the children of that document's root,
// so readers see the answer as if it had come in one message.
//
// The request agents keep the bytes in memory (up to kMaxBytes): their
// replies are records, not file transfers.
#pragma once

#include <cstddef>
#include <string>

namespace KXL {

class KXLMessage;

class KXLChunkedReply {
public:
    static constexpr std::size_t kMaxBytes = 256u << 20;

    enum Result : int {
        FAILED = -1,   // the chunk breaks the sequence (error() says how)
        MORE = 0,      // taken; further chunks must follow
        COMPLETE = 1,  // the last chunk: release() gives the reply
    };

    KXLChunkedReply() = default;
    KXLChunkedReply(const KXLChunkedReply&) = delete;
    KXLChunkedReply& operator=(const KXLChunkedReply&) = delete;
    ~KXLChunkedReply();

    // Takes the next chunk (the message stays the caller's).
    int add(const KXLMessage& chunk);
    // The assembled reply after COMPLETE (the caller owns it); null before.
    KXLMessage* release();
    // Why the last add failed.
    const std::string& error() const { return m_error; }
    // True once the first chunk was taken.
    bool started() const { return m_next > 0; }

private:
    int fail(const std::string& text);
    KXLMessage* assemble();

    std::string m_source;
    std::string m_bytes;
    int m_next = 0;
    bool m_failed = false;
    KXLMessage* m_reply = nullptr;
    std::string m_error;
};

}  // namespace KXL
