// The extension frame through real libxslt transformations: declared
// functions and elements, the per-transformation context and its streams,
// the guards, the argument reader, the security preferences and the entity
// loader. The functions under test are declared in frame_support.cpp.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <libxslt/extensions.h>

#include "KXAXML/KXAXML.h"
#include "KXLCore/KXLGUID.h"
#include "application/KXCPApplication.h"
#include "application/KXCPConfiguration.h"
#include "support/test_support.h"
#include "transform/ClientContext.h"
#include "transform/PathGuard.h"
#include "transform/TransformationManager.h"
#include "transform/XSLSecurity.h"
#include "xslext/xslt_run_support.h"

using xslt_test::eval;
using xslt_test::run;
using xslt_test::sheet;

namespace {

// An empty part is found at position 0, so this is true for it whatever the text; callers must
// pass the words they really expect.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

// --- declaring and reaching functions ----------------------------------------

TEST(XslextFrame, DeclaredFunctionIsReachableOnlyInItsNamespace) {
    // The body uses qy without declaring it, so the binding has to come from the stylesheet the
    // helper wraps around it. The bars in the expected text separate the three arguments and show
    // that they come back in call order.
    EXPECT_EQ(eval("<xsl:value-of select=\"qy:t-echo('a', 'b', 'c')\"/>"), "a|b|c");
    // Another prefix bound to the same namespace reaches it too.
    auto other =
        run("<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'"
            " xmlns:zz='" XSL_NS_CP
            "'><xsl:output method='text'/><xsl:template match='/'>"
            "<xsl:value-of select=\"zz:t-echo('x')\"/></xsl:template></xsl:stylesheet>");
    EXPECT_TRUE(other.ok) << other.errors;
    EXPECT_EQ(other.output, "x");
    // The same name in a foreign namespace is not ours.
    auto foreign =
        run("<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'"
            " xmlns:zz='http://example.org/other'><xsl:template match='/'>"
            "<xsl:value-of select=\"zz:t-echo('x')\"/></xsl:template></xsl:stylesheet>");
    // Only the failure is checked here, not its wording, because the report for an unknown
    // function comes from libxslt and not from the frame.
    EXPECT_FALSE(foreign.ok);
    // A function declared with a namespace lives there.
    EXPECT_EQ(eval("<xsl:value-of select=\"chk:t-echo('n')\" xmlns:chk='" XSL_NS_CHECK "'/>"), "n");
}

TEST(XslextFrame, ElementsRunInTheirNamespace) {
    // extension-element-prefixes is what turns ctl:t-say into an instruction. Without it libxslt
    // would copy the element to the result as a literal one, and the text output would be empty
    // instead of "said".
    auto result =
        run("<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'"
            " xmlns:ctl='" XSL_NS_UI_CONTROL
            "' extension-element-prefixes='ctl'>"
            "<xsl:output method='text'/><xsl:template match='/'><ctl:t-say text='said'/>"
            "</xsl:template></xsl:stylesheet>");
    EXPECT_TRUE(result.ok) << result.errors;
    EXPECT_EQ(result.output, "said");
}

// --- argument reader ----------------------------------------------------------

TEST(XslextFrame, ArgumentsArePoppedLastFirst) {
    // XPath evaluates arguments from left to right and pushes each on the value stack, so the last
    // one lies on top. With ('one', 'two') the first pop gives "two"; with a single argument the
    // same pop gives that argument.
    EXPECT_EQ(eval("<xsl:value-of select=\"qy:t-first-popped('one', 'two')\"/>"), "two");
    EXPECT_EQ(eval("<xsl:value-of select=\"qy:t-first-popped('one')\"/>"), "one");
}

TEST(XslextFrame, WrongArgumentCountFailsWithItsReport) {
    // One and two arguments are accepted in the test above, so three is the first count past the
    // upper limit. The report names the function as it was called and the number of arguments it
    // received.
    auto result = run(sheet("<xsl:value-of select=\"qy:t-first-popped('1', '2', '3')\"/>"));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(contains(result.errors, "qy:t-first-popped() : invalid number of args 3\n"))
        << result.errors;
    // min 0, max -1: no argument at all.
    result = run(sheet("<xsl:value-of select=\"qy:t-two-lines('x')\"/>"));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(contains(result.errors, "qy:t-two-lines() : invalid number of args 1\n"))
        << result.errors;
}

TEST(XslextFrame, FirstCheckDecides) {
    EXPECT_EQ(eval("<xsl:value-of select=\"qy:t-recheck('a', 'b')\"/>"), "checked");
}

TEST(XslextFrame, PopNumberTruncatesAndMapsTheUnrepresentable) {
    // The conversion cuts towards zero, so -3.9 gives -3 where rounding down would give -4. NaN
    // and numbers outside the int range all become the smallest int, so 1e12 and -1e12 cannot be
    // told apart afterwards. '12abc' is NaN under XPath's string conversion, while the blanks
    // around ' 42 ' are ignored. 2147483647 is the largest value that survives unchanged.
    struct Case {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"3.9", "3"},
        {"-3.9", "-3"},
        {"0 div 0", "-2147483648"},
        {"1e12", "-2147483648"},
        {"-1e12", "-2147483648"},
        {"'12abc'", "-2147483648"},
        {"' 42 '", "42"},
        {"2147483647", "2147483647"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(eval(std::string("<xsl:value-of select=\"qy:t-number(") + c.expression + ")\"/>"),
                  c.expected)
            << c.expression;
}

TEST(XslextFrame, PopMessagesTakesTopLevelNodesOfAFragment) {
    // $f is a result tree fragment and is represented by its top-level children: a, the text and
    // b. The c inside b is not listed. //item is a plain node-set, so there the selected nodes
    // themselves are named. The literal bar keeps the two results apart in the output.
    const std::string body =
        "<xsl:variable name='f'><a/>text<b><c/></b></xsl:variable>"
        "<xsl:value-of select='qy:t-messages($f)'/>|"
        "<xsl:value-of select='qy:t-messages(//item)'/>";
    EXPECT_EQ(eval(body, "<r><item/><item/></r>"), "a,#text,b|item,item");
}

TEST(XslextFrame, PopMessagesRefusesAString) {
    // A string has no nodes to list, so the call must fail the transformation rather than yield an
    // empty list.
    auto result = run(sheet("<xsl:value-of select=\"qy:t-messages('x')\"/>"));
    EXPECT_FALSE(result.ok);
}

TEST(XslextFrame, PopNodeSetAppendsCopiesUnderTheIterator) {
    // The two calls cover both sources of nodes: a fragment, whose children are copied with their
    // attributes and text, and nodes selected from the input document. In both cases they end up
    // in document order under the one packet element.
    const std::string body =
        "<xsl:variable name='f'><a x='1'>t</a><b/></xsl:variable>"
        "<xsl:value-of select='qy:t-nodes($f)'/>|<xsl:value-of select='qy:t-nodes(//i)'/>";
    EXPECT_EQ(eval(body, "<r><i>1</i><i>2</i></r>"),
              "<packet><a x=\"1\">t</a><b/></packet>|<packet><i>1</i><i>2</i></packet>");
    // As with the message reader, a string in place of nodes is an error and not an empty packet.
    auto result = run(sheet("<xsl:value-of select=\"qy:t-nodes('text')\"/>"));
    EXPECT_FALSE(result.ok);
}

TEST(XslextFrame, PopEIDsSkipsInvalidTexts) {
    const std::string id = "01234567-89ab-cdef-0123-456789abcdef";
    KXL::KXLGUIDBase guid;
    // The ID is parsed and written out again by the GUID class, so the expected text follows that
    // class's own form of writing. The assertion stops the test if the sample ID is not readable,
    // since the comparisons below would then mean nothing.
    ASSERT_EQ(guid.fromString(id), 0) << "test ID form";
    const std::string expected = guid.toString();
    EXPECT_EQ(
        eval("<xsl:value-of select='qy:t-eids(//e)'/>", "<r><e>" + id + "</e><e>not-an-id</e></r>"),
        expected);
    // A plain string is accepted as well as a node-set. An unreadable text is left out without a
    // report: of the two e elements above only the first gives an ID, and 'bad' alone gives empty
    // output.
    EXPECT_EQ(eval("<xsl:value-of select=\"qy:t-eids('" + id + "')\"/>"), expected);
    EXPECT_EQ(eval("<xsl:value-of select=\"qy:t-eids('bad')\"/>"), "");
}

TEST(XslextFrame, OptionsSetAndClearBits) {
    // The table is passed without a length, so the row with the null name marks its end. The third
    // column holds the bit an option sets; the bits are distinct powers of two so that options
    // combine without touching each other.
    optionType table[] = {
        {1, "alpha", 1, nullptr},
        {1, "beta", 2, nullptr},
        {1, "gamma", 4, nullptr},
        {0, nullptr, 0, nullptr},
    };
    std::string errors;
    // The capture collects reports in errors for as long as it lives, which here is the rest of
    // the test.
    xslt_test::ErrorCapture capture(errors);
    // The last argument is the starting value, and options change it from left to right. An empty
    // text leaves 8 alone. "alpha,gamma" gives 1 + 4 = 5. "alpha,no-alpha" goes from 8 to 9 and
    // back to 8. "no-beta" takes 2 away from 3 and leaves 1. In "beta=on" the part after the
    // equals sign does not hinder the match.
    EXPECT_EQ(xslGetOptions("", table, 8), 8);
    EXPECT_EQ(xslGetOptions("alpha,gamma", table, 0), 5);
    EXPECT_EQ(xslGetOptions("alpha,no-alpha", table, 8), 8);
    EXPECT_EQ(xslGetOptions("no-beta", table, 3), 1);
    EXPECT_EQ(xslGetOptions("beta=on", table, 0), 2);
    EXPECT_TRUE(errors.empty()) << errors;
    // A trailing comma leaves an empty name behind it, which is an unknown option, whereas a
    // wholly empty text is valid. The result -1 has all bits set, so a caller must compare with it
    // before using the value as a mask.
    EXPECT_EQ(xslGetOptions("alpha,", table, 0), -1);
    EXPECT_EQ(errors, "invalid option: ");
    // Emptied so that the next comparison sees only the report for "delta"; otherwise both reports
    // would stand in the string.
    errors.clear();
    EXPECT_EQ(xslGetOptions("delta", table, 0), -1);
    EXPECT_EQ(errors, "invalid option: delta");
}

// --- streams ------------------------------------------------------------------

TEST(XslextFrame, ErrorLineFailsTheTransformation) {
    // Writing to the error stream is enough to make the whole transformation fail. The reported
    // line starts with the name of the calling function, which the function does not have to write
    // itself.
    auto result = run(sheet("<xsl:value-of select=\"qy:t-error('bad thing')\"/>"));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(contains(result.errors, "qy:t-error() : bad thing\n")) << result.errors;
}

TEST(XslextFrame, ReportNamesTheCallersPrefix) {
    // The prefix in a report is the one used at the call, so a stylesheet that binds zz to the
    // namespace reads zz:t-error and not the usual qy. That lets its author find the call by
    // searching for the text.
    auto result =
        run("<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'"
            " xmlns:zz='" XSL_NS_CP
            "'><xsl:template match='/'>"
            "<xsl:value-of select=\"zz:t-error('x')\"/></xsl:template></xsl:stylesheet>");
    EXPECT_TRUE(contains(result.errors, "zz:t-error() : x\n")) << result.errors;
}

TEST(XslextFrame, AlertLineIsReportedAndTheTransformationGoesOn) {
    // An alert differs from an error in that the function's result still reaches the output and
    // the run counts as successful. The text carries %s and %d because libxml2's error handlers
    // take a printf format, where those would read arguments that do not exist.
    auto result = run(sheet("<xsl:value-of select=\"qy:t-alert('note 100%s %d')\"/>"));
    EXPECT_TRUE(result.ok) << result.errors;
    EXPECT_EQ(result.output, "alert-result");
    // A percent sign is reported literally, never used as a format.
    EXPECT_TRUE(contains(result.errors, "qy:t-alert() : note 100%s %d\n")) << result.errors;
}

TEST(XslextFrame, EveryLineIsOneReport) {
    // The function writes two lines, and each must carry the function name by itself. If the lines
    // were joined into one report, the second would lack the prefix that the last check looks for.
    auto result = run(sheet("<xsl:value-of select='qy:t-two-lines()'/>"));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(contains(result.errors, "qy:t-two-lines() : line one\n")) << result.errors;
    EXPECT_TRUE(contains(result.errors, "qy:t-two-lines() : line two\n")) << result.errors;
}

TEST(XslextFrame, StreamsWithoutATransformationDiscard) {
    // Code that writes to the stream need not know whether a transformation is running: without
    // one the text is dropped. The null checks also rely on the tests run before this one having
    // freed their contexts.
    xslErrorStream() << "nobody hears this" << std::endl;
    EXPECT_EQ(xslTransformation.get(), nullptr);
    EXPECT_EQ(xslOperator.get(), nullptr);
    EXPECT_EQ(xslGetClientContext(), nullptr);
}

// --- contexts -------------------------------------------------------------------

TEST(XslextFrame, ValuesLiveAsLongAsTheTransformation) {
    // t-set prints nothing itself, so the whole output "v" comes from t-get. Both calls run in one
    // transformation and share its values.
    EXPECT_EQ(eval("<xsl:value-of select=\"qy:t-set('k', 'v')\"/><xsl:value-of "
                   "select=\"qy:t-get('k')\"/>"),
              "v");
    // A second eval is a new transformation, so the value stored by the first is gone and t-get
    // answers "(none)".
    EXPECT_EQ(eval("<xsl:value-of select=\"qy:t-get('k')\"/>"), "(none)");
}

TEST(XslextFrame, NestedTransformationHasItsOwnContext) {
    // The outer run stores k=out, then starts a transformation inside its own. That one first
    // finds no k, which gives "(none)", and stores and reads its own value "in". Back outside, k
    // must still be "out". A shared store would show "out:in/in" instead.
    const std::string body =
        "<xsl:value-of select=\"qy:t-set('k', 'out')\"/>"
        "<xsl:value-of select='qy:t-nested()'/>"
        "/<xsl:value-of select=\"qy:t-get('k')\"/>";
    EXPECT_EQ(eval(body), "(none):in/out");
}

TEST(XslextFrame, ContextsFreedOutOfOrderLeaveTheRightOneCurrent) {
    // Registered by hand because this test calls libxslt directly instead of going through the run
    // helper.
    xslRegisterExtensions();
    std::string errors;
    xslt_test::ErrorCapture capture(errors);
    const std::string xsl =
        sheet("<xsl:value-of select=\"qy:t-get('k')\"/>,<xsl:value-of select='qy:t-own()'/>");
    // A successful parse hands the document over to the stylesheet, so styleDoc is not freed
    // separately below. The input document stays with the test and has its own xmlFreeDoc.
    xmlDoc* styleDoc = xmlReadMemory(xsl.data(), int(xsl.size()), "t.xsl", nullptr, 0);
    xsltStylesheet* style = xsltParseStylesheetDoc(styleDoc);
    ASSERT_NE(style, nullptr);
    xmlDoc* doc = xmlReadMemory("<r/>", 4, "in.xml", nullptr, 0);

    // Making a context is enough to make it the current one; nothing has been applied yet. Two
    // contexts on the same stylesheet and document let the test free them in an order that a
    // simple stack would not expect.
    xsltTransformContext* first = xsltNewTransformContext(style, doc);
    xsltTransformContext* second = xsltNewTransformContext(style, doc);
    EXPECT_EQ(xslTransformation.get(), second);
    // The older one goes first: the newer one stays current.
    xsltFreeTransformContext(first);
    // The current pointer must not fall back or turn null just because some context was freed.
    // Only the end of the current one may change it.
    EXPECT_EQ(xslTransformation.get(), second);

    xsltTransformContext* third = xsltNewTransformContext(style, doc);
    EXPECT_EQ(xslTransformation.get(), third);
    // The second runs while the third is the newest: its functions still
    // see their own transformation.
    xmlDoc* out = xsltApplyStylesheetUser(style, doc, nullptr, nullptr, nullptr, second);
    // The context passed in belongs to the caller: xsltApplyStylesheetUser uses it but does not
    // free it, so second is still valid here and is freed below.
    ASSERT_NE(out, nullptr) << errors;
    xmlChar* text = nullptr;
    int length = 0;
    xsltSaveResultToString(&text, &length, out, style);
    // "(none)" shows that no value was stored in this transformation, and "true" is the answer of
    // t-own while third, not second, is the newest context.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), length), "(none),true");
    xmlFree(text);
    xmlFreeDoc(out);

    // Freeing the context that has just run must leave the newest one current, and only freeing
    // that last one brings the pointer back to null.
    xsltFreeTransformContext(second);
    EXPECT_EQ(xslTransformation.get(), third);
    xsltFreeTransformContext(third);
    EXPECT_EQ(xslTransformation.get(), nullptr);
    // The contexts refer to both the document and the stylesheet, so those two are released last.
    // Freeing the stylesheet also frees the document it was parsed from.
    xmlFreeDoc(doc);
    xsltFreeStylesheet(style);
}

TEST(XslextFrame, ModuleStartsForStylesheetsThatDoNotDeclareIt) {
    // No extension-element-prefixes: the context is made on first use.
    auto result =
        run("<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'"
            " xmlns:qy='" XSL_NS_CP
            "'><xsl:output method='text'/><xsl:template match='/'>"
            "<xsl:value-of select=\"qy:t-set('k', 'v')\"/><xsl:value-of select=\"qy:t-get('k')\"/>"
            "<xsl:value-of select='qy:t-own()'/></xsl:template></xsl:stylesheet>");
    EXPECT_TRUE(result.ok) << result.errors;
    // t-set adds nothing, t-get gives "v" and t-own gives "true", so the output shows that the
    // context made by the first call is the one the later calls find.
    EXPECT_EQ(result.output, "vtrue");
    // A context that was started late must still be taken down with its transformation, or later
    // code would find a stale pointer here.
    EXPECT_EQ(xslTransformation.get(), nullptr);
}

// --- client context -------------------------------------------------------------

TEST(XslextFrame, WithoutClientContextTheImpostorsYieldNull) {
    // The watcher's stylesheets run without a ClientContext: the operator
    // impostor reports and yields null, nothing aborts.
    auto result = run(sheet("<xsl:value-of select='qy:t-operator()'/>"));
    // The null operator alone would only give an empty result. It is the report that makes the run
    // fail, so the stylesheet author gets to see the cause.
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(contains(result.errors,
                         "qy:t-operator() : cannot get TransformationManager in operator->\n"))
        << result.errors;
    result = run(sheet("<xsl:value-of select='qy:t-client()'/>"));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(contains(result.errors, "no client context")) << result.errors;
    // Functions that need no client work there.
    EXPECT_EQ(eval("<xsl:value-of select=\"qy:t-echo('plain')\"/>"), "plain");
}

TEST(XslextFrame, ClientContextIsTheOneTheOperatorStored) {
    // This client exists but holds no operator, which separates the two lookups: the client itself
    // is found, while the step from the client to its operator is the one that fails.
    ClientContext client(nullptr);
    auto result = run(sheet("<xsl:value-of select='qy:t-client()'/>"), "<r/>", &client);
    EXPECT_TRUE(result.ok) << result.errors;
    EXPECT_EQ(result.output, "true");
    // A client without an operator: the operator impostor still reports.
    result = run(sheet("<xsl:value-of select='qy:t-operator()'/>"), "<r/>", &client);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(contains(result.errors, "cannot get TransformationManager in operator->"));
}

namespace {

// A manager with no request behind it: the request document is null. That is enough for tests that
// only ask for the operator and its configuration.
struct TestManager : TransformationManager {
    KXL::KXLMessage* getRequestDocument() override { return nullptr; }
};

}  // namespace

TEST(XslextFrame, OperatorAndItsConfigurationAreReachable) {
    // The smart pointer keeps the manager alive while the client context works with the raw
    // pointer. Being declared first, it is also destroyed after the client.
    boost::intrusive_ptr<TestManager> manager(new TestManager);
    ClientContext client(manager.get());
    auto result = run(sheet("<xsl:value-of select='qy:t-operator()'/>"), "<r/>", &client);
    EXPECT_TRUE(result.ok) << result.errors;
    EXPECT_EQ(result.output, "true");
    // No configuration: the report fails the transformation.
    result = run(sheet("<xsl:value-of select='qy:t-config()'/>"), "<r/>", &client);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(contains(result.errors, "qy:t-config() : cannot get config of the operator\n"))
        << result.errors;

    KXAXML config;
    // The root name given here is what the function prints first, so "panel-config" in the output
    // proves that this very document was reached.
    ASSERT_EQ(config.create("panel-config"), 0);
    manager->setConfiguration(&config);
    // Run twice so that the end of one transformation is seen not to take away the manager's
    // configuration: the second run must print the same text as the first.
    for (int i = 0; i < 2; ++i) {
        result = run(sheet("<xsl:value-of select='qy:t-config()'/>"), "<r/>", &client);
        EXPECT_TRUE(result.ok) << result.errors;
        EXPECT_EQ(result.output, "panel-config,same");
    }
}

// --- guards ---------------------------------------------------------------------

TEST(XslextFrame, ExceptionsInFunctionsAreCaught) {
    // libxslt and libxml2 are C code, so an exception must be stopped before it passes through
    // their frames. A standard exception is reported with its message, any other type as unknown.
    // In the partial case 'c' is popped first and named in the message, while 'a' and 'b' are
    // still on the stack at the throw.
    struct Case {
        const char* call;
        const char* report;
    } cases[] = {
        {"qy:t-throw('std')", "qy:t-throw() : internal error: boom std\n"},
        {"qy:t-throw('int')", "qy:t-throw() : internal error: unknown exception\n"},
        // The arguments the function left on the stack are dropped.
        {"qy:t-throw-partial('a', 'b', 'c')", "qy:t-throw-partial() : internal error: partial c\n"},
    };
    for (const Case& c : cases) {
        // The call sits between two other arguments of concat. '[' is already on the value stack
        // when the function throws, so cleaning up must remove the function's own arguments and
        // nothing below them.
        auto result =
            run(sheet(std::string("<xsl:value-of select=\"concat('[', ") + c.call + ", ']')\"/>"));
        EXPECT_FALSE(result.ok) << c.call;
        EXPECT_TRUE(contains(result.errors, c.report)) << result.errors;
        // The first letter is left off so that the check matches libxml2's stack message in either
        // case. Such a message would mean that the guard left the stack unbalanced.
        EXPECT_FALSE(contains(result.errors, "tack usage")) << result.errors;
    }
    // The process goes on and the next transformation is clean.
    EXPECT_EQ(eval("<xsl:value-of select=\"qy:t-echo('after')\"/>"), "after");
}

TEST(XslextFrame, ExceptionsInElementsAreCaught) {
    // Extension elements can throw at two moments: t-boom when the instruction is executed,
    // t-boom-pre when libxslt prepares the element while compiling the stylesheet. Both need a
    // guard of their own, and both must end as an ordinary failed result.
    auto result = run(sheet("<qy:t-boom/>"));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(contains(result.errors, "t-boom : internal error: element boom")) << result.errors;
    result = run(sheet("<qy:t-boom-pre/>"));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(contains(result.errors, "t-boom-pre : internal error: precompute boom"))
        << result.errors;
}

// --- what a stylesheet may touch -------------------------------------------------

class XslextFiles : public ::testing::Test {
protected:
    // Builds three sibling directories and applies a configuration that names xsl and data as its
    // paths. outside is not named, so the tests use it for what must be refused. The directories
    // have to exist before files are written into them.
    void SetUp() override {
        // Without a temporary directory none of the paths below would be usable, so the test stops
        // here.
        ASSERT_FALSE(dir.path().empty());
        xsl = dir.file("xsl");
        data = dir.file("data");
        outside = dir.file("outside");
        for (const std::string& d : {xsl, data, outside}) ::mkdir(d.c_str(), 0755);
        write(xsl + "/inc.xml", "<inc>from-xsl</inc>");
        write(xsl + "/a b.xml", "<inc>spaced</inc>");
        write(data + "/doc.xml", "<doc>from-data</doc>");
        write(outside + "/secret.xml", "<secret>leaked</secret>");

        KXAXML message;
        const std::string text =
            "<qorhb><director><service-name>qorhbd</service-name><listener><socket>" +
            dir.file("sock") + "</socket></listener></director><paths><xsl>" + xsl +
            "</xsl><data>" + data + "</data></paths><connection><local><socket>" +
            dir.file("agent") + "</socket></local></connection></qorhb>";
        ASSERT_EQ(message.parseBuffer(text.c_str(), int(text.size())), 0);
        KXCPConfiguration config;
        ASSERT_EQ(KXCPConfiguration::parse(message, config), 0);
        KXCPApplicationPrototype::instance()->applyConfiguration(config);
        xslRegisterExtensions();
    }

    // Opening the file truncates it, so a test can reuse one name for many stylesheets. The
    // unnamed stream is closed at the end of the statement, which puts the text on disk before
    // anything reads it.
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path) << text;
    }

