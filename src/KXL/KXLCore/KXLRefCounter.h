// KXLRefCounter: the reference-counted base of the framework's shared objects
// (message factories, handlers, accessers ...), held by boost::intrusive_ptr.
//
// The count is atomic, so references may be taken and dropped on any thread,
// and starts at 0: the first intrusive_ptr that takes the object raises it to
// 1, and the release that brings it back to 0 deletes the object through its
// virtual destructor. Classes often derive from it virtually, so that an
// object with several framework bases still has exactly one count.
//
// Copying an object never copies its count: a copy starts unshared.
#ifndef KXL_KXLCORE_KXLREFCOUNTER_H
#define KXL_KXLCORE_KXLREFCOUNTER_H

#include <atomic>

namespace KXL {

class KXLRefCounter {
public:
    KXLRefCounter() noexcept : m_refs(0) {}
    KXLRefCounter(const KXLRefCounter&) noexcept : m_refs(0) {}
    KXLRefCounter& operator=(const KXLRefCounter&) noexcept { return *this; }
    virtual ~KXLRefCounter() = default;

    // Atomically adds one reference.
    void addRef() const noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }

    // Atomically drops one reference; the last one deletes the object.
    void release() const noexcept {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    // The current number of references (for tests and diagnostics only).
    int refCount() const noexcept { return m_refs.load(std::memory_order_acquire); }

private:
    mutable std::atomic<int> m_refs;
};

// Found by argument-dependent lookup: lets boost::intrusive_ptr hold any
// object derived from KXLRefCounter.
inline void intrusive_ptr_add_ref(const KXLRefCounter* p) noexcept {
    p->addRef();
}

inline void intrusive_ptr_release(const KXLRefCounter* p) noexcept {
    p->release();
}

}  // namespace KXL

#endif  // KXL_KXLCORE_KXLREFCOUNTER_H
