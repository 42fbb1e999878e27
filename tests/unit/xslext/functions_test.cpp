// The panel's request-free extension functions, each family a table of
// cases run through a real transformation: strings, Base64, addresses,
// times, utilities. Cases named "mended" are the inputs that showed a fault.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "KXLCore/KXLBase64.h"
#include "KXLMessage/KXLMessage.h"
#include "support/test_support.h"
#include "support/linear_time.h"
#include "xslext/xslt_run_support.h"

using xslt_test::eval;
using xslt_test::run;
using xslt_test::sheet;

namespace {

// The body is stylesheet source, so markup characters in it need XML escaping, while expected is
// plain text as it leaves the transformation.
struct Case {
    std::string body;      // the root template's body
    std::string expected;  // the text output
};

// <xsl:value-of select="expression"/>
std::string value(const std::string& expression) {
    // The expression lands inside a double-quoted attribute. A double quote in it must be written
    // &quot; and a less-than sign &lt;, or the stylesheet would not parse.
    return "<xsl:value-of select=\"" + expression + "\"/>";
}

// Every row is a transformation of its own, so rows cannot pass values to each other. A failed row
// does not stop the loop, and its body is printed to identify it.
void run_table(const std::vector<Case>& cases, const std::string& xml = "<r/>") {
    for (const Case& c : cases) EXPECT_EQ(eval(c.body, xml), c.expected) << c.body;
}

// Text as the content of an XML element.
std::string escaped(const std::string& text) {
    // Works character by character, so the ampersands it inserts are not escaped again: "<b&"
    // becomes "&lt;b&amp;". Quotes stay as they are, which suits element content but not attribute
    // values.
    std::string out;
    for (char c : text) {
        if (c == '<')
            out += "&lt;";
        else if (c == '&')
            out += "&amp;";
        else
            out += c;
    }
    return out;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The expression fails the transformation with a report holding `report`.
void expect_failure(const std::string& body, const std::string& report) {
    // Both halves matter: the run has to fail, and for the stated reason. The report is searched
    // as a part of the errors, so other messages around it do not disturb the check.
    auto result = run(sheet(body));
    EXPECT_FALSE(result.ok) << body << " gave " << result.output;
    EXPECT_TRUE(contains(result.errors, report)) << body << "\n" << result.errors;
}

// The transformation goes on with `output`, after an alert holding `alert`.
void expect_alert(const std::string& body, const std::string& output, const std::string& alert) {
    // The counterpart of expect_failure: the run must succeed and give exactly this output even
    // though something was reported.
    auto result = run(sheet(body));
    EXPECT_TRUE(result.ok) << body << "\n" << result.errors;
    EXPECT_EQ(result.output, output) << body;
    EXPECT_TRUE(contains(result.errors, alert)) << body << "\n" << result.errors;
}

// Keeps an unset TZ (no value) apart from one set to the empty string, which mean different things
// to the C library. The text is copied because a later setenv may invalidate the pointer from
// getenv.
std::optional<std::string> tz() {
    const char* value = std::getenv("TZ");
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Only the opening half of the loop; tokens() adds the arguments and closes it. The brackets
// around each token make empty ones visible, so 'a,,b' reads [a][][b].
const std::string each_token = "<xsl:for-each select=\"qy:split(";
std::string tokens(const std::string& args) {
    return each_token + args + ")\">[<xsl:value-of select='.'/>]</xsl:for-each>";
}

}  // namespace

TEST(XslextStrings, Table) {
    // Entities pass through the XML parser before the function sees them: '&amp;amp;lt;' arrives
    // as "&amp;lt;" and is unescaped once to "&lt;", not on to "<". 'straße' grows from six
    // letters to seven in upper case. The permission numbers are decimal file modes: 16877 is
    // octal 40755, a directory with rwxr-xr-x. 3072 is octal 6000, set-user and set-group bits
    // without execute permission, hence the capital S.
    run_table({
        {value("qy:lc('ÀBC Ünï')"), "àbc ünï"},
        {value("qy:uc('straße')"), "STRASSE"},
        {value("string-length(qy:uc('straße'))"), "7"},
        {value("qy:uc('ǆ')"), "Ǆ"},
        {value("qy:escape-bytes('YQ==')"), "\\61"},
        {value("qy:escape-bytes('AP8=')"), "\\00\\ff"},
        {value("qy:escape('a b')"), "a+b"},
        {value("qy:escape('a/b')"), "a%2fb"},
        {value("qy:escape('é')"), "%c3%a9"},
        {value("qy:title('')"), ""},
        {value("qy:title('abc def')"), "Abc def"},
        {value("qy:title('éa')"), "éa"},
        {value("qy:html-escape(&quot;a&lt;b&amp;'c'&quot;)"), "a&lt;b&amp;'c'"},
        {value("qy:html-escape(&quot;a&lt;b&amp;'c'&quot;, 'escape-quote')"), "a<b&\\'c\\'"},
        {value("qy:html-escape('x&quot;y\\z', 'escape-all')"), "x\\\"y\\\\z"},
        {value("qy:html-escape('&lt;&amp;&gt;', 'escape-all,no-escape-amp')"), "&lt;&&gt;"},
        {value("qy:html-unescape('&amp;amp;lt;')"), "&lt;"},
        {value("qy:html-unescape(&quot;a\\'b&quot;, 'unescape-all')"), "a'b"},
        {value("qy:html-unescape('&amp;apos;&amp;quot;', 'unescape-quotes')"), "'\""},
        {value("qy:html-unescape('&amp;apos;')"), "&apos;"},
        {value("qy:html-unescape('a\\\\b\\c', 'unescape-backslash')"), "a\\bc"},
        {value("qy:html-unescape('&amp;x; &amp;lt', 'unescape-all')"), "&x; &lt"},
        {value("qy:sql-escape(&quot;it's 'x'&quot;)"), "it''s ''x''"},
        {value("qy:size-of('é')"), "2"},
        {value("qy:size-of('')"), "0"},
        {tokens("'a,,b', ','"), "[a][][b]"},
        {tokens("',a,', ','"), "[][a][]"},
        {tokens("'', ','"), "[]"},
        {tokens("'a::b', '::'"), "[a][b]"},
        {tokens("'a&amp;lt;b', ','"), "[a&lt;b]"},
        {"<xsl:for-each select=\"qy:split('abc', ',', 'x')\"><xsl:value-of select='name()'/>:"
         "<xsl:value-of select='.'/></xsl:for-each>",
         "x:abc"},
        {value("count(qy:split('a,b', ',')/..)"), "1"},
        {value("qy:permissions-str(16877)"), "drwxr-xr-x"},
        {value("qy:permissions-str(36845)"), "-rwsr-sr-t"},
        {value("qy:permissions-str(3072, '%u%g')"), "--S--S"},
        {value("qy:permissions-str(41471)"), "lrwxrwxrwx"},
        {value("qy:permissions-str(420, '[%o] 100%%')"), "[r--] 100%"},
        {value("qy:permissions-str(420, '%u%')"), "rw-"},
    });
}

TEST(XslextStrings, MendedSplitWithAnEmptySeparatorEnds) {
    // Used to loop for ever, adding an empty token each pass.
    EXPECT_EQ(eval(tokens("'abc', ''")), "[abc]");
    // An empty separator never matches, so the text stays whole. Empty text still gives one empty
    // token, the same as with a comma.
    EXPECT_EQ(eval(tokens("'', ''")), "[]");
}

TEST(XslextStrings, MendedSplitOfAMegabyteTakesLinearTime) {
    // Every token used to be added after a scan of all the tokens before
    // it: a 1 MB list of 350k tokens held the transformation for minutes.
    // The bound is loose on purpose: it tells linear from quadratic.
    const int count = (1 << 20) / 3;
    // 1048576 / 3 is 349525 entries of three bytes each. The last one reads "zz," and its trailing
    // comma adds an empty token, so the count is 349526. Asking for token 349525 must give "zz",
    // which checks the order as well as the number.
    std::string list;
    list.reserve(3 * count);
    for (int i = 0; i < count; ++i) list += i == count - 1 ? "zz," : "ab,";
    // Started after the list is built, so only the two transformations' worth of splitting and
    // reading is timed. The steady clock is not moved by changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(eval(value("count(qy:split(/r, ','))") + "|" +
                       value("qy:split(/r, ',')[" + std::to_string(count) + "]"),
                   "<r>" + list + "</r>"),
              std::to_string(count + 1) + "|zz");
    expect_linear_time_since(start);
}

