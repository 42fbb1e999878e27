// KXAXML messages: header, lazy data part, serialisation, copies, factory,
// file reading without network access.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "KXAXML/KXAXML.h"
#include "KXAXML/KXAXMLHeaderParser.h"
#include "KXAXML/KXAXMLIterator.h"
#include "KXAXML/KXLBinary.h"
#include "KXLConnection/KXLMessageFramer.h"
#include "KXLCore/KXLRoomCache.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLMessage.h"
#include "support/test_support.h"

namespace {

typedef KXL::auto_destroy<KXL::KXLMessage> MessagePtr;

std::string serialized(KXL::KXLMessage& message) {
    char* out = nullptr;
    int length = 0;
    if (message.serialize(&out, &length) != 0)
        return "<serialize failed>";
    std::string text(out, static_cast<std::size_t>(length));
    std::free(out);
    return text;
}

// The wire form of a text: the text and one NUL.
std::string wire(const std::string& text) {
    return text + std::string(1, '\0');
}

std::string child_names(KXAXML& message) {
    KXL::KXLIteratorPtr it(message.newIterator());
    std::string names;
    xmlNodePtr root = message.rootNode();
    for (xmlNodePtr n = root ? root->children : nullptr; n != nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE)
            names += std::string(reinterpret_cast<const char*>(n->name)) + " ";
    }
    return names;
}

const char kNested[] =
    "<packet id=\"m1\" version=\"4.5.0\"><head>h</head>"
    "<data><data>x</data><big>payload &amp; more</big></data><tail/></packet>";

}  // namespace

TEST(KXAXMLMessage, VersionIsWrittenAsDottedTriple) {
    KXAXML m;
    ASSERT_EQ(m.create("packet"), 0);
    ASSERT_EQ(m.setVersion(40500), 0);
    KXL::KXLIteratorPtr it(m.newIterator());
    std::string text;
    ASSERT_EQ(it->getAttribute(text, "version"), 0);
    EXPECT_EQ(text, "4.5.0");
}

TEST(KXAXMLMessage, VersionReadFoldsDigitGroups) {
    struct Case {
        const char* text;
        int version;
    } cases[] = {{"4.5.0", 40500}, {"4.5", 405}, {"10.2.3", 100203}, {"4-5-1", 40501}, {"7", 7}};
    for (const Case& c : cases) {
        KXAXML m;
        ASSERT_EQ(m.parse((std::string("<packet version=\"") + c.text + "\"/>").c_str()), 0);
        int version = -1;
        EXPECT_EQ(m.getVersion(version), 0) << c.text;
        EXPECT_EQ(version, c.version) << c.text;
    }
}

TEST(KXAXMLMessage, HeaderGettersKeepValueWhenMissingOrInvalid) {
    KXAXML m;
    ASSERT_EQ(m.parse("<packet progress=\"yes\" log=\"off\" type=\"1026\" timeout=\"30\"/>"), 0);
    bool on = true;
    EXPECT_EQ(m.getProgress(on), -1);
    EXPECT_TRUE(on);
    EXPECT_EQ(m.getLog(on), 0);
    EXPECT_FALSE(on);
    int value = 99;
    EXPECT_LT(m.getPriority(value), 0);
    EXPECT_EQ(value, 99);
    EXPECT_EQ(m.getType(value), 0);
    EXPECT_EQ(value, 1026);
    EXPECT_EQ(m.getTimeout(value), 0);
    EXPECT_EQ(value, 30);
    std::string id = "keep";
    EXPECT_LT(m.getID(id), 0);
    EXPECT_EQ(id, "keep");
}

TEST(KXAXMLMessage, HeaderRoundTripsThroughWireForm) {
    KXAXML m;
    ASSERT_EQ(m.create(), 0);
    ASSERT_EQ(m.setID("abc"), 0);
    ASSERT_EQ(m.setType(0x402), 0);
    ASSERT_EQ(m.setProgress(true), 0);
    ASSERT_EQ(m.setLog(false), 0);
    ASSERT_EQ(m.setTime(1797236100), 0);
    ASSERT_EQ(m.setPriority(-3), 0);
    ASSERT_EQ(m.setUID("u\"<&>"), 0);
    ASSERT_EQ(m.setTimeout(15), 0);
    ASSERT_EQ(m.setTimeoutLimit(60), 0);
    ASSERT_EQ(m.setOrigin("webclient3"), 0);
    ASSERT_EQ(m.setTarget("webcp"), 0);
    ASSERT_EQ(m.addTarget("xslt"), 0);
    ASSERT_EQ(m.setSession("s1"), 0);
    ASSERT_EQ(m.setSessionID("sid"), 0);

    KXAXML back;
    ASSERT_EQ(back.parse(serialized(m).c_str()), 0);
    std::string s;
    int i = 0;
    bool b = false;
    time_t t = 0;
    EXPECT_EQ(back.getID(s), 0);
    EXPECT_EQ(s, "abc");
    EXPECT_EQ(back.getType(i), 0);
    EXPECT_EQ(i, 0x402);
    EXPECT_EQ(back.getProgress(b), 0);
    EXPECT_TRUE(b);
    EXPECT_EQ(back.getLog(b), 0);
    EXPECT_FALSE(b);
    EXPECT_EQ(back.getTime(t), 0);
    EXPECT_EQ(t, 1797236100);
    EXPECT_EQ(back.getPriority(i), 0);
    EXPECT_EQ(i, -3);
    EXPECT_EQ(back.getUID(s), 0);
    EXPECT_EQ(s, "u\"<&>");
    EXPECT_EQ(back.getTimeoutLimit(i), 0);
    EXPECT_EQ(i, 60);
    EXPECT_EQ(back.getOrigin(), "webclient3");
    EXPECT_EQ(back.getTarget(), "webcp");
    EXPECT_EQ(back.getTargets(), (std::vector<std::string>{"webcp", "xslt"}));
    EXPECT_EQ(back.getSession(), "s1");
    EXPECT_EQ(back.getSessionID(), "sid");
}

