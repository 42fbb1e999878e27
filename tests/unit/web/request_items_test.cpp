// Item counts of web request packets: the scan of the unparsed text and the
// count of the parsed tree agree (elements inside names and values count as
// items), and the bound holds per section and in all.
#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <memory>
#include <string>

#include "KXAXML/KXAXML.h"
#include "KXLMessage/KXLMessage.h"
#include "transform/RequestBounds.h"
#include "web/RequestItems.h"

namespace {

std::string items(int count, const std::string& name = "a") {
    std::string text;
    for (int i = 0; i < count; ++i) text += "<param><name>" + name + "</name><value/></param>";
    return text;
}

std::string http_request(const std::string& sections) {
    return "<http_request>" + sections + "</http_request>";
}

RequestItemCount tree_count(const std::string& text) {
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadMemory(text.data(), static_cast<int>(text.size()), "r.xml", nullptr, 0),
        &xmlFreeDoc);
    return count_items_in_tree(doc ? xmlDocGetRootElement(doc.get()) : nullptr);
}

TEST(RequestItems, TextAndTreeCountAlike) {
    const struct {
        const char* what;
        std::string text;
        std::size_t total;
        std::size_t largest;
        const char* section;
    } cases[] = {
        {"no items", http_request("<env/><config/>"), 0, 0, ""},
        {"one section", http_request("<env>" + items(3) + "</env>"), 3, 3, "env"},
        {"the largest section",
         http_request("<env>" + items(2) + "</env><post>" + items(5) + "</post><cookies>" +
                      items(1) + "</cookies>"),
         8, 5, "post"},
        {"the front end's paths",
         http_request("<get>" + items(1) + "</get><config><paths>" + items(2) +
                      "</paths></config>"),
         3, 2, "paths"},
        {"attributes and blanks",
         http_request("<get a='1'>\n <param x=\"y\"><name>n</name>"
                      "<value>v</value></param>\n</get>"),
         1, 1, "get"},
        // elements inside a value or a name count as items of the section
        {"elements in a value",
         http_request("<env>" + items(1) +
                      "</env><post><param><name>n</name><value><e/><e/>"
                      "<e a='/>'>x</e><f><g/></f></value></param></post>"),
         7, 6, "post"},
        {"elements in a name",
         http_request("<get><param><name><b>n</b></name><value/></param>" + items(1) + "</get>"), 3,
         3, "get"},
        {"a section after a value with elements",
         http_request("<post><param><name>n</name><value><e/></value></param></post><cookies>" +
                      items(1) + "</cookies>"),
         3, 2, "post"},
        // markup that holds what looks like tags is no element: an end tag
        // in a comment does not end the value, and a quote in one does not
        // swallow the elements after it
        {"an end tag in a comment of a value",
         http_request("<post><param><name>n</name><value><!-- </x> --><e/><e/>"
                      "</value></param></post>"),
         3, 3, "post"},
        {"a quote in a comment of a value",
         http_request("<post><param><name>n</name><value><!-- <x \" --><e/><e/>"
                      "<!-- \" > --></value></param></post>"),
         3, 3, "post"},
        {"tags in a CDATA section and an instruction",
         http_request("<get><param><name>n</name><value><![CDATA[<e/></value>]]><?pi <e/>?>"
                      "</value></param></get>"),
         1, 1, "get"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const RequestItemCount& count : {count_items_in_text(c.text), tree_count(c.text)}) {
            EXPECT_EQ(count.total, c.total);
            EXPECT_EQ(count.largest, c.largest);
            EXPECT_EQ(count.section, c.section);
        }
    }
}

TEST(RequestItems, TheBoundHoldsPerSectionAndInAll) {
    const std::size_t bound = 10;
    EXPECT_FALSE(count_items_in_text(http_request("<get>" + items(10) + "</get>")).exceeds(bound));
    EXPECT_TRUE(count_items_in_text(http_request("<get>" + items(11) + "</get>")).exceeds(bound));
    EXPECT_TRUE(count_items_in_text(
                    http_request("<get>" + items(6) + "</get><post>" + items(5) + "</post>"))
                    .exceeds(bound));
}

// A scan never counts fewer items than the tree holds: items inside a
// comment or a CDATA section are no items in either; the items before a
// comment that does not end (libxml2 builds them before it stops) count.
TEST(RequestItems, TheTextNeverCountsFewer) {
    const std::string text =
        http_request("<post>" + items(2) + "<!--" + items(3) + "--><![CDATA[<param>]]></post>");
    EXPECT_EQ(tree_count(text).total, 2u);
    EXPECT_EQ(count_items_in_text(text).total, 2u);
    const std::string unended = http_request("<post>" + items(2) + "<!--" + items(3) + "</post>");
    EXPECT_EQ(count_items_in_text(unended).total, 2u);
}

TEST(RequestBounds, ReadFromTheLimitsSection) {
    constexpr std::size_t kItems = RequestBounds::kDefaultRequestItems;
    constexpr std::size_t kBytes = RequestBounds::kDefaultDataPartBytes;
    constexpr std::size_t kRequestBytes = RequestBounds::kDefaultRequestBytes;
    const struct {
        const char* limits;
        std::size_t items;
        std::size_t bytes;
        std::size_t requestBytes;
    } cases[] = {
        {"", kItems, kBytes, kRequestBytes},
        {"<limits><request-items>50</request-items><data-part-bytes>4096</data-part-bytes>"
         "<request-bytes>2048</request-bytes></limits>",
         50, 4096, 2048},
        {"<limits><request-items>0</request-items><data-part-bytes>-5</data-part-bytes>"
         "<request-bytes>-1</request-bytes></limits>",
         kItems, kBytes, kRequestBytes},
        {"<limits><request-items>12x</request-items><request-bytes>1MB</request-bytes></limits>",
         kItems, kBytes, kRequestBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limits);
        KXAXML configuration;
        ASSERT_EQ(configuration.parse((std::string("<qorhb>") + c.limits + "</qorhb>").c_str()), 0);
        const RequestBounds bounds = read_request_bounds(&configuration);
        EXPECT_EQ(bounds.requestItems, c.items);
        EXPECT_EQ(bounds.dataPartBytes, c.bytes);
        EXPECT_EQ(bounds.requestBytes, c.requestBytes);
    }
    EXPECT_EQ(read_request_bounds(nullptr).requestItems, RequestBounds::kDefaultRequestItems);
}

}  // namespace