TEST(XslextStrings, Failures) {
    // Failures at different depths: an unknown conversion letter, an unknown option, and a wrong
    // number of arguments. The bogus option gives two reports, one naming the option and one from
    // the function that gave up. escape-all is valid for html-escape but not for html-unescape, so
    // option names are not shared between the two.
    expect_failure(value("qy:permissions-str(420, '%q')"), "invalid format string %q");
    expect_failure(value("qy:html-escape('x', 'bogus')"), "invalid option: bogus");
    expect_failure(value("qy:html-escape('x', 'bogus')"), "invalid option(s)");
    expect_failure(value("qy:html-unescape('x', 'escape-all')"), "invalid option: escape-all");
    expect_failure(value("qy:lc()"), "qy:lc() : invalid number of args 0");
    expect_failure(value("qy:split('a')"), "qy:split() : invalid number of args 1");
    expect_failure(value("qy:escape('a', 'b')"), "qy:escape() : invalid number of args 2");
}

TEST(XslextBase64, Table) {
    // Taken from the encoder instead of being written out, so the two rows that use it agree with
    // whatever form it gives to no bytes.
    const std::string empty = KXL::Base64::encode(std::string());
    // boolean() is used for the strict rows because an empty node-set counts as false while the
    // non-empty string "ab" counts as true. That tells a refusal from a text, which printing the
    // value could not do as clearly.
    run_table({
        {value("qy:base64-encode('')"), empty},
        {value("qy:base64-decode('" + empty + "')"), ""},
        {value("qy:base64-encode('ab')"), "YWI="},
        {value("qy:base64-encode('é')"), "w6k="},
        {value("qy:base64-decode('YWI=')"), "ab"},
        // 61 00 62: the NUL is dropped; strict gives an empty node-set.
        {value("qy:base64-decode('YQBi')"), "ab"},
        {value("boolean(qy:base64-decode('YQBi', 1))"), "false"},
        {value("boolean(qy:base64-decode('YQBi', 0))"), "true"},
        // 61 C3 62: the malformed sequence ends the text, strict or not.
        {value("qy:base64-decode('YcNi')"), "a"},
        {value("qy:base64-decode('YcNi', 1)"), "a"},
        {value("qy:base64-decode('w6k=')"), "é"},
        // 61 EF BF BE (U+FFFE) 62: dropped.
        {value("qy:base64-decode('Ye+/vmI=')"), "ab"},
    });
}