    // Runs a stylesheet file stored under xsl/.
    xslt_test::Result runFile(const std::string& name, const std::string& text) {
        // Storing the stylesheet under xsl/ keeps it inside an allowed root and makes that
        // directory the base for the relative names it uses.
        write(xsl + "/" + name, text);
        std::string errors;
        xsltStylesheet* style = nullptr;
        {
            // The capture covers compilation only and ends with the block, before the stylesheet
            // is applied. The reports of both stages are joined below, compile reports first.
            xslt_test::ErrorCapture capture(errors);
            style = xsltParseStylesheetFile(
                reinterpret_cast<const xmlChar*>((xsl + "/" + name).c_str()));
        }
        xslt_test::Result result;
        // A stylesheet that did not compile is not applied, so the caller gets a default result
        // plus the compile reports. xsltFreeStylesheet accepts the null pointer in that case.
        if (style)
            result = xslt_test::apply(style, "<r/>");
        result.errors = errors + result.errors;
        xsltFreeStylesheet(style);
        return result;
    }

    test_support::TempDir dir{"xslext-files"};
    std::string xsl, data, outside;
};

TEST_F(XslextFiles, DocumentReadsOnlyUnderTheAllowedRoots) {
    // Relative names count from xsl/. "a%20b.xml" must be decoded to reach "a b.xml", and for the
    // same reason "%2e%2e" has to be judged as "..". The row starting with the data directory and
    // then climbing out shows that comparing the beginning of the path is not enough.
    struct Case {
        // Pasted between single quotes in the document() call, so a name must not contain one.
        std::string name;
        std::string expected;  // the text read; "" when refused
    } cases[] = {
        {"inc.xml", "from-xsl"},
        {"a%20b.xml", "spaced"},
        {data + "/doc.xml", "from-data"},
        {"file://" + data + "/doc.xml", "from-data"},
        {outside + "/secret.xml", ""},
        {"../outside/secret.xml", ""},
        {"%2e%2e/outside/secret.xml", ""},
        {xsl + "/%2e%2e/outside/secret.xml", ""},
        {data + "/../outside/secret.xml", ""},
        {"/etc/hostname", ""},
        {"http://127.0.0.1:9/x.xml", ""},
    };
    for (const Case& c : cases) {
        auto result =
            runFile("doc.xsl", sheet("<xsl:value-of select=\"document('" + c.name + "')\"/>"));
        EXPECT_EQ(result.output, c.expected) << c.name << "\n" << result.errors;
        // For a refused name only the empty output is required; the table does not settle whether
        // the run as a whole fails.
        if (!c.expected.empty()) {
            EXPECT_TRUE(result.ok) << c.name << "\n" << result.errors;
        }
    }
}

