// Extension functions of the UI part, through real transformations: the
// distinguished-name functions of the units namespace, the environment,
// platform and folder functions, the operation checks and the security
// context of markup, and the operation-ID refusal of access-check.
//
// The fixture gives the transformations an operator with a web session,
// configured "etc" and "kxhb" directories, an agent configuration, a
// shared environment cache filled through its writer and a shared
// vocabulary cache holding the node's vocabularies.
#include <cstring>
#include <fstream>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <gtest/gtest.h>

#include "transform/ClientContext.h"
#include "xslext/DistinguishedName.h"
#include "KXAXML/KXAXML.h"
#include "application/KXCPApplication.h"
#include "application/KXCPConfiguration.h"
#include "KXLCache/KXLSharedCache.h"
#include "KXLCore/KXLBase64.h"
#include "KXLCore/KXLConfiguration.h"
#include "KXLCore/KXLEnv.h"
#include "KXLMessage/KXLMessage.h"
#include "ui/NodeFilters.h"
#include "ui/ObjectClass.h"
#include "agent/Session.h"
#include "transform/TransformationManager.h"
#include "agent/Vocabulary.h"
#include "support/test_support.h"
#include "support/ui_support.h"
#include "xslext/xslt_run_support.h"

namespace {

using xslt_test::Result;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// --- the distinguished-name reader ---------------------------------------------------------

TEST(DistinguishedName, ExplodeTable) {
    struct Case {
        const char* text;
        bool ok;
        const char* pairs;  // "type=value|..." of what was read
    };
    // Reading stops at the first error but keeps the pairs read before it: "cn=a, ou=c" fails at
    // the space and still yields cn=a. Comma and plus both separate pairs, a semicolon does not. A
    // value after "#" is hexadecimal and needs a positive, even number of digits. A quoted value
    // may end with the text instead of a closing quote. A type without "=" gets an empty value, so
    // the empty text reads as one pair with both sides empty.
    const Case cases[] = {
        {"cn=a b,ou=c", true, "cn=a b|ou=c"},
        {"cn=a, ou=c", false, "cn=a"},
        {"cn = a", false, ""},
        {"cn=a+sn=b", true, "cn=a|sn=b"},
        {"cn=a;sn=b", false, ""},
        {"cn=\\2C", true, "cn=,"},
        {"cn=\\,x", true, "cn=,x"},
        {"cn=\\ x", false, ""},
        {"cn=x\\", false, ""},
        {"cn=#41", true, "cn=A"},
        {"cn=#414", false, ""},
        {"cn=#", false, ""},
        {"cn=\"a,b\"", true, "cn=a,b"},
        {"cn=\"ab", true, "cn=ab"},
        {"2.5.4.3=x", true, "2.5.4.3=x"},
        {"2..5=x", false, ""},
        {"2.=x", false, ""},
        {"cn", true, "cn="},
        {"", true, "="},
        {"cn=a\"b", false, ""},
        {"OID.2.5=x", false, ""},
        {"cn=\xc3\xa9t\xc3\xa9", true, "cn=\xc3\xa9t\xc3\xa9"},
    };
    for (const Case& c : cases) {
        dn::Pairs pairs;
        EXPECT_EQ(dn::DistinguishedName(c.text).explode(pairs), c.ok) << c.text;
        std::string got;
        // A pair adds at least its "=", so the string is empty only before the first pair and no
        // separator gets lost, even when type and value are both empty.
        for (const dn::Pair& pair : pairs)
            got += (got.empty() ? "" : "|") + pair.first + "=" + pair.second;
        // The pairs are compared for failing rows too, which fixes what a caller finds in the list
        // after a refusal.
        EXPECT_EQ(got, c.pairs) << c.text;
    }
}

TEST(DistinguishedName, EscapeValueAndDecode) {
    struct Case {
        std::string value;
        std::string escaped;
    };
    // Spaces are escaped only at the two ends of a value, and a value that is a single space gets
    // one backslash, not two. The result stops before the first byte that is not UTF-8, so "ok" is
    // what remains of the fourth row.
    const Case cases[] = {
        {" a ", "\\ a\\ "},
        {"a#b", "a\\#b"},
        {"x,y=z+\"\\", "x\\,y\\=z\\+\\\"\\\\"},
        {"ok\xff"
         "rest",
         "ok"},
        {" ", "\\ "},
    };
    for (const Case& c : cases) EXPECT_EQ(dn::escapeValue(c.value), c.escaped) << c.value;

    // Segments without "=" are dropped; the "," before a dropped last
    // segment stays.
    EXPECT_EQ(dn::decode(""), "");
    // The Base64 form of "a" is "YQ==", so the segment contains further equals signs; the type has
    // to end at the first one.
    EXPECT_EQ(dn::decode("cn=" + KXL::Base64::encode("a") + ",junk"), "cn=a,");
    // A dropped segment at the start takes its comma with it, unlike the one at the end in the
    // check above.
    EXPECT_EQ(dn::decode("junk,ou=" + KXL::Base64::encode("b")), "ou=b");
}

// --- the fixture -----------------------------------------------------------------------------

using ui_test::TestManager;

// The node is the parent of both containers, and these three EIDs are entered in the environment
// cache. The master and realm IDs exist only in the agent configuration that SetUp installs.
const char* const kNode = "11111111-0000-0000-0000-000000000001";
const char* const kContainer = "11111111-0000-0000-0000-000000000002";
const char* const kDisabled = "11111111-0000-0000-0000-000000000003";
const char* const kMaster = "22222222-0000-0000-0000-000000000001";
const char* const kRealm = "33333333-0000-0000-0000-000000000001";

// The state names map to the numbers used for the cached environments: running is 6, stopped is 3.
// In vz.ve, start needs stopped, while stop and exec need running, and only stop also refuses a
// disabled container. The classes "odd" and "bare" have an unrelated super-type and none at all,
// for lookups that must find no object.
const char* const kClasses =
    "<classes>"
    "<class id='env.core.vt'><state><running>6</running><stopped>3</stopped></state>"
    "<trans><starting>1</starting></trans></class>"
    "<class id='vz' super-type='vt'><kxa-technology>vz</kxa-technology><platforms>"
    "<platform id='linux'><kxa-platform>linux</kxa-platform><kxa-arch>_any</kxa-arch></platform>"
    "</platforms></class>"
    "<class id='vz.ve' super-type='ve.vt' kxa-type='ct'>"
    "<operations-custom-states platform='_any'>"
    "<operation><operator>start</operator><env-state>stopped</env-state></operation>"
    "<operation><operator>stop</operator><env-state>running</env-state>"
    "<deny-disabled-ve/></operation>"
    "<operation><operator>exec</operator><env-state>running</env-state></operation>"
    "</operations-custom-states><vt-kxa-type>vz</vt-kxa-type></class>"
    "<class id='hn' super-type='hn.vt' kxa-type='node'>"
    "<operations-custom-states platform='_any'><operation><operator>reboot</operator>"
    "</operation></operations-custom-states><vt-kxa-type>vz</vt-kxa-type></class>"
    "<class id='odd' super-type='other'><operations-custom-states platform='_any'>"
    "<operation><operator>o</operator></operation></operations-custom-states></class>"
    "<class id='bare'><operations-custom-states platform='_any'>"
    "<operation><operator>o</operator></operation></operations-custom-states></class>"
    "</classes>";

// The configuration, both caches and the object classes are set up once and shared by the tests,
// while the session and the client context are new for each test. A test that rewrites a cached
// environment therefore has to put it back.
class UIFunctions : public ::testing::Test {
protected:
    // The order matters: the application configuration comes first, because it carries the paths,
    // and the environments are in their cache before a vocabulary is filed for one of them. A
    // failing ASSERT leaves this function early, so the later steps are then skipped.
    static void SetUpTestSuite() {
        s_dir = new test_support::TempDir("ui-functions");
        const std::string etc = s_dir->file("etc");
        ::mkdir(etc.c_str(), 0755);
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before anything reads it.
        std::ofstream(etc + "/classes.xml") << kClasses;
        KXAXML message;
        const std::string text =
            "<qorhb><director><service-name>qorhbd</service-name><listener><socket>" +
            s_dir->file("sock") + "</socket></listener></director><paths><xsl>" + s_dir->path() +
            "</xsl><etc>" + etc + "</etc></paths><connection><local><socket>" +
            s_dir->file("agent") + "</socket></local></connection></qorhb>";
        ASSERT_EQ(message.parseBuffer(text.c_str(), int(text.size())), 0);
        KXCPConfiguration config;
        ASSERT_EQ(KXCPConfiguration::parse(message, config), 0);
        // The configuration goes into the one application instance of the process, where the
        // functions under test find it without being handed it.
        KXCPApplicationPrototype::instance()->applyConfiguration(config);

        ASSERT_EQ(KXL::initEnvCache(s_dir->file("envcache"), true), 0);
        // State 6 and transition 0 mean running with nothing in progress. The empty parent marks
        // the top of the tree, and qy:ve-parent later reports it as the all-zero GUID.
        insert(kNode, "", "node", 6, 0,
               "<os><type>linux</type></os><architecture>x86_64</architecture>"
               "<child_types>vz</child_types>");
        // No architecture is given on purpose for the platform test, which expects this container
        // as "linux.i386" and the node as "linux.x86_64".
        insert(kContainer, kNode, "ct", 6, 0, "<os><type>linux</type></os>");
        insert(kDisabled, kNode, "ct", 6, 0, "<os><type>linux</type></os><disabled>1</disabled>");
        // The class file is reachable only through the etc path of the configuration applied
        // above, so this call cannot move ahead of it.
        ZUL::ObjectClassRepositoryPrototype::instance()->initialize();

        // The node's vocabulary declares operations the object classes do
        // not know: "migrate" while running (with a command "online"),
        // "freeze" while stopped.
        ASSERT_EQ(KXL::initVocCache(s_dir->file("voccache"), true), 0);
        KXAXML vocabulary;
        ASSERT_EQ(vocabulary.fromText(
                      "<vocabulary><name>KXAVzOps</name><version>1.0</version><parameters>"
                      "<param><name>platform</name><data>linux</data></param>"
                      "<param><name>op_dict</name><data>"
                      "<migrate><states><state>6</state></states><online/></migrate>"
                      "<freeze><states><state>3</state></states></freeze>"
                      "</data></param></parameters></vocabulary>"),
                  0);
        KXCPVocabularySet set;
        set.vocabularies.push_back(new KXL::KXLVocPrototype(&vocabulary));
        // The vocabulary is filed under the node's EID, yet the tests that depend on it check
        // operations on the node's container.
        ASSERT_EQ(KXCPVocabularyCache(nullptr, KXL::vocCache())
                      .fillEnvVocabulary(ui_test::eid_of(kNode), set),
                  0);
    }
    // The caches are closed before the directory holding their files is deleted. The agent
    // configuration belongs to the whole process, so it is replaced with an empty one to keep
    // these EIDs out of later suites.
    static void TearDownTestSuite() {
        KXL::finiVocCache();
        KXL::finiEnvCache();
        KXCPApplicationPrototype::instance()->setAgentConfiguration(KXL::KXLConfiguration());
        delete s_dir;
    }

