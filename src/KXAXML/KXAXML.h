// KXAXML: the program's message class, an XML document of libxml2 behind
// the framework's message interface (KXL::KXLMessage).
//
// Wire form: the XML text followed by one NUL byte. Root "packet" for agent
// requests and replies, with the header attributes "version", "time",
// "progress", "log", "type", "id", "priority", "uid", "timeout",
// "timeout_limit", and the routing attributes of KXLMessage.h ("origin",
// "target", "session", "session_id").
//
// Lazy data part: a received text whose data part is a balanced
// "<data>...</data>" element is parsed without that element and the full
// text is held. The message is then "partial": routing (header reads and
// writes, path searches that do not name "data", serialisation) never parses
// the data part, and an unchanged message serialises as the very text that
// was received. Header writes on a partial message rewrite the root start
// tag of the held text, so they stay cheap too. Every other access that
// could reach the data part (iterator walks, values, changes, subtree and
// node access, getDoc) parses the held text first (parseHeld).
//
// Content sharing: the document and the held text live in one reference
// counted content object. A shallow copy (copy(false)) shares it, so a copy
// and its original may be destroyed in any order and a change through one
// shows in the other; copy(true) and hardcopy give a message its own content.
// Operations that replace the whole tree (parse, parseBuffer, create,
// readFile) give this message a new content and leave sharers alone.
//
// Parsing never loads anything from the network (XML_PARSE_NONET) and never
// reads past the length it is given. Parse failures answer -1 and keep
// where and why the text failed (parseError: line, column and a fixed
// reason); libxml2's own messages, whose context line copies the text
// around the error (a password beside a bad byte), reach no handler.
//
// A message belongs to one thread at a time; nothing is locked except the
// reference count of the shared content.
#ifndef KXAXML_KXAXML_H
#define KXAXML_KXAXML_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <libxml/tree.h>

#include "KXLMessage/KXLMessage.h"

class KXAXMLIterator;

class KXAXML : public KXL::KXLMessage {
public:
    static constexpr const char* kFormatName = "KXAXML";
    // The parse error of a text over a parse's node bound.
    static constexpr std::string_view kTooManyNodes = "more nodes than allowed";

    KXAXML();
    ~KXAXML() override;

    // --- format operations (see KXLMessage.h) ------------------------------------
    // Parse with a lazy data part (see the file comment).
    int parse(const char* text) override;
    // The same for a frame of known length; a room given is kept as the
    // held text when it has the slack a header write needs.
    // Past nodeBound nodes outside the data part (or in the whole text,
    // when no data part can be cut out) the parse fails, with parseError()
    // kTooManyNodes, before any tree is built.
    int parseFrame(const char* text, std::size_t length, char* room, std::size_t capacity,
                   std::size_t nodeBound) override;
    int create(const char* rootName = nullptr) override;
    int serialize(char** out, int* length) override;
    using KXL::KXLMessage::serialize;
    int serializeForSend(char** out, int* length) override;
    // Full parse of exactly `length` bytes (a final NUL inside them is
    // allowed); the held text is dropped.
    int parseBuffer(const char* text, int length) override;
    // Reads a file with entity substitution, DTD loading and default
    // attributes, CDATA merged into text, and no network access.
    int readFile(const std::string& path) override;
    // Writes the complete tree, indented (parses a held data part first).
    int toTextFile(const std::string& path) const override;
    KXL::KXLMessage* newMessage() const override;
    KXL::KXLMessageIterator* newIterator() const override;
    KXL::KXLMessage* copy(bool deep) const override;
    KXL::KXLMessage* headerCopy() const override;
    int hardcopy() override;
    bool multiReference() const override;

