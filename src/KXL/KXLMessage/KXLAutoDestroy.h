// auto_destroy: the owning pointer of a message.
//
// Messages are ended through their virtual destroy(), never by delete, so
// a format can pool or share its trees. auto_destroy holds one message from
// construction (or reset) until its destruction, a reset to another pointer,
// or release(); it cannot be copied, but it can be moved (into a container,
// out of a function), which leaves the source empty.
#pragma once

#include "KXLCore/KXLUtility.h"

namespace KXL {

template <class T>
class auto_destroy : private noncopyable_::noncopyable {
public:
    explicit auto_destroy(T* p = nullptr) : m_p(p) {}
    auto_destroy(auto_destroy&& other) noexcept : m_p(other.release()) {}
    auto_destroy& operator=(auto_destroy&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~auto_destroy() {
        if (m_p != nullptr) {
            m_p->destroy();
        }
    }

    T* get() const { return m_p; }
    T& operator*() const { return *m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

    // Gives up ownership without destroying.
    T* release() {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }

    // Destroys the held message unless it is p itself, then holds p.
    void reset(T* p = nullptr) {
        if (p != m_p && m_p != nullptr) {
            m_p->destroy();
        }
        m_p = p;
    }

private:
    T* m_p;
};

}  // namespace KXL
