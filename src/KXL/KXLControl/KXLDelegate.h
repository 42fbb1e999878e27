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

template <class R, class A>
class KXLDelegate1FreeThreaded {
public:
    typedef R (*stub_type)(void* object, A argument);

    KXLDelegate1FreeThreaded() noexcept : m_object(nullptr), m_stub(nullptr) {}

    static KXLDelegate1FreeThreaded fromStub(void* object, stub_type stub) noexcept {
        KXLDelegate1FreeThreaded d;
        d.m_object = object;
        d.m_stub = stub;
        return d;
    }

    bool isBound() const noexcept { return m_stub != nullptr; }
    explicit operator bool() const noexcept { return isBound(); }

    R operator()(A argument) const {
        if (m_stub == nullptr)
            return R();
        return m_stub(m_object, argument);
    }

    void* object() const noexcept { return m_object; }
    stub_type stub() const noexcept { return m_stub; }

private:
    void* m_object;
    stub_type m_stub;
};

template <class R, class A>
using KXLDelegate1 = KXLDelegate1FreeThreaded<R, A>;

template <class R, class A1, class A2>
class KXLDelegate2FreeThreaded {
public:
    typedef R (*stub_type)(void* object, A1 first, A2 second);

    KXLDelegate2FreeThreaded() noexcept : m_object(nullptr), m_stub(nullptr) {}

    static KXLDelegate2FreeThreaded fromStub(void* object, stub_type stub) noexcept {
        KXLDelegate2FreeThreaded d;
        d.m_object = object;
        d.m_stub = stub;
        return d;
    }

    bool isBound() const noexcept { return m_stub != nullptr; }
    explicit operator bool() const noexcept { return isBound(); }

    R operator()(A1 first, A2 second) const {
        if (m_stub == nullptr)
            return R();
        return m_stub(m_object, first, second);
    }

private:
    void* m_object;
    stub_type m_stub;
};

}  // namespace KXL
