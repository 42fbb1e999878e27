// KXLMessageIterator: the cursor through which everything reads and changes
// a message's tree; and KXLDefaultMap, which turns the agent's numeric
// element, namespace and type IDs into names.
//
// An iterator stands on one node of its message's tree (the root element
// when it is made). It moves between nodes, finds elements along paths of
// element names ("a/b/c"; a leading "/" starts at the root, "/" alone is the
// root, an empty path is the current node), creates and deletes elements,
// copies subtrees in and out, and stores typed values as element text or as
// attributes. Every operation exists with a path and with a numeric element
// ID of the agent's vocabulary; the ID form looks the name up (ID 0: the
// current element itself; an ID without a name: "INVALID_XML_TAG") and
// calls the path form with that one-step path.
//
// Result codes: 0 success; -1 not found, refused or a parse failure; -2 the
// iterator has no current node; -3 a path could not be created because a
// step would go below a node that is not an element. Typed reads add
// positive codes: 1 a number could not be read, 3 a time could not be read.
//
// const-ness: const operations never change the message's tree, but they
// may move the cursor (the position is the iterator's own mutable state), so
// readers can walk a const iterator. Operations that change the tree are
// not const.
//
// Text forms: strings are stored and read literally (no entity expansion);
// numbers in the C locale whatever the process locale; times as
// KXL::time2str gives them; Base64 as KXL::Base64 gives it. Overload note:
// on this platform time_t is long, so a `long` value goes to the time forms;
// cast to int or long long for a plain number.
//
// An iterator owns nothing and must not outlive its message.
#ifndef KXL_KXLMESSAGE_KXLMESSAGEITERATOR_H
#define KXL_KXLMESSAGE_KXLMESSAGEITERATOR_H

#include <ctime>
#include <string>

#include "KXLMessage/KXLIteratorPtr.h"

namespace KXL {

class KXLMessage;

// Names of vocabulary IDs for the by-ID iterator operations.
class KXLDefaultMap {
public:
    // Element name of an ID: "" for 0, "INVALID_XML_TAG" when the
    // vocabulary has no name for it.
    static std::string findElemID(int id);
    // Namespace (a URI) and type names: "" for 0 or an unknown ID, so that
    // a type the vocabulary cannot name leaves an element untyped.
    static std::string findNSID(int id);
    static std::string findTypeID(int id);
};

// The element name written for an element ID the vocabulary does not know.
constexpr const char* KXL_INVALID_TAG = "INVALID_XML_TAG";

class KXLMessageIterator {
public:
    explicit KXLMessageIterator(KXLMessage* message) : m_message(message) {}
    KXLMessageIterator(const KXLMessageIterator&) = default;
    KXLMessageIterator& operator=(const KXLMessageIterator&) = delete;
    virtual ~KXLMessageIterator();

    KXLMessage* getMessage() const { return m_message; }

    // 0 when the iterator can be used (it has a message); -1 otherwise.
    virtual int validateInternals() const;

    // A new iterator at the same position. withCopy: its message is a
    // shallow copy of this one's message (sharing the tree), owned by the
    // new iterator's caller through getMessage(). Null on failure.
    virtual KXLMessageIterator* clone(bool withCopy) const = 0;

    // Moves to the root element if a stale position is found (the tree was
    // replaced, for example by a full parse of a lazily parsed message).
    virtual void refreshRoot() const = 0;

    // --- movement --------------------------------------------------------------
    int seekRoot() const { return seek("/"); }
    virtual int seekParent() const = 0;
    virtual int seek(const std::string& path) const = 0;
    virtual int seek(int id) const = 0;
    // First child node with that name (any node kind).
    virtual int seekChild(const std::string& name) const = 0;
    virtual int seekChild(int id) const = 0;
    // First child node of any kind (text nodes included).
    virtual int seekChild() const = 0;
    // Next sibling node of any kind / with that name.
    virtual int seekNext() const = 0;
    virtual int seekNext(const std::string& name) const = 0;
    virtual int seekNext(int id) const = 0;
    // 0 when the element at the path (from the current element) exists,
    // non-zero otherwise; the position never changes.
    virtual int seekPresence(const std::string& path) const;
    virtual int seekPresence(int id) const;
    // First child element / next sibling element, text and comments
    // skipped; -1 with the position unchanged when there is none. This
    // generic form tells nodes apart by name (a node named "text",
    // "comment" or "" is no element); a format that knows its node kinds
    // overrides it. KXL::seekFirstChildElement / KXL::seekNextElement
    // (KXLControl/KXLIteratorWalk.h) call these.
    virtual int seekFirstChildElement() const;
    virtual int seekNextElement() const;

    // The current node's name ("" without a current node).
    virtual std::string getName() const = 0;
    // The current element's xsi:type as "namespaceURI:localName" ("" when
    // it has none or its prefix is not declared).
    virtual std::string getXsiType() const = 0;
    // The namespace ID of the current element (this program's iterators
    // keep none: 0).
    virtual int curNamespaceID() const;

    // --- tree changes ------------------------------------------------------------
    // Sets xsi:type (declaring prefixes as needed); 0 or -1.
    virtual int setXsiType(const std::string& namespaceURI, const std::string& typeName) = 0;
    // By vocabulary IDs: -1 when either has no name.
    virtual int setXsiType(int namespaceID, int typeID);
    // Creates the path's missing steps and always a new last element; moves
    // to it.
    virtual int newChild(const std::string& path) = 0;
    virtual int newChild(int id);
    // Creates an empty child element without moving.
    virtual int putChild(const std::string& name);
    virtual int putChild(int id);
    // Deletes the current node with its subtree and moves to the parent.
    virtual int deleteCurrent() = 0;
    // Deletes the first child with that ID; the position stays.
    virtual int deleteChild(int id);
    virtual int deleteChild(const std::string& name);
    // Appends a copy of `from`'s current element (and subtree) as the last
    // child of the current element; the position stays.
    virtual int copyToChild(const KXLMessageIterator* from) = 0;
    // Parses the text (exactly length bytes) as XML and appends its root
    // element as the last child of the current element; the position stays.
    virtual int deserializeToChild(const char* text, int length) = 0;
    virtual int deserializeToChild(const char* text);

