// KXAXMLIterator: moves, paths, tree changes, subtree text, xsi:type, and
// how iterators behave on lazily parsed messages.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KXAXML/KXAXML.h"
#include "KXAXML/KXAXMLIterator.h"
#include "KXLControl/KXLIteratorWalk.h"
#include "KXLMessage/KXLMessage.h"

namespace {

// Text of the subtree at the iterator's position, or "<failed>" so that a comparison shows the
// failure. The reported length counts the closing null: "<r/>" gives 5. The buffer comes from
// malloc, so it must go back through free.
std::string subtree(const KXL::KXLMessageIterator& it) {
    char* out = nullptr;
    int length = 0;
    if (it.serializeFromChild(&out, &length) != 0)
        return "<failed>";
    std::string text(out);
    EXPECT_EQ(static_cast<int>(text.size()) + 1, length);
    std::free(out);
    return text;
}

// Text of the whole message as serialize gives it. It is built from the reported length, not up to
// the first null, so a closing null within that length stays in the result and callers must expect
// it.
std::string wire_text(KXL::KXLMessage& m) {
    char* out = nullptr;
    int length = 0;
    if (m.serialize(&out, &length) != 0)
        return "<failed>";
    std::string text(out, static_cast<std::size_t>(length));
    std::free(out);
    return text;
}

class KXAXMLIteratorTest : public ::testing::Test {
protected:
    // Parses the text, then sets a new iterator, which starts on the root element. A failed ASSERT
    // here returns from load only; the test body would carry on.
    void load(const char* text) {
        ASSERT_EQ(m_message.parse(text), 0);
        m_it.reset(m_message.newIterator());
        ASSERT_TRUE(m_it);
    }

    KXAXML m_message;
    // Declared after the message so that it is destroyed first: the iterator never outlives the
    // message it walks.
    KXL::KXLIteratorPtr m_it;
};

// A message for the lazy parse: elements before and after a data part. Reads of route and trailer
// can be answered without the data part, while anything that needs data forces the full parse.
const char kRouted[] =
    "<packet id=\"r\"><route to=\"a\"><hop n=\"1\">one</hop></route>"
    "<data><result><row>1</row><row>2</row></result></data><trailer>t</trailer></packet>";

}  // namespace

TEST_F(KXAXMLIteratorTest, SeekTakesFirstMatchOnly) {
    load("<r><a/><a><b>x</b></a></r>");
    // The first "a" is empty and the path does not back up to try the second one, so the search
    // fails and the position stays on r.
    EXPECT_EQ(m_it->seek("a/b"), -1);
    EXPECT_EQ(m_it->getName(), "r");
    EXPECT_EQ(m_it->seek("a"), 0);
    // Moves on to the second "a", from where "b" can be found.
    EXPECT_EQ(m_it->seekNext("a"), 0);
    EXPECT_EQ(m_it->seek("b"), 0);
    EXPECT_EQ(m_it->getName(), "b");
}

TEST_F(KXAXMLIteratorTest, SeekPathForms) {
    load("<r><a><b/></a></r>");
    struct Case {
        const char* path;
        int result;
        const char* name;  // position afterwards, starting from a
    } cases[] = {
        {"", 0, "a"},   {"/", 0, "r"},     {"b", 0, "b"},    {"b/", -1, "a"},
        {"/a", 0, "a"}, {"a//b", -1, "a"}, {"/a/b", 0, "b"}, {"missing", -1, "a"},
    };
    for (const Case& c : cases) {
        // A successful seek moves the iterator, so each case first goes back to a. A leading slash
        // starts at the root, whose own name is not part of the path: "/a/b" means r, a, b.
        ASSERT_EQ(m_it->seek("/a"), 0);
        EXPECT_EQ(m_it->seek(c.path), c.result) << c.path;
        EXPECT_EQ(m_it->getName(), c.name) << c.path;
    }
}

