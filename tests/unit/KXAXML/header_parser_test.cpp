// The header parser against libxml2: whenever it answers, libxml2 reads the
// same text into the same tree; whenever libxml2 refuses a text, so does
// it. Checked on a table of the cases that matter and on many generated
// header-like texts, some of them damaged on purpose.
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "../../support/HeaderParserCheck.h"
#include "KXAXML/KXAXMLHeaderParser.h"

namespace {

using header_check::check;
using header_check::Outcome;

TEST(KXAXMLHeaderParser, AnswersLikeLibxml2OrGivesUp) {
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {"<packet/>", true},
        {"<packet version=\"4.5.0\" type='2' id=\"c0-1\" target=\"echo\">" + cut_marker() +
             "</packet>",
         true},
        {"<?xml version=\"1.0\"?>\n<packet><cookie><src><target>web</target></src></cookie>" +
             cut_marker() + "</packet>\n",
         true},
        // an instruction of another name is libxml2's
        {"<packet><?kxaxml-cut?></packet>", false},
        {"<p a=\"x&amp;y&lt;&gt;&quot;&apos;&#65;&#x42;&#10;\" b='tab\tline\nend'>t &amp; "
         "&#x20AC; ]]</p>",
         true},
        {"<p a=\"\"> <q/>\n\t<r>x</r> </p>", true},
        {"<p><q></q></p >", true},
        // outside the subset: libxml2 reads these
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><p/>", false},
        {"<p xmlns=\"urn:x\"/>", false},
        {"<k:p xmlns:k=\"urn:k\"/>", false},
        {"<p><!-- c --></p>", false},
        {"<p><![CDATA[x]]></p>", false},
        {"<p>\xC3\xA9</p>", false},
        {"<p>a\r\nb</p>", false},
        {"<!DOCTYPE p><p/>", false},
        {"<?pi?><p/>", false},
        {"\xEF\xBB\xBF<p/>", false},
        // not well formed: libxml2 refuses these too
        {"<p>", false},
        {"<p></q>", false},
        {"<p a=\"1\" a=\"2\"/>", false},
        {"<p a=\"1\"b=\"2\"/>", false},
        {"<p a=\"<\"/>", false},
        {"<p>&nbsp;</p>", false},
        {"<p>&#0;</p>", false},
        {"<p>a]]>b</p>", false},
        {"<p/><q/>", false},
        {"<p/>x", false},
        {"", false},
        {"<p a=1/>", false},
        {"<1p/>", false},
        // long character references: libxml2 misreads some of them
        {"<p>&#x000000020AC;</p>", false},
        {"<p>&#x10FFFF;&#1114111;&#x0041;</p>", true},
    };
    for (const Case& c : cases) {
        const Outcome outcome = check(c.text);
        EXPECT_EQ(outcome.accepted, c.accepted) << c.text;
        EXPECT_EQ(outcome.difference, "") << c.text;
    }
}

