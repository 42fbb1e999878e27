// Readers and writers bound to element IDs, the list/set/pair adaptors,
// the reply reader, the derived-record reader and the owning pointer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "KXAXML/KXAXML.h"
#include "KXLCore/KXLGUID.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "KXLMessage/KXLMsgReader.h"
#include "KXLMessage/KXLReaderBoundedString.h"
#include "KXLMessage/KXLReaderDerived.h"
#include "KXLMessage/KXLReaders.h"
#include "KXLMessage/KXLWriters.h"

// A derived-record registry for a test-only base type.
namespace rwtest {
// Serves as both base and result type in the registry below; kind is filled from the record's name
// child, so a test can tell a freshly parsed Shape from one it made itself.
struct Shape {
    virtual ~Shape() = default;
    std::string kind;
};
}  // namespace rwtest

// A specialization has to be declared before the first use that would instantiate the template, so
// it stands ahead of the ShapeFactory and ShapeReader aliases. An object of this class is one
// parser; its static members are the registry in which the tests enter such objects.
template <>
class KXL::KXLDerivedParserFactory<rwtest::Shape, rwtest::Shape> {
public:
    virtual ~KXLDerivedParserFactory() = default;
    // out receives a new Shape before anything is read, so it is set in both outcomes, including
    // the -1 for a record without a name child (1026).
    virtual int parse(const KXL::KXLMessageIterator& it, rwtest::Shape*& out) {
        out = new rwtest::Shape;
        return it.getValue(out->kind, 1026) == 0 ? 0 : -1;
    }
    // One map for the whole process, built on first use. The keys are full type names such as
    // "urn:k:circle", and the pointers are not owned: whoever enters a parser must take it out
    // before the parser goes away.
    static std::map<std::string, KXLDerivedParserFactory*>& factories() {
        static std::map<std::string, KXLDerivedParserFactory*> map;
        return map;
    }
    // Returns a reference so that tests can assign the fallback parser; defaultFactory() gives
    // only its current value, null unless a test has set it.
    static KXLDerivedParserFactory*& defaultSlot() {
        static KXLDerivedParserFactory* slot = nullptr;
        return slot;
    }
    static KXLDerivedParserFactory* defaultFactory() { return defaultSlot(); }
};

namespace {

using namespace KXL;

using ShapeFactory = KXLDerivedParserFactory<rwtest::Shape, rwtest::Shape>;
using ShapeReader = KXLReaderDerived<rwtest::Shape, rwtest::Shape>;

// A scalar record with a nested Writer and Reader, for putObj/getObj.
struct Count {
    int value = 0;
    struct Writer : KXLWriterBase {
        int operator()(KXLMessageIterator& it, const Count& c) const {
            // ID 0 means the element the iterator stands on, so the number becomes that element's
            // own text: Count{2} written as value gives <value>2</value> with no further level.
            return it.putValue(c.value, 0);
        }
    };
    struct Reader {
        int operator()(const KXLMessageIterator& it, Count& c) const {
            return it.getValue(c.value, 0);
        }
    };
};

// Writes a text, but fails for "bad" (after writing it).
struct PickyWriter : KXLWriterBase {
    int operator()(KXLMessageIterator& it, const std::string& text) const {
        // Written before the check, so that the tests can see what a failed write leaves behind in
        // the document.
        it.putValue(text, 0);
        return text == "bad" ? -1 : 0;
    }
};

// The type ID is a template argument so that one test can try several with the same body. The
// operator writes only the text; a type mark on the element can therefore not come from here.
template <int TypeID>
struct TypedWriter : KXLTypedWriterBase<kKXLRecordNamespace, TypeID> {
    int operator()(KXLMessageIterator& it, const std::string& text) const {
        return it.putValue(text, 0);
    }
};

// Each test starts on an empty packet element with the iterator at the root; tests that need other
// content call load() again.
class ReadersWritersTest : public ::testing::Test {
protected:
    void SetUp() override { load("<packet/>"); }
    void TearDown() override { m_it.reset(); }

