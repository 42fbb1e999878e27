// The vocabulary cache: a parameter's category kept out of the subtree
// readParameter shows, hits answered from the shared cache without the
// agent, and node and server-group misses fetched from the stand-in agent
// and stored for the next reader.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "KXAXML/KXAXML.h"
#include "KXLCache/KXLSharedCache.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "agent/Vocabulary.h"
#include "support/standin_link.h"
#include "support/standin_process.h"
#include "support/test_support.h"

namespace {

using KXL::KXLEID;

// Checks how a parsed vocabulary sorts its parameters and how the shared cache serves lookups by
// environment. The helper turns XML text into a reference-counted prototype, which the fixture's
// store() files under one environment through a cache object that has no agent link. Tests then
// read through new KXCPVocabularyCache objects, so what one object remembers cannot pass for what
// the shared cache holds, and agentRequests() tells a hit from a miss. The fixture has to open the
// cache before vocCache() is used, and closes it before its temporary directory object is
// destroyed.
boost::intrusive_ptr<KXL::KXLVocPrototype> vocabulary(const std::string& text) {
    KXAXML message;
    EXPECT_EQ(message.fromText(text), 0);
    return new KXL::KXLVocPrototype(&message);
}

TEST(VocabularyPrototype, ParameterCategoryStaysOutsideTheParameterSubtree) {
    // op_dict is filed under the category "operations" and applies to
    // containers only; a reader of its subtree must see the type filter and
    // nothing that looks like one.
    auto v = vocabulary(
        "<vocabulary><name>KXAOps</name><version>1</version><category>ops</category>"
        "<parameters><param><name>op_dict</name><voc_type>operations</voc_type>"
        "<data><start><states>6</states></start></data><voc_type>container</voc_type></param>"
        "<param><name>platform</name><data>Linux</data></param></parameters></vocabulary>");
    EXPECT_EQ(std::string(v->getVocID().name().c_str()), "KXAOps");
    EXPECT_EQ(v->getCategory(), "ops");
    EXPECT_EQ(v->parameterCategory("op_dict"), "operations");
    EXPECT_EQ(v->readCategory("operations"), std::vector<std::string>{"op_dict"});

    std::shared_ptr<KXL::KXLMessageIterator> op = v->readParameter("op_dict");
    ASSERT_TRUE(op);
    std::vector<std::string> types;
    // The parameter holds two voc_type elements; the walk must meet just the second, "container",
    // as "operations" was taken out as the category. A non-zero result from either seek ends the
    // loop.
    for (int rc = op->seekChild(KXL::elem::voc_type); rc == 0;
         rc = op->seekNext(KXL::elem::voc_type)) {
        std::string text;
        op->getValue(text, std::string());
        types.push_back(text);
    }
    // The walk moved the iterator among the children; the path below is relative, so it must start
    // from the subtree's top again.
    op->seekRoot();
    EXPECT_EQ(types, std::vector<std::string>{"container"});
    EXPECT_EQ(op->seekPresence("data/start/states"), 0);

    std::shared_ptr<KXL::KXLMessageIterator> platform = v->readParameter("platform");
    ASSERT_TRUE(platform);
    std::string text;
    EXPECT_EQ(platform->getValue(text, KXL::elem::data), 0);
    EXPECT_EQ(text, "Linux");
    EXPECT_FALSE(v->readParameter("nothing"));
}

class VocabularyCacheTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, though TearDown still runs.
    void SetUp() override { ASSERT_EQ(KXL::initVocCache(dir.path() + "/voc.cache", true), 0); }
    void TearDown() override { KXL::finiVocCache(); }

    // Works without a link because filling writes straight to the shared cache. ASSERT_EQ leaves
    // only this helper, so a calling test goes on after a failed fill.
    void store(const KXLEID& eid) {
        KXCPVocabularySet set;
        set.vocabularies.push_back(
            vocabulary("<vocabulary><name>basic</name><version>1.0</version></vocabulary>"));
        set.vocabularies.push_back(
            vocabulary("<vocabulary><name>storage</name><version>2.1</version></vocabulary>"));
        KXCPVocabularyCache cache(nullptr, KXL::vocCache());
        ASSERT_EQ(cache.fillEnvVocabulary(eid, set), 0);
    }

