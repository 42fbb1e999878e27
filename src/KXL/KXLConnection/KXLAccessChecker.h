// Access checking of the bus: the checker and the factory that makes it.
//
// The framework asks a KXLAccessChecker whether an operation on some
// environments is allowed. The default checker answers 5 (not granted) to
// everything; a program that decides access elsewhere installs a factory of
// its own (m_factory) whose checkers answer 0. instance() is the installed
// factory, or the default one.
#pragma once

#include <vector>

#include <boost/shared_ptr.hpp>

#include "KXLCore/KXLGUID.h"
#include "KXLCore/KXLUtility.h"

namespace KXL {

class KXLAccessChecker : private noncopyable_::noncopyable {
public:
    KXLAccessChecker() = default;
    virtual ~KXLAccessChecker();

    // 0 when every operation is granted on every environment, else a code.
    int accessCheck(const KXLEIDList& environments, const std::vector<int>& operations) {
        return accessCheckInternal(environments, operations);
    }

    // The default: 5, nothing is granted.
    virtual int accessCheckInternal(const KXLEIDList& environments,
                                    const std::vector<int>& operations);
};

class KXLAccessCheckerDataFactory : private noncopyable_::noncopyable {
public:
    KXLAccessCheckerDataFactory() = default;
    virtual ~KXLAccessCheckerDataFactory();

    // A new default checker.
    virtual boost::shared_ptr<KXLAccessChecker> createNew();

    // The installed factory (empty: the default is used).
    static boost::shared_ptr<KXLAccessCheckerDataFactory> m_factory;
    // The installed factory, or a default one.
    static KXLAccessCheckerDataFactory& instance();
};

}  // namespace KXL
