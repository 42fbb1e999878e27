// Tree edits, regular expressions, text templates and translations through
// real transformations. Cases named "mended" are inputs that showed a fault.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "KXLCore/KXLBase64.h"
#include "xslext/TextTemplate.h"
#include "xslext/i18n.h"
#include "support/linear_time.h"
#include "xslext/xslt_run_support.h"

using xslt_test::eval;
using xslt_test::run;
using xslt_test::sheet;

namespace {

// The body is an XPath expression where a test hands it to copy_of, and stylesheet markup where it
// goes to eval; the two are not interchangeable.
struct Case {
    std::string body;
    std::string expected;
};

// The expression ends up inside a double-quoted attribute of the stylesheet. String literals in it
// therefore use single quotes, and markup characters have to be written as entities or character
// references.
std::string value(const std::string& expression) {
    return "<xsl:value-of select=\"" + expression + "\"/>";
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Copies the node-set the expression gives into the output as XML.
std::string copy_of(const std::string& expression, const std::string& xml = "<r/>",
                    const std::string& extra = std::string()) {
    // What extra holds lands at the top level of the stylesheet, ahead of the template, so
    // variables declared there are global and the expression can refer to them.
    const std::string xsl =
        "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'"
        " xmlns:qy='" XSL_NS_CP
        "' extension-element-prefixes='qy'>"
        "<xsl:output method='xml' omit-xml-declaration='yes'/>" +
        extra + "<xsl:template match='/'><out><xsl:copy-of select=\"" + expression +
        "\"/></out></xsl:template></xsl:stylesheet>";
    auto result = run(xsl, xml);
    // A failed transformation comes back as ordinary text. It matches no expected value, and the
    // comparison that fails then prints the reported errors.
    if (!result.ok)
        return "<failed: " + result.errors + ">";
    // The serialiser may end the document with a line feed; it is cut here so that the tables can
    // hold the bare element text.
    std::string out = result.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Raw bytes into a transformation: qy:t-bytes(base64) gives the decoded
// bytes unfiltered, so that text which is not UTF-8 can reach a function.
void f_bytes(xmlXPathParserContext* ctxt, int nargs) {
    // A true result from checkArgs means the count is wrong, and the function then leaves without
    // pushing a value of its own.
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1))
        return;
    std::string text, bytes;
    args.popString(text);
    KXL::Base64::decode(text, &bytes);
    xslPushString(ctxt, bytes);
}

// Nothing below names this array. Constructing the entry during static initialisation is what
// makes qy:t-bytes callable from a stylesheet, so removing the array breaks the cases on text that
// is not UTF-8.
const _xsltExtEntry test_entries[] = {
    _xsltExtEntry("t-bytes", f_bytes, xslFailResult::string),
};

}  // namespace

// --- add-child / del-child ---------------------------------------------------------

TEST(XslextTree, AddAndDeleteChildren) {
    const std::string xml = "<doc><a><b/><c><d/></c></a><k><x/><y>1</y></k></doc>";
    // The path starts one level above the copied nodes: '*' selects the copy of a itself, and
    // 'a/c/d' has to name a first. That level is a node too, reached by '.' and by '/root';
    // deleting it leaves nothing to return, hence the empty out element in those rows.
    const Case cases[] = {
        // The children go under the first node the path selects.
        {"qy:add-child(/doc/a, '*', /doc/k/*)", "<out><a><b/><c><d/></c><x/><y>1</y></a></out>"},
        {"qy:add-child(/doc/a, '*/c', /doc/k/*)", "<out><a><b/><c><d/><x/><y>1</y></c></a></out>"},
        {"qy:add-child(/doc/a, 'a/c/d', /doc/k/y)", "<out><a><b/><c><d><y>1</y></d></c></a></out>"},
        // Two trees copied: both come back.
        {"qy:add-child(/doc/a/b | /doc/a/c, 'b', /doc/k/x)", "<out><b><x/></b><c><d/></c></out>"},
        {"qy:del-child(/doc/a, 'a/b')", "<out><a><c><d/></c></a></out>"},
        {"qy:del-child(/doc/a, 'nothing')", "<out><a><b/><c><d/></c></a></out>"},
        {"qy:del-child(/doc/a, '/root')", "<out/>"},
        {"qy:del-child(/doc/a, '.')", "<out/>"},
        // mended: a node and its descendant selected together (freed twice).
        {"qy:del-child(/doc/a, '//c | //d')", "<out><a><b/></a></out>"},
        {"qy:del-child(/doc/a, '//d | //c | //b')", "<out><a/></out>"},
        {"qy:del-child(/doc/a, '//*')", "<out/>"},
    };
    // Each row runs a transformation of its own on a freshly parsed document, so no edit carries
    // over from one row to the next.
    for (const Case& c : cases) EXPECT_EQ(copy_of(c.body, xml), c.expected) << c.body;
}

