// Operators and factories: the command dispatch of functional operators,
// replies and errors, configuration copies, packets, and the factory
// registry.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KXLControl/KXLIteratorWalk.h"
#include "KXLControl/KXLOpFactory.h"
#include "support/kxl_test_support.h"

using namespace KXL;
using namespace kxl_test;

namespace {

// Keeps what it is sent.
class KeepingAccesser : public KXLAccesserPrototype {
public:
    // Wrapping the raw pointer in a MessagePtr keeps each message for the tests to read after
    // handleIncoming or post has returned. Reporting true tells the sender that it was delivered.
    bool send(KXLMessage* m, int) override {
        sent.emplace_back(m);
        return true;
    }
    std::vector<MessagePtr> sent;
};

// Logs its calls; "add" answers the sum of a and b, "fail" answers -1,
// "later" answers asynchronously.
class CalcOperator : public KXLOperatorFunctionalPrototype {
public:
    // The names given here are matched against the element names under /data in a request; a name
    // that is not in the table ends in the 405 reply.
    CalcOperator() {
        addMethod("add", KXLOpMethodInfo(&CalcOperator::add, 100, 0));
        addMethod("fail", KXLOpMethodInfo(&CalcOperator::fail, 100, 0));
        addMethod("later", KXLOpMethodInfo(&CalcOperator::later, 100, 0));
        addMethod("", KXLOpMethodInfo());  // a table's closing record
    }

    // The reply may be null, and then the sum is dropped while the command still counts as done
    // and returns 0.
    int add(KXLMessageIterator* request, KXLMessageIterator* reply) {
        log.push_back("add");
        int a = 0, b = 0;
        request->getValue(a, "a");
        request->getValue(b, "b");
        if (reply != nullptr)
            reply->putValue(a + b, "sum");
        return 0;
    }
    int fail(KXLMessageIterator*, KXLMessageIterator*) {
        log.push_back("fail");
        return -1;
    }
    // asyncCommand() marks the current request as answered later, so returning 0 here sends no
    // reply. The mark must not outlast the request, or the next ordinary command would go
    // unanswered too.
    int later(KXLMessageIterator*, KXLMessageIterator*) {
        log.push_back("later");
        asyncCommand();
        return 0;
    }
    // The request iterator stands on the command's own element, so getName() gives the command, as
    // in "pre:add".
    int preProcess(KXLMessageIterator* request, KXLMessageIterator*) override {
        log.push_back("pre:" + request->getName());
        return 0;
    }
    int postProcess(KXLMessageIterator* request, KXLMessageIterator*) override {
        log.push_back("post:" + request->getName());
        return 0;
    }
    void init() override { ++inits; }

    std::vector<std::string> log;
    int inits = 0;
};

// Wires a fresh operator to an accesser that records replies, so a test can compare what ran
// (op->log) with what was sent (out->sent). The ID "calc" has to agree with the target used in
// request() and with the origin and element names the tests expect.
class KxlOperatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        op = new CalcOperator;
        op->setID("calc");
        out = new KeepingAccesser;
        op->initAccesser(out);
    }

    // A request to calc with the given /data children (name, a, b).
    KXLMessage* request(int type, const std::vector<std::string>& commands, bool ownElement) {
        // The reply goes back to the origin with the same ID, so "client7" and "r1" are what the
        // tests look for in it. A type of 2 asks for a reply, 0 does not.
        KXLMessage* m = makeMessage("calc", "client7", type, "r1");
        KXL::KXLIteratorPtr it(m->newIterator());
        it->seek("/data");
        // With its own element the iterator moves down one level first, so "add" lands at
        // /data/calc/add instead of /data/add.
        if (ownElement)
            it->newChild("calc");
        for (const std::string& c : commands) {
            it->newChild(c);
            it->putValue("2", "a");
            it->putValue("3", "b");
            // Without this step back up, the next command would become a child of the previous one
            // rather than its sibling.
            it->seekParent();
        }
        return m;
    }

    boost::intrusive_ptr<CalcOperator> op;
    boost::intrusive_ptr<KeepingAccesser> out;
};

// Three commands with three log entries each give nine. The -1 from "fail" neither skips its
// postProcess nor stops the "add" behind it.
TEST_F(KxlOperatorTest, CommandsRunInOrderBetweenPreAndPostProcess) {
    op->handleIncoming(request(2, {"add", "fail", "add"}, false), out);
    EXPECT_EQ(op->log, (std::vector<std::string>{"pre:add", "add", "post:add", "pre:fail", "fail",
                                                 "post:fail", "pre:add", "add", "post:add"}));
    ASSERT_EQ(out->sent.size(), 1u) << "one reply for the whole request";
    KXLMessage* reply = out->sent[0].get();
    EXPECT_EQ(reply->getTarget(), "client7");
    EXPECT_EQ(reply->getOrigin(), "calc");
    EXPECT_EQ(idOf(reply), "r1");
    EXPECT_EQ(intAt(reply, "/data/sum"), 5);
}