TEST_F(KXAXMLIteratorTest, SeekDoesNotStopOnTextNodes) {
    load("<r>text<b/></r>");
    EXPECT_EQ(m_it->seek("text"), -1);  // a text node is not an element
    // Without a name the move stops on any node, here the text, whose reported name is "text"
    // although a search for that name finds no element.
    EXPECT_EQ(m_it->seekChild(), 0);
    EXPECT_EQ(m_it->getName(), "text");
    EXPECT_EQ(m_it->seekNext(), 0);
    EXPECT_EQ(m_it->getName(), "b");
    EXPECT_EQ(m_it->seekNext(), -1);
}

// The element walk goes by node kind: text and comment nodes are skipped,
// elements named "text" or "comment" are taken.
TEST_F(KXAXMLIteratorTest, ElementWalkSkipsTextAndCommentNodesByKind) {
    load("<r>x<!--c--><text>t</text>y<comment/><!--d--><b/>z</r>");
    std::vector<std::string> names;
    // The walk ends when a move returns nonzero. That failed move leaves the iterator on the last
    // element, which the checks below rely on.
    for (int at = KXL::seekFirstChildElement(*m_it); at == 0; at = KXL::seekNextElement(*m_it))
        names.push_back(m_it->getName());
    EXPECT_EQ(names, (std::vector<std::string>{"text", "comment", "b"}));
    EXPECT_EQ(m_it->getName(), "b");  // no element after the last: it stays
    EXPECT_EQ(KXL::seekFirstChildElement(*m_it), -1);
    EXPECT_EQ(m_it->getName(), "b");
    ASSERT_EQ(m_it->seekRoot(), 0);
    ASSERT_EQ(KXL::seekFirstChildElement(*m_it), 0);
    // The position is now the element named "text", whose one child is a text node.
    EXPECT_EQ(KXL::seekFirstChildElement(*m_it), -1);  // text only
    EXPECT_EQ(m_it->getName(), "text");
}

TEST_F(KXAXMLIteratorTest, NewChildReusesStepsAndAlwaysAddsLast) {
    load("<r><x><y>1</y></x></r>");
    // The step x exists and is reused, but the last step is added even though x already has a y.
    // The iterator ends on the new, empty y.
    ASSERT_EQ(m_it->newChild("x/y"), 0);
    EXPECT_EQ(m_it->getName(), "y");
    ASSERT_EQ(m_it->seekRoot(), 0);
    EXPECT_EQ(subtree(*m_it), "<r><x><y>1</y><y/></x></r>");
}

TEST_F(KXAXMLIteratorTest, NewChildBelowTextIsRefused) {
    load("<r>text</r>");
    ASSERT_EQ(m_it->seekChild(), 0);
    // A text node cannot hold children, which has its own code, -3, apart from the -1 for a bad or
    // empty name. No part of the path is left behind, as the unchanged subtree shows at the end.
    EXPECT_EQ(m_it->newChild("t/u"), -3);
    EXPECT_EQ(m_it->getName(), "text");
    ASSERT_EQ(m_it->seekRoot(), 0);
    EXPECT_EQ(m_it->newChild("bad name"), -1);
    EXPECT_EQ(m_it->newChild(""), -1);
    EXPECT_EQ(subtree(*m_it), "<r>text</r>");
}

TEST_F(KXAXMLIteratorTest, DeleteCurrentMovesToParent) {
    load("<r><a/><b/></r>");
    ASSERT_EQ(m_it->seek("a"), 0);
    ASSERT_EQ(m_it->deleteCurrent(), 0);
    EXPECT_EQ(m_it->getName(), "r");
    EXPECT_EQ(subtree(*m_it), "<r><b/></r>");
    ASSERT_EQ(m_it->seekParent(), 0);  // the document node
    EXPECT_EQ(m_it->seekParent(), -1);
    // The document node above the root can be reached but not deleted.
    EXPECT_EQ(m_it->deleteCurrent(), -1);
    ASSERT_EQ(m_it->seekRoot(), 0);
    ASSERT_EQ(m_it->deleteCurrent(), 0);  // the root itself
    EXPECT_EQ(m_it->deleteCurrent(), -1);
    // With no root element left, seek returns -2 rather than the -1 of a path that is not found.
    EXPECT_EQ(m_it->seek("/"), -2);
}

