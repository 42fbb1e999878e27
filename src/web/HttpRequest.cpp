// HttpRequest: reads the front end's request packet (see HttpRequest.h).
//
// The packet is read through a fresh iterator over the whole message, so the
// position at which the operator received it does not matter. Sections are
// lists of param items; in each, the first item of a wanted name wins, also
// when it has no value. Values are taken as sent: nothing here trusts them
// beyond storing them; the road that uses a value checks it there.
#include "web/HttpRequest.h"

#include <strings.h>

#include <cstdlib>
#include <memory>

#include "web/AuthMethod.h"
#include "KXLCore/KXLBase64.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "transform/utils.h"
#include "KXLCore/vLog.h"

namespace {

// A login name as typed: "user", "domain\user" or "user@domain". The first
// backslash or at sign splits it; the realm is set only when one does.
void split_login_user(const std::string& text, KXL::KXLAuthName& name) {
    if (text.empty()) {
        return;
    }
    const std::string::size_type cut = text.find_first_of("\\@");
    if (cut == std::string::npos) {
        name.loginName() = text;
        return;
    }
    const std::string before = text.substr(0, cut);
    const std::string after = text.substr(cut + 1);
    if (text[cut] == '\\') {
        name.realm() = before;
        name.loginName() = after;
    } else {
        name.loginName() = before;
        name.realm() = after;
    }
}

// The type ID of the authentication method registered under `name`
// (compared in lower case), or -1 when none is.
int registered_auth_type(const std::string& name) {
    const auto creator = AuthMethodRegistry::instance().findByName(lowercase_string(name));
    return creator ? creator->getID() : -1;
}

}  // namespace

bool HttpRequest::isAuthTypeAllowed(int type) const {
    return type >= 0 && type < kAuthTypeBits && m_allowedAuthTypes.test(type);
}

int HttpRequest::readSection(KXL::KXLMessageIterator* it, const char* section,
                             std::span<SectionItem> table) {
    if (it->seekChild(section) != 0) {
        return -1;
    }
    if (it->seekChild(KXL::elem::param) == 0) {
        do {
            std::string name;
            if (it->getValue(name, KXL::elem::name) != 0) {
                continue;
            }
            for (SectionItem& item : table) {
                if (item.name.empty() || item.name != name) {
                    continue;
                }
                std::string value;
                if (it->getValue(value, KXL::elem::value) == 0) {
                    *item.target = value;
                }
                item.name.clear();
                break;
            }
        } while (it->seekNext(KXL::elem::param) == 0);
        it->seekParent();
    }
    it->seekParent();
    return 0;
}

void HttpRequest::readPost(KXL::KXLMessageIterator* it) {
    std::string loginUser;
    std::string doRestore;
    std::string saml;
    SectionItem post[] = {{"LoginTicket", &m_loginTicket}, {"LoginPass", &m_credentials.m_password},
                          {"LoginUser", &loginUser},       {"LoginEmail", &m_loginEmail},
                          {"doRestore", &doRestore},       {"SAMLResponse", &saml}};
    readSection(it, "post", post);

    split_login_user(loginUser, m_credentials.m_authName);
    if (!doRestore.empty()) {
        m_noRestore = false;
    }
    if (!saml.empty() && KXL::Base64::decode(saml, &m_samlResponse) != 0) {
        KXCP_ERROR() << "http request packet contains wrongly encoded SAML token" << std::endl;
        m_samlResponse.clear();
    }
}

void HttpRequest::readAccess(KXL::KXLMessageIterator* it) {
    m_allowedAuthTypes.reset();
    m_noSessionKeyCheck = false;
    if (it->seekChild("access") != 0) {
        return;
    }
    if (it->seekChild(KXL::elem::token) == 0) {
        do {
            std::string method;
            if (it->getValue(method, KXL::elem::method) != 0) {
                continue;
            }
            if (method == "nosessionkeycheck") {
                m_noSessionKeyCheck = true;
                continue;
            }
            const int type = registered_auth_type(method);
            if (type < 0 || type >= kAuthTypeBits) {
                KXCP_ERROR() << "unknown auth type \"" << method << "\"." << std::endl;
                continue;
            }
            m_allowedAuthTypes.set(type);
        } while (it->seekNext(KXL::elem::token) == 0);
        it->seekParent();
    }
    it->seekParent();
}

int HttpRequest::init(KXL::KXLMessageIterator* where) {
    m_valid = false;
    // A request that does not parse allows no method, whatever it was
    // before: nothing may log it on.
    m_allowedAuthTypes.reset();

    const KXL::KXLIteratorPtr it(where->getMessage() != nullptr ? where->getMessage()->newIterator()
                                                                : nullptr);
    if (!it || it->seekRoot() != 0 || it->seekChild(KXL::elem::data) != 0 ||
        it->seekChild(KXL::elem::webcp) != 0 || it->seekChild(KXL::elem::http_request) != 0) {
        KXCP_ERROR() << "Invalid request message." << std::endl;
        return -1;
    }

    std::string serverPort;
    std::string remotePort;
    std::string https;
    SectionItem env[] = {{"REMOTE_ADDR", &m_remoteAddr},
                         {"REQUEST_METHOD", &m_requestMethod},
                         {"REQUEST_URI", &m_requestUri},
                         {"SERVER_ADDR", &m_serverAddr},
                         {"SCRIPT_NAME", &m_scriptName},
                         {"HTTP_HOST", &m_httpHost},
                         {"PATH_INFO", &m_pathInfo},
                         {"SCRIPT_URI", &m_scriptUri},
                         {"HTTPS", &https},
                         {"SERVER_PORT", &serverPort},
                         {"REMOTE_PORT", &remotePort}};
    if (readSection(it.get(), "env", env) != 0) {
        KXCP_ERROR() << "failed to parse env section of the http request." << std::endl;
        return -1;
    }
    if (m_requestUri.empty() || m_serverAddr.empty() || m_remoteAddr.empty() ||
        m_requestMethod.empty()) {
        KXCP_ERROR() << "some mandatory parameters were missed from the env section of the "
                        "http request."
                     << std::endl;
        return -1;
    }
    m_credentials.m_clientAddress = m_remoteAddr;
    if (!serverPort.empty()) {
        m_serverPort = std::atoi(serverPort.c_str());
    }
    if (!remotePort.empty()) {
        m_remotePort = std::atoi(remotePort.c_str());
    }
    m_scheme = https == "on" ? "https" : "http";

    SectionItem get[] = {{"LoginTicket", &m_loginTicket}};
    readSection(it.get(), "get", get);
    if (strcasecmp(m_requestMethod.c_str(), "post") == 0) {
        readPost(it.get());
    }

    // The session cookie counts only when neither "get" nor "post" carried
    // a ticket (an item with an empty name is never matched).
    std::string veid;
    SectionItem cookies[] = {{"kxcpVEID", &veid},
                             {"clickid", &m_clickid},
                             {m_loginTicket.empty() ? "kxcpSession" : "", &m_loginTicket}};
    readSection(it.get(), "cookies", cookies);
    if (!veid.empty()) {
        m_veid = std::atoi(veid.c_str());
    }

    std::string mode;
    if (it->getValue(mode, "mode") == 0) {
        m_authOnly = mode == "authonly";
    }

    if (it->seekChild(KXL::elem::config) != 0) {
        KXCP_ERROR() << "there is no config section inside http request packet." << std::endl;
        return -1;
    }
    SectionItem paths[] = {{"xsl", &m_xslDir}};
    readSection(it.get(), "paths", paths);
    readAccess(it.get());

    m_valid = true;
    return 0;
}
