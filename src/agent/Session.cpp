// The web session (see Session.h for the three families of values, the
// agent record and the local data files).
//
// Elements: agent and local values are free-standing "Brightloom" elements
// owned by their maps; private values are children of the private
// document's root, owned by the document. Every free below goes through
// free_element or xmlFreeDoc, and a value whose element is freed becomes
// node-less at once, so no value ever points at a freed element.
#include "agent/Session.h"

#include <libxml/parser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "utils/FSUtils.h"
#include "application/KXCPApplication.h"
#include "application/KXCPTimeProfile.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "agent/MessageDump.h"
#include "utils/TimeZoneName.h"
#include "KXLCore/vLog.h"
#include "KXAXML/XmlTree.h"

namespace {

// Keeps a web session's values as libxml2 elements, fills them from the agent's record and builds
// that record again. Session::getValue sends a path to the private document, the agent values or a
// scratch value; local values have their own lookups. Lookups create missing values, and a write
// sets a mark that decides which agent and local values are stored. The session ID has to be set
// before saving: without it Session::save gives an empty record and local values reach no file.
const char kAgentValuePrefix[] = "bl:";
const char kValueElement[] = "Brightloom";
const char kPrivateRoot[] = "kxcp";

// The record's own keys.
const char kKeyAuthType[] = "auth-type";
// Same text as kPrivateRoot but another role: this is the key of the agent's record, while
// kPrivateRoot names the document's root element and the first path segment.
const char kKeyPrivate[] = "kxcp";
const char kKeyLogin[] = "login";
const char kKeyToken[] = "token";

bool is_space(char c) {
    // isspace is undefined for negative values, which bytes above 127 have where char is signed,
    // hence the cast.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string trim_left(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size() && is_space(text[start])) ++start;
    return text.substr(start);
}

std::string trim_right(const std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && is_space(text[end - 1])) --end;
    return text.substr(0, end);
}

std::string trim(const std::string& text) {
    return trim_right(trim_left(text));
}

// Unlinking a child moves element->children on to the next one, so the loop takes the first child
// until none is left. The element itself stays.
void remove_children(xmlNodePtr element) {
    while (element->children != nullptr) {
        xmlNodePtr child = element->children;
        xmlUnlinkNode(child);
        xmlFreeNode(child);
    }
}

// The element belongs to no document, so its doc is null and only free_element or free_all
// releases it.
xmlNodePtr new_value_element() {
    return xmlNewNode(nullptr, to_xml(kValueElement));
}

// Unlinks and frees the value's element; the value becomes node-less.
void free_element(SessionValue& value) {
    if (value.node == nullptr)
        return;
    xmlUnlinkNode(value.node);
    xmlFreeNode(value.node);
    value.node = nullptr;
}

// A new document holding deep copies of node and its following siblings,
// or, for null, one root element "kxcp".
XmlDocPtr make_document(xmlNodePtr node) {
    XmlDocPtr doc(xmlNewDoc(to_xml("1.0")));
    if (!doc)
        return doc;
    if (node == nullptr) {
        xmlDocSetRootElement(doc.get(),
                             xmlNewDocNode(doc.get(), nullptr, to_xml(kPrivateRoot), nullptr));
        return doc;
    }
    for (; node != nullptr; node = node->next) {
        xmlNodePtr copy = xmlDocCopyNode(node, doc.get(), 1);
        if (copy != nullptr)
            xmlAddChild(reinterpret_cast<xmlNodePtr>(doc.get()), copy);
    }
    return doc;
}

