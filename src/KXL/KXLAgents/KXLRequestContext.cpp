// The context of one agent request (see KXLRequestContext.h).
#include "KXLAgents/KXLRequestContext.h"

namespace KXL {

KXLRequestContextSP KXLRequest::getContext() {
    if (!m_context) {
        m_context = createContext();
    }
    return m_context;
}

KXLRequestContextSP KXLRequest::createContext() {
    return KXLRequestContextSP(new KXLRequestContextPrototype);
}

}  // namespace KXL
