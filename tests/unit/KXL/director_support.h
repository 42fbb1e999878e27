// The harness of the framework director's tests: a recording task handler,
// an operator of the director's process that echoes, one that takes its
// commands the way the agent-link operator does, and the fixture that
// registers their factories and gives the director two clients.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KXLConnection/KXLListener.h"
#include "KXLConnection/KXLPipeFactory.h"
#include "KXLControl/KXLDirector.h"
#include "KXLControl/KXLIteratorWalk.h"
#include "KXLControl/KXLOpFactory.h"
#include "support/kxl_test_support.h"

namespace kxl_director_test {

using namespace KXL;
using namespace kxl_test;
using namespace std::chrono_literals;

class Recorder : public KXLTaskHandlerPrototype {
public:
    void handle(KXLMessage* m) override { messages.emplace_back(m); }
    void abort(int code) override { aborts.push_back(code); }
    std::vector<MessagePtr> messages;
    std::vector<int> aborts;
};
typedef boost::intrusive_ptr<Recorder> RecorderSP;

// An operator of the director's process: "echo" answers its text.
class LocalOperator : public KXLOperatorAsyncPrototype {
public:
    LocalOperator() { addMethod("echo", KXLOpMethodInfo(&LocalOperator::echo, 100, 0)); }
    int echo(KXLMessageIterator* request, KXLMessageIterator* reply) {
        reply->putValue(childText(*request, "text"), "text");
        return 0;
    }
    void init() override { ++inits; }
    void disconnectClient(const std::string& client, const std::string&) override {
        disconnected.push_back(client);
    }
    void disconnect(KXLAccesserSP accesser) override { lostAccessers.push_back(accesser.get()); }

    int inits = 0;
    std::vector<std::string> disconnected;
    std::vector<KXLAccesserPrototype*> lostAccessers;  // not held: no cycle with the peer
};

// Like the agent-link operator: takes the commands addressed to its name
// through a subscription on its own transport, everything else through
// handleIncoming.
class LinkOperator : public KXLOperatorPrototype {
public:
    class Commands : public KXLTaskHandlerPrototype {
    public:
        explicit Commands(LinkOperator* op) : m_op(op) {}
        void handle(KXLMessage* m) override {
            MessagePtr command(m);
            KXLMessage* reply = m->genReply(m_op->getID());
            KXL::KXLIteratorPtr it(reply->newIterator());
            it->seek("/data");
            KXLOperatorFunctionalPrototype::addOk(it.get());
            it.reset();
            m_op->getAccesser()->send(reply, -1);
        }
        void abort(int) override {}

    private:
        LinkOperator* m_op;
    };

    void init() override {
        KXLTransportBaseSP transport = m_Accesser->getFreeTransport();
        auto* pipe = dynamic_cast<KXLTransportPrototype*>(transport.get());
        ASSERT_NE(pipe, nullptr);
        pipe->subscribe(getID(), new Commands(this));
    }
    void handleIncoming(KXLMessage* m, KXLAccesserSP accesser) override {
        fromDirectorSide.push_back(accesser == m_Accesser);
        received.emplace_back(m);
    }

    std::vector<bool> fromDirectorSide;
    std::vector<MessagePtr> received;
};

class KxlDirectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        localFactory = new KXLOperatorFactory<LocalOperator, const char*, 1, 1, 1, true>(
            "kxltest_local", "", 500);
        linkFactory = new KXLOperatorFactory<LinkOperator, const char*, 1, 1, 1, true>(
            "kxltest_link", "", 32);
        makeDirector(new KXLDirectorPrototype("kxltest_director", loop, nullptr));
    }

    void makeDirector(KXLDirectorPrototype* d) {
        director = d;
        std::vector<std::string> names = {"kxltest_local", "kxltest_link"};
        director->addOperators(&names);
        director->runOperators();
        local = dynamic_cast<LocalOperator*>(
            director->findAccesser("kxltest_local")->getOperator().get());
        link = dynamic_cast<LinkOperator*>(
            director->findAccesser("kxltest_link")->getOperator().get());
        for (const char* name : {"client1", "client2"}) {
            ClientSP c(new ClientAccesser(name));
            director->addAccesser(name, c);
            clients.push_back(c);
        }
    }

    void TearDown() override {
        if (director)
            director->stopOperators();
        director.reset();
        localFactory->unregister();
        linkFactory->unregister();
    }

    // Runs the loop until done() holds (false when it never did); then
    // whatever that left ready to run, so that what should not have come
    // would have come by now.
    bool until(const std::function<bool()>& done) {
        const bool held = kxl_test::runUntil(*loop, done);
        loop->poll();
        return held;
    }

    KXLEventLoopSP loop{new KXLEventLoopPrototype};
    boost::intrusive_ptr<KXLOpFactory> localFactory;
    boost::intrusive_ptr<KXLOpFactory> linkFactory;
    KXLDirectorSP director;
    LocalOperator* local = nullptr;
    LinkOperator* link = nullptr;
    std::vector<ClientSP> clients;
};

}  // namespace kxl_director_test