// Parses a document we wrote ourselves (private document, local data
// file); no network, entities left as references.
XmlDocPtr parse_document(const std::string& text) {
    if (text.empty())
        return XmlDocPtr();
    return XmlDocPtr(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

// libxml2 allocates the buffer, so an owner takes it before the result is copied out and frees it
// on each path. A null encoding leaves the choice to the document. A failed dump gives an empty
// string, which callers must tell from content.
std::string dump_document(xmlDocPtr doc, const char* encoding) {
    xmlChar* bytes = nullptr;
    int size = 0;
    if (encoding != nullptr)
        xmlDocDumpMemoryEnc(doc, &bytes, &size, encoding);
    else
        xmlDocDumpMemory(doc, &bytes, &size);
    XmlCharPtr owned(bytes);
    return bytes != nullptr && size > 0 ? std::string(reinterpret_cast<char*>(bytes), size)
                                        : std::string();
}

bool has_modified_value(const std::map<std::string, SessionValue>& values) {
    for (const auto& entry : values)
        if (entry.second.modified && entry.second.node != nullptr)
            return true;
    return false;
}

// SessionValue has no destructor, so clearing the map alone would leak the elements. Use this only
// for free-standing elements, not for those a document owns.
void free_all(std::map<std::string, SessionValue>& values) {
    for (auto& entry : values) free_element(entry.second);
    values.clear();
}

std::string local_data_directory() {
    const auto configuration = KXCPApplicationPrototype::instance()->configuration();
    return configuration ? configuration->path("local-data") : std::string();
}

// The local-data directory holds a folder per live session named by its
// session ID, which is its ticket: a directory that other users can list
// (or change) gives every local user the live tickets, so it is not used.
// A missing one is fine: saving makes it with mode 0770. The refusal is
// recorded once per directory and mode in each process.
bool local_data_root_usable() {
    const std::string configured = local_data_directory();
    const std::string root = configured.empty() ? "." : configured;
    struct stat st;
    // Only the read and write bits for others count: mode 0750 passes, 0755 is refused for its
    // read bit, and 0751 passes because search permission alone does not list names. A failed stat
    // counts as usable.
    if (::stat(root.c_str(), &st) != 0 || (st.st_mode & (S_IROTH | S_IWOTH)) == 0)
        return true;
    static std::string recorded;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (recorded != root + mode) {
        recorded = root + mode;
        KXCP_ERROR() << "local data directory '" << root << "' is open to other users (mode "
                     << mode << "): local data is neither read nor written until only its "
                     << "owner and group have access." << std::endl;
    }
    return false;
}

// Writes content to path through a new temporary file beside it (mode
// 0600) renamed over it, so a reader never sees half a file. 0 or -1.
int replace_file(const std::string& path, const std::string& content) {
    std::string tmp;
    // The temporary file lies in the target's own directory because rename replaces a file
    // atomically only within one file system. It is removed again when the write or the rename
    // fails.
    const int fd = ZUL::FSUtils::openTmpFile(path + ".XXXXXX", tmp);
    if (fd < 0)
        return -1;
    ::close(fd);
    if (ZUL::FSUtils::writeFile(tmp, content) == 0) {
        if (::rename(tmp.c_str(), path.c_str()) == 0)
            return 0;
        KXCP_FAILED("rename");
    }
    ::unlink(tmp.c_str());
    return -1;
}

}  // namespace

bool is_reserved_session_key(const std::string& key) {
    return key == kKeyAuthType || key == kKeyPrivate || key == kKeyLogin || key == kKeyToken;
}

bool is_safe_session_name(const std::string& name) {
    // These two names are made of allowed characters, so the loop below would let them through,
    // yet in a path they mean the folder itself and its parent. A slash is not in the allowed set,
    // so "a/b" fails and a name stays one path segment.
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.' || c == ':' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// --- SessionValue ------------------------------------------------------------------------

SessionValue& SessionValue::setXML(xmlNodePtr source) {
    modified = true;
    if (node == nullptr)
        return *this;
    // The old content is freed before source is read, so source must not lie inside this value. Of
    // its children only the first element is copied: a comment before it is skipped and a second
    // element ignored.
    remove_children(node);
    if (source == nullptr)
        return *this;
    for (xmlNodePtr child = source->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        xmlNodePtr copy = xmlDocCopyNode(child, node->doc, 1);
        if (copy != nullptr)
            xmlAddChild(node, copy);
        break;
    }
    return *this;
}

SessionValue& SessionValue::setText(const std::string& text) {
    modified = true;
    if (node == nullptr)
        return *this;
    remove_children(node);
    // The text node takes the characters as they are, so "a&b" needs no escaping here; libxml2
    // escapes it when the document is written.
    if (!text.empty())
        xmlAddChild(
            node, xmlNewDocTextLen(node->doc, to_xml(text.c_str()), static_cast<int>(text.size())));
    return *this;
}

SessionValue& SessionValue::setInt(int value) {
    return setText(std::to_string(value));
}

std::string SessionValue::getText() const {
    return node_text(node);
}

int SessionValue::getInt() const {
    const std::string text = getText();
    // Text that does not start with a number gives 0 and "12ab" gives 12, so -1 means an empty
    // value or a stored -1.
    return text.empty() ? -1 : std::atoi(text.c_str());
}

xmlDocPtr SessionValue::toDocument() const {
    if (node == nullptr || node->children == nullptr)
        return nullptr;
    return make_document(node->children).release();
}

// --- agent values ------------------------------------------------------------------------

SessionValue& SessionData::getValue(const std::string& name) {
    SessionValue& value = m_values[name];
    // The record's own keys are never agent values: such a value stays
    // node-less, so writes to it go nowhere.
    if (value.node == nullptr && !name.empty() && !is_reserved_session_key(name))
        value.node = new_value_element();
    return value;
}

// Values that were only read are left out of the record. Content is stored as its text, so markup
// set through setXML does not survive. An emptied value becomes node-less, and writes through a
// reference kept from before go nowhere until getValue gives it a new element.
void SessionData::save(SessionValueMap& values) {
    for (auto& entry : m_values) {
        SessionValue& value = entry.second;
        if (value.node == nullptr)
            continue;
        if (value.node->children == nullptr) {
            free_element(value);
            continue;
        }
        if (!value.modified || is_reserved_session_key(entry.first))
            continue;
        KXL::KXLSession::ValueData data;
        if (data.any() != nullptr && data.any()->putValueBase64(value.getText(), 0) == 0)
            values[entry.first] = data;
    }
}

void SessionData::restore(const SessionValueMap& values) {
    clear();
    const std::size_t prefix = sizeof kAgentValuePrefix - 1;
    for (const auto& entry : values) {
        // The prefix length is 3, without the terminating null: "bl:theme" is taken, while "login"
        // is passed over and left to Session::restore.
        if (entry.first.compare(0, prefix, kAgentValuePrefix) != 0 || entry.second.any() == nullptr)
            continue;
        std::string text;
        if (entry.second.any()->getValueBase64(text, 0) != 0)
            continue;
        SessionValue value(new_value_element());
        xmlNodeSetContent(value.node, to_xml(text.c_str()));
        // The copy shares the element pointer, so the map is its owner from here on. The value
        // starts unmodified and is not saved again unless something writes to it.
        m_values[entry.first] = value;
    }
}

void SessionData::clear() {
    free_all(m_values);
}

// --- private values ----------------------------------------------------------------------

SessionPrivateData::SessionPrivateData() : m_document(make_document(nullptr).release()) {}

// The name becomes an element name, so one that is not valid XML, such as "a/b", yields a
// node-less value. Looking up an unknown name adds an empty element without setting the modified
// mark; serialize drops it again.
SessionValue& SessionPrivateData::getValue(const std::string& name) {
    SessionValue& value = m_values[name];
    if (value.node != nullptr || name.empty() || m_document == nullptr ||
        xmlValidateName(to_xml(name.c_str()), 0) != 0)
        return value;
    xmlNodePtr root = xmlDocGetRootElement(m_document);
    if (root != nullptr)
        value.node = xmlNewChild(root, nullptr, to_xml(name.c_str()), nullptr);
    return value;
}

void SessionPrivateData::parse(const std::string& text) {
    clear();
    XmlDocPtr doc = parse_document(text);
    if (!doc || xmlDocGetRootElement(doc.get()) == nullptr) {
        KXCP_FAILED("xmlParseMemory");
        return;
    }
    m_document = doc.release();
    for (xmlNodePtr child = xmlDocGetRootElement(m_document)->children; child != nullptr;
         child = child->next) {
        if (child->type != XML_ELEMENT_NODE || child->name == nullptr || child->children == nullptr)
            continue;
        // The value points into the document instead of holding a copy, so writes change the
        // document directly. emplace keeps the first of two elements with the same name; the
        // second stays in the document but cannot be looked up.
        m_values.emplace(reinterpret_cast<const char*>(child->name), SessionValue(child));
    }
}

std::string SessionPrivateData::serialize() {
    if (m_document == nullptr)
        return std::string();
    // Lookups of missing names leave empty elements behind, which would otherwise be stored. After
    // this a reference to such a value is node-less, so call getValue again before writing to it.
    for (auto& entry : m_values) {
        if (entry.second.node != nullptr && entry.second.node->children == nullptr)
            free_element(entry.second);
    }
    return dump_document(m_document, "UTF8");
}

bool SessionPrivateData::isModified() const {
    for (const auto& entry : m_values) {
        if (entry.second.modified)
            return true;
    }
    return false;
}

void SessionPrivateData::clear() {
    // Freeing the document frees the elements of all values with it, so the map is only cleared;
    // free_all here would free them twice.
    xmlFreeDoc(m_document);
    m_document = nullptr;
    m_values.clear();
}

// --- local values ------------------------------------------------------------------------

std::string SessionLocalData::filePath(const std::string& name) const {
    if (!is_safe_session_name(m_key) || !is_safe_session_name(name))
        return std::string();
    return ZUL::FSUtils::joinPath(folderPath(m_key), name);
}

std::string SessionLocalData::folderPath(const std::string& key) {
    using ZUL::FSUtils;
    return FSUtils::joinPath(FSUtils::joinPath(local_data_directory(), key), "local-data");
}

SessionValue& SessionLocalData::entry(const std::string& name) {
    SessionValue& value = m_values[name];
    if (value.node == nullptr && !name.empty())
        value.node = new_value_element();
    return value;
}

SessionValue& SessionLocalData::get(const std::string& name) {
    // A name already held is not read again, even if its file was missing the first time. A value
    // set before its first lookup therefore wins over the file.
    const auto found = m_values.find(name);
    if (found != m_values.end())
        return found->second;
    SessionValue& value = entry(name);
    if (m_key.empty())
        return value;  // an anonymous session keeps its local values in memory
    std::string text;
    const std::string path = filePath(name);
    if (path.empty() || !local_data_root_usable() || ZUL::FSUtils::loadFile(path, text) != 0) {
        KXCP_LOG(7, mainLog) << "Failed to get local data '" << name << "'." << std::endl;
        return value;
    }
    XmlDocPtr doc = parse_document(text);
    // A libxml2 document starts with the same fields as a node, so setXML can walk its children
    // and copy the root element. A file that does not parse gives null and an empty value.
    value.setXML(reinterpret_cast<xmlNodePtr>(doc.get()));
    return value;
}

SessionValue& SessionLocalData::setXML(const std::string& name, xmlNodePtr source) {
    return entry(name).setXML(source);
}

SessionValue& SessionLocalData::setText(const std::string& name, const std::string& text) {
    return entry(name).setText(text);
}

void SessionLocalData::save() const {
    // The directory is checked last, so a session with nothing to write causes no stat and no
    // error record.
    if (m_key.empty() || !has_modified_value(m_values) || !local_data_root_usable())
        return;
    // The session's folder is named by its ticket: records show it masked.
    const std::string folder = folderPath(m_key);
    const std::string shown = folderPath(mask_ticket(m_key));
    for (const auto& item : m_values) {
        const SessionValue& value = item.second;
        if (!value.modified || value.node == nullptr)
            continue;
        const std::string path = filePath(item.first);
        if (path.empty()) {
            KXCP_ERROR() << "Refused local data name '" << item.first << "' of session '"
                         << mask_ticket(m_key) << "'." << std::endl;
            continue;
        }
        XmlDocPtr doc;
        // A document needs a root element, so text is saved inside its "Brightloom" element, while
        // element content becomes the root itself. Text "hi" is read back as a "Brightloom"
        // element within the value's own one: getText still gives "hi", and the next save takes
        // the other branch and writes the same form.
        if (value.node->children != nullptr && value.node->children->type == XML_TEXT_NODE)
            doc = make_document(value.node);
        else
            doc.reset(value.toDocument());
        const std::string text = doc ? dump_document(doc.get(), nullptr) : std::string();
        if (text.empty())
            continue;
        ZUL::FSUtils::createFolder(folder, shown);
        if (replace_file(path, text) != 0)
            KXCP_ERROR() << "Failed to save local data '" << item.first << "' => '" << text << "'."
                         << std::endl;
    }
}

void SessionLocalData::flush() {
    save();
    clear();
}

void SessionLocalData::clear() {
    free_all(m_values);
}

// --- Session -----------------------------------------------------------------------------

Session::Session() : m_stub(xmlNewNode(nullptr, to_xml("Stub"))) {}

Session::~Session() {
    // Modified local values reach their files before anything is freed.
    m_local.save();
    free_element(m_stub);
}

void Session::setSessionID(const std::string& id) {
    m_sessionID = id;
    // File paths are built from the key at the time of reading or saving, so values already held
    // are saved under the new ID.
    m_local.setKey(id);
}

// For "/eid/x" the second slash is at 4, so the segment is the 3 characters "eid", an agent value.
// "eid" without the slash is a private value, as is "/kxcp/eid". "/kxcp" alone, "/" and an empty
// path name nothing and reach the scratch value.
SessionValue& Session::getValue(const std::string& path) {
    const std::string text = trim_left(path);
    std::string segment;
    std::string privateName;
    if (!text.empty() && text[0] == '/') {
        const std::size_t end = text.find('/', 1);
        segment = trim(text.substr(1, end == std::string::npos ? std::string::npos : end - 1));
        if (segment == kPrivateRoot && end != std::string::npos)
            privateName = trim(text.substr(end + 1));
    } else {
        privateName = trim_right(text);
    }
    if (!privateName.empty())
        return m_private.getValue(privateName);
    if (!segment.empty() && segment != kPrivateRoot)
        return m_data.getValue(segment);
    // One scratch value serves all such paths, so it is emptied on each lookup to keep an earlier
    // write from showing up in a later read.
    if (m_stub.node != nullptr)
        remove_children(m_stub.node);
    return m_stub;
}

SessionValue& Session::getLocalData(const std::string& name) {
    return m_local.get(name);
}

SessionValue& Session::setLocalDataXML(const std::string& name, xmlNodePtr source) {
    return m_local.setXML(name, source);
}

SessionValue& Session::setLocalDataText(const std::string& name, const std::string& text) {
    return m_local.setText(name, text);
}

std::string Session::getLocale() {
    const std::string locale = getValue("active_locale").getText();
    return locale.empty() ? std::string("C") : locale;
}

int Session::restoreTimezone() {
    // A refused name is cleared, so it takes the same way as a missing one and set_timezone gets
    // an empty string.
    std::string zone = getValue("active_tz").getText();
    if (!zone.empty() && !is_valid_timezone_name(zone)) {
        KXCP_LOG(3, mainLog) << "session timezone '" << zone << "' is refused." << std::endl;
        zone.clear();
    }
    set_timezone(zone.c_str());
    if (zone.empty())
        KXCP_LOG(3, mainLog) << "set default local timezone." << std::endl;
    else
        KXCP_LOG(3, mainLog) << "restore session timezone: '" << zone << "'." << std::endl;
    return 0;
}

void Session::setEID(const KXL::KXLEID& eid) {
    // The identifier is kept as text in the private document, so it travels with the session
    // record, and getEID parses it back.
    getValue("eid").setText(eid.toString());
}

KXL::KXLEID Session::getEID() {
    KXL::KXLEID eid;
    eid.fromString(getValue("eid").getText());
    return eid;
}

void Session::restore(const SessionValueMap& values) {
    m_data.restore(values);
    // A key that is absent gives null. Each field below is decoded into a local variable first and
    // assigned only on success, so a missing or unreadable entry leaves the field as it was.
    auto item = [&values](const char* key) -> KXL::KXLMessageIterator* {
        const auto found = values.find(key);
        return found == values.end() ? nullptr : found->second.any();
    };
    int type = 0;
    if (KXL::KXLMessageIterator* it = item(kKeyAuthType);
        it != nullptr && it->getValue(type, 0) == 0)
        m_authType = type;
    KXL::KXLAuthName name;
    if (KXL::KXLMessageIterator* it = item(kKeyLogin); it != nullptr && it->getObj(name, 0) == 0)
        m_authName = name;
    KXL::KXLToken token;
    if (KXL::KXLMessageIterator* it = item(kKeyToken); it != nullptr && it->getObj(token, 0) == 0)
        m_token = token;
    std::string text;
    if (KXL::KXLMessageIterator* it = item(kKeyPrivate);
        it != nullptr && it->getValueBase64(text, 0) == 0)
        m_private.parse(text);
    m_local.flush();
}

SessionValueMap Session::save() {
    SessionValueMap values;
    if (m_sessionID.empty())
        return values;
    m_data.save(values);
    // Unlike agent values, the private document goes into each record whole, whether or not a
    // value in it was modified. A field that cannot be encoded is left out of the record.
    const std::string document = m_private.serialize();
    // The record's own keys are assigned, never inserted: they always win
    // over an agent value of the same name.
    KXL::KXLSession::ValueData authType, privateData, login, token;
    if (authType.any() != nullptr && authType.any()->putValue(m_authType, 0) == 0)
        values[kKeyAuthType] = authType;
    if (privateData.any() != nullptr && privateData.any()->putValueBase64(document, 0) == 0)
        values[kKeyPrivate] = privateData;
    if (login.any() != nullptr && login.any()->putObj(m_authName, 0) == 0)
        values[kKeyLogin] = login;
    if (token.any() != nullptr && token.any()->putObj(m_token, 0) == 0)
        values[kKeyToken] = token;
    return values;
}
