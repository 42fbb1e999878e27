// The elements the layout pass filters: every element with a filtering
// attribute, in document order, and nothing else; the same set the
// pass's former XPath expression chose, checked against it.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <string>
#include <vector>

#include "web/LayoutMarks.h"

namespace {

const char* const kExpression =
    "//*[@cond or @sve='deny' or @platform or @hn-platform or @cred or @security-op-id or "
    "@check-op-obj]";

std::vector<std::string> ids_of(const xmlNodeSet* set) {
    std::vector<std::string> ids;
    for (int i = 0; set != nullptr && i < set->nodeNr; ++i) {
        xmlChar* id = xmlGetProp(set->nodeTab[i], BAD_CAST "id");
        ids.push_back(id != nullptr ? reinterpret_cast<char*>(id) : "?");
        xmlFree(id);
    }
    return ids;
}

std::vector<std::string> by_xpath(xmlDoc* doc) {
    xmlXPathContext* context = xmlXPathNewContext(doc);
    xmlXPathObject* found = xmlXPathEvalExpression(BAD_CAST kExpression, context);
    std::vector<std::string> ids = ids_of(found != nullptr ? found->nodesetval : nullptr);
    xmlXPathFreeObject(found);
    xmlXPathFreeContext(context);
    return ids;
}

struct Case {
    const char* xml;
    std::vector<std::string> marked;
};

}  // namespace

TEST(LayoutMarks, FindsMarkedElementsInDocumentOrder) {
    const Case cases[] = {
        {"<screen id='s'><p id='a'>x</p></screen>", {}},
        {"<screen id='s' cond='1'><p id='a' platform='linux'/><p id='b'/></screen>", {"s", "a"}},
        {"<s id='s'><a id='a'><b id='b' cred='c'><c id='c' hn-platform='x'/></b></a>"
         "<d id='d' security-op-id='1'/><e id='e' check-op-obj='o'/></s>",
         {"b", "c", "d", "e"}},
        // sve counts only as "deny"; an empty or other value does not.
        {"<s id='s'><a id='a' sve='deny'/><b id='b' sve='allow'/><c id='c' sve=''/>"
         "<d id='d' sve='deny '/></s>",
         {"a"}},
        // A filtering name in a namespace is not layout markup.
        {"<s id='s' xmlns:x='urn:x'><a id='a' x:cond='1'/><b id='b' cond='1' x:cred='2'/></s>",
         {"b"}},
        // Text, comments and processing instructions between elements.
        {"<s id='s'>t<!--c--><a id='a' cred='1'>u<?pi x?><b id='b' cond='1'/>v</a>w"
         "<c id='c' cond='2'/></s>",
         {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        xmlDoc* doc =
            xmlReadMemory(c.xml, static_cast<int>(std::string(c.xml).size()), "t.xml", nullptr, 0);
        ASSERT_NE(doc, nullptr) << c.xml;
        xmlNodeSet* found = find_layout_marks(doc);
        ASSERT_NE(found, nullptr) << c.xml;
        EXPECT_EQ(ids_of(found), c.marked) << c.xml;
        EXPECT_EQ(ids_of(found), by_xpath(doc)) << c.xml;
        xmlXPathFreeNodeSet(found);
        xmlFreeDoc(doc);
    }
}

TEST(LayoutMarks, DeepTreesAndEmptyDocuments) {
    // Deeper than a recursive walk would like; the last element is marked.
    std::string xml;
    const int depth = 20000;
    for (int i = 0; i < depth; ++i) xml += "<n>";
    xml += "<m id='deep' cond='1'/>";
    for (int i = 0; i < depth; ++i) xml += "</n>";
    xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "deep.xml", nullptr,
                                XML_PARSE_HUGE);
    ASSERT_NE(doc, nullptr);
    xmlNodeSet* found = find_layout_marks(doc);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(ids_of(found), std::vector<std::string>{"deep"});
    xmlXPathFreeNodeSet(found);
    xmlFreeDoc(doc);

    xmlDoc* empty = xmlNewDoc(BAD_CAST "1.0");
    found = find_layout_marks(empty);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->nodeNr, 0);
    xmlXPathFreeNodeSet(found);
    xmlFreeDoc(empty);
}
