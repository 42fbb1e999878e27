// Environment data through real transformations of a web operator, with
// the environments the tests put into a shared environment cache of their
// own: descriptions (qy:envinfo), the session environment's status
// (qy:envstate and friends), and progress reports whose operands come from
// the cache, as the stand-in agent's operation log receives them.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "KXLCache/KXLSharedCache.h"
#include "KXLCore/KXLEnv.h"
#include "KXLCore/KXLEnvConfig.h"
#include "KXLMessage/KXLMessage.h"
#include "support/test_support.h"
#include "xslext/flow_support.h"

namespace {

using namespace flow_test;

constexpr const char* kNode = "8c3e7755-0000-0000-0000-0000000000a1";
constexpr const char* kFirst = "8c3e7755-0000-0000-0000-00000000c001";
constexpr const char* kSecond = "8c3e7755-0000-0000-0000-00000000c002";
constexpr const char* kUnknown = "8c3e7755-0000-0000-0000-00000000dead";

KXL::KXLEID eid(const char* text) {
    KXL::KXLEID id;
    EXPECT_EQ(id.fromString(text), 0) << text;
    return id;
}

KXL::KXLEnv environment(const char* id, const char* type, const char* parent, int state,
                        const std::string& config = std::string()) {
    KXL::KXLEnvConfig configuration;
    KXAXML message;
    if (!config.empty()) {
        EXPECT_EQ(message.parseBuffer(config.c_str(), static_cast<int>(config.size() + 1)), 0);
        KXL::KXLIteratorPtr it(message.newIterator());
        configuration = KXL::KXLEnvConfig(*it);
    }
    KXL::KXLEnv env(eid(id), configuration);
    env.setType(type);
    if (parent != nullptr)
        env.setParentEID(eid(parent));
    env.setStatus(KXL::KXLEnvStatus(state, 0));
    return env;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A shared environment cache of the test's own: a node and two containers
// on it, the first configured with a secret.
// qy:t-forget-env(eid): takes the environment out of the shared cache.
void forget_env(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    std::string id;
    if (args.checkArgs(1) != 0 || args.popString(id) != 0)
        return;
    EXPECT_EQ(KXL::envCache()->remove(eid(id.c_str())), 0);
    xslPushNodeSet(ctxt);
}

const _xsltExtEntry testEntries[] = {_xsltExtEntry("t-forget-env", forget_env)};

class EnvCacheTest : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        ASSERT_EQ(KXL::initEnvCache(dir.file("env.cache"), true), 0);
        for (const KXL::KXLEnv& env :
             {environment(kNode, "node", nullptr, 6),
              environment(kFirst, "container", kNode, 6,
                          "<config><hostname>first</hostname><password>s3cret</password></config>"),
              environment(kSecond, "container", kNode, 3)})
            ASSERT_EQ(KXL::envCache()->insert(env), 0);
    }
    void TearDown() override {
        KXL::finiEnvCache();
        FlowTest::TearDown();
    }

    test_support::TempDir dir{"xslext-env"};
};

class XslextFlowEnv : public EnvCacheTest {};

TEST_F(XslextFlowEnv, DescriptionsComeFromTheCacheOncePerTransformation) {
    test_support::LogCapture log;
    const std::string twice = "qy:envinfo('" + std::string(kFirst) + "')";
    EXPECT_EQ(eval(value("count(" + twice + " | " + twice + ")") + "," +
                   value(twice + "/*/env/type") + "," + value(twice + "/*/env/status/state") + "," +
                   value("qy:envinfo('" + std::string(kUnknown) + "')/*/env/status/state") + "," +
                   value("qy:envinfo('" + std::string(kUnknown) + "')/*/env/status/transition") +
                   "," + value("count(qy:envinfo('nonsense'))") + "," +
                   value("count(qy:envinfo('00000000-0000-0000-0000-000000000000'))")),
              "1,container,6,1,0,0,0");
    const std::string text = log.text();
    EXPECT_EQ(occurrences(text, "Environment qy:envinfo('" + std::string(kFirst) + "')"), 1u)
        << text;
    // mended: the level-6 record shows the configuration with its secret masked.
    EXPECT_TRUE(contains(text, "first")) << text;
    EXPECT_FALSE(contains(text, "s3cret")) << text;
}

