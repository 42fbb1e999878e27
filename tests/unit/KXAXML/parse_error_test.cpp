// A message that does not parse keeps where and why (line, column, a fixed
// reason) and nothing of its text; libxml2's own messages, whose context
// line copies the text around the error, reach no error handler.
#include <gtest/gtest.h>

#include <libxml/xmlerror.h>

#include <cstdarg>
#include <string>

#include "KXAXML/KXAXML.h"
#include "KXAXML/XmlFirstError.h"

namespace {

const std::string kSecret = "CtxLeakPw-4242";

// Collects whatever libxml2 hands the generic error handler while it lives.
class GenericErrors {
public:
    // The handler setting belongs to libxml2, not to this object: the constructor registers `this`
    // as its context and the destructor passes null to bring back the default. The object must
    // therefore outlive the parses it watches, and two at once would displace each other.
    GenericErrors() { xmlSetGenericErrorFunc(this, &GenericErrors::take); }
    ~GenericErrors() { xmlSetGenericErrorFunc(nullptr, nullptr); }
    const std::string& text() const { return m_text; }

private:
    // Static because libxml2 takes a plain function pointer; `self` is the context given at
    // registration. One message can arrive in several calls, so the pieces are appended. A piece
    // longer than the buffer is cut off, which still leaves the text non-empty and so still fails
    // the tests.
    static void take(void* self, const char* format, ...) {
        va_list args;
        va_start(args, format);
        char line[1024];
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        static_cast<GenericErrors*>(self)->m_text += line;
    }
    std::string m_text;
};

std::string packet(const std::string& afterSecret) {
    return "<packet id=\"1\" type=\"6\" target=\"webcp\">\n<data><webcp><http_request><post>"
           "<param><name>LoginPass</name><value>" +
           kSecret + afterSecret + "</value></param></post></http_request></webcp></data></packet>";
}

struct BadCase {
    const char* what;
    std::string text;
    const char* reason;
};

class ParseErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(ParseErrors, TheDataPartKeepsWhereAndWhyButNoText) {
    const BadCase& c = GetParam();
    GenericErrors generic;
    KXAXML message;
    ASSERT_EQ(message.parse(c.text.c_str()), 0);  // the header parses
    EXPECT_TRUE(message.parseError().empty());
    EXPECT_NE(message.parseHeld(), 0);
    const std::string error = message.parseError();
    EXPECT_EQ(error.rfind("line 2, column ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.find(kSecret), std::string::npos) << error;
    EXPECT_EQ(error.find("LoginPass"), std::string::npos) << error;
    EXPECT_EQ(generic.text(), "");
}

// The same texts read in a single step through parseBuffer(). Only the position and the absence of
// the secret are checked here, not the reason.
TEST_P(ParseErrors, AWholeTextKeepsWhereAndWhyButNoText) {
    const BadCase& c = GetParam();
    GenericErrors generic;
    KXAXML message;
    EXPECT_NE(message.parseBuffer(c.text.c_str(), static_cast<int>(c.text.size())), 0);
    const std::string error = message.parseError();
    EXPECT_EQ(error.rfind("line 2, column ", 0), 0u) << error;
    EXPECT_EQ(error.find(kSecret), std::string::npos) << error;
    EXPECT_EQ(generic.text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    BadBytesBesideASecret, ParseErrors,
    ::testing::Values(BadCase{"0xFF", packet("\xff"), "not UTF-8"},
                      BadCase{"NEL", packet("\x85rest"), "not UTF-8"},
                      BadCase{"Latin-1", packet("\xe4\xf6"), "not UTF-8"},
                      BadCase{"stray end tag", packet("</x>"), "does not match"},
                      BadCase{"stray end tag and more", packet("</x><y>"), "does not match"},
                      BadCase{"control character", packet(std::string("\x01", 1)),
                              "does not allow"}),
    [](const ::testing::TestParamInfo<BadCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in a test name, so "Latin-1"
        // becomes "Latin_1". Two cases must not end up with the same name after this.
        std::string name;
        for (const char* p = info.param.what; *p != '\0'; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(ParseErrors, AGoodParseLeavesNoError) {
    KXAXML message;
    ASSERT_EQ(message.parse(packet("").c_str()), 0);
    EXPECT_EQ(message.parseHeld(), 0);
    EXPECT_EQ(message.parseError(), "");
}

// A caller's capture (the configuration's) still gets libxml2's first
// message through a parse that captures its own.
TEST(ParseErrors, CapturesNest) {
    XmlFirstError outer;
    KXAXML message;
    const std::string text = "<a>\n<b></a>";
    EXPECT_NE(message.parseBuffer(text.c_str(), static_cast<int>(text.size())), 0);
    EXPECT_EQ(outer.line(), 2);
    EXPECT_EQ(outer.text().rfind("line 2: Opening and ending tag mismatch", 0), 0u) << outer.text();
    EXPECT_EQ(message.parseError(),
              "line 2, column 8: an end tag that does not match its start tag");
}

}  // namespace
