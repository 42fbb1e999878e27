// The event loop over boost::asio (see KXLEventLoop.h).
#include "KXLControl/KXLEventLoop.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

namespace KXL {

namespace {

using Clock = std::chrono::steady_clock;

// Loops that start() made runnable by waiters of this thread, in start order.
thread_local std::vector<KXLEventLoopPrototype*> t_startedLoops;
// The flag of the innermost KXLCancelScope alive on this thread, or null when there is none.
thread_local const std::atomic<bool>* t_cancel = nullptr;

}  // namespace

// --- KXLTimeoutHandlerPrototype -------------------------------------------------

KXLTimeoutHandlerPrototype::KXLTimeoutHandlerPrototype()
    : m_oneShot(true), m_hasDue(false), m_due(0), m_start(0), m_interval(0), m_extra(0) {}

// The start given here is only stored: m_hasDue stays false, so firstDelay answers the interval
// until set or setDelay is called.
KXLTimeoutHandlerPrototype::KXLTimeoutHandlerPrototype(unsigned int interval, long start, int extra,
                                                       bool oneShot)
    : m_oneShot(oneShot),
      m_hasDue(false),
      m_due(0),
      m_start(start),
      m_interval(interval),
      m_extra(extra) {}

KXLTimeoutHandlerPrototype::~KXLTimeoutHandlerPrototype() = default;

void KXLTimeoutHandlerPrototype::set(long interval, long start) {
    m_interval = interval > 0 ? static_cast<unsigned int>(interval) : 0;
    m_hasDue = true;
    if (start != 0) {
        m_start = start;
        m_due = static_cast<time_t>(start);
        // firstDelay prefers m_deadline, so one left by an earlier call would override the
        // absolute start.
        m_deadline.reset();
        return;
    }
    m_due = time(nullptr) + m_interval;
    m_deadline = Clock::now() + std::chrono::seconds(m_interval);
}

void KXLTimeoutHandlerPrototype::setDelay(std::chrono::milliseconds delay) {
    if (delay.count() < 0)
        delay = std::chrono::milliseconds(0);
    m_hasDue = true;
    // Adding 999 rounds up: 1 ms gives 1 s, 1000 ms gives 1 s, 1001 ms gives 2 s.
    m_due = time(nullptr) + static_cast<time_t>((delay.count() + 999) / 1000);
    m_deadline = Clock::now() + delay;
}

// The exact deadline wins, then the whole-second due time, then the plain interval. A moment
// already past gives zero, so the handler runs at the loop's next turn.
Clock::duration KXLTimeoutHandlerPrototype::firstDelay() const {
    if (m_deadline)
        return std::max(Clock::duration::zero(), *m_deadline - Clock::now());
    if (m_hasDue) {
        time_t now = time(nullptr);
        return m_due > now ? std::chrono::seconds(m_due - now) : Clock::duration::zero();
    }
    return std::chrono::seconds(m_interval);
}

// --- KXLEventLoopPrototype --------------------------------------------------------

KXLEventLoopPrototype::KXLEventLoopPrototype()
    : m_context(1), m_nextSerial(1), m_running(false), m_started(false) {}

KXLEventLoopPrototype::~KXLEventLoopPrototype() {
    finish();
    m_timers.clear();
    m_work.reset();
}

int KXLEventLoopPrototype::start() {
    if (m_started)
        return 0;
    m_started = true;
    m_context.restart();
    // The guard keeps the context from running out of work, which would stop it and make a
    // waiter's timed run return at once instead of blocking.
    m_work.emplace(boost::asio::make_work_guard(m_context));
    t_startedLoops.push_back(this);
    return 0;
}

int KXLEventLoopPrototype::finish() {
    if (m_started) {
        m_started = false;
        m_work.reset();
        // The list is per thread, so the entry is found only when finish runs on the thread that
        // called start.
        t_startedLoops.erase(std::remove(t_startedLoops.begin(), t_startedLoops.end(), this),
                             t_startedLoops.end());
    }
    if (m_running)
        m_context.stop();
    return 0;
}

int KXLEventLoopPrototype::loop() {
    // Clears an earlier stop, so a stop() made before loop() has no effect on it.
    m_context.restart();
    auto work = boost::asio::make_work_guard(m_context);
    m_running = true;
    m_context.run();
    m_running = false;
    return 0;
}

int KXLEventLoopPrototype::stop() {
    m_context.stop();
    return 0;
}

std::size_t KXLEventLoopPrototype::poll() {
    // A context that ran out of work counts as stopped and would run nothing more until restarted.
    if (m_context.stopped())
        m_context.restart();
    return m_context.poll();
}

std::size_t KXLEventLoopPrototype::runFor(Clock::duration limit) {
    m_context.restart();
    auto work = boost::asio::make_work_guard(m_context);
    return m_context.run_for(limit);
}

bool KXLEventLoopPrototype::runUntil(const std::function<bool()>& done, Clock::duration limit) {
    Clock::time_point deadline = Clock::now() + limit;
    m_context.restart();
    auto work = boost::asio::make_work_guard(m_context);
    // One handler runs per pass, so done() is checked again after each. On timeout or stop() it is
    // asked a last time, so a late success still counts.
    while (!done()) {
        if (Clock::now() >= deadline || m_context.stopped())
            return done();
        m_context.run_one_until(deadline);
    }
    return true;
}

int KXLEventLoopPrototype::addHandler(const KXLTimeoutHandlerSP& handler) {
    if (!handler || m_timers.count(handler.get()) != 0)
        return -1;
    Timer& entry = m_timers[handler.get()];
    entry.handler = handler;
    entry.timer = std::make_unique<boost::asio::steady_timer>(m_context);
    // The serial tells this registration from an earlier one of the same handler object, whose
    // completion may still be queued.
    entry.serial = m_nextSerial++;
    arm(entry, handler->firstDelay());
    return 0;
}

int KXLEventLoopPrototype::removeHandler(const KXLTimeoutHandlerSP& handler) {
    auto it = m_timers.find(handler.get());
    if (it == m_timers.end())
        return -1;
    // The timer's pending wait completes with operation_aborted, or finds
    // the serial gone: either way the handler is not called.
    m_timers.erase(it);
    return 0;
}

bool KXLEventLoopPrototype::hasHandler(const KXLTimeoutHandlerPrototype* handler) const {
    return m_timers.count(const_cast<KXLTimeoutHandlerPrototype*>(handler)) != 0;
}

void KXLEventLoopPrototype::post(std::function<void()> fn) {
    boost::asio::post(m_context, std::move(fn));
}

void KXLEventLoopPrototype::arm(Timer& entry, Clock::duration delay) {
    KXLTimeoutHandlerPrototype* key = entry.handler.get();
    std::uint64_t serial = entry.serial;
    entry.timer->expires_after(delay);
    // The wait captures the bare pointer as a lookup key, not a counted reference; fire uses it
    // only after finding it in m_timers with the same serial.
    entry.timer->async_wait([this, key, serial](const boost::system::error_code& ec) {
        if (!ec)
            fire(key, serial);
    });
}

void KXLEventLoopPrototype::fire(KXLTimeoutHandlerPrototype* key, std::uint64_t serial) {
    auto it = m_timers.find(key);
    if (it == m_timers.end() || it->second.serial != serial)
        return;
    // The reference keeps the handler alive through its call even when the
    // call withdraws it (or, for a one-shot one, after it is released here).
    KXLTimeoutHandlerSP handler = it->second.handler;
    bool oneShot = handler->isOneShot();
    // Erasing before the call lets a one-shot handler register itself again from its own
    // timeoutEvent.
    if (oneShot)
        m_timers.erase(it);
    handler->timeoutEvent(static_cast<long>(time(nullptr)),
                          static_cast<unsigned int>(handler->getExtra()));
    if (oneShot)
        return;
    // The call may have withdrawn or re-registered the handler, so the old iterator cannot be
    // reused.
    it = m_timers.find(key);
    if (it == m_timers.end() || it->second.serial != serial)
        return;
    // An interval of 0 becomes 1 to avoid a busy loop. The delay counts from the end of the call:
    // with interval 10 and a call of 3 s, calls start about 13 s apart.
    unsigned int interval = std::max(1u, handler->getInterval());
    arm(it->second, std::chrono::seconds(interval));
}

// --- KXLCancelScope --------------------------------------------------------------------

KXLCancelScope::KXLCancelScope(const std::atomic<bool>& flag) noexcept
    : m_outer(std::exchange(t_cancel, &flag)) {}

KXLCancelScope::~KXLCancelScope() {
    // Scopes must end in reverse order of creation; while an inner one lives, the outer flag is
    // not looked at.
    t_cancel = m_outer;
}

bool KXLCancelScope::cancelled() noexcept {
    return t_cancel != nullptr && t_cancel->load(std::memory_order_relaxed);
}

// --- KXLWaiter ------------------------------------------------------------------------

int KXLWaiter::wait(int seconds) {
    const Clock::time_point deadline =
        seconds > 0 ? Clock::now() + std::chrono::seconds(seconds) : Clock::time_point::max();
    // Slices keep several started loops served in turn.
    const Clock::duration slice = KXLCancelScope::kSlice;
    // A wake() made before wait() also counts, and the mark stays until reset().
    while (!m_woken) {
        if (t_startedLoops.empty())
            return -1;
        Clock::time_point now = Clock::now();
        // Cancellation gives the same answer as a timeout, so callers cannot tell them apart by
        // the result.
        if (now >= deadline || KXLCancelScope::cancelled())
            return 1;
        // Copied because a handler run below may call start or finish, which changes the list.
        std::vector<KXLEventLoopPrototype*> loops = t_startedLoops;
        Clock::time_point until = std::min(deadline, now + slice);
        if (loops.size() == 1) {
            boost::asio::io_context& ctx = loops.front()->context();
            if (ctx.stopped())
                ctx.restart();
            ctx.run_one_until(until);
            continue;
        }
        for (KXLEventLoopPrototype* loop : loops) {
            if (m_woken)
                break;
            loop->poll();
        }
        if (!m_woken) {
            boost::asio::io_context& ctx = loops.front()->context();
            if (ctx.stopped())
                ctx.restart();
            // Polling never blocks, so this short wait on the first loop prevents spinning; events
            // of the other loops may wait up to 5 ms for the next pass.
            ctx.run_one_until(std::min(deadline, Clock::now() + std::chrono::milliseconds(5)));
        }
    }
    return 0;
}

}  // namespace KXL
