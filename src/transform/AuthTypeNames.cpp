// The installed authentication type names (see AuthTypeNames.h).
#include "transform/AuthTypeNames.h"

namespace {

// Constant-initialised: installing during static initialisation is safe
// whatever the order of the units.
constinit const AuthTypeNames* g_installed = nullptr;

}  // namespace

void AuthTypeNames::install(const AuthTypeNames* names) {
    g_installed = names;
}

std::string auth_type_name(int type) {
    return g_installed != nullptr ? g_installed->authTypeName(type) : std::string();
}
