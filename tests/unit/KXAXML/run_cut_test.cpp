// Large Base64 runs cut out of a message before parsing: the tree must be
// the one a whole parse gives, whatever surrounds the run, and the cut must
// be taken only where it is exact.
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include "KXAXML/KXAXML.h"
#include "KXAXML/KXAXMLIterator.h"
#include "KXAXML/KXAXMLRunCut.h"

namespace {

// Set by counting_reader on each call. A test zeroes g_reads before a parse; g_lastLength keeps
// the length of the latest text read, which is how a test tells a shortened text from the whole
// one.
std::size_t g_reads = 0;
std::size_t g_lastLength = 0;

// Uses the same options as the whole parse it is compared with, so a difference between the trees
// can come only from the cut.
xmlDocPtr counting_reader(const char* text, std::size_t length) {
    ++g_reads;
    g_lastLength = length;
    return xmlReadMemory(text, static_cast<int>(length), nullptr, nullptr, XML_PARSE_NONET);
}

// A failed parse becomes "(none)", so a text that libxml2 refuses must be refused through the cut
// as well for the comparison to hold.
std::string dump(xmlDocPtr doc) {
    if (doc == nullptr)
        return "(none)";
    xmlChar* text = nullptr;
    int length = 0;
    xmlDocDumpMemory(doc, &text, &length);
    std::string out(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
    xmlFree(text);
    return out;
}

// Repeats the alphabet past n and then trims, so the length is exact: with the default nine
// characters, run(10) builds 18 and keeps 10. The alphabet must not be empty, or the loop would
// not end.
std::string run(std::size_t n, const std::string& alphabet = "QUJD+/9z\n") {
    std::string text;
    text.reserve(n);
    while (text.size() < n) text += alphabet;
    text.resize(n);
    return text;
}

TEST(KXAXMLRunCut, TreeIsTheWholeParsesAndTheCutIsTakenOnlyWhereExact) {
    const std::size_t big = KXAXMLRunCut::kRunCutMin + 100;
    const std::string r = run(big);
    struct Case {
        const char* name;
        std::string text;
        bool cut;  // read once, without the run
    } cases[] = {
        {"a value", "<packet><data><input>" + r + "</input></data></packet>", true},
        {"two values and small text",
         "<packet><data><a>" + r + "</a>x<b k='1'>" + r + "==</b></data></packet>", true},
        {"next to a comment and a CDATA section", "<p><v><!--c-->" + r + "<![CDATA[<&]]></v></p>",
         true},
        {"blanks and padding only", "<p><v>" + run(big, "AB= \t\n") + "</v></p>", true},
        {"exactly the least length", "<p><v>" + run(KXAXMLRunCut::kRunCutMin) + "</v></p>", true},
        {"one byte short", "<p><v>" + run(KXAXMLRunCut::kRunCutMin - 1) + "</v></p>", false},
        {"a CR is normalised by the parser", "<p><v>" + r + "\r\n</v></p>", false},
        {"a reference", "<p><v>" + r + "&amp;</v></p>", false},
        {"non-Base64 text", "<p><v>" + run(big, "abc.") + "</v></p>", false},
        {"inside a comment", "<p><!-- x>" + r + "<y --></p>", false},
        {"inside a CDATA section", "<p><![CDATA[x>" + r + "<y]]></p>", false},
        {"inside an attribute", "<p a='x>" + r + "'><v/></p>", false},
        {"after the root", "<p/>" + r + "<!--x-->", false},
        {"a marker lookalike", "<p><?qorhb-run-0 0?><v>" + r + "</v></p>", true},
    };
    // Each text is parsed twice, once whole as the reference and once through the cut, and the
    // trees must match whether or not the cut was taken.
    for (const Case& c : cases) {
        xmlDocPtr whole = xmlReadMemory(c.text.data(), static_cast<int>(c.text.size()), nullptr,
                                        nullptr, XML_PARSE_NONET);
        g_reads = 0;
        xmlDocPtr cut = KXAXMLRunCut::parse(c.text.c_str(), c.text.size(), counting_reader);
        EXPECT_EQ(dump(cut), dump(whole)) << c.name;
        // A cut shows as a single read of a text shorter than one run. With two large values both
        // must be gone, since either one left in would already reach kRunCutMin.
        if (c.cut) {
            EXPECT_EQ(g_reads, 1u) << c.name;
            EXPECT_LT(g_lastLength, KXAXMLRunCut::kRunCutMin) << c.name;
        } else if (whole != nullptr) {
            // The number of reads is left open, because a shortened text may be tried first; what
            // counts is that the last read had the full length. The case with text after the root
            // gives no document, so only the "(none)" comparison applies to it.
            EXPECT_EQ(g_lastLength, c.text.size()) << c.name << ": read whole in the end";
        }
        if (whole != nullptr)
            xmlFreeDoc(whole);
        if (cut != nullptr)
            xmlFreeDoc(cut);
    }
}

// Every byte value, in a 16-byte block and in the tail after the last
// block: the cut is taken exactly for the run alphabet (letters, digits,
// '+', '/', '=', space, tab, LF).
TEST(KXAXMLRunCut, EachByteValueIsJudgedAsTheAlphabetSays) {
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= \t\n";
    const std::string base = run(KXAXMLRunCut::kRunCutMin + 7, "QUJD");  // 7 bytes of tail
    // Offset 5 lies in the first 16-byte block and size - 3 in the seven bytes after the last one,
    // so both ways of scanning are tested.
    for (std::size_t place : {std::size_t{5}, base.size() - 3}) {
        for (int c = 1; c < 256; ++c) {
            std::string value = base;
            value[place] = static_cast<char>(c);
            const std::string text = "<p><v>" + value + "</v></p>";
            g_reads = 0;
            xmlDocPtr doc = KXAXMLRunCut::parse(text.c_str(), text.size(), counting_reader);
            // Judged by the reads alone, because bytes such as '<' or 0xFF make the text
            // ill-formed and may leave no document to compare.
            const bool cut = g_reads == 1 && g_lastLength < KXAXMLRunCut::kRunCutMin;
            EXPECT_EQ(cut, alphabet.find(static_cast<char>(c)) != std::string::npos)
                << "byte " << c << " at " << place;
            if (doc != nullptr)
                xmlFreeDoc(doc);
        }
    }
}

// Through the message: a held wire text read on demand gives the value.
TEST(KXAXMLRunCut, AHeldMessageReadsItsLargeValue) {
    // Built without line feeds, 50,000 times "QUJD", so the value read must equal it byte for
    // byte.
    const std::string value = run(200000, "QUJD");
    const std::string wire =
        "<packet version=\"4.5.0\" type=\"2\" id=\"1\"><data><process><input>" + value +
        "</input><path>p.xsl</path></process></data></packet>";
    KXAXML message;
    ASSERT_EQ(message.parse(wire.c_str()), 0);
    KXL::KXLIteratorPtr it(message.newIterator());
    std::string got;
    ASSERT_EQ(it->getValue(got, "/data/process/input"), 0);
    EXPECT_EQ(got, value);
    // The element after the large value must still be found, which shows that putting the run back
    // leaves its following siblings in place.
    ASSERT_EQ(it->getValue(got, "/data/process/path"), 0);
    EXPECT_EQ(got, "p.xsl");
}

}  // namespace
