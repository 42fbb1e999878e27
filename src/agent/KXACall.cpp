// Agent calls: send, receive by message ID, chunked replies (see KXACall.h).
//
// File-local helpers:
//   Utility    reads from one synchronous connection and keeps what belongs
//              to other requests in the access;
//   Packet     the header view of one received message (its tests);
//   Multipart  the reassembly of one chunked reply through its temporary
//              file.
// The three receive loops (receiveNext, receiveReply, receiveChunks) own
// every message they read: each is returned, kept for its request, or
// destroyed.
#include "agent/KXACall.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include <libxml/tree.h>

#include "KXAXML/KXAXMLIterator.h"
#include "KXLAgents/KXLRequestTransport.h"
#include "KXLControl/KXLOperator.h"
#include "KXLCore/KXLMemoryMappedFile.h"
#include "KXLCore/KXLTemporaryFile.h"
#include "KXLCore/KXLWriteAll.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "KXLMessage/KXLReaders.h"
#include "KXLMessage/KXLTypeFlags.h"
#include "KXLCore/vLog.h"

namespace {

constexpr int kChunkIndex = KXL::elem::id;
constexpr int kChunkBytes = KXL::elem::data;
// The reassembled text is parsed in one piece: keep it well below what a
// parse takes (int lengths) and what a worker should hold.
constexpr std::size_t kMaxReplyBytes = std::size_t(1) << 30;

std::string& chunk_directory_setting() {
    static std::string directory;
    return directory;
}

// True when the iterator stands on an element (not on text or a comment).
bool on_element(const KXL::KXLMessageIterator& it) {
    const auto* xml = dynamic_cast<const KXAXMLIterator*>(&it);
    if (xml == nullptr)
        return !it.getName().empty();
    xmlNodePtr node = xml->getCurrentNode();
    return node != nullptr && node->type == XML_ELEMENT_NODE;
}

// Moves to the first child element; 0, or the failing move's code.
int seek_first_child_element(const KXL::KXLMessageIterator& it) {
    int r = it.seekChild();
    while (r == 0 && !on_element(it)) r = it.seekNext();
    return r;
}

// --- Utility -----------------------------------------------------------------------------

class Utility {
public:
    Utility(const KXL::KXLSyncConnectionSP& connection, KXCPSyncAccess* access,
            const KXL::KXLEID& eid)
        : m_access(access), m_eid(eid) {
        if (!connection || !connection->isConnected()) {
            KXCP_ERROR() << "Connection to KXAgent is not established." << std::endl;
            return;
        }
        m_connection = connection;
    }

    // The next message (the caller owns it); null, logged, when none comes.
    KXL::KXLMessage* read() {
        if (!m_connection)
            return nullptr;
        errno = 0;
        KXL::KXLMessage* message = m_connection->waitForMsg();
        if (message != nullptr)
            return message;
        if (errno != 0)
            KXCP_ERROR() << "Failed to read message from KXAgent: %m." << std::endl;
        else
            KXCP_ERROR() << "Failed to read message from KXAgent pipe." << std::endl;
        return nullptr;
    }

    // A message for another request: the next connection gets it.
    void keep(KXL::KXLMessage* message) {
        if (m_access == nullptr) {
            KXL::ifDestroy(message);
            return;
        }
        m_access->pushMessage(m_eid, message);
    }

private:
    KXL::KXLSyncConnectionSP m_connection;
    KXCPSyncAccess* m_access;
    KXL::KXLEID m_eid;
};

// --- Multipart ---------------------------------------------------------------------------

class Multipart {
public:
    Multipart();
    ~Multipart();

    Multipart(const Multipart&) = delete;
    Multipart& operator=(const Multipart&) = delete;

    // False when the temporary file could not be made (logged).
    bool ready() const { return m_fd >= 0; }

    // Takes the chunk at "block": its index (1651) and bytes (1307); 0 or -1.
    int append(const KXL::KXLMessageIterator& block);
    // The reassembled reply, made like the last chunk; null on failure.
    KXL::KXLMessage* get(const KXL::KXLMessage& last);

private:
    // The name of the first child element of the chunk's "data"; true on
    // failure (the name then stays empty).
    static bool source(const KXL::KXLMessage& message, std::string& name);
    // The message parsed from the bytes; true on failure.
    static bool planA(const char* bytes, std::size_t length, KXL::KXLMessage& dst);
    // packet/data/<source> holding the children of the parsed bytes' root;
    // true on failure.
    static bool planB(const std::string& source, const char* bytes, std::size_t length,
                      KXL::KXLMessage& dst);
    bool write(const std::string& bytes);

