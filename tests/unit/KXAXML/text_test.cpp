// The header writers: what they write parses back to the very tree they
// wrote, whatever needs escaping, and a node they cannot write is refused.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "KXAXML/KXAXMLText.h"
#include "KXAXML/XmlTree.h"

namespace {

XmlDocPtr parse(const std::string& text) {
    return XmlDocPtr(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                   XML_PARSE_NONET));
}

// libxml2's own text of a tree: two trees are the same when it is.
std::string dumped(xmlNodePtr node) {
    xmlBufferPtr buffer = xmlBufferCreate();
    xmlNodeDump(buffer, node->doc, node, 0, 0);
    std::string text(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                     static_cast<std::size_t>(xmlBufferLength(buffer)));
    xmlBufferFree(buffer);
    return text;
}

TEST(KXAXMLText, WrittenTreesParseBackToThemselves) {
    const char* const texts[] = {
        "<packet/>",
        "<packet id=\"1\" "
        "type=\"2\"><cookie><src><target>webclient1</target></src></cookie></packet>",
        // escaping in attribute values and text
        "<p a=\"&lt;&amp;&gt;&quot;'\" b=\"line&#10;tab&#9;cr&#13;end\">a &lt; b &amp;&amp; c &gt; "
        "d&#13;</p>",
        // UTF-8 text and values
        "<p a=\"\xC3\xA9\xE2\x82\xAC\">\xC3\xA9t\xC3\xA9</p>",
        // namespaces: default, prefixed, on attributes
        "<k:p xmlns:k=\"urn:k\" xmlns=\"urn:d\" k:a=\"1\"><q/><k:r k:b=\"&quot;\"/></k:p>",
        // other markup that a header may hold
        "<p><!-- a comment --><?pi with content?><?bare?><![CDATA[<raw & text>]]>tail</p>",
        // empty and nested
        "<p><a></a><b><c/><c>t</c></b></p>",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        XmlDocPtr doc = parse(text);
        ASSERT_TRUE(doc);
        xmlNodePtr root = xmlDocGetRootElement(doc.get());
        std::string written;
        ASSERT_TRUE(append_node(written, root));
        XmlDocPtr back = parse(written);
        ASSERT_TRUE(back) << written;
        EXPECT_EQ(dumped(xmlDocGetRootElement(back.get())), dumped(root)) << written;

        std::string tag;
        ASSERT_TRUE(append_start_tag(tag, root));
        EXPECT_EQ(written.compare(0, tag.size() - 1, tag, 0, tag.size() - 1), 0) << tag;
        EXPECT_EQ(tag.back(), '>');
    }
}

TEST(KXAXMLText, NodesThatCannotBeWrittenAreRefused) {
    XmlDocPtr doc = parse("<p/>");
    ASSERT_TRUE(doc);
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    // A CDATA section made through the API may hold its own end.
    xmlAddChild(root, xmlNewCDataBlock(doc.get(), reinterpret_cast<const xmlChar*>("a]]>b"), 5));
    std::string out;
    EXPECT_FALSE(append_node(out, root));
    // Only elements have start tags; a document is not a node these write.
    EXPECT_FALSE(append_start_tag(out, root->children));
    EXPECT_FALSE(append_node(out, reinterpret_cast<xmlNodePtr>(doc.get())));
}

}  // namespace
