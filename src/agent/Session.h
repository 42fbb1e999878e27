// Session: the web session of one request.
//
// It is plain data of the agent's session store, so it lives beside the
// agent calls that restore and store it (KXACall); the web operator, the
// xslt operator, the filters and the stylesheet functions all use it.
//
// A session carries the logged-in user (authentication type, auth name,
// token, agent session ID) and three families of named values:
//
//   private values  elements of one small XML document (root "kxcp") that
//                   is stored in the agent's session store under the key
//                   "kxcp" and comes back with every restore;
//   agent values    one key each in the agent's session store; a changed
//                   one is written with the record, only "bl:" names are
//                   read back;
//   local values    one XML file each on this server's disk, under
//                   <local-data>/<session ID>/local-data/<name>; read on
//                   first use, written when the session ends or is
//                   restored over.
//
// The agent's session store is the truth: the record holds the private
// document, the agent values and the reserved keys "auth-type", "kxcp",
// "login" and "token", which are always written over agent values of the
// same names (an agent value may never bear one of them).
//
// Local data files are kept only for sessions with an ID: an anonymous
// session keeps its local values in memory. A value name and a session ID
// must match [A-Za-z0-9_.:-]+ and be neither "." nor ".." before either
// becomes part of a path; files are written to a temporary file beside the
// target and renamed over it (mode 0600), directories are made with 0770.
// The folders bear session IDs, which are tickets: a local-data directory
// that other users can read or write is refused with a record, and no
// local value is then read or written.
//
// Paths (getValue): "name" or "/kxcp/name" name a private value, "/name"
// (anything after its closing "/" ignored) an agent value; a path naming
// nothing yields the scratch value, emptied, which is never stored.
//
// Ownership: a Session owns every element of its values; a SessionValue
// reference from a lookup stays valid until the session is destroyed or
// restored.
#pragma once

#include <libxml/tree.h>

#include <map>
#include <string>

#include "KXLCore/KXLAnyData.h"
#include "KXLCore/KXLAuthName.h"
#include "KXLCore/KXLGUID.h"
#include "KXLCore/KXLToken.h"

// One named value: the element's children are the value (one text node or
// one element); no element means a node-less value, which reads empty and
// whose writes only set the modified mark.
class SessionValue {
public:
    SessionValue() = default;
    explicit SessionValue(xmlNodePtr element) : node(element) {}

    // Replaces the content with a deep copy of node's first element child
    // (a document's root element); null empties the value.
    SessionValue& setXML(xmlNodePtr source);
    // Replaces the content with one text node (none for an empty text).
    SessionValue& setText(const std::string& text);
    SessionValue& setInt(int value);

    // All descendant text, references resolved.
    std::string getText() const;
    // -1 for an empty text, else atoi of it.
    int getInt() const;
    // A new document holding deep copies of the element's children; null
    // without element or children. The caller frees it.
    xmlDocPtr toDocument() const;

    bool modified = false;  // set by every write; decides what is written back
    xmlNodePtr node = nullptr;
};

typedef std::map<std::string, KXL::KXLSession::ValueData> SessionValueMap;

// Agent values: free-standing "Brightloom" elements by name.
class SessionData {
public:
    SessionData() = default;
    ~SessionData() { clear(); }
    SessionData(const SessionData&) = delete;
    SessionData& operator=(const SessionData&) = delete;

    SessionValue& getValue(const std::string& name);
    // Modified values with content go into values as Base64 text; values
    // without content lose their element. Reserved names are refused.
    void save(SessionValueMap& values);
    // Replaces every value with the "bl:" keys of values.
    void restore(const SessionValueMap& values);
    void clear();

private:
    std::map<std::string, SessionValue> m_values;
};

// Private values: child elements of one document's root.
class SessionPrivateData {
public:
    SessionPrivateData();
    ~SessionPrivateData() { clear(); }
    SessionPrivateData(const SessionPrivateData&) = delete;
    SessionPrivateData& operator=(const SessionPrivateData&) = delete;

    SessionValue& getValue(const std::string& name);
    // Replaces the document and the values with the parsed text; a text
    // that does not parse leaves the session without private document.
    void parse(const std::string& text);
    // The document as stored ("UTF8" declaration, no indentation), empty
    // elements dropped first; empty without document.
    std::string serialize();
    bool isModified() const;
    void clear();

private:
    xmlDocPtr m_document = nullptr;
    std::map<std::string, SessionValue> m_values;
};

// Local values: files under the local-data directory, keyed by session ID.
class SessionLocalData {
public:
    SessionLocalData() = default;
    ~SessionLocalData() { clear(); }
    SessionLocalData(const SessionLocalData&) = delete;
    SessionLocalData& operator=(const SessionLocalData&) = delete;

    // The value of name, read from its file on first use.
    SessionValue& get(const std::string& name);
    SessionValue& setXML(const std::string& name, xmlNodePtr source);
    SessionValue& setText(const std::string& name, const std::string& text);
    // Writes every modified value to its file (nothing without a key).
    void save() const;
    // save(), then forgets every value.
    void flush();

    void setKey(const std::string& key) { m_key = key; }
    const std::string& getKey() const { return m_key; }

    // The file of a value: <local-data>/<key>/local-data/<name>; empty when
    // the key or the name may not become part of a path.
    std::string filePath(const std::string& name) const;

private:
    // The folder of a session's local data, its key (ticket) as given.
    static std::string folderPath(const std::string& key);
    SessionValue& entry(const std::string& name);
    void clear();

    std::map<std::string, SessionValue> m_values;
    std::string m_key;
};

class Session {
public:
    // The authentication type of a session no method logged on.
    static constexpr int kNullAuthType = 14;

    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int getAuthType() const { return m_authType; }
    void setAuthType(int type) { m_authType = type; }
    const std::string& getSessionID() const { return m_sessionID; }
    // Local values follow the session ID.
    void setSessionID(const std::string& id);
    KXL::KXLAuthName getAuthName() const { return m_authName; }
    void setAuthName(const KXL::KXLAuthName& name) { m_authName = name; }
    const KXL::KXLToken& getToken() const { return m_token; }
    KXL::KXLToken& getToken() { return m_token; }
    void setToken(const KXL::KXLToken& token) { m_token = token; }

    // The value a path names; never fails.
    SessionValue& getValue(const std::string& path);
    SessionValue& getLocalData(const std::string& name);
    SessionValue& setLocalDataXML(const std::string& name, xmlNodePtr source);
    SessionValue& setLocalDataText(const std::string& name, const std::string& text);

    // "active_locale", or "C".
    std::string getLocale();
    // Sets TZ from "active_tz" when it is a valid zone name (see
    // TimeZoneName.h), else the default zone; 0.
    int restoreTimezone();
    void setEID(const KXL::KXLEID& eid);
    KXL::KXLEID getEID();

    // Fills the session from the agent's record of it, then writes and
    // forgets the local values held so far.
    void restore(const SessionValueMap& values);
    // The record to store in the agent; empty without session ID.
    SessionValueMap save();
    // True when a private value was written.
    bool isModified() const { return m_private.isModified(); }

private:
    SessionLocalData m_local;
    SessionData m_data;
    SessionPrivateData m_private;
    int m_authType = kNullAuthType;
    std::string m_sessionID;
    KXL::KXLToken m_token;
    KXL::KXLAuthName m_authName;
    SessionValue m_stub;
};

// Keys of the agent's session record that hold the session's own fields.
bool is_reserved_session_key(const std::string& key);
// [A-Za-z0-9_.:-]+, neither "." nor "..": a name that may become one
// segment of a local data path.
bool is_safe_session_name(const std::string& name);