TEST_F(KXAXMLIteratorTest, DeleteChildAndPutChild) {
    load("<r><a>1</a><a>2</a></r>");
    // Deletes the first match only: the "a" holding 2 remains.
    ASSERT_EQ(m_it->deleteChild("a"), 0);
    EXPECT_EQ(m_it->getName(), "r");
    // Unlike newChild, putChild leaves the iterator on the parent.
    ASSERT_EQ(m_it->putChild("c"), 0);
    EXPECT_EQ(m_it->getName(), "r");
    EXPECT_EQ(subtree(*m_it), "<r><a>2</a><c/></r>");
    EXPECT_EQ(m_it->seekPresence("c"), 0);
    EXPECT_NE(m_it->seekPresence("d"), 0);
    EXPECT_EQ(m_it->getName(), "r");
}

TEST_F(KXAXMLIteratorTest, SerializeFromChildEscapesText) {
    load("<r><x>a &amp; b</x></r>");
    ASSERT_EQ(m_it->seek("x"), 0);
    EXPECT_EQ(subtree(*m_it), "<x>a &amp; b</x>");
    // This form returns the buffer itself, which the caller must free.
    char* text = m_it->serializeFromChild();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "<x>a &amp; b</x>");
    std::free(text);
}

TEST_F(KXAXMLIteratorTest, DeserializeToChildTakesDocumentElement) {
    load("<r/>");
    const std::string text = "<!-- lead --><?pi?><item k=\"v\"><z/></item>";
    ASSERT_EQ(m_it->deserializeToChild(text.c_str()), 0);
    EXPECT_EQ(m_it->getName(), "r");
    // Exactly the bytes given: a cut text fails.
    EXPECT_EQ(m_it->deserializeToChild(text.c_str(), static_cast<int>(text.size()) - 1), -1);
    // Broken text must add nothing; the subtree below still holds the one item from the first
    // call.
    EXPECT_EQ(m_it->deserializeToChild("<broken>"), -1);
    EXPECT_EQ(subtree(*m_it), "<r><item k=\"v\"><z/></item></r>");
}

TEST_F(KXAXMLIteratorTest, CopyToChildCopiesSubtreeBetweenMessages) {
    load("<r/>");
    KXAXML source;
    ASSERT_EQ(source.parse("<s><part a=\"1\"><q>x</q></part></s>"), 0);
    KXL::KXLIteratorPtr from(source.newIterator());
    ASSERT_EQ(from->seek("part"), 0);
    ASSERT_EQ(m_it->copyToChild(from.get()), 0);
    EXPECT_EQ(m_it->getName(), "r");
    EXPECT_EQ(m_it->copyToChild(nullptr), -1);
    EXPECT_EQ(subtree(*m_it), "<r><part a=\"1\"><q>x</q></part></r>");
}

// Each call puts the declarations it needs on the element itself, even where a sibling or parent
// has them. So a and b both declare ns1, and d repeats k, the prefix already bound to "urn:k" on
// c.
TEST_F(KXAXMLIteratorTest, XsiTypeDeclaresPrefixesPerElement) {
    load("<r><a/><b/><c xmlns:k=\"urn:k\"><d/></c></r>");
    ASSERT_EQ(m_it->seek("a"), 0);
    ASSERT_EQ(m_it->setXsiType("urn:t", "token"), 0);
    ASSERT_EQ(m_it->seek("/b"), 0);
    ASSERT_EQ(m_it->setXsiType("urn:t", "token"), 0);
    ASSERT_EQ(m_it->seek("/c/d"), 0);
    ASSERT_EQ(m_it->setXsiType("urn:k", "env"), 0);
    // The type is read back with its prefix resolved: "k:env" becomes the namespace, a colon and
    // the local name, "urn:k:env".
    EXPECT_EQ(m_it->getXsiType(), "urn:k:env");
    ASSERT_EQ(m_it->seekRoot(), 0);
    const char* xsi = "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
    EXPECT_EQ(subtree(*m_it),
              std::string("<r><a ") + xsi + " xmlns:ns1=\"urn:t\" xsi:type=\"ns1:token\"/><b " +
                  xsi + " xmlns:ns1=\"urn:t\" xsi:type=\"ns1:token\"/><c xmlns:k=\"urn:k\"><d " +
                  xsi + " xmlns:k=\"urn:k\" xsi:type=\"k:env\"/></c></r>");
    ASSERT_EQ(m_it->seek("a"), 0);
    EXPECT_EQ(m_it->getXsiType(), "urn:t:token");
    ASSERT_EQ(m_it->seek("/c"), 0);
    EXPECT_EQ(m_it->getXsiType(), "");
}