    void SetUp() override {
        manager.reset(new TestManager);
        client.reset(new ClientContext(manager.get()));
        // The agent configuration is installed again for each test, since one test replaces it and
        // the next has to start from the full set.
        setAgentConfiguration("<eid>" + std::string(kNode) + "</eid><master><eid>" + kMaster +
                              "</eid></master><builtin_realm_id>" + kRealm + "</builtin_realm_id>");
    }

    // Calling this again with the same EID rewrites the cached entry, which the operation filter
    // test uses to stop the container and start it again.
    static void insert(const char* eid, const char* parent, const char* type, int state,
                       int transition, const std::string& config) {
        ui_test::cache_environment(eid, parent, type, state, transition, config.c_str());
    }

    // The new content replaces the old configuration as a whole, so what a caller leaves out is
    // gone afterwards. A failing ASSERT returns only from this helper; the calling test goes on.
    static void setAgentConfiguration(const std::string& content) {
        KXAXML message;
        const std::string text = "<configuration>" + content + "</configuration>";
        ASSERT_EQ(message.parseBuffer(text.c_str(), int(text.size()) + 1), 0);
        KXL::KXLIteratorPtr it(message.newIterator());
        KXCPApplicationPrototype::instance()->setAgentConfiguration(KXL::KXLConfiguration(*it));
    }

