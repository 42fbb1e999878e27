// A plain lock and its scoped guard.
//
// KXLLock is a process-local mutex with lock() and unlock(); KXLGuardT holds
// a lock for the lifetime of a scope. The program has one thread per process,
// so the locks guard against re-entrant use from callbacks and keep shared
// structures safe should a thread ever be added.
#pragma once

#include <mutex>

#include "KXLCore/KXLUtility.h"

namespace KXL {

class KXLLock : private noncopyable_::noncopyable {
public:
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool tryLock() { return m_mutex.try_lock(); }

private:
    std::mutex m_mutex;
};

template <typename Lock>
class KXLGuardT : private noncopyable_::noncopyable {
public:
    explicit KXLGuardT(Lock& lock) : m_lock(lock) { m_lock.lock(); }
    ~KXLGuardT() { m_lock.unlock(); }

private:
    Lock& m_lock;
};

using KXLGuard = KXLGuardT<KXLLock>;

}  // namespace KXL