TEST_F(KXAXMLIteratorTest, XsiTypeByVocabularyIDs) {
    load("<r/>");
    EXPECT_EQ(m_it->setXsiType(292, 147), 0);
    EXPECT_EQ(m_it->getXsiType(), "urn:qorhb:kxl:token");
    // An unknown ID for either half is refused with -1, whereas newChild by ID accepts one and
    // creates a placeholder element.
    EXPECT_EQ(m_it->setXsiType(292, 99999), -1);
    EXPECT_EQ(m_it->setXsiType(0, 147), -1);
}

TEST_F(KXAXMLIteratorTest, ByIdFormsUseVocabularyNames) {
    load("<packet><data><name>n</name></data></packet>");
    EXPECT_EQ(m_it->seek(1307), 0);
    EXPECT_EQ(m_it->seekChild(1026), 0);
    EXPECT_EQ(m_it->getName(), "name");
    // ID 0 acts like the empty path and stays in place.
    EXPECT_EQ(m_it->seek(0), 0);  // the current element
    EXPECT_EQ(m_it->getName(), "name");
    ASSERT_EQ(m_it->seekRoot(), 0);
    // An unknown ID does not fail here: an element with the placeholder name is really added, so a
    // return of 0 does not prove that the ID was valid.
    EXPECT_EQ(m_it->newChild(99999), 0);
    EXPECT_EQ(m_it->getName(), "INVALID_XML_TAG");
}

TEST_F(KXAXMLIteratorTest, CloneWithCopyOutlivesOriginalMessage) {
    KXAXML* message = new KXAXML;
    ASSERT_EQ(message->parse("<r><a><b>v</b></a></r>"), 0);
    KXL::KXLIteratorPtr it(message->newIterator());
    ASSERT_EQ(it->seek("a"), 0);
    // With true the clone works on its own copy of the message. The test then owns that copy and
    // must destroy it itself, after the clone is gone.
    KXL::KXLIteratorPtr clone(it->clone(true));
    ASSERT_TRUE(clone);
    KXL::KXLMessage* copy = clone->getMessage();
    EXPECT_NE(copy, message);
    it.reset();
    message->destroy();
    std::string value;
    EXPECT_EQ(clone->getValue(value, "b"), 0);
    EXPECT_EQ(value, "v");
    clone.reset();
    copy->destroy();
}

TEST_F(KXAXMLIteratorTest, RoutingReadsKeepMessageLazy) {
    load(kRouted);
    std::string value;
    EXPECT_EQ(m_it->getAttribute(value, "id"), 0);
    EXPECT_EQ(value, "r");
    EXPECT_EQ(m_it->seek("/route/hop"), 0);
    EXPECT_EQ(m_it->getAttribute(value, "n"), 0);
    EXPECT_EQ(m_it->seekParent(), 0);
    EXPECT_EQ(m_it->getName(), "route");
    EXPECT_EQ(m_it->seekNext("trailer"), 0);
    // The last step of an attribute path names the attribute, so this reads "to" on route,
    // whatever the current position.
    EXPECT_EQ(m_it->getAttribute(value, "/route/to"), 0);
    EXPECT_EQ(value, "a");
    EXPECT_FALSE(m_message.isParsed());
    // Unparsed, the message goes out byte for byte as it came in, followed by a null that the
    // length counts.
    EXPECT_EQ(wire_text(m_message), std::string(kRouted) + std::string(1, '\0'));
}