    // This writes to the session the client context works with, so the value is visible to the
    // next transformation of the same test.
    void set(const std::string& name, const std::string& value) {
        manager->session.getValue(name).setText(value);
    }
    std::string value(const std::string& name) { return manager->session.getValue(name).getText(); }

    // The text output of the body, with the namespaces of these functions
    // bound; "<failed: ...>" when the transformation failed.
    Result run(const std::string& body, const std::string& xml = "<r/>") {
        std::string sheet = xslt_test::sheet(body);
        const std::string bindings = " xmlns:u='" XSL_NS_UNITS "' xmlns:vt='" XSL_NS_VT
                                     "' xmlns:ck='" XSL_NS_CHECK "' xmlns:f='" XSL_NS_FOLDERS "'";
        // The bindings begin with a space and go in front of an existing attribute, so they land
        // inside the stylesheet's start tag. If the sheet helper stopped writing that attribute,
        // find would give npos and insert would throw.
        sheet.insert(sheet.find(" extension-element-prefixes"), bindings);
        return xslt_test::run(sheet, xml, client.get());
    }
    // The same with XML output (copies of elements).
    Result runXml(const std::string& body, const std::string& xml) {
        std::string sheet = xslt_test::sheet(body);
        // 13 is the length of "method='text'", so exactly that attribute is exchanged and the rest
        // of the output element stays.
        sheet.replace(sheet.find("method='text'"), 13, "method='xml' omit-xml-declaration='yes'");
        // Only the units prefix is added here. Functions of the vt, ck and f namespaces can be
        // called through run and eval, but not through copy.
        sheet.insert(sheet.find(" extension-element-prefixes"), " xmlns:u='" XSL_NS_UNITS "'");
        Result result = xslt_test::run(sheet, xml, client.get());
        if (!result.output.empty() && result.output.back() == '\n')
            result.output.pop_back();
        return result;
    }
    // The expression sits in a double-quoted attribute, so a double quote inside it has to be
    // written as &quot;. A failure becomes text that equals none of the expected values, including
    // the empty one.
    std::string eval(const std::string& select) {
        Result result = run("<xsl:value-of select=\"" + select + "\"/>");
        return result.ok ? result.output : "<failed: " + result.errors + ">";
    }
    std::string copy(const std::string& select, const std::string& xml = "<r/>") {
        Result result = runXml("<xsl:copy-of select=\"" + select + "\"/>", xml);
        return result.ok ? result.output : "<failed: " + result.errors + ">";
    }