    void load(const std::string& xml) {
        // The old iterator works on the old message, so it is dropped before that message is
        // replaced.
        m_it.reset();
        m_message.reset(new KXAXML);
        // ASSERT_ returns from load() only: a test that called it itself runs on after a failure,
        // while a failure during SetUp makes gtest skip the test body.
        ASSERT_EQ(m_message->parse(xml.c_str()), 0) << xml;
        m_it.reset(m_message->newIterator());
        ASSERT_NE(m_it, nullptr);
    }
    // Gives the document without its XML declaration: the search for "?>" finds the declaration's
    // end and the text is cut from the next "<". The serialized buffer belongs to the caller and
    // is released with free(). A failed serialization gives an empty string, which matches no
    // expected document.
    std::string text() {
        char* out = nullptr;
        int length = 0;
        if (m_message->serialize(&out, &length) != 0) {
            return std::string();
        }
        std::string s(out);
        std::free(out);
        std::size_t body = s.find("?>");
        return body == std::string::npos ? s : s.substr(s.find('<', body));
    }
    // Drops the line end after the root element, so that expected documents can be written as
    // plain one-line strings.
    std::string trimmed() {
        std::string s = text();
        while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) {
            s.pop_back();
        }
        return s;
    }

    // Declared before m_it because members are destroyed in reverse order: the iterator goes
    // first, then the message it works on.
    auto_destroy<KXAXML> m_message;
    KXL::KXLIteratorPtr m_it;
};

// --- putObj / getObj -----------------------------------------------------------------

TEST_F(ReadersWritersTest, PutObjReplacesTheChildAndPutsItLast) {
    // value stands before name at first, so the result shows that the old child is removed and the
    // new one appended, not overwritten in place. 1018 is the ID of value, 1026 that of name.
    load("<packet><value>1</value><name>n</name></packet>");
    ASSERT_EQ(m_it->putObj(Count{2}, 1018), 0);
    EXPECT_EQ(trimmed(), "<packet><name>n</name><value>2</value></packet>");
    ASSERT_EQ(m_it->putObj(Count{3}, 1018), 0);
    EXPECT_EQ(trimmed(), "<packet><name>n</name><value>3</value></packet>");
    EXPECT_EQ(m_it->getName(), "packet");
}

TEST_F(ReadersWritersTest, PutObjReplacesOnlyTheFirstOfTwo) {
    load("<packet><value>1</value><value>2</value></packet>");
    // The first value (1) is removed and 9 is appended, so the second value (2) moves to the
    // front.
    ASSERT_EQ(m_it->putObj(Count{9}, 1018), 0);
    EXPECT_EQ(trimmed(), "<packet><value>2</value><value>9</value></packet>");
}

TEST_F(ReadersWritersTest, PutObjAtTheCurrentElementRemovesNothing) {
    load("<packet><value>1</value></packet>");
    ASSERT_EQ(m_it->seek(1018), 0);
    // The iterator now stands on value itself; with ID 0 there is no child to look up, and only
    // the text changes from 1 to 5.
    ASSERT_EQ(m_it->putObj(Count{5}, 0), 0);
    EXPECT_EQ(trimmed(), "<packet><value>5</value></packet>");
}

TEST_F(ReadersWritersTest, GetObjMissingChildFailsAndKeepsTheValue) {
    // Preset to 7 so that a reader which touched its target despite the missing child would show.
    Count c{7};
    EXPECT_EQ(m_it->getObj(c, 1018), -1);
    EXPECT_EQ(c.value, 7);
    load("<packet>12</packet>");
    EXPECT_EQ(m_it->getObj(c, 0), 0);
    EXPECT_EQ(c.value, 12);
}

TEST_F(ReadersWritersTest, PathBoundReaderLeavesTheIteratorWhereItWas) {
    KXLEID eid(1, 2);
    load("<packet><dst><host>" + eid.toString() + "</host></dst><name>x</name></packet>");
    KXLEID read;
    ASSERT_EQ(m_it->getObj(read, "dst/host"), 0);
    EXPECT_EQ(read, eid);
    EXPECT_EQ(m_it->getName(), "packet");
    KXLEID missing(5, 5);
    // The first step, dst, exists and only the second is missing, so the iterator has to come back
    // from halfway down the path as well.
    EXPECT_EQ(m_it->getObj(missing, std::string("dst/nowhere")), -1);
    EXPECT_EQ(missing, KXLEID(5, 5));
    EXPECT_EQ(m_it->getName(), "packet");
    std::string name;
    // The lookup is relative: name is a child of packet and would not be found from inside dst.
    EXPECT_EQ(m_it->getValue(name, 1026), 0) << "still at the root";
}