    int m_fd;
    int m_last;  // index of the last chunk taken
    std::size_t m_size;
    std::string m_name;  // set while the file still has a name to remove
};

Multipart::Multipart() : m_fd(-1), m_last(-1), m_size(0) {
    std::string path;
    if (KXL::TemporaryFile::generateTmpName(path, m_fd, "kxacall.", KXACall::chunkDirectory()) !=
        0) {
        KXCP_FAILED("mkstemp");
        return;
    }
    // Only the descriptor is needed: without a name the file cannot be
    // reached by anyone else and goes away with the descriptor, whatever
    // becomes of this process.
    if (::unlink(path.c_str()) != 0) {
        KXCP_FAILED("unlink");
        m_name = path;
    }
}

Multipart::~Multipart() {
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_name.empty() && ::unlink(m_name.c_str()) != 0)
        KXCP_FAILED("unlink");
}

bool Multipart::write(const std::string& bytes) {
    return KXL::writeAll(m_fd, bytes) == 0;
}

int Multipart::append(const KXL::KXLMessageIterator& block) {
    int index = 0;
    int r = block.getValue(index, kChunkIndex);
    if (r != 0) {
        KXCP_FAILURE("_src.getValue") << " return code is " << r << std::endl;
        return -1;
    }
    if (++m_last != index) {
        KXCP_ERROR() << "Unexpected chunk index " << index << std::endl;
        return -1;
    }
    std::string bytes;
    r = block.getValueBase64(bytes, kChunkBytes);
    if (r != 0) {
        KXCP_FAILURE("_src.getValueBase64") << " return code is " << r << std::endl;
        return -1;
    }
    if (bytes.size() > kMaxReplyBytes - m_size) {
        KXCP_ERROR() << "chunked reply exceeds " << kMaxReplyBytes << " bytes." << std::endl;
        return -1;
    }
    if (!write(bytes)) {
        KXCP_FAILED("o.write");
        return -1;
    }
    m_size += bytes.size();
    return 0;
}

bool Multipart::source(const KXL::KXLMessage& message, std::string& name) {
    KXL::KXLIteratorPtr p(message.newIterator());
    if (!p)
        return true;
    int r = p->seek("data");
    if (r != 0) {
        KXCP_FAILURE("p->seek") << " return code is " << r << std::endl;
        return true;
    }
    r = seek_first_child_element(*p);
    if (r != 0) {
        KXCP_FAILURE("p->firstChild") << " return code is " << r << std::endl;
        return true;
    }
    name = p->getName();
    return false;
}

bool Multipart::planA(const char* bytes, std::size_t length, KXL::KXLMessage& dst) {
    int r = dst.parseBuffer(bytes, static_cast<int>(length));
    if (r != 0) {
        KXCP_FAILURE("_dst.init") << " return code is " << r << std::endl;
        return true;
    }
    return false;
}

bool Multipart::planB(const std::string& source, const char* bytes, std::size_t length,
                      KXL::KXLMessage& dst) {
    int r = dst.create("packet");
    if (r != 0) {
        KXCP_FAILURE("_dst.create") << " return code is " << r << std::endl;
        return true;
    }
    KXL::KXLIteratorPtr p(dst.newIterator());
    if (!p) {
        KXCP_FAILURE("_dst.newIterator") << std::endl;
        return true;
    }
    for (const std::string& step : {std::string("data"), source}) {
        r = p->newChild(step);
        if (r != 0) {
            KXCP_FAILURE("p->newChild") << " return code is " << r << std::endl;
            return true;
        }
    }
    KXL::auto_destroy<KXL::KXLMessage> whole(dst.newMessage());
    if (!whole) {
        KXCP_FAILED("_dst.newMessage");
        return true;
    }
    if (planA(bytes, length, *whole))
        return true;
    KXL::KXLIteratorPtr x(whole->newIterator());
    if (!x) {
        KXCP_FAILURE("x->newIterator") << std::endl;
        return true;
    }
    // Every child node of the reassembled root, in document order; a root
    // without children gives an empty source element.
    auto copy = [](const KXL::KXLMessageIterator& from, KXL::KXLMessageIterator& to) {
        return to.copyToChild(&from);
    };
    r = x->getObject(*p, KXL::makeReaderListAll(copy, KXL::KXL_READER_OPTIONAL), 0);
    if (r != 0) {
        KXCP_FAILURE("x->getObject") << " return code is " << r << std::endl;
        return true;
    }
    return false;
}