// A run asks once for a file it reads again and again, yet what it reads
// is still checked when opened: a directory swapped in the middle of a run
// for a link to elsewhere is not read through under another name of the
// same path, and the next run is refused at once.
TEST_F(XslextFiles, ARunsKeptAnswerDoesNotReadThroughASwappedDirectory) {
    // Static because the callback below has to convert to a plain C function pointer, which a
    // lambda with captures cannot do. Static variables can be used in it without being captured.
    static std::string s_sub, s_elsewhere;
    s_sub = xsl + "/sub";
    s_elsewhere = outside + "/sub";
    for (const std::string& d : {s_sub, s_elsewhere}) ::mkdir(d.c_str(), 0755);
    write(s_sub + "/inc.xml", "<inc>inside</inc>");
    write(s_elsewhere + "/inc.xml", "<inc>leaked</inc>");
    // Moves the real directory aside and puts a link to the outside one in its place. The rename
    // must come first, since symlink fails while the name is taken. Success returns an empty
    // string and leaves the output alone; failure prints "not swapped" and so breaks the
    // comparison.
    const auto swap = [](xmlXPathParserContext* ctxt, int) {
        const std::string kept = s_sub + ".kept";
        const bool swapped = ::rename(s_sub.c_str(), kept.c_str()) == 0 &&
                             ::symlink(s_elsewhere.c_str(), s_sub.c_str()) == 0;
        valuePush(ctxt, xmlXPathNewString(BAD_CAST(swapped ? "" : "not swapped")));
    };
    ASSERT_EQ(xsltRegisterExtModuleFunction(BAD_CAST "swap", BAD_CAST "urn:test:swap", swap), 0);
    const std::string same = "file://" + s_sub + "/inc.xml";  // the same path, another URI
    const std::string body =
        "<xsl:for-each select='/ | /*'>"
        "<xsl:value-of select=\"document('sub/inc.xml')\"/>|</xsl:for-each>"
        "<xsl:value-of select='t:swap()'/>"
        "<xsl:value-of select=\"document('sub/inc.xml')\"/>|"
        "<xsl:value-of select=\"document('" +
        same + "')\"/>";
    const std::string text =
        "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform' "
        "xmlns:t='urn:test:swap'><xsl:output method='text'/><xsl:template match='/'>" +
        body + "</xsl:template></xsl:stylesheet>";
    auto result = runFile("swap.xsl", text);
    // The registration is global to the process, so it is removed again before other tests run.
    xsltUnregisterExtModuleFunction(BAD_CAST "swap", BAD_CAST "urn:test:swap");
    // Before the swap, read; after it, the document the run already holds,
    // and nothing through the link.
    EXPECT_EQ(result.output, "inside|inside|inside|") << result.errors;
    EXPECT_FALSE(contains(result.output, "leaked"));
    // A new run holds no documents, so the very name that kept working in the last one now has to
    // be opened and is refused.
    result = runFile("again.xsl", sheet("<xsl:value-of select=\"document('sub/inc.xml')\"/>"));
    EXPECT_EQ(result.output, "") << result.errors;
}