TEST(XslextBase64, TextThatIsNotBase64FailsTheExpression) {
    // '!' is not in the Base64 alphabet. Unlike bytes that cannot be shown as text, which are
    // dropped or end the result, such input fails the whole run.
    auto result = run(sheet(value("qy:base64-decode('!!!')")));
    EXPECT_FALSE(result.ok);
}

TEST(XslextAddresses, Table) {
    run_table({
        {value("qy:ip2number('10.0.0.1')"), "167772161"},
        {value("qy:ip2number('10.1')"), "167772161"},
        {value("concat('[', qy:ip2number('255.255.255.255'), ']')"), "[]"},
        {value("boolean(qy:ip2number('nonsense'))"), "false"},
        {value("qy:ips2number('10.0.0.1, 10.0.0.2')"), "167772161"},
        {value("qy:ips2number('10.0.0.3\t10.0.0.2')"), "167772163"},
        {value("qy:number2ip(3232235777)"), "192.168.1.1"},
        {value("qy:number2ip(0)"), "0.0.0.0"},
        {value("qy:number2ip(4294967296 + 5)"), "0.0.0.5"},
        {value("qy:validate-netmask('255.255.255.0')"), "true"},
        {value("qy:validate-netmask('255.0.255.0')"), "false"},
        {value("qy:validate-netmask('0.0.0.0')"), "true"},
        {value("qy:validate-netmask('255.255.255.254')"), "true"},
        {value("qy:validate-location('no-such-host.invalid', '127.0.0.1')"), "127.0.0.1"},
        {value("qy:validate-location('127.0.0.1', 'localhost')"), "127.0.0.1"},
        {value("qy:validate-location('a.invalid', 'b.invalid')"), "b.invalid"},
    });
}

