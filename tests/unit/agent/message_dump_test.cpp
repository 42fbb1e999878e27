// Message dumps never show passwords, tickets or tokens: each secret value is
// replaced by "***" while the element or attribute stays visible.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>

#include "KXAXML/KXAXML.h"
#include "KXLCore/KXLBase64.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLVocabulary.h"
#include "agent/MessageDump.h"
#include "transform/XSLTOperator/XSLTOperator.h"
#include "web/AuthMethod.h"
#include "web/HttpRequest.h"

namespace {

// The out text is the complete expected result and is compared byte for byte, so a row fixes what
// stays as well as what is masked. The what text just names the row in a failure.
struct MaskCase {
    const char* what;
    const char* in;
    const char* out;
};

// Names match in either letter case and with a prefix, empty values stay empty, and a secret left
// open is masked to the end of the text. A query value may contain a ';':
// LoginPass=abc;TAIL&amp;x=1 becomes LoginPass=***&amp;x=1, while the "; " between cookies does
// end a value. Bare tickets in a URL fragment become eight hexadecimal digits instead of "***". An
// item value is masked by its item's name, and an overlong name counts as secret.
const MaskCase kMaskCases[] = {
    {"element content", "<a><password>s3cret</password></a>", "<a><password>***</password></a>"},
    {"name case and prefix", "<x:Password>pw</x:Password><PASSWD>pw</PASSWD>",
     "<x:Password>***</x:Password><PASSWD>***</PASSWD>"},
    {"element with attributes", "<password type=\"b64\">cHc=</password>",
     "<password type=\"b64\">***</password>"},
    {"nested children", "<token><sid>S-1-5</sid><sid>S-1-9</sid></token><b/>",
     "<token>***</token><b/>"},
    {"nested same name", "<ticket><ticket>a</ticket>b</ticket><c>keep</c>",
     "<ticket>***</ticket><c>keep</c>"},
    {"empty and self-closing stay", "<password></password><password/><token />",
     "<password></password><password/><token />"},
    {"attributes", "<packet id=\"7\" session=\"S1\" session_id='T2' origin=\"webclient1\"/>",
     "<packet id=\"7\" session=\"***\" session_id='***' origin=\"webclient1\"/>"},
    {"attribute with spaces", "<l ticket = \"abc\" ok=\"1\">t</l>",
     "<l ticket = \"***\" ok=\"1\">t</l>"},
    {"secret item value",
     "<post><item><name>LoginUser</name><value>bob</value></item>"
     "<item><name>LoginPass</name><value>pw&amp;1</value></item></post>",
     "<post><item><name>LoginUser</name><value>bob</value></item>"
     "<item><name>LoginPass</name><value>***</value></item></post>"},
    {"item value after white space",
     "<item>\n <name> kxcpSession </name>\n <value>T</value>\n</item><value>v</value>",
     "<item>\n <name> kxcpSession </name>\n <value>***</value>\n</item><value>v</value>"},
    {"item name alone masks nothing else", "<item><name>LoginTicket</name></item><value>v</value>",
     "<item><name>LoginTicket</name></item><value>v</value>"},
    {"query string in text", "<value>/cp?a=1&amp;LoginTicket=abc.def&amp;b=2</value>",
     "<value>/cp?a=1&amp;LoginTicket=***&amp;b=2</value>"},
    {"cookie header", "<v>lang=en; kxcpSession=T42; x=y</v>",
     "<v>lang=en; kxcpSession=***; x=y</v>"},
    {"every key holding a secret word", "<v>mypassword=1 client_Secret=2 csrftoken=3 pos=4</v>",
     "<v>mypassword=*** client_Secret=*** csrftoken=*** pos=4</v>"},
    {"URL-escaped keys", "<v>/cp?Login%54icket=T&amp;kxcp%53ession=S&amp;Login%50ass=P&amp;a=1</v>",
     "<v>/cp?Login%54icket=***&amp;kxcp%53ession=***&amp;Login%50ass=***&amp;a=1</v>"},
    {"ticket parameters", "<v>sid=T1&amp;t=T2&amp;access_token=T3&amp;st=4</v>",
     "<v>sid=***&amp;t=***&amp;access_token=***&amp;st=4</v>"},
    {"items named like a secret",
     "<item><name>user_password</name><value>a</value></item>"
     "<item><name>Login%20Pass</name><value>b</value></item>"
     "<item><name>sid</name><value>c</value></item>",
     "<item><name>user_password</name><value>***</value></item>"
     "<item><name>Login%20Pass</name><value>***</value></item>"
     "<item><name>sid</name><value>***</value></item>"},
    {"CDATA inside secret", "<password><![CDATA[</password>]]></password><k/>",
     "<password>***</password><k/>"},
    {"comment and declaration copied", "<?xml version=\"1.0\"?><!-- <password>x</password> --><a/>",
     "<?xml version=\"1.0\"?><!-- <password>x</password> --><a/>"},
    {"unterminated secret", "<a><password>leak", "<a><password>***"},
    {"unterminated attribute", "<a token=\"leak", "<a token=\"***"},
    {"lone angle bracket", "a < b <", "a < b <"},
    {"single-sign-on response",
     "<sso_login><sso_response>PFJlc3BvbnNlLz4=</sso_response><sp_entity_id>https://sp"
     "</sp_entity_id></sso_login>",
     "<sso_login><sso_response>***</sso_response><sp_entity_id>https://sp"
     "</sp_entity_id></sso_login>"},
    {"ticket ID in a query string", "<v>/cp/page?ticketid=a1b2&amp;x=1</v>",
     "<v>/cp/page?ticketid=***&amp;x=1</v>"},
    {"no secrets", "<packet><data><x y=\"z\">text</x></data></packet>",
     "<packet><data><x y=\"z\">text</x></data></packet>"},  // headers as the front end passes them:
                                                            // masked by what they carry
    {"proxy authorization header",
     "<param><name>HTTP_PROXY_AUTHORIZATION</name><value>Basic dXNlcjpwdw==</value></param>",
     "<param><name>HTTP_PROXY_AUTHORIZATION</name><value>***</value></param>"},
    {"authorization header",
     "<param><name>HTTP_AUTHORIZATION</name><value>Bearer eyJ0</value></param>",
     "<param><name>HTTP_AUTHORIZATION</name><value>***</value></param>"},
    {"cookie header, any cookie names",
     "<param><name>HTTP_COOKIE</name><value>lang=en; PHPSESSID=c0</value></param>",
     "<param><name>HTTP_COOKIE</name><value>***</value></param>"},
    {"cookies of a request, any names",
     "<cookies><param><name>PHPSESSID</name><value>c0</value></param></cookies>",
     "<cookies><param><name>PHPSESSID</name><value>***</value></param></cookies>"},
    {"set-cookie of an answer",
     "<param><name>Set-Cookie</name><value>id=c0; Path=/</value></param>",
     "<param><name>Set-Cookie</name><value>***</value></param>"},
    {"credential headers as header lines",
     "<v>HTTP_HOST: x\nHTTP_PROXY_AUTHORIZATION: Basic dXNlcjpwdw==\nCookie: a=1\n</v>",
     "<v>HTTP_HOST: x\nHTTP_PROXY_AUTHORIZATION: ***\nCookie: ***\n</v>"},
    {"a ';' inside a secret value", "<v>/cp/?LoginPass=abc;TAIL&amp;x=1</v>",
     "<v>/cp/?LoginPass=***&amp;x=1</v>"},
    {"a ';' written as a reference", "<v>LoginPass=abc&#59;TAIL x</v>", "<v>LoginPass=*** x</v>"},
    {"bare ticket in a URL's fragment", "<v>/cp/?a=1#TKT-1 /cp/#TKT-2&amp;x=1</v>",
     "<v>/cp/?a=1#6f88eac4 /cp/#83d24ded&amp;x=1</v>"},
    {"bare ticket in an escaped URL's fragment", "<v>next=%2Fcp%2F%23TKT-3</v>",
     "<v>next=%2Fcp%2F%23c3119ece</v>"},
    {"anchors and colours are no fragments", "<a href=\"#top\" style=\"color:#fff\">#1</a>",
     "<a href=\"#top\" style=\"color:#fff\">#1</a>"},
    {"nested names read once",
     "<p><name><name><name>Login<b>Pass</b></name></name></name><value>pw</value></p>",
     "<p><name><name><name>Login<b>Pass</b></name></name></name><value>***</value></p>"},
    {"nested plain names", "<p><name><name>lang</name></name><value>en</value></p>",
     "<p><name><name>lang</name></name><value>en</value></p>"},
    {"name around a secret element",
     "<p><name>s<password>x</password>id</name><value>v</value></p>",
     "<p><name>s<password>***</password>id</name><value>***</value></p>"},
    {"name too long for a parameter",
     "<p><name>"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaa</name><value>v</value></p>",
     "<p><name>"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaa</name><value>***</value></p>"},
};

// Each row runs as a test of its own, so a failing row does not hide the others.
class MessageDumpMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MessageDumpMask, MasksValueKeepsStructure) {
    const MaskCase& c = GetParam();
    EXPECT_EQ(mask_secrets(c.in), c.out) << c.what;
}

INSTANTIATE_TEST_SUITE_P(MessageDumpCases, MessageDumpMask, ::testing::ValuesIn(kMaskCases));

// Names nested deep are read in one pass over the text (each depth read
// again would cost depth times size: minutes here).
TEST(MessageDump, DeeplyNestedNamesAreReadOnce) {
    // The tags around the name take 13 characters a level, 260000 in all. Reading the inner text
    // again at each level would mean about 2.6 thousand million characters, so a loss of the
    // single pass shows as a very slow test.
    constexpr int kDepth = 20000;
    std::string open;
    std::string close;
    // Both strings grow by one tag in each round, which keeps the nesting balanced.
    for (int i = 0; i < kDepth; ++i) {
        open += "<name>";
        close += "</name>";
    }
    // The name at the innermost level decides about the value. The second call, with a plain name
    // at the same depth, shows that depth alone does not cause masking.
    EXPECT_EQ(mask_secrets("<p>" + open + "LoginPass" + close + "<value>pw</value></p>"),
              "<p>" + open + "LoginPass" + close + "<value>***</value></p>");
    EXPECT_EQ(mask_secrets("<p>" + open + "lang" + close + "<value>en</value></p>"),
              "<p>" + open + "lang" + close + "<value>en</value></p>");
}

// --- name/value items in every form the daemon reads -------------------------------

// How the children of an item stand; {N} is the name element, {V} the value.
const struct ItemOrder {
    const char* what;
    // The orders with the value in front are the hard ones: when the value is reached, the name
    // that decides about it has not been read yet.
    const char* item;
} kItemOrders[] = {
    {"name first", "<param>{N}{V}</param>"},
    {"value first", "<param>{V}{N}</param>"},
    {"value, other, name", "<param>{V}<note>n</note>{N}</param>"},
    {"lines between", "<param>\n  {V}\n  {N}\n</param>"},
};

// How a name is written; {S} is the name, {S1} and {S2} its two halves,
// {R} the name in character references, {F} the name with its first letter
// a hexadecimal one.
const struct NameForm {
    const char* what;
    // Apart from the white space in one of them, the forms have the same string value for an XML
    // parser, so a mask that looks for the literal name in the text would miss several of them.
    const char* name;
} kNameForms[] = {
    {"plain", "<name>{S}</name>"},
    {"CDATA", "<name><![CDATA[{S}]]></name>"},
    {"CDATA in halves", "<name><![CDATA[{S1}]]><![CDATA[{S2}]]></name>"},
    {"comment before", "<name><!-- c -->{S}</name>"},
    {"comment after", "<name>{S}<!-- c --></name>"},
    {"split by a comment", "<name>{S1}<!-- c -->{S2}</name>"},
    {"instruction before", "<name><?pi x?>{S}</name>"},
    {"character references", "<name>{R}</name>"},
    {"first letter a reference", "<name>{F}</name>"},
    {"white space around", "<name> {S}\n</name>"},
    {"with an attribute", "<name xml:lang=\"en\">{S}</name>"},
};

// The sections a secret item travels in and the daemon's reading of it.
const struct SecretItem {
    const char* name;
    // The section is used as the element name around the item, in the start tag and in the end
    // tag, and selects the part of the request that the item belongs to.
    const char* section;
} kSecretItems[] = {
    {"LoginTicket", "get"},
    {"LoginPass", "post"},
    {"kxcpSession", "cookies"},
};

// Replaces each occurrence of the mark. The mark must not be empty, since an empty one is found at
// every position and the loop would not end.
std::string replaced(std::string text, const std::string& mark, const std::string& with) {
    // The search resumes behind the inserted text, so a replacement that itself contains the mark
    // is not expanded again.
    for (size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + with.size()))
        text.replace(at, mark.size(), with);
    return text;
}

