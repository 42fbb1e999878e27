// Default access checking (see KXLAccessChecker.h).
#include "KXLConnection/KXLAccessChecker.h"

namespace KXL {

// Hands out access checkers through a replaceable factory: callers go through instance() to
// createNew(), and the checker built here refuses every request with 5, whatever the environments
// or operations.
KXLAccessChecker::~KXLAccessChecker() = default;

int KXLAccessChecker::accessCheckInternal(const KXLEIDList& environments,
                                          const std::vector<int>& operations) {
    (void)environments;
    (void)operations;
    return 5;
}

KXLAccessCheckerDataFactory::~KXLAccessCheckerDataFactory() = default;

boost::shared_ptr<KXLAccessChecker> KXLAccessCheckerDataFactory::createNew() {
    return boost::shared_ptr<KXLAccessChecker>(new KXLAccessChecker);
}

boost::shared_ptr<KXLAccessCheckerDataFactory> KXLAccessCheckerDataFactory::m_factory;

KXLAccessCheckerDataFactory& KXLAccessCheckerDataFactory::instance() {
    if (m_factory)
        return *m_factory;
    // Built on the first call that finds no installed factory and never stored in m_factory, so a
    // factory installed later still takes over.
    static KXLAccessCheckerDataFactory fallback;
    return fallback;
}

}  // namespace KXL