TEST(KXAXMLMessage, TargetsRefuseWhiteSpace) {
    KXAXML m;
    ASSERT_EQ(m.create(), 0);
    EXPECT_EQ(m.setTarget("a b"), -1);
    EXPECT_EQ(m.addTarget(""), -1);
    EXPECT_EQ(m.addTarget("x\ty"), -1);
    EXPECT_TRUE(m.getTargets().empty());
    EXPECT_EQ(m.setTarget(""), 0);
    EXPECT_EQ(m.getTarget(), "");
}

TEST(KXAXMLMessage, LazyParseLeavesDataOutAndSerialisesReceivedText) {
    KXAXML m;
    ASSERT_EQ(m.parse(kNested), 0);
    EXPECT_FALSE(m.isParsed());
    EXPECT_EQ(child_names(m), "head tail ");
    EXPECT_EQ(serialized(m), wire(kNested));

    ASSERT_EQ(m.parseHeld(), 0);
    EXPECT_TRUE(m.isParsed());
    EXPECT_EQ(child_names(m), "head data tail ");
}

// Serialising for sending hands the held text over (header changes
// included) and empties the message; a text another message shares, or a
// parsed tree, is copied and left in place.
TEST(KXAXMLMessage, SerializeForSendHandsOverOnlyAnUnsharedHeldText) {
    const auto send = [](KXL::KXLMessage& message) {
        char* out = nullptr;
        int length = 0;
        if (message.serializeForSend(&out, &length) != 0)
            return std::string("<serialize failed>");
        std::string text(out, static_cast<std::size_t>(length));
        KXL::KXLRoomCache::release(out);
        return text;
    };
    KXAXML alone;
    ASSERT_EQ(alone.parse(kNested), 0);
    ASSERT_EQ(alone.setOrigin("o1"), 0);
    const std::string expected = serialized(alone);
    EXPECT_NE(expected.find("o1"), std::string::npos);
    EXPECT_EQ(send(alone), expected);
    EXPECT_FALSE(alone.hasDocument());

    MessagePtr original(new KXAXML);
    ASSERT_EQ(original->parse(kNested), 0);
    MessagePtr copy(original->copy(false));
    ASSERT_TRUE(copy);
    EXPECT_EQ(send(*original), wire(kNested));
    EXPECT_EQ(serialized(*copy), wire(kNested));

    KXAXML parsed;
    ASSERT_EQ(parsed.parse(kNested), 0);
    ASSERT_EQ(parsed.parseHeld(), 0);
    const std::string dumped = serialized(parsed);
    EXPECT_EQ(send(parsed), dumped);
    EXPECT_TRUE(parsed.hasDocument());
}

// A large held text (a block of the room cache) takes the routing
// attributes where it lies when they fit its slack, and moves to a larger
// block when they do not; either way it goes out as the received text with
// the new start tag.
TEST(KXAXMLMessage, ALargeHeldTextTakesHeaderWritesWhereItLiesOrMoves) {
    const std::string rest = "<data><pad>" + std::string(2u << 20, 'x') + "</pad></data></packet>";
    for (const std::size_t originLength : {8u, 4000u}) {
        const std::string origin(originLength, 'o');
        KXAXML m;
        ASSERT_EQ(m.parse(("<packet id=\"a\">" + rest).c_str()), 0);
        ASSERT_FALSE(m.isParsed());
        ASSERT_EQ(m.setOrigin(origin), 0);
        char* out = nullptr;
        int length = 0;
        ASSERT_EQ(m.serializeForSend(&out, &length), 0) << originLength;
        const std::string sent(out, static_cast<std::size_t>(length));
        KXL::KXLRoomCache::release(out);
        EXPECT_TRUE(sent == wire("<packet id=\"a\" origin=\"" + origin + "\">" + rest))
            << originLength << ": " << sent.substr(0, 200);
    }
}

TEST(KXAXMLMessage, LazyParseFallsBackToFullParse) {
    struct Case {
        const char* text;
        int result;
        const char* children;  // root's element children after the parse
    } cases[] = {
        // no matching end: a full parse, which fails on bad XML
        {"<packet><data><x/></packet>", -1, ""},
        {"<packet><data><!-- </data></packet>", -1, ""},
        // a data element outside the root: not XML, and never reported so
        {"<packet/><data>d</data>", -1, ""},
        // the data element is the root: nothing is left to route by
        {"<data><x/></data>", 0, "x "},
    };
    for (const Case& c : cases) {
        KXAXML m;
        EXPECT_EQ(m.parse(c.text), c.result) << c.text;
        EXPECT_TRUE(m.isParsed()) << c.text;
        if (c.result == 0)
            EXPECT_EQ(child_names(m), c.children) << c.text;
        else
            EXPECT_FALSE(m.hasDocument());
    }
}

