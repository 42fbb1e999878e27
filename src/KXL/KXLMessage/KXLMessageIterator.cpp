// The format-independent operations of KXLMessageIterator: every by-ID form
// (look the name up, call the path form), presence tests, the generic
// element walk, the bool read,
// putChild/deleteChild, and the empty namespace switches. A format only
// implements the path forms.
#include "KXLMessage/KXLMessageIterator.h"

#include <cstdlib>
#include <memory>

#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLVocabulary.h"

namespace KXL {

namespace {

// The path that an element ID stands for (see KXLDefaultMap::findElemID).
std::string id_path(int id) {
    return KXLDefaultMap::findElemID(id);
}

// Maps only A to Z, independent of the locale; other bytes pass unchanged.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// For " Yes\n", begin is 1 and end is 3, so substr takes 3 characters and the result is "yes".
// Text of white space only gives the empty string.
std::string trimmed_lower(const std::string& text) {
    std::string::size_type begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return std::string();
    std::string::size_type end = text.find_last_not_of(" \t\r\n");
    std::string out = text.substr(begin, end - begin + 1);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Names the generic element walk takes for nodes that are not elements.
bool is_markup_name(const std::string& name) {
    // An empty name counts as markup too, so the element walks step over nodes that report no
    // name.
    return name == "text" || name == "comment" || name.empty();
}

}  // namespace

// --- KXLDefaultMap ------------------------------------------------------------------

std::string KXLDefaultMap::findElemID(int id) {
    // ID 0 stands for the empty path, while an unknown ID becomes KXL_INVALID_TAG. The two stay
    // apart, so a mistyped ID is not taken for "no path".
    if (id == 0)
        return std::string();
    std::string name = getStringByElemIdDefault(id);
    return name.empty() ? std::string(KXL_INVALID_TAG) : name;
}

// Unlike findElemID, an ID without a name is not replaced by a marker; setXsiType relies on the
// empty answer to refuse it.
std::string KXLDefaultMap::findNSID(int id) {
    return id == 0 ? std::string() : getStringByNSIdDefault(id);
}

std::string KXLDefaultMap::findTypeID(int id) {
    return id == 0 ? std::string() : getStringByTypeIdDefault(id);
}

// --- KXLMessageIterator ---------------------------------------------------------------

KXLMessageIterator::~KXLMessageIterator() = default;

// Checks only that the iterator is bound to a message, not that its position is valid.
int KXLMessageIterator::validateInternals() const {
    return m_message != nullptr ? 0 : -1;
}

// Seeks with a clone, so this iterator stays where it is whatever the outcome. The result is that
// of seek(): 0 means present.
int KXLMessageIterator::seekPresence(const std::string& path) const {
    KXLIteratorPtr probe(clone(false));
    if (!probe)
        return -1;
    return probe->seek(path);
}

int KXLMessageIterator::seekPresence(int id) const {
    return seekPresence(id_path(id));
}

// Steps down to the first child, then along the siblings past text and comments. If only those are
// found, it climbs back to the parent, so a failed call does not leave the iterator among the
// children.
int KXLMessageIterator::seekFirstChildElement() const {
    if (seekChild() != 0)
        return -1;
    while (is_markup_name(getName())) {
        if (seekNext() != 0) {
            seekParent();
            return -1;
        }
    }
    return 0;
}

// Walks twice: a clone first finds out whether an element follows, and only then does this
// iterator move. Without the first pass, a failed search would leave it on some trailing text or
// comment node.
int KXLMessageIterator::seekNextElement() const {
    KXLIteratorPtr probe(clone(false));
    if (!probe)
        return -1;
    do {
        if (probe->seekNext() != 0)
            return -1;
    } while (is_markup_name(probe->getName()));
    // An element follows: move this iterator onto it.
    while (seekNext() == 0) {
        if (!is_markup_name(getName()))
            return 0;
    }
    return -1;
}

int KXLMessageIterator::curNamespaceID() const {
    return 0;
}

// Both IDs must resolve to a name; if either is 0 or has none, nothing is written and the answer
// is -1.
int KXLMessageIterator::setXsiType(int namespaceID, int typeID) {
    std::string ns = KXLDefaultMap::findNSID(namespaceID);
    std::string type = KXLDefaultMap::findTypeID(typeID);
    if (ns.empty() || type.empty())
        return -1;
    return setXsiType(ns, type);
}

int KXLMessageIterator::newChild(int id) {
    return newChild(id_path(id));
}

// Adds the child and steps back up, so several calls in a row create siblings. newChild() alone
// leaves the iterator on the new element, and the next call would nest.
int KXLMessageIterator::putChild(const std::string& name) {
    int rc = newChild(name);
    if (rc != 0)
        return rc;
    return seekParent();
}

int KXLMessageIterator::putChild(int id) {
    return putChild(id_path(id));
}

int KXLMessageIterator::deleteChild(int id) {
    return deleteChild(id_path(id));
}

// Seeks to the child and deletes the element reached. The empty name is refused first, so
// deleteChild(0), whose path is empty, answers -1 before any seek or deletion. A failed seek
// passes its own code on.
int KXLMessageIterator::deleteChild(const std::string& name) {
    if (name.empty())
        return -1;
    int rc = seek(name);
    if (rc != 0)
        return rc;
    return deleteCurrent();
}

// Measures the text without its NUL and hands it to the form that takes a length.
int KXLMessageIterator::deserializeToChild(const char* text) {
    if (text == nullptr)
        return -1;
    std::string::size_type length = std::char_traits<char>::length(text);
    return deserializeToChild(text, static_cast<int>(length));
}

// Accepts and ignores the namespace. It answers 0 so that callers that check the result can go on
// with a format that has no namespaces.
int KXLMessageIterator::setNamespace(int) {
    return 0;
}

int KXLMessageIterator::setNamespace(const std::string&) {
    return 0;
}

void KXLMessageIterator::setItemType(int) {}

// The caller owns the returned buffer and releases it with free(). On failure a partly made buffer
// is freed here; free() accepts null, so no check is needed.
char* KXLMessageIterator::serializeFromChild() const {
    char* out = nullptr;
    int length = 0;
    if (serializeFromChild(&out, &length) != 0) {
        std::free(out);
        return nullptr;
    }
    return out;
}

// Passes a null iterator on purpose: the text is that of the whole message, not of the element
// this iterator stands on.
std::string KXLMessageIterator::toText() const {
    if (m_message == nullptr)
        return std::string();
    return m_message->toText(nullptr, std::string(), KXL_PROTOCOL_VERSION);
}

// Also covers the whole message, whatever the current position; the last parameter is ignored.
int KXLMessageIterator::serialize(char** out, int* length, int) const {
    if (m_message == nullptr)
        return -1;
    return m_message->serialize(out, length);
}

// --- values by ID ---------------------------------------------------------------------

int KXLMessageIterator::getValue(std::string& out, int id) const {
    // id_path() returns a std::string, so this call picks the path overload and does not recurse.
    // The other by-ID forms work the same way and hand the path form's result back unchanged.
    return getValue(out, id_path(id));
}

int KXLMessageIterator::getValue(int& out, int id) const {
    return getValue(out, id_path(id));
}

// Reads the value as text and compares it without case or surrounding white space: " On\n" gives
// true. A failed read returns its own code. Text that is no known word, such as "2", returns 1. In
// both cases out keeps its value.
int KXLMessageIterator::getValue(bool& out, const std::string& path) const {
    std::string text;
    int rc = getValue(text, path);
    if (rc != 0)
        return rc;
    std::string word = trimmed_lower(text);
    if (word == "true" || word == "on" || word == "yes" || word == "1") {
        out = true;
        return 0;
    }
    if (word == "false" || word == "off" || word == "no" || word == "0") {
        out = false;
        return 0;
    }
    return 1;
}

int KXLMessageIterator::getValue(bool& out, int id) const {
    return getValue(out, id_path(id));
}

int KXLMessageIterator::getValue(long long& out, int id) const {
    return getValue(out, id_path(id));
}

int KXLMessageIterator::getValue(double& out, int id) const {
    return getValue(out, id_path(id));
}

int KXLMessageIterator::getValue(time_t& out, int id) const {
    return getValue(out, id_path(id));
}

int KXLMessageIterator::getValue(time_t& out, int& zone, int id) const {
    return getValue(out, zone, id_path(id));
}

int KXLMessageIterator::getValueBase64(std::string& out, int id) const {
    return getValueBase64(out, id_path(id));
}

int KXLMessageIterator::putValue(const std::string& value, int id) {
    return putValue(value, id_path(id));
}

int KXLMessageIterator::putValue(long long value, int id) {
    return putValue(value, id_path(id));
}

int KXLMessageIterator::putValue(double value, int id) {
    return putValue(value, id_path(id));
}

int KXLMessageIterator::putValue(int value, int id) {
    return putValue(value, id_path(id));
}

// A separate overload beside int and long long, so it needs a platform where time_t is neither of
// these; otherwise the definitions would clash.
int KXLMessageIterator::putValue(time_t value, int id) {
    return putValue(value, id_path(id));
}

int KXLMessageIterator::putValue(time_t value, int zone, int id) {
    return putValue(value, zone, id_path(id));
}

// A negative length means NUL-terminated text. Otherwise exactly that many bytes are taken,
// embedded NULs included: "abcdef" with length 3 stores "abc", and length 0 stores an empty text.
int KXLMessageIterator::putValue(const char* value, int length, int id) {
    if (value == nullptr)
        return -1;
    if (length < 0)
        return putValue(std::string(value), id_path(id));
    return putValue(std::string(value, static_cast<std::string::size_type>(length)), id_path(id));
}

int KXLMessageIterator::putValueBase64(const std::string& data, int id) {
    return putValueBase64(data, id_path(id));
}

// Pointer and length go on unchanged; how null or a negative length is treated is up to the path
// form.
int KXLMessageIterator::putValueBase64(const char* bytes, int length, int id) {
    return putValueBase64(bytes, length, id_path(id));
}

// --- attributes by ID -------------------------------------------------------------------

int KXLMessageIterator::getAttribute(int& out, int id) const {
    return getAttribute(out, id_path(id));
}

int KXLMessageIterator::getAttribute(std::string& out, int id) const {
    return getAttribute(out, id_path(id));
}

int KXLMessageIterator::getAttribute(time_t& out, int id) const {
    return getAttribute(out, id_path(id));
}

// An ID without a name reaches the path form as KXL_INVALID_TAG, not as an empty name, here as in
// the other attribute forms.
int KXLMessageIterator::putAttribute(const std::string& value, int id) {
    return putAttribute(value, id_path(id));
}

int KXLMessageIterator::putAttribute(int value, int id) {
    return putAttribute(value, id_path(id));
}

int KXLMessageIterator::putAttribute(time_t value, int id) {
    return putAttribute(value, id_path(id));
}

}  // namespace KXL