// Fills a name form. The marks include their closing brace, so {S} does not match the beginning of
// {S1} and the order of the replacements does not matter.
std::string name_element(const NameForm& form, const std::string& name) {
    std::string references;
    // Writes each character as a decimal reference, for example 'L' as &#76;. The names have to be
    // plain ASCII, because a negative char would give an invalid reference.
    for (char c : name) references += "&#" + std::to_string(static_cast<int>(c)) + ";";
    // The hexadecimal form of one ASCII letter, such as &#x4C; for 'L', takes six characters and
    // the closing NUL, which fits into eight bytes.
    char first[8];
    std::snprintf(first, sizeof first, "&#x%X;", static_cast<unsigned>(name[0]));
    // The name is cut after its fifth character: LoginPass gives "Login" and "Pass", kxcpSession
    // gives "kxcpS" and "ession". A name shorter than five characters would make substr(5) throw.
    std::string text = replaced(form.name, "{S1}", name.substr(0, 5));
    text = replaced(text, "{S2}", name.substr(5));
    text = replaced(text, "{R}", references);
    text = replaced(text, "{F}", first + name.substr(1));
    return replaced(text, "{S}", name);
}

std::string item_text(const ItemOrder& order, const std::string& name, const std::string& value) {
    // Just the name's form varies; the value always stands in a plain value element, which is what
    // the later search for "<value>***</value>" relies on.
    return replaced(replaced(order.item, "{N}", name), "{V}", "<value>" + value + "</value>");
}

