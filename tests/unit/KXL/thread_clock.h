// ThreadClock: how long code took on the calling thread, less the time the
// thread spent waiting for a processor.
//
// On a busy machine a thread that is due to run (its timer has expired, its
// data has come, its poll has timed out) may wait long for a processor; that
// wait is the machine's, not the code's. The kernel counts it per thread
// (the run queue delay, the second figure of /proc/thread-self/schedstat),
// so a test that bounds the time the code promises (a time limit, "at once")
// takes the delay out: the bound holds on a busy machine and is as strict as
// ever on an idle one, where the delay is nil. Where the kernel does not
// count it, the clock is the wall clock.
//
// A clock belongs to the thread that made it: the delay counted is that
// thread's.
#pragma once

#include <cassert>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

namespace kxl_test {

class ThreadClock {
public:
    ThreadClock() { restart(); }

    void restart() {
        m_thread = std::this_thread::get_id();
        m_queued = queued();
        m_start = std::chrono::steady_clock::now();
    }

    // The time since the start, less this thread's waits for a processor.
    std::chrono::nanoseconds elapsed() const {
        assert(std::this_thread::get_id() == m_thread);
        const auto wall = std::chrono::steady_clock::now() - m_start;
        return std::chrono::duration_cast<std::chrono::nanoseconds>(wall) - (queued() - m_queued);
    }

    long long elapsedMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count();
    }

    // This thread's waits for a processor since the start.
    std::chrono::nanoseconds waited() const {
        assert(std::this_thread::get_id() == m_thread);
        return queued() - m_queued;
    }

    // The calling thread's waits for a processor so far (0 when unknown).
    static std::chrono::nanoseconds queued() {
        std::ifstream stat("/proc/thread-self/schedstat");
        std::uint64_t running = 0;
        std::uint64_t waiting = 0;
        if (!(stat >> running >> waiting))
            return std::chrono::nanoseconds::zero();
        return std::chrono::nanoseconds(waiting);
    }

private:
    std::thread::id m_thread;
    std::chrono::nanoseconds m_queued{};
    std::chrono::steady_clock::time_point m_start;
};

}  // namespace kxl_test