TEST_F(XslextFlowEnv, TwoEnvironmentsInOneCall) {
    EXPECT_EQ(eval(value("count(qy:envinfo(concat('" + std::string(kFirst) + "', '')))") + "," +
                   "<xsl:variable name='ids'><e>" + kFirst + "</e><e>" + kSecond +
                   "</e></xsl:variable>" + value("count(qy:envinfo($ids))")),
              "1,2");
}

TEST_F(XslextFlowEnv, StatusOfTheSessionsEnvironment) {
    auto* session = new Session;
    session->setEID(eid(kSecond));
    op->setSession(session);
    // Read from the shared cache into the operator's cache on first use.
    const std::string read = eval(value("qy:envstate()"));
    EXPECT_FALSE(read.empty());
    // Set texts are what the next calls give, until a refresh reads again.
    EXPECT_EQ(eval(value("qy:envsetstate('5')") + value("qy:envsettransition('9')") +
                   value("qy:envstate()") + "/" + value("qy:envtransition()") + "," +
                   value("qy:envstate(true())")),
              "5/9," + read);
    op->setSession(new Session);
    EXPECT_EQ(eval("[" + value("qy:envstate()") + "]"), "[]");
}

TEST_F(XslextFlowEnv, WithoutTheCacheOnlyKeptDocumentsAndAReport) {
    KXL::finiEnvCache();
    auto result = run(value("count(qy:envinfo('" + std::string(kFirst) + "'))"));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(contains(result.errors, "qy:envinfo() : cannot open environments cache"))
        << result.errors;
}

class XslextFlowProgress : public WithAgent<EnvCacheTest> {};

TEST_F(XslextFlowProgress, ContainersCarryTheirNodeOnceAsSourceEnv) {
    op->setRequest("<http_request id='req-9'/>");
    op->setSession(new Session);
    control("{\"cmd\": \"scenario\", \"key\": \"put_ops\", \"value\": []}");
    const std::string ids = "<xsl:variable name='ids'><e>" + std::string(kFirst) + "</e><e>" +
                            kSecond + "</e><e>" + kUnknown + "</e></xsl:variable>";
    EXPECT_EQ(eval(ids + value("count(qy:report-progress('Copying', 3, 10, 'backup', $ids))")),
              "0");
    std::string state = control("{\"cmd\": \"scenario\"}");
    const std::string record = state.substr(state.find("\"put_ops\""));
    EXPECT_EQ(occurrences(record, "\"name\": \"source_env\""), 1u) << record;
    EXPECT_EQ(occurrences(record,
                          "\"name\": \"source_env\", \"message\": \"" + std::string(kNode) + "\""),
              1u)
        << record;
    EXPECT_EQ(occurrences(record, "\"message\": \"" + std::string(kFirst) + "\""), 1u) << record;
    EXPECT_EQ(occurrences(record, "\"message\": \"" + std::string(kSecond) + "\""), 1u) << record;
    EXPECT_FALSE(contains(record, kUnknown + std::string("\", \"flag\""))) << record;
    EXPECT_TRUE(contains(record, "\"operation\": \"xslt.backup\"")) << record;

    // In one transformation a container is read from the cache once: gone
    // from the cache, the second report still describes it.
    control("{\"cmd\": \"scenario\", \"key\": \"put_ops\", \"value\": []}");
    const std::string gone = "<xsl:value-of select=\"qy:report-progress('a', 1, 2, 'n', '" +
                             std::string(kFirst) + "')\"/>";
    auto twice = run(gone + value("qy:t-forget-env('" + std::string(kFirst) + "')") + gone);
    EXPECT_TRUE(twice.ok) << twice.errors;
    state = control("{\"cmd\": \"scenario\"}");
    EXPECT_EQ(occurrences(state, "\"message\": \"" + std::string(kFirst) + "\""), 2u) << state;
}

}  // namespace