KXL::KXLMessage* Multipart::get(const KXL::KXLMessage& last) {
    KXL::KXLMemoryMappedFile f;
    if (f.map(m_fd, 0) != 0) {
        KXCP_FAILED("f.map");
        return nullptr;
    }
    const char* bytes = f.data();

    KXL::auto_destroy<KXL::KXLMessage> dst(last.newMessage());
    if (!dst) {
        KXCP_FAILED("_prototype.newMessage");
        return nullptr;
    }
    std::string name;
    source(last, name);
    bool failed = name.empty() ? planA(bytes, f.size(), *dst) : planB(name, bytes, f.size(), *dst);
    return failed ? nullptr : dst.release();
}

// --- Packet ------------------------------------------------------------------------------

class Packet {
public:
    explicit Packet(KXL::KXLMessage* message) : m_type(0), m_message(message) {
        message->getType(m_type);
        message->getID(m_id);
    }

    // An agent error that names no request.
    bool error() const { return m_id.empty() && KXL::isErrorReply(*m_message); }
    bool matches(const std::string& awaited) const { return !m_id.empty() && m_id == awaited; }
    bool chunk() const { return (m_type & KXL::KXL_TYPE_CHUNK) != 0; }
    bool firstChunk() const { return (m_type & KXL::KXL_TYPE_FIRST_CHUNK) != 0; }
    bool lastChunk() const { return (m_type & KXL::KXL_TYPE_LAST_CHUNK) != 0; }
    bool request() const { return (m_type & KXL::KXL_TYPE_REQUEST) != 0; }
    // A progress report of the running request, not its answer.
    bool progress() const { return (m_type & KXL::KXL_TYPE_PROGRESS) != 0 && !chunk(); }
    const std::string& id() const { return m_id; }

    // A reassembly begun with this first chunk; *complete when it was the
    // last one too. Null on failure (logged).
    std::unique_ptr<Multipart> get(bool* complete) const;
    // Appends this chunk: -1 on failure, 0, or KXL::KXL_TYPE_LAST_CHUNK for the last.
    int append(Multipart& multipart) const;

private:
    int m_type;
    std::string m_id;
    KXL::KXLMessage* m_message;  // not owned
};

std::unique_ptr<Multipart> Packet::get(bool* complete) const {
    *complete = false;
    if (!firstChunk()) {
        KXCP_ERROR() << "KXAgent protocol is broken." << std::endl;
        return nullptr;
    }
    auto multipart = std::make_unique<Multipart>();
    if (!multipart->ready())
        return nullptr;
    int r = append(*multipart);
    if (r < 0)
        return nullptr;
    *complete = r == KXL::KXL_TYPE_LAST_CHUNK;
    return multipart;
}

int Packet::append(Multipart& multipart) const {
    if (!chunk()) {
        KXCP_ERROR() << "KXAgent protocol is broken." << std::endl;
        return -1;
    }
    KXL::KXLIteratorPtr it(m_message->newIterator());
    if (!it || it->seek("data") != 0 || seek_first_child_element(*it) != 0 ||
        it->seekChild("block") != 0) {
        KXCP_ERROR() << "Invalid chunk format." << std::endl;
        return -1;
    }
    if (multipart.append(*it) != 0)
        return -1;
    return lastChunk() ? KXL::KXL_TYPE_LAST_CHUNK : 0;
}

// --- receive loops -----------------------------------------------------------------------

// The rest of a chunked reply whose first chunk is `first` (taken).
KXL::KXLMessage* receiveChunks(Utility& utility, KXL::KXLMessage* first) {
    KXL::auto_destroy<KXL::KXLMessage> head(first);
    Packet packet(first);
    bool complete = false;
    std::unique_ptr<Multipart> multipart = packet.get(&complete);
    if (!multipart)
        return nullptr;
    if (complete)
        return multipart->get(*first);
    const std::string id = packet.id();
    for (;;) {
        KXL::auto_destroy<KXL::KXLMessage> message(utility.read());
        if (!message)
            return nullptr;
        Packet next(message.get());
        if (next.error())
            return message.release();
        if (!next.matches(id)) {
            utility.keep(message.release());
            continue;
        }
        if (!next.chunk()) {
            if (next.request() || next.progress())
                continue;  // our own request echoed back, or a progress report
            if (KXL::isErrorReply(*message))
                return message.release();  // the request failed after all
        }
        int r = next.append(*multipart);
        if (r < 0)
            return nullptr;
        if (r == KXL::KXL_TYPE_LAST_CHUNK)
            return multipart->get(*message);
    }
}