TEST_F(XslextFiles, ExternalEntitiesOutsideTheRootsAreNotLoaded) {
    // Both entities are declared but only i is used, and an external entity is not loaded before
    // it is referenced. The declaration of s therefore does no harm here. The inc element from the
    // file becomes part of the template, and text output leaves "from-xsl" between the brackets.
    auto result =
        runFile("ent.xsl", "<!DOCTYPE xsl:stylesheet [<!ENTITY s SYSTEM '" + outside +
                               "/secret.xml'><!ENTITY i SYSTEM 'inc.xml'>]>" + sheet("[&i;]"));
    EXPECT_TRUE(result.ok) << result.errors;
    EXPECT_EQ(result.output, "[from-xsl]");
    result = runFile("ent2.xsl", "<!DOCTYPE xsl:stylesheet [<!ENTITY s SYSTEM '" + outside +
                                     "/secret.xml'><!ENTITY i SYSTEM 'inc.xml'>]>" +
                                     sheet("[&i;][&s;]"));
    // The test leaves open whether this run succeeds. What counts is that the outside text is
    // missing and that libxml2's load failure is reported.
    EXPECT_FALSE(contains(result.output, "leaked")) << result.output;
    EXPECT_TRUE(contains(result.errors, "failed to load external entity")) << result.errors;
}

