// The environment and single-sign-on methods, registered but not built yet
// (see VEuserAuth.h): "tuvikadmin" (3), "veuser" (11), "vmuser" (12) and
// "sso" (13), all of the environment panel's list. Each log-on answers 1
// with a record, so a front end that allows one of them falls through to
// the login screen instead of logging anyone on.
#include "VEuserAuth.h"

#include <cassert>

#include "vLog.h"

namespace {

AuthResult not_available(const KXCPAuthMethod& method) {
    const KXCPAuthMethodCreatorSP creator =
        AuthMethodRegistry::instance().findByID(method.getTypeID());
    KXCP_ERROR() << "authentication method '" << (creator ? creator->getName() : std::string())
                 << "' is not available; the user is not authenticated." << std::endl;
    return auth_result::need_login;
}

// A method of the list that is not built yet: every log-on is refused.
class PendingMethod : public KXCPAuthMethod {
public:
    explicit PendingMethod(const AuthMethodConfig* config) : KXCPAuthMethod(config) {}

    AuthResult log_on(KXCPSyncAccessOwner*, const HttpRequest&, const KXL::KXLGUID&,
                      const KXL::eid_t&, [[maybe_unused]] Session** dst) override {
        assert(dst != nullptr);
        return not_available(*this);
    }
};

class VMuserAuth : public PendingMethod {
    using PendingMethod::PendingMethod;
};

class SsoVEuserAuth : public PendingMethod {
    using PendingMethod::PendingMethod;
};

const AuthMethodDeclarerT<VEuserAuth> s_tuvikadmin(3, "tuvikadmin", 2);
const AuthMethodDeclarerT<VEuserAuth> s_veuser(11, "veuser", 2);
const AuthMethodDeclarerT<VMuserAuth> s_vmuser(12, "vmuser", 2);
const AuthMethodDeclarerT<SsoVEuserAuth> s_sso(13, "sso", 2);

}  // namespace

AuthResult VEuserAuth::log_on(KXCPSyncAccessOwner*, const HttpRequest&, const KXL::KXLGUID&,
                              const KXL::eid_t&, [[maybe_unused]] Session** dst) {
    assert(dst != nullptr);
    return not_available(*this);
}

AuthResult VEuserAuth::log_on(KXCPSyncAccessOwner*, const HttpRequest&, const KXL::eid_t&,
                              [[maybe_unused]] const Session* current,
                              [[maybe_unused]] Session** dst) {
    assert(current != nullptr && dst != nullptr);
    KXCP_ERROR() << "the log-on as container administrator is not available; "
                    "failed to re-login as container administrator."
                 << std::endl;
    return auth_result::need_login;
}