// The last check joins the function's result with the source element. The path '*' deletes the
// copy of a, so the function adds no node, and the a still present inside r can only be the
// original.
TEST(XslextTree, TreeFragmentsAndTheArgumentStaysUnchanged) {
    // Both variables have two top-level nodes to tell "the first" from "all of them": h of the
    // first fragment and y of the second are absent from the expected output.
    const std::string extra =
        "<xsl:variable name='frag'><f><g/></f><h/></xsl:variable>"
        "<xsl:variable name='two'><x/><y/></xsl:variable>";
    // A fragment is copied by its first top-level node; so are its children.
    EXPECT_EQ(copy_of("qy:add-child($frag, '*', $two)", "<r/>", extra),
              "<out><f><g/><x/></f></out>");
    // The source document is not touched.
    EXPECT_EQ(copy_of("qy:del-child(/r/a, '*') | /r", "<r><a/></r>"), "<out><r><a/></r></out>");
}

TEST(XslextTree, MendedCopiesOfManyNodesTakeLinearTime) {
    // Each copied node was added to the result after a scan of all before
    // it. Adjacent text nodes merge in the copy and count once. Loose
    // bound: linear or not.
    const int count = 200000;
    std::string xml = "<r>";
    // Each element takes 4 bytes, 800,000 for the whole run, so the 1,600,000 reserved also cover
    // the short tail and the loop never reallocates.
    xml.reserve(8 * count);
    for (int i = 0; i < count; ++i) xml += "<i/>";
    // The two texts have different parents here, so the parser keeps them as separate nodes. They
    // become neighbours only in the copy.
    xml += "<t>x</t><u>y</u></r>";
    // The clock starts once the input string is complete; the measured time covers parsing the
    // document and the transformation, not the loop above.
    const auto start = std::chrono::steady_clock::now();
    // The path 'none' matches no node, so nothing is deleted and the count has to equal the number
    // of nodes passed in.
    EXPECT_EQ(copy_of("count(qy:del-child(/r/i, 'none'))", xml),
              "<out>" + std::to_string(count) + "</out>");
    // Only the run with the many elements is timed; the two checks after it look at results, not
    // at speed.
    expect_linear_time_since(start);
    // Copied side by side, x and y become a single text node "xy". The next check counts that node
    // and gets 1, although two nodes were passed in.
    EXPECT_EQ(copy_of("qy:del-child(/r/t/text() | /r/u/text(), 'none')", xml), "<out>xy</out>");
    EXPECT_EQ(copy_of("count(qy:del-child(/r/t/text() | /r/u/text(), 'none'))", xml),
              "<out>1</out>");
}

// A path without a match is an error for add-child, since the new children would have no parent,
// whereas del-child accepts one and returns the copy whole. A path that does not compile gives the
// same report as one that finds nothing.
TEST(XslextTree, Failures) {
    // The report is only a part of the error text, so wording around it can change without
    // breaking a row.
    const struct {
        std::string body;
        std::string report;
    } cases[] = {
        {value("count(qy:add-child('x', '*', /r))"), "Invalid first argument type"},
        {value("count(qy:add-child(/r, '*', 1))"), "Invalid first argument type"},
        {value("count(qy:del-child('x', '*'))"), "Invalid first argument type"},
        {value("count(qy:add-child(/r, 'nothing', /r))"), "lookup xpath failed"},
        {value("count(qy:add-child(/r, '!!', /r))"), "lookup xpath failed"},
        {value("count(qy:add-child(/r, '*'))"), "invalid number of args 2"},
    };
    for (const auto& c : cases) {
        auto result = run(sheet(c.body));
        EXPECT_FALSE(result.ok) << c.body;
        EXPECT_TRUE(contains(result.errors, c.report)) << c.body << "\n" << result.errors;
    }
}

// --- regular expressions ----------------------------------------------------------