    test_support::TempDir dir{"vocabulary-test"};
};

TEST_F(VocabularyCacheTest, HitIsAnsweredWithoutTheAgent) {
    const KXLEID node(0, 7);
    store(node);
    KXCPVocabularyCache cache(nullptr, KXL::vocCache());
    auto found = cache.envVocabularies(node);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_TRUE(found.count(KXL::KXLVocID("storage", "2.1")));
    EXPECT_EQ(cache.agentRequests(), 0);

    // The object remembers the environment: gone from the shared cache,
    // still answered here.
    cache.removeEnvVocabulary(node);
    // The record is put back first, so that the removal below, by the node's ID string and the
    // record version, is what causes the miss.
    store(node);
    KXL::vocCache()->remove(node.toString(), "4.0.0-1");
    KXCPVocabularyCache again(nullptr, KXL::vocCache());
    EXPECT_TRUE(again.envVocabularies(node).empty());
    // The count is of attempts: with a null link the request yields nothing and still counts as
    // one.
    EXPECT_EQ(again.agentRequests(), 1) << "a miss asks the agent";
}

TEST_F(VocabularyCacheTest, RemovingTheRecordLeavesTheVocabularies) {
    store(KXLEID::EID_INVALID);
    KXCPVocabularyCache cache(nullptr, KXL::vocCache());
    cache.removeEnvVocabulary(KXLEID::EID_INVALID);
    std::string text;
    // The environment's record and the vocabularies are separate entries, so others that share
    // basic 1.0 keep it.
    EXPECT_TRUE(KXL::vocCache()->find(KXL::KXLVocID("basic", "1.0"), text));
    EXPECT_FALSE(KXL::vocCache()->find(
        KXL::KXLVocID(KXLEID::EID_INVALID.toString().c_str(), "4.0.0-1"), text));
    KXCPVocabularyCache none(nullptr, nullptr);
    none.removeEnvVocabulary(KXLEID::EID_INVALID);  // no cache: nothing at all
}

TEST_F(VocabularyCacheTest, MissesAreFetchedFromTheAgentAndStoredForOthers) {
    if (!standin::StandInAgent::available())
        GTEST_SKIP() << "no /usr/bin/python3";
    standin::StandInAgent agent;
    ASSERT_TRUE(agent.start(R"({"vocabularies": [
        {"name": "KXABasicFunctionality", "version": "1.0", "category": "basic"},
        {"name": "KXANode", "version": "3.0", "category": "node",
         "eid": "00000000-0000-0000-0000-000000000007"}]})"))
        << agent.log();
    // Each case needs an environment of its own, because the shared cache lives through the whole
    // loop: a repeated ID would be a hit, with 0 requests instead of 1. Node 8 also expects 2,
    // although one entry carries an eid ending in 7.
    struct Case {
        const char* what;
        KXLEID eid;
        std::size_t count;
    } cases[] = {
        {"server group", KXLEID::EID_INVALID, 2},
        {"node", KXLEID(0, 7), 2},
        {"another node", KXLEID(0, 8), 2},
    };
    for (const Case& c : cases) {
        standin::SyncLink link;
        ASSERT_TRUE(link.open(agent.socketPath()));
        KXCPVocabularyCache cache(link.access, KXL::vocCache());
        EXPECT_EQ(cache.envVocabularies(c.eid).size(), c.count) << c.what;
        // One request brings the whole set: two vocabularies, count 1.
        EXPECT_EQ(cache.agentRequests(), 1) << c.what;
        // Another process (no agent at all) now finds it in the shared cache.
        KXCPVocabularyCache reader(nullptr, KXL::vocCache());
        EXPECT_EQ(reader.envVocabularies(c.eid).size(), c.count) << c.what;
        EXPECT_EQ(reader.agentRequests(), 0) << c.what;
    }
}

}  // namespace
