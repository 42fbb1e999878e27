// The shared document store.
//
// The store is not built yet: InitCache says so and fails, so a cache level
// other than 0 refuses to start rather than running with caches it does
// not have. DoneCache has nothing to release.
#include "XDocCache.h"

#include "vLog.h"

bool InitCache() {
    KXCP_ERROR() << "the shared document store is not built yet; use cache level 0." << std::endl;
    return false;
}

void DoneCache() {}