TEST(XslextRegex, Table) {
    const std::string matches = "<xsl:for-each select=\"qy:re-match(";
    // Each returned node is printed in its own brackets, which keeps neighbouring results apart
    // and would show an empty node as "[]".
    auto each = [&](const std::string& args) {
        return matches + args + ")\">[<xsl:value-of select='.'/>]</xsl:for-each>";
    };
    // re-match returns the whole match first and then the groups. A group that took no part gives
    // no node: 'a(x)?b' on 'ab' yields only [ab]. An empty match counts as a match for re-test but
    // gives re-match nothing to return. Patterns work on characters, not bytes, so the two
    // characters of '日本' become two x. Line feeds are written as &#10; because XML turns a raw one
    // in an attribute into a space.
    const Case cases[] = {
        {value("qy:re-test('Hello', 'h')"), "false"},
        {value("qy:re-test('Hello', 'h', 'i')"), "true"},
        {value("qy:re-test('a&#10;b', '^b')"), "false"},
        {value("qy:re-test('a&#10;b', '^b', 'm')"), "true"},
        {each("'key=value', '(\\w+)=(\\w+)'"), "[key=value][key][value]"},
        {each("'ab', 'a(x)?b'"), "[ab]"},
        {value("count(qy:re-match('abc', 'z*'))"), "0"},
        {value("qy:re-test('abc', 'z*')"), "true"},
        {value("qy:re-replace('a-b-c', '-', '+')"), "a+b-c"},
        {value("qy:re-replace('a-b-c', '-', '+', 'g')"), "a+b+c"},
        {value("qy:re-replace('abc', '(b)', '[$1]')"), "a[b]c"},
        {each("'xäy', 'x(.)y'"), "[xäy][ä]"},
        {value("qy:re-test('ÄRGER', 'ärger', 'i')"), "true"},
        {value("string-length(qy:re-replace('日本', '.', 'x', 'g'))"), "2"},
    };
    for (const Case& c : cases) EXPECT_EQ(eval(c.body), c.expected) << c.body;
}

TEST(XslextRegex, BadPatternsAndTextsFailTheExpressionWithAnAlert) {
    // 61 C3 28: not UTF-8 (Boost's iterator would throw out_of_range).
    const std::string bad = "qy:t-bytes('YcMo')";
    // The text and the pattern are both covered: the last row passes the bad bytes as the pattern.
    // The expected regex alerts stop after "code ", which leaves the number itself open.
    const struct {
        std::string body;
        std::string alert;
    } cases[] = {
        {value("qy:re-test('x', '(')"), "regex \"(\", code "},
        {value("count(qy:re-match('x', '[a'))"), "regex \"[a\", code "},
        {value("qy:re-replace('x', '(', 'y')"), "regex \"(\", code "},
        {value("qy:re-test(" + bad + ", 'a')"), "not UTF-8"},  // mended: ended the worker
        {value("count(qy:re-match(" + bad + ", '.'))"), "not UTF-8"},
        {value("qy:re-replace('a', " + bad + ", 'b')"), "not UTF-8"},
    };
    for (const auto& c : cases) {
        auto result = run(sheet(c.body));
        EXPECT_FALSE(result.ok) << c.body;
        EXPECT_TRUE(contains(result.errors, c.alert)) << c.body << "\n" << result.errors;
    }
}

// The text holds only a's and one b, so the c the pattern needs is never found. A backtracking
// matcher then tries the many ways of splitting the a's into ones and twos, and their number grows
// exponentially with the length.
TEST(XslextRegex, MendedLongInputsAreRefused) {
    // A pathological pattern over a long text: capped instead of running.
    auto result =
        run(sheet(value("qy:re-test(concat(substring('"
                        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 1, 50), 'b'),"
                        " '(a|aa)*c')")));
    // Boost's own complexity bound or the cap ends it; either way no crash
    // and a clear alert or a plain false.
    EXPECT_TRUE(!result.ok || result.output == "false") << result.errors;
    // The pattern is valid and would merely fail to match the single "a". Only a limit on its
    // length can make this transformation fail.
    std::string pattern(5000, 'a');
    result = run(sheet(value("qy:re-test('a', '" + pattern + "')")));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(contains(result.errors, "pattern too long")) << result.errors;
}

// --- text templates ---------------------------------------------------------------