TEST_F(ReadersWritersTest, PathBoundWriterReplacesAndComesBack) {
    ASSERT_EQ(m_it->putObject(KXLEID(1, 1), KXLGUID::Writer(), "dst/host"), 0);
    // The first call made dst and host on the way; this one reuses dst and replaces host, so one
    // of each is left.
    ASSERT_EQ(m_it->putObject(KXLEID(2, 2), KXLGUID::Writer(), "dst/host"), 0);
    EXPECT_EQ(m_it->getName(), "packet");
    EXPECT_EQ(trimmed(),
              "<packet><dst><host>" + KXLEID(2, 2).toString() + "</host></dst></packet>");
}

TEST_F(ReadersWritersTest, WriterTypeMarkAboveOneHundredOnly) {
    // 100 is the edge case and leaves no mark, while 147 does.
    ASSERT_EQ(m_it->putObject(std::string("a"), TypedWriter<100>(), 1026), 0);
    ASSERT_EQ(m_it->putObject(std::string("b"), TypedWriter<147>(), 1018), 0);
    ASSERT_EQ(m_it->seek(1026), 0);
    EXPECT_EQ(m_it->getXsiType(), "");
    // After the seek above the iterator stands on name, so the path needs its leading slash to
    // start from the root. The root's own name is not part of it.
    ASSERT_EQ(m_it->seek("/value"), 0);
    EXPECT_EQ(m_it->getXsiType(), "urn:qorhb:kxl:token");
}

TEST_F(ReadersWritersTest, IdWriterKeepsTheChildWhenTheValueFails) {
    // The child is made before the value writer runs. Its -1 is passed on, yet the child stays and
    // the iterator still returns to packet.
    EXPECT_EQ(KXLWriterID(PickyWriter(), 1026)(*m_it, std::string("bad")), -1);
    EXPECT_EQ(trimmed(), "<packet><name>bad</name></packet>");
    EXPECT_EQ(m_it->getName(), "packet");
}

// --- lists -----------------------------------------------------------------------------

TEST_F(ReadersWritersTest, ListWriterWritesInContainerOrderAndStopsAtAFailure) {
    // A std::set iterates in sorted order, so a is written before b although b is listed first.
    std::set<std::string> names = {"b", "a"};
    ASSERT_EQ(KXLWriterList(KXLStringWriter(), 1026)(*m_it, names), 0);
    EXPECT_EQ(trimmed(), "<packet><name>a</name><name>b</name></packet>");

    load("<packet/>");
    std::vector<std::string> items = {"x", "bad", "y"};
    // The second of three items fails: the list writer returns 1, not PickyWriter's own -1, the
    // failed item stays in the document and y is never written.
    EXPECT_EQ(KXLWriterList(PickyWriter(), std::string("item"))(*m_it, items), 1);
    EXPECT_EQ(trimmed(), "<packet><item>x</item><item>bad</item></packet>");
}

TEST_F(ReadersWritersTest, EmptyListOptionalOrMandatory) {
    std::vector<std::string> items;
    // Neither call finds a value child; the flag alone decides whether that counts as success or
    // failure.
    EXPECT_EQ(KXLReaderList(KXLStringReader(), 1018, KXL_READER_OPTIONAL)(*m_it, items), 0);
    EXPECT_EQ(KXLReaderList(KXLStringReader(), 1018, KXL_READER_MANDATORY)(*m_it, items), -1);
    EXPECT_TRUE(items.empty());
}

