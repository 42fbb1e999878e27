// What a transformation's ClientContext reads of environments: the
// environment of an EID from the shared environment cache (a copy of the
// process's own), its platform text, and the operations that the
// vocabularies of its node declare, with the vocabularies in a shared
// vocabulary cache of the test's own (so no agent is asked).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transform/ClientContext.h"
#include "KXAXML/KXAXML.h"
#include "KXLCache/KXLSharedCache.h"
#include "ui/ObjectClass.h"
#include "agent/Vocabulary.h"
#include "support/test_support.h"
#include "support/ui_support.h"

namespace {

using ui_test::cache_environment;
using ui_test::eid_of;

const char* const kNode = "44444444-0000-0000-0000-000000000001";
const char* const kContainer = "44444444-0000-0000-0000-000000000002";
const char* const kBrokenNode = "44444444-0000-0000-0000-000000000003";
const char* const kUnknown = "44444444-0000-0000-0000-0000000000ff";

boost::intrusive_ptr<KXL::KXLVocPrototype> vocabulary(const std::string& name,
                                                      const std::string& parameters) {
    KXAXML message;
    const std::string text = "<vocabulary><name>" + name +
                             "</name><version>1.0</version><parameters>" + parameters +
                             "</parameters></vocabulary>";
    EXPECT_EQ(message.fromText(text), 0) << text;
    return new KXL::KXLVocPrototype(&message);
}

std::string param(const std::string& name, const std::string& data,
                  const std::string& types = std::string()) {
    return "<param><name>" + name + "</name><data>" + data + "</data>" + types + "</param>";
}

// "operator/command platform/arch [states]" of each operation, in order.
std::string listed(const std::vector<ZUL::ObjectClassOperation>& operations) {
    std::string out;
    for (const ZUL::ObjectClassOperation& op : operations) {
        if (!out.empty())
            out += "; ";
        out += op.getOperator();
        out += '/';
        out += op.getCommand();
        out += ' ';
        out += op.getPlatform().kxaPlatform;
        out += '/';
        out += op.getPlatform().kxaArch;
        out += " [";
        for (int state : op.getStates()) {
            if (out.back() != '[')
                out += ' ';
            out += std::to_string(state);
        }
        out += ']';
        EXPECT_TRUE(op.getPlatform().id.empty());
    }
    return out;
}

class ClientContextEnvironments : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KXL::initEnvCache(dir.file("envcache"), true), 0);
        ASSERT_EQ(KXL::initVocCache(dir.file("voccache"), true), 0);
        cache_environment(kNode, "", ClientContext::kNodeType, 6, 0,
                          "<os><type>linux</type></os><architecture>x86_64</architecture>");
        cache_environment(kContainer, kNode, "ct", 6, 0, "<os><type>linux</type></os>");
        cache_environment(kBrokenNode, "", ClientContext::kNodeType, 6, 0, "");

        // In vocabulary-ID order: KXAOpCompat (left out), KXAVzOps (every
        // type, a command with states of its own and one without, and a
        // "states" child that is no command), NoOps (no op_dict), NodeOps
        // (nodes only; one of its two type entries matches), Plain (no
        // platform or architecture: "_any").
        KXCPVocabularySet node;
        node.vocabularies = {
            vocabulary("KXAOpCompat", param("op_dict", "<compat/>")),
            vocabulary("KXAVzOps",
                       param("platform", "Linux") + param("architecture", "X86_64") +
                           param("op_dict",
                                 "<start><states><state>3</state></states></start>"
                                 "<backup><states><state>6</state><state>3</state></states>"
                                 "<full><states><state>6</state></states></full>"
                                 "<incremental/></backup>")),
            vocabulary("NoOps", param("platform", "linux")),
            vocabulary("NodeOps", param("op_dict", "<reboot/>",
                                        "<voc_type>vm</voc_type><voc_type>node</voc_type>")),
            vocabulary("OtherTypes", param("op_dict", "<suspend/>", "<voc_type>vm</voc_type>")),
            vocabulary("Plain", param("op_dict", "<enter> <states/> </enter>")),
        };
        KXCPVocabularyCache cache(nullptr, KXL::vocCache());
        ASSERT_EQ(cache.fillEnvVocabulary(eid_of(kNode), node), 0);

        // A states list that is no list of integers, between two good ones.
        KXCPVocabularySet broken;
        broken.vocabularies = {
            vocabulary("Broken", param("op_dict",
                                       "<first/><second><states><state>6</state><state>six</state>"
                                       "</states></second><third/>"))};
        ASSERT_EQ(cache.fillEnvVocabulary(eid_of(kBrokenNode), broken), 0);
    }
    void TearDown() override {
        KXL::finiVocCache();
        KXL::finiEnvCache();
    }

    test_support::TempDir dir{"ui-clientcontext"};
    boost::intrusive_ptr<ui_test::TestManager> manager{new ui_test::TestManager};
    ClientContext client{manager.get()};
};

