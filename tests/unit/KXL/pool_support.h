// The harness of the accesser pool tests: the echo operator the forked
// workers run (echo, sleep, ask another operator, quit, descriptor check)
// and the fixture that makes its pool under a director, sends it requests
// from a client and waits for the replies.
#pragma once

#include <signal.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "KXLControl/KXLAccesserPool.h"
#include "KXLControl/KXLDirector.h"
#include "KXLControl/KXLIteratorWalk.h"
#include "KXLControl/KXLOpFactory.h"
#include "support/kxl_test_support.h"

namespace kxl_pool_test {

using namespace KXL;
using namespace kxl_test;
using namespace std::chrono_literals;

// The test's echo operator. Its commands:
//   echo  (text)       answers text and the serving process's pid;
//   sleep (ms)         sleeps, then answers the pid;
//   ask   (to, text)   asks `to` a question and waits for the answer on its
//                      own socket, then answers it;
//   quit               ends the process without answering;
//   answer_then_die    writes its answer itself, then ends the process
//                      before the pool hears that the request is done;
//   retire (file)      answers the pid and asks for an idle turn, in which
//                      it creates `file` when given, waits until the test
//                      has removed it and asks to be ended.
class EchoOperator : public KXLOperatorFunctionalPrototype {
public:
    EchoOperator() {
        addMethod("echo", KXLOpMethodInfo(&EchoOperator::echo, 100, 0));
        addMethod("sleep", KXLOpMethodInfo(&EchoOperator::sleep, 100, 0));
        addMethod("ask", KXLOpMethodInfo(&EchoOperator::ask, 100, 0));
        addMethod("quit", KXLOpMethodInfo(&EchoOperator::quit, 100, 0));
        addMethod("answer_then_die", KXLOpMethodInfo(&EchoOperator::answerThenDie, 100, 0));
        addMethod("fdopen", KXLOpMethodInfo(&EchoOperator::fdopen, 100, 0));
        addMethod("retire", KXLOpMethodInfo(&EchoOperator::retire, 100, 0));
    }

    int retire(KXLMessageIterator* request, KXLMessageIterator* reply) {
        reply->putValue(static_cast<int>(getpid()), "pid");
        m_leaveSignal = childText(*request, "file");
        m_leave = true;
        wantIdleTurn();
        return 0;
    }

    bool idleTurn() override {
        if (!m_leaveSignal.empty()) {
            ::close(::open(m_leaveSignal.c_str(), O_WRONLY | O_CREAT, 0600));
            const auto deadline = std::chrono::steady_clock::now() + kLoopPatience;
            while (::access(m_leaveSignal.c_str(), F_OK) == 0 &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
        }
        return std::exchange(m_leave, false);
    }

    // Whether the descriptor `fd` is open in the serving process.
    int fdopen(KXLMessageIterator* request, KXLMessageIterator* reply) {
        int fd = -1;
        request->getValue(fd, "fd");
        reply->putValue(::fcntl(fd, F_GETFD) >= 0 ? 1 : 0, "open");
        return 0;
    }

    int echo(KXLMessageIterator* request, KXLMessageIterator* reply) {
        reply->putValue(childText(*request, "text"), "text");
        reply->putValue(static_cast<int>(getpid()), "pid");
        return 0;
    }

    int sleep(KXLMessageIterator* request, KXLMessageIterator* reply) {
        int ms = 0;
        request->getValue(ms, "ms");
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        reply->putValue(static_cast<int>(getpid()), "pid");
        return 0;
    }

    int ask(KXLMessageIterator* request, KXLMessageIterator* reply) {
        std::string id = generateID();
        KXLMessage* question = makeMessage(childText(*request, "to"), getID(), 2, id, "question",
                                           childText(*request, "text"));
        if (!m_Accesser->send(question, -1))
            return -1;
        for (;;) {
            MessagePtr answer(m_Accesser->receive());
            if (!answer)
                return -1;
            if (idOf(answer.get()) != id)
                continue;
            reply->putValue(valueAt(answer.get(), "/data/answer"), "answer");
            reply->putValue(static_cast<int>(getpid()), "pid");
            return 0;
        }
    }

    int quit(KXLMessageIterator*, KXLMessageIterator*) { _exit(7); }

    int answerThenDie(KXLMessageIterator* request, KXLMessageIterator*) {
        KXLMessage* answer = request->getMessage()->genReply(getID());
        if (answer == nullptr || !m_Accesser->send(answer, -1))
            _exit(8);
        _exit(9);
    }

private:
    bool m_leave = false;
    std::string m_leaveSignal;
};

typedef KXLOperatorFactory<EchoOperator, const char*, 2, 0, 1, true> EchoFactory;

class KxlPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        factory = new EchoFactory("kxltest_echo", "", 7);
        director = new KXLDirectorPrototype("kxltest_director", loop, nullptr);
        std::vector<std::string> names = {"kxltest_echo"};
        director->addOperators(&names);
        pool =
            dynamic_cast<KXLAccesserPoolPrototype*>(director->findAccesser("kxltest_echo").get());
        ASSERT_NE(pool, nullptr);
        client = new ClientAccesser("client1");
        director->addAccesser("client1", client);
    }

    void TearDown() override {
        if (director)
            director->stopOperators();
        director.reset();
        factory->unregister();
        factory.reset();
    }

    void request(const std::string& id, const std::string& command,
                 const std::vector<std::pair<std::string, std::string>>& fields = {}) {
        // The operator form: /data/<operator>/<command>.
        KXLMessage* m = makeMessage("kxltest_echo", "client1", 2, id, "kxltest_echo");
        KXL::KXLIteratorPtr it(m->newIterator());
        it->newChild("/data/kxltest_echo/" + command);
        for (const auto& field : fields) it->putValue(field.second, field.first);
        it.reset();
        director->handleIncoming(m, KXLAccesserSP(client.get()));
    }

    bool waitReplies(std::size_t n, std::chrono::seconds limit = kLoopPatience) {
        return loop->runUntil([&] { return client->received.size() >= n; }, limit);
    }

    KXLMessage* replyWithID(const std::string& id) {
        for (auto& m : client->received)
            if (idOf(m.get()) == id)
                return m.get();
        return nullptr;
    }

    // Whether the reply `id` has come when a timer of the test's own, due
    // at `due`, fires. The loop calls the timers that are due in the order
    // of their times, however late it gets to them on a busy machine: a
    // pool's timer due before `due` has had its call by then, one due after
    // it has not. So a time-out is checked against the time it is due, not
    // against the time a loaded machine takes to answer it.
    bool answeredBy(const std::string& id, std::chrono::steady_clock::time_point due) {
        boost::asio::steady_timer timer(loop->context(), due);
        bool fired = false;
        bool answered = false;
        timer.async_wait([&](const boost::system::error_code& error) {
            fired = true;
            answered = !error && replyWithID(id) != nullptr;
        });
        const auto limit = due - std::chrono::steady_clock::now() + kLoopPatience;
        if (!loop->runUntil([&] { return fired; }, limit)) {
            ADD_FAILURE() << "the test's timer was never called";
            timer.cancel();
            loop->runUntil([&] { return fired; }, kLoopPatience);
        }
        return answered;
    }

    KXLEventLoopSP loop{new KXLEventLoopPrototype};
    boost::intrusive_ptr<EchoFactory> factory;
    KXLDirectorSP director;
    KXLAccesserPoolPrototype* pool = nullptr;
    boost::intrusive_ptr<ClientAccesser> client;
};

}  // namespace kxl_pool_test
