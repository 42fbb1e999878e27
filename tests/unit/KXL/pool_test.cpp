// Accesser pools: operators in forked worker processes, each linked to the
// director by a socketpair. Requests queue when every worker is busy; a
// worker that dies answers its request with code 1 and is replaced; a
// request past the time-out answers code 5; replies to a worker's own
// requests find that worker through routing data or their message ID.
#include <signal.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KXLControl/KXLAccesserPool.h"
#include "KXLControl/KXLDirector.h"
#include "KXLControl/KXLIteratorWalk.h"
#include "KXLControl/KXLOpFactory.h"
#include "support/kxl_test_support.h"
#include "support/test_support.h"
#include "KXL/pool_support.h"

using namespace KXL;
using namespace kxl_test;
using namespace std::chrono_literals;

namespace {

using namespace kxl_pool_test;

TEST_F(KxlPoolTest, FactoryMakesAPoolWithItsNumbers) {
    EXPECT_EQ(pool->getMaxInstances(), 2);
    EXPECT_EQ(pool->getQueueLength(), 0);
    EXPECT_EQ(pool->getStartInstances(), 1);
    EXPECT_EQ(pool->getID(), "kxltest_echo");
    EXPECT_EQ(pool->workerCount(), 0u) << "nothing is forked before the operators run";
}

TEST_F(KxlPoolTest, ForkedWorkerAnswersThroughItsSocket) {
    director->runOperators();
    ASSERT_EQ(pool->workerCount(), 1u);
    request("e1", "echo", {{"text", "hello"}});
    ASSERT_TRUE(waitReplies(1));
    KXLMessage* reply = client->received[0].get();
    EXPECT_EQ(idOf(reply), "e1");
    EXPECT_EQ(reply->getTarget(), "client1");
    EXPECT_EQ(valueAt(reply, "/data/kxltest_echo/text"), "hello")
        << "the reply mirrors the request's /data/<operator> form";
    int pid = intAt(reply, "/data/kxltest_echo/pid");
    EXPECT_NE(pid, getpid());
    EXPECT_EQ(pool->workerPids(), std::vector<pid_t>{pid});
    runUntil(*loop, [&] { return pool->busyCount() == 0; });
    EXPECT_EQ(pool->busyCount(), 0u) << "the worker reported the end of its request";
}

TEST_F(KxlPoolTest, MoreRequestsThanWorkersAreQueued) {
    director->runOperators();
    for (int i = 0; i < 5; ++i) request("s" + std::to_string(i), "sleep", {{"ms", "150"}});
    EXPECT_EQ(pool->workerCount(), 2u) << "no more than the maximum";
    EXPECT_EQ(pool->busyCount(), 2u);
    EXPECT_EQ(pool->queuedCount(), 3u);
    ASSERT_TRUE(waitReplies(5));
    std::set<int> pids;
    for (int i = 0; i < 5; ++i) {
        KXLMessage* reply = replyWithID("s" + std::to_string(i));
        ASSERT_NE(reply, nullptr) << i;
        EXPECT_FALSE(hasElement(reply, "/data/error")) << i;
        pids.insert(intAt(reply, "/data/kxltest_echo/pid"));
    }
    EXPECT_EQ(pids.size(), 2u) << "the two workers served all five in turn";
    EXPECT_EQ(pool->queuedCount(), 0u);
}

TEST_F(KxlPoolTest, FullQueueRefusesWithCodeThree) {
    pool->setLimits(1, 1, 1);
    director->runOperators();
    request("busy", "sleep", {{"ms", "300"}});
    request("waits", "sleep", {{"ms", "1"}});
    request("refused", "sleep", {{"ms", "1"}});
    ASSERT_EQ(client->received.size(), 1u) << "the refusal is answered at once";
    KXLMessage* refusal = client->received[0].get();
    EXPECT_EQ(idOf(refusal), "refused");
    EXPECT_EQ(intAt(refusal, "/data/error/code"), KXL_ERR_BUSY);
    ASSERT_TRUE(waitReplies(3));
    EXPECT_FALSE(hasElement(replyWithID("waits"), "/data/error"));
}

TEST_F(KxlPoolTest, KilledWorkerAnswersCodeOneAndIsReplaced) {
    director->runOperators();
    request("long", "sleep", {{"ms", "20000"}});
    ASSERT_EQ(pool->busyCount(), 1u);
    pid_t victim = pool->workerPids().at(0);
    ASSERT_EQ(::kill(victim, SIGKILL), 0);
    ASSERT_TRUE(waitReplies(1));
    KXLMessage* reply = client->received[0].get();
    EXPECT_EQ(idOf(reply), "long");
    EXPECT_EQ(intAt(reply, "/data/error/code"), KXL_ERR_DIED);
    EXPECT_NE(valueAt(reply, "/data/error/text").find("kxltest_echo"), std::string::npos);
    ASSERT_EQ(pool->workerCount(), 1u) << "replaced";
    EXPECT_NE(pool->workerPids().at(0), victim);
    EXPECT_EQ(::waitpid(victim, nullptr, WNOHANG), -1) << "the dead worker was reaped";

    request("after", "echo", {{"text", "still here"}});
    ASSERT_TRUE(waitReplies(2));
    EXPECT_EQ(valueAt(replyWithID("after"), "/data/kxltest_echo/text"), "still here");
}

TEST_F(KxlPoolTest, WorkerThatQuitsMidRequestAnswersCodeOne) {
    director->runOperators();
    request("q", "quit");
    ASSERT_TRUE(waitReplies(1));
    EXPECT_EQ(intAt(client->received[0].get(), "/data/error/code"), KXL_ERR_DIED);
    EXPECT_EQ(pool->workerCount(), 1u);
}

// A worker that dies right after writing its answer, before it marks the
// request done, has served the request: the requester gets that answer
// and no second one (the pool's "has died" error).
TEST_F(KxlPoolTest, WorkerKilledAfterItsAnswerGivesOneAnswer) {
    director->runOperators();
    const pid_t victim = pool->workerPids().at(0);
    request("once", "answer_then_die");
    ASSERT_TRUE(waitReplies(1));
    ASSERT_TRUE(runUntil(*loop, [&] {
        return pool->workerCount() == 1 && pool->workerPids()[0] != victim;
    })) << "the pool has seen the worker end";
    loop->runFor(100ms);
    ASSERT_EQ(client->received.size(), 1u) << "one answer";
    EXPECT_EQ(idOf(client->received[0].get()), "once");
    EXPECT_FALSE(hasElement(client->received[0].get(), "/data/error"));
}

// A worker whose operator asks, in its idle turn, to be ended is ended
// while idle: its request had its one answer, the pool starts a fresh
// worker, and the next request is served by it.
TEST_F(KxlPoolTest, WorkerAskingToLeaveWhileIdleIsReplaced) {
    director->runOperators();
    const pid_t leaving = pool->workerPids().at(0);
    request("retire", "retire");
    ASSERT_TRUE(waitReplies(1));
    ASSERT_TRUE(runUntil(
        *loop, [&] { return pool->workerCount() == 1 && pool->workerPids()[0] != leaving; }));
    request("next", "echo", {{"text", "fresh"}});
    ASSERT_TRUE(waitReplies(2));
    EXPECT_EQ(intAt(replyWithID("retire"), "/data/kxltest_echo/pid"), leaving);
    EXPECT_FALSE(hasElement(replyWithID("retire"), "/data/error"));
    EXPECT_EQ(intAt(replyWithID("next"), "/data/kxltest_echo/pid"), pool->workerPids()[0]);
    loop->runFor(100ms);
    EXPECT_EQ(client->received.size(), 2u) << "one answer each";
}

// After a reload every worker is renewed: an idle one at once, a busy one
// once its request is answered (the request is served, not cut off).
TEST_F(KxlPoolTest, RenewAllReplacesIdleWorkersNowAndBusyOnesAfterTheirRequest) {
    pool->setLimits(2, 0, 2);
    director->runOperators();
    ASSERT_EQ(pool->workerCount(), 2u);
    request("busy", "sleep", {{"ms", "300"}});
    ASSERT_TRUE(runUntil(*loop, [&] { return pool->busyCount() == 1; }));
    const std::vector<pid_t> before = pool->workerPids();
    EXPECT_EQ(pool->renewAll(), 2u);
    EXPECT_EQ(pool->workerCount(), 2u) << "the idle one is replaced at once";
    ASSERT_TRUE(waitReplies(1));
    EXPECT_FALSE(hasElement(replyWithID("busy"), "/data/error"));
    const auto renewed = [&] {
        for (pid_t pid : pool->workerPids())
            if (std::find(before.begin(), before.end(), pid) != before.end())
                return false;
        return pool->workerCount() == 2;
    };
    ASSERT_TRUE(runUntil(*loop, renewed)) << "the busy one after its request";
    request("next", "echo", {{"text", "fresh"}});
    ASSERT_TRUE(waitReplies(2));
    EXPECT_EQ(valueAt(replyWithID("next"), "/data/kxltest_echo/text"), "fresh");
}

// A renewal reports once no worker forked before it is left: not while a
// busy one still serves its request with the old configuration; a second
// renewal before then reports with the first; with every worker idle the
// report comes at once.
TEST_F(KxlPoolTest, RenewAllReportsOnceTheLastOldWorkerHasGone) {
    pool->setLimits(2, 0, 2);
    director->runOperators();
    request("busy", "sleep", {{"ms", "300"}});
    ASSERT_TRUE(runUntil(*loop, [&] { return pool->busyCount() == 1; }));
    int first = 0;
    int second = 0;
    pool->renewAll([&] { ++first; });
    EXPECT_EQ(first, 0) << "the busy worker holds the old configuration";
    EXPECT_EQ(pool->staleCount(), 1u);
    pool->renewAll([&] { ++second; });
    EXPECT_EQ(second, 0);
    ASSERT_TRUE(waitReplies(1));
    ASSERT_TRUE(runUntil(*loop, [&] { return first == 1; }));
    EXPECT_EQ(second, 1);
    EXPECT_EQ(pool->staleCount(), 0u);
    ASSERT_TRUE(runUntil(*loop, [&] { return pool->busyCount() == 0; }));
    int idle = 0;
    pool->renewAll([&] { ++idle; });
    EXPECT_EQ(idle, 1) << "every worker idle: renewed at once";
    loop->runFor(100ms);
    EXPECT_EQ(first + second + idle, 3) << "each report once";
}

// A request the pool sends while the worker's leaving message is on its
// way is still served by that worker, which is ended after it.
TEST_F(KxlPoolTest, RequestCrossingTheLeavingMessageIsServedFirst) {
    director->runOperators();
    const pid_t leaving = pool->workerPids().at(0);
    const test_support::TempDir folder("kxltest-pool");
    ASSERT_FALSE(folder.path().empty()) << folder.error();
    const std::string signal = folder.file("idle_turn");
    request("retire", "retire", {{"file", signal}});
    ASSERT_TRUE(waitReplies(1));
    ASSERT_TRUE(runUntil(*loop, [&] { return pool->busyCount() == 0; }));
    // Nothing reaches the loop until the leaving message: wait outside it.
    const auto until = std::chrono::steady_clock::now() + kLoopPatience;
    while (::access(signal.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(::access(signal.c_str(), F_OK), 0) << "the worker's idle turn began";
    // Sent while the worker is in its idle turn; it sends its leaving
    // message once the file is gone, so the two cross.
    request("crossing", "echo", {{"text", "served"}});
    ::unlink(signal.c_str());
    ASSERT_TRUE(waitReplies(2));
    EXPECT_EQ(valueAt(replyWithID("crossing"), "/data/kxltest_echo/text"), "served");
    EXPECT_EQ(intAt(replyWithID("crossing"), "/data/kxltest_echo/pid"), leaving);
    ASSERT_TRUE(runUntil(
        *loop, [&] { return pool->workerCount() == 1 && pool->workerPids()[0] != leaving; }));
    loop->runFor(100ms);
    EXPECT_EQ(client->received.size(), 2u) << "one answer each";
}

// Stopping: the queued request and one that would have to wait are
// answered busy at once; the running ones, cut off, get error 5, and what
// their workers send afterwards is dropped. Every request: one answer.
TEST_F(KxlPoolTest, DrainAnswersQueuedBusyAndCutOffRunningOnce) {
    pool->setLimits(2, 0, 2);
    director->runOperators();
    request("run-1", "sleep", {{"ms", "400"}});
    request("run-2", "sleep", {{"ms", "400"}});
    request("queued", "echo", {{"text", "never"}});
    ASSERT_EQ(pool->queuedCount(), 1u);
    pool->drain();
    request("late", "echo", {{"text", "never"}});
    ASSERT_TRUE(waitReplies(2));
    for (const char* id : {"queued", "late"}) {
        ASSERT_NE(replyWithID(id), nullptr) << id;
        EXPECT_EQ(intAt(replyWithID(id), "/data/error/code"), KXL_ERR_BUSY) << id;
    }
    EXPECT_EQ(pool->answerRunning(KXL_ERR_TIMEOUT), 2u);
    ASSERT_TRUE(waitReplies(4));
    for (const char* id : {"run-1", "run-2"})
        EXPECT_EQ(intAt(replyWithID(id), "/data/error/code"), KXL_ERR_TIMEOUT) << id;
    ASSERT_TRUE(runUntil(*loop, [&] { return pool->busyCount() == 0; }));
    loop->runFor(100ms);
    EXPECT_EQ(client->received.size(), 4u) << "the workers' own answers were dropped";
}

TEST_F(KxlPoolTest, RequestPastTheTimeoutAnswersCodeFive) {
    pool->setTimeout(1);
    director->runOperators();
    pid_t slow = pool->workerPids().at(0);
    request("slow", "sleep", {{"ms", "20000"}});
    // The pool took it before this; a millisecond on, so that the test's
    // timer is never due together with the pool's.
    const auto second = std::chrono::steady_clock::now() + 1s + 1ms;
    EXPECT_TRUE(answeredBy("slow", second)) << "answered once its second was up";
    ASSERT_TRUE(waitReplies(1));
    KXLMessage* reply = client->received[0].get();
    EXPECT_EQ(idOf(reply), "slow");
    EXPECT_EQ(intAt(reply, "/data/error/code"), KXL_ERR_TIMEOUT);
    ASSERT_TRUE(runUntil(*loop, [&] {
        return pool->workerCount() == 1 && pool->workerPids()[0] != slow;
    })) << "the worker that ran too long is replaced";
    EXPECT_NE(::kill(slow, 0), 0) << "the worker that ran too long is gone";
}

// The time-out runs from the moment the pool took a request: one that waits
// in the queue past it is answered with code 5 without ever reaching a
// worker, and one that waited part of it runs only for the rest. (Requests
// dispatched while the time-out is 0 run without one and keep the worker.)
// Each expiry is checked against a timer of the test's own, due a second
// after the pool took the request (answeredBy).
TEST_F(KxlPoolTest, TimeOutCountsTheWaitInTheQueue) {
    using Clock = std::chrono::steady_clock;
    pool->setLimits(1, 0, 1);
    pool->setTimeout(0);
    director->runOperators();
    request("holds", "sleep", {{"ms", "20000"}});
    pool->setTimeout(1);
    request("expires", "echo", {{"text", "never"}});
    ASSERT_EQ(pool->queuedCount(), 1u);
    EXPECT_TRUE(answeredBy("expires", Clock::now() + 1s + 1ms)) << "answered within its second";
    ASSERT_TRUE(waitReplies(1));
    KXLMessage* expired = replyWithID("expires");
    ASSERT_NE(expired, nullptr);
    EXPECT_EQ(intAt(expired, "/data/error/code"), KXL_ERR_TIMEOUT);
    EXPECT_FALSE(hasElement(expired, "/data/kxltest_echo/text")) << "it never ran";
    EXPECT_EQ(pool->queuedCount(), 0u);
    EXPECT_EQ(pool->busyCount(), 1u) << "the untimed request still runs";
    ASSERT_EQ(::kill(pool->workerPids().at(0), SIGKILL), 0);
    ASSERT_TRUE(waitReplies(2));
    ASSERT_TRUE(runUntil(*loop, [&] { return pool->workerCount() == 1; }));

    // "rest" waits half of its second in the queue behind "short", then
    // runs on the worker for the other half only: its time-out ends the
    // worker before the test's timer. Counted from the start on the worker,
    // it would come half a second after the test's timer. When "short" is
    // slow to end on a busy machine, "rest" expires in the queue (and the
    // worker stays); the test then tries again.
    bool ranOnTheWorker = false;
    for (int attempt = 1; attempt <= 5 && !ranOnTheWorker; ++attempt) {
        const std::string shortID = "short-" + std::to_string(attempt);
        const std::string restID = "rest-" + std::to_string(attempt);
        const pid_t worker = pool->workerPids().at(0);
        pool->setTimeout(0);
        request(shortID, "sleep", {{"ms", "500"}});
        pool->setTimeout(1);
        request(restID, "sleep", {{"ms", "20000"}});
        EXPECT_TRUE(answeredBy(restID, Clock::now() + 1s + 1ms))
            << "not a whole second after the pool took it (attempt " << attempt << ")";
        ASSERT_TRUE(runUntil(*loop, [&] { return replyWithID(restID) != nullptr; }));
        EXPECT_EQ(intAt(replyWithID(restID), "/data/error/code"), KXL_ERR_TIMEOUT);
        // A time-out on the worker ends it and starts another at once.
        ranOnTheWorker = pool->workerPids() != std::vector<pid_t>{worker};
        ASSERT_TRUE(runUntil(*loop, [&] { return replyWithID(shortID) != nullptr; }));
        EXPECT_FALSE(hasElement(replyWithID(shortID), "/data/error"));
        ASSERT_TRUE(
            runUntil(*loop, [&] { return pool->workerCount() == 1 && pool->busyCount() == 0; }));
    }
    EXPECT_TRUE(ranOnTheWorker) << "\"short\" ended after the second of \"rest\" each time";
}

// Stands for the agent link: holds the questions of the workers and answers
// them on demand, echoing the routing data the way the agent link does
// ("src" comes back as "dst"), or plainly.
class PeerAccesser : public KXLAccesserPrototype {
public:
    bool send(KXLMessage* m, int) override {
        questions.emplace_back(m);
        return true;
    }
    const std::string& getID() const override { return m_name; }

    void answer(KXLDirectorPrototype* director, KXLMessage* question, bool echoRouting,
                const std::string& idOverride = std::string()) {
        KXLMessage* reply = question->genReply(m_name);
        KXL::KXLIteratorPtr it(reply->newIterator());
        it->putValue("re: " + valueAt(question, "/data/question/text"), "/data/answer");
        if (echoRouting)
            it->putValue(valueAt(question, "/src/kxl_worker"), "/dst/kxl_worker");
        it.reset();
        if (!idOverride.empty())
            reply->setID(idOverride);
        director->handleIncoming(reply, KXLAccesserSP(this));
    }

    std::vector<MessagePtr> questions;

private:
    std::string m_name = "kxltest_peer";
};

class KxlPoolRoutingTest : public KxlPoolTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KxlPoolRoutingTest, RepliesReachTheWorkerThatAsked) {
    const bool echoRouting = GetParam();
    boost::intrusive_ptr<PeerAccesser> peer(new PeerAccesser);
    director->addAccesser("kxltest_peer", peer);
    director->runOperators();
    request("a1", "ask", {{"to", "kxltest_peer"}, {"text", "one"}});
    request("a2", "ask", {{"to", "kxltest_peer"}, {"text", "two"}});
    ASSERT_TRUE(runUntil(*loop, [&] { return peer->questions.size() == 2; }));
    for (auto& q : peer->questions) {
        EXPECT_FALSE(valueAt(q.get(), "/src/kxl_worker").empty())
            << "the pool adds routing data to a worker's request";
        EXPECT_EQ(q->getOrigin(), "kxltest_echo");
    }
    // Answer in the reverse order of asking.
    peer->answer(director.get(), peer->questions[1].get(), echoRouting);
    peer->answer(director.get(), peer->questions[0].get(), echoRouting);
    ASSERT_TRUE(waitReplies(2));
    KXLMessage* r1 = replyWithID("a1");
    KXLMessage* r2 = replyWithID("a2");
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(valueAt(r1, "/data/kxltest_echo/answer"), "re: one");
    EXPECT_EQ(valueAt(r2, "/data/kxltest_echo/answer"), "re: two");
    EXPECT_NE(intAt(r1, "/data/kxltest_echo/pid"), intAt(r2, "/data/kxltest_echo/pid"));
}

INSTANTIATE_TEST_SUITE_P(KxlPoolRouting, KxlPoolRoutingTest, ::testing::Bool());

TEST_F(KxlPoolTest, LateReplyForAFinishedRequestIsDropped) {
    boost::intrusive_ptr<PeerAccesser> peer(new PeerAccesser);
    director->addAccesser("kxltest_peer", peer);
    pool->setLimits(1, 0, 1);
    director->runOperators();
    request("a", "ask", {{"to", "kxltest_peer"}, {"text", "first"}});
    ASSERT_TRUE(runUntil(*loop, [&] { return peer->questions.size() == 1; }));
    peer->answer(director.get(), peer->questions[0].get(), true);
    ASSERT_TRUE(waitReplies(1));
    runUntil(*loop, [&] { return pool->busyCount() == 0; });
    // The same answer again, after the request has ended: nobody gets it.
    peer->answer(director.get(), peer->questions[0].get(), true);
    request("e", "echo", {{"text", "fresh"}});
    ASSERT_TRUE(waitReplies(2));
    EXPECT_EQ(valueAt(replyWithID("e"), "/data/kxltest_echo/text"), "fresh");
    EXPECT_EQ(client->received.size(), 2u);
}

TEST_F(KxlPoolTest, WorkerClosesTheBusDescriptorsItInherited) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    KXLHandle registered(fds[0]);  // a bus socket of the director's process
    int plain = fds[1];            // not the bus's: left alone
    director->runOperators();
    request("r", "fdopen", {{"fd", std::to_string(fds[0])}});
    request("p", "fdopen", {{"fd", std::to_string(plain)}});
    ASSERT_TRUE(waitReplies(2));
    EXPECT_EQ(intAt(replyWithID("r"), "/data/kxltest_echo/open"), 0);
    EXPECT_EQ(intAt(replyWithID("p"), "/data/kxltest_echo/open"), 1);
    ::close(plain);
}

// The daemon's fork hook drops its reference to the director in every child.
// When that was the last reference, the director's destructors would run in
// the worker (ending the parent's links and workers from the child); the
// pool keeps them from running.
KXLDirectorSP g_hookedDirector;
int g_destroyedPipe = -1;

class ProbeDirector : public KXLDirectorPrototype {
public:
    using KXLDirectorPrototype::KXLDirectorPrototype;
    ~ProbeDirector() override {
        pid_t pid = getpid();
        if (g_destroyedPipe >= 0)
            (void)!::write(g_destroyedPipe, &pid, sizeof pid);
    }
};

void drop_director_in_child() {
    g_hookedDirector.reset();
}

TEST_F(KxlPoolTest, WorkerNeverRunsTheInheritedDirectorsDestructors) {
    static std::once_flag hook;
    std::call_once(hook, [] { pthread_atfork(nullptr, nullptr, &drop_director_in_child); });
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    g_destroyedPipe = fds[1];

    director->stopOperators();
    director.reset();
    g_hookedDirector = new ProbeDirector("kxltest_director", loop, nullptr);
    KXLDirectorPrototype* probe = g_hookedDirector.get();
    std::vector<std::string> names = {"kxltest_echo"};
    probe->addOperators(&names);
    probe->addAccesser("client1", client);
    probe->runOperators();
    KXLMessage* m = makeMessage("kxltest_echo", "client1", 2, "x", "kxltest_echo");
    KXL::KXLIteratorPtr it(m->newIterator());
    it->newChild("/data/kxltest_echo/echo");
    it.reset();
    probe->handleIncoming(m, client);
    ASSERT_TRUE(waitReplies(1));

    pid_t pid = 0;
    EXPECT_EQ(::read(fds[0], &pid, sizeof pid), -1) << "destroyed in process " << pid;
    probe->stopOperators();
    g_hookedDirector.reset();
    ASSERT_EQ(::read(fds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    EXPECT_EQ(pid, getpid()) << "destroyed once, in the director's own process";
    g_destroyedPipe = -1;
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(KxlPoolTest, StopEndsAndReapsEveryWorker) {
    pool->setLimits(2, 0, 2);
    director->runOperators();
    std::vector<pid_t> pids = pool->workerPids();
    ASSERT_EQ(pids.size(), 2u);
    director->stopOperators();
    EXPECT_EQ(pool->workerCount(), 0u);
    for (pid_t pid : pids) EXPECT_NE(::kill(pid, 0), 0) << pid;
}

// The configuration's numbers hold from the start: a pool whose operator
// starts 4 workers, configured for 2, forks 2 (it used to fork the 4 and
// end 2 of them at the director's first reconfiguration).
TEST_F(KxlPoolTest, StartForksTheConfiguredNumberOfWorkers) {
    KXLAccesserPoolSP fresh(new KXLAccesserPoolPrototype(pool->getOperator(), factory, 4, 0, 4));
    fresh->setDirector(director.get());
    MessagePtr config(KXLMessage::getFactory()->createNew());
    ASSERT_EQ(config->parse("<qorhb><operators><kxltest_echo><max_instances>2</max_instances>"
                            "<start_instances>2</start_instances></kxltest_echo></operators>"
                            "</qorhb>"),
              0);
    director->setConfiguration(config.get());
    fresh->opStart();
    EXPECT_EQ(fresh->workerCount(), 2u);
    EXPECT_EQ(fresh->getMaxInstances(), 2);
    EXPECT_EQ(KXLAccesserPoolPrototype::configured_max_instances(config.get(), "kxltest_echo", 9),
              2);
    EXPECT_EQ(KXLAccesserPoolPrototype::configured_max_instances(config.get(), "other", 9), 9);
    fresh->opStop();
    EXPECT_EQ(fresh->workerCount(), 0u);
}

TEST_F(KxlPoolTest, SettingsComeFromTheOperatorsSection) {
    struct Case {
        const char* name;
        const char* config;
        int max, queue, start, timeout;
    };
    const Case cases[] = {
        {"own section",
         "<qorhb><operators><kxltest_echo><max_instances>5</max_instances>"
         "<queue_length>7</queue_length><start_instances>0</start_instances>"
         "<timeout>9</timeout></kxltest_echo></operators></qorhb>",
         5, 7, 0, 9},
        {"default pool",
         "<qorhb><operators><default_pool><max_instances>3</max_instances></default_pool>"
         "</operators></qorhb>",
         3, 0, 1, KXLAccesserPoolPrototype::kDefaultTimeout},
        {"section handed in by the director",
         "<packet><data><system><content><kxltest_echo><queue_length>4</queue_length>"
         "</kxltest_echo></content></system></data></packet>",
         2, 4, 1, KXLAccesserPoolPrototype::kDefaultTimeout},
        {"auto: two workers per processor online",
         "<qorhb><operators><kxltest_echo><max_instances> auto </max_instances>"
         "<queue_length>1000</queue_length></kxltest_echo></operators></qorhb>",
         static_cast<int>(2 * ::sysconf(_SC_NPROCESSORS_ONLN)), 1000, 1,
         KXLAccesserPoolPrototype::kDefaultTimeout},
        {"bad values are ignored",
         "<qorhb><operators><kxltest_echo><max_instances>-2</max_instances>"
         "<timeout>soon</timeout></kxltest_echo></operators></qorhb>",
         2, 0, 1, KXLAccesserPoolPrototype::kDefaultTimeout},
    };
    for (const Case& c : cases) {
        KXLAccesserPoolSP fresh(
            new KXLAccesserPoolPrototype(pool->getOperator(), factory, 2, 0, 1));
        fresh->setDirector(director.get());
        MessagePtr config(KXLMessage::getFactory()->createNew());
        ASSERT_EQ(config->parse(c.config), 0) << c.name;
        director->setConfiguration(config.get());
        EXPECT_EQ(fresh->reconfigure(), 0) << c.name;
        EXPECT_EQ(fresh->getMaxInstances(), c.max) << c.name;
        EXPECT_EQ(fresh->getQueueLength(), c.queue) << c.name;
        EXPECT_EQ(fresh->getStartInstances(), c.start) << c.name;
        EXPECT_EQ(fresh->getTimeout(), c.timeout) << c.name;
    }
}

}  // namespace
