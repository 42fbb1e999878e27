// The credentials repository and the security object.
//
// UI markup guards an element with a credential ("cred" attribute); the
// repository file credentials.xml, in the directory the configuration names
// "etc", maps each credential ID to the agent task that grants it:
//
//   <credentials>
//     <cred><id>env.start</id><kxa-task>Start environment</kxa-task>
//       <cred>...</cred>            nested: an independent credential
//     </cred>
//   </credentials>
//
// The set is loaded on first use and kept for the life of the process; a
// load that fails keeps nothing, so the next use tries again. No lock: the
// program runs no threads of its own, and each process loads its own copy
// (or inherits one loaded before a fork).
//
// SecurityObject is what an access check is about: a scope type and the
// GUID of the object (the nil GUID for scopes without an object). Security
// objects order by the text "<type name><GUID text>".
#pragma once

#include <memory>
#include <set>
#include <string>

#include "KXLCore/KXLGUID.h"

struct _xmlDoc;

namespace ZUL {

class Credential {
public:
    Credential(const std::string& id, const std::string& task) : m_id(id), m_task(task) {}
    // A key for looking a credential up by ID.
    explicit Credential(const std::string& id) : m_id(id) {}
    Credential(const Credential&) = default;
    Credential& operator=(const Credential&) = default;
    virtual ~Credential() = default;

    const std::string& getID() const { return m_id; }
    std::string getTask() const { return m_task; }

    // Only the IDs take part.
    bool operator==(const Credential& other) const { return m_id == other.m_id; }
    bool operator!=(const Credential& other) const { return m_id != other.m_id; }
    bool operator<(const Credential& other) const { return m_id < other.m_id; }

private:
    std::string m_id;
    std::string m_task;
};

typedef std::set<Credential> CredentialsList;

class CredentialParser {
public:
    virtual ~CredentialParser() = default;
    // Adds what the source defines; 0 or -1.
    virtual int parseCredentials(CredentialsList& list) = 0;
};

// Reads a parsed credentials.xml (the document stays the caller's).
class CredentialXMLDocParser : public CredentialParser {
public:
    explicit CredentialXMLDocParser(_xmlDoc* document) : m_document(document) {}
    int parseCredentials(CredentialsList& list) override;

private:
    _xmlDoc* m_document;
};

// The process's credentials set, loaded from "<etc>/credentials.xml".
class CredentialsHolder {
public:
    // The set, loaded now when it is not yet; null when it cannot be loaded
    // (every call tries again).
    static const CredentialsList* instance();
    // Fills list from the repository file; true on failure (logged).
    bool load(CredentialsList& list) const;
    // Forgets the loaded set (the next instance() loads the file again).
    static void reset();

private:
    static std::unique_ptr<CredentialsList>& held();
};

class SecurityObject {
public:
    enum SOType { GLOBAL = 0, ENV = 1, NODE = 2, UNIT = 3, SERVER_GROUP = 4, INVALID = -1 };

    SecurityObject(const KXL::KXLGUID& guid, int type) : m_guid(guid), m_type(type) {}

    KXL::KXLGUID getGUID() const { return m_guid; }
    int getType() const { return m_type; }
    // "global", "env", "node", "unit", "server_group"; "invalid" otherwise.
    const char* getTypeName() const { return type_name(m_type); }
    static const char* type_name(int type);

    bool operator<(const SecurityObject& other) const;
    bool operator==(const SecurityObject& other) const {
        return m_type == other.m_type && m_guid == other.m_guid;
    }
    bool operator!=(const SecurityObject& other) const { return !(*this == other); }

private:
    std::string sortKey() const;

    KXL::KXLGUID m_guid;
    int m_type;
};

}  // namespace ZUL