class MessageDumpItems
    : public ::testing::TestWithParam<std::tuple<ItemOrder, NameForm, SecretItem>> {};

// Whatever the order of an item's children and however its name is
// written, a value the daemon takes for a secret (or a stylesheet would,
// by the name's string value) shows in no dump: neither the packet as it
// came (agent.log) nor the tree as the transformation dumps it.
TEST_P(MessageDumpItems, SecretValueIsMaskedHoweverTheNameIsWritten) {
    const auto& [order, form, secret] = GetParam();
    // The text has no characters that XML would escape and occurs nowhere else in the packet, so
    // finding it in a dump can only mean that the item's value got through.
    const std::string value = "SECRET-7d41-0001";
    const std::string item = item_text(order, name_element(form, secret.name), value);
    // A whole packet is built, so that the same text can be given to the daemon's own reader and
    // to the mask. The item under test is placed in the section named by the secret.
    const std::string text =
        "<packet version=\"4.5.0\" id=\"r1\" target=\"webcp\"><data><webcp><http_request><env>"
        "<param><name>REQUEST_METHOD</name><value>POST</value></param>"
        "<param><name>REQUEST_URI</name><value>/cp/</value></param>"
        "<param><name>REMOTE_ADDR</name><value>10.0.0.7</value></param>"
        "<param><name>SERVER_ADDR</name><value>10.0.0.1</value></param></env><" +
        std::string(secret.section) + ">" + item + "</" + secret.section +
        "><config/></http_request></webcp></data></packet>";

    KXAXML message;
    ASSERT_EQ(message.parse(text.c_str()), 0) << text;
    const KXL::KXLIteratorPtr it(message.newIterator());
    HttpRequest request;
    ASSERT_EQ(request.init(it.get()), 0) << text;
    // LoginPass is read into the password of the credentials, whereas LoginTicket and kxcpSession
    // both end up in m_loginTicket.
    const std::string& read = std::string(secret.name) == "LoginPass"
                                  ? request.m_credentials.m_password
                                  : request.m_loginTicket;
    // The daemon's own reading finds the value at least where the name is
    // written plainly, in either order.
    if (std::string(form.what) == "plain") {
        // For the other forms the test makes no claim about what the request reader finds; the
        // masking below has to hold either way.
        EXPECT_EQ(read, value) << text;
    }

    const std::string dump = mask_secrets(text);
    // The absence of the value alone would also be true of a dump that dropped the item, so the
    // next check asks for the value element with the mask in it.
    EXPECT_EQ(dump.find(value), std::string::npos) << dump;
    EXPECT_NE(dump.find("<value>***</value>"), std::string::npos) << dump;
    const std::string tree = dump_message(message);  // the tree, parsed above
    EXPECT_EQ(tree.find(value), std::string::npos) << tree;

    // The same item among the parameters of an xslt packet, its value in
    // Base64 as the operator reads it.
    const std::string encoded = KXL::Base64::encode(value);
    const std::string xslt =
        "<process>" + item_text(order, name_element(form, secret.name), encoded) + "</process>";
    const std::string xsltDump = mask_secrets(xslt);
    EXPECT_EQ(xsltDump.find(encoded), std::string::npos) << xsltDump;
}