TEST(XslextAddresses, Failures) {
    expect_failure(value("qy:validate-netmask('x')"),
                   "qy:validate-netmask() : invalid netmask format x");
    expect_failure(value("qy:validate-netmask('255.255.255.255')"),
                   "invalid netmask format 255.255.255.255");
    expect_failure(value("qy:validate-location('a')"), "invalid number of args 1");
}

class XslextTimes : public ::testing::Test {
protected:
    // The old zone must be read before it is replaced. A fixed zone makes results for times
    // without one predictable on any machine, and one away from UTC shows when the local zone is
    // used.
    void SetUp() override {
        m_saved = tz();
        ::setenv("TZ", "Europe/Berlin", 1);
    }
    // Runs even after a failed assertion, so a zone changed inside a test does not leak out. A
    // variable that was unset before is removed again, not set to an empty text.
    void TearDown() override {
        if (m_saved)
            ::setenv("TZ", m_saved->c_str(), 1);
        else
            ::unsetenv("TZ");
    }

    // Each row leaves TZ as it found it.
    void run_rows(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            EXPECT_EQ(eval(c.body), c.expected) << c.body;
            // Checked after each row, so a function that leaves another zone behind is caught at
            // its own row instead of upsetting the ones after it.
            EXPECT_EQ(tz(), std::optional<std::string>("Europe/Berlin")) << c.body;
        }
    }

    // Holds no value if TZ was not set before the test.
    std::optional<std::string> m_saved;
};

TEST_F(XslextTimes, Table) {
    // An offset is subtracted to reach UTC: 07:06:07+02:00 is 05:06:07Z, and 00:06:07-05:30 is
    // 05:36:07Z. Midnight in Kolkata falls on the evening before in UTC. 'GMT+05:00' follows the
    // POSIX sign, where plus means west, so its local time is five hours behind and is printed
    // with -05:00. Unreadable input to kxatime2utime gives -1, which is also the number of the
    // second before 1970.
    run_rows({
        {value("qy:time2kxatime('2010-03-04T05:06:07Z')"), "2010-03-04T05:06:07Z"},
        {value("qy:time2kxatime('2010-03-04T07:06:07+02:00')"), "2010-03-04T05:06:07Z"},
        {value("qy:time2kxatime('2010-03-04T00:06:07-05:30')"), "2010-03-04T05:36:07Z"},
        // Without a zone: the process's zone (Berlin, UTC+1 in March).
        {value("qy:time2kxatime('2010-03-04')"), "2010-03-03T23:00:00Z"},
        {value("qy:time2kxatime('2010-03-04T12:00:00')"), "2010-03-04T11:00:00Z"},
        {value("qy:time2kxatime('2010-03-04', 'Asia/Kolkata')"), "2010-03-03T18:30:00Z"},
        {value("qy:time2kxatime('2010-03-04T12:00:00', 'UTC')"), "2010-03-04T12:00:00Z"},
        {value("qy:kxatime2time('2010-03-04T05:06:07Z', 'Asia/Kolkata')"),
         "2010-03-04T10:36:07+05:30"},
        {value("qy:kxatime2time('2010-03-04T05:06:07Z', 'UTC')"), "2010-03-04T05:06:07Z"},
        {value("qy:kxatime2time('2010-03-04T05:06:07Z', 'GMT+05:00')"),
         "2010-03-04T00:06:07-05:00"},
        {value("qy:kxatime2time('2010-03-04T05:06:07Z')"), "2010-03-04T06:06:07+01:00"},
        {value("qy:kxatime2utime('2010-03-04T05:06:07Z')"), "1267679167"},
        {value("qy:kxatime2utime('garbage')"), "-1"},
        {value("qy:utime2kxatime('0')"), "1970-01-01T00:00:00Z"},
        {value("qy:utime2kxatime('1267679167')"), "2010-03-04T05:06:07Z"},
        {value("qy:strftime(0, '%Y', 'UTC')"), "1970"},
        {value("qy:strftime(0, '%H:%M', 'Asia/Kolkata')"), "05:30"},
        {value("qy:strftime(0, '%H')"), "01"},
        // mended: times past 2038 stay 64-bit.
        {value("qy:strftime(4102444800, '%Y-%m-%d', 'UTC')"), "2100-01-01"},
    });
}

