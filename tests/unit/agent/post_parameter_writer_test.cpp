// PostParameterWriter: the post parameters of a web request as "parameter"
// items with a name and a value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KXAXML/KXAXML.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "agent/PostParameterWriter.h"

namespace {

using Parameters = std::vector<std::pair<std::string, std::string>>;

// An iterator of another format: every operation fails and counts the calls
// that would change a tree.
class ForeignIterator : public KXL::KXLMessageIterator {
public:
    // There is no message behind this iterator, so the base gets null; the overrides below answer
    // with constants or count a call, and none of them looks at a tree.
    ForeignIterator() : KXL::KXLMessageIterator(nullptr) {}
    // Public so that a test can read it after the call; zero means that no changing operation was
    // even tried.
    int writes = 0;

    KXL::KXLMessageIterator* clone(bool) const override { return nullptr; }
    void refreshRoot() const override {}
    int seekParent() const override { return -1; }
    int seek(const std::string&) const override { return -1; }
    int seek(int) const override { return -1; }
    int seekChild(const std::string&) const override { return -1; }
    int seekChild(int) const override { return -1; }
    int seekChild() const override { return -1; }
    int seekNext() const override { return -1; }
    int seekNext(const std::string&) const override { return -1; }
    int seekNext(int) const override { return -1; }
    std::string getName() const override { return "foreign"; }
    std::string getXsiType() const override { return ""; }
    // From here on, the operations that would change a tree go through write(), while the reading
    // and seeking ones return their failure directly and leave the count alone.
    int setXsiType(const std::string&, const std::string&) override { return write(); }
    int newChild(const std::string&) override { return write(); }
    int deleteCurrent() override { return write(); }
    int copyToChild(const KXL::KXLMessageIterator*) override { return write(); }
    int deserializeToChild(const char*, int) override { return write(); }
    int serializeFromChild(char**, int*) const override { return -1; }
    int getValue(std::string&, const std::string&) const override { return -1; }
    int getValue(int&, const std::string&) const override { return -1; }
    int getValue(long long&, const std::string&) const override { return -1; }
    int getValue(double&, const std::string&) const override { return -1; }
    int getValue(time_t&, const std::string&) const override { return -1; }
    int getValue(time_t&, int&, const std::string&) const override { return -1; }
    int getValueBase64(std::string&, const std::string&) const override { return -1; }
    int putValue(const std::string&, const std::string&) override { return write(); }
    int putValue(long long, const std::string&) override { return write(); }
    int putValue(double, const std::string&) override { return write(); }
    int putValue(int, const std::string&) override { return write(); }
    int putValue(time_t, const std::string&) override { return write(); }
    int putValue(time_t, int, const std::string&) override { return write(); }
    int putValueBase64(const std::string&, const std::string&) override { return write(); }
    int putValueBase64(const char*, int, const std::string&) override { return write(); }
    int getAttribute(int&, const std::string&) const override { return -1; }
    int getAttribute(std::string&, const std::string&) const override { return -1; }
    int getAttribute(time_t&, const std::string&) const override { return -1; }
    int putAttribute(const std::string&, const std::string&) override { return write(); }
    int putAttribute(int, const std::string&) override { return write(); }
    int putAttribute(time_t, const std::string&) override { return write(); }

private:
    // Counts before failing, so an attempt stays visible even when the caller turns the -1 into
    // its own error.
    int write() {
        ++writes;
        return -1;
    }
};

// Gives each test a fresh message with an empty http_request root and an iterator on it, plus
// wire() to see the result as text.
class PostParameterWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_message.reset(new KXAXML);
        ASSERT_EQ(m_message->create("http_request"), 0);
        m_it.reset(m_message->newIterator());
    }
    // The iterator is let go while the message it came from still exists.
    void TearDown() override { m_it.reset(); }

    // Serializes the whole message into a string. The buffer comes from serialize and is released
    // here with free. The reported length counts one byte more than the text, hence length - 1.
    // The check is an EXPECT because ASSERT macros cannot be used in a function that returns a
    // value.
    std::string wire() {
        char* out = nullptr;
        int length = 0;
        EXPECT_EQ(m_message->serialize(&out, &length), 0);
        std::string s(out, length - 1);
        std::free(out);
        return s;
    }

    // Declared before m_it: members are destroyed in reverse order, so the iterator goes first
    // even without TearDown.
    KXL::auto_destroy<KXAXML> m_message;
    KXL::KXLIteratorPtr m_it;
};

