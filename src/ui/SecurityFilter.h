// The security filter: hides what the user holds no right for.
//
// An element names a credential in "cred" and, optionally, the object it
// applies to in "security-obj-type" and "security-obj-id". The credentials
// repository maps the credential to an agent task. applyTo only records
// elements per security object and credential; finalize asks the agent's
// security manager once for all of them and restricts every element whose
// task the answer does not grant on its object: one request per page.
//
// The filter fails closed. When it cannot learn what is granted (the
// exchange fails, the answer has no securitym part or an unreadable access
// list) every recorded element is restricted; when the credentials
// repository cannot be loaded every credential-guarded element is
// restricted (the load is tried again on the next page).
#pragma once

#include <map>
#include <vector>

#include "ui/Credentials.h"
#include "ui/UIFilter.h"

class ClientContext;

namespace KXL {
class KXLMessage;
struct KXLAce;
}  // namespace KXL

namespace ZUL {

class UIMarkupNodeSecurityFilter : public UIMarkupNodeFilter {
public:
    explicit UIMarkupNodeSecurityFilter(const ClientContext* context) : m_context(context) {}

    // 1 (recorded, or no "cred"); 2 for a credential the repository does
    // not define; 0 (restricted) while the repository cannot be loaded.
    FilterResult applyTo(_xmlNode* node) override;
    // 0 when the answer was read (or nothing was recorded); -1 when the
    // exchange with the agent failed (every recorded element restricted).
    int finalize() override;

    // The access-check request for every recorded security object; the
    // caller owns it.
    KXL::KXLMessage* buildCheckRequest() const;
    // Restricts every recorded element; 0.
    int restrictAll();

private:
    typedef std::map<Credential, std::vector<_xmlNode*>> CredentialNodes;

    // The credentials set, looked up once per pass.
    const CredentialsList* credentials();
    // Restricts the elements whose task the access entries do not grant on
    // their object.
    void decide(const std::vector<KXL::KXLAce>& aces);

    const ClientContext* m_context;
    std::map<SecurityObject, CredentialNodes> m_objects;
    bool m_lookedUp = false;
    const CredentialsList* m_credentials = nullptr;
};

}  // namespace ZUL