// Four orders, eleven name forms and three secrets are combined into 132 tests.
INSTANTIATE_TEST_SUITE_P(Forms, MessageDumpItems,
                         ::testing::Combine(::testing::ValuesIn(kItemOrders),
                                            ::testing::ValuesIn(kNameForms),
                                            ::testing::ValuesIn(kSecretItems)));

// An item whose name is no secret keeps its value in every order, also
// beside a secret item and inside the value of one.
TEST(MessageDump, PlainItemsKeepTheirValues) {
    // A plain item next to a secret one keeps its value, so the name sid masks "b" but not the "a"
    // of its neighbour. An item nested in a secret value disappears with it into a single "***".
    // Empty values stay as written, both as <value></value> and as <value/>.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"<param><value>en</value><name>lang</name></param>",
         "<param><value>en</value><name>lang</name></param>"},
        {"<param><value><![CDATA[x]]></value><name><!-- c -->lang</name></param>",
         "<param><value><![CDATA[x]]></value><name><!-- c -->lang</name></param>"},
        {"<p><value>a</value><name>x</name></p><p><name>sid</name><value>b</value></p>",
         "<p><value>a</value><name>x</name></p><p><name>sid</name><value>***</value></p>"},
        {"<p><value><p><value>a</value><name>x</name></p></value><name>LoginPass</name></p>",
         "<p><value>***</value><name>LoginPass</name></p>"},
        {"<p><value></value><name>LoginPass</name><value/></p>",
         "<p><value></value><name>LoginPass</name><value/></p>"},
        // a name that does not parse on its own (an entity of a DTD) is a
        // secret's: its values are masked
        {"<p><value>a</value><name>&ent;</name></p>",
         "<p><value>***</value><name>&ent;</name></p>"},
        // an item left open at the end of the text is masked
        {"<p><name>lang</name><value>a", "<p><name>lang</name><value>***"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.in), c.out) << c.in;
}

