// KXLRawRequestAgent (see KXLRawRequestAgent.h).
#include "KXLAgents/KXLRawRequestAgent.h"

namespace KXL {

// Passes environment and access to the base and sets no target, which is left to the caller.
KXLRawRequestAgent::KXLRawRequestAgent(const KXLEID& eid, const KXLAccessProviderSP& access)
    : KXLRequestModificatorAgent<::KXL::KXLRequestAgent>(eid, access) {}

KXLRawRequestAgent::~KXLRawRequestAgent() = default;

}  // namespace KXL