TEST_F(KXAXMLIteratorTest, SeekNamingDataParsesFirst) {
    load(kRouted);
    // The first step names data, which the partial tree cannot answer, so the held text is parsed
    // in full before the search.
    EXPECT_EQ(m_it->seek("data/result/row"), 0);
    EXPECT_TRUE(m_message.isParsed());
    EXPECT_EQ(m_it->seekNext("row"), 0);
}

TEST_F(KXAXMLIteratorTest, ChildWalksReachDataPart) {
    // A walk over the root's children must see the data element.
    load(kRouted);
    std::string names;
    ASSERT_EQ(m_it->seekChild(), 0);
    do {
        names += m_it->getName() + " ";
    } while (m_it->seekNext() == 0);
    EXPECT_EQ(names, "route data trailer ");

    // A second, still lazy message is needed, as the walk above has already reached the data part
    // of the first.
    KXAXML second;
    ASSERT_EQ(second.parse(kRouted), 0);
    KXL::KXLIteratorPtr it(second.newIterator());
    EXPECT_EQ(it->seekChild("data"), 0);
    EXPECT_EQ(it->seekChild(1307), -1);  // data has no data child
}

TEST_F(KXAXMLIteratorTest, SubtreeTextAndNodeAccessIncludeDataPart) {
    load(kRouted);
    std::string text = subtree(*m_it);
    EXPECT_NE(text.find("<data><result><row>1</row>"), std::string::npos) << text;

    KXAXML second;
    ASSERT_EQ(second.parse(kRouted), 0);
    KXL::KXLIteratorPtr it(second.newIterator());
    auto* xml = static_cast<KXAXMLIterator*>(it.get());
    // A caller can follow the raw node's links anywhere, so the full tree must exist before the
    // node is handed out.
    xmlNodePtr root = xml->getCurrentNode();
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(second.isParsed());
    bool hasData = false;
    for (xmlNodePtr n = root->children; n; n = n->next)
        hasData |= n->type == XML_ELEMENT_NODE && std::strcmp((const char*)n->name, "data") == 0;
    EXPECT_TRUE(hasData);
}

TEST_F(KXAXMLIteratorTest, CopyFromLazySourceCopiesDataPart) {
    load("<r/>");
    KXAXML source;
    ASSERT_EQ(source.parse(kRouted), 0);
    KXL::KXLIteratorPtr from(source.newIterator());
    // Nothing has read the source yet, so the copy itself must bring in the data part. The root is
    // copied whole, which makes packet a child of r.
    ASSERT_EQ(m_it->copyToChild(from.get()), 0);
    ASSERT_EQ(m_it->seek("packet/data/result/row"), 0);
}

TEST_F(KXAXMLIteratorTest, PositionSurvivesParseOfHeldText) {
    load(kRouted);
    // This position lies in the partial tree, which the node access below replaces; the iterator
    // must find hop again in the full one.
    ASSERT_EQ(m_it->seek("route/hop"), 0);
    std::string value;
    // A node access parses the held text; the iterator stays on hop.
    ASSERT_NE(static_cast<KXAXMLIterator&>(*m_it).getCurrentNode(), nullptr);
    EXPECT_TRUE(m_message.isParsed());
    ASSERT_EQ(m_it->getValue(value, ""), 0);
    EXPECT_EQ(value, "one");
    EXPECT_EQ(m_it->getName(), "hop");
    // A write also keeps its place.
    ASSERT_EQ(m_it->putValue(std::string("two"), ""), 0);
    EXPECT_EQ(m_it->getName(), "hop");
}