// The records' form of a request URI: one table that the stand-in front
// end's tests read as well, so both mask by the same rule.
TEST(MessageDump, RequestUrisAreMaskedAsTheSharedTableSays) {
    // The directory comes from the build as a string literal and is joined to the file name by the
    // compiler, so the build has to define the macro.
    std::ifstream table(QORHB_TEST_DATA_DIR "/masked-urls.tsv");
    ASSERT_TRUE(table.is_open());
    int rows = 0;
    for (std::string line; std::getline(table, line);) {
        // Blank lines and lines that start with '#' are skipped, so a URI beginning with '#'
        // cannot be a row of the table.
        if (line.empty() || line[0] == '#')
            continue;
        // The first tab separates the input from the expected result; further tabs would belong to
        // the result. A line without a tab ends the test instead of being passed over.
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        EXPECT_EQ(mask_url(line.substr(0, tab)), line.substr(tab + 1)) << line;
        ++rows;
    }
    // A table that opens but holds no rows would otherwise pass without a single check.
    EXPECT_GT(rows, 0);
}

// Window keys are masked wherever a dump or a trace holds them, as a
// ticket is masked, so that records of one window still go together.
TEST(MessageDump, WindowKeysAreMaskedWhereverTheyStand) {
    const std::string guid = "1f0c2d3e-0000-4000-8000-00000000abcd";
    // The expected mask is taken from mask_ticket() itself, so the rows fix where a key is
    // recognised and how far it reaches, and leave the form of the mask to that function.
    const std::string masked = mask_ticket(guid);
    // The comma and the letters of "wnd" may be URL-escaped and in either case, as in %77nd%2C,
    // and the prefix is kept as it was written. Braces around a key are part of what is masked, so
    // they go into mask_ticket() too. In the last row no key follows the prefix, and the text
    // stays unchanged, including the lone '%'.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"<a href=\"/cp/wnd," + guid + "/list?x=1\">go</a>",
         "<a href=\"/cp/wnd," + masked + "/list?x=1\">go</a>"},
        {"http://panel/cp/wnd," + guid, "http://panel/cp/wnd," + masked},
        {"<value>&lt;kxcp&gt;&lt;session_unique_key&gt;/wnd," + guid +
             "&lt;/session_unique_key&gt;&lt;/kxcp&gt;</value>",
         "<value>&lt;kxcp&gt;&lt;session_unique_key&gt;/wnd," + masked +
             "&lt;/session_unique_key&gt;&lt;/kxcp&gt;</value>"},
        {"<v>back=%2Fcp%2Fwnd%2C" + guid + "%2Flist</v>",
         "<v>back=%2Fcp%2Fwnd%2C" + masked + "%2Flist</v>"},
        {"<![CDATA[/wnd," + guid + "]]>", "<![CDATA[/wnd," + masked + "]]>"},
        {"<v>/cp/wnd,{" + guid + "}/a /wnd," + guid + "</v>",
         "<v>/cp/wnd," + mask_ticket("{" + guid + "}") + "/a /wnd," + masked + "</v>"},
        {"<v>LoginTicket=T&amp;u=/wnd," + guid + "</v>",
         "<v>LoginTicket=***&amp;u=/wnd," + masked + "</v>"},
        {"<v>next=%77nd%2C" + guid + "</v>", "<v>next=%77nd%2C" + masked + "</v>"},
        {"<v>%2FWND%2c" + guid + "</v>", "<v>%2FWND%2c" + masked + "</v>"},
        {"<v>wnd, wnd,/ wnd %77nd %</v>", "<v>wnd, wnd,/ wnd %77nd %</v>"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.in), c.out) << c.in;
}