TEST(XslextTextTemplate, Table) {
    // "%%" becomes one percent sign, so "%%%" gives two: one for the pair and one for the lone
    // sign at the end. An unknown bare name stays as written, while an unknown prefix in braces
    // renders nothing. Braces nest, and an unresolved name in them comes back with its percent
    // sign but without the outer pair. An unclosed brace drops the rest of the text.
    const struct {
        std::string text;
        bool session;
        std::string expected;
    } cases[] = {
        {"100%% done", false, "100% done"},
        {"%user_name", false, "U_name"},
        {"%user", true, "<session:user>"},
        {"%missing here", false, "%missing here"},
        {"at the end %", false, "at the end %"},
        {"% x", false, "% x"},
        {"%{a{b}c}!", false, "%a{b}c!"},
        {"%{user}", false, "U"},
        {"before %{unclosed after", false, "before "},
        {"[%{get:id}][%{G:id}][%{post:id}][%{P:x}]", false, "[][][][]"},
        {"[%{session:user}][%{S:user}]", false, "[<session:user>][<session:user>]"},
        {"[%{other:x}]", false, "[]"},
        {"", false, ""},
        {"%", false, "%"},
        {"%%%", false, "%%"},
    };
    for (const auto& c : cases) {
        TextTemplate t(c.text, c.session);
        // The parameter is set for each row, so the row "%user" with the session flag shows that
        // the session value wins over a parameter of the same name.
        t.setParam("user", "U");
        // The reader echoes the name it was asked for, which makes the lookup visible in the
        // output. "%{session:user}" reaches it even when the flag is false.
        t.setSessionReader([](const std::string& name) { return "<session:" + name + ">"; });
        EXPECT_EQ(t.render(), c.expected) << c.text;
    }
}

