// "none": everyone the front end lets through is logged on.
//
// The common log-on step opens an agent session from one-time credentials
// that the agent generates, and the web session carries whatever login name
// the request typed. The front end decides whether the method is allowed at
// all (its "access" section); a panel that allows it has no log-in of its
// own. A success answers 4 ("ok"), not 3: no post-login step follows.
#include "web/AuthMethod.h"
#include "web/AuthMethodIDs.h"

namespace {

class NoAuth : public KXCPAuthMethod {
public:
    explicit NoAuth(const AuthMethodConfig* config) : KXCPAuthMethod(config) {}

    AuthResult log_on(KXCPSyncAccessOwner* op, const HttpRequest& request,
                      const KXL::KXLGUID& realm, const KXL::eid_t& eid, Session** dst) override {
        const AuthResult result = KXCPAuthMethod::log_on(op, request, realm, eid, dst);
        return result > auth_result::not_stored ? auth_result::ok : result;
    }
};

const AuthMethodDeclarerT<NoAuth> s_none(kMethodNone, "none", 3);

}  // namespace