// A large text whose data element cannot be cut out is read without a tree
// before it is parsed whole: a malformed one fails as the full parse fails
// (same position and reason), a well-formed one parses as before.
TEST(KXAXMLMessage, LargeTextsThatCannotBeCutFailOrParseAsAFullParse) {
    const std::string many = [] {
        std::string text;
        for (int i = 0; i < 40000; ++i) text += "<e/>";
        return text;
    }();
    struct Case {
        std::string text;
        int result;
    } cases[] = {
        // a data element without its end
        {"<packet id=\"1\"><data><!--data>-->" + many + "</packet>", -1},
        // a comment that does not end
        {"<packet id=\"1\"><data>" + many + "<!--</data></packet>", -1},
        // a mismatched tag after the data part
        {"<packet id=\"1\"><data>" + many + "</data><x></packet>", -1},
        // a data element as the root: well-formed, nothing to cut it from
        {"<data>" + many + "</data>", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40) + "..." + c.text.substr(c.text.size() - 20));
        KXAXML lazy;
        EXPECT_EQ(lazy.parse(c.text.c_str()), c.result);
        EXPECT_TRUE(lazy.isParsed());
        KXAXML full;
        EXPECT_EQ(full.parseBuffer(c.text.data(), static_cast<int>(c.text.size())), c.result);
        EXPECT_EQ(lazy.parseError(), full.parseError());
        if (c.result == 0) {
            EXPECT_EQ(serialized(lazy), serialized(full));
        }
    }
}

// Whatever a data part holds (comments, CDATA sections and instructions,
// also ones that hold a data tag; "data>" in text or attribute values;
// elements whose names end in "data"), the cut is where the data element
// ends: the part stays held unparsed (an operator bounds it before its tree
// is built) and parses to the tree a full parse gives.
TEST(KXAXMLMessage, DataPartsWithCommentsStayLazy) {
    const char* texts[] = {
        "<packet id=\"1\"><data><!-- c --><x/></data><y/></packet>",
        "<packet><data><x><![CDATA[a<b>]]></x><?pi v?></data><y>t</y></packet>",
        "<packet><data><d><data>n</data><!-- <x> --></d></data></packet>",
        "<packet><data><!--data>--><x/></data><y/></packet>",
        "<packet><data><!--<data>--></data><x/><!--</data>--></packet>",
        "<packet><data><![CDATA[</data>]]></data><x/></packet>",
        "<packet><data><?pi </data>?></data><x/></packet>",
        "<packet><data><metadata>m</metadata></data></packet>",
        "<packet><data>a data> b<x a='>' b='data>'/></data></packet>",
        "<packet><!-- <data> --><data>d</data></packet>",
        "<packet><data a=\"1\"><!-- </data> -->x</data></packet>",
        "<!DOCTYPE packet [<!-- <data> -->]><packet><data><!-- </data> --></data></packet>",
        // the text holds an instruction named as the cut marker once was
        "<packet><?kxaxml-cut?><data>d</data></packet>",
    };
    // a declaration inside the data part: the header stays, the data part
    // fails when it is read
    {
        KXAXML lazy;
        ASSERT_EQ(lazy.parse("<packet id=\"2\"><data><x/><!DOCTYPE x></data></packet>"), 0);
        EXPECT_FALSE(lazy.isParsed());
        EXPECT_NE(lazy.parseHeld(), 0);
        EXPECT_NE(lazy.parseError(), "");
    }
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        KXAXML lazy;
        ASSERT_EQ(lazy.parse(text), 0);
        EXPECT_FALSE(lazy.isParsed());
        ASSERT_EQ(lazy.parseHeld(), 0);
        KXAXML full;
        ASSERT_EQ(full.parseBuffer(text, static_cast<int>(std::strlen(text))), 0);
        EXPECT_EQ(serialized(lazy), serialized(full));
    }
}

// Texts are parsed where they stand unless they declare an encoding, which
// only the general parser converts: each form reads the same.
TEST(KXAXMLMessage, DeclaredEncodingsAreConverted) {
    struct Case {
        const char* text;
        const char* id;  // as UTF-8
    } cases[] = {
        {"<packet id=\"\xC3\xA9\"><data>d</data></packet>", "\xC3\xA9"},
        {"<?xml version=\"1.0\"?><packet id=\"\xC3\xA9\"><data>d</data></packet>", "\xC3\xA9"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><packet "
         "id=\"\xE9\"><data>d</data></packet>",
         "\xC3\xA9"},
        {"<?xml version='1.0' encoding='UTF-8'?><packet id='\xC3\xA9'/>", "\xC3\xA9"},
        {"\xEF\xBB\xBF<packet id=\"\xC3\xA9\"><data>d</data></packet>", "\xC3\xA9"},  // BOM
    };
    for (const Case& c : cases) {
        for (bool lazy : {true, false}) {
            KXAXML m;
            ASSERT_EQ(lazy ? m.parse(c.text)
                           : m.parseBuffer(c.text, static_cast<int>(std::strlen(c.text))),
                      0)
                << c.text;
            std::string id;
            ASSERT_EQ(m.getID(id), 0);
            EXPECT_EQ(id, c.id) << c.text;
            ASSERT_EQ(m.parseHeld(), 0);
            ASSERT_EQ(m.getID(id), 0);
            EXPECT_EQ(id, c.id) << c.text;
        }
    }
}

