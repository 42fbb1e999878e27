// The scan for a message's data part, which the lazy parse and the agent
// link's routing rewrite share: both must cut at the same bytes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "KXAXML/KXAXMLDataPart.h"

namespace {

TEST(KXAXMLDataPart, FindsTheFirstDataElementAndItsMatchingEnd) {
    struct Case {
        const char* text;
        bool found;
        const char* part;
    } cases[] = {
        {"<packet><data>x</data></packet>", true, "<data>x</data>"},
        // the root itself is no data part
        {"<data></data>", false, ""},
        // nested data elements are counted
        {"<p><data><a><data>i</data></a></data><x/></p>", true,
         "<data><a><data>i</data></a></data>"},
        // only the first data part counts
        {"<p><data>1</data><data>2</data></p>", true, "<data>1</data>"},
        // "<mydata>" is no "<data>"; its end tag is passed over before the scan
        {"<p><mydata>m</mydata><data>d</data></p>", true, "<data>d</data>"},
        // a large text part without any '>'
        {"<p><data>AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA</data></p>", true,
         "<data>AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA</data>"},
        // none, or no end
        {"", false, ""},
        {"<p><x/></p>", false, ""},
        {"<p><data>", false, ""},
        {"<p><data><x/></p>", false, ""},
        {"<p><data><data>i</data></p>", false, ""},
        // another element's "data>", or one in text or in an attribute
        // value, is no data tag
        {"<p><data><metadata>m</metadata></data></p>", true, "<data><metadata>m</metadata></data>"},
        {"<p><data>a data> b</data></p>", true, "<data>a data> b</data>"},
        {"<p><data><x a='/data>' b='data>'/></data></p>", true,
         "<data><x a='/data>' b='data>'/></data>"},
        // a comment, CDATA section or instruction that holds what looks like
        // a data tag cannot move the end
        {"<p><data><!--data>--></data></p>", true, "<data><!--data>--></data>"},
        {"<p><data><!-- </data> --><x/></data><y/></p>", true, "<data><!-- </data> --><x/></data>"},
        {"<p><data><![CDATA[</data><data>]]></data></p>", true,
         "<data><![CDATA[</data><data>]]></data>"},
        {"<p><data><?pi </data>?></data></p>", true, "<data><?pi </data>?></data>"},
        // or the start, before the data element
        {"<p><!-- <data> --><data>d</data></p>", true, "<data>d</data>"},
        {"<!DOCTYPE p [<!ENTITY e \"<data>]>\"><!-- ]> -->]><p><data>d</data></p>", true,
         "<data>d</data>"},
        // nested data tags of other forms (attributes, blanks) are counted
        {"<p><data><data a='1'>i</data>o</data></p>", true, "<data><data a='1'>i</data>o</data>"},
        {"<p><data><data\n>i</data >o</data\t></p>", true, "<data><data\n>i</data >o</data\t>"},
        {"<p><data><data/>o</data></p>", true, "<data><data/>o</data>"},
        // a data element with attributes, or empty
        {"<p><data a=\"1\"><!-- c --></data></p>", true, "<data a=\"1\"><!-- c --></data>"},
        {"<p><data/><x/></p>", true, "<data/>"},
        // markup that does not end
        {"<p><data><!-- </data></p>", false, ""},
        {"<p><data><![CDATA[</data></p>", false, ""},
    };
    for (const Case& c : cases) {
        std::string_view part = "untouched";
        EXPECT_EQ(find_data_part(c.text, part), c.found) << c.text;
        EXPECT_EQ(std::string(part), c.found ? c.part : "untouched") << c.text;
    }
}

// The same scan says whether the part holds a comment, a CDATA section, a
// declaration or an instruction ("<!", "<?"), before or after nested parts.
TEST(KXAXMLDataPart, TellsOtherMarkupInsideThePart) {
    struct Case {
        const char* text;
        bool markup;
    } cases[] = {
        {"<p><data>plain <b>text</b> &amp; more</data></p>", false},
        {"<p><data><!-- c --></data></p>", true},
        {"<p><data><![CDATA[x]]></data></p>", true},
        {"<p><data><?pi x?></data></p>", true},
        {"<p><data><data>i</data><?pi?></data></p>", true},
        {"<p><data>a ! b ? c</data></p>", false},
        {"<p><data><data a='1'>i</data></data></p>", false},
        // markup outside the part does not count
        {"<?xml version=\"1.0\"?><!-- c --><p><data>x</data><!-- after --></p>", false},
    };
    for (const Case& c : cases) {
        std::string_view part;
        bool markup = !c.markup;
        ASSERT_TRUE(find_data_part(c.text, part, &markup)) << c.text;
        EXPECT_EQ(markup, c.markup) << c.text;
    }
}

// The scan goes 16 byte pairs at a time: an end tag, a nested start and
// markup found at every place within and across those blocks, in parts of
// dense markup (a web request's parameters) and of plain text.
TEST(KXAXMLDataPart, FindsTheEndAndMarkupAtEveryPlaceOfALongPart) {
    const std::string head = "<packet id=\"1\"><data>";
    const std::string tail = "<cookie/></packet>";
    struct Filler {
        const char* name;
        std::string text;
    } fillers[] = {
        {"markup", "<param><name>a</name><value></value></param>"},
        {"text", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
    };
    for (const Filler& filler : fillers) {
        for (std::size_t at = 0; at < 40; ++at) {
            const std::string before = filler.text.substr(0, at);
            const std::string plain = filler.text + filler.text + before;
            // the end where it falls
            const std::string text = head + plain + "</data>" + tail;
            std::string_view part;
            bool markup = true;
            ASSERT_TRUE(find_data_part(text, part, &markup)) << filler.name << " " << at;
            EXPECT_EQ(part, head.substr(head.size() - 6) + plain + "</data>")
                << filler.name << " " << at;
            EXPECT_FALSE(markup) << filler.name << " " << at;
            // a comment and a nested data part there (read in full, so the
            // part must be well-formed: the shift is made of blanks)
            const std::string shifted = filler.text + filler.text + std::string(at, ' ');
            const std::string nested =
                head + shifted + "<!--c--><data>n</data>" + filler.text + "</data>" + tail;
            ASSERT_TRUE(find_data_part(nested, part, &markup)) << filler.name << " " << at;
            EXPECT_EQ(std::string_view(part.data() + part.size()), tail)
                << filler.name << " " << at;
            EXPECT_TRUE(markup) << filler.name << " " << at;
            // an instruction after the end does not count
            const std::string after = head + plain + "</data><?pi?>" + tail;
            ASSERT_TRUE(find_data_part(after, part, &markup)) << filler.name << " " << at;
            EXPECT_FALSE(markup) << filler.name << " " << at;
            // another element's "data>" there: the markup is read in full
            const std::string foreign = head + shifted + "<metadata>m</metadata></data>" + tail;
            ASSERT_TRUE(find_data_part(foreign, part)) << filler.name << " " << at;
            EXPECT_EQ(std::string_view(part.data() + part.size()), tail)
                << filler.name << " " << at;
        }
    }
}

// The data element is the root's child named "data": one anywhere else
// before it is a decoy that must not be taken for it.
TEST(KXAXMLDataPart, FindsTheDataElementWhereTheMessageFormatPutsIt) {
    const std::string real = "<data><e/><e/></data>";
    const char* decoys[] = {
        "<!--<data>x</data>-->", "<![CDATA[<data>x</data>]]>",
        "<?pi <data>x</data>?>", "<x><data>x</data></x>",
        "<x><data/></x>",        "<p:data xmlns:p='u'>x</p:data>",
        "<x a='<data>'/>",
    };
    for (const char* decoy : decoys) {
        const std::string text = std::string("<packet id='1'>") + decoy + real + "</packet>";
        std::string_view part;
        ASSERT_TRUE(find_data_part(text, part)) << decoy;
        EXPECT_EQ(part, real) << decoy;
        EXPECT_EQ(part.data(), text.data() + text.rfind(real)) << decoy;
    }
    // in the prolog, and in a document type declaration
    const char* prologs[] = {
        "<!--<data>x</data>-->",
        "<?pi <data>x</data>?>",
        "<!DOCTYPE packet [<!ENTITY e '<data>x</data>'>]>",
    };
    for (const char* prolog : prologs) {
        const std::string text = std::string(prolog) + "<packet>" + real + "</packet>";
        std::string_view part;
        ASSERT_TRUE(find_data_part(text, part)) << prolog;
        EXPECT_EQ(part.data(), text.data() + text.rfind(real)) << prolog;
    }
    // no data element among the root's children: none at all
    for (const char* decoy : decoys) {
        std::string_view part;
        EXPECT_FALSE(find_data_part(std::string("<packet>") + decoy + "</packet>", part)) << decoy;
    }
}

TEST(KXAXMLDataPart, ThePartPointsIntoTheText) {
    const std::string text = "<packet id=\"1\"><data>d</data><cookie/></packet>";
    std::string_view part;
    ASSERT_TRUE(find_data_part(text, part));
    EXPECT_EQ(part.data(), text.data() + text.find("<data>"));
    EXPECT_EQ(std::string_view(part.data() + part.size()), "<cookie/></packet>");
}

}  // namespace
