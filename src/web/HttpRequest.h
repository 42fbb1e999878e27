// HttpRequest: the web front end's request packet, read once per request.
//
// The front end turns every HTTP request into one "http_request" message:
// packet/data/webcp/http_request holding the sections "env", "get", "post",
// "cookies" (each a list of param items with a "name" and a "value"),
// "mode", and the front end's own configuration element (config) with the
// sections "paths" (items) and "access" (token elements naming the
// authentication methods the front end allows). init() reads the few values
// the request road needs into plain fields; everything else stays in the
// request document the stylesheets see (RequestDocument.h).
//
// The parse is all or nothing for the caller: init() answers -1 for a packet
// that lacks the path to http_request, the env section, one of the four
// required env values or the config element, and isValid() stays false, so
// the caller answers such a request at once (400) instead of going on to
// authenticate it. The set of allowed authentication methods is empty until
// the "access" section names methods: a packet that names none (or that does
// not parse) allows nothing.
//
// The fields are read directly by the request road; the object holds no
// pointers and may be copied freely (the authentication methods work on
// copies with changed credentials).
#pragma once

#include <bitset>
#include <span>
#include <string>

#include "agent/LoginCredentials.h"
#include "KXLMessage/KXLMessageIterator.h"

class HttpRequest {
public:
    // Authentication method type IDs are below this bound (bit n = type n).
    static constexpr int kAuthTypeBits = 32;

    HttpRequest() = default;
    HttpRequest(const HttpRequest&) = default;
    HttpRequest& operator=(const HttpRequest&) = default;
    ~HttpRequest() = default;

    // Parses the packet of `where`'s message, starting at the message's root
    // whatever the position of `where`. 0, or -1 (logged) for a packet the
    // request road cannot serve; the fields read before a failure keep their
    // values. `where` must not be null.
    int init(KXL::KXLMessageIterator* where);

    // True after a successful init().
    bool isValid() const { return m_valid; }

    // Whether the front end allows the authentication method type `type`
    // for this request; false for a type outside 0..31.
    bool isAuthTypeAllowed(int type) const;

    int m_serverPort = 0;
    int m_remotePort = 0;
    int m_veid = -1;
    std::string m_clickid;
    std::bitset<kAuthTypeBits> m_allowedAuthTypes;
    bool m_authOnly = false;
    bool m_noRestore = true;
    bool m_noSessionKeyCheck = false;
    LoginCredentials m_credentials;
    std::string m_loginEmail;
    std::string m_samlResponse;
    std::string m_loginTicket;
    std::string m_xslDir;
    std::string m_scheme;
    std::string m_requestUri;
    std::string m_httpHost;
    std::string m_pathInfo;
    std::string m_scriptUri;
    std::string m_remoteAddr;
    std::string m_scriptName;
    std::string m_serverAddr;
    std::string m_requestMethod;

private:
    // One item of a section to read: the item's name (cleared once the first
    // item of that name was taken) and where its value goes.
    struct SectionItem {
        std::string name;
        std::string* target;
    };

    // Reads the section element `section` (a child of the iterator's
    // element) into the table's targets; the first item of a name wins. -1
    // when the section is missing; the iterator ends where it started.
    static int readSection(KXL::KXLMessageIterator* it, const char* section,
                           std::span<SectionItem> table);
    void readPost(KXL::KXLMessageIterator* it);
    void readAccess(KXL::KXLMessageIterator* it);

    bool m_valid = false;
};
