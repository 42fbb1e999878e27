// AuthTypeNames: the names of the sessions' authentication types.
//
// A session keeps the type of the method that logged it on as a number; the
// transformation parameter "auth-type" shows its name. The names belong to
// the authentication methods, which register themselves above this layer:
// the method registry implements this interface and installs itself here
// when it is made (during static initialisation, so before any
// transformation runs). Without installed names every type reads as empty.
#pragma once

#include <string>

class AuthTypeNames {
public:
    virtual ~AuthTypeNames() = default;

    // The name registered for the type ID; empty when none is.
    virtual std::string authTypeName(int type) const = 0;

    // names is not owned and must live until exit; null uninstalls.
    static void install(const AuthTypeNames* names);
};

// The installed name of the type ID; empty without installed names or for
// an unregistered type.
std::string auth_type_name(int type);