TEST_F(XslextTimes, UnreadableTimesAlertAndGoOn) {
    // A date needs all three parts, and a time needs more than its hour. A text with a time but no
    // date is reported as an invalid value, not an invalid format. In all four cases the function
    // yields empty text and the run goes on.
    expect_alert(value("qy:time2kxatime('2010-03')"), "", "invalid time format 2010-03");
    expect_alert(value("qy:time2kxatime('')"), "", "invalid time format ");
    expect_alert(value("qy:time2kxatime('T10:00:00Z')"), "", "invalid time value T10:00:00Z");
    expect_alert(value("qy:time2kxatime('2010-03-04T10')"), "",
                 "invalid time format 2010-03-04T10");
    EXPECT_EQ(tz(), std::optional<std::string>("Europe/Berlin"));
}

// An offset needs hours and minutes after its one sign. The inputs are a sign with nothing behind
// it, hours alone, a second sign, and an hour past the end of the day. The report repeats the full
// input, not just the bad offset.
TEST_F(XslextTimes, MendedBareSignIsAnInvalidFormat) {
    // A lone "+" or "-" used to leave the zone to chance.
    for (const char* text :
         {"2010-03-04T05:06:07+", "2010-03-04T05:06:07-", "2010-03-04T05:06:07+05",
          "2010-03-04T05:06:07+-5:00", "2010-03-04T05:06:07+25:00"})
        expect_alert(value(std::string("qy:time2kxatime('") + text + "')"), "",
                     std::string("invalid time format ") + text);
}

TEST_F(XslextTimes, MendedZonesMustBeZoneNames) {
    // A file path in TZ made the C library read any file; a FIFO there
    // blocked the worker.
    test_support::TempDir dir("xslext-tz");
    const std::string fifo = dir.file("fifo");
    // Opening a FIFO for reading waits until somebody writes to it. If the name ever got as far as
    // being opened as a zone file, the test would hang here instead of passing by luck.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The list covers an absolute path, a relative path that climbs, the leading colon that the C
    // library skips before a file name, a path that starts like a real zone, and a well-formed
    // name for which no zone exists.
    for (const std::string& zone :
         {fifo, std::string("/etc/passwd"), std::string("../../../etc/passwd"),
          std::string(":") + fifo, std::string("Europe/../../etc/passwd"),
          std::string("No/Such_Zone")}) {
        expect_failure(value("qy:strftime(0, '%Y', '" + zone + "')"), "invalid time zone " + zone);
        expect_failure(value("qy:kxatime2time('2010-03-04T05:06:07Z', '" + zone + "')"),
                       "invalid time zone " + zone);
        // Of the four functions this one reports the bad zone as an alert and returns empty text;
        // the other three fail the transformation.
        expect_alert(value("qy:time2kxatime('2010-03-04', '" + zone + "')"), "",
                     "invalid time zone " + zone);
        expect_failure(value("qy:set-timezone('" + zone + "')"), "invalid time zone " + zone);
        // Looked at after all four calls, so a refused zone is seen to leave the old one in force,
        // also when set-timezone was the caller.
        EXPECT_EQ(tz(), std::optional<std::string>("Europe/Berlin")) << zone;
    }
}