TEST_F(ReadersWritersTest, SetReaderAbsorbsDuplicates) {
    load("<packet><role>a</role><x/><role>b</role><role>a</role></packet>");
    std::set<std::string> roles;
    // The x element between the role elements is passed over, and the second a is absorbed by the
    // set without counting as a failure.
    auto reader = KXLReaderListEx(KXLReaderSetData(KXLStringReader()), std::string("role"), 0);
    EXPECT_EQ(reader(*m_it, roles), 0);
    EXPECT_EQ(roles, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(m_it->getName(), "packet");

    std::set<int> states;
    load("<packet><state>3</state><state>1</state></packet>");
    EXPECT_EQ(KXLReaderListEx(KXLReaderSetData(KXLIntReader()), 1421, 1)(*m_it, states), 0);
    EXPECT_EQ(states, (std::set<int>{1, 3}));
}

TEST_F(ReadersWritersTest, VectorReaderKeepsItemsBeforeAFailure) {
    // The third of four items is no valid ID. Reading stops there, so the two before it are kept
    // and the valid fourth is never reached.
    load("<packet><dst>" + KXLEID(0, 1).toString() + "</dst><dst>" + KXLEID(0, 2).toString() +
         "</dst><dst>junk</dst><dst>" + KXLEID(0, 4).toString() + "</dst></packet>");
    std::vector<KXLEID> eids;
    EXPECT_EQ(KXLReaderList(KXLGUID::Reader(), 1652, 1)(*m_it, eids), -1);
    ASSERT_EQ(eids.size(), 2u);
    EXPECT_EQ(eids[1], KXLEID(0, 2));
    EXPECT_EQ(m_it->getName(), "packet");
}

TEST_F(ReadersWritersTest, PostParameterPairs) {
    load(
        "<packet><param><name>a</name><value>1</value></param>"
        "<param><value>lonely</value></param></packet>");
    // Both members are mandatory. The second param has no name, so the list fails, and its
    // half-read pair is not added to the one already stored.
    auto item = KXLReaderPairItem(KXLReaderID(KXLStringReader(), 1026, 1),
                                  KXLReaderID(KXLStringReader(), 1018, 1));
    std::vector<std::pair<std::string, std::string>> pairs;
    EXPECT_EQ(KXLReaderList(item, 1017, 0)(*m_it, pairs), -1);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0], std::make_pair(std::string("a"), std::string("1")));
}

// A pair whose first member is missing does not read the second.
TEST_F(ReadersWritersTest, PairReaderStopsAtTheFirstMember) {
    // value is present on purpose: had the second member been read, "keep2" would have become "v".
    load("<packet><value>v</value></packet>");
    std::pair<std::string, std::string> pair("keep1", "keep2");
    auto item = KXLReaderPairItem(KXLReaderID(KXLStringReader(), 1026, 1),
                                  KXLReaderID(KXLStringReader(), 1018, 1));
    EXPECT_EQ(item(*m_it, pair), -1);
    EXPECT_EQ(pair.second, "keep2");
}

