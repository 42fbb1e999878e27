// The event loop: timers (order, withdrawal, periodic calls, the timer
// fields), the waiter, and signals handled from the loop.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KXLControl/KXLEventLoop.h"
#include "KXLControl/KXLSignalSet.h"
#include "KXL/thread_clock.h"
#include "support/kxl_test_support.h"

using namespace KXL;
using namespace std::chrono_literals;
using kxl_test::runUntil;

namespace {

// Records its name into a shared list when called.
class RecordingTimer : public KXLTimeoutHandlerPrototype {
public:
    // Leaves the base class at its defaults, one-shot with interval 0, so the delay has to be set
    // separately, as the fixture's timer() does.
    RecordingTimer(std::vector<std::string>* calls, std::string name)
        : m_calls(calls), m_name(std::move(name)) {}
    RecordingTimer(std::vector<std::string>* calls, std::string name, unsigned interval,
                   bool oneShot)
        : KXLTimeoutHandlerPrototype(interval, 0, 0, oneShot),
          m_calls(calls),
          m_name(std::move(name)) {}

    // The name is recorded before onCall runs, so a callback that looks at the list already finds
    // its own call in it. PeriodicTimerRunsUntilWithdrawn counts on this order.
    void timeoutEvent(long now, unsigned int) override {
        lastNow = now;
        m_calls->push_back(m_name);
        if (onCall)
            onCall();
    }

    std::function<void()> onCall;
    long lastNow = 0;

private:
    // Not owned: the list must live for as long as the timer can still be called.
    std::vector<std::string>* m_calls;
    std::string m_name;
};

typedef boost::intrusive_ptr<RecordingTimer> RecordingTimerSP;

class KxlEventLoopTest : public ::testing::Test {
protected:
    RecordingTimerSP timer(const std::string& name, std::chrono::milliseconds delay) {
        RecordingTimerSP t(new RecordingTimer(&calls, name));
        t->setDelay(delay);
        return t;
    }

