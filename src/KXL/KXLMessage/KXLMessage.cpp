// The format-independent part of KXLMessage (routing data, copies, replies,
// readable text) and the message vocabulary with its default protocol.
//
// Everything here is written against the virtual interface only, so that
// any registered format gets it; a format overrides what it can do better
// (KXAXML shares trees in copy(false), for example).
#include "KXLMessage/KXLMessage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/rand.h>

#include "KXLCore/KXLRoomCache.h"
#include "KXLMessage/KXLMessageIterator.h"

namespace KXL {

namespace {

struct FreeDeleter {
    // The text buffers come from serialize(), whose contract is a malloc'ed block, so they must go
    // back through free() and not delete[].
    void operator()(char* p) const { std::free(p); }
};
typedef std::unique_ptr<char, FreeDeleter> MallocText;

bool has_space(const std::string& text) {
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            return true;
    }
    return false;
}

// Splits at single spaces and drops empty pieces, so stray spaces never yield an empty name. For
// "a  b": "a" is taken and pos becomes 2; the next space is at 2, so end equals pos and nothing is
// added; pos 3 then yields "b".
std::vector<std::string> split_targets(const std::string& text) {
    std::vector<std::string> out;
    std::string::size_type pos = 0;
    while (pos < text.size()) {
        std::string::size_type end = text.find(' ', pos);
        if (end == std::string::npos)
            end = text.size();
        if (end > pos)
            out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Puts `indent` after every line break of the text except a final one.
std::string indent_lines(const std::string& text, const std::string& indent) {
    if (indent.empty())
        return text;
    std::string out;
    out.reserve(text.size());
    for (std::string::size_type i = 0; i < text.size(); ++i) {
        out += text[i];
        // With a two-space indent, "a\nb\n" becomes "a\n  b\n": the last break has nothing after
        // it, so no dangling indent is left.
        if (text[i] == '\n' && i + 1 < text.size())
            out += indent;
    }
    return out;
}

// A function-local static is built on first use, so static initialisers of other units may already
// read or set the default. Both setDefaultProtocol forms write through the returned reference.
std::string& default_protocol_name() {
    static std::string name = "KXAXML";
    return name;
}

}  // namespace

std::string generateID() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // No entropy source: fall back to a process-unique counter.
        static unsigned long long counter = 0;
        unsigned long long n = ++counter;
        std::memset(bytes, 0, sizeof bytes);
        std::memcpy(bytes, &n, sizeof n);
    }
    // Each snprintf writes two digits and a NUL that the next one overwrites; the last NUL lands
    // at index 32, hence 33 bytes.
    char text[33];
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return std::string(text, 32);
}

KXLMessage::~KXLMessage() = default;

// Default for formats without frame handling of their own: parse the text, then give the room
// back. The order matters, because the text may lie inside the room.
int KXLMessage::parseFrame(const char* text, std::size_t, char* room, std::size_t, std::size_t) {
    const int rc = parse(text);
    KXLRoomCache::release(room);
    return rc;
}

// Works only for objects made with new; the caller must not touch the message afterwards.
void KXLMessage::destroy() {
    delete this;
}

int KXLMessage::serialize(char*, unsigned*, const KXLMessageIterator*) const {
    return -1;
}

// Takes the subtree's text from the iterator, or the whole message's without one. The const_cast
// is needed because the allocating serialize() is not const. The version is ignored here.
std::string KXLMessage::toText(const KXLMessageIterator* from, const std::string& indent,
                               int) const {
    char* raw = nullptr;
    int length = 0;
    int rc;
    if (from != nullptr)
        rc = from->serializeFromChild(&raw, &length);
    else
        rc = const_cast<KXLMessage*>(this)->serialize(&raw, &length);
    // Owned before the result is checked, so a buffer left by a failed call is freed as well.
    MallocText text(raw);
    if (rc != 0 || raw == nullptr)
        return std::string();
    // The wire form's final NUL is not part of the text.
    std::string out(raw, std::strlen(raw));
    return indent_lines(out, indent);
}

// Serialises before opening the file, so a message that cannot be serialised leaves an existing
// file untouched.
int KXLMessage::toTextFile(const std::string& path) const {
    char* raw = nullptr;
    int length = 0;
    if (const_cast<KXLMessage*>(this)->serialize(&raw, &length) != 0 || raw == nullptr)
        return -1;
    MallocText text(raw);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return -1;
    std::size_t size = std::strlen(raw);
    bool ok = std::fwrite(raw, 1, size, f) == size;
    // Ends the file with a line break unless the text already has one; an empty text gets none.
    if (size > 0 && raw[size - 1] != '\n')
        ok = std::fputc('\n', f) != EOF && ok;
    // fclose stands left of && so that the file is closed even after a failed write. Its result
    // counts too, since buffered data may only reach the disk here.
    ok = std::fclose(f) == 0 && ok;
    return ok ? 0 : -1;
}