TEST_F(XslextTimes, SetTimezoneKeepsItsZone) {
    // The call itself prints nothing. The strftime after it names no zone and shows the epoch as
    // 05:30, so the new zone is already in use within the same run.
    EXPECT_EQ(eval(value("qy:set-timezone('Asia/Kolkata')") + value("qy:strftime(0, '%H:%M')")),
              "05:30");
    // Unlike the zone arguments of the other functions, this setting outlives its transformation,
    // because it is the TZ variable of the process.
    EXPECT_EQ(tz(), std::optional<std::string>("Asia/Kolkata"));
    EXPECT_EQ(eval(value("qy:set-timezone('GMT-02:00')")), "");
    EXPECT_EQ(tz(), std::optional<std::string>("GMT-02:00"));
    EXPECT_EQ(eval(value("qy:set-timezone('')")), "");
    // An empty name removes the variable, which is different from leaving it set to an empty text.
    // TearDown then puts back the zone from before the test.
    EXPECT_EQ(tz(), std::nullopt);
}

TEST(XslextUtilities, Table) {
    // The markup is escaped, so the input document holds it as plain text and it only becomes
    // elements when node-set parses it. The third sample has a default namespace, and the last is
    // not XML at all.
    const std::string doc = "<r><t>" + escaped("<a><b>x</b></a>") + "</t><e>" + escaped("<a/>") +
                            "</e><n>" + escaped("<a xmlns='urn:x'><b>t</b><c><d>u</d></c></a>") +
                            "</n><bad>not xml</bad></r>";
    // The result is a document node: it has no parent, so the count of its parents differs from
    // its own. A lone empty element and text that is not XML both give an empty set without
    // failing. In the namespaced sample /a/b finds nothing until true() drops the namespaces. Bit
    // operations give unsigned 32-bit results, so -1 xor 1 is 4294967294 and NaN counts as
    // 2147483648; format-number keeps such values in plain digits.
    run_table(
        {
            {value("name(qy:node-set(/r/t)/*)"), "a"},
            {value("count(qy:node-set(/r/t)/a/b)"), "1"},
            {value("count(qy:node-set(/r/t)) = count(qy:node-set(/r/t)/..)"), "false"},
            {value("count(qy:node-set(/r/e))"), "0"},
            {value("count(qy:node-set(/r/bad))"), "0"},
            {value("count(qy:node-set(/r/n)/a/b)"), "0"},
            {value("qy:node-set(/r/n, true())/a/b"), "t"},
            {value("qy:node-set(/r/n, true())/a/c/d"), "u"},
            {value("qy:if(false(), 1, 'x')"), "x"},
            {value("name(qy:if(1, /*, 0))"), "r"},
            {value("qy:if('', 1, 2)"), "2"},
            {value("format-number(qy:bitwise-not(0), '0')"), "4294967295"},
            {value("qy:bitwise-and(6, 3)"), "2"},
            {value("qy:bitwise-and(7, 6, 3)"), "2"},
            {value("qy:bitwise-or(1, 2, 4)"), "7"},
            {value("format-number(qy:bitwise-xor(-1, 1), '0')"), "4294967294"},
            {value("format-number(qy:bitwise-or(0 div 0, 0), '0')"), "2147483648"},
        },
        doc);
}

