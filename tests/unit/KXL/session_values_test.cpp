// The session store's values as the session restore reads them: every
// name with its value's content, a repeated name keeping its last value
// (an empty one when that has no value element), and a nameless value
// making the whole reply unreadable.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "KXLAgents/KXLLastError.h"
#include "KXLAgents/KXLSessionM.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "support/agent_test_transport.h"

using namespace agenttest;

namespace {

std::string entry(const std::string& name, const std::string& value) {
    return "<session_value><name>" + name + "</name>" + value + "</session_value>";
}

// The values' texts (the text below the value element, or of its child x).
std::map<std::string, std::string> texts(const KXL::KXLSessionMBase::ValueMap& values) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : values) {
        std::string text;
        if (value.any()->getValue(text, "x") != 0)
            value.any()->getValue(text, "");
        out[name] = text;
    }
    return out;
}

}  // namespace

TEST(SessionStoreValues, RestoreReadsEveryValueOnce) {
    const struct {
        const char* name;
        std::string values;
        int result;
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"plain and nested",
         entry("login", "<value>bob</value>") + entry("kxcp", "<value><x>1</x></value>"),
         0,
         {{"login", "bob"}, {"kxcp", "1"}}},
        {"no value element", entry("empty", ""), 0, {{"empty", ""}}},
        {"repeated name keeps the last",
         entry("a", "<value>1</value>") + entry("a", "<value>2</value>"),
         0,
         {{"a", "2"}}},
        {"repeated name without value is empty",
         entry("a", "<value><x>1</x></value>") + entry("a", ""),
         0,
         {{"a", ""}}},
        {"nameless value",
         entry("a", "<value>1</value>") + entry("", "<value>2</value>"),
         KXL::KXL_REQUEST_BAD_REPLY,
         {}},
        {"no values", "", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgent agent;
        FakeAccessSP access = makeAccess(agent);
        const std::string content = "<session_values>" + c.values + "</session_values>";
        agent.on("sessionm", "get_values",
                 [&](const Request& r) { return one(r.result("sessionm", content)); });
        KXL::KXLSessionMBase::ValueMap values;
        values["stale"];
        KXL::KXLSessionMAgent proxy(KXL::KXLEID::EID_INVALID, access);
        EXPECT_EQ(proxy.session("S-1")->getValues(&values, "S-1", {}), c.result);
        if (c.result == 0)
            EXPECT_EQ(texts(values), c.expected);
        else
            EXPECT_EQ(values.count("stale"), 1u) << "a failed read leaves the caller's map alone";
    }
}
