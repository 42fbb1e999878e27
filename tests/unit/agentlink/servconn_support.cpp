// The servconn tests' text helpers: attributes and elements read from a
// packet's text, the scripted agent's standard answers, and messages parsed
// from text.
#include "agentlink/servconn_support.h"

#include <regex>

#include "KXAXML/KXAXML.h"

namespace servconn_test {

// The leading word boundary keeps a name from matching the tail of a longer word. The name goes
// into the pattern unescaped, and a missing attribute gives "" just as an empty one does.
std::string attribute(const std::string& text, const std::string& name) {
    std::smatch m;
    return std::regex_search(text, m, std::regex("\\b" + name + "=\"([^\"]*)\"")) ? m[1].str() : "";
}

// The result includes the element's own tags, so it can be pasted into another packet as it is.
std::string element(const std::string& text, const std::string& tag) {
    const std::size_t open = text.find("<" + tag);
    if (open == std::string::npos)
        return "";
    const std::size_t selfClosed = text.find("/>", open);
    const std::size_t gt = text.find('>', open);
    // The first "/>" may belong to a child: in <data><ping/></data> it is at 11 while the opening
    // tag ends at 5, so the search for the closing tag goes on.
    if (selfClosed != std::string::npos && selfClosed + 1 == gt)
        return text.substr(open, gt + 1 - open);
    const std::size_t close = text.find("</" + tag + ">", open);
    if (close == std::string::npos)
        return "";
    return text.substr(open, close + tag.size() + 3 - open);
}

std::string answer_to(const std::string& request, const std::string& body, int type,
                      const std::string& id) {
    // An id of "\x01" stands for the request's own ID, which leaves "" usable as a real, empty ID.
    return "<packet version=\"4.5.0\" id=\"" + (id == "\x01" ? attribute(request, "id") : id) +
           "\" target=\"" + attribute(request, "origin") + "\" origin=\"echo\" type=\"" +
           std::to_string(type) + "\">" + element(request, "cookie") + "<data>" + body +
           "</data></packet>";
}

bool is_configuration_query(const std::string& frame) {
    return frame.find("<configuration/>") != std::string::npos ||
           frame.find("<configuration></configuration>") != std::string::npos;
}

bool is_subscription(const std::string& frame) {
    return frame.find("<subscribe>") != std::string::npos;
}

bool is_login(const std::string& frame) {
    return std::regex_search(frame, std::regex("<login[ >]"));
}

std::vector<std::string> standard_answer(const std::string& frame) {
    if (is_login(frame))
        return {answer_to(frame, "<system><token><user_sid>S-1</user_sid></token></system>")};
    if (is_configuration_query(frame))
        return {answer_to(frame, kAgentConfiguration)};
    if (is_subscription(frame))
        return {answer_to(frame, "<ok/>")};
    const std::string data = element(frame, "data");
    const std::size_t open = data.find('>');
    // The 8 is the opening tag's '>' plus the seven characters of </data>: <data><x/></data> has
    // size 17 and open 5, which leaves 4, <x/>. With no data element, open is npos and open + 8
    // wraps to 7, so the result is "".
    const std::string inner =
        data.size() > open + 8 ? data.substr(open + 1, data.size() - open - 8) : "";
    return {answer_to(frame, inner)};
}

std::vector<std::string> unanswered_echo(const std::string& frame) {
    if (attribute(frame, "target") == "echo")
        return {};
    return standard_answer(frame);
}

// The caller owns the message, which is returned even when parsing fails, as EXPECT_EQ only
// records the failure.
KXL::KXLMessage* parse(const std::string& text) {
    KXAXML* message = new KXAXML;
    EXPECT_EQ(message->parseBuffer(text.c_str(), static_cast<int>(text.size())), 0) << text;
    return message;
}

std::string packet(const std::string& attributes, const std::string& inner) {
    return "<packet version=\"4.5.0\" " + attributes + ">" + inner + "</packet>";
}

std::pair<int, std::string> error_of(KXL::KXLMessage* m) {
    return {kxl_test::intAt(m, "/data/error/code"), kxl_test::valueAt(m, "/data/error/text")};
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Stepping by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace servconn_test