TEST(XslextUtilities, MendedNodeSetReadsNoEntitiesAndNoDTD) {
    // Entities were substituted from any file and DTDs fetched from the
    // network.
    test_support::TempDir dir("xslext-nodeset");
    // The file holds a known word, so its presence in the output would prove that the entity was
    // read from disk.
    const std::string secret = dir.file("secret.txt");
    std::FILE* f = std::fopen(secret.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("leaked", f);
    std::fclose(f);
    // Escaped before it goes into the input, so the parser of the outer document sees only text.
    // The DOCTYPE takes effect, if at all, in the parse done by node-set.
    const std::string text =
        "<!DOCTYPE a [<!ENTITY e SYSTEM 'file://" + secret + "'>]><a><b>[&e;]</b></a>";
    auto result = run(sheet(value("qy:node-set(/r/t)/a/b")), "<r><t>" + escaped(text) + "</t></r>");
    // The unexpanded entity does not spoil the parse: the run succeeds. Only the absence of the
    // file's word is required, not the exact text around it.
    EXPECT_TRUE(result.ok) << result.errors;
    EXPECT_FALSE(contains(result.output, "leaked")) << result.output;
    const std::string dtd = "<!DOCTYPE a SYSTEM 'http://127.0.0.1:9/x.dtd'><a><b>y</b></a>";
    result = run(sheet(value("qy:node-set(/r/t)/a/b")), "<r><t>" + escaped(dtd) + "</t></r>");
    EXPECT_TRUE(result.ok) << result.errors;
    // The content is still read although the DTD it names is not, so an external DTD neither
    // blocks the parse nor empties the result.
    EXPECT_EQ(result.output, "y");
}

TEST(XslextUtilities, Failures) {
    // The limits differ: bitwise-and needs at least two arguments, though the table shows it takes
    // three, while bitwise-xor refuses a third. if needs all three, and backtrace takes none.
    expect_failure(value("qy:bitwise-and(1)"), "qy:bitwise-and() : invalid number of args 1");
    expect_failure(value("qy:bitwise-xor(1, 2, 3)"), "invalid number of args 3");
    expect_failure(value("qy:if(1, 2)"), "qy:if() : invalid number of args 2");
    expect_failure(value("qy:backtrace(1)"), "invalid number of args 1");
}

TEST(XslextUtilities, BacktraceListsInnermostFirst) {
    const std::string xsl =
        "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform' "
        "xmlns:qy='" XSL_NS_CP
        "'><xsl:output method='text'/>"
        "<xsl:template match='/'><xsl:call-template name='inner'/></xsl:template>"
        "<xsl:template name='inner'><xsl:value-of select='qy:backtrace()'/></xsl:template>"
        "</xsl:stylesheet>";
    auto result = run(xsl);
    ASSERT_TRUE(result.ok) << result.errors;
    // Position 0 proves the order and not just the presence: the template that made the call comes
    // first, and its caller follows further down.
    EXPECT_EQ(result.output.find("template name='inner'  (value-of at test.xsl:1)\n"), 0u)
        << result.output;
    EXPECT_TRUE(contains(result.output, "template match='/'  (call-template at test.xsl:1)\n"))
        << result.output;
}

TEST(XslextUtilities, DieStopsWhenItsTestHolds) {
    // With a false test the element acts as if it were not there, and its content does not reach
    // the output: "a" and "b" stand side by side.
    auto result = run(sheet("a<qy:die test='false()'>never</qy:die>b"));
    EXPECT_TRUE(result.ok) << result.errors;
    EXPECT_EQ(result.output, "ab");
    // Two ways to stop: a test that holds, here a node-set that is not empty, and no test at all.
    // The content may itself contain instructions.
    for (const std::string& die :
         {std::string("<qy:die test='/r'>gone <xsl:value-of select='name(/*)'/></qy:die>"),
          std::string("<qy:die>gone</qy:die>")}) {
        result = run(sheet("a" + die + "b"));
        EXPECT_FALSE(result.ok) << die;
        EXPECT_TRUE(contains(result.errors, "qy:die : XSL transformation stops")) << result.errors;
    }
    // The test sees the element's namespaces.
    result = run(sheet("<qy:die test=\"qy:bitwise-and(1, 1) = 0\"/>ok"));
    // The expression calls a function through the qy prefix, so it only works if the prefix is
    // resolved. 1 and 1 is 1, the comparison with 0 is false, and the run goes on to print "ok".
    EXPECT_TRUE(result.ok) << result.errors;
    EXPECT_EQ(result.output, "ok");
}

TEST(XslextUtilities, DieWithABadTestFailsTheStylesheet) {
    // '1 +' lacks its right-hand side. The broken test must not be taken for false, which would
    // let the stylesheet run on past its own stop; the report quotes the expression so that it can
    // be found.
    auto result = run(sheet("<qy:die test='1 +'/>"));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(contains(result.errors, "could not compile test expression '1 +'"))
        << result.errors;
}