TEST_F(XslextFiles, ImportsOutsideTheRootsAreRefused) {
    // Both files are complete stylesheets that print their own word, so the output tells which
    // import took effect. The importing stylesheets have no templates themselves.
    write(outside + "/evil.xsl", sheet("evil"));
    write(xsl + "/good.xsl", sheet("good"));
    auto result =
        runFile("imp.xsl",
                "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                "<xsl:import href='good.xsl'/></xsl:stylesheet>");
    EXPECT_TRUE(result.ok) << result.errors;
    EXPECT_EQ(result.output, "good");
    result =
        runFile("imp2.xsl",
                "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                "<xsl:import href='../outside/evil.xsl'/></xsl:stylesheet>");
    // The failed import must stop the stylesheet. Checking the output alone would not be enough,
    // because an import that was silently skipped would also leave "evil" out.
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(contains(result.output, "evil"));
}

TEST_F(XslextFiles, StylesheetsOutsideTheRootsAreNotCompiled) {
    // A valid stylesheet on purpose: the null result below can then only come from where the file
    // lies, not from what is in it.
    write(outside + "/evil.xsl", sheet("evil"));
    std::string errors;
    xslt_test::ErrorCapture capture(errors);
    xsltStylesheet* style =
        xsltParseStylesheetFile(reinterpret_cast<const xmlChar*>((outside + "/evil.xsl").c_str()));
    EXPECT_EQ(style, nullptr);
    xsltFreeStylesheet(style);
    // The same file read by the daemon itself, outside any stylesheet work.
    KXAXML own;
    // The limit belongs to stylesheet work and is not a general block on libxml2's file access, so
    // the same path opens here.
    EXPECT_EQ(own.readFile(outside + "/evil.xsl"), 0);
}

TEST_F(XslextFiles, WritingIsRefused) {
    // The target lies in a directory that stylesheets may read, so the refusal is about writing
    // and not about the place.
    const std::string target = data + "/written.txt";
    auto result = runFile(
        "w.xsl", sheet("<exsl:document href='" + target + "' method='text'>x</exsl:document>"));
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(std::filesystem::exists(target));
    // libxslt can create missing parent directories before it writes a file, and that is a
    // separate permission. The check is therefore on the directory: even an empty newdir left
    // behind would be a failure.
    const std::string folder = data + "/newdir/written.txt";
    result = runFile("w2.xsl",
                     sheet("<exsl:document href='" + folder + "' method='text'>x</exsl:document>"));
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(std::filesystem::exists(data + "/newdir"));
}

TEST_F(XslextFiles, EveryContextGetsThePreferences) {
    // A context made without our namespace carries them as well.
    xsltStylesheet* style =
        xsltParseStylesheetDoc(xmlReadMemory("<xsl:stylesheet version='1.0' "
                                             "xmlns:xsl='http://www.w3.org/1999/XSL/Transform'/>",
                                             81, "s.xsl", nullptr, 0));
    ASSERT_NE(style, nullptr);
    xmlDoc* doc = xmlReadMemory("<r/>", 4, "in.xml", nullptr, 0);
    xsltTransformContext* ctxt = xsltNewTransformContext(style, doc);
    // The context gets the shared preferences object at creation, before any code here touches it;
    // comparing pointers shows that it is the same object and not a similar one.
    EXPECT_EQ(ctxt->sec, xslSecurityPrefs());
    // Applying the preferences to a context that already has them succeeds and changes nothing, so
    // calling it again does no harm.
    EXPECT_EQ(xslApplySecurity(ctxt), 0);
    EXPECT_EQ(ctxt->sec, xslSecurityPrefs());
    xsltFreeTransformContext(ctxt);
    xmlFreeDoc(doc);
    xsltFreeStylesheet(style);
}

TEST_F(XslextFiles, SoapNamesGoToTheirOwnCallbacks) {
    auto result =
        runFile("soap.xsl", sheet("<xsl:value-of select=\"document('soap://example.org/x')\"/>"));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(contains(result.errors,
                         "unsupported kind of call with soap://example.org/x inside soapOpen"))
        << result.errors;
}