    static test_support::TempDir* s_dir;
    // Declared before the client on purpose: members are destroyed in reverse order, so the
    // client, which was built from this object's raw pointer, goes first.
    boost::intrusive_ptr<TestManager> manager;
    std::unique_ptr<ClientContext> client;
};

test_support::TempDir* UIFunctions::s_dir = nullptr;

// --- units -------------------------------------------------------------------------------

TEST_F(UIFunctions, DistinguishedNameFunctions) {
    const std::string b64 = KXL::Base64::encode("Servers");
    // The same three pairs that u:infra-top-dn builds, but with the Base64 padding left unescaped.
    // dn2title accepts this form and answers with a readable title instead of the stored value
    // "KXLInfrastructure".
    const std::string infra = "ou=" + KXL::Base64::encode("KXLInfrastructure") +
                              ",ou=" + KXL::Base64::encode("68cd0e7a-389c-4041-add0-1df366273695") +
                              ",dc=" + KXL::Base64::encode("kxl");
    struct Case {
        std::string select;
        std::string result;
    };
    // Base64 padding is escaped in a built DN: the 17 bytes of "KXLInfrastructure" need one "=",
    // which appears as "\=", while the 36 bytes of the GUID and the 15 of the organisation name
    // need none. encode-dn returns the values unescaped. It gives "=" for an empty DN, which reads
    // as one empty pair, and nothing for a DN that cannot be read.
    const Case cases[] = {
        {"u:infra-top-dn()",
         "ou=S1hMSW5mcmFzdHJ1Y3R1cmU\\=,ou=NjhjZDBlN2EtMzg5Yy00MDQxLWFkZDAtMWRmMzY2MjczNjk1,"
         "dc=a3hs"},
        {"u:logical-top-dn()",
         "ou=S1hMT3JnYW5pemF0aW9u,ou=NjhjZDBlN2EtMzg5Yy00MDQxLWFkZDAtMWRmMzY2MjczNjk1,dc=a3hs"},
        {"u:decode-dn('ou=" + b64 + ",dc=a3hs')", "ou=Servers,dc=kxl"},
        {"u:encode-dn('cn=\\2C,ou=&quot;a+b&quot;')", "cn=,,ou=a+b"},
        {"u:encode-dn('')", "="},
        {"u:encode-dn('cn = a')", ""},
        {"u:escape-dn-attribute(' #a ')", "\\ \\#a\\ "},
        {"u:escape-dn-attribute('')", ""},
        {"u:dn2title('ou=" + b64 + ",dc=a3hs')", "Servers"},
        {"u:dn2title('" + infra + "')", "Infrastructure"},
        {"count(u:dn2nodes(''))", "0"},
    };
    for (const Case& c : cases) EXPECT_EQ(eval(c.select), c.result) << c.select;
}

TEST_F(UIFunctions, Dn2NodesSplitsIntoSuffixes) {
    // Four pairs give four suffixes: dc alone, then the GUID, the infrastructure and the Servers
    // unit, each put in front of the previous one.
    const std::string encoded =
        "ou=" + KXL::Base64::encode("Servers") + ",ou=" + KXL::Base64::encode("KXLInfrastructure") +
        ",ou=" + KXL::Base64::encode("68cd0e7a-389c-4041-add0-1df366273695") +
        ",dc=" + KXL::Base64::encode("kxl");
    const std::string out = copy("u:dn2nodes('" + encoded + "')");
    // Topmost pair alone first, the whole DN last; full-dn in value
    // encoding B (Base64 of the escaped value).
    EXPECT_TRUE(contains(out,
                         "<fake><dn full-dn=\"dc=a3hs\" name=\"dc\" value=\"kxl\" "
                         "title=\"kxl\"/>"))
        << out;
    EXPECT_TRUE(contains(out, "title=\"Infrastructure\"/>")) << out;
    // The closing tag is part of the searched text, which proves that the Servers entry is the
    // last child and not merely present.
    EXPECT_TRUE(contains(out, "name=\"ou\" value=\"Servers\" title=\"Servers\"/></fake>")) << out;
    EXPECT_EQ(eval("count(u:dn2nodes('" + encoded + "')/dn)"), "4");
}

// --- environment, platform and folders ---------------------------------------------------------

TEST_F(UIFunctions, EnvironmentAndSessionFunctions) {
    set("eid", kContainer);
    set("hn-eid", kNode);
    set("core-folder-id", "folder-7");
    struct Case {
        std::string select;
        std::string result;
    };
    // The class decides which session value context-object-id returns: the container's EID for
    // vz.ve, the node's for hn, the folder for folder.core. An unknown class, or one without a
    // fitting super-type, gives the text "null", which is distinct from the all-zero GUID of
    // "cluster". hn-dst leads from a container to its node and from a node to itself. env-dst
    // takes its text unchecked. The row that clears the current folder stands last because it
    // changes the session the earlier rows read.
    const Case cases[] = {
        {"qy:ve-eid()", kContainer},
        {"qy:hn-eid()", kNode},
        {"qy:master-eid()", kMaster},
        {"qy:local-hn-eid()", kNode},
        {"qy:internal-realm-id()", kRealm},
        {"qy:context-object-id('kxcp')", "8c3e7755-d5d1-2b4f-ba73-e73f13c140d6"},
        {"qy:context-object-id('folder.core')", "folder-7"},
        {"qy:context-object-id('cluster')", "00000000-0000-0000-0000-000000000000"},
        {"qy:context-object-id('vz.ve')", kContainer},
        {"qy:context-object-id('hn')", kNode},
        {"qy:context-object-id('missing')", "null"},
        {"qy:context-object-id('odd')", "null"},
        {"qy:context-object-id('bare')", "null"},
        {"qy:is-oy-package('.hidden')", "true"},
        {"qy:is-oy-package('x.y')", "false"},
        {"qy:hn-dst('" + std::string(kContainer) + "')/dst/host", kNode},
        {"qy:hn-dst('" + std::string(kNode) + "')/dst/host", kNode},
        {"count(qy:hn-dst('99999999-0000-0000-0000-000000000000'))", "0"},
        {"qy:env-dst('any text')/dst/host", "any text"},
        {"count(qy:env-dst(''))", "0"},
        {"qy:ve-parent()/self::parent_id", kNode},
        {"qy:ve-parent('" + std::string(kNode) + "')", "00000000-0000-0000-0000-000000000000"},
        {"count(qy:ve-parent('nonsense'))", "0"},
        {"f:current-id()", "folder-7"},
        {"f:set-current('')", "true"},
    };
    for (const Case& c : cases) EXPECT_EQ(eval(c.select), c.result) << c.select;
    // The answer "true" alone would not show that anything was stored; reading the session back
    // does.
    EXPECT_EQ(value("core-folder-id"), "");
}

TEST_F(UIFunctions, MasterFallsBackToTheLocalNode) {
    // With only the local EID configured, the master defaults to it, whereas the realm has no such
    // substitute and stays empty.
    setAgentConfiguration("<eid>" + std::string(kNode) + "</eid>");
    EXPECT_EQ(eval("qy:master-eid()"), kNode);
    EXPECT_EQ(eval("qy:internal-realm-id()"), "");
    setAgentConfiguration("");
    // The capture begins after the configuration was replaced, so the two messages must come from
    // the calls below.
    test_support::LogCapture log;
    // The brackets show that both values are empty and that the transformation itself went
    // through: missing EIDs are logged, not raised as errors.
    EXPECT_EQ(eval("concat('[', qy:master-eid(), qy:local-hn-eid(), ']')"), "[]");
    EXPECT_TRUE(contains(log.text(), "Failed to get master HN EID.")) << log.text();
    EXPECT_TRUE(contains(log.text(), "Failed to get local HN EID.")) << log.text();
}

// A platform is recognised by how its name begins, with case counting, so "windows2019" is Windows
// and "Linux" is not Linux. Unix is tested as the opposite of Windows, which makes even an empty
// platform count as Unix.
TEST_F(UIFunctions, PlatformAndTextTests) {
    struct Case {
        const char* select;
        const char* result;
    };
    // ck:num wants digits only; with a true second argument it also allows a single point that has
    // digits on both sides. Signs and spaces are refused. ck:nan follows the XPath number
    // conversion instead, which trims spaces, so ' 12 ' is a number there. In host names an
    // underscore becomes a hyphen and other unusable characters vanish. Leading digits and
    // trailing hyphens of a label go too, as do empty labels.
    const Case cases[] = {
        {"vt:is-platform-linux('linux.x86_64')", "true"},
        {"vt:is-platform-linux('Linux')", "false"},
        {"vt:is-platform-darwin('darwin')", "true"},
        {"vt:is-platform-windows('windows2019')", "true"},
        {"vt:is-platform-unix('')", "true"},
        {"vt:is-platform-unix('windows.i386')", "false"},
        {"vt:local-platform()", "linux.i386"},
        {"vt:is-local-platform-linux()", "true"},
        {"vt:is-local-platform-windows()", "false"},
        {"vt:is-valid-ip('fe80::1')", "true"},
        {"vt:is-valid-ip('::ffff:10.0.0.1')", "true"},
        {"vt:is-valid-ip('10.0.0.300')", "false"},
        {"ck:num('12')", "true"},
        {"ck:num('1.5')", "false"},
        {"ck:num('1.5', true())", "true"},
        {"ck:num('1.', true())", "false"},
        {"ck:num('.5', true())", "false"},
        {"ck:num('1.2.3', true())", "false"},
        {"ck:num('-1', true())", "false"},
        {"ck:num('+1')", "false"},
        {"ck:num(' 1')", "false"},
        {"ck:num('')", "false"},
        {"ck:nan('abc')", "true"},
        {"ck:nan('')", "true"},
        {"ck:nan(' 12 ')", "false"},
        {"qy:name2hostname('My_Server.1st')", "My-Server.st"},
        {"qy:name2hostname('a..b')", "a.b"},
        {"qy:name2hostname('a-.b')", "a.b"},
        {"qy:name2hostname('a_')", "a"},
        {"qy:name2hostname('a-!-b')", "a--b"},
        {"qy:name2hostname('12web')", "web"},
    };
    for (const Case& c : cases) EXPECT_EQ(eval(c.select), c.result) << c.select;
}

// --- operation checks ----------------------------------------------------------------------

TEST_F(UIFunctions, CheckOperation) {
    set("eid", kContainer);
    struct Case {
        std::string select;
        std::string result;  // the problem's copy, "" when allowed
    };
    const std::string ct = kContainer;
    // The container is in state 6 and start needs 3, so the problem lists both numbers. The
    // command 'now' is declared nowhere, so the operator's own entry decides and cmd stays empty.
    // The fourth argument names the environment to check instead of the session's. For the
    // disabled container stop is refused and exec is not, because only stop carries the
    // deny-disabled-ve mark.
    const Case cases[] = {
        // Only an operator: the session's current container.
        {"qy:check-operation('exec')", ""},
        // A command only the operator entry covers.
        {"qy:check-operation('start', 'now')",
         "<operation-problem type=\"env-state-mismatched\"><operator>start</operator><cmd/>"
         "<env-state>6</env-state><env-transition>0</env-transition><required-states>"
         "<env-state>3</env-state></required-states><env-eid>" +
             ct + "</env-eid></operation-problem>"},
        // Declared nowhere: allowed.
        {"qy:check-operation('unknown')", ""},
        {"qy:check-operation('stop', '', '', '" + std::string(kDisabled) + "')",
         "<operation-problem type=\"env-disabled\"/>"},
        {"qy:check-operation('exec', '', '', '" + std::string(kDisabled) + "')", ""},
        {"qy:check-operation('exec', '', '', 'bad')",
         "<operation-problem type=\"kxa-error\"><descr>Environment EID undefined or invalid."
         "</descr></operation-problem>"},
        {"qy:check-operation('exec', '', '', '99999999-0000-0000-0000-000000000000')",
         "<operation-problem type=\"kxa-error\"><descr>Failed to find environment with EID "
         "\"99999999-0000-0000-0000-000000000000\" in cache.</descr></operation-problem>"},
        {"qy:check-operation('reboot', '', '', '" + std::string(kNode) + "')", ""},
    };
    // An allowed operation copies nothing and gives "". A transformation that failed would give
    // "<failed: ...>" and cannot pass for an allowed one.
    for (const Case& c : cases) EXPECT_EQ(copy(c.select), c.result) << c.select;
}

TEST_F(UIFunctions, TransformCheckOperationsMarksCopies) {
    set("eid", kContainer);
    // The third element is nested to show that descendants of the passed nodes are checked as
    // well. Its operator is declared nowhere, which disables it here, although qy:check-operation
    // allows an undeclared one.
    const std::string markup =
        "<r><b id='1' check-op-obj='vz.ve' check-op-operator='start'/>"
        "<b id='2' check-op-obj='vz.ve' check-op-operator='exec'/>"
        "<p><b id='3' check-op-obj='vz.ve' check-op-operator='nothing'/></p></r>";
    EXPECT_EQ(copy("qy:transform-check-operations(/r/*)", markup),
              "<b id=\"1\" check-op-obj=\"vz.ve\" check-op-operator=\"start\" disabled=\"true\"/>"
              "<b id=\"2\" check-op-obj=\"vz.ve\" check-op-operator=\"exec\"/>"
              "<p><b id=\"3\" check-op-obj=\"vz.ve\" check-op-operator=\"nothing\" "
              "disabled=\"true\"/></p>");
    // A fixed environment decides for every element; the input is untouched.
    Result result = runXml("<xsl:copy-of select=\"qy:transform-check-operations(/r/b, '" +
                               std::string(kDisabled) + "')\"/>|<xsl:copy-of select='/r/b[1]'/>",
                           "<r><b check-op-obj='vz.ve' check-op-operator='stop'/></r>");
    ASSERT_TRUE(result.ok) << result.errors;
    // The part before the bar is the marked copy: stop is refused for a disabled container. The
    // part after it is the source element, still without the mark.
    EXPECT_EQ(result.output,
              "<b check-op-obj=\"vz.ve\" check-op-operator=\"stop\" disabled=\"true\"/>|"
              "<b check-op-obj=\"vz.ve\" check-op-operator=\"stop\"/>");
    // An invalid environment EID gives no nodes at all, not unmarked copies.
    EXPECT_EQ(copy("qy:transform-check-operations(/r/b, 'bad')", "<r><b/></r>"), "");
}

// The operations of the node's vocabulary count as the object classes' own:
// one allowed in the container's state, one whose states it is not in
// (without the vocabulary both would be undeclared: allowed here, disabled
// by the operation filter), and a command of the vocabulary's.
TEST_F(UIFunctions, TheNodesVocabularyDeclaresOperations) {
    set("eid", kContainer);
    const std::string ct = kContainer;
    struct Case {
        std::string select;
        std::string result;
    };
    // The container is in state 6, the state migrate is declared for, while freeze is declared for
    // 3. The problem for freeze therefore has the same shape as one from an object class.
    const Case cases[] = {
        {"qy:check-operation('migrate')", ""},
        {"qy:check-operation('migrate', 'online')", ""},
        {"qy:check-operation('freeze')",
         "<operation-problem type=\"env-state-mismatched\"><operator>freeze</operator><cmd/>"
         "<env-state>6</env-state><env-transition>0</env-transition><required-states>"
         "<env-state>3</env-state></required-states><env-eid>" +
             ct + "</env-eid></operation-problem>"},
    };
    for (const Case& c : cases) EXPECT_EQ(copy(c.select), c.result) << c.select;
    // The third element also names the command "online", which the vocabulary declares for
    // migrate, so it stays enabled like the first.
    EXPECT_EQ(copy("qy:transform-check-operations(/r/*)",
                   "<r><b id='1' check-op-obj='vz.ve' check-op-operator='migrate'/>"
                   "<b id='2' check-op-obj='vz.ve' check-op-operator='freeze'/>"
                   "<b id='3' check-op-obj='vz.ve' check-op-operator='migrate' "
                   "check-op-cmd='online'/></r>"),
              "<b id=\"1\" check-op-obj=\"vz.ve\" check-op-operator=\"migrate\"/>"
              "<b id=\"2\" check-op-obj=\"vz.ve\" check-op-operator=\"freeze\" disabled=\"true\"/>"
              "<b id=\"3\" check-op-obj=\"vz.ve\" check-op-operator=\"migrate\" "
              "check-op-cmd=\"online\"/>");
}

// The marks of elements b (by id) after the operation filter, "id=disabled ...".
std::string filtered(ZUL::UIMarkupNodeFilter& filter, const char* markup) {
    xmlDoc* doc = xmlReadMemory(markup, int(std::strlen(markup)), "markup.xml", nullptr, 0);
    EXPECT_NE(doc, nullptr);
    // ASSERT macros need a function returning void, so a document that did not parse is handled by
    // hand with an empty result.
    if (doc == nullptr)
        return std::string();
    xmlNode* root = xmlDocGetRootElement(doc);
    for (xmlNode* b = root->children; b != nullptr; b = b->next)
        if (b->type == XML_ELEMENT_NODE)
            filter.applyTo(b);
    // The marks are read in a second pass after this call, because a filter may still write some
    // of them while it finishes.
    filter.finalize();
    std::string marks;
    for (xmlNode* b = root->children; b != nullptr; b = b->next) {
        if (b->type != XML_ELEMENT_NODE)
            continue;
        // xmlGetProp returns an allocated copy, or null for an absent attribute. The other two are
        // tested for null below but the id is not, so each element in the markup has to carry one.
        xmlChar* id = xmlGetProp(b, BAD_CAST "id");
        xmlChar* restricted = xmlGetProp(b, BAD_CAST "restricted");
        xmlChar* disabled = xmlGetProp(b, BAD_CAST "disabled");
        marks += std::string(marks.empty() ? "" : " ") + reinterpret_cast<char*>(id) + "=" +
                 (restricted ? reinterpret_cast<char*>(restricted) : "") + "/" +
                 (disabled ? reinterpret_cast<char*>(disabled) : "");
        xmlFree(id);
        xmlFree(restricted);
        xmlFree(disabled);
    }
    // The marks were copied into the string, so nothing returned points into the document freed
    // here.
    xmlFreeDoc(doc);
    return marks;
}

// The operation filter finds each element's environment in the shared
// cache through the session and works on a copy of its own: what it handed
// out keeps its values while the cache is rewritten, and the next pass
// decides from the rewritten cache.
TEST_F(UIFunctions, OperationFilterWorksOnCopiesOfCachedEnvironments) {
    set("eid", kContainer);
    const char* const markup =
        "<s><b id='start' check-op-obj='vz.ve' check-op-operator='start'/>"
        "<b id='migrate' check-op-obj='vz.ve' check-op-operator='migrate'/>"
        "<b id='freeze' check-op-obj='vz.ve' check-op-operator='freeze'/>"
        "<b id='undeclared' check-op-obj='vz.ve' check-op-operator='nothing'/></s>";

    ZUL::UIMarkupNodeOpFilter running(client.get());
    const boost::shared_ptr<KXL::KXLEnv> copy = running.getEnvironment("vz.ve");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->getEID().toString(), kContainer);
    EXPECT_EQ(copy->getStatus().getState(), 6);
    // State 1 is written to the copy alone. The next line asks again and still gets 6, so the
    // change reached neither the cache nor a later copy.
    copy->setStatus(KXL::KXLEnvStatus(1, 0));  // the copy is the filter's alone
    EXPECT_EQ(running.getEnvironment("vz.ve")->getStatus().getState(), 6);
    // Both temporaries live until the end of the full expression, so the second object cannot
    // reuse the address of the first and the comparison is meaningful.
    EXPECT_NE(running.getEnvironment("vz.ve").get(), running.getEnvironment("vz.ve").get());
    // In state 6, start and freeze need 3 and are disabled, and migrate fits. The undeclared
    // operator is disabled in either state.
    EXPECT_EQ(filtered(running, markup), "start=/true migrate=/ freeze=/true undeclared=/true");