// "<tag a0="" a1="" ...>" with count attributes.
std::string with_attributes(const std::string& tag, std::size_t count) {
    std::string text = "<" + tag;
    for (std::size_t i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=\"v\"";
    return text + ">";
}

TEST(KXAXMLHeaderParser, ElementsWithManyAttributesAreLeftToLibxml2) {
    const std::string fits = with_attributes("p", kHeaderParserAttributes) + "</p>";
    EXPECT_TRUE(check(fits).accepted);
    EXPECT_EQ(check(fits).difference, "");
    const std::string many = "<p>" + with_attributes("q", kHeaderParserAttributes + 1) + "</q></p>";
    EXPECT_FALSE(check(many).accepted);
    EXPECT_EQ(check(many).difference, "");
}

TEST(KXAXMLHeaderParser, AttributeBoundCountsEveryStartTagThatLibxml2Reads) {
    const std::size_t over = kMaxElementAttributes + 1;
    const std::string packet =
        "<packet version=\"4.5.0\" type=\"2\" id=\"c-1\" target=\"webcp\" "
        "session=\"a=b; c=d\" timeout=\"5\"><cookie x=\"1\"/><data><q>a=b&amp;c=d</q></data>"
        "</packet>";
    struct Case {
        std::string text;
        bool exceeds;
    } cases[] = {
        {packet, false},
        {with_attributes("packet", kMaxElementAttributes) + "</packet>", false},
        {with_attributes("packet", over) + "</packet>", true},
        {"<packet>" + with_attributes("cookie", over) + "</cookie></packet>", true},
        // '=' in values, text and markup that is no start tag
        {"<packet a=\"" + std::string(200, '=') + "\">" + std::string(200, '=') + "<!--" +
             std::string(200, '=') + "--><?pi " + std::string(200, '=') + "?></packet>",
         false},
        // a comment or a section opened inside a value hides nothing
        {"<packet c=\"<!--\"/>" + with_attributes("p", over) + "<x d=\"-->\"/>", true},
        {"<!DOCTYPE p [<!ENTITY x \"<!--\">]>" + with_attributes("p", over) + "</p>", true},
        {"<p a='\"'>" + with_attributes("q", over), true},
        // values holding '>' and the other quote
        {"<p a='>\"' b=\"'>\" " + with_attributes("q", over).substr(3), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(exceeds_attribute_bound(c.text.data(), c.text.size()), c.exceeds) << c.text;
}

// Header-like texts from random pieces, a third of them damaged by one
// inserted, deleted or replaced byte.
std::string generate(std::mt19937& random) {
    static const char* const names[] = {"packet", "cookie", "src", "dst", "host", "target",
                                        "data",   "a",      "_b",  "c-d", "e.f"};
    static const char* const pieces[] = {
        "x",     "webclient1", "a&amp;b", "&lt;&gt;", "&#10;", "&#x41;", "&#0;",  "'",
        "\"",    "]]>",        "]]",      "\t",       "\n",    " ",      "\r",    "\xC3\xA9",
        "&bad;", "&#xD800;",   "&",       "<",        ">",     "&quot;", "&apos;"};
    auto pick = [&](auto& list) {
        return std::string(list[random() % (sizeof list / sizeof list[0])]);
    };
    std::string text;
    if (random() % 4 == 0)
        text += random() % 2 ? "<?xml version=\"1.0\"?>\n" : "<?xml version='1.0' ?>";
    std::vector<std::string> open;
    auto start = [&] {
        const std::string name = pick(names);
        text += "<" + name;
        for (unsigned n = random() % 3; n > 0; --n) {
            const char quote = random() % 2 ? '"' : '\'';
            text += " " + pick(names) + "=" + quote + pick(pieces) + pick(pieces) + quote;
        }
        if (random() % 3 == 0) {
            text += "/>";
            return;
        }
        text += ">";
        open.push_back(name);
    };
    start();
    for (int steps = 0; !open.empty() && steps < 12; ++steps) {
        switch (random() % 4) {
            case 0:
                start();
                break;
            case 1:
                text += pick(pieces) + pick(pieces);
                break;
            case 2:
                text += cut_marker();
                break;
            default:
                text += "</" + open.back() + ">";
                open.pop_back();
        }
    }
    while (!open.empty()) {
        text += "</" + open.back() + ">";
        open.pop_back();
    }
    if (random() % 3 == 0 && !text.empty()) {
        const std::size_t at = random() % text.size();
        switch (random() % 3) {
            case 0:
                text.insert(at, 1, "<>&\"'/=x"[random() % 8]);
                break;
            case 1:
                text.erase(at, 1);
                break;
            default:
                text[at] = "<>&\"'/=x"[random() % 8];
        }
    }
    return text;
}

TEST(KXAXMLHeaderParser, GeneratedTextsMatchLibxml2) {
    std::mt19937 random(20261214);
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string text = generate(random);
        const Outcome outcome = check(text);
        accepted += outcome.accepted ? 1 : 0;
        ASSERT_EQ(outcome.difference, "") << text;
    }
    // The comparison means something only if many texts were taken.
    EXPECT_GT(accepted, 2000);
}

}  // namespace