    // Operations of the framework's interface that this program's formats
    // do not use: namespace and item-type switches for record writers.
    // They do nothing and answer 0.
    virtual int setNamespace(int namespaceID);
    virtual int setNamespace(const std::string& namespaceText);
    virtual void setItemType(int typeID);

    // --- serialisation -------------------------------------------------------------
    // The current node and its subtree as XML text (no declaration) into a
    // malloc'ed buffer ending with NUL; *length counts the NUL. 0 or -1.
    virtual int serializeFromChild(char** out, int* length) const = 0;
    // The same, returning the buffer (null on failure); the caller frees it.
    virtual char* serializeFromChild() const;
    // The message's readable text (KXLMessage::toText without iterator).
    virtual std::string toText() const;
    // The whole message in wire form, wherever the iterator stands.
    virtual int serialize(char** out, int* length, int flags = 0) const;

    // --- element values (path or ID; the position never changes) --------------------
    virtual int getValue(std::string& out, const std::string& path) const = 0;
    virtual int getValue(std::string& out, int id) const;
    virtual int getValue(int& out, const std::string& path) const = 0;
    virtual int getValue(int& out, int id) const;
    // "true"/"on"/"yes"/"1" read as true, "false"/"off"/"no"/"0" as false
    // (ASCII case ignored, blanks around ignored); other text: 1.
    virtual int getValue(bool& out, const std::string& path) const;
    virtual int getValue(bool& out, int id) const;
    virtual int getValue(long long& out, const std::string& path) const = 0;
    virtual int getValue(long long& out, int id) const;
    virtual int getValue(double& out, const std::string& path) const = 0;
    virtual int getValue(double& out, int id) const;
    virtual int getValue(time_t& out, const std::string& path) const = 0;
    virtual int getValue(time_t& out, int id) const;
    virtual int getValue(time_t& out, int& zone, const std::string& path) const = 0;
    virtual int getValue(time_t& out, int& zone, int id) const;
    virtual int getValueBase64(std::string& out, const std::string& path) const = 0;
    virtual int getValueBase64(std::string& out, int id) const;

    // Writes replace the content of the element at the path, creating it
    // (and missing steps) when it is not there.
    virtual int putValue(const std::string& value, const std::string& path) = 0;
    virtual int putValue(const std::string& value, int id);
    virtual int putValue(long long value, const std::string& path) = 0;
    virtual int putValue(long long value, int id);
    virtual int putValue(double value, const std::string& path) = 0;
    virtual int putValue(double value, int id);
    virtual int putValue(int value, const std::string& path) = 0;
    virtual int putValue(int value, int id);
    virtual int putValue(time_t value, const std::string& path) = 0;
    virtual int putValue(time_t value, int id);
    virtual int putValue(time_t value, int zone, const std::string& path) = 0;
    virtual int putValue(time_t value, int zone, int id);
    // `length` bytes of text (a negative length: up to the NUL) at element id.
    virtual int putValue(const char* value, int length, int id);
    virtual int putValueBase64(const std::string& data, const std::string& path) = 0;
    virtual int putValueBase64(const std::string& data, int id);
    virtual int putValueBase64(const char* bytes, int length, const std::string& path) = 0;
    virtual int putValueBase64(const char* bytes, int length, int id);

    // --- attributes ------------------------------------------------------------------
    // The path names element steps and, last, the attribute ("a/b/name");
    // without "/" it names an attribute of the current element. A
    // successful read and every write leave the iterator on the attribute's
    // element; a failed read leaves it where it was.
    virtual int getAttribute(int& out, const std::string& path) const = 0;
    virtual int getAttribute(int& out, int id) const;
    virtual int getAttribute(std::string& out, const std::string& path) const = 0;
    virtual int getAttribute(std::string& out, int id) const;
    virtual int getAttribute(time_t& out, const std::string& path) const = 0;
    virtual int getAttribute(time_t& out, int id) const;
    virtual int putAttribute(const std::string& value, const std::string& path) = 0;
    virtual int putAttribute(const std::string& value, int id);
    virtual int putAttribute(int value, const std::string& path) = 0;
    virtual int putAttribute(int value, int id);
    virtual int putAttribute(time_t value, const std::string& path) = 0;
    virtual int putAttribute(time_t value, int id);

    // --- record readers and writers ------------------------------------------------------
    // Declared here, defined by the reader/writer layer in
    // KXLMessage/KXLMessageIteratorT.h (include it to use them). ID is an
    // int element ID (0: the current element) or a std::string path.
    template <class T, class Writer, class ID>
    int putObject(const T& value, const Writer& writer, const ID& id);
    template <class T, class ID>
    int putObj(const T& value, const ID& id);
    template <class T, class Writer>
    int putObjectInternal(const T& value, const Writer& writer);
    template <class T, class Reader, class ID>
    int getObject(T& value, const Reader& reader, const ID& id) const;
    template <class T, class ID>
    int getObj(T& value, const ID& id) const;

protected:
    KXLMessage* m_message;
};

}  // namespace KXL

#endif  // KXL_KXLMESSAGE_KXLMESSAGEITERATOR_H
