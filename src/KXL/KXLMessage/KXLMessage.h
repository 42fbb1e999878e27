// KXLMessage: the message interface that pipes, directors, operators and
// agent calls see, and the registry of message formats.
//
// A message is a tree of elements behind an iterator (KXLMessageIterator),
// with a packet header (version, time, type flags, ID ...) and routing data:
// an origin, one or more targets, a session and a session ID. Its wire form
// is the XML text of the tree followed by one NUL byte; every format of this
// program uses it (the framework's "binary" protocol, KXL::KXLBinary, is
// served by the same form).
//
// Routing data travels in the tree, as attributes of the root element, so it
// survives serialisation and parsing when a message passes between the
// daemon's processes:
//   "origin"      the sender's name
//   "target"      the receivers' names, separated by single spaces (a name
//                 holds no white space: setTarget/addTarget refuse one)
//   "session"     the session text
//   "session_id"  the session ID
// A missing attribute reads as the empty text. A shallow copy (copy(false))
// shares the tree, and therefore its routing data, with its original.
//
// Ownership: a message made by a factory (KXLMsgFactory::createNew) or by
// newMessage/copy/genReply lives on the heap and is ended through its virtual
// destroy() (see ifDestroy and the owning pointer auto_destroy).
//
// Formats register a KXLMsgFactory under their name in the message
// vocabulary (getMsgVocabulary) during static initialisation. The default
// protocol names the factory that KXLMessage::getFactory() answers; it is
// "KXAXML" until setDefaultProtocol picks another registered format.
#ifndef KXL_KXLMESSAGE_KXLMESSAGE_H
#define KXL_KXLMESSAGE_KXLMESSAGE_H

#include <ctime>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "KXLCore/KXLRefCounter.h"

namespace KXL {

class KXLMessageIterator;
class KXLMsgFactory;
typedef boost::intrusive_ptr<KXLMsgFactory> KXLMsgFactorySP;

// The protocol version this program writes into its packets (4.5.0).
constexpr int KXL_PROTOCOL_VERSION = 40500;

// Root attribute names of the routing data.
constexpr const char* KXL_ATTR_ORIGIN = "origin";
constexpr const char* KXL_ATTR_TARGET = "target";
constexpr const char* KXL_ATTR_SESSION = "session";
constexpr const char* KXL_ATTR_SESSION_ID = "session_id";

// A new message ID, unique across processes and time (32 lowercase hex
// digits from a cryptographic random source).
std::string generateID();

class KXLMessage {
public:
    KXLMessage() = default;
    KXLMessage(const KXLMessage&) = delete;
    KXLMessage& operator=(const KXLMessage&) = delete;

    // --- format operations -------------------------------------------------

    // Parses a NUL-terminated text; 0, or -1 (the message is then empty).
    virtual int parse(const char* text) = 0;
    // Parses one frame of the wire as a framer found it: `length` bytes of
    // text, a NUL right after them and none among them. `room`, when not
    // null, is the block the frame fills from its start, a block lent by
    // KXLRoomCache of `capacity` bytes: the message takes it over, keeps it
    // as its text (no copy) or lets it go. `nodeBound`, when not 0, is the
    // most nodes the text may make where it is parsed now (a format that
    // leaves a part of it for later bounds only the rest); a text over it
    // fails. 0, or -1.
    virtual int parseFrame(const char* text, std::size_t length, char* room, std::size_t capacity,
                           std::size_t nodeBound);
    // A new tree with one root element of that name ("packet" when the name
    // is null or empty); 0 or -1.
    virtual int create(const char* rootName = nullptr) = 0;
    // Ends a heap message (what owners call; see ifDestroy).
    virtual void destroy();
    // The whole message in wire form into a malloc'ed buffer that the caller
    // frees; *length counts the final NUL. 0, or -1 for an empty message.
    virtual int serialize(char** out, int* length) = 0;
    // serialize() for a message about to be destroyed: a message may hand
    // its own buffer over instead of a copy and be left empty. The caller
    // lets go of *out with KXLRoomCache::release (which frees malloc's).
    virtual int serializeForSend(char** out, int* length) { return serialize(out, length); }
    // Serialisation into a caller's buffer: not supported, -1.
    virtual int serialize(char* buffer, unsigned* length, const KXLMessageIterator* from) const;
    // Parses exactly length bytes (never more); 0 or -1.
    virtual int parseBuffer(const char* text, int length) = 0;
    // Reads an XML file; 0 or -1.
    virtual int readFile(const std::string& path) = 0;
    // Why the last parse of this message (or of its held data part) failed:
    // where and what, never text of the message, for the one record of an
    // unparsable message. Empty when it did not fail or the format cannot
    // tell.
    virtual std::string parseError() const { return std::string(); }