TEST_F(ClientContextEnvironments, PlatformOfAnEnvironment) {
    struct Case {
        const char* what;
        const char* config;  // null: no configuration at all
        const char* platform;
    };
    const Case cases[] = {
        {"linux in capitals, no architecture", "<os><type>LINUX</type></os>", "linux.i386"},
        {"given architecture", "<os><type>linux</type></os><architecture>x86_64</architecture>",
         "linux.x86_64"},
        {"empty architecture", "<os><type>Linux</type></os><architecture/>", "linux.i386"},
        {"windows", "<os><type>Windows</type></os><architecture>amd64</architecture>",
         "windows.amd64"},
        {"any other OS counts as windows", "<os><type>solaris</type></os>", "windows.i386"},
        {"an OS record without a type", "<os><version>9</version></os>", "linux.i386"},
        {"no OS record", "<architecture>x86_64</architecture>", ""},
        {"no configuration", nullptr, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string eid = "55555555-0000-0000-0000-00000000000" + std::to_string(++n);
        cache_environment(eid, kNode, "ct", 6, 0, c.config);
        EXPECT_EQ(client.getPlatform(eid), c.platform) << c.what;
    }
    EXPECT_EQ(client.getPlatform(kUnknown), "");
    EXPECT_EQ(client.getPlatform("not-a-guid"), "");
    EXPECT_EQ(client.getPlatform(""), "");
}

TEST_F(ClientContextEnvironments, EnvironmentsAreCopiesOfTheCachedOnes) {
    EXPECT_FALSE(client.getEnvironment(""));
    EXPECT_FALSE(client.getEnvironment("not-a-guid"));
    EXPECT_FALSE(client.getEnvironment(kUnknown));

    const ClientContext::EnvCSP first = client.getEnvironment(kContainer);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getEID(), eid_of(kContainer));
    EXPECT_EQ(first->getParentEID(), eid_of(kNode));
    EXPECT_EQ(std::string(first->getType().c_str()), "ct");
    EXPECT_EQ(first->getStatus().getState(), 6);
    KXL::KXLOS os;
    ASSERT_EQ(first->getConfig().getOS(os), 0);
    EXPECT_EQ(os.type.get(), "linux");

    // The cache is rewritten (as the watcher's process does) and then loses
    // the environment: what was handed out stays as it was, readable.
    cache_environment(kContainer, kNode, "ct", 3, 2, "<os><type>windows</type></os>");
    const ClientContext::EnvCSP second = client.getEnvironment(kContainer);
    ASSERT_TRUE(second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(second->getStatus().getState(), 3);
    ASSERT_EQ(KXL::envCache()->remove(eid_of(kContainer)), 0);
    EXPECT_FALSE(client.getEnvironment(kContainer));
    EXPECT_EQ(first->getStatus().getState(), 6);
    EXPECT_EQ(first->getStatus().getTransition(), 0);
    ASSERT_EQ(first->getConfig().getOS(os), 0);
    EXPECT_EQ(os.type.get(), "linux");
    EXPECT_EQ(second->getStatus().getTransition(), 2);

    // Without a shared cache there is nothing to find.
    KXL::finiEnvCache();
    EXPECT_FALSE(client.getEnvironment(kNode));
    EXPECT_EQ(client.getPlatform(kNode), "");
}

TEST_F(ClientContextEnvironments, OperationsOfTheNodesVocabularies) {
    const std::string vz =
        "start/ linux/X86_64 [3]; backup/ linux/X86_64 [3 6]; backup/full linux/X86_64 [6]; "
        "backup/incremental linux/X86_64 []";
    struct Case {
        const char* what;
        const char* eid;
        std::string operations;
    };
    const Case cases[] = {
        {"a container takes its node's", kContainer, vz + "; enter/ _any/_any []"},
        {"the node its own, with the node-only ones", kNode,
         vz + "; reboot/ _any/_any []; enter/ _any/_any []"},
    };
    for (const Case& c : cases) {
        const ClientContext::EnvCSP env = client.getEnvironment(c.eid);
        ASSERT_TRUE(env) << c.what;
        std::vector<ZUL::ObjectClassOperation> out;
        // The object class does not narrow the result.
        EXPECT_EQ(client.getVocOperations(env, "no.such.class", out), 0) << c.what;
        EXPECT_EQ(listed(out), c.operations) << c.what;
    }

    // Appended to what the list held.
    std::vector<ZUL::ObjectClassOperation> out{ZUL::ObjectClassOperation("kept")};
    EXPECT_EQ(client.getVocOperations(client.getEnvironment(kContainer), "", out), 0);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out.front().getOperator(), "kept");

    out.clear();
    EXPECT_EQ(client.getVocOperations(ClientContext::EnvCSP(), "", out), 0);
    EXPECT_TRUE(out.empty());
}

TEST_F(ClientContextEnvironments, AnUnreadableStatesListEndsTheList) {
    test_support::LogCapture log;
    std::vector<ZUL::ObjectClassOperation> out;
    EXPECT_EQ(client.getVocOperations(client.getEnvironment(kBrokenNode), "", out), -1);
    // What came before the broken list stays; nothing after it is read.
    EXPECT_EQ(listed(out), "first/ _any/_any []");
    const std::string text = log.text();
    EXPECT_NE(text.find("Failed to parse op:second"), std::string::npos) << text;
    EXPECT_NE(text.find(" in Brokenvocabulary"), std::string::npos) << text;
    EXPECT_NE(text.find("KXA op:first"), std::string::npos) << text;
}

}  // namespace
