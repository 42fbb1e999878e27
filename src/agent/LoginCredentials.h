// LoginCredentials: what a user typed into the login form, with the
// client's address: the whole of what a log-on hands to the agent
// (KXACall::login, KXACall::authenticateAdmin). The web request packet
// carries one set (HttpRequest), and the authentication methods work on
// copies with changed names.
#pragma once

#include <string>

#include "KXLCore/KXLAuthName.h"

struct LoginCredentials {
    KXL::KXLAuthName m_authName;
    std::string m_password;
    std::string m_clientAddress;
};