// The next message, whatever its ID.
KXL::KXLMessage* receiveNext(Utility& utility) {
    KXL::KXLMessage* message = utility.read();
    if (message == nullptr)
        return nullptr;
    Packet packet(message);
    if (packet.error() || !packet.chunk())
        return message;
    return receiveChunks(utility, message);
}

// The reply to `awaited` (not empty).
KXL::KXLMessage* receiveReply(Utility& utility, const std::string& awaited) {
    for (;;) {
        KXL::KXLMessage* message = utility.read();
        if (message == nullptr)
            return nullptr;
        Packet packet(message);
        if (packet.error())
            return message;
        if (!packet.matches(awaited)) {
            utility.keep(message);
            continue;
        }
        if (packet.chunk())
            return receiveChunks(utility, message);
        if (!packet.request() && !packet.progress())
            return message;
        message->destroy();
    }
}

}  // namespace

// --- KXACall -----------------------------------------------------------------------------

KXACall::KXACall(const KXCPSyncAccessSP& access)
    : m_eid(), m_access(access), m_syncAccess(access) {}

KXACall::KXACall(const KXL::KXLOperatorSP& op) : m_eid() {
    KXCPSyncAccessSP access;
    if (const auto* owner = dynamic_cast<const KXCPSyncAccessOwner*>(op.get()))
        access = owner->getSyncAccess();
    if (!access)
        access = new KXCPSyncAccess(op);
    m_access = access;
    m_syncAccess = access;
}

KXACall::~KXACall() = default;

void KXACall::setChunkDirectory(const std::string& directory) {
    chunk_directory_setting() = directory;
}

std::string KXACall::chunkDirectory() {
    if (!chunk_directory_setting().empty())
        return chunk_directory_setting();
    return KXL::TemporaryFile::directory();
}

KXL::KXLSyncConnectionSP KXACall::openConnection(int timeout) const {
    if (!m_syncAccess)
        return KXL::KXLSyncConnectionSP();
    KXL::KXLSyncConnectionSP connection = m_syncAccess->getSyncConnection(m_eid, std::string());
    auto* own = dynamic_cast<KXCPSyncConnection*>(connection.get());
    if (timeout > 0 && own != nullptr)
        own->setTimeLimit(std::chrono::seconds(timeout));
    return connection;
}

int KXACall::sendMsg(KXL::KXLMessage* message, const std::string& id) {
    if (message == nullptr) {
        KXCP_ERROR() << "no message to send." << std::endl;
        return -1;
    }
    std::string messageID = id.empty() ? KXL::generateID() : id;
    KXL::KXLSyncConnectionSP connection = openConnection(0);
    if (!connection || !connection->isConnected()) {
        KXCP_ERROR() << "Connection to KXAgent is not established." << std::endl;
        return -1;
    }
    if (message->setVersion(kVersion) != 0)
        return -1;
    errno = 0;
    if (connection->post(message->copy(false), messageID) != 0) {
        if (errno != 0)
            KXCP_ERROR() << "Failed to write message to KXAgent: %m." << std::endl;
        else
            KXCP_ERROR() << "Failed to pipe KXAgent message" << std::endl;
        return -1;
    }
    message->setID(messageID);
    return 0;
}

int KXACall::exchangeMsg(KXL::KXLMessage*& message, const std::string& id, int timeout) {
    std::string awaited = id;
    if (message != nullptr) {
        if (sendMsg(message, id) != 0)
            return -1;
        awaited.clear();
        message->getID(awaited);
        message->destroy();
        message = nullptr;
    }
    if (awaited.empty())
        return recvMsg(message, timeout);
    Utility utility(openConnection(timeout), m_syncAccess.get(), m_eid);
    message = receiveReply(utility, awaited);
    return message != nullptr ? 0 : -1;
}

int KXACall::exchangeMsg(KXL::KXLMessage** message, const std::string& id, int timeout) {
    if (message == nullptr) {
        KXCP_ERROR() << "no place for the reply." << std::endl;
        return -1;
    }
    return exchangeMsg(*message, id, timeout);
}

int KXACall::recvMsg(KXL::KXLMessage*& message, int timeout) {
    Utility utility(openConnection(timeout), m_syncAccess.get(), m_eid);
    message = receiveNext(utility);
    return message != nullptr ? 0 : -1;
}

int KXACall::recvMsg(KXL::KXLMessage** message, int timeout) {
    if (message == nullptr) {
        KXCP_ERROR() << "no place for the message." << std::endl;
        return -1;
    }
    return recvMsg(*message, timeout);
}