// The reply follows the request's shape: commands under /data/calc put the sum at /data/calc/sum,
// not /data/sum.
TEST_F(KxlOperatorTest, OwnElementFormIsMirroredInTheReply) {
    op->handleIncoming(request(2, {"add"}, true), out);
    ASSERT_EQ(out->sent.size(), 1u);
    EXPECT_EQ(intAt(out->sent[0].get(), "/data/calc/sum"), 5);
}

TEST_F(KxlOperatorTest, UnknownCommandIsAnsweredWith405) {
    op->handleIncoming(request(2, {"divide"}, false), out);
    ASSERT_EQ(out->sent.size(), 1u);
    EXPECT_EQ(intAt(out->sent[0].get(), "/data/error/code"), KXL_ERR_UNSUPPORTED);
    EXPECT_EQ(valueAt(out->sent[0].get(), "/data/error/text"), "Command divide is not supported");
    // An unknown command is turned down before preProcess, so not even a "pre:" entry appears.
    EXPECT_TRUE(op->log.empty());
}

TEST_F(KxlOperatorTest, NoReplyWithoutTheReplyFlagNorForAsynchronousCommands) {
    op->handleIncoming(request(0, {"add"}, false), out);
    EXPECT_TRUE(out->sent.empty());
    // The three entries are pre:add, add and post:add.
    EXPECT_EQ(op->log.size(), 3u) << "the command still ran";
    op->handleIncoming(request(2, {"later"}, false), out);
    EXPECT_TRUE(out->sent.empty()) << "the command answers on its own";
    op->handleIncoming(request(2, {"add"}, false), out);
    EXPECT_EQ(out->sent.size(), 1u) << "the asynchronous mark lasts one request";
}

TEST_F(KxlOperatorTest, ErrorsAndOkMarks) {
    MessagePtr reply(makeMessage("x", "calc", 0, "1"));
    KXL::KXLIteratorPtr it(reply->newIterator());
    it->seek("/data");
    EXPECT_EQ(KXLOperatorFunctionalPrototype::addOk(it.get()), 0);
    EXPECT_TRUE(hasElement(reply.get(), "/data/ok"));
    // The path and the reason fill the two gaps in the text that the table holds for code 407.
    EXPECT_EQ(KXLOperatorFunctionalPrototype::addError(it.get(), KXLErrors, 407, "/etc/x.conf",
                                                       "Permission denied"),
              0);
    EXPECT_EQ(valueAt(reply.get(), "/data/error/text"),
              "Cannot write file /etc/x.conf: Permission denied");
    EXPECT_EQ(it->getName(), "data") << "the iterator stays where it was";

    // Entry 7 covers both kinds of gap and an escaped percent sign: "one" and 3 give "one of 3
    // (100%)".
    static const KXLErrorTable table = {{10001, "Error: Can't read/parse stylesheet file"},
                                        {7, "%s of %d (100%%)"}};
    EXPECT_EQ(formatErrorWithCode(table, 7, "one", 3), "one of 3 (100%)");
    EXPECT_EQ(formatErrorWithCode(table, 7), " of  (100%)") << "missing arguments stay empty";
    EXPECT_EQ(formatErrorWithCode(table, 99), "error 99");
    // This form carries its own code and text, so no table is consulted.
    EXPECT_EQ(KXLOperatorFunctionalPrototype::addError(
                  it.get(), KXLRequestErrorData(1, "something is wrong")),
              0);
    EXPECT_EQ(KXLOperatorFunctionalPrototype::addOk(nullptr), -1);
}

TEST_F(KxlOperatorTest, ConfigurationIsAnIndependentCopy) {
    KXLMessage* config = makeMessage("", "", 0, "", "cache", "1");
    op->setConfiguration(config);
    // Destroying the source before reading back proves the copy: a merely stored pointer would now
    // dangle.
    config->destroy();
    ASSERT_NE(op->getConfiguration(), nullptr);
    EXPECT_EQ(valueAt(op->getConfiguration(), "/data/cache/text"), "1");
    op->setConfiguration(nullptr);
    EXPECT_EQ(op->getConfiguration(), nullptr);
}

TEST_F(KxlOperatorTest, GenPacketAndPost) {
    MessagePtr packet(op->genPacket("webclient1", 0, "0", 40500));
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->getTarget(), "webclient1");
    EXPECT_EQ(packet->getOrigin(), "calc");
    EXPECT_EQ(idOf(packet.get()), "0");
    int version = 0;
    packet->getVersion(version);
    EXPECT_EQ(version, 40500);
    EXPECT_TRUE(hasElement(packet.get(), "/data"));
    EXPECT_EQ(op->post(op->genPacket("x", 0, "", 40500), -1), 0);
    // Only the posted packet is counted; the one from genPacket above was built but not sent.
    EXPECT_EQ(out->sent.size(), 1u);
    // With no accesser there is nowhere to send, and post reports -1.
    op->initAccesser(KXLAccesserSP());
    EXPECT_EQ(op->post(op->genPacket("x", 0, "", 40500), -1), -1);
}

