// Plain callbacks: an object pointer and a stub function.
//
// A delegate is two words, copied by value, with no allocation and no
// ownership: the stub receives the object pointer back and does whatever
// binding it stands for (usually a cast and a member call). A delegate whose
// stub is null is unbound; calling it does nothing and yields R().
//
//   int step(void*, KXLComplexRequestHandlerSP h) { ... }
//   auto d = KXLDelegate1FreeThreaded<int, KXLComplexRequestHandlerSP>::fromStub(nullptr, step);
//
// "FreeThreaded" is the framework's name for a delegate that takes no lock;
// the program has one thread per process, so every delegate is of that kind
// and KXLDelegate1 is the same class.
#pragma once

namespace KXL {

// One class for every arity; the framework's names are its aliases.
template <class R, class... A>
class KXLDelegateFreeThreaded {
public:
    typedef R (*stub_type)(void* object, A... arguments);

    KXLDelegateFreeThreaded() noexcept : m_object(nullptr), m_stub(nullptr) {}

    static KXLDelegateFreeThreaded fromStub(void* object, stub_type stub) noexcept {
        KXLDelegateFreeThreaded d;
        d.m_object = object;
        d.m_stub = stub;
        return d;
    }

    bool isBound() const noexcept { return m_stub != nullptr; }
    explicit operator bool() const noexcept { return isBound(); }

    R operator()(A... arguments) const {
        if (m_stub == nullptr)
            return R();
        return m_stub(m_object, arguments...);
    }

    void* object() const noexcept { return m_object; }
    stub_type stub() const noexcept { return m_stub; }

private:
    void* m_object;
    stub_type m_stub;
};

template <class R, class A>
using KXLDelegate1FreeThreaded = KXLDelegateFreeThreaded<R, A>;

template <class R, class A>
using KXLDelegate1 = KXLDelegate1FreeThreaded<R, A>;

template <class R, class A1, class A2>
using KXLDelegate2FreeThreaded = KXLDelegateFreeThreaded<R, A1, A2>;

}  // namespace KXL