// Both branches pass an explicit length, so the text needs no final NUL.
int KXLMessage::fromText(const std::string& text, KXLMessageIterator* at) {
    if (at == nullptr)
        return parseBuffer(text.data(), static_cast<int>(text.size()));
    return at->deserializeToChild(text.data(), static_cast<int>(text.size()));
}

KXLMessage* KXLMessage::copy(bool) const {
    // Generic copy through the wire form: always a tree of its own.
    char* raw = nullptr;
    int length = 0;
    if (const_cast<KXLMessage*>(this)->serialize(&raw, &length) != 0 || raw == nullptr)
        return nullptr;
    MallocText text(raw);
    KXLMessage* out = newMessage();
    if (out == nullptr)
        return nullptr;
    // The length still counts the final NUL of the wire form, so parseBuffer receives it as part
    // of its input.
    if (out->parseBuffer(raw, length) != 0) {
        out->destroy();
        return nullptr;
    }
    return out;
}

// Nothing to do, since the generic copy() never shares a tree. A format whose copy(false) shares
// one must override this and multiReference() along with it.
int KXLMessage::hardcopy() {
    return 0;
}

bool KXLMessage::multiReference() const {
    return false;
}

// The read's result is dropped on purpose: when the attribute is missing, the value stays empty,
// which is the documented answer.
std::string KXLMessage::getOrigin() const {
    std::string value;
    getHeaderText(KXL_ATTR_ORIGIN, value);
    return value;
}

int KXLMessage::setOrigin(const std::string& origin) {
    return setHeaderText(KXL_ATTR_ORIGIN, origin);
}

std::string KXLMessage::getTarget() const {
    std::vector<std::string> targets = getTargets();
    return targets.empty() ? std::string() : targets.front();
}

std::vector<std::string> KXLMessage::getTargets() const {
    std::string value;
    if (getHeaderText(KXL_ATTR_TARGET, value) != 0)
        return std::vector<std::string>();
    return split_targets(value);
}

// White space is refused because getTargets() would split such a name into several receivers. An
// empty name passes and stores an empty text, which reads back as no targets.
int KXLMessage::setTarget(const std::string& target) {
    if (has_space(target))
        return -1;
    return setHeaderText(KXL_ATTR_TARGET, target);
}

// Reads the list, appends and writes it back: "a" plus "b" is stored as "a b". Duplicates are not
// filtered, so adding "a" twice makes getTargets() return it twice.
int KXLMessage::addTarget(const std::string& target) {
    if (target.empty() || has_space(target))
        return -1;
    std::string value;
    getHeaderText(KXL_ATTR_TARGET, value);
    if (!value.empty())
        value += ' ';
    value += target;
    return setHeaderText(KXL_ATTR_TARGET, value);
}

std::string KXLMessage::getSession() const {
    std::string value;
    getHeaderText(KXL_ATTR_SESSION, value);
    return value;
}

int KXLMessage::setSession(const std::string& session) {
    return setHeaderText(KXL_ATTR_SESSION, session);
}

std::string KXLMessage::getSessionID() const {
    std::string value;
    getHeaderText(KXL_ATTR_SESSION_ID, value);
    return value;
}

int KXLMessage::setSessionID(const std::string& sessionID) {
    return setHeaderText(KXL_ATTR_SESSION_ID, sessionID);
}

// Every step is chained through ok: after the first failure the remaining setters are skipped, and
// one exit destroys the half-built reply. The caller owns the result.
KXLMessage* KXLMessage::genReply(const std::string& sender) const {
    KXLMessage* reply = newMessage();
    if (reply == nullptr)
        return nullptr;
    std::string id;
    getID(id);
    std::string session;
    std::string sessionID;
    // create() must come first, because newMessage() gives a message without a tree and the
    // setters write root attributes.
    bool ok = reply->create("packet") == 0 && reply->setID(id) == 0 &&
              reply->setVersion(KXL_PROTOCOL_VERSION) == 0 && reply->setType(0) == 0 &&
              reply->setOrigin(sender) == 0;
    std::string origin = getOrigin();
    if (ok && !origin.empty())
        ok = reply->setTarget(origin) == 0;
    // Session and session ID are set only when this message has them, so a missing attribute stays
    // missing in the reply instead of becoming an empty one.
    if (ok && getHeaderText(KXL_ATTR_SESSION, session) == 0)
        ok = reply->setSession(session) == 0;
    if (ok && getHeaderText(KXL_ATTR_SESSION_ID, sessionID) == 0)
        ok = reply->setSessionID(sessionID) == 0;
    if (ok) {
        // The inner block ends the iterator before the reply can be destroyed below; an iterator
        // must not outlive its message.
        KXLIteratorPtr it(reply->newIterator());
        ok = it && it->newChild("data") == 0;
    }
    if (!ok) {
        reply->destroy();
        return nullptr;
    }
    return reply;
}