// Since the count starts at 0, the first intrusive_ptr becomes the sole owner, and the object is
// deleted when that pointer goes.
TEST(KxlRefCountTest, NewObjectIsUnreferenced) {
    CalcOperator* raw = new CalcOperator;
    EXPECT_EQ(raw->refCount(), 0);
    boost::intrusive_ptr<CalcOperator> held(raw);
    EXPECT_EQ(raw->refCount(), 1);
}

// --- factories
// ------------------------------------------------------------------------------------

TEST(KxlFactoryTest, NumbersChooseSingleOrPool) {
    // The numbers 1, 1, 1 yield a single accesser, while 30, 0, 30 yield a pool whose queue length
    // is the middle one. The last constructor argument comes back from getParameter().
    boost::intrusive_ptr<KXLOpFactory> single(
        new KXLOperatorFactory<CalcOperator, const char*, 1, 1, 1, true>("kxltest_single", "",
                                                                         500));
    boost::intrusive_ptr<KXLOpFactory> pooled(
        new KXLOperatorFactory<CalcOperator, const char*, 30, 0, 30, true>("kxltest_pooled", "ns",
                                                                           100));
    KXLOperatorSP a = single->createOperator();
    EXPECT_EQ(a->getID(), "kxltest_single");
    EXPECT_TRUE(a->isSingle());
    EXPECT_NE(dynamic_cast<KXLAccesserSinglePrototype*>(single->createAccesser(a).get()), nullptr);

    KXLOperatorSP b = pooled->createOperator();
    EXPECT_EQ(b->getID(), "kxltest_pooled");
    EXPECT_EQ(b->getNamespace(), "ns");
    EXPECT_FALSE(b->isSingle());
    KXLAccesserSP acc = pooled->createAccesser(b);
    auto* pool = dynamic_cast<KXLAccesserPoolPrototype*>(acc.get());
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->getMaxInstances(), 30);
    EXPECT_EQ(pool->getQueueLength(), 0);
    EXPECT_EQ(pool->getStartInstances(), 30);
    EXPECT_EQ(pooled->getParameter(), 100);
    // The registry holds its own reference, so without these calls both factories would stay
    // listed after the test.
    single->unregister();
    pooled->unregister();
}

TEST(KxlFactoryTest, RegistryKeepsRegistrationOrderWhileFactoriesLive) {
    // Counting from the current size keeps the test independent of factories registered elsewhere.
    std::size_t before = KXLOpFactory::getOperatorsList().size();
    boost::intrusive_ptr<KXLOpFactory> first(
        new KXLOperatorFactory<CalcOperator, const char*, 1, 1, 1, true>("kxltest_a", "", 1));
    boost::intrusive_ptr<KXLOpFactory> second(
        new KXLOperatorFactory<CalcOperator, const char*, 1, 1, 1, true>("kxltest_b", "", 2));
    const auto& list = KXLOpFactory::getOperatorsList();
    ASSERT_EQ(list.size(), before + 2);
    EXPECT_EQ(list[before]->getID(), "kxltest_a");
    EXPECT_EQ(list[before + 1]->getID(), "kxltest_b");
    EXPECT_EQ(KXLOpFactory::find("kxltest_b"), second.get());
    // This drops the test's only reference; the factory now lives through the registry's alone.
    first.reset();
    EXPECT_EQ(KXLOpFactory::find("kxltest_a")->getID(), "kxltest_a")
        << "the registry keeps a factory nobody else holds";
    KXLOpFactory::find("kxltest_a")->unregister();
    EXPECT_EQ(KXLOpFactory::getOperatorsList().size(), before + 1);
    EXPECT_EQ(KXLOpFactory::find("kxltest_a"), nullptr);
    second->unregister();
    // One reference is left, the test's own, which shows that unregister() gave up the registry's.
    EXPECT_EQ(second->refCount(), 1);
}

TEST(KxlFactoryTest, FactoryKeptByAPlainPointerOutlivesItsAccessers) {
    // The way a unit may keep its factory: a plain pointer.
    KXLOpFactory* raw =
        new KXLOperatorFactory<CalcOperator, const char*, 1, 1, 1, true>("kxltest_raw", "", 1);
    {
        // Operator and accesser both die at the end of this block. Had they released a reference
        // they did not own, the factory would go with them.
        KXLOperatorSP op = raw->createOperator();
        KXLAccesserSP accesser = raw->createAccesser(op);
    }
    // The lookup compares pointers before raw is dereferenced, so a lost factory stops the test
    // here.
    ASSERT_EQ(KXLOpFactory::find("kxltest_raw"), raw);
    EXPECT_EQ(raw->getID(), "kxltest_raw");
    // The registry's reference was what kept the factory alive, so raw must not be used after
    // this.
    raw->unregister();
}

}  // namespace