TEST_F(KXAXMLIteratorTest, OtherIteratorsKeepTheirPlaceAcrossFullParse) {
    load(kRouted);
    KXL::KXLIteratorPtr other(m_message.newIterator());
    ASSERT_EQ(other->seek("route/hop"), 0);
    KXL::KXLIteratorPtr atTrailer(m_message.newIterator());
    ASSERT_EQ(atTrailer->seek("trailer"), 0);
    // The other two iterators still stand on nodes of the partial tree at this point.
    ASSERT_EQ(m_it->seek("data"), 0);  // parses: the partial tree is replaced
    EXPECT_TRUE(m_message.isParsed());
    // No freed node is touched, and each finds its element again.
    EXPECT_EQ(other->getName(), "hop");
    EXPECT_EQ(other->seekParent(), 0);
    EXPECT_EQ(other->getName(), "route");
    EXPECT_EQ(atTrailer->seekChild(), 0);  // trailer's text
    EXPECT_EQ(atTrailer->getName(), "text");
    EXPECT_EQ(atTrailer->seekParent(), 0);
    EXPECT_EQ(atTrailer->getName(), "trailer");
    std::string value;
    EXPECT_EQ(atTrailer->getValue(value, ""), 0);
    EXPECT_EQ(value, "t");
    // A presence test naming data keeps the position too.
    KXAXML second;
    ASSERT_EQ(second.parse(kRouted), 0);
    KXL::KXLIteratorPtr it(second.newIterator());
    ASSERT_EQ(it->seek("route"), 0);
    // The test for presence needs the data part and so triggers the full parse, yet must leave the
    // iterator on route.
    EXPECT_EQ(it->seekPresence("/data/result"), 0);
    EXPECT_TRUE(second.isParsed());
    EXPECT_EQ(it->getName(), "route");
}

TEST_F(KXAXMLIteratorTest, IteratorsRestartWhenMessageIsParsedAnew) {
    load("<packet><x><y/></x></packet>");
    ASSERT_EQ(m_it->seek("x/y"), 0);
    // A new document has no place matching the old x/y, so the iterator starts again at the new
    // root. The same holds after create.
    ASSERT_EQ(m_message.parse("<fresh><x/></fresh>"), 0);
    EXPECT_EQ(m_it->getName(), "fresh");
    EXPECT_EQ(m_it->seek("x"), 0);
    ASSERT_EQ(m_message.create("other"), 0);
    EXPECT_EQ(m_it->seekParent(), 0);  // from the new root to the document node
    EXPECT_EQ(m_it->getName(), "");
}

TEST_F(KXAXMLIteratorTest, FailedFullParseLeavesNoCurrentNode) {
    // The partial text is well formed, the whole text is not.
    load("<packet><data><open></data></packet>");
    ASSERT_FALSE(m_message.isParsed());
    EXPECT_EQ(m_it->seek("data"), -1);
    // isParsed says that the held text has been put through the full parse, not that this
    // succeeded; hasDocument tells the two apart. From then on moves return -2.
    EXPECT_TRUE(m_message.isParsed());
    EXPECT_FALSE(m_message.hasDocument());
    EXPECT_EQ(m_it->seek("/"), -2);
    EXPECT_EQ(m_it->seekChild(), -2);
    EXPECT_EQ(m_it->getName(), "");
}

TEST_F(KXAXMLIteratorTest, ChangesOnLazyMessageAreSerialised) {
    load(kRouted);
    ASSERT_EQ(m_it->putValue(std::string("v"), "added"), 0);
    // putValue left the iterator on the root, so the type lands on packet, where the reparsed
    // message is asked for it.
    ASSERT_EQ(m_it->setXsiType("urn:x", "t"), 0);
    KXAXML back;
    ASSERT_EQ(back.parse(wire_text(m_message).c_str()), 0);
    KXL::KXLIteratorPtr it(back.newIterator());
    std::string value;
    EXPECT_EQ(it->getValue(value, "added"), 0);
    EXPECT_EQ(value, "v");
    // The part that had not been read before the changes must still be in the output.
    EXPECT_EQ(it->getValue(value, "data/result/row"), 0);
    EXPECT_EQ(value, "1");
    EXPECT_EQ(it->getXsiType(), "urn:x:t");
}