    const boost::shared_ptr<KXL::KXLEnv> before = running.getEnvironment("vz.ve");
    // The stored state changes from 6 to 3 while an earlier copy is still held; that copy has to
    // keep its 6.
    insert(kContainer, kNode, "ct", 3, 0, "<os><type>linux</type></os>");
    EXPECT_EQ(before->getStatus().getState(), 6);
    ZUL::UIMarkupNodeOpFilter stopped(client.get());
    // With the container stopped the three declared marks swap: start and freeze are free and
    // migrate is disabled.
    EXPECT_EQ(filtered(stopped, markup), "start=/ migrate=/true freeze=/ undeclared=/true");
    // The cache is shared by the suite and other tests expect a running container, so its state is
    // set back before this test goes on.
    insert(kContainer, kNode, "ct", 6, 0, "<os><type>linux</type></os>");

    // An object class whose current environment the cache does not hold.
    set("eid", "99999999-0000-0000-0000-000000000000");
    EXPECT_FALSE(running.getEnvironment("vz.ve"));
}

// The platform filter compares with the platforms of the session's
// container ("linux.i386": no architecture configured) and node
// ("linux.x86_64").
TEST_F(UIFunctions, PlatformFilterSeesTheEnvironmentsPlatforms) {
    set("eid", kContainer);
    set("hn-eid", kNode);
    // The capture has to exist before the filter, as the two platform messages may be written as
    // early as its construction.
    test_support::LogCapture log;
    ZUL::UIMarkupNodePlatformFilter platform(client.get());
    // This filter sets "restricted", the part before the slash, and leaves "disabled" alone. The
    // value 'lin' in the last element matches too, so a part of the platform name is enough.
    EXPECT_EQ(filtered(platform,
                       "<s><b id='ct' platform='linux'/><b id='ct-win' platform='windows'/>"
                       "<b id='hn' hn-platform='linux'/><b id='hn-win' hn-platform='windows'/>"
                       "<b id='both' platform='lin' hn-platform='linux'/></s>"),
              "ct=/ ct-win=true/ hn=/ hn-win=true/ both=/");
    EXPECT_TRUE(contains(log.text(), "Current Container platform - \"linux.i386\"")) << log.text();
    EXPECT_TRUE(contains(log.text(), "Current Node platform - \"linux.x86_64\"")) << log.text();
}