    // Text of the message (or of the subtree under `from`) for log records:
    // its XML text without the final NUL, each line after the first
    // preceded by `indent`. `version` is the protocol version the text is
    // meant for (40500: this program's own form). Empty on failure.
    // A lazily parsed message gives its held text without parsing it.
    virtual std::string toText(const KXLMessageIterator* from = nullptr,
                               const std::string& indent = std::string(),
                               int version = KXL_PROTOCOL_VERSION) const;
    // Writes the message's XML text to a file (replacing it); indented
    // when libxml2's xmlIndentTreeOutput is set. 0 or -1.
    virtual int toTextFile(const std::string& path) const;
    // Without an iterator: parses the text as the whole message. With one:
    // parses it as an element and appends it under the iterator's current
    // element. 0, or non-zero on failure.
    virtual int fromText(const std::string& text, KXLMessageIterator* at = nullptr);

    // A new empty message of the same format.
    virtual KXLMessage* newMessage() const = 0;
    // A new iterator on the root element; the caller deletes it before the
    // message is destroyed. Null when the message has no tree.
    virtual KXLMessageIterator* newIterator() const = 0;

    // deep == false: a new message that shares this one's tree (reference
    // counted: the two may be destroyed in any order; a change through one
    // shows in the other). deep == true: a new message with a tree of its
    // own. Null on failure.
    virtual KXLMessage* copy(bool deep) const;
    // Gives this message a tree of its own if it shares one; 0 or -1.
    virtual int hardcopy();
    // True while the tree is shared with another message.
    virtual bool multiReference() const;

    // --- packet header (root attributes) -------------------------------------
    // Getters answer 0, or a negative value when the attribute is missing or
    // unreadable (the out-parameter keeps its value). Setters answer 0 or -1.
    virtual int getVersion(int& version) const = 0;
    virtual int setVersion(int version) = 0;
    virtual int getTime(time_t& t) const = 0;
    virtual int setTime(time_t t) = 0;
    virtual int getProgress(bool& on) const = 0;
    virtual int setProgress(bool on) = 0;
    virtual int getLog(bool& on) const = 0;
    virtual int setLog(bool on) = 0;
    virtual int getType(int& flags) const = 0;
    virtual int setType(int flags) = 0;
    virtual int getID(std::string& id) const = 0;
    virtual int setID(const std::string& id) = 0;
    virtual int getPriority(int& priority) const = 0;
    virtual int setPriority(int priority) = 0;
    virtual int getUID(std::string& uid) const = 0;
    virtual int setUID(const std::string& uid) = 0;
    virtual int getTimeout(int& timeout) const = 0;
    virtual int setTimeout(int timeout) = 0;
    virtual int getTimeoutLimit(int& limit) const = 0;
    virtual int setTimeoutLimit(int limit) = 0;

    // --- routing data (see the file comment) ----------------------------------
    std::string getOrigin() const;
    int setOrigin(const std::string& origin);
    // The first target (empty when there is none).
    std::string getTarget() const;
    std::vector<std::string> getTargets() const;
    // Replaces every target by this one (an empty name clears them).
    int setTarget(const std::string& target);
    // Appends a target; -1 for an empty name or one with white space.
    int addTarget(const std::string& target);
    std::string getSession() const;
    int setSession(const std::string& session);
    std::string getSessionID() const;
    int setSessionID(const std::string& sessionID);

