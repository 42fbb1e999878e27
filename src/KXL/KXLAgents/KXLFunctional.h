// KXLFunctional: the base of the manager interfaces (KXLAuthMBase ...).
//
// A manager agent is three classes: the interface XBase (derived from
// KXLFunctional, all operations abstract), the facade X (the options
// interface KXLRequestModificator<X> and XBase, both virtual bases, so an X*
// gives options and operations) and the agent (KXLRequestModificatorAgent<X>
// and, virtually, X), which implements the operations as agent requests.
#pragma once

namespace KXL {

class KXLFunctional {
public:
    virtual ~KXLFunctional() = default;
};

}  // namespace KXL