TEST_F(UIFunctions, SecurityContextFillsEmptyObjectIds) {
    // The elements cover an absent ID, an empty one, one already set and a different type. Only
    // the first two are filled; the others come back unchanged.
    const std::string markup =
        "<r><b security-obj-type=\"it's\"/><b security-obj-type=\"it's\" security-obj-id=''/>"
        "<b security-obj-type=\"it's\" security-obj-id='kept'/><b security-obj-type='other'/>"
        "</r>";
    // The type contains an apostrophe, so the XPath literal needs double quotes, which have to be
    // &quot; inside the attribute. The apostrophe also has to survive the function's own
    // comparison of types.
    EXPECT_EQ(copy("qy:set-security-context(&quot;it's&quot;, 'ID', /r/b)", markup),
              "<b security-obj-type=\"it's\" security-obj-id=\"ID\"/>"
              "<b security-obj-type=\"it's\" security-obj-id=\"ID\"/>"
              "<b security-obj-type=\"it's\" security-obj-id=\"kept\"/>"
              "<b security-obj-type=\"other\"/>");
    // An empty ID is not written as such; the all-zero GUID takes its place.
    EXPECT_EQ(copy("qy:set-security-context('other', '', /r/b[4])", markup),
              "<b security-obj-type=\"other\" "
              "security-obj-id=\"00000000-0000-0000-0000-000000000000\"/>");
    // An empty type, like the text in place of nodes below, makes the function return nothing, not
    // even unchanged copies.
    EXPECT_EQ(copy("qy:set-security-context('', 'ID', /r/b)", markup), "");
    EXPECT_EQ(copy("qy:set-security-context('other', 'ID', 'text')", markup), "");
}