    KXLEventLoopSP loop{new KXLEventLoopPrototype};
    std::vector<std::string> calls;
};

TEST_F(KxlEventLoopTest, DefaultTimerFields) {
    RecordingTimer t(&calls, "t");
    EXPECT_TRUE(t.isOneShot());
    EXPECT_FALSE(t.hasDue());
    EXPECT_EQ(t.getStart(), 0);
    EXPECT_EQ(t.getInterval(), 0u);
    EXPECT_EQ(t.getExtra(), 0);
}

TEST_F(KxlEventLoopTest, SetWithoutStartIsRelativeAndKeepsStart) {
    RecordingTimer t(&calls, "t");
    time_t before = time(nullptr);
    t.set(30, 0);
    // The clock is read on both sides of set() because the second may turn in between; the due
    // time then has to fall within before + 30 and after + 30.
    time_t after = time(nullptr);
    EXPECT_TRUE(t.hasDue());
    EXPECT_GE(t.getDue(), before + 30);
    EXPECT_LE(t.getDue(), after + 30);
    EXPECT_EQ(t.getStart(), 0);
    EXPECT_EQ(t.getInterval(), 30u);
}

TEST_F(KxlEventLoopTest, SetWithStartIsAbsolute) {
    RecordingTimer t(&calls, "t");
    // A start other than 0 is itself the due time and the interval is not added to it: the timer
    // is due at 1000, not at 1030.
    t.set(30, 1000);
    EXPECT_EQ(t.getDue(), 1000);
    EXPECT_EQ(t.getStart(), 1000);
    // A due time in the past is due at once.
    EXPECT_EQ(t.firstDelay(), std::chrono::steady_clock::duration::zero());
}

TEST_F(KxlEventLoopTest, TimersFireInDueOrderAndAreReleased) {
    // The delays differ from the order of registration: a, b, c are added with 60, 10 and 35 ms,
    // so calls by due time give b, c, a.
    RecordingTimerSP a = timer("a", 60ms);
    RecordingTimerSP b = timer("b", 10ms);
    RecordingTimerSP c = timer("c", 35ms);
    ASSERT_EQ(loop->addHandler(a), 0);
    ASSERT_EQ(loop->addHandler(b), 0);
    ASSERT_EQ(loop->addHandler(c), 0);
    EXPECT_EQ(loop->addHandler(a), -1) << "a timer is registered once";
    // One reference is held here and one by the loop; the refused second registration took none.
    EXPECT_EQ(a->refCount(), 2);
    const long before = time(nullptr);
    runUntil(*loop, [&] { return calls.size() == 3; });
    const long after = time(nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(loop->handlerCount(), 0u);
    EXPECT_EQ(a->refCount(), 1) << "the loop lets go of a one-shot timer after its call";
    EXPECT_GE(a->lastNow, before) << "called with the current time";
    EXPECT_LE(a->lastNow, after) << "called with the current time";
}

TEST_F(KxlEventLoopTest, WithdrawnTimerIsNeverCalled) {
    RecordingTimerSP early = timer("early", 10ms);
    RecordingTimerSP late = timer("late", 40ms);
    RecordingTimerSP gone = timer("gone", 20ms);
    loop->addHandler(early);
    loop->addHandler(late);
    loop->addHandler(gone);
    EXPECT_EQ(loop->removeHandler(gone), 0);
    EXPECT_EQ(loop->removeHandler(gone), -1);
    // A handler may withdraw another from its own call.
    RecordingTimerSP victim = timer("victim", 60ms);
    loop->addHandler(victim);
    // early is due at 10 ms and victim at 60 ms, so victim is still waiting when it is withdrawn
    // from inside the loop's own call.
    early->onCall = [&] { loop->removeHandler(victim); };
    // Due after all the others: once it is called, so is every timer that
    // was going to be.
    RecordingTimerSP last = timer("last", 80ms);
    loop->addHandler(last);
    // Waits for the name and not for a count, so a wrong call of gone or victim shows up in the
    // list instead of ending the wait early.
    runUntil(*loop, [&] { return !calls.empty() && calls.back() == "last"; });
    EXPECT_EQ(calls, (std::vector<std::string>{"early", "late", "last"}));
    EXPECT_EQ(loop->handlerCount(), 0u);
}

TEST_F(KxlEventLoopTest, HandlerRegisteredWithoutSetRunsAfterItsInterval) {
    // No delay is set and the interval is 0, so the timer is due at once and a single poll() must
    // call it.
    RecordingTimerSP now(new RecordingTimer(&calls, "now"));
    loop->addHandler(now);
    loop->poll();
    EXPECT_EQ(calls, (std::vector<std::string>{"now"}));
}

TEST_F(KxlEventLoopTest, PeriodicTimerRunsUntilWithdrawn) {
    RecordingTimerSP periodic(new RecordingTimer(&calls, "tick", 1, false));
    // Brings the first call forward to 10 ms; the interval of 1 applies to the calls after it.
    periodic->setDelay(10ms);
    loop->addHandler(periodic);
    // Captures the pointer by reference: a copy stored in the timer's own callback would make the
    // timer hold itself and never be freed.
    periodic->onCall = [&] {
        if (calls.size() == 2)
            loop->removeHandler(periodic);
    };
    runUntil(*loop, [&] { return calls.size() >= 2; });
    loop->runFor(50ms);
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_FALSE(loop->hasHandler(periodic.get()));
}

TEST_F(KxlEventLoopTest, StopEndsLoopFromAHandler) {
    RecordingTimerSP t = timer("stop", 5ms);
    t->onCall = [&] { loop->stop(); };
    loop->addHandler(t);
    EXPECT_EQ(loop->loop(), 0);
    EXPECT_EQ(calls.size(), 1u);
    // The loop can run again.
    RecordingTimerSP again = timer("again", 5ms);
    again->onCall = [&] { loop->stop(); };
    loop->addHandler(again);
    // The earlier stop() must not stick, or this run would end before the new timer is due and the
    // count would stay at 1.
    loop->loop();
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(KxlEventLoopTest, WaiterDrivesStartedLoops) {
    KXLWaiter waiter;
    // wait() takes seconds and has three results, all met in this test: 0 when woken, 1 when the
    // time runs out, -1 when no loop is started.
    EXPECT_EQ(waiter.wait(1), -1) << "nothing is started: nothing can wake it";
    // The waiter is never handed the loop; start() is what makes the loop one that a wait drives,
    // and finish() takes it out again.
    loop->start();
    RecordingTimerSP t = timer("wake", 20ms);
    t->onCall = [&] { waiter.wake(); };
    loop->addHandler(t);
    EXPECT_EQ(waiter.wait(5), 0);
    EXPECT_TRUE(waiter.isWoken());
    // Clears the wake-up just received, so that the next wait has to run to its limit.
    waiter.reset();
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(waiter.wait(1), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 900ms);
    loop->finish();
    EXPECT_EQ(waiter.wait(1), -1);
}

TEST_F(KxlEventLoopTest, CancelScopeEndsTheWaitsOfItsThreadOnly) {
    std::atomic<bool> cancel{false};
    // result and waited need no lock: the thread writes them and they are read only after join().
    // The flag is atomic because both threads use it while they run.
    int result = 0;
    std::chrono::steady_clock::duration waited{};
    std::thread waiting([&] {
        const KXLCancelScope scope(cancel);
        KXLEventLoopSP own(new KXLEventLoopPrototype);
        own->start();
        KXLWaiter waiter;
        const kxl_test::ThreadClock clock;  // a busy machine's delays do not count
        // The limit of 30 s is far above the 5 s checked below, so a result of 1 within that time
        // comes from the cancellation and not from the limit.
        result = waiter.wait(30);
        waited = clock.elapsed();
        own->finish();
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(KXLCancelScope::cancelled()) << "this thread has no scope";
    cancel = true;
    waiting.join();
    EXPECT_EQ(result, 1) << "a cancelled wait ends as timed out";
    EXPECT_LT(waited, 5s);
    EXPECT_FALSE(KXLCancelScope::cancelled());
    // Without a scope the same flag touches nothing here.
    loop->start();
    KXLWaiter waiter;
    RecordingTimerSP t = timer("wake", 20ms);
    t->onCall = [&] { waiter.wake(); };
    loop->addHandler(t);
    // The flag is still true here, so a result of 0 shows that it does not reach a thread without
    // a scope.
    EXPECT_EQ(waiter.wait(5), 0);
    loop->finish();
}

TEST_F(KxlEventLoopTest, SignalIsHandledFromTheLoopNotFromTheHandler) {
    KXLSignalSet signals(loop);
    std::vector<int> seen;
    ASSERT_EQ(signals.add(SIGUSR1, [&](int signo) { seen.push_back(signo); }), 0);
    ::raise(SIGUSR1);
    // raise() returns after the signal handler has run, so a callback made from within the handler
    // would already have left its entry.
    EXPECT_TRUE(seen.empty()) << "the signal is only recorded";
    runUntil(*loop, [&] { return !seen.empty(); });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], SIGUSR1);
    ::raise(SIGUSR1);
    runUntil(*loop, [&] { return seen.size() == 2; });
    EXPECT_EQ(seen.size(), 2u) << "the set keeps catching";
}

TEST_F(KxlEventLoopTest, ForkedChildGetsDefaultActionsBackButKeepsIgnoredSignals) {
    KXLSignalSet signals(loop);
    signals.add(SIGUSR1, [](int) {});
    signals.add(SIGUSR2, [](int) {});
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGUSR2, SIG_IGN);  // as a fork hook may do
        // Both signals were caught by the set, but SIGUSR2 has been ignored since. The reset has
        // to look at the present action and restore the default for SIGUSR1 alone.
        KXLSignalSet::resetInChild();
        struct sigaction usr1, usr2;
        sigaction(SIGUSR1, nullptr, &usr1);
        sigaction(SIGUSR2, nullptr, &usr2);
        bool ok = usr1.sa_handler == SIG_DFL && usr2.sa_handler == SIG_IGN;
        // _exit() skips the exit handlers and buffers inherited from the test program; the verdict
        // travels to the parent as exit status 0 or 1.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
