// Request handler defaults (see KXLRequestHandler.h).
#include "KXLControl/KXLRequestHandler.h"

#include "KXLConnection/KXLAccessProvider.h"

namespace KXL {

boost::intrusive_ptr<KXLConnectionPrototype> KXLRequestHandlerAgentPrototype::getConnection() {
    return boost::intrusive_ptr<KXLConnectionPrototype>();
}

}  // namespace KXL
