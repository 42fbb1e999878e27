// The shared libxml2 finders: only element children count, and missing
// nodes or texts read as null or empty instead of failing.
#include <gtest/gtest.h>

#include <string>

#include <libxml/parser.h>

#include "KXAXML/XmlTree.h"

namespace {

class XmlTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string text = "<r>text<a>1</a><!--b--><b>2<c>3</c></b><a>4</a><e/></r>";
        doc.reset(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET));
        ASSERT_TRUE(doc);
        root = xmlDocGetRootElement(doc.get());
    }

    XmlDocPtr doc;
    xmlNode* root = nullptr;
};

TEST_F(XmlTreeTest, ChildElementFindsTheFirstElementOfThatName) {
    struct Case {
        const char* name;
        const char* text;  // null: none found
    } cases[] = {
        {"a", "1"},         // the first of two
        {"b", "23"},        // text of the whole subtree
        {"e", ""},          // found, without text
        {"c", nullptr},     // a grandchild is no child
        {"text", nullptr},  // libxml2's name of text nodes
        {"comment", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        xmlNode* found = child_element(root, c.name);
        if (c.text == nullptr) {
            EXPECT_EQ(found, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(found, nullptr) << c.name;
        EXPECT_EQ(found->type, XML_ELEMENT_NODE);
        EXPECT_EQ(node_text(found), c.text) << c.name;
    }
    EXPECT_EQ(child_element(nullptr, "a"), nullptr);
}

TEST_F(XmlTreeTest, FirstChildElementPassesOverOtherNodes) {
    xmlNode* first = first_child_element(root);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(from_xml(first->name), "a");
    EXPECT_EQ(first_child_element(first), nullptr) << "a text child only";
    EXPECT_EQ(first_child_element(child_element(root, "e")), nullptr);
    EXPECT_EQ(first_child_element(nullptr), nullptr);
}

TEST_F(XmlTreeTest, MissingTextsReadEmpty) {
    EXPECT_EQ(node_text(nullptr), "");
    EXPECT_STREQ(from_xml(nullptr), "");
    EXPECT_EQ(node_text(root), "text1234");
}

}  // namespace