// A node argument is taken as its markup, not as its string value: the b element comes back with
// its tags and with the ampersand still escaped.
TEST(XslextTranslate, TextFunctionsWithoutCatalog) {
    const Case cases[] = {
        // Normalised, looked up (no catalog: unchanged), %user left alone.
        {value("qy:text('  Hello&#10;\t %user  ')"), "Hello %user"},
        // Without a session the session placeholder renders nothing.
        {value("qy:text-subst('Hi %user!')"), "Hi !"},
        {value("qy:text(/r/b)"), "<b>x &amp; y</b>"},
        {value("qy:text('')"), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(eval(c.body, "<r><b>x &amp; y</b></r>"), c.expected) << c.body;
}

TEST(XslextTranslate, NormalizeText) {
    std::string out;
    EXPECT_TRUE(normalizeText("\tHello\n  world ", out));
    EXPECT_EQ(out, "Hello world");
    EXPECT_TRUE(normalizeText("a\fb\xc2\xa0", out));  // form feed, no-break space kept
    EXPECT_EQ(out, "a\fb\xc2\xa0");
    // The lead byte C3 is followed by "(", which cannot continue it. Only the refusal is checked;
    // what out holds afterwards is left open.
    EXPECT_FALSE(normalizeText("a\xc3(", out));
}

TEST(XslextTranslate, MendedOnlyLocaleNamesReachSetlocale) {
    const struct {
        const char* name;
        bool accepted;
    } cases[] = {
        {"C", true},
        {"de", true},
        {"de_DE", true},
        {"de_DE.UTF-8", true},
        {"sr_RS@latin", true},
        {"../../etc", false},
        {"de_DE.UTF-8/x", false},
        {"", false},
        {"en_US; rm", false},
        {"DE_de", false},
    };
    // The whole name has to fit, not just its beginning: "de_DE.UTF-8/x" is refused although it
    // starts with an accepted name. Case counts as well, so "DE_de" is refused.
    for (const auto& c : cases) EXPECT_EQ(xslIsAcceptedLocale(c.name), c.accepted) << c.name;
    // A refused name from a stylesheet is looked up in "C": no crash, the
    // text comes back.
    EXPECT_EQ(eval("<xsl:value-of select=\"qy:setlocale('../x')\"/>" + value("qy:text('Yes')")),
              "Yes");
}

// --- text elements -----------------------------------------------------------------

TEST(XslextTextElements, Table) {
    // The parser has already resolved the attribute, so the value of p is "it's &" with a plain
    // ampersand. An "&amp;" in an expected value was therefore written by the element's own
    // escaping.
    const std::string param = "<xsl:with-param name='p' select=\"/r/@v\"/>";
    const Case cases[] = {
        // Untranslated (lang C), parameters raw.
        {"<qy:text lang='C'>  Value:\n %p " + param + "</qy:text>", "Value: it's &"},
        // Escaped parameters: backslash before the quote, &amp;.
        {"<qy:text>Value %p" + param + "</qy:text>", "Value it\\'s &amp;"},
        {"<qy:text disable-output-escaping='yes'>Value %p" + param + "</qy:text>", "Value it's &"},
        // aopen and aclose are never escaped.
        {"<qy:text>%aopen%p%aclose" + param +
             "<xsl:with-param name='aopen' select=\"'&lt;a&gt;'\"/>"
             "<xsl:with-param name='aclose' select=\"'&lt;/a&gt;'\"/></qy:text>",
         "<a>it\\'s &amp;</a>"},
        // A select in place of the content; markup content is translated as
        // its serialisation.
        {"<qy:text select=\"'Sel %p'\">" + param + "</qy:text>", "Sel it\\'s &amp;"},
        {"<qy:text><b>bold</b></qy:text>", "<b>bold</b>"},
        {"<qy:text>%{a}<xsl:with-param name='a' select=\"'A'\"/></qy:text>", "A"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(eval(c.body, "<r v=\"it's &amp;\"/>"), c.expected) << c.body;
}

TEST(XslextTextElements, EscapedOutputOnlyWithoutTextChildren) {
    // "no" escapes the output only when the element has no text child.
    auto result = run(sheet("<qy:text disable-output-escaping='no' select=\"'&lt;i&gt;'\"/>"));
    EXPECT_TRUE(result.ok) << result.errors;
    // Text output method: escaping does not show; check with xml output.
    const std::string xsl =
        "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'"
        " xmlns:qy='" XSL_NS_CP
        "' extension-element-prefixes='qy'>"
        "<xsl:output method='xml' omit-xml-declaration='yes'/><xsl:template match='/'><o>"
        "<qy:text disable-output-escaping='no' select=\"'&lt;i&gt;'\"/>|"
        "<qy:text select=\"'&lt;i&gt;'\"/></o></xsl:template></xsl:stylesheet>";
    result = run(xsl);
    EXPECT_TRUE(result.ok) << result.errors;
    // The first element has no text child and asks for escaping, so its markup arrives as
    // entities. The second leaves the attribute out and writes the tag as it is. The output is
    // then not well-formed, which is why it is searched as a string.
    EXPECT_TRUE(contains(result.output, "<o>&lt;i&gt;|<i></o>")) << result.output;
}

TEST(XslextTextElements, PluralWithoutCatalog) {
    // An empty num leaves the parameter out altogether, which is a different case from passing a
    // number that fits none of the forms.
    auto plural = [](const std::string& num) {
        return "<qy:text-plural><qy:text-zero>no files</qy:text-zero>"
               "<qy:text-single>one file</qy:text-single>"
               "<qy:text-multiple>%num files, 50% off</qy:text-multiple>" +
               (num.empty() ? std::string() : "<xsl:with-param name='num' select='" + num + "'/>") +
               "</qy:text-plural>";
    };
    // Exactly 0 and 1 take their own forms, and larger values, fractions included, take the
    // multiple one. A negative or absent number renders nothing.
    const Case cases[] = {
        {plural("0"), "no files"}, {plural("1"), "one file"}, {plural("2"), "2 files, 50"},
        {plural("-1"), ""},        {plural(""), ""},          {plural("2.7"), "2.7 files, 50"},
    };
    for (const Case& c : cases) EXPECT_EQ(eval(c.body), c.expected) << c.body;
}

TEST(XslextTextElements, StylesheetErrors) {
    // Content and select exclude each other, but xsl:with-param children beside a select are fine,
    // as the "Sel %p" row of the table above shows. Of the plural forms, the multiple one is the
    // one that must be present. An element without a namespace is reported with the prefix
    // "unknown".
    const struct {
        std::string body;
        std::string report;
    } cases[] = {
        {"<qy:text select='('/>", "could not compile select expression"},
        {"<qy:text select='1'><b/></qy:text>", "select attribute not allowed"},
        {"<qy:text-plural><qy:text-zero>z</qy:text-zero></qy:text-plural>",
         "qy:text-multiple is absent"},
        {"<qy:text-plural><qy:text-multiple>a</qy:text-multiple>"
         "<qy:text-multiple>b</qy:text-multiple></qy:text-plural>",
         "duplicate qy:text-multiple"},
        {"<qy:text-plural><qy:text-multiple>a</qy:text-multiple>text</qy:text-plural>",
         "unexpected text node"},
        {"<qy:text-plural><qy:text-multiple>a</qy:text-multiple><b/></qy:text-plural>",
         "unexpected unknown:b"},
    };
    for (const auto& c : cases) {
        auto result = run(sheet(c.body));
        EXPECT_FALSE(result.ok) << c.body;
        EXPECT_TRUE(contains(result.errors, c.report)) << c.body << "\n" << result.errors;
    }
    // The content is nothing but %p and p is empty, so no text is left after substitution. Only
    // the report is checked here, not whether the transformation counts as failed.
    auto result = run(sheet("<qy:text>%p<xsl:with-param name='p' select=\"''\"/></qy:text>"));
    EXPECT_TRUE(contains(result.errors, "invalid format syntax")) << result.errors;
}
