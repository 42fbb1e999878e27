// The node count of a text before it is parsed: at least what libxml2
// builds of it, whatever kind of node, and what entity references expand
// to where a document type declares entities.
#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <cstddef>
#include <string>

#include "KXAXML/XmlNodeCount.h"

namespace {

constexpr std::size_t kNoBound = std::size_t(1) << 40;

// The nodes of libxml2's tree of text, entity references expanded where
// they stand (the walk of a stylesheet reads them so); the DTD's
// declarations count one each.
std::size_t tree_nodes(const xmlNode* node) {
    std::size_t n = 0;
    for (; node != nullptr; node = node->next) {
        ++n;
        if (node->type == XML_ELEMENT_NODE)
            for (const xmlAttr* a = node->properties; a != nullptr; a = a->next)
                n += 1 + tree_nodes(a->children) - (a->children != nullptr ? 1 : 0);
        if (node->type == XML_ENTITY_REF_NODE) {
            const xmlEntity* entity = reinterpret_cast<const xmlEntity*>(node->children);
            n += entity != nullptr ? tree_nodes(entity->children) : 0;
        } else if (node->type != XML_ENTITY_DECL) {
            n += tree_nodes(node->children);
        }
    }
    return n;
}

std::size_t parsed_nodes(const std::string& text) {
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                  XML_PARSE_NONET);
    if (doc == nullptr)
        return 0;
    const std::size_t n = tree_nodes(doc->children);
    xmlFreeDoc(doc);
    return n;
}

// Each kind of node, and the forms that make none, counted on the text; the
// count is never below what the tree holds.
TEST(XmlNodeCount, CountsEveryKindOfNode) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t nodes;
    } cases[] = {
        {"elements anywhere", "<r><e/><e/><v><e/></v></r>", 5},
        {"attributes", "<r a='1' b=\"2\"><e c='3'/></r>", 5},
        {"text runs", "<r>a<e/>b &lt; &#65; c</r>", 4},
        {"comments", "<r><!----><!-- x --></r>", 3},
        {"instructions", "<r><?a?><?b c?></r>", 3},
        {"CDATA sections", "<r><![CDATA[<e/><e/>]]></r>", 2},
        {"references", "<r>&e;&e;</r>", 4},
        {"references in values", "<r a='&e;&amp;&e;'/>", 4},
        {"markup inside comments", "<r><!-- <e/><e/> --><?p <e/>?></r>", 3},
        {"the prolog", "<?xml version='1.0'?>\n<!-- c --><r/>", 4},
    };
    for (const Case& c : cases) {
        const XmlNodeCount count = count_xml_nodes(c.text, kNoBound);
        EXPECT_EQ(count.nodes, c.nodes) << c.name;
        EXPECT_FALSE(count.doctype) << c.name;
        EXPECT_GE(count.nodes, parsed_nodes(c.text)) << c.name;
    }
}

// With a document type, what each reference expands to counts where it
// stands, and so do the declarations; nothing outside the text is read.
TEST(XmlNodeCount, CountsWhatEntitiesExpandTo) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t atLeast;
    } cases[] = {
        // the document type, its declarations, the root, each reference
        // with its expansion
        {"markup", "<!DOCTYPE r [<!ENTITY e '<a/><b/>'>]><r>&e;&e;&e;</r>", 1 + 1 + 1 + 3 * 3},
        {"nested", "<!DOCTYPE r [<!ENTITY a '<x/><x/>'><!ENTITY b '&a;&a;'>]><r>&b;&b;</r>",
         1 + 2 + 1 + 2 * (1 + 2 * 3)},
        {"text", "<!DOCTYPE r [<!ENTITY e 'abc'>]><r>&e;&e;</r>", 1 + 1 + 1 + 2 * 2},
        // an entity's text is a node beside the text before the reference
        {"text beside text", "<!DOCTYPE r [<!ENTITY e 'q'>]><r>a&e;&lt;&e;</r>",
         1 + 1 + 1 + 1 + 2 * 2 + 1},
        {"external, never read", "<!DOCTYPE r SYSTEM 'http://127.0.0.1:9/x.dtd'><r>&ext;</r>",
         1 + 1 + 1},
    };
    for (const Case& c : cases) {
        const XmlNodeCount count = count_xml_nodes(c.text, kNoBound);
        EXPECT_TRUE(count.doctype) << c.name;
        EXPECT_GE(count.nodes, c.atLeast) << c.name;
        EXPECT_GE(count.nodes, parsed_nodes(c.text)) << c.name;
    }
}

// The count stops soon after the bound: a text of millions of nodes costs
// the bound's worth of reading, with or without a document type.
TEST(XmlNodeCount, StopsPastTheBound) {
    const std::size_t bound = 1000;
    std::string many;
    for (int i = 0; i < 200000; ++i) many += "<!---->";
    const std::string texts[] = {
        "<r>" + many + "</r>",
        "<!DOCTYPE r [<!ENTITY e '<a/><b/><c/>'>]><r>" + std::string(600000, ' ') + "</r>",
        "<!DOCTYPE r [<!ENTITY e '<a/><b/><c/>'>]><r>" +
            [] {
                std::string refs;
                for (int i = 0; i < 200000; ++i) refs += "&e;";
                return refs;
            }() +
            "</r>",
    };
    EXPECT_LE(count_xml_nodes(texts[1], bound).nodes, bound);
    for (const std::string* text : {&texts[0], &texts[2]}) {
        const std::size_t nodes = count_xml_nodes(*text, bound).nodes;
        EXPECT_GT(nodes, bound);
        EXPECT_LT(nodes, bound + 16);
    }
}

TEST(XmlNodeCount, FindsADocumentTypeInTheProlog) {
    struct Case {
        const char* text;
        bool doctype;
    } cases[] = {
        {"<!DOCTYPE packet><packet/>", true},
        {"\xEF\xBB\xBF<?xml version='1.0'?>\n<!-- c -->\n<!DOCTYPE p [<!ENTITY e 'x'>]><p/>", true},
        {"<packet><!-- <!DOCTYPE p> --></packet>", false},
        {"<packet/>", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(has_doctype(c.text), c.doctype) << c.text;
}

}  // namespace
