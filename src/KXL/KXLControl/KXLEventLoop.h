// The event loop, its timers and the waiter.
//
// KXLEventLoopPrototype is a thin layer over one boost::asio::io_context,
// run by one thread. Pipes and listeners of the loop wait for readiness on
// it, timers are asio steady timers on it, and signals are recorded into it
// (KXLSignalSet). loop() runs until stop(); nothing else blocks the thread
// but the handlers themselves.
//
// Timers are KXLTimeoutHandlerPrototype objects registered with addHandler;
// the loop holds a counted reference while the timer is registered and calls
// timeoutEvent(now, extra) when it is due:
//   - set(delay, 0) (or setDelay) arms it `delay` after the call of set;
//   - set(interval, start) with a start arms it at that absolute time;
//   - a handler registered without set runs after `interval` seconds (at
//     once for 0).
// A one-shot handler is released after its call; a periodic one (one-shot
// flag false) is called again every `interval` seconds (at least one) until
// removeHandler withdraws it. A withdrawn handler is never called again.
//
// A loop that is not run by loop() can still be driven: start() makes it
// runnable by a KXLWaiter on this thread, finish() ends that. This is how a
// short-lived loop serves one exchange (the agent's greeting) while the
// caller waits for its result.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive_ptr.hpp>

#include "KXLCore/KXLRefCounter.h"

namespace KXL {

class KXLTimeoutHandlerPrototype : public virtual KXLRefCounter {
public:
    // One-shot, no due time, start 0, interval 0, extra 0.
    KXLTimeoutHandlerPrototype();
    // Stores interval, start, extra and the one-shot flag; no due time yet.
    KXLTimeoutHandlerPrototype(unsigned int interval, long start, int extra, bool oneShot);
    ~KXLTimeoutHandlerPrototype() override;

    // Called by the loop when the handler is due, with the current time.
    virtual void timeoutEvent(long now, unsigned int extra) = 0;

    // Stores the interval; with a start, the start is the due time, else the
    // due time is now plus the interval.
    void set(long interval, long start);
    // Arms the handler `delay` from now with sub-second precision (the due
    // time is rounded up to whole seconds).
    void setDelay(std::chrono::milliseconds delay);

    bool isOneShot() const noexcept { return m_oneShot; }
    void setOneShot(bool oneShot) noexcept { m_oneShot = oneShot; }
    bool hasDue() const noexcept { return m_hasDue; }
    time_t getDue() const noexcept { return m_due; }
    long getStart() const noexcept { return m_start; }
    unsigned int getInterval() const noexcept { return m_interval; }
    int getExtra() const noexcept { return m_extra; }

    // How long from now until the first call (for the loop).
    std::chrono::steady_clock::duration firstDelay() const;

private:
    bool m_oneShot;
    bool m_hasDue;
    time_t m_due;
    long m_start;
    unsigned int m_interval;
    int m_extra;
    // Set by set(d, 0) and setDelay: the exact moment, which the whole-second
    // due time can only approximate.
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
};

typedef boost::intrusive_ptr<KXLTimeoutHandlerPrototype> KXLTimeoutHandlerSP;

class KXLEventLoopPrototype : public virtual KXLRefCounter {
public:
    KXLEventLoopPrototype();
    ~KXLEventLoopPrototype() override;

    KXLEventLoopPrototype(const KXLEventLoopPrototype&) = delete;
    KXLEventLoopPrototype& operator=(const KXLEventLoopPrototype&) = delete;

    boost::asio::io_context& context() noexcept { return m_context; }

    // Makes the loop runnable by waiters of this thread; 0.
    virtual int start();
    // Ends what start began and stops a running loop(); 0.
    virtual int finish();

    // Runs the loop until stop(); 0.
    int loop();
    // Makes loop() return once the handler that called it is done; 0.
    int stop();
    bool isRunning() const noexcept { return m_running; }

    // Runs what is ready now without waiting; the number of handlers run.
    std::size_t poll();
    // Runs for at most `limit` (or until stop()); the number of handlers run.
    std::size_t runFor(std::chrono::steady_clock::duration limit);
    // Runs until done() is true or `limit` has passed; true when done.
    bool runUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration limit);

    // Registers a timer (see the file comment); 0, or -1 for a null handler
    // or one that is registered already.
    int addHandler(const KXLTimeoutHandlerSP& handler);
    // Withdraws a timer; 0, or -1 when it is not registered.
    int removeHandler(const KXLTimeoutHandlerSP& handler);
    bool hasHandler(const KXLTimeoutHandlerPrototype* handler) const;
    std::size_t handlerCount() const noexcept { return m_timers.size(); }

    // Runs fn from the loop, after what is queued already.
    void post(std::function<void()> fn);

private:
    struct Timer {
        KXLTimeoutHandlerSP handler;
        std::unique_ptr<boost::asio::steady_timer> timer;
        std::uint64_t serial;
    };

    void arm(Timer& entry, std::chrono::steady_clock::duration delay);
    void fire(KXLTimeoutHandlerPrototype* key, std::uint64_t serial);

    boost::asio::io_context m_context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::map<KXLTimeoutHandlerPrototype*, Timer> m_timers;
    std::uint64_t m_nextSerial;
    bool m_running;
    bool m_started;
};

typedef boost::intrusive_ptr<KXLEventLoopPrototype> KXLEventLoopSP;

// Ends the waits of one thread from another. While a scope is alive on a
// thread, every KXLWaiter::wait and every time-limited connect or handshake
// of that thread gives up, as if its time were up, within a slice (50 ms)
// of the flag being set. A thread that sets up a link off the event loop
// runs under one, so that its owner can end it at once.
class KXLCancelScope {
public:
    explicit KXLCancelScope(const std::atomic<bool>& flag) noexcept;
    ~KXLCancelScope();
    KXLCancelScope(const KXLCancelScope&) = delete;
    KXLCancelScope& operator=(const KXLCancelScope&) = delete;

    // True when this thread's waits are to end now.
    static bool cancelled() noexcept;
    // How long a wait may block before it looks at the flag again.
    static constexpr std::chrono::milliseconds kSlice{50};

private:
    const std::atomic<bool>* m_outer;
};

// Waits for something to happen on the loops started on this thread.
//
// wake() marks the waiter; wait() drives the started loops until it is
// marked or the time is up. A handler run by those loops typically calls
// wake() when the awaited message or error has arrived.
class KXLWaiter {
public:
    KXLWaiter() = default;
    KXLWaiter(const KXLWaiter&) = delete;
    KXLWaiter& operator=(const KXLWaiter&) = delete;

    // 0 when woken, 1 when `seconds` (> 0) passed first, -1 when nothing
    // can wake it (no loop is started on this thread). 0 seconds: no limit.
    int wait(int seconds);
    void wake() noexcept { m_woken = true; }
    void reset() noexcept { m_woken = false; }
    bool isWoken() const noexcept { return m_woken; }

private:
    bool m_woken = false;
};

}  // namespace KXL