TEST_F(ReadersWritersTest, Base64ItemsAreDecoded) {
    load("<packet><row><value>YQ==</value><value>Yg==</value></row></packet>");
    std::vector<std::string> values;
    // The list reader looks among the children of the current element, and the value elements lie
    // under row, not under packet.
    ASSERT_EQ(m_it->seek("row"), 0);
    EXPECT_EQ(KXLReaderList(KXLBase64Reader(), 1018, 1)(*m_it, values), 0);
    EXPECT_EQ(values, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ReadersWritersTest, ReaderListAllCopiesEveryChild) {
    load("<packet><data>text<a x=\"1\"/><b>2</b></data></packet>");
    auto_destroy<KXAXML> target(new KXAXML);
    ASSERT_EQ(target->create("copy"), 0);
    KXL::KXLIteratorPtr to(target->newIterator());
    // from stands on one child of the source and the copy goes below dst's current element. Text
    // counts as a child too, so data yields three copies: the text, a and b.
    auto copyOne = [](const KXLMessageIterator& from, KXLMessageIterator& dst) {
        return dst.copyToChild(&from);
    };
    ASSERT_EQ(m_it->seek("data"), 0);
    EXPECT_EQ(makeReaderListAll(copyOne, 0)(*m_it, *to), 0);
    char* out = nullptr;
    int length = 0;
    ASSERT_EQ(target->serialize(&out, &length), 0);
    std::string s(out);
    std::free(out);
    EXPECT_NE(s.find("<copy>text<a x=\"1\"/><b>2</b></copy>"), std::string::npos) << s;

    // Loading replaces m_it and its message only; to works on target and stays usable.
    load("<packet><empty/></packet>");
    ASSERT_EQ(m_it->seek("empty"), 0);
    EXPECT_EQ(makeReaderListAll(copyOne, 0)(*m_it, *to), 0);
    // The last argument decides about an element without children: 0 accepts it, 1 makes it a
    // failure.
    EXPECT_EQ(makeReaderListAll(copyOne, 1)(*m_it, *to), -1);
}

// --- reply readers ----------------------------------------------------------------------

TEST_F(ReadersWritersTest, OKReader) {
    load("<packet><ok/></packet>");
    EXPECT_EQ(KXLOKReader(false).read(*m_it), 0);
    // Puts the iterator back on packet, so that the second read starts where the first one did.
    m_it->seekRoot();
    EXPECT_EQ(KXLOKReader(true).read(*m_it), 1001);
    load("<packet><error/></packet>");
    // Read through the base class here, to cover the virtual call as well. Without an ok element
    // the result is -1.
    std::unique_ptr<KXLMsgReader> reader(new KXLOKReader(false));
    EXPECT_EQ(reader->read(*m_it), -1);
}

class ReadersDerivedTest : public ReadersWritersTest {
protected:
    // The registry and the fallback slot are static and outlive the test, while the parser they
    // point to is a member of this fixture. Without the clearing, the next test would find a
    // dangling pointer.
    void TearDown() override {
        ShapeFactory::factories().clear();
        ShapeFactory::defaultSlot() = nullptr;
        ReadersWritersTest::TearDown();
    }
    ShapeFactory m_parser;
};

TEST_F(ReadersDerivedTest, RegisteredTypeParsesUnknownTypeFails) {
    load(
        "<packet xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xmlns:k=\"urn:k\" xsi:type=\"k:circle\"><name>round</name></packet>");
    boost::shared_ptr<rwtest::Shape> target;
    // Nothing is registered and the fallback is null, so even a reader that may use the fallback
    // fails. The prefix k in xsi:type stands for urn:k, which makes the key "urn:k:circle".
    EXPECT_EQ(ShapeReader(true)(*m_it, target), -1);
    EXPECT_FALSE(target);

    ShapeFactory::factories()["urn:k:circle"] = nullptr;  // a null entry is missing
    ShapeFactory::defaultSlot() = &m_parser;
    // The fallback is set now, but false keeps the reader from using it; the next call differs
    // only in that flag.
    EXPECT_EQ(ShapeReader(false)(*m_it, target), -1);
    EXPECT_EQ(ShapeReader(true)(*m_it, target), 0);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->kind, "round");

    // With the fallback gone, the success below can only come from the registered entry.
    ShapeFactory::defaultSlot() = nullptr;
    ShapeFactory::factories()["urn:k:circle"] = &m_parser;
    boost::shared_ptr<rwtest::Shape> second;
    EXPECT_EQ(ShapeReader(false)(*m_it, second), 0);
    ASSERT_TRUE(second);
}

TEST_F(ReadersDerivedTest, FailedParseLeavesTheTarget) {
    load(
        "<packet xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xmlns:k=\"urn:k\" xsi:type=\"k:circle\"/>");
    ShapeFactory::factories()["urn:k:circle"] = &m_parser;
    boost::shared_ptr<rwtest::Shape> target(new rwtest::Shape);
    target->kind = "old";
    // The record has no name, so the parser is found but returns -1; the target must still hold
    // the old Shape.
    EXPECT_EQ(ShapeReader(false)(*m_it, target), -1);
    EXPECT_EQ(target->kind, "old");
}

// --- bounded strings from messages ------------------------------------------------------