TEST_F(UIFunctions, NoAuthRedirectStopsTheOutputWhenItsConditionHolds) {
    // The condition is false, so the element has no effect: the text on both sides appears and the
    // redirect state stays 0.
    Result result = run("a<qy:noauth-redirect select='1 = 2'/>b");
    EXPECT_TRUE(result.ok) << result.errors;
    EXPECT_EQ(result.output, "ab");
    EXPECT_EQ(manager->getRedirectState(), 0);
    // A node-set that is not empty counts as true. The redirect state becomes 2 and the text after
    // the element is not written.
    result = run("a<qy:noauth-redirect select='/r'/>b");
    EXPECT_EQ(manager->getRedirectState(), 2);
    EXPECT_FALSE(contains(result.output, "b"));
    result = run("a<qy:noauth-redirect/>b");
    EXPECT_TRUE(contains(result.errors, "select attribute not defined")) << result.errors;
}

// A wrong argument count is answered empty, and its record names the
// function called (not a helper of it).
TEST_F(UIFunctions, WrongArgumentCountsNameTheirFunction) {
    struct Case {
        const char* select;
        const char* function;
        const char* text;
    };
    // The function names include the opening parenthesis, so a longer name that merely starts the
    // same way does not match.
    const Case cases[] = {
        {"count(qy:check-operation())", "xslVocCheckOperation(", "Invalid number of arguments."},
        {"count(qy:transform-check-operations())", "xslTransformCheckOperations(",
         "Invalid number of arguments."},
        {"count(qy:set-security-context('a', 'b'))", "xslSetSecurityContext(",
         "Invalid number of arguments."},
        {"count(u:dn2nodes())", "xslDN2Nodes(", "DN not specified"},
        {"string-length(u:decode-dn())", "xslDecodeDN(", "DN not specified"},
        {"string-length(u:encode-dn('a', 'b'))", "xslEncodeDN(", "DN not specified"},
        {"string-length(u:dn2title())", "xslDN2Title(", "DN not specified"},
    };
    for (const Case& c : cases) {
        // A new capture for each row keeps the record of one call from satisfying the checks of
        // the next.
        test_support::LogCapture log;
        run("<xsl:value-of select=\"" + std::string(c.select) + "\"/>");
        const std::string text = log.text();
        // The source location and the message are searched from this position on, which ties them
        // to the record of the named function instead of an earlier one.
        const std::size_t at = text.find(c.function);
        ASSERT_NE(at, std::string::npos) << c.select << "\n" << text;
        EXPECT_NE(text.find("funcs.cpp:", at), std::string::npos) << c.select << "\n" << text;
        EXPECT_NE(text.find(c.text, at), std::string::npos) << c.select << "\n" << text;
    }
}

