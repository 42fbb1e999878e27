// KXAXMLIterator typed values and attributes: text forms, literal strings,
// C-locale numbers, times, Base64, by-ID forms.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "KXAXML/KXAXML.h"
#include "KXAXML/KXAXMLIterator.h"
#include "KXLCore/KXLBase64.h"

namespace {

// Holds one message with its iterator and a second pair for what comes back after serialising.
// Each iterator is declared after its message, so it is destroyed before the message it walks.
class KXAXMLValuesTest : public ::testing::Test {
protected:
    // A failed ASSERT leaves only this helper, not the test that called it, so the test goes on
    // with whatever state was reached.
    void load(const char* text) {
        ASSERT_EQ(m_message.parse(text), 0);
        m_it.reset(m_message.newIterator());
        ASSERT_TRUE(m_it);
    }

    // The text form stored at a path.
    std::string stored(const std::string& path) {
        std::string text;
        EXPECT_EQ(m_it->getValue(text, path), 0);
        return text;
    }

    // The message sent and received again.
    KXAXML& roundTrip() {
        // serialize() hands over a buffer that the caller releases with free(). It is released
        // before m_back is read, so the tests also rely on m_back not needing the caller's text
        // after parse().
        char* out = nullptr;
        int length = 0;
        EXPECT_EQ(m_message.serialize(&out, &length), 0);
        EXPECT_EQ(m_back.parse(out), 0);
        std::free(out);
        m_backIt.reset(m_back.newIterator());
        return m_back;
    }