TEST(KXAXMLMessage, HeaderWritesKeepLazyMessageLazyAndDataIntact) {
    const std::string text =
        "<?xml version=\"1.0\"?>\n<!-- routed --><packet id=\"7\" type=\"2\">"
        "<data><blob>\xC3\xA9 &lt;keep&gt; exactly</blob></data></packet>";
    KXAXML m;
    ASSERT_EQ(m.parse(text.c_str()), 0);
    ASSERT_FALSE(m.isParsed());
    ASSERT_EQ(m.setOrigin("servconn"), 0);
    ASSERT_EQ(m.setTarget("webclient1"), 0);
    ASSERT_EQ(m.setType(0x402), 0);
    ASSERT_EQ(m.setUID("a\"b"), 0);
    EXPECT_FALSE(m.isParsed());

    std::string out = serialized(m);
    EXPECT_NE(out.find("<data><blob>\xC3\xA9 &lt;keep&gt; exactly</blob></data></packet>"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.compare(0, 36, text.substr(0, 36)), 0) << out;

    KXAXML back;
    ASSERT_EQ(back.parse(out.c_str()), 0);
    EXPECT_EQ(back.getOrigin(), "servconn");
    EXPECT_EQ(back.getTarget(), "webclient1");
    int type = 0;
    EXPECT_EQ(back.getType(type), 0);
    EXPECT_EQ(type, 0x402);
    std::string uid;
    EXPECT_EQ(back.getUID(uid), 0);
    EXPECT_EQ(uid, "a\"b");

    // The full parse after header writes sees both.
    ASSERT_EQ(m.parseHeld(), 0);
    EXPECT_EQ(m.getOrigin(), "servconn");
    EXPECT_EQ(child_names(m), "data ");
}

// Reads on a lazy message: those that cannot reach the data part stay on the
// partial tree; every read answers what it answers on a fully parsed copy.
TEST(KXAXMLMessage, LazyReadsMatchFullParse) {
    const char kAround[] =
        "<packet id='9' type='2'>lead<dst host='h1'><host>node1</host></dst><cookie>"
        "<session>s&amp;1</session><n> 42</n></cookie>mid<data><result>r</result></data>tail"
        "<metadata>m</metadata></packet>";
    // The root's first text is cut where the data element starts.
    const char kRootText[] = "<packet> <data><x>1</x></data>after<h>v</h></packet>";
    const char kDeep[] = "<packet><dst>a<data>d</data>b<host>n</host></dst><data>e</data></packet>";
    enum Read { value, number, attribute };
    struct Case {
        const char* text;
        Read read;
        const char* path;
        bool staysLazy;
    } cases[] = {
        {kAround, value, "/dst/host", true},
        {kAround, value, "dst/host", true},
        {kAround, value, "", true},
        {kAround, value, "cookie/session", true},
        {kAround, number, "cookie/n", true},
        {kAround, value, "/nothing/here", true},
        {kAround, attribute, "dst/host", true},
        {kAround, attribute, "/id", true},
        {kAround, attribute, "cookie/none", true},
        {kAround, value, "/data/result", false},
        {kAround, value, "metadata", false},
        {kAround, attribute, "data/result/a", false},
        {kRootText, value, "", true},
        {kRootText, value, "h", true},
        {kRootText, value, "data/x", false},
        {kDeep, value, "dst", true},
        {kDeep, value, "dst/host", true},
        {kDeep, value, "/dst/data", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + c.path);
        KXAXML lazy;
        KXAXML full;
        ASSERT_EQ(lazy.parse(c.text), 0);
        ASSERT_FALSE(lazy.isParsed());
        ASSERT_EQ(full.parseBuffer(c.text, static_cast<int>(std::strlen(c.text))), 0);
        KXAXMLIterator onLazy(&lazy);
        KXAXMLIterator onFull(&full);
        std::string lazyText = "-";
        std::string fullText = "-";
        int lazyNumber = -1;
        int fullNumber = -1;
        int lazyRc = 0;
        int fullRc = 0;
        switch (c.read) {
            case value:
                lazyRc = onLazy.getValue(lazyText, c.path);
                fullRc = onFull.getValue(fullText, c.path);
                break;
            case number:
                lazyRc = onLazy.getValue(lazyNumber, c.path);
                fullRc = onFull.getValue(fullNumber, c.path);
                break;
            case attribute:
                lazyRc = onLazy.getAttribute(lazyText, c.path);
                fullRc = onFull.getAttribute(fullText, c.path);
                break;
        }
        EXPECT_EQ(lazy.isParsed(), !c.staysLazy);
        EXPECT_EQ(lazyRc, fullRc);
        EXPECT_EQ(lazyText, fullText);
        EXPECT_EQ(lazyNumber, fullNumber);
        // Both iterators still stand on the same element.
        EXPECT_EQ(onLazy.getName(), onFull.getName());
    }
}

// Writing a header attribute with the value it already has leaves the held
// text untouched (no start tag rebuild, so the quoting stays as received).
TEST(KXAXMLMessage, UnchangedHeaderWriteKeepsHeldText) {
    const char kText[] =
        "<packet id='4f&amp;2' type='2' origin='webclient1'><data>d</data></packet>";
    KXAXML m;
    ASSERT_EQ(m.parse(kText), 0);
    ASSERT_FALSE(m.isParsed());
    ASSERT_EQ(m.setID("4f&2"), 0);
    ASSERT_EQ(m.setOrigin("webclient1"), 0);
    ASSERT_EQ(m.setType(2), 0);
    EXPECT_FALSE(m.isParsed());
    EXPECT_EQ(serialized(m), wire(kText));
    // A changed value still reaches the wire.
    ASSERT_EQ(m.setID("4f&3"), 0);
    KXAXML back;
    ASSERT_EQ(back.parse(serialized(m).c_str()), 0);
    std::string id;
    ASSERT_EQ(back.getID(id), 0);
    EXPECT_EQ(id, "4f&3");
}

// A partial tree changed in place gets its new text without a second parse:
// the tree (and so every iterator's place) stays, the wire form is the new
// text, and only a partial message takes one.
TEST(KXAXMLMessage, ReplaceHeldKeepsTreeAndChangesWireForm) {
    KXAXML m;
    ASSERT_EQ(m.parse("<packet id='1'><data>d</data></packet>"), 0);
    ASSERT_FALSE(m.isParsed());
    EXPECT_EQ(m.heldText(), "<packet id='1'><data>d</data></packet>");
    const std::uint64_t generation = m.generation();
    xmlNewChild(m.rootNode(), nullptr, reinterpret_cast<const xmlChar*>("cookie"), nullptr);
    const char kNew[] = "<packet id=\"1\"><data>d</data><cookie/></packet>";
    ASSERT_EQ(m.replaceHeld(kNew), 0);
    EXPECT_FALSE(m.isParsed());
    EXPECT_EQ(m.generation(), generation);
    EXPECT_EQ(serialized(m), wire(kNew));
    EXPECT_EQ(m.replaceHeld(std::string_view("<a>\0</a>", 8)), -1);

    KXAXML parsed;
    ASSERT_EQ(parsed.parseBuffer(kNew, sizeof kNew - 1), 0);
    EXPECT_TRUE(parsed.heldText().empty());
    EXPECT_EQ(parsed.replaceHeld(kNew), -1);
}

// A document type declaration in the prolog does not make a header write
// parse the held text: a data part that does not parse (an undeclared
// entity) keeps the header, so the message can still be routed and answered.
TEST(KXAXMLMessage, HeaderWriteAfterDoctypeKeepsMessageLazy) {
    const char* const prologs[] = {
        "<!DOCTYPE packet>",
        "<!DOCTYPE packet SYSTEM \"a>b.dtd\">",
        "<!DOCTYPE packet [<!ENTITY e \"x>]\"><!-- ]> --><?pi ]>?>]>",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE packet [\n<!ENTITY a \"&b;\"><!ENTITY b '&a;'>\n]>\n",
    };
    for (const char* prolog : prologs) {
        SCOPED_TRACE(prolog);
        const std::string text =
            std::string(prolog) + "<packet id=\"7\"><data><x>&unknown;</x></data></packet>";
        KXAXML m;
        ASSERT_EQ(m.parse(text.c_str()), 0);
        ASSERT_EQ(m.setOrigin("o"), 0);
        EXPECT_FALSE(m.isParsed());
        const std::string out = serialized(m);
        EXPECT_EQ(out.compare(0, std::strlen(prolog), prolog), 0) << out;
        KXAXML back;
        ASSERT_EQ(back.parse(out.c_str()), 0);
        EXPECT_EQ(back.getOrigin(), "o");
        std::string id;
        EXPECT_EQ(back.getID(id), 0);
        EXPECT_EQ(id, "7");
    }
}

TEST(KXAXMLMessage, RootIsDocumentElementAfterProlog) {
    KXAXML m;
    ASSERT_EQ(m.parse("<?xml version=\"1.0\"?><!-- c --><?pi x?><!DOCTYPE packet>"
                      "<packet id=\"7\"><x>1</x></packet>"),
              0);
    std::string id;
    EXPECT_EQ(m.getID(id), 0);
    EXPECT_EQ(id, "7");
    KXL::KXLIteratorPtr it(m.newIterator());
    EXPECT_EQ(it->getName(), "packet");
    EXPECT_EQ(it->seek("x"), 0);
    EXPECT_EQ(it->seekRoot(), 0);
    EXPECT_EQ(it->getName(), "packet");
}

TEST(KXAXMLMessage, ParseBufferNeverReadsPastLength) {
    // Exactly sized heap buffers: a read past the end is caught by ASan.
    const std::string full = "<a>1</a>";
    std::vector<char> cut(full.begin(), full.end() - 1);  // "<a>1</a"
    KXAXML m;
    EXPECT_EQ(m.parseBuffer(cut.data(), static_cast<int>(cut.size())), -1);

    std::vector<char> exact(full.begin(), full.end());
    EXPECT_EQ(m.parseBuffer(exact.data(), static_cast<int>(exact.size())), 0);

    std::string withNul = wire(full) + "garbage";
    EXPECT_EQ(m.parseBuffer(withNul.data(), static_cast<int>(withNul.size())), 0);
    EXPECT_EQ(m.parseBuffer(withNul.data(), 0), -1);
    EXPECT_FALSE(m.hasDocument());
}

TEST(KXAXMLMessage, MessageLength) {
    const char buffer[] = "<a/>\0more";
    EXPECT_EQ(KXAXML::messageLength(buffer, sizeof buffer), 5);
    EXPECT_EQ(KXAXML::messageLength("<a/>", 4), 0);
    EXPECT_EQ(KXAXML::messageLength("x<a/>", 6), 0);
    EXPECT_EQ(KXAXML::messageLength(buffer, 0), 0);
    EXPECT_TRUE(KXAXML::isFormat("<p/>"));
    EXPECT_FALSE(KXAXML::isFormat(" <p/>"));
}

TEST(KXAXMLMessage, EmptyMessageRefusesSerialiseAndIterator) {
    KXAXML m;
    char* out = nullptr;
    int length = 0;
    EXPECT_EQ(m.serialize(&out, &length), -1);
    EXPECT_EQ(m.newIterator(), nullptr);
    EXPECT_EQ(m.parse("<broken"), -1);
    EXPECT_EQ(m.serialize(&out, &length), -1);
    EXPECT_EQ(m.create("bad name"), -1);
}

TEST(KXAXMLMessage, SerialiseCountsFinalNul) {
    KXAXML m;
    ASSERT_EQ(m.create("packet"), 0);
    char* out = nullptr;
    int length = 0;
    ASSERT_EQ(m.serialize(&out, &length), 0);
    EXPECT_EQ(out[length - 1], '\0');
    EXPECT_EQ(static_cast<int>(std::strlen(out)) + 1, length);
    EXPECT_EQ(std::string(out), "<?xml version=\"1.0\"?>\n<packet/>\n");
    std::free(out);
}

TEST(KXAXMLMessage, ShallowCopySharesTreeAndOutlivesOriginal) {
    KXAXML* original = new KXAXML;
    ASSERT_EQ(original->parse(kNested), 0);
    MessagePtr copy(original->copy(false));
    ASSERT_TRUE(copy);
    EXPECT_TRUE(original->multiReference());
    ASSERT_EQ(copy->setOrigin("shared"), 0);
    EXPECT_EQ(original->getOrigin(), "shared");
    original->destroy();
    EXPECT_FALSE(copy->multiReference());
    KXL::KXLIteratorPtr it(copy->newIterator());
    std::string value;
    EXPECT_EQ(it->getValue(value, "data/data"), 0);
    EXPECT_EQ(value, "x");
}

TEST(KXAXMLMessage, DeepCopyOwnsItsTreeAndStaysLazy) {
    KXAXML original;
    ASSERT_EQ(original.parse(kNested), 0);
    MessagePtr copy(original.copy(true));
    ASSERT_TRUE(copy);
    KXAXML* xml = dynamic_cast<KXAXML*>(copy.get());
    ASSERT_NE(xml, nullptr);
    EXPECT_FALSE(xml->isParsed());
    EXPECT_FALSE(original.multiReference());
    EXPECT_EQ(serialized(*copy), wire(kNested));
    ASSERT_EQ(copy->setOrigin("only-copy"), 0);
    EXPECT_EQ(original.getOrigin(), "");
}

TEST(KXAXMLMessage, HardcopySeparatesSharers) {
    KXAXML a;
    ASSERT_EQ(a.parse("<packet><x>1</x></packet>"), 0);
    KXAXML b;
    b.shareContent(a);
    EXPECT_TRUE(b.multiReference());
    ASSERT_EQ(b.hardcopy(), 0);
    EXPECT_FALSE(b.multiReference());
    ASSERT_EQ(b.setID("b"), 0);
    std::string id;
    EXPECT_LT(a.getID(id), 0);
}

TEST(KXAXMLMessage, GenReplyAnswersTheOrigin) {
    KXAXML request;
    ASSERT_EQ(request.create(), 0);
    ASSERT_EQ(request.setID("req-1"), 0);
    ASSERT_EQ(request.setOrigin("webclient2"), 0);
    ASSERT_EQ(request.setTarget("webcp"), 0);
    ASSERT_EQ(request.setSessionID("s9"), 0);
    MessagePtr reply(request.genReply("webcp"));
    ASSERT_TRUE(reply);
    std::string id;
    EXPECT_EQ(reply->getID(id), 0);
    EXPECT_EQ(id, "req-1");
    EXPECT_EQ(reply->getTarget(), "webclient2");
    EXPECT_EQ(reply->getOrigin(), "webcp");
    EXPECT_EQ(reply->getSessionID(), "s9");
    int version = 0;
    EXPECT_EQ(reply->getVersion(version), 0);
    EXPECT_EQ(version, 40500);
    KXL::KXLIteratorPtr it(reply->newIterator());
    EXPECT_EQ(it->seek("data"), 0);
}

// A header copy keeps every packet attribute and none of the data, and
// reads a held message's header without parsing its data part; the
// original is left as it was. A header-only copy answers as the request
// would.
TEST(KXAXMLMessage, HeaderCopyKeepsThePacketAttributesOnly) {
    const std::string text =
        "<packet version=\"4.5.0\" time=\"2026-12-14T08:15:00Z\" type=\"2\" id=\"h1\" "
        "timeout=\"15\" timeout_limit=\"60\" priority=\"3\" progress=\"1\" log=\"0\" "
        "uid=\"7\" origin=\"webclient3\" target=\"xslt other\" session=\"sx\" "
        "session_id=\"s9\"><data><process><input>QUJD</input></process></data></packet>";
    KXAXML request;
    ASSERT_EQ(request.parse(text.c_str()), 0);
    MessagePtr header(request.headerCopy());
    ASSERT_TRUE(header);
    EXPECT_FALSE(request.isParsed()) << "the data part stays unparsed";
    EXPECT_EQ(serialized(request), wire(text));
    for (const char* name :
         {"version", "time", "type", "id", "timeout", "timeout_limit", "priority", "progress",
          "log", "uid", "origin", "target", "session", "session_id"}) {
        const std::string attribute = std::string(" ") + name + "=\"";
        const std::size_t at = text.find(attribute);
        const std::string value = text.substr(at, text.find('"', at + attribute.size()) + 1 - at);
        EXPECT_NE(serialized(*header).find(value), std::string::npos) << name;
    }
    KXL::KXLIteratorPtr it(header->newIterator());
    EXPECT_NE(it->seek("data"), 0) << serialized(*header);
    it.reset();
    MessagePtr fromCopy(header->genReply("xslt")), fromRequest(request.genReply("xslt"));
    EXPECT_EQ(serialized(*fromCopy), serialized(*fromRequest));
}

TEST(KXAXMLMessage, GenerateIDIsUnique) {
    std::string a = KXL::generateID();
    std::string b = KXL::generateID();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

TEST(KXAXMLMessage, FactoryIsRegisteredAndParsesWireMessages) {
    ASSERT_EQ(KXL::getMsgVocabulary().count("KXAXML"), 1u);
    KXL::KXLMsgFactorySP factory = KXL::getMsgVocabulary()["KXAXML"];
    EXPECT_STREQ(factory->name(), "KXAXML");
    EXPECT_TRUE(factory->type() == typeid(KXAXML));
    // The binary protocol is the same format.
    EXPECT_EQ(KXL::KXLMsgFactory::setDefaultProtocol(typeid(KXL::KXLBinary)), 0);
    EXPECT_EQ(KXL::KXLMsgFactory::defaultProtocol(), "KXAXML");
    EXPECT_EQ(KXL::KXLMessage::getFactory(), factory);
    EXPECT_EQ(KXL::KXLMsgFactory::setDefaultProtocol("nonesuch"), -1);

    std::string text = wire(kNested);
    ASSERT_EQ(factory->messageLength(text.data(), static_cast<int>(text.size())),
              static_cast<int>(text.size()));
    MessagePtr message(factory->newMessage(text.data(), static_cast<int>(text.size())));
    ASSERT_TRUE(message);
    EXPECT_FALSE(static_cast<KXAXML*>(message.get())->isParsed());
    KXL::KXLIteratorPtr it(message->newIterator());
    EXPECT_NE(it, nullptr);
    EXPECT_EQ(factory->newMessage("<x", 2), nullptr);

    MessagePtr fresh(factory->createNew());
    ASSERT_TRUE(fresh);
    EXPECT_STREQ(fresh->formatName(), "KXAXML");
}

TEST(KXAXMLMessage, ReceivedMessageWithTooManyAttributesIsRefused) {
    KXL::KXLMsgFactorySP factory = KXL::getMsgVocabulary()["KXAXML"];
    ASSERT_TRUE(factory);
    auto attributes = [](std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=\"\"";
        return text;
    };
    auto received = [&](const std::string& text) {
        const std::string framed = wire(text);
        return MessagePtr(factory->newMessage(framed.data(), static_cast<int>(framed.size())));
    };
    const std::string data = "<data><x>1</x></data>";
    // A header of the format's size, and one at the bound, are read.
    EXPECT_TRUE(received("<packet version=\"4.5.0\" id=\"i\" type=\"2\" target=\"echo\">" + data +
                         "</packet>"));
    EXPECT_TRUE(received("<packet" + attributes(kMaxElementAttributes) + ">" + data + "</packet>"));
    // Past the bound: on the root, on a header child, on texts of every size
    // and whether or not the data part can be cut out.
    const std::size_t over = kMaxElementAttributes + 1;
    const std::string refused[] = {
        "<packet" + attributes(over) + ">" + data + "</packet>",
        "<packet id=\"i\"><cookie" + attributes(over) + "/>" + data + "</packet>",
        "<packet" + attributes(40000) + ">" + data + "</packet>",
        "<packet" + attributes(over) + "/>",
        "<packet" + attributes(over) + "><data><!-- c --></data></packet>",
    };
    for (const std::string& text : refused) EXPECT_FALSE(received(text)) << text.substr(0, 200);
}

// The data part is held to the same attribute bound as the header: a lazy
// message whose data part has an element of too many attributes reads as
// one whose data part does not parse.
TEST(KXAXMLMessage, DataPartWithTooManyAttributesDoesNotParse) {
    for (std::size_t count : {kMaxElementAttributes, kMaxElementAttributes + 1}) {
        std::string element = "<e";
        for (std::size_t i = 0; i < count; ++i) element += " a" + std::to_string(i) + "='v'";
        const std::string text = "<packet id='1'><data>" + element + "/></data></packet>";
        KXAXML m;
        ASSERT_EQ(m.parse(text.c_str()), 0) << count;
        ASSERT_FALSE(m.isParsed());
        EXPECT_EQ(m.parseHeld() == 0, count == kMaxElementAttributes) << count;
    }
}

TEST(KXAXMLMessage, RegisteredFactoryIsNeverDeletedThroughPointers) {
    KXL::KXLMsgFactory* raw = KXL::KXLMsgFactory::find("KXAXML").get();
    ASSERT_NE(raw, nullptr);
    int before = raw->refCount();
    EXPECT_GE(before, 2);  // the vocabulary's and its own extra reference
    {
        KXL::KXLMsgFactorySP a(raw);
        KXL::KXLMsgFactorySP b = a;
        EXPECT_EQ(raw->refCount(), before + 2);
    }
    EXPECT_EQ(raw->refCount(), before);
    EXPECT_EQ(KXL::KXLMsgFactory::find(typeid(KXAXML)).get(), raw);
}

TEST(KXAXMLMessage, ReleaseDocHandsOverCompleteTree) {
    KXAXML m;
    ASSERT_EQ(m.parse(kNested), 0);
    KXAXML sharer;
    sharer.shareContent(m);
    xmlDocPtr doc = m.releaseDoc();
    ASSERT_NE(doc, nullptr);
    EXPECT_FALSE(m.hasDocument());
    EXPECT_TRUE(sharer.hasDocument());  // got a copy: the sharer keeps its tree
    xmlNodePtr root = xmlDocGetRootElement(doc);
    ASSERT_NE(root, nullptr);
    int elements = 0;
    for (xmlNodePtr n = root->children; n; n = n->next) elements += n->type == XML_ELEMENT_NODE;
    EXPECT_EQ(elements, 3);
    xmlFreeDoc(doc);
}

TEST(KXAXMLMessage, TextFileRoundTrip) {
    const test_support::TempDir dir("kxaxml_test");
    ASSERT_FALSE(dir.path().empty()) << std::strerror(errno);
    const std::string path = dir.file("m.xml");
    KXAXML m;
    ASSERT_EQ(m.parse("<config><a x=\"1\">t &amp; u</a><data>d</data></config>"), 0);
    ASSERT_EQ(m.toTextFile(path), 0);
    KXAXML back;
    ASSERT_EQ(back.readFile(path), 0);
    KXL::KXLIteratorPtr it(back.newIterator());
    std::string value;
    EXPECT_EQ(it->getValue(value, "a"), 0);
    EXPECT_EQ(value, "t & u");
    EXPECT_EQ(it->getValue(value, "data"), 0);
    EXPECT_EQ(value, "d");
    EXPECT_EQ(back.readFile(dir.file("missing.xml")), -1);
}

namespace {

// A listening TCP socket on the loopback; tells whether anyone connected.
class Listener {
public:
    Listener() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(m_fd, 4) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            m_port = -1;
        else
            m_port = ntohs(address.sin_port);
    }
    ~Listener() {
        if (m_fd >= 0)
            close(m_fd);
    }
    int port() const { return m_port; }
    bool contacted() const {
        int fd = accept(m_fd, nullptr, nullptr);
        if (fd < 0)
            return false;
        close(fd);
        return true;
    }

private:
    int m_fd;
    int m_port;
};

}  // namespace

TEST(KXAXMLMessage, NoNetworkAccessWhenReadingFilesOrTexts) {
    Listener listener;
    ASSERT_GT(listener.port(), 0);
    std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/x.dtd";
    std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE packet SYSTEM \"" + url +
                       "\" [<!ENTITY e SYSTEM \"" + url + "\">]>\n<packet>&e;</packet>\n";

    const test_support::TempDir dir("kxaxml_test");
    ASSERT_FALSE(dir.path().empty()) << std::strerror(errno);
    const std::string path = dir.file("net.xml");
    std::ofstream(path) << text;

    KXAXML fromFile;
    fromFile.readFile(path);
    KXAXML fromText;
    fromText.parse(text.c_str());
    EXPECT_FALSE(listener.contacted());
}

namespace {

// A wire frame of a packet whose value is `mib` MiB of Base64 bytes.
std::string large_frame(const char* id, std::size_t mib) {
    std::string text = std::string("<packet id=\"") + id + "\"><data><pad>";
    text.append(mib << 20, 'Q');
    text += "</pad></data></packet>";
    text += '\0';
    return text;
}

// The held text of a lazily parsed message; empty when it is parsed.
std::string_view held_of(KXL::KXLMessage* message) {
    const KXAXML* xml = dynamic_cast<const KXAXML*>(message);
    return xml != nullptr ? xml->heldText() : std::string_view();
}

}  // namespace

// A large frame that fills the framer's buffer becomes the message's held
// text where it was read; a frame with more bytes behind it is copied, and
// the bytes behind it stay for the next frame.
TEST(KXAXMLMessage, ALargeFrameIsHeldWhereItWasRead) {
    KXL::KXLMessageFramer framer;
    const std::string first = large_frame("one", 2);
    framer.append(first);
    ASSERT_GT(framer.capacity(), KXL::KXLRoomCache::kThreshold);
    KXL::KXLMessage* raw = nullptr;
    ASSERT_EQ(framer.next(&raw), KXL::KXLMessageFramer::kMessage);
    MessagePtr one(raw);
    EXPECT_EQ(framer.capacity(), 0u) << "the room left with the frame";
    EXPECT_TRUE(KXL::KXLRoomCache::lent(held_of(one.get()).data()));
    EXPECT_EQ(held_of(one.get()), std::string_view(first.data(), first.size() - 1));
    EXPECT_EQ(serialized(*one), first);

    const std::string second = large_frame("two", 2), third = large_frame("three", 1);
    framer.append(second + third);
    ASSERT_EQ(framer.next(&raw), KXL::KXLMessageFramer::kMessage);
    MessagePtr two(raw);
    EXPECT_FALSE(KXL::KXLRoomCache::lent(held_of(two.get()).data()) && framer.capacity() == 0)
        << "a frame with bytes behind it is copied";
    EXPECT_EQ(serialized(*two), second);
    ASSERT_EQ(framer.next(&raw), KXL::KXLMessageFramer::kMessage);
    MessagePtr three(raw);
    EXPECT_EQ(serialized(*three), third);
    auto* held = dynamic_cast<KXAXML*>(one.get());
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(held->parseHeld(), 0);
    xmlChar* pad = xmlNodeGetContent(held->rootNode());
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(xmlStrlen(pad), 2 << 20);
    xmlFree(pad);
}

// libxml2's large strings are blocks of the room cache: a forked child
// reads them (a document made before a fork is read after it), freeing
// them keeps their pages for the next, and a serialised text that the
// caller frees with free() is never one of them.
TEST(KXAXMLMessage, LibxmlLargeStringsAreRoomsThatForkedChildrenRead) {
    KXL::KXLRoomCache::trim();
    KXAXML m;
    ASSERT_EQ(m.parse(large_frame("big", 2).c_str()), 0);
    ASSERT_EQ(m.parseHeld(), 0);
    xmlNodePtr pad = m.rootNode()->children->children;
    ASSERT_NE(pad, nullptr);
    ASSERT_NE(pad->children, nullptr);
    const xmlChar* value = pad->children->content;
    ASSERT_TRUE(KXL::KXLRoomCache::lent(value));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(xmlStrlen(value) == (2 << 20) && value[0] == 'Q' ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    char* out = nullptr;
    int length = 0;
    ASSERT_EQ(m.serialize(&out, &length), 0);
    EXPECT_FALSE(KXL::KXLRoomCache::lent(out));
    EXPECT_GT(length, 2 << 20);
    std::free(out);

    const std::size_t before = KXL::KXLRoomCache::cached();
    m.releaseContent();
    EXPECT_GT(KXL::KXLRoomCache::cached(), before) << "the value's room is kept";
}