    // A reply to this message: same format and ID, target = this message's
    // origin, origin = sender, the same session and session ID, version
    // 40500, type flags 0, and an empty "data" element under the root
    // "packet". Null on failure.
    KXLMessage* genReply(const std::string& sender) const;

    // A new message of the same format holding only this one's packet
    // header (the root element with every attribute: version, time, type,
    // ID, the time-outs, the routing data ...) and no children: what an
    // answer to it needs, without its data. Null on failure.
    virtual KXLMessage* headerCopy() const = 0;

    // The name of the message's format ("KXAXML" ...).
    virtual const char* formatName() const = 0;

    // The default protocol's factory (null if it is not registered).
    static KXLMsgFactorySP getFactory();

    virtual ~KXLMessage();

protected:
    // Routing data storage of the format: a root attribute read (0, or -1
    // when it is missing) and write (0 or -1).
    virtual int getHeaderText(const char* name, std::string& value) const = 0;
    virtual int setHeaderText(const char* name, const std::string& value) = 0;
};

// Destroys a message through its virtual destroy() when it is not null.
template <class T>
inline void ifDestroy(T* message) {
    if (message != nullptr)
        message->destroy();
}

// The factory of one message format. Held by intrusive pointers; the
// registered factories are static objects that hold one extra reference
// of their own so that the vocabulary never deletes them.
class KXLMsgFactory : public virtual KXLRefCounter {
public:
    ~KXLMsgFactory() override;

    // A new message parsed from a buffer of `length` bytes (normally one
    // wire message including its NUL); null when it cannot be parsed.
    virtual KXLMessage* newMessage(const char* buffer, int length);
    // A new message of one wire frame (see KXLMessage::parseFrame; the room
    // is let go when no message comes of it); null when it cannot be parsed
    // (*why, when given, then says why: the message's parseError).
    KXLMessage* newFrameMessage(const char* text, std::size_t length, char* room = nullptr,
                                std::size_t capacity = 0, std::string* why = nullptr,
                                std::size_t nodeBound = 0);
    // Length of the first complete message in the buffer including its NUL,
    // or 0 when the buffer does not hold a complete message of this format.
    virtual int messageLength(const char* buffer, int length) const = 0;
    // A new empty message of this format (no tree yet: create or parse it).
    virtual KXLMessage* createNew() = 0;
    // True when the text starts like a message of this format.
    virtual bool isFormat(const char* text) const = 0;
    // The format's name under which the factory is registered.
    virtual const char* name() const = 0;
    // The C++ type of the format's messages.
    virtual const std::type_info& type() const = 0;

    // Picks the registered format whose messages have this type, or this
    // name, as the default protocol; 0, or -1 when none is registered.
    static int setDefaultProtocol(const std::type_info& type);
    static int setDefaultProtocol(const std::string& name);
    // The default protocol's name ("KXAXML" unless changed).
    static std::string defaultProtocol();
    // The registered factory of that name or type (null when none is).
    static KXLMsgFactorySP find(const std::string& name);
    static KXLMsgFactorySP find(const std::type_info& type);
};

// The factory of a message class T. T provides:
//   static constexpr const char* kFormatName;   the format's name
//   static bool isFormat(const char* text);
//   static int messageLength(const char* buffer, int length);
//   a default constructor.
template <class T>
class KXLMessageFactory : public KXLMsgFactory {
public:
    int messageLength(const char* buffer, int length) const override {
        return T::messageLength(buffer, length);
    }
    KXLMessage* createNew() override { return new T; }
    bool isFormat(const char* text) const override { return T::isFormat(text); }
    const char* name() const override { return T::kFormatName; }
    const std::type_info& type() const override { return typeid(T); }
};

// The message vocabulary: registered formats by name.
typedef std::map<std::string, KXLMsgFactorySP> KXLMsgVocabulary;
KXLMsgVocabulary& getMsgVocabulary();

// Registers a static factory object under its name (with one extra reference
// so that the vocabulary never deletes it). Used by static initialisers.
void registerMsgFactory(KXLMsgFactory& factory);

}  // namespace KXL

#endif  // KXL_KXLMESSAGE_KXLMESSAGE_H