    KXAXML m_message;
    KXL::KXLIteratorPtr m_it;
    KXAXML m_back;
    KXL::KXLIteratorPtr m_backIt;
};

// Switches the process to a locale whose decimal separator is a comma for
// the life of the object, building one with localedef when none is
// installed. active() is false when no such locale can be had.
class CommaLocale {
public:
    CommaLocale() {
        const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"};
        // A failed setlocale() returns null and changes nothing, so trying the names in turn has
        // no side effect until one succeeds.
        for (const char* name : names) {
            if (std::setlocale(LC_ALL, name) != nullptr) {
                m_active = true;
                return;
            }
        }
        // mkdtemp() writes the real name over the X's, hence a writable array and not a string
        // literal. If it fails, m_dir stays empty and the destructor has nothing to remove.
        char dir[] = "/tmp/kxaxml_localeXXXXXX";
        if (mkdtemp(dir) == nullptr)
            return;
        m_dir = dir;
        std::string command =
            "localedef -i de_DE -f UTF-8 " + m_dir + "/de_DE.UTF-8 >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            return;
        // The C library looks for locales in LOCPATH, so this must be set before setlocale() can
        // find the one just built.
        setenv("LOCPATH", m_dir.c_str(), 1);
        m_active = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr ||
                   std::setlocale(LC_ALL, "de_DE.utf8") != nullptr;
    }
    // Runs on a skipped or failed test too, so later tests in the process get the "C" locale back.
    // The directory is removed even when localedef failed, because m_dir was already set.
    ~CommaLocale() {
        std::setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
        if (!m_dir.empty() && std::system(("rm -rf " + m_dir).c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << m_dir;
    }
    // Asks the active locale for its separator instead of relying on its name, so a locale that
    // loads but uses a point counts as inactive.
    bool active() const { return m_active && std::localeconv()->decimal_point[0] == ','; }

private:
    bool m_active = false;
    std::string m_dir;
};

}  // namespace

// The missing steps `data` and `count` are created, yet the iterator stays on `packet`: writing a
// value does not move it, unlike writing an attribute.
TEST_F(KXAXMLValuesTest, IntWriteCreatesMissingSteps) {
    load("<packet/>");
    ASSERT_EQ(m_it->putValue(42, "data/count"), 0);
    EXPECT_EQ(m_it->getName(), "packet");
    int value = 0;
    EXPECT_EQ(m_it->getValue(value, "data/count"), 0);
    EXPECT_EQ(value, 42);
    ASSERT_EQ(m_it->putValue(7, "data/count"), 0);  // replaces
    EXPECT_EQ(stored("data/count"), "7");
}

// Text that looks like markup or a reference is data: "a&amp;b" stays seven characters and is not
// decoded to "a&b", both in the tree and after a round trip. Blanks at the ends and an empty
// string survive as well.
TEST_F(KXAXMLValuesTest, StringsAreStoredLiterally) {
    const char* values[] = {"a&amp;b", "a&b", "x&y; z",     "<tag attr=\"1\">",
                            "&#38;",   "]]>", "  blanks  ", "\xC3\xA9t\xC3\xA9",
                            ""};
    load("<packet/>");
    for (const char* value : values) {
        ASSERT_EQ(m_it->putValue(std::string(value), "v"), 0) << value;
        EXPECT_EQ(stored("v"), value);
        roundTrip();
        std::string back;
        EXPECT_EQ(m_backIt->getValue(back, "v"), 0);
        EXPECT_EQ(back, value);
    }
}

// Writing drops all former children, elements included, so `c` is gone. The failed seekChild()
// leaves the iterator on `v`, which the empty path then reads. A string with a NUL inside is
// refused with -1, since XML cannot hold that character.
TEST_F(KXAXMLValuesTest, StringWriteReplacesChildren) {
    load("<packet><v>old<c/>more</v></packet>");
    ASSERT_EQ(m_it->putValue(std::string("new"), "v"), 0);
    ASSERT_EQ(m_it->seek("v"), 0);
    EXPECT_EQ(m_it->seekChild("c"), -1);
    EXPECT_EQ(stored(""), "new");
    std::string nul("a\0b", 3);
    EXPECT_EQ(m_it->putValue(nul, ""), -1);
}

// Only a direct text child counts: `a` has just an element below it and gives "", and in `c` the
// CDATA section is passed over for "t". An element without text succeeds with an empty string,
// while a missing one returns -1 and leaves the caller's value alone.
TEST_F(KXAXMLValuesTest, StringReadTakesFirstTextNodeOnly) {
    load("<packet><a><b>x</b></a><c><![CDATA[cd]]>t</c><e/></packet>");
    EXPECT_EQ(stored("a"), "");
    EXPECT_EQ(stored("c"), "t");
    EXPECT_EQ(stored("e"), "");
    std::string value = "keep";
    EXPECT_EQ(m_it->getValue(value, "missing"), -1);
    EXPECT_EQ(value, "keep");
}

// Numbers are read from the front and trailing characters are ignored: "12abc" gives 12 and
// "2.5e1x" gives 25. Without any digits the types differ: an int read succeeds with 0, while long
// long and double return 1, and the long long keeps its former value.
TEST_F(KXAXMLValuesTest, NumberReads) {
    load(
        "<p><i>12abc</i><j>  -7</j><k>x</k><l>123456789012</l><m>abc</m><d>2.5e1x</d>"
        "<n>+3</n></p>");
    struct IntCase {
        const char* path;
        int value;
    } ints[] = {{"i", 12}, {"j", -7}, {"k", 0}, {"n", 3}};
    for (const IntCase& c : ints) {
        int value = -1;
        EXPECT_EQ(m_it->getValue(value, c.path), 0) << c.path;
        EXPECT_EQ(value, c.value) << c.path;
    }
    long long big = 0;
    EXPECT_EQ(m_it->getValue(big, "l"), 0);
    EXPECT_EQ(big, 123456789012LL);
    EXPECT_EQ(m_it->getValue(big, "m"), 1);
    EXPECT_EQ(big, 123456789012LL);
    double d = 0;
    EXPECT_EQ(m_it->getValue(d, "d"), 0);
    EXPECT_DOUBLE_EQ(d, 25.0);
    EXPECT_EQ(m_it->getValue(d, "m"), 1);
}

TEST_F(KXAXMLValuesTest, DoublesUseCLocale) {
    load("<packet><in>1.25</in></packet>");
    ASSERT_EQ(m_it->putValue(2.5, "d"), 0);
    EXPECT_EQ(stored("d"), "2.500000");
    // From here on the process uses a decimal comma, so plain printf-style output would give
    // "-1234,500000" and plain strtod would stop at the point in "1.25" and return 1. Both
    // directions must ignore the locale.
    CommaLocale comma;
    if (!comma.active())
        GTEST_SKIP() << "no locale with a decimal comma available";
    ASSERT_EQ(m_it->putValue(-1234.5, "e"), 0);
    EXPECT_EQ(stored("e"), "-1234.500000");
    double d = 0;
    EXPECT_EQ(m_it->getValue(d, "in"), 0);
    EXPECT_DOUBLE_EQ(d, 1.25);
}

// The zone is an offset in minutes: 60 moves the written clock from 08:15 to 09:15 and adds
// "+01:00", while the instant read back is unchanged. An unreadable time returns 3 and sets the
// result to -1, unlike a failed number read. An offset of 5000 minutes is refused.
TEST_F(KXAXMLValuesTest, TimesAndZones) {
    load("<packet><bad>yesterday</bad></packet>");
    ASSERT_EQ(m_it->putValue(static_cast<time_t>(1797236100), "t"), 0);
    EXPECT_EQ(stored("t"), "2026-12-14T08:15:00Z");
    ASSERT_EQ(m_it->putValue(static_cast<time_t>(1797236100), 60, "z"), 0);
    EXPECT_EQ(stored("z"), "2026-12-14T09:15:00+01:00");
    time_t t = 0;
    int zone = 0;
    EXPECT_EQ(m_it->getValue(t, zone, "z"), 0);
    EXPECT_EQ(t, 1797236100);
    EXPECT_EQ(zone, 60);
    EXPECT_EQ(m_it->getValue(t, "bad"), 3);
    EXPECT_EQ(t, -1);
    EXPECT_EQ(m_it->putValue(static_cast<time_t>(0), 5000, "w"), -1);
}

// The bytes hold a NUL, so the length must come from the string and not from a terminator. Ten
// bytes give 16 characters, the last two of them padding; the first three alone give "AAH/", the
// same start without padding.
TEST_F(KXAXMLValuesTest, Base64Values) {
    load("<packet><bad>***</bad></packet>");
    const std::string bytes("\0\x01\xFFtext<&>", 10);
    ASSERT_EQ(m_it->putValueBase64(bytes, "b"), 0);
    EXPECT_EQ(stored("b"), "AAH/dGV4dDwmPg==");
    std::string back;
    EXPECT_EQ(m_it->getValueBase64(back, "b"), 0);
    EXPECT_EQ(back, bytes);
    ASSERT_EQ(m_it->putValueBase64(bytes.data(), 3, "c"), 0);
    EXPECT_EQ(stored("c"), "AAH/");
    EXPECT_EQ(m_it->getValueBase64(back, "bad"), -1);
}

// A Base64 value is written without the serialiser's escaping pass; the
// text must come out exactly as an escaped one would, stay apart from text
// added next to it (which is still escaped), and survive copies.
TEST_F(KXAXMLValuesTest, Base64ValuesSerialiseAsPlainText) {
    load("<packet><data/></packet>");
    const std::string bytes("<&>\"'\r\n\0\xFF", 9);
    ASSERT_EQ(m_it->putValueBase64(bytes, "data/b"), 0);
    ASSERT_EQ(m_it->putValue(std::string("a<b&c\r"), "data/t"), 0);
    // Walks from the root to `data` and its first child `b`. This depends on the loaded text
    // having no blanks between elements and on `b` having been written before `t`.
    xmlNodePtr b = xmlDocGetRootElement(m_message.getDoc())->children->children;
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(xmlAddChild(b, xmlNewText(BAD_CAST "<tail>")), b->last) << "kept apart, not merged";
    // The Base64 text appears as it is and the added text escaped; had the two shared an unescaped
    // node, "<tail>" would come out as markup. The carriage return is written as a character
    // reference, because a parser turns a raw one into a line feed.
    const std::string expected = "<data><b>" + KXL::Base64::encode(bytes) +
                                 "&lt;tail&gt;</b><t>a&lt;b&amp;c&#xD;</t></data>";
    char* out = nullptr;
    int length = 0;
    ASSERT_EQ(m_message.serialize(&out, &length), 0);
    const std::string text(out, static_cast<std::size_t>(length));
    std::free(out);
    EXPECT_NE(text.find(expected), std::string::npos) << text << "\n" << expected;

    // The copy must remember which text goes out unescaped and which does not, so it is held to
    // the same expected string. It belongs to the test and is given back through destroy().
    KXL::KXLMessage* copy = m_message.copy(true);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->serialize(&out, &length), 0);
    EXPECT_NE(std::string(out, static_cast<std::size_t>(length)).find(expected), std::string::npos);
    std::free(out);
    copy->destroy();
    // Replacing the content of `b` discards both of its text nodes; the message must still
    // serialise, and its neighbour `t` must be unaffected.
    xmlNodeSetContent(b, BAD_CAST "x");  // the element's text replaced
    roundTrip();
    std::string back;
    EXPECT_EQ(m_backIt->getValue(back, "data/t"), 0);
    EXPECT_EQ(back, "a<b&c\r");
}

// Case and surrounding blanks do not matter, and "1" counts as true. An unknown word returns 1 and
// keeps the former value, here the true left by the read before it.
TEST_F(KXAXMLValuesTest, BoolReads) {
    load("<p><a>true</a><b> OFF </b><c>1</c><d>maybe</d></p>");
    bool value = false;
    EXPECT_EQ(m_it->getValue(value, "a"), 0);
    EXPECT_TRUE(value);
    EXPECT_EQ(m_it->getValue(value, "b"), 0);
    EXPECT_FALSE(value);
    EXPECT_EQ(m_it->getValue(value, "c"), 0);
    EXPECT_TRUE(value);
    EXPECT_EQ(m_it->getValue(value, "d"), 1);
    EXPECT_TRUE(value);
}

// An ID stands in for a path of one step: 0 is the current element, 1026 the child `name` and 1018
// the child `value`. An unknown ID is not refused but writes to `INVALID_XML_TAG`. The form with a
// length takes only that many characters, so "abcdef" with 3 stores "abc".
TEST_F(KXAXMLValuesTest, ByIdWrites) {
    load("<packet><x/></packet>");
    ASSERT_EQ(m_it->seek("x"), 0);
    ASSERT_EQ(m_it->putValue(std::string("self"), 0), 0);
    EXPECT_EQ(stored(""), "self");
    ASSERT_EQ(m_it->seekRoot(), 0);
    ASSERT_EQ(m_it->putValue(std::string("n"), 1026), 0);
    EXPECT_EQ(stored("name"), "n");
    ASSERT_EQ(m_it->putValue(std::string("u"), 99999), 0);
    EXPECT_EQ(stored("INVALID_XML_TAG"), "u");
    ASSERT_EQ(m_it->putValue("abcdef", 3, 1018), 0);
    EXPECT_EQ(stored("value"), "abc");
    std::string text;
    EXPECT_EQ(m_it->getValue(text, 1026), 0);
    EXPECT_EQ(text, "n");
}

// The last step of the path names the attribute and the steps before it the element, which is
// created if missing and becomes the current one. That is why `n` lands on `y` without a path.
// Reading moves the iterator in the same way, so the later read of `n` depends on the read of
// `x/y/id` before it.
TEST_F(KXAXMLValuesTest, AttributeWriteCreatesPathAndStays) {
    load("<packet/>");
    ASSERT_EQ(m_it->putAttribute(std::string("7"), "x/y/id"), 0);
    EXPECT_EQ(m_it->getName(), "y");
    ASSERT_EQ(m_it->putAttribute(5, "n"), 0);
    ASSERT_EQ(m_it->putAttribute(std::string("a&amp;b\"<"), "/x/lit"), 0);
    EXPECT_EQ(m_it->getName(), "x");
    ASSERT_EQ(m_it->seekRoot(), 0);
    std::string text;
    EXPECT_EQ(m_it->getAttribute(text, "x/y/id"), 0);
    EXPECT_EQ(text, "7");
    EXPECT_EQ(m_it->getName(), "y");
    int n = 0;
    EXPECT_EQ(m_it->getAttribute(n, "n"), 0);
    EXPECT_EQ(n, 5);
    roundTrip();
    EXPECT_EQ(m_backIt->getAttribute(text, "x/lit"), 0);
    EXPECT_EQ(text, "a&amp;b\"<");
}

// The iterator moves only when the attribute is found; a missing attribute or element leaves both
// position and text as they were. A leading slash starts at the root, so "/a/k" works although the
// iterator already stands on `a`.
TEST_F(KXAXMLValuesTest, AttributeReadFailuresKeepPosition) {
    load("<packet><a k=\"v\"/></packet>");
    ASSERT_EQ(m_it->seek("a"), 0);
    std::string text = "keep";
    EXPECT_EQ(m_it->getAttribute(text, "missing"), -1);
    EXPECT_EQ(m_it->getName(), "a");
    EXPECT_EQ(m_it->getAttribute(text, "/nowhere/k"), -1);
    EXPECT_EQ(m_it->getName(), "a");
    EXPECT_EQ(text, "keep");
    EXPECT_EQ(m_it->getAttribute(text, "/a/k"), 0);
    EXPECT_EQ(text, "v");
}

// seekChild() without a name goes to the first child, here the text node, which cannot carry
// attributes: -3, with the position kept. A name with a blank in it is invalid on an element too
// and gives -1.
TEST_F(KXAXMLValuesTest, AttributeWriteBelowTextIsRefused) {
    load("<packet>t</packet>");
    ASSERT_EQ(m_it->seekChild(), 0);
    EXPECT_EQ(m_it->putAttribute(std::string("v"), "k"), -3);
    EXPECT_EQ(m_it->getName(), "text");
    ASSERT_EQ(m_it->seekRoot(), 0);
    EXPECT_EQ(m_it->putAttribute(std::string("v"), "bad name"), -1);
}

// An unreadable time in an attribute returns -1 and keeps the caller's value, whereas the same
// failure in an element's value returns 3 and sets it to -1.
TEST_F(KXAXMLValuesTest, AttributeTimes) {
    load("<packet t=\"nonsense\"/>");
    ASSERT_EQ(m_it->putAttribute(static_cast<time_t>(86400), "when"), 0);
    time_t t = 0;
    EXPECT_EQ(m_it->getAttribute(t, "when"), 0);
    EXPECT_EQ(t, 86400);
    EXPECT_EQ(m_it->getAttribute(t, "t"), -1);
    EXPECT_EQ(t, 86400);
}
