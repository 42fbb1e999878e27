// Request handler defaults (see KXLRequestHandler.h).
#include "KXLControl/KXLRequestHandler.h"

#include <utility>

#include "KXLAgents/KXLRequestContext.h"
#include "KXLConnection/KXLAccessProvider.h"

namespace KXL {

KXLRequestHandlerPrototype::KXLRequestHandlerPrototype() = default;

KXLRequestHandlerPrototype::~KXLRequestHandlerPrototype() = default;

void KXLRequestHandlerPrototype::setContext(
    boost::intrusive_ptr<KXLRequestContextPrototype> context) {
    // Moving the by-value parameter in hands over its reference without another count change. The
    // context held before is released here, which destroys it if this was the last reference.
    m_context = std::move(context);
}

boost::intrusive_ptr<KXLRequestContextPrototype> KXLRequestHandlerPrototype::getContext() {
    return m_context;
}

boost::intrusive_ptr<KXLConnectionPrototype> KXLRequestHandlerAgentPrototype::getConnection() {
    // Null by default, so a caller has to test the result.
    return boost::intrusive_ptr<KXLConnectionPrototype>();
}

}  // namespace KXL