// Looks the name up on each call, so a changed default takes effect at once.
KXLMsgFactorySP KXLMessage::getFactory() {
    return KXLMsgFactory::find(default_protocol_name());
}

// --- factories and the vocabulary ------------------------------------------------

KXLMsgFactory::~KXLMsgFactory() = default;

KXLMessage* KXLMsgFactory::newMessage(const char* buffer, int length) {
    if (buffer == nullptr || length <= 0)
        return nullptr;
    KXLMessage* message = createNew();
    if (message == nullptr)
        return nullptr;
    int rc;
    // parse() stops at the first NUL, so it is used only when that NUL is the last byte. "<a/>"
    // plus NUL has length 5 and its first NUL at index 4, so it goes to parse(). Two such messages
    // in one buffer have a NUL before the end and go to parseBuffer(), which is bound by the
    // length.
    if (buffer[length - 1] == '\0' && std::memchr(buffer, '\0', length) == buffer + length - 1)
        rc = message->parse(buffer);  // one complete wire message: lazy parse
    else
        rc = message->parseBuffer(buffer, length);
    if (rc != 0) {
        message->destroy();
        return nullptr;
    }
    return message;
}

// The room changes hands here. It is released directly only when no message could be made; once
// parseFrame() is called, the room belongs to the message even on failure, and releasing it again
// would be a double release.
KXLMessage* KXLMsgFactory::newFrameMessage(const char* text, std::size_t length, char* room,
                                           std::size_t capacity, std::string* why,
                                           std::size_t nodeBound) {
    KXLMessage* message = createNew();
    if (message == nullptr) {
        KXLRoomCache::release(room);
        return nullptr;
    }
    if (message->parseFrame(text, length, room, capacity, nodeBound) != 0) {
        // The reason lives in the message, so it must be copied out before destroy().
        if (why != nullptr)
            *why = message->parseError();
        message->destroy();
        return nullptr;
    }
    return message;
}

// The name is replaced only after the lookup succeeds, so a failed call leaves the previous
// default in force.
int KXLMsgFactory::setDefaultProtocol(const std::type_info& type) {
    KXLMsgFactorySP factory = find(type);
    if (!factory)
        return -1;
    default_protocol_name() = factory->name();
    return 0;
}

int KXLMsgFactory::setDefaultProtocol(const std::string& name) {
    if (!find(name))
        return -1;
    default_protocol_name() = name;
    return 0;
}

std::string KXLMsgFactory::defaultProtocol() {
    return default_protocol_name();
}

// Uses the map's find() and not operator[], which would insert a null factory for an unknown name.
KXLMsgFactorySP KXLMsgFactory::find(const std::string& name) {
    KXLMsgVocabulary& vocabulary = getMsgVocabulary();
    KXLMsgVocabulary::const_iterator it = vocabulary.find(name);
    return it == vocabulary.end() ? KXLMsgFactorySP() : it->second;
}

// Linear search in name order: if several formats shared one message type, the first name would
// win.
KXLMsgFactorySP KXLMsgFactory::find(const std::type_info& type) {
    for (const auto& entry : getMsgVocabulary()) {
        if (entry.second && entry.second->type() == type)
            return entry.second;
    }
    return KXLMsgFactorySP();
}

// Created on the first call, so registration works whatever order the units are initialised in.
KXLMsgVocabulary& getMsgVocabulary() {
    // Never destroyed: static factories may be registered from any unit, so
    // at exit the map must not release factories that are already gone.
    static KXLMsgVocabulary* vocabulary = new KXLMsgVocabulary;
    return *vocabulary;
}

// Registering a second factory under a taken name replaces the first in the map; the first keeps
// its extra reference and is not deleted.
void registerMsgFactory(KXLMsgFactory& factory) {
    // The extra reference keeps the static object from ever being deleted
    // through the map.
    intrusive_ptr_add_ref(&factory);
    getMsgVocabulary()[factory.name()] = KXLMsgFactorySP(&factory);
}

}  // namespace KXL
