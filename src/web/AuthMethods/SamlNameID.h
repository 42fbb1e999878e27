// The user a SAML 2.0 response names, as the single-sign-on log-on reads
// it: the text of /samlp:Response/saml:Assertion/saml:Subject/saml:NameID
// (the first in document order), whose part before the first "_" is the
// login name in Base64.
//
// The response comes from outside: it is parsed without network access,
// without entity substitution and without loading a DTD, and a response
// that carries a document type declaration at all is refused (SAML
// messages have none, and entity references would otherwise still reach
// the text). What is read here only names the user; whether the response
// is genuine is the agent's judgement (its signature), and the log-on
// checks that the agent's user is the one named here.
//
// Both return 0 on success and 1 on failure, with one "(SSO) " record.
#pragma once

#include <string>

// The NameID's text content.
int extractNameID(const std::string& saml, std::string& nameID);
// The login a NameID names: its Base64 part before the first "_",
// decoded; never empty and never holding a NUL byte.
int extractLogin(const std::string& nameID, std::string& login);