TEST_F(PostParameterWriterTest, WritesNameAndValueItems) {
    // The repeated "user" and the empty value are deliberate: neither may be merged or dropped.
    Parameters parameters = {{"user", "alice"}, {"empty", ""}, {"user", "bob"}};
    ASSERT_EQ(
        KXL::KXLWriterList(PostParameterWriter(), std::string("parameter"))(*m_it, parameters), 0);
    // Writing the list must leave the iterator where it started, on the root, not on the last
    // item.
    EXPECT_EQ(m_it->getName(), "http_request");
    std::string text = wire();
    // One contiguous string pins the order, both "user" items and the empty value element;
    // searching instead of comparing allows text around the root, such as an XML declaration.
    EXPECT_NE(text.find("<http_request><parameter><name>user</name><value>alice</value>"
                        "</parameter><parameter><name>empty</name><value></value></parameter>"
                        "<parameter><name>user</name><value>bob</value></parameter>"
                        "</http_request>"),
              std::string::npos)
        << text;
}

// Values are text, whatever they contain: markup and entity-like text come
// back unchanged after the message went over the wire.
TEST_F(PostParameterWriterTest, ValuesSurviveTheWireUnchanged) {
    // The entity row guards against decoding twice: "&amp;" must come back as those five
    // characters, not as a single "&". The "n&me" row puts markup into a name, and the last row
    // holds multi-byte UTF-8.
    Parameters parameters = {
        {"q", "a&b <c> \"d\" 'e'"},
        {"entity", "&amp; &#65; &unknown;"},
        {"n&me", "multi\nline\ttext"},
        {"utf8", "\xc3\xa4\xc3\xb6\xc3\xbc \xe2\x82\xac"},
    };
    ASSERT_EQ(
        KXL::KXLWriterList(PostParameterWriter(), std::string("parameter"))(*m_it, parameters), 0);
    // Reading from a second message, parsed from the text, ensures that escaping and parsing are
    // both exercised, not just the tree in memory.
    KXL::auto_destroy<KXAXML> copy(new KXAXML);
    ASSERT_EQ(copy->parse(wire().c_str()), 0);
    KXL::KXLIteratorPtr it(copy->newIterator());
    ASSERT_EQ(it->seekChild(std::string("parameter")), 0);
    for (const auto& expected : parameters) {
        // Fresh strings in each pass, so a failed read cannot match by keeping the previous item's
        // text.
        std::string name, value;
        EXPECT_EQ(it->getValue(name, std::string("name")), 0);
        EXPECT_EQ(it->getValue(value, std::string("value")), 0);
        EXPECT_EQ(name, expected.first);
        EXPECT_EQ(value, expected.second);
        // The result is not checked because there is no next item after the last pair.
        it->seekNext(std::string("parameter"));
    }
}

// A parameter that cannot be written is a failure, not a silent success.
TEST_F(PostParameterWriterTest, WriteFailureIsReported) {
    KXL::auto_destroy<KXAXML> message(new KXAXML);
    ASSERT_EQ(message->parse("<http_request>text only</http_request>"), 0);
    KXL::KXLIteratorPtr it(message->newIterator());
    ASSERT_EQ(it->seekChild(), 0);  // the text node: nothing can go below it
    ::testing::internal::CaptureStderr();
    // Called directly, without the list writer, so the result is the writer's own; only this call
    // runs while stderr is captured.
    int result = PostParameterWriter()(*it, {"a", "b"});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    // The report has to name the parameter concerned, not just say that something failed.
    EXPECT_NE(err.find("post parameter 'a'"), std::string::npos) << err;
}

TEST_F(PostParameterWriterTest, ForeignIteratorGetsNothing) {
    ForeignIterator foreign;
    EXPECT_EQ(PostParameterWriter()(foreign, {"a", "b"}), -1);
    // The -1 alone would prove little, since a failed write returns it too; the zero count shows
    // that the writer refused the iterator before trying to change anything.
    EXPECT_EQ(foreign.writes, 0);
}

}  // namespace