// A secret that a parameter's value carries URL-escaped (a link passed on
// as "next", escaped once or more) is masked in dumps and in URLs, and what
// stands around it stays as it was written.
TEST(MessageDump, SecretsCarriedEscapedAreMasked) {
    const std::string ticket = "TKT-4242-c0ffee";
    const std::string guid = "1f0c2d3e-0000-4000-8000-00000000abcd";
    // '=' is %3D when escaped once, %253D twice and %25253D three times, and the name before it
    // has to be recognised at each of these depths. The end of the secret is found in the same
    // way: in the third row the ticket stops at %252526, an '&' escaped three times.
    const struct {
        std::string value;
        std::string secret;
        // This is a piece of the expected text and not the whole of it, since the dump and the URL
        // put different text around the value.
        std::string kept;
    } cases[] = {
        {"%2Fcp%2F%3FLoginTicket%3D" + ticket, ticket, "%2Fcp%2F%3FLoginTicket%3D***"},
        {"%252Fcp%252F%253FLoginTicket%253D" + ticket, ticket, "%253FLoginTicket%253D***"},
        {"%25252Fcp%25253FLoginTicket%25253D" + ticket + "%252526a%25253D1", ticket,
         "%25253D***%252526a%25253D1"},
        {"%2fcp%2f%3floginticket%3d" + ticket, ticket, "%3floginticket%3d***"},
        {"%2Fcp%2F%3Fa%3D1%26kxcpSession%3D" + ticket + "%26b%3D2", ticket,
         "%26kxcpSession%3D***%26b%3D2"},
        {"%2Fcp%2F%3FLoginPass%3D" + ticket, ticket, "%3FLoginPass%3D***"},
        {"%2Fcp%2Fwnd%252C" + guid + "%252Flist", guid,
         "%2Fcp%2Fwnd%252C" + mask_ticket(guid) + "%252Flist"},
        {"%2Fcp%2Fwnd%25252C" + guid, guid, "%2Fcp%2Fwnd%25252C" + mask_ticket(guid)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The same value is tried in three places: as a query parameter in element text, as a
        // parameter of a URL, and as the value of an item whose own name, next, is no secret.
        const std::string dump = mask_secrets("<value>next=" + c.value + "</value>");
        EXPECT_EQ(dump.find(c.secret), std::string::npos) << dump;
        EXPECT_NE(dump.find(c.kept), std::string::npos) << dump;
        const std::string url = mask_url("/cp/?x=1&next=" + c.value);
        EXPECT_EQ(url.find(c.secret), std::string::npos) << url;
        EXPECT_NE(url.find(c.kept), std::string::npos) << url;
        const std::string item =
            mask_secrets("<param><name>next</name><value>" + c.value + "</value></param>");
        // For the item just the absence of the secret is checked, not the text that is kept around
        // it.
        EXPECT_EQ(item.find(c.secret), std::string::npos) << item;
    }
    // escapes without end are masked whole after eight decodings
    std::string deep = "%";
    // Each decoding turns the leading %25 into % and so uses up one "25". With twelve of them,
    // eight decodings still leave %252525253D, and the '=' has not appeared. The text cannot be
    // judged at that point, so it is replaced completely.
    for (int i = 0; i < 12; ++i) deep += "25";
    deep += "3D" + ticket;
    EXPECT_EQ(mask_text(deep), "***");
}

TEST(MessageDump, SecretNamesAreOneList) {
    // Each name on the list is tried on the predicate and on a real element, so the list,
    // is_secret_name() and mask_secrets() cannot drift apart unnoticed.
    for (std::string_view name : secret_names()) {
        EXPECT_TRUE(is_secret_name(name)) << name;
        const std::string tag = std::string(name);
        EXPECT_EQ(mask_secrets("<" + tag + ">v</" + tag + ">"), "<" + tag + ">***</" + tag + ">");
    }
    // The prefix and the letter case are ignored, but otherwise the name has to match: the extra
    // letter in "passwords" makes it a plain name here. Keys in running text follow a wider rule,
    // under which mypassword= is masked as well.
    EXPECT_TRUE(is_secret_name("ns:Token"));
    EXPECT_FALSE(is_secret_name("login_name"));
    EXPECT_FALSE(is_secret_name("passwords"));
}

// Every element of the agent's vocabulary that carries a credential, and
// every credential item of the web request, is on the list.
TEST(MessageDump, EveryCredentialNameIsSecret) {
    for (int id : {KXL::elem::password, KXL::elem::token, KXL::elem::session, KXL::elem::session_id,
                   KXL::elem::sso_response}) {
        // The spelling comes from the vocabulary by ID and is not typed in here, so the check
        // follows the element name that is really written into messages.
        const std::string name = KXL::getStringByElemIdDefault(id);
        ASSERT_FALSE(name.empty()) << id;
        EXPECT_TRUE(is_secret_name(name)) << name;
    }
    for (const char* item : {"LoginPass", "LoginTicket", "kxcpSession", "SAMLResponse", "ticket",
                             "ticketid", "session_unique_key", "kxcp"})
        EXPECT_TRUE(is_secret_name(item)) << item;
}

// The single-sign-on log-on as the daemon builds it: the response goes in
// Base64, and neither form shows in the dump.
TEST(MessageDump, SingleSignOnResponseIsMasked) {
    // The ID r-77 serves as the marker of the plain form; the Base64 form is looked for
    // separately.
    const std::string response = "<samlp:Response ID=\"r-77\">signed</samlp:Response>";
    KXAXML message;
    ASSERT_EQ(message.create("packet"), 0);
    const KXL::KXLIteratorPtr it(message.newIterator());
    ASSERT_TRUE(it);
    ASSERT_EQ(it->newChild(KXL::elem::data), 0);
    ASSERT_EQ(it->newChild(KXL::elem::sso_login), 0);
    ASSERT_EQ(it->putValueBase64(response, KXL::elem::sso_response), 0);

    const std::string dump = dump_message(message);
    EXPECT_NE(dump.find("<sso_response>***</sso_response>"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("r-77"), std::string::npos) << dump;
    // Base64 turns three bytes into four characters, so the six bytes of "<samlp" give these eight
    // characters whatever follows them. The search therefore works for any response that starts
    // this way.
    EXPECT_EQ(dump.find("PHNhbWxw"), std::string::npos) << dump;  // Base64 of "<samlp"
}

TEST(MessageDump, GarbageNeverHangsOrCrashes) {
    // The inputs break off inside each kind of markup. The last one needs an explicit length,
    // since a NUL after <a> would otherwise end the string there; 27 covers its 26 characters and
    // the terminating NUL of the literal.
    const std::string inputs[] = {"<",
                                  "</",
                                  "<!",
                                  "<![CDATA[",
                                  "<?",
                                  "<!--",
                                  "<a b=",
                                  "<a b",
                                  "<password",
                                  "<password>",
                                  "<password><!--",
                                  "<a =\"x\">",
                                  std::string("<a>\0<password>x</password>", 27)};
    for (const std::string& in : inputs) {
        const std::string out = mask_secrets(in);
        // Just the input with the NUL contains this text, so for that one the check shows that
        // masking goes on past the NUL. For the others the test is that mask_secrets() returns at
        // all.
        EXPECT_EQ(out.find("x</password>"), std::string::npos) << in;
    }
}

TEST(MessageDump, LazyMessageIsMaskedWithoutBeingParsed) {
    KXAXML message;
    const std::string text =
        "<packet id=\"5\" session=\"SESSION-TEXT\"><src/><data><system><login>"
        "<login_name>root</login_name><password>cm9vdA==</password></login></system>"
        "</data></packet>";
    ASSERT_EQ(message.parse(text.c_str()), 0);
    // parse() accepts the text without building the tree yet. This is asserted because the rest of
    // the test is about dumping a message in that state.
    ASSERT_FALSE(message.isParsed());

    const std::string dump = dump_message(message);
    // The dump has to work on the stored text: a message that is dumped must not be parsed as a
    // side effect.
    EXPECT_FALSE(message.isParsed());
    EXPECT_EQ(dump.find("cm9vdA=="), std::string::npos) << dump;
    EXPECT_EQ(dump.find("SESSION-TEXT"), std::string::npos) << dump;
    EXPECT_NE(dump.find("<password>***</password>"), std::string::npos) << dump;
    // The login name next to the password stays readable, so the mask covers the secret's own
    // element and not the whole login.
    EXPECT_NE(dump.find("<login_name>root</login_name>"), std::string::npos) << dump;
}

TEST(MessageDump, BuiltMessageIsMasked) {
    KXAXML message;
    // A message made with create() has no source text to mask, so the dump has to be written from
    // the tree. The secret here is an attribute, session_id, and its name must remain visible.
    ASSERT_EQ(message.create("packet"), 0);
    ASSERT_EQ(message.setSessionID("ID-42"), 0);
    const std::string dump = dump_message(message);
    EXPECT_EQ(dump.find("ID-42"), std::string::npos) << dump;
    EXPECT_NE(dump.find("session_id=\"***\""), std::string::npos) << dump;
}

TEST(MessageDump, EmptyMessageIsReported) {
    KXAXML message;
    // A message that was neither parsed nor created has nothing to write. The dump then returns
    // this fixed text, so a log line shows that the message was empty.
    EXPECT_EQ(dump_message(message), "(unserializable message)");
}

}  // namespace
