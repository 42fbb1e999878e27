// The agent link's routing rewrites on lazily parsed messages: made in the
// partial tree, the edit and the text rebuilt from it must give the tree
// that the same rewrite gives in the fully parsed message (the order of the
// root's children aside), and a message whose data element is a child of
// the root must stay unparsed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <libxml/tree.h>

#include "KXAXML/KXAXML.h"
#include "agentlink/KXCPKXAServConnection.h"
#include "KXLMessage/KXLAutoDestroy.h"

namespace {

typedef KXL::auto_destroy<KXL::KXLMessage> Owner;

// The root's attributes and its children's texts, the children sorted.
std::string canonical(KXAXML& message) {
    xmlDocPtr doc = message.getDoc();
    if (doc == nullptr)
        return "(no tree)";
    xmlNodePtr root = xmlDocGetRootElement(doc);
    std::string out = reinterpret_cast<const char*>(root->name);
    for (xmlAttrPtr a = root->properties; a != nullptr; a = a->next) {
        xmlChar* v = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
        out += std::string(" ") + reinterpret_cast<const char*>(a->name) + "=" +
               reinterpret_cast<const char*>(v);
        xmlFree(v);
    }
    std::vector<std::string> children;
    for (xmlNodePtr c = root->children; c != nullptr; c = c->next) {
        xmlBufferPtr b = xmlBufferCreate();
        xmlNodeDump(b, doc, c, 0, 0);
        children.emplace_back(reinterpret_cast<const char*>(xmlBufferContent(b)));
        xmlBufferFree(b);
    }
    std::sort(children.begin(), children.end());
    for (const std::string& c : children) out += "\n" + c;
    return out;
}

struct Case {
    const char* name;
    const char* text;
    bool staysPartial;
};

void expect_same_as_full_parse(const Case& c,
                               const std::function<void(KXL::KXLMessage&)>& rewrite) {
    SCOPED_TRACE(c.name);
    Owner lazy(new KXAXML);
    Owner full(new KXAXML);
    KXAXML& partial = static_cast<KXAXML&>(*lazy);
    KXAXML& parsed = static_cast<KXAXML&>(*full);
    ASSERT_EQ(partial.parse(c.text), 0);
    ASSERT_FALSE(partial.isParsed());
    ASSERT_EQ(parsed.parseBuffer(c.text, static_cast<int>(std::strlen(c.text))), 0);
    rewrite(partial);
    rewrite(parsed);
    EXPECT_EQ(partial.isParsed(), !c.staysPartial);
    // What goes on the wire parses to the same tree.
    char* raw = nullptr;
    int length = 0;
    ASSERT_EQ(partial.serialize(&raw, &length), 0);
    const std::string wire(raw);
    std::free(raw);
    Owner reread(new KXAXML);
    ASSERT_EQ(static_cast<KXAXML&>(*reread).parse(wire.c_str()), 0) << wire;
    EXPECT_EQ(canonical(static_cast<KXAXML&>(*reread)), canonical(parsed)) << wire;
    EXPECT_EQ(canonical(partial), canonical(parsed));
}

const Case kRequests[] = {
    {"src children and an empty kxcpauth",
     "<packet version=\"4.5.0\" type=\"3\" id=\"5\" origin=\"webclient1\"><src><host>h</host>"
     "<target>old</target></src><kxcpauth>text</kxcpauth><data><x a=\"1\">y</x></data></packet>",
     true},
    {"a cookie already there, a kxcpauth with a child",
     "<?xml version=\"1.0\"?>\n<packet type=\"2\" origin=\"w&amp;2\"><cookie><a/></cookie>"
     "<data><data>in</data></data><kxcpauth><k/></kxcpauth></packet>",
     true},
    {"no src, an empty root besides data", "<packet origin=\"w\"><data></data></packet>", true},
    // the data part is the root's child, whatever "<data>" stands before it
    {"the first data element is not the root's",
     "<packet origin=\"w\"><cookie><data>1</data></cookie><data><y/></data></packet>", true},
};

const Case kReplies[] = {
    {"parked routing with a target and an old dst",
     "<packet id=\"5\" target=\"agentconn1\"><data><r/></data><dst><old/></dst><cookie><src>"
     "<host>h</host><target>webclient1</target></src></cookie></packet>",
     true},
    {"two parked routings: the last one counts",
     "<packet target=\"agentconn1\"><data><r/></data><cookie><src><target>a</target></src>"
     "<src><target>b</target><n>1</n></src></cookie></packet>",
     true},
    {"a parked target with a space keeps the old target",
     "<packet target=\"agentconn1\"><data></data><cookie><src><target>a b</target></src></cookie>"
     "</packet>",
     true},
    {"no parked routing", "<packet target=\"agentconn1\"><data><r/></data></packet>", true},
};

}  // namespace

TEST(ServconnPartialTest, RequestRoutingIsParkedWithoutParsingTheData) {
    for (const Case& c : kRequests)
        expect_same_as_full_parse(c, [](KXL::KXLMessage& m) { format_request_routing(m); });
}

// The link's name given as the sender becomes the origin in the same
// rewrite, on the partial tree as on the parsed one.
TEST(ServconnPartialTest, RequestRoutingTakesTheSenderAsOrigin) {
    for (const Case& c : kRequests) {
        expect_same_as_full_parse(c, [](KXL::KXLMessage& m) {
            format_request_routing(m, "agentconn7");
            EXPECT_EQ(m.getOrigin(), "agentconn7");
        });
    }
}

TEST(ServconnPartialTest, ReplyRoutingIsRestoredWithoutParsingTheData) {
    for (const Case& c : kReplies)
        expect_same_as_full_parse(c, [](KXL::KXLMessage& m) { restore_reply_routing(&m); });
}

TEST(ServconnPartialTest, ASharedMessageIsRewrittenThroughItsTree) {
    Owner lazy(new KXAXML);
    ASSERT_EQ(static_cast<KXAXML&>(*lazy).parse(kReplies[0].text), 0);
    Owner sharer(lazy->copy(false));
    restore_reply_routing(lazy.get());
    EXPECT_TRUE(static_cast<KXAXML&>(*lazy).isParsed());
    EXPECT_EQ(lazy->getTarget(), "webclient1");
}
