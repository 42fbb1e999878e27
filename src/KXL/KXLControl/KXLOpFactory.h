// Operator factories and their registry.
//
// Each operator class has one factory, built with new during the static
// initialisation of its unit and kept until exit; the KXLOpFactory
// constructor enters it in the registry (getOperatorsList, in registration
// order). The registry holds a counted reference of its own, so a factory
// stays alive while it is registered however its unit keeps it (a counted
// pointer, or a plain one) and whoever else lets go of it (the accessers
// made from it); unregister() takes it out and drops that reference. The
// director makes one operator and one accesser from every registered
// factory.
//
// KXLOperatorFactory<T, const char*, A, B, C, true> makes a T with the
// factory's name as its ID and the factory's namespace text; its accesser is
// a pool of worker processes with the numbers A (most instances), B (length
// of the waiting queue, 0: unbounded) and C (instances started with the
// operators) — except for the numbers 1, 1, 1, which mean a single instance
// in the director's process: a KXLAccesserSinglePrototype, and the
// operator's single flag set.
#pragma once

#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "KXLConnection/KXLAccesser.h"
#include "KXLControl/KXLAccesserPool.h"
#include "KXLControl/KXLOperator.h"

namespace KXL {

class KXLOpFactory : public virtual KXLRefCounter {
public:
    // Registers the factory under name (the registry counts as one owner).
    KXLOpFactory(const char* name, int parameter);
    ~KXLOpFactory() override;

    KXLOpFactory(const KXLOpFactory&) = delete;
    KXLOpFactory& operator=(const KXLOpFactory&) = delete;

    const std::string& getID() const { return m_name; }
    // The framework's factory parameter (kept, not interpreted).
    int getParameter() const { return m_parameter; }

    virtual KXLOperatorSP createOperator() = 0;
    virtual KXLAccesserSP createAccesser(KXLOperatorSP op) = 0;

    // Takes the factory out of the registry and drops the registry's
    // reference (which may end the factory).
    void unregister();

    // Every registered factory, in registration order.
    static std::vector<KXLOpFactory*>& getOperatorsList();
    // The registered factory of that name (null when none is).
    static KXLOpFactory* find(const std::string& name);

private:
    std::string m_name;
    int m_parameter;
};

template <class T, class NS, int A, int B, int C, bool D>
class KXLOperatorFactory : public KXLOpFactory {
public:
    static constexpr bool kSingle = A == 1 && B == 1 && C == 1;

    KXLOperatorFactory(const char* name, NS namespaceText, int parameter)
        : KXLOpFactory(name, parameter), m_namespace(namespaceText) {}

    KXLOperatorSP createOperator() override {
        boost::intrusive_ptr<T> op(new T);
        op->setID(getID());
        op->setNamespace(m_namespace != nullptr ? std::string(m_namespace) : std::string());
        if (kSingle)
            op->setSingle(true);
        return op;
    }

    KXLAccesserSP createAccesser(KXLOperatorSP op) override {
        if (kSingle)
            return KXLAccesserSP(new KXLAccesserSinglePrototype(op, KXLOpFactorySP(this)));
        return KXLAccesserSP(new KXLAccesserPoolPrototype(op, KXLOpFactorySP(this), A, B, C));
    }

    NS getNamespaceText() const { return m_namespace; }

private:
    NS m_namespace;
};

}  // namespace KXL
