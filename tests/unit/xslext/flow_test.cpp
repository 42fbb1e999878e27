// The request-serving extension functions through real transformations of
// a web operator: sessions, agent exchanges against the stand-in agent,
// request parameters, documents, temporary names and uploads, the request
// flow, and what each does without a request, a session or a web operator.
// Cases named "mended" are the inputs that showed a fault.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KXAXML/KXAXML.h"
#include "application/KXCPApplication.h"
#include "KXLCore/KXLBase64.h"
#include "KXLCore/KXLConfiguration.h"
#include "KXLCore/KXLSID.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "agent/Session.h"
#include "KXL/thread_clock.h"
#include "support/test_support.h"
#include "support/linear_time.h"
#include "xslext/flow_support.h"

using xslt_test::sheet;

namespace {

using namespace flow_test;

// Adds nothing to FlowTest but gives the cases their suite name and a base for the fixtures below.
// SetUp makes one operator and one ClientContext per test, and repeated eval calls in a test share
// them. What a stylesheet stores in the session is therefore there for the next eval, and the next
// test starts with a new operator.
class XslextFlow : public FlowTest {};

// --- sessions ---------------------------------------------------------------------

const std::string kTree =
    "<xsl:variable name='t'><a>one</a><b><c>two</c></b></xsl:variable>"
    "<xsl:variable name='rtf'>text<e>x</e></xsl:variable>";

TEST_F(XslextFlow, SessionValuesAsTextAndTrees) {
    // The operator owns the session from here on: setSession deletes the one it held, and the
    // destructor passes nullptr to delete the last. Hand it a heap object and do not delete it in
    // the test.
    op->setSession(new Session);
    // The rows build on each other and must keep their order. Row 2 gives back the tree that row 1
    // stored under 'a', and row 4 still reads 'x' from row 3, because sesputtree did not replace
    // it with 'y'. In row 1, "1,b,onetwo" is one wrapper, the name of its second child, and the
    // texts "one" and "two" joined.
    struct {
        std::string body;
        std::string expected;
    } const cases[] = {
        // A tree comes back as one wrapper whose children are the stored nodes.
        {kTree + value("qy:sesput('a', $t)") + value("count(qy:sesget('a'))") + "," +
             value("name(qy:sesget('a')/*[2])") + "," + value("qy:sesgetstr('a')"),
         "1,b,onetwo"},
        // Given back, the wrapper is not stored a second time.
        {value("qy:sesput('a', qy:sesgettree('a'))") + value("count(qy:sesgettree('a')/*)") +
             value("qy:sesgettree('a')/b/c"),
         "2two"},
        // A text value: no tree, sesget gives the string.
        {value("qy:sesput('s', 'x')") + value("count(qy:sesgettree('s'))") + "," +
             value("qy:sesget('s')"),
         "0,x"},
        // sesputtree stores trees only.
        {value("qy:sesputtree('s', 'y')") + value("qy:sesgetstr('s')"), "x"},
        // A tree fragment with a text node and an element keeps both.
        {kTree + value("qy:sesput('f', $rtf)") + value("count(qy:sesget('f')/node())") + "," +
             value("qy:sesgetstr('f')"),
         "2,textx"},
        {value("qy:sesputstr('e', '')") + value("count(qy:sesget('e'))"), "0"},
        // Local values live apart from session values.
        {kTree + value("qy:sesput('l', $t, true())") + value("qy:sesgetstr('l', true())") + "," +
             value("qy:sesgetstr('l')"),
         "onetwo,"},
    };
    // Each row is a transformation of its own, so values pass from row to row through the session
    // alone. The put calls print nothing, which is why they leave no trace in the expected texts.
    for (const auto& c : cases) EXPECT_EQ(eval(c.body), c.expected) << c.body;
    // The next request of the same session reads what this one stored.
    EXPECT_EQ(eval(value("qy:sesgettree('a')/a")), "one");
}

TEST_F(XslextFlow, SessionFunctionsWithoutSessionStoreNothing) {
    // No session was set in this test. The put prints nothing before the first bracket, the string
    // read back is empty and the node-set has no members, yet the run itself succeeds: a failure
    // would show as "<failed: ...>" in place of "[][0]".
    EXPECT_EQ(eval(value("qy:sesput('a', 'x')") + "[" + value("qy:sesgetstr('a')") + "][" +
                   value("count(qy:sesget('a'))") + "]"),
              "[][0]");
    auto result = run(value("qy:new-dm-session('not-an-id', 'u')"));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(contains(result.errors, "EID is unknown.")) << result.errors;
    expectFailure(value("qy:sesget()"), "qy:sesget() : invalid number of args 0");
}

TEST_F(XslextFlow, MendedSessionRecordsMaskSecretsAndCutLongValues) {
    op->setSession(new Session);
    // The capture must exist before the eval below, since it is the records written during that
    // run that are examined.
    test_support::LogCapture log;
    const std::string longValue(5000, 'v');
    // Longer than a log record may show in full. In the expected "hunter21", "hunter2" is the
    // password read back and 1 is the count of the stored tree, so masking touches the log record
    // and leaves the stored value as it was.
    EXPECT_EQ(
        eval(value("qy:sesputstr('password', 'hunter2')") + value("qy:sesgetstr('password')") +
             "<xsl:variable name='t'><auth><token>tok-123</token><ticket>tic-456</ticket>"
             "</auth></xsl:variable>" +
             value("qy:sesput('creds', $t)") + value("count(qy:sesget('creds'))") +
             value("qy:sesputstr('big', '" + longValue + "')")),
        "hunter21");
    const std::string text = log.text();
    // One secret comes from a value whose own name is telling, the other two from elements inside
    // a tree stored under the harmless name 'creds'. Masking thus has to look at element names
    // within the tree as well as at the key.
    for (const char* secret : {"hunter2", "tok-123", "tic-456"})
        EXPECT_FALSE(contains(text, secret)) << secret << "\n" << text;
    EXPECT_TRUE(contains(text, "Session data string submited 'password' => '***'.")) << text;
    EXPECT_TRUE(contains(text, "Session data submited 'creds' =>")) << text;
    // The record gives the length of the cut value, here the 5000 characters of longValue.
    EXPECT_TRUE(contains(text, "(5000 bytes)")) << text;
    EXPECT_FALSE(contains(text, longValue)) << "a long value is cut";
}

// --- request parameters -------------------------------------------------------------

TEST_F(XslextFlow, ParametersOfTheRequest) {
    // The values are escaped twice. After parsing, the first posted x is " &lt;b&gt; " with its
    // blanks; qy:param trims it and decodes once more to "<b>", while qy:postget trims it but
    // keeps "&lt;b&gt;". For y the parsed text is "&amp;&x;", which becomes "&&x;" because the
    // unknown entity is left alone.
    op->setRequest(
        "<http_request><env><parameter><name>x</name><value>env</value></parameter></env>"
        "<get><param><name>x</name><value>g1</value></param>"
        "<param><name>blank</name><value>  </value></param></get>"
        "<post><parameter><name>x</name><value> &amp;lt;b&amp;gt; </value></parameter>"
        "<parameter><name>y</name><value>&amp;amp;&amp;x;</value></parameter>"
        "<parameter><name>x</name><value>p2</value></parameter>"
        "<parameter><name>blank</name><value> \t </value></parameter></post>"
        "<cookies><param><name>x</name><value>c</value></param></cookies></http_request>");
    // Completes the for-each that each case opens: it closes the select attribute, then prints
    // every node as name=value; where the name is the section the value came from.
    const std::string each =
        "\"><xsl:value-of select='name()'/>=<xsl:value-of select='.'/>;"
        "</xsl:for-each>";
    // The name x stands in all four sections. Without a second argument the posted values come
    // first, then the query string's, and those of env and cookies are left out; cookies must be
    // asked for by name. Values of blanks only count as absent, and a section argument such as
    // '../x' selects nothing.
    struct {
        std::string body;
        std::string expected;
    } const cases[] = {
        {"<xsl:for-each select=\"qy:param('x')" + each, "post=<b>;post=p2;get=g1;"},
        {"<xsl:for-each select=\"qy:param('x', 'cookies')" + each, "cookies=c;"},
        {"<xsl:for-each select=\"qy:param('y')" + each, "post=&&x;;"},
        {value("count(qy:param('blank'))"), "0"},
        {value("count(qy:param('x', '../x'))"), "0"},
        {value("qy:postget('x')"), "&lt;b&gt;"},
        {value("count(qy:postget('blank'))"), "0"},
        {value("count(qy:postget('none'))"), "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(eval(c.body), c.expected) << c.body;
    // Only in the query string: not a posted value.
    op->setRequest(
        "<http_request><get><param><name>q</name><value>1</value></param></get>"
        "</http_request>");
    EXPECT_EQ(eval(value("count(qy:postget('q'))")), "0");
}

TEST_F(XslextFlow, MendedManyValuesOfOneParameterTakeLinearTime) {
    // A POST repeating one name (x=1&x=1&...) made one element per value,
    // each added after a scan of all before it. Loose bound: linear or not.
    const int count = 200000;
    std::string request = "<http_request><post>";
    // One entry takes at most 58 bytes, 52 of markup and name plus up to six digits, so 60 for
    // each leaves room for the outer elements and the text grows without being copied again.
    request.reserve(60 * count);
    for (int i = 0; i < count; ++i)
        request += "<parameter><name>x</name><value>" + std::to_string(i) + "</value></parameter>";
    op->setRequest(request + "</post></http_request>");
    // Taken after setRequest, so building and parsing the large document are not part of the
    // measured time; only the transformation with its two qy:param calls is.
    const auto start = std::chrono::steady_clock::now();
    // The values count up from 0, so the last of 200000 must be 199999. This checks that the order
    // is kept along with the number.
    EXPECT_EQ(eval(value("count(qy:param('x'))") + "|" + value("qy:param('x')[last()]")),
              std::to_string(count) + "|" + std::to_string(count - 1));
    expect_linear_time_since(start);
}

TEST_F(XslextFlow, LoginIsWrittenOncePerTransformation) {
    auto* session = new Session;
    session->setAuthName(KXL::KXLAuthName("admin", "ops"));
    op->setSession(session);
    // A union drops duplicates by node identity, not by content. The count of 1 therefore means
    // that both calls gave the very same node, not two equal ones.
    EXPECT_EQ(eval(value("name(qy:login()/*)") + "," + value("count(qy:login() | qy:login())") +
                   "," + value("boolean(contains(qy:login(), 'admin'))")),
              "login,1,true");
    // Deletes the session made above, so the local pointer must not be used after this line.
    op->setSession(nullptr);
    EXPECT_EQ(eval(value("count(qy:login())")), "0");
}

// --- mended: nothing dereferenced where there is nothing ------------------------------

TEST_F(XslextFlow, MendedWithoutRequestOrWebOperatorNothingIsDereferenced) {
    boost::intrusive_ptr<PlainOperator> plain(new PlainOperator);
    // Two kinds of answer are expected without a web operator: functions that can do without one
    // give an empty node-set and let the run go on, and those that need one stop the
    // transformation with a report.
    struct {
        std::string body;
        std::string expected;  // output, or a report that fails the run
        bool fails;
    } const cases[] = {
        {value("count(qy:report-timeout(10))"), "0", false},
        {value("count(qy:postget('x'))"), "0", false},
        {value("count(qy:param('x'))"), "0", false},
        {value("count(qy:report-progress('m', 1, 2, 'n'))"), "0", false},
        {value("qy:envstate()"), "cannot get WebCP in operator->", true},
        {value("qy:envsetstate('6')"), "cannot get WebCP in operator->", true},
        {value("qy:nextreq('req/a.xsl')"), "cannot get WebCP in operator->", true},
        {value("qy:asyncreq()"), "cannot get WebCP in operator->", true},
        {value("qy:new-hb-session('u', 'p')"), "cannot get WebCP in operator->", true},
    };
    for (const auto& c : cases) {
        // Passing an operator makes run build a ClientContext for it for this one transformation,
        // in place of the fixture's context for the web operator.
        auto result = run(c.body, plain.get());
        if (c.fails) {
            EXPECT_FALSE(result.ok) << c.body;
            EXPECT_TRUE(contains(result.errors, c.expected)) << c.body << "\n" << result.errors;
        } else {
            EXPECT_TRUE(result.ok) << c.body << "\n" << result.errors;
            EXPECT_EQ(result.output, c.expected) << c.body;
        }
    }
    // Without any client context (the watcher's stylesheets).
    auto result = xslt_test::run(sheet(value("count(qy:report-timeout(1))")));
    // The same function gave an empty node-set for the plain operator above. Here there is no
    // TransformationManager to ask at all, so the run must fail with a report.
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(contains(result.errors, "cannot get TransformationManager in operator->"))
        << result.errors;
}

TEST_F(XslextFlow, RequestFlowAnswersEmptyNodeSetsAndAsyncreqChecksNoCount) {
    // The output is two counts with nothing between them, each 0.
    EXPECT_EQ(eval(value("count(qy:nextreq('req/a.xsl'))") + value("count(qy:asyncreq())")), "00");
    expectFailure(value("qy:nextreq()"), "qy:nextreq() : invalid number of args 0");
}

TEST_F(XslextFlow, RetiredFunctionsLogAndGiveNoValue) {
    test_support::LogCapture log;
    auto result = run(value("qy:veconfig()"));
    EXPECT_FALSE(result.ok);
    // The record names the function by its full signature, so renaming xslVeConfig or changing its
    // parameters changes this text too.
    EXPECT_TRUE(contains(log.text(), "xslVeConfig(xmlXPathParserContext*, int)")) << log.text();
    EXPECT_TRUE(contains(log.text(), "is not supported any more.")) << log.text();
}

// --- files ---------------------------------------------------------------------------

class XslextFlowFiles : public XslextFlow {
protected:
    // The base goes first because it makes the operator and client. Only etc and upload are
    // created here; ipc is just a name, since a test below checks that qy:get-temp-file creates
    // that directory itself.
    void SetUp() override {
        XslextFlow::SetUp();
        ipc = dir.file("ipc");
        etc = dir.file("etc");
        upload = dir.file("upload");
        ASSERT_EQ(::mkdir(etc.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(upload.c_str(), 0700), 0);
        std::ofstream(etc + "/f.xml") << "<doc><v>yes</v></doc>";
        // The targets of the refusal cases: a file beside etc, a link inside etc that leads to it,
        // and a FIFO with no writer, on which a plain blocking open for reading would hang.
        std::ofstream(dir.file("outside.xml")) << "<secret/>";
        ASSERT_EQ(::symlink(dir.file("outside.xml").c_str(), (etc + "/link.xml").c_str()), 0);
        ASSERT_EQ(::mkfifo((etc + "/fifo.xml").c_str(), 0600), 0);
        config.reset(new ConfigurationScope("<paths><etc>" + etc + "</etc><ipc>" + ipc +
                                            "</ipc><upload>" + upload + "</upload></paths>"));
    }
    // Dropping the scope puts the application's former configuration back for the other tests of
    // the process. With the agent fixture this also runs after a skipped SetUp, when config is
    // still empty and the reset does nothing.
    void TearDown() override { config.reset(); }

    test_support::TempDir dir{"xslext-files"};
    std::string ipc, etc, upload;
    // Held by pointer so that a test can end this scope and begin another with different settings.
    std::unique_ptr<ConfigurationScope> config;
};

TEST_F(XslextFlowFiles, TemporaryNamesAreBareNamesInTheIpcDirectory) {
    // Without an extension the dot still ends the name.
    EXPECT_EQ(eval(value("qy:get-temp-file('a')")), ipc + "/a.");
    EXPECT_EQ(eval(value("qy:get-temp-file('a', 'xml')")), ipc + "/a.xml");
    // The name only: nothing is created but the directory, at 0770.
    struct stat st;
    ASSERT_EQ(::stat(ipc.c_str(), &st), 0);
    // The mode is compared exactly. A plain mkdir with 0770 under a common umask of 022 would give
    // 0750 and fail here.
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    EXPECT_NE(::access((ipc + "/a.xml").c_str(), F_OK), 0);
    // mended: names that climbed out of the IPC directory.
    for (const char* bad : {"../x", "/etc/passwd", "a/b", "..", ""})
        expectFailure(value(std::string("qy:get-temp-file('") + bad + "', 'xml')"),
                      "invalid temporary file name");
    // The extension is held to the same rule as the name, since it ends up in the same path.
    expectFailure(value("qy:get-temp-file('a', '/../../x')"), "invalid temporary file name");
}

TEST_F(XslextFlowFiles, DocumentsOfConfiguredDirectories) {
    EXPECT_EQ(eval(value("qy:document('f.xml')/doc/v")), "yes");
    EXPECT_EQ(eval(value("qy:document('f.xml', 'etc', 'nocache')/doc/v")), "yes");
    // An empty alias means the default directory, the same as leaving it out. With 'noerror' a
    // missing document is an empty node-set instead of a failed run.
    EXPECT_EQ(eval(value("count(qy:document('missing.xml', '', 'noerror'))")), "0");
    // Every text contains the empty string, so this checks only that the run fails and not what it
    // reports.
    expectFailure(value("qy:document('missing.xml')"), "");
    // mended: names that left the alias's directory, and files that are
    // not regular (a FIFO used to block the worker).
    for (const char* name : {"../outside.xml", "/etc/passwd", "link.xml", "fifo.xml"})
        EXPECT_EQ(eval(value(std::string("count(qy:document('") + name + "', '', 'noerror'))")),
                  "0")
            << name;
    // The second argument has to be the name of a configured directory; a path in its place,
    // relative or absolute, finds nothing.
    EXPECT_EQ(eval(value("count(qy:document('f.xml', '../etc', 'noerror'))")), "0");
    EXPECT_EQ(eval(value("count(qy:document('passwd', '/etc', 'noerror'))")), "0");
}

TEST_F(XslextFlowFiles, MendedUploadsReadOnlyRegularFilesOfTheUploadAndIpcDirectories) {
    std::ofstream(dir.file("secret.txt")) << "secret";
    ASSERT_EQ(::symlink(dir.file("secret.txt").c_str(), (upload + "/link").c_str()), 0);
    ASSERT_EQ(::mkfifo((upload + "/fifo").c_str(), 0600), 0);
    const std::string eid = "'8c3e7755-0000-0000-0000-000000000001'";
    // A link is judged by where it leads, so it counts as outside although it lies in upload. A
    // name with ".." in it is refused as not absolute even though it starts with a slash. The FIFO
    // passes the directory check and is refused for its type.
    struct {
        std::string local;
        std::string expected;
    } const cases[] = {
        {dir.file("secret.txt"), "Cannot open file " + dir.file("secret.txt") +
                                     " : outside the upload and IPC directories"},
        {"/etc/passwd", "Cannot open file /etc/passwd : outside the upload and IPC directories"},
        {upload + "/../secret.txt",
         "Cannot open file " + upload + "/../secret.txt : not an absolute file name"},
        {"secret.txt", "Cannot open file secret.txt : not an absolute file name"},
        {upload + "/link",
         "Cannot open file " + upload + "/link : outside the upload and IPC directories"},
        {upload + "/fifo", "Cannot open file " + upload + "/fifo : not a regular file"},
        {upload + "/missing",
         "Cannot open file " + upload + "/missing : No such file or directory"},
    };
    // The refusal is the function's own text value and the transformation goes on, so eval returns
    // it. This fixture has no agent, so each of these answers has to come before one is needed.
    for (const auto& c : cases)
        EXPECT_EQ(eval(value("qy:upload-file('" + c.local + "', '/root/x', " + eid + ")")),
                  c.expected);
    // The file x does not exist either, so this answer also shows that the list of environments is
    // checked before the file is opened.
    EXPECT_EQ(eval(value("qy:upload-file('" + upload + "/x', '/root/x', 'nonsense')")),
              "VPS list is empty.");
}

// --- against the stand-in agent ------------------------------------------------------

constexpr const char* kContainer = "8c3e7755-0000-0000-0000-00000000c001";

// Has both the configured directories and the agent. The agent lives for the whole suite and
// WithAgent clears just the journal, the faults and the filer switch between tests, so uploaded
// files stay in its state. Give each upload a destination of its own, or a check may find another
// test's data.
class XslextFlowAgent : public WithAgent<XslextFlowFiles> {
protected:
    std::string uploadFile(std::size_t size, const std::string& destination) {
        std::string content;
        // Steps through the alphabet by 7 (a, h, o, v, c, ...) and repeats after 26 bytes. As
        // 16384 leaves 4 when divided by 26, a second piece starts with 'c' rather than 'a', so
        // swapped or repeated pieces change the content.
        for (std::size_t i = 0; i < size; ++i) content += static_cast<char>('a' + i * 7 % 26);
        const std::string local = upload + "/f" + std::to_string(size);
        // The stream is a temporary that closes at the end of this statement, so the whole content
        // is on disk before the upload reads it.
        std::ofstream(local, std::ios::binary) << content;
        const std::string result = eval(
            value("qy:upload-file('" + local + "', '" + destination + "', '" + kContainer + "')"));
        // An empty text is the function's sign of success. EXPECT is needed here because ASSERT
        // cannot be used in a function that returns a value.
        EXPECT_EQ(result, "") << size;
        return content;
    }
};

TEST_F(XslextFlowAgent, SendGoesLastFirstAndAnswersTheFirstID) {
    const std::string sent = eval("<xsl:variable name='p'>" + packet("A") + packet("B") +
                                  packet("C") + "</xsl:variable>" + value("qy:send($p)"));
    ASSERT_FALSE(sent.empty());
    ASSERT_FALSE(contains(sent, "failed")) << sent;
    const std::string journal = received();
    const std::size_t a = journal.find("<n>A</n>"), b = journal.find("<n>B</n>"),
                      c = journal.find("<n>C</n>");
    // Testing A alone is enough: npos is the largest value, so a missing B or C would fail one of
    // the two comparisons that follow.
    ASSERT_NE(a, std::string::npos) << journal;
    EXPECT_LT(c, b);
    EXPECT_LT(b, a);
    // Three IDs of their own; the first packet's is the answer, and its
    // reply can be received by it.
    EXPECT_TRUE(contains(journal, "\"id\": \"" + sent + "\"")) << sent << "\n" << journal;
    EXPECT_EQ(eval(value("qy:recv('" + sent + "', 5)/packet/data/ping/n")), "A");

    // One ID for all of them when the stylesheet gives it.
    EXPECT_EQ(eval("<xsl:variable name='p'>" + packet("D") + packet("E") + "</xsl:variable>" +
                   value("qy:send($p, 'fixed-id-1')")),
              "fixed-id-1");
    const std::string again = received();
    std::size_t count = 0;
    for (std::size_t at = again.find("\"fixed-id-1\""); at != std::string::npos;
         at = again.find("\"fixed-id-1\"", at + 1))
        ++count;
    // At least two, one for each packet; the journal may name the ID more often than that.
    EXPECT_GE(count, 2u) << again;
    // Nothing to send: no value at all, the expression fails.
    auto result = run("<xsl:variable name='p' select='/nothing'/>" + value("qy:send($p)"));
    EXPECT_FALSE(result.ok);
}

TEST_F(XslextFlowAgent, XchgAnswersTheReplyToTheLastPacket) {
    // The packets leave in document order, the reverse of qy:send, so the last reply is that of B.
    EXPECT_EQ(eval("<xsl:variable name='p'>" + packet("A") + packet("B") + "</xsl:variable>" +
                   value("qy:xchg($p)/packet/data/ping/n")),
              "B");
    const std::string journal = received();
    EXPECT_LT(journal.find("<n>A</n>"), journal.find("<n>B</n>")) << journal;
    EXPECT_NE(eval(value("qy:generate-id()")), eval(value("qy:generate-id()")));
}

TEST_F(XslextFlowAgent, MendedASilentAgentEndsTheWaitWithinTheBound) {
    // The link's own bound far off, as the default wait (kDefaultWaitSeconds)
    // is: a wait that went by either instead of the one given would take
    // many times the ceiling below.
    link.access->setTimeLimit(std::chrono::seconds(60));
    struct {
        std::string body;
        int bound;  // seconds
    } const cases[] = {
        // the time-out argument
        {"<xsl:variable name='p'>" + packet("S") + "</xsl:variable>" +
             value("count(qy:xchg($p, '', 1))"),
         1},
        // the packet's own "timeout" attribute
        {"<xsl:variable name='p'>" + packet("T", " timeout='1'") + "</xsl:variable>" +
             value("count(qy:xchg($p))"),
         1},
        // recv of an ID nobody answers
        {value("count(qy:recv('never-sent', 1))"), 1},
    };
    for (const auto& c : cases) {
        // Set anew for each case and cleared at its end. The last case sends no packet and simply
        // waits for an ID that nothing will answer.
        fault("{\"kind\": \"no_reply\", \"match\": {\"service\": \"echo\"}}");
        test_support::LogCapture log;
        const kxl_test::ThreadClock start;  // a busy machine's delays do not count
        auto result = run(c.body);
        const auto took = start.elapsed();
        EXPECT_TRUE(result.ok) << c.body << "\n" << result.errors;
        // Running out of time is no error for the stylesheet: the run succeeds with an empty
        // node-set, and only the log tells of the failure.
        EXPECT_EQ(result.output, "0") << c.body;
        // For a bound of 1 second the ceiling is 6, far below the link's 60, so the check
        // separates the two waits and still tolerates some overhead.
        EXPECT_LT(took, std::chrono::seconds(c.bound + 5))
            << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms: " << c.body;
        EXPECT_TRUE(contains(log.text(), " : failed.")) << log.text();
        control("{\"cmd\": \"faults.clear\"}");
    }
}

TEST_F(XslextFlowAgent, GetVocWithAnEmptyMapGoesOnWithAnAlert) {
    auto result = run(value("count(qy:get-voc())") +
                      value("count(qy:get-voc(/r, '" + std::string(kContainer) + "'))"));
    // The failure is reported among the errors but does not end the run, so both calls still give
    // a count of 0. A malformed ID, checked last, does end it.
    EXPECT_TRUE(result.ok) << result.errors;
    EXPECT_EQ(result.output, "00");
    EXPECT_TRUE(contains(result.errors, "qy:get-voc() : ::getVocabulary failed")) << result.errors;
    expectFailure(value("qy:get-voc(/r, 'nonsense')"), "qy:get-voc() : eid is unknown");
}

TEST_F(XslextFlowAgent, VeauthGivesTheSessionsCredentialsOrFails) {
    test_support::LogCapture log;
    // The test sets no session and does not switch VE authentication on, so there are no
    // credentials to give.
    auto result = run(value("count(qy:veauth())"));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(contains(log.text(), "Failed to get auth data.")) << log.text();
}

TEST_F(XslextFlowAgent, ReportProgressWritesTheOperationLog) {
    op->setRequest("<http_request id='req-77'/>");
    op->setSession(new Session);
    EXPECT_EQ(eval(value("count(qy:report-progress('Copying', 3, 10, 'backup', '', 'kid'))")), "0");
    const std::string state = control("{\"cmd\": \"scenario\"}");
    // The name argument 'backup' is logged with "xslt." before it; the two numbers, 3 and 10,
    // arrive as "progress" and "status", and the sixth argument as the child_id operand.
    EXPECT_TRUE(contains(state, "\"operation\": \"xslt.backup\"")) << state;
    EXPECT_TRUE(contains(state, "\"message\": \"Copying\"")) << state;
    EXPECT_TRUE(contains(state, "\"progress\": \"3\"")) << state;
    EXPECT_TRUE(contains(state, "\"status\": \"10\"")) << state;
    EXPECT_TRUE(contains(state, "\"name\": \"child_id\"")) << state;
    EXPECT_TRUE(contains(state, "\"message\": \"kid\"")) << state;
    // FlowOperator notes each report before passing it on to WebCP, so this shows that one call of
    // the function makes exactly one report.
    ASSERT_EQ(op->progress.size(), 1u);
    EXPECT_EQ(op->progress[0], "backup 3/10");
    // Three arguments: the count report, still an empty node-set.
    auto result = run(value("count(qy:report-progress('m', 1, 'n'))"));
    EXPECT_TRUE(contains(result.errors, "invalid number of args 3")) << result.errors;
}

TEST_F(XslextFlowAgent, UploadsArriveWholeInTheirEnvironment) {
    const std::string empty = uploadFile(0, "/root/f0");
    // Exactly one full piece, the edge at which a loop might send an empty second one. The 40000
    // bytes below make three pieces: 16384, 16384 and 7232.
    const std::string one = uploadFile(16384, "/root/f16384");
    const std::string more = uploadFile(40000, "/root/f40000");
    const std::string state = control("{\"cmd\": \"scenario\"}");
    const std::string env = std::string("\"") + kContainer + "\": {";
    ASSERT_TRUE(contains(state, env)) << state;
    EXPECT_TRUE(contains(state, "\"/root/f0\": \"\"")) << state;
    EXPECT_TRUE(contains(state, "\"/root/f16384\": \"" + KXL::Base64::encode(one) + "\""));
    EXPECT_TRUE(contains(state, "\"/root/f40000\": \"" + KXL::Base64::encode(more) + "\""));
    // The empty file is one empty piece at -2; 16384 bytes are one piece;
    // 40000 begin with 16384 at -2 and go on at 16384.
    EXPECT_TRUE(contains(state, "{\"eid\": \"" + std::string(kContainer) +
                                    "\", \"path\": \"/root/f0\", \"offset\": -2, \"size\": 0}"))
        << state;
    EXPECT_TRUE(contains(state, "\"path\": \"/root/f16384\", \"offset\": -2, \"size\": 16384}"));
    EXPECT_FALSE(contains(state, "\"path\": \"/root/f16384\", \"offset\": 16384"));
    EXPECT_TRUE(contains(state, "\"path\": \"/root/f40000\", \"offset\": -2, \"size\": 16384}"));
    EXPECT_TRUE(contains(state, "\"path\": \"/root/f40000\", \"offset\": 16384,"));
}

TEST_F(XslextFlowAgent, MendedUploadPiecesStayWithinTheConfiguredBounds) {
    // The old scope must end before the new one is built. A single reset would construct the new
    // scope first and then destroy the old, whose destructor would put the earlier configuration
    // back over the new bounds.
    config.reset();
    config.reset(new ConfigurationScope("<paths><ipc>" + ipc + "</ipc><upload>" + upload +
                                        "</upload></paths><upload><min_chunk>4096</min_chunk>"
                                        "<max_chunk>5000</max_chunk></upload>"));
    const std::string content = uploadFile(40000, "/root/bounded");
    const std::string state = control("{\"cmd\": \"scenario\"}");
    EXPECT_TRUE(contains(state, "\"/root/bounded\": \"" + KXL::Base64::encode(content) + "\""));
    // 5000 bytes a piece at most, from the first on: eight pieces.
    std::size_t pieces = 0;
    for (std::size_t at = state.find("\"path\": \"/root/bounded\""); at != std::string::npos;
         at = state.find("\"path\": \"/root/bounded\"", at + 1)) {
        ++pieces;
        // An entry's path, offset and size take about 55 characters, so 80 reach the size of this
        // entry but not that of the next.
        EXPECT_TRUE(contains(state.substr(at, 80), "\"size\": 5000}")) << state.substr(at, 80);
    }
    // 40000 divides evenly by 5000, which is why the loop can ask for the full size in every
    // piece. Another file size would leave a shorter last piece.
    EXPECT_EQ(pieces, 8u);
}

TEST_F(XslextFlowAgent, AnUploadRefusedMidwayReportsTheAgentsText) {
    // The 40000 bytes below need three pieces and the agent refuses the second. WithAgent's
    // TearDown resets this switch, so later uploads are not affected.
    control(
        "{\"cmd\": \"scenario\", \"key\": \"filer\", \"value\": "
        "{\"fail_at_chunk\": 2, \"code\": 507, \"text\": \"disk full\"}}");
    const std::string local = upload + "/big";
    std::ofstream(local, std::ios::binary) << std::string(40000, 'z');
    const std::string result = eval(
        value("qy:upload-file('" + local + "', '/root/half', '" + std::string(kContainer) + "')"));
    // A result of 0 from rfind with position 0 means that the text starts with this prefix.
    EXPECT_EQ(result.rfind("File uploading failed with error: ", 0), 0u) << result;
    EXPECT_TRUE(contains(result, "disk full")) << result;
    // The first piece stays in the environment.
    const std::string state = control("{\"cmd\": \"scenario\"}");
    // A refused upload is not undone: the 16384 bytes already accepted stay under the destination
    // name.
    EXPECT_TRUE(contains(
        state, "\"/root/half\": \"" + KXL::Base64::encode(std::string(16384, 'z')) + "\""));
}

}  // namespace

// --- credentials on outgoing agent requests -----------------------------------------------

namespace {

TEST_F(XslextFlowAgent, OutgoingRequestsCarryTheSessionsCredentials) {
    const char* const kLocal = "8c3e7755-0000-0000-0000-0000000000a1";
    const char* const kMaster = "8c3e7755-0000-0000-0000-0000000000a2";
    {
        KXAXML configuration;
        const std::string text = std::string("<configuration><eid>") + kLocal +
                                 "</eid><master><eid>" + kMaster + "</eid></master></configuration>";
        ASSERT_EQ(configuration.parse(text.c_str()), 0);
        KXL::KXLIteratorPtr it(configuration.newIterator());
        // The application is one object for the whole process, so this setting outlasts the test
        // body; the last line puts an empty configuration back.
        KXCPApplicationPrototype::instance()->setAgentConfiguration(KXL::KXLConfiguration(*it));
    }
    const KXL::KXLSID users =
        KXL::KXLSID::createWellKnownSID(KXL::KXLSID::WellKnownContainerUsers);
    // In the packets %c stands for the container's ID and %m for the master's, filled in below.
    // The first case is addressed to neither the local host nor the master, so it gets both token
    // and session. For a kxcpauth/token request the marker is used up, and membership in the
    // container users decides which of the two replaces it.
    const struct {
        const char* what;
        const char* packet;
        bool containerUser;
        bool token;    // a token element is written
        bool session;  // a session element is written
        bool marker;   // the kxcpauth marker is still there
    } cases[] = {
        {"another host: the token with the host's members", "<packet><dst><host>%c</host></dst>"
         "<data/></packet>", false, true, true, false},
        {"the master: the session only", "<packet><dst><host>%m</host></dst><data/></packet>",
         false, false, true, false},
        {"kxcpauth/token of a container user: the token instead of the session",
         "<packet><kxcpauth><token/></kxcpauth><data/></packet>", true, true, false, false},
        {"kxcpauth/token of anybody else: the session", "<packet><kxcpauth><token/></kxcpauth>"
         "<data/></packet>", false, false, true, false},
        {"kxcpauth without token: left as it is", "<packet><kxcpauth/><data/></packet>", true,
         false, false, true},
    };
    for (const auto& c : cases) {
        std::string text = c.packet;
        for (const auto& [mark, eid] : {std::pair<std::string, std::string>("%c", kContainer),
                                        std::pair<std::string, std::string>("%m", kMaster)})
            if (text.find(mark) != std::string::npos)
                text.replace(text.find(mark), mark.size(), eid);
        // A new session for each case, so that no group membership carries over; setSession
        // deletes the one before.
        auto* session = new Session;
        session->setSessionID("sess-1");
        KXL::KXLToken token;
        ASSERT_EQ(token.getUserSID().fromString("S-1-5-21-1-2-3-4-3-500"), 0);
        // The user's SID is the same in all cases. Only this group membership sets a container
        // user apart.
        if (c.containerUser)
            token.getSIDs().insert(users);
        session->setToken(token);
        op->setSession(session);
        op->setVeAuth(true);
        KXAXML message;
        ASSERT_EQ(message.parse(text.c_str()), 0) << c.what;
        EXPECT_EQ(op->addVeAuth(&message), 0) << c.what;
        KXL::KXLIteratorPtr it(message.newIterator());
        EXPECT_EQ(it->seekPresence(KXL::elem::token) == 0, c.token) << c.what << message.toText();
        EXPECT_EQ(it->seekPresence(KXL::elem::session) == 0, c.session)
            << c.what << message.toText();
        EXPECT_EQ(it->seekPresence("kxcpauth") == 0, c.marker) << c.what << message.toText();
        // Holds for the first case alone. The token written there must include the members SID of
        // the host named in dst, so the same SID is built here from the container's ID and looked
        // for as text.
        if (c.token && !c.containerUser) {
            KXL::KXLEID host;
            ASSERT_EQ(host.fromString(kContainer), 0);
            EXPECT_NE(message.toText().find(
                          KXL::KXLLocalSID(0, KXL::KXLLocalSID::PrincipalMembers, host)
                              .getSID()
                              .toString()),
                      std::string::npos)
                << c.what << message.toText();
        }
    }
    op->setVeAuth(false);
    KXAXML off;
    ASSERT_EQ(off.parse("<packet><data/></packet>"), 0);
    // The session of the last case is still set, so the -1 comes from the switch and not from
    // missing credentials.
    EXPECT_EQ(op->addVeAuth(&off), -1) << "without VE authentication nothing is added";
    KXCPApplicationPrototype::instance()->setAgentConfiguration(KXL::KXLConfiguration());
}

}  // namespace