// --- access-check refusals --------------------------------------------------------------

TEST_F(UIFunctions, AccessCheckRefusesOperationIdsThatAreNoIntegers) {
    // XPath numbers are doubles, so the ID can be NaN or infinite. The last two values are whole
    // numbers outside the 32-bit range of -2147483648 to 2147483647 and are refused in the same
    // way.
    for (const char* id :
         {"number(&quot;x&quot;)", "1 div 0", "-1 div 0", "1000000000000", "-3000000000"}) {
        // Here the attribute is in single quotes, unlike in eval.
        Result result = run(std::string("<xsl:value-of select='qy:access-check(") + id + ")'/>");
        // The refusal is reported among the errors, yet the transformation succeeds and the answer
        // is a plain "false".
        EXPECT_TRUE(result.ok) << id << result.errors;
        EXPECT_EQ(result.output, "false") << id;
        EXPECT_TRUE(contains(result.errors, "Failed to get operation ID parameter.")) << id;
    }
    // The operation ID 3 is accepted, so the check gets as far as the scope and reports that
    // parameter instead.
    Result result = run("<xsl:value-of select=\"qy:access-check(3, 'not-a-guid')\"/>");
    EXPECT_EQ(result.output, "false");
    EXPECT_TRUE(contains(result.errors, "Failed to get scope parameter.")) << result.errors;
    // The same GUID is returned by qy:context-object-id('kxcp') in the session test above.
    EXPECT_EQ(eval("qy:global-scope-id()"), "8c3e7755-d5d1-2b4f-ba73-e73f13c140d6");
}

}  // namespace