TEST_F(ReadersWritersTest, BoundedStringReaderRefusesOverlongText) {
    load("<packet><type>" + std::string(16, 'x') + "</type><name>fits</name></packet>");
    limited_length_string<16, char> type("keep");
    ::testing::internal::CaptureStderr();
    // Text of 16 characters is already too long for a limited_length_string<16>. It is refused,
    // not cut short: the target keeps its value and a message goes to stderr, hence the capture.
    int result = m_it->getObject(type, KXLReaderBoundedString(), 2054);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    EXPECT_STREQ(type.c_str(), "keep");
    EXPECT_NE(err.find("16 characters does not fit"), std::string::npos) << err;
    EXPECT_EQ(m_it->getObject(type, KXLReaderBoundedString(), 1026), 0);
    EXPECT_STREQ(type.c_str(), "fits");
}

// --- owning pointer -----------------------------------------------------------------------

// A message that counts its destroy() calls.
class CountingMessage : public KXAXML {
public:
    explicit CountingMessage(int* destroyed) : m_destroyed(destroyed) {}
    void destroy() override {
        // Counted before the delete, since the member cannot be read afterwards. Objects of this
        // class must come from new.
        ++*m_destroyed;
        delete this;
    }

private:
    // Points to the test's own counter, which has to outlive each message.
    int* m_destroyed;
};

TEST(KXLAutoDestroy, OwnsThroughDestroy) {
    int destroyed = 0;
    {
        auto_destroy<KXLMessage> owner(new CountingMessage(&destroyed));
        KXLMessage* held = owner.get();
        // Without a check for the same pointer, this would destroy the message and leave the owner
        // holding a dangling pointer.
        owner.reset(held);
        EXPECT_EQ(destroyed, 0) << "reset to the held pointer keeps it";
        owner.reset(nullptr);
        EXPECT_EQ(destroyed, 1);
        // Destroyed at the end of the block, which brings the count to 2.
        owner.reset(new CountingMessage(&destroyed));
    }
    EXPECT_EQ(destroyed, 2);

    CountingMessage* kept = new CountingMessage(&destroyed);
    {
        auto_destroy<KXLMessage> owner(kept);
        // After release() the owner has nothing left to destroy, so the count is still 2 after the
        // block and the test must end kept itself.
        EXPECT_EQ(owner.release(), kept);
    }
    EXPECT_EQ(destroyed, 2);
    ifDestroy(kept);
    // A null pointer is accepted and counts nothing. The type has to be named because nullptr
    // gives the template none to deduce.
    ifDestroy<KXLMessage>(nullptr);
    EXPECT_EQ(destroyed, 3);
}

// Moving hands the message over: each message is destroyed once, by its
// last owner, also through a container's reallocation.
TEST(KXLAutoDestroy, MovingHandsTheMessageOver) {
    int destroyed = 0;
    {
        auto_destroy<KXLMessage> first(new CountingMessage(&destroyed));
        KXLMessage* held = first.get();
        auto_destroy<KXLMessage> second(std::move(first));
        EXPECT_EQ(first.get(), nullptr);
        EXPECT_EQ(second.get(), held);

        auto_destroy<KXLMessage> third(new CountingMessage(&destroyed));
        // third already owns a message, which the assignment has to destroy before or while taking
        // over the one from second.
        third = std::move(second);
        EXPECT_EQ(destroyed, 1) << "the message it held before";
        EXPECT_EQ(third.get(), held);
        EXPECT_EQ(second.get(), nullptr);
        auto_destroy<KXLMessage>& same = third;
        // Source and target are the same object here; an assignment that simply emptied its source
        // would lose the message.
        third = std::move(same);
        EXPECT_EQ(third.get(), held) << "a move onto itself keeps the message";
        EXPECT_EQ(destroyed, 1);

        std::vector<auto_destroy<KXLMessage>> kept;
        kept.push_back(std::move(third));
        // Growing from one element to nine forces the vector to reallocate. The moved-from owners
        // left in the old storage must not destroy anything.
        for (int i = 0; i < 8; ++i) kept.emplace_back(new CountingMessage(&destroyed));
        EXPECT_EQ(kept.front().get(), held);
        EXPECT_EQ(destroyed, 1);
    }
    // One message went at the assignment to third; the held one and the eight added in the loop go
    // with the vector, 1 + 9 = 10.
    EXPECT_EQ(destroyed, 10);
}

}  // namespace
