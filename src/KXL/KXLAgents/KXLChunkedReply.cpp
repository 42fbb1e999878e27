// Reassembly of a chunked reply (see KXLChunkedReply.h).
#include "KXLAgents/KXLChunkedReply.h"

#include <memory>

#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLTypeFlags.h"
#include "KXLCore/vLog.h"

namespace KXL {

namespace {

// Joins the Base64 blocks of consecutive chunks into one byte string and, at the last chunk,
// parses it and copies its root's children into a new packet. add() checks a chunk and appends its
// bytes, assemble() builds the packet and release() hands it over. A failure sticks: after one,
// every further add() fails too.
constexpr const char* kBlock = "block";

}  // namespace

KXLChunkedReply::~KXLChunkedReply() {
    ifDestroy(m_reply);
}

int KXLChunkedReply::fail(const std::string& text) {
    m_failed = true;
    m_error = text;
    KXCP_ERROR() << text << std::endl;
    return FAILED;
}

int KXLChunkedReply::add(const KXLMessage& chunk) {
    if (m_failed || m_reply != nullptr) {
        return fail("KXAgent protocol is broken.");
    }
    int flags = 0;
    if (chunk.getType(flags) != 0 || (flags & KXL_TYPE_CHUNK) == 0) {
        return fail("KXAgent protocol is broken.");
    }
    // The first-chunk flag is demanded only while nothing has been taken; after that the index
    // check keeps the order.
    if (m_next == 0 && (flags & KXL_TYPE_FIRST_CHUNK) == 0) {
        return fail("KXAgent protocol is broken.");
    }

    KXLIteratorPtr it(chunk.newIterator());
    if (!it || it->seek(elem::data) != 0) {
        return fail("Invalid chunk format.");
    }
    // The source is the child of data that holds the block.
    if (it->seekChild() != 0) {
        return fail("Invalid chunk format.");
    }
    while (it->seekPresence(kBlock) != 0) {
        if (it->seekNext() != 0) {
            return fail("Invalid chunk format.");
        }
    }
    // The name must be read before the iterator descends into the block; it later names the
    // element under data in the packet.
    std::string source = it->getName();
    if (it->seekChild(kBlock) != 0) {
        return fail("Invalid chunk format.");
    }

    int index = -1;
    if (it->getValue(index, elem::id) != 0) {
        return fail("Chunk without an index.");
    }
    // With chunks 0 and 1 taken m_next is 2, so a repeated 1 or an early 3 fails here.
    if (index != m_next) {
        return fail("Unexpected chunk index " + std::to_string(index));
    }
    std::string bytes;
    if (it->getValueBase64(bytes, elem::data) != 0) {
        return fail("Chunk without readable data.");
    }
    // Checked before appending. A total of exactly 268435456 bytes still passes, and the bound
    // keeps the size within the int that assemble() casts it to.
    if (m_bytes.size() + bytes.size() > kMaxBytes) {
        return fail("Chunked reply is too large.");
    }

    if (m_next == 0) {
        m_source = source;
    }
    m_bytes += bytes;
    ++m_next;
    // A chunk carrying both the first and the last flag completes the reply in a single call.
    if ((flags & KXL_TYPE_LAST_CHUNK) == 0) {
        return MORE;
    }
    m_reply = assemble();
    if (m_reply == nullptr) {
        return fail("Chunked reply cannot be parsed.");
    }
    return COMPLETE;
}

KXLMessage* KXLChunkedReply::assemble() {
    KXLMsgFactorySP factory = KXLMessage::getFactory();
    if (!factory) {
        return nullptr;
    }
    auto_destroy<KXLMessage> document(factory->createNew());
    if (!document || m_bytes.empty() ||
        document->parseBuffer(m_bytes.data(), static_cast<int>(m_bytes.size())) != 0) {
        return nullptr;
    }
    auto_destroy<KXLMessage> reply(factory->createNew());
    if (!reply || reply->create("packet") != 0) {
        return nullptr;
    }
    KXLIteratorPtr to(reply->newIterator());
    KXLIteratorPtr from(document->newIterator());
    if (!to || !from || to->newChild(elem::data) != 0 || to->newChild(m_source) != 0) {
        return nullptr;
    }
    // A root without children is no error: the source element then stays empty.
    if (from->seekChild() == 0) {
        do {
            if (to->copyToChild(from.get()) != 0) {
                return nullptr;
            }
        } while (from->seekNext() == 0);
    }
    return reply.release();
}

// Clears the member so that the destructor does not free what the caller now owns; a second call
// gives null.
KXLMessage* KXLChunkedReply::release() {
    KXLMessage* reply = m_reply;
    m_reply = nullptr;
    return reply;
}

}  // namespace KXL