    // --- packet header ---------------------------------------------------------------
    // "version": written as "%d.%d.%d" of v/10000, v/100%100, v%100; read by
    // folding the digit groups (4.5.0 -> 40500, 4.5 -> 405).
    int getVersion(int& version) const override;
    int setVersion(int version) override;
    int getTime(time_t& t) const override;
    int setTime(time_t t) override;
    // "progress" and "log": "on" or "off"; other text: -1.
    int getProgress(bool& on) const override;
    int setProgress(bool on) override;
    int getLog(bool& on) const override;
    int setLog(bool on) override;
    int getType(int& flags) const override;
    int setType(int flags) override;
    int getID(std::string& id) const override;
    int setID(const std::string& id) override;
    int getPriority(int& priority) const override;
    int setPriority(int priority) override;
    int getUID(std::string& uid) const override;
    int setUID(const std::string& uid) override;
    int getTimeout(int& timeout) const override;
    int setTimeout(int timeout) override;
    int getTimeoutLimit(int& limit) const override;
    int setTimeoutLimit(int limit) override;

    const char* formatName() const override { return kFormatName; }
    // "line N, column M: <reason>" of the last failed parse; empty when the
    // last parse did not fail.
    std::string parseError() const override { return m_parseError; }

    // --- content ----------------------------------------------------------------------
    // Shares the other message's content (both then hold it).
    void shareContent(const KXAXML& other);
    // Gives this message a content of its own: a copy of the tree and of the
    // held text (a partial message stays partial). 0, or -1 without a tree.
    int duplicateContent();
    // Drops this message's hold on its content; the message is then empty.
    void releaseContent();
    // Parses the held text completely; afterwards the message is fully
    // parsed, also when the parse failed (it then has no tree). 0 or -1.
    int parseHeld();
    // True when there is no held text (the tree is complete).
    bool isParsed() const;
    // The held text (without its NUL; its root start tag may lag behind
    // header writes); empty when the message is parsed.
    std::string_view heldText() const;
    // For code that changed the partial tree in place: the held text
    // becomes `text`, which must be that tree's text with the data part put
    // back. The tree stays (iterators keep their places). 0; -1 when the
    // message is not partial or the text cannot be held.
    int replaceHeld(std::string_view text);
    // True when the message has a tree.
    bool hasDocument() const;

    // The complete tree for code that works on libxml2 directly (parses the
    // held text first); null without a tree. The message keeps owning it.
    xmlDocPtr getDoc();
    // Hands the complete tree to the caller, who frees it with xmlFreeDoc;
    // a copy when the tree is shared. The message is empty afterwards. Null
    // without a tree.
    xmlDocPtr releaseDoc();
    // Takes ownership of a document (which must not be in use elsewhere) as
    // this message's complete tree; null makes the message empty.
    void adoptDoc(xmlDocPtr doc);

    // Identifies the tree the message holds now: it changes whenever the
    // tree is replaced (never reused), so iterators can tell that the nodes
    // they point at are gone.
    std::uint64_t generation() const;
    // The partial tree that parseHeld replaced, when `generation` names it
    // (null otherwise): iterators still standing in it use it to find their
    // place in the complete tree. The message keeps owning it.
    xmlDocPtr retiredTree(std::uint64_t generation) const;
    // The root element (the document element, whatever comes before it) of
    // the current tree, partial or not; null without a tree.
    xmlNodePtr rootNode() const;

    // --- static members used by the factory ------------------------------------------------
    // True when the text starts with '<'.
    static bool isFormat(const char* text);
    // Position of the first NUL within the first `length` bytes, plus 1; 0
    // when the buffer does not start with '<', length is not positive or no
    // NUL is found yet.
    static int messageLength(const char* buffer, int length);

protected:
    int getHeaderText(const char* name, std::string& value) const override;
    int setHeaderText(const char* name, const std::string& value) override;

private:
    struct Content;

    // A parse of the whole text; `terminated`: a NUL follows its bytes.
    int fullParse(const char* text, std::size_t length, bool terminated);
    // parse() of a text of `length` bytes and its NUL; `room` (see
    // parseFrame) is taken over.
    int lazyParse(const char* text, std::size_t length, char* room, std::size_t capacity,
                  std::size_t nodeBound);
    int writeHeader(const char* name, const std::string& value);
    int syncHeldHeader();

    std::shared_ptr<Content> m_content;
    std::string m_parseError;
};

#endif  // KXAXML_KXAXML_H
