// A test suite that shares one stand-in agent among its tests.
//
// The agent starts once per suite with the scenario Derived::scenario()
// gives (JSON text) and ends with the suite; each test opens its own
// synchronous link to it, and the fault switches a test set are cleared
// after it. Tests skip themselves when the stand-in cannot run here
// (no /usr/bin/python3). A derived SetUp calls StandInSuite::SetUp first
// and returns when it skipped or failed (IsSkipped() || HasFatalFailure()).
//
//   class MyTest : public standin::StandInSuite<MyTest> {
//   public:
//       static std::string scenario() { return R"({"users": [...]})"; }
//   };
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/standin_link.h"
#include "support/standin_process.h"

namespace standin {

template <class Derived>
class StandInSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!StandInAgent::available())
            return;
        agent() = new StandInAgent;
        if (!agent()->start(Derived::scenario()))
            startFailure() = "the stand-in did not start: " + agent()->log();
    }
    static void TearDownTestSuite() {
        delete agent();
        agent() = nullptr;
    }
    void SetUp() override {
        if (agent() == nullptr)
            GTEST_SKIP() << "the stand-in agent or /usr/bin/python3 is missing";
        ASSERT_TRUE(startFailure().empty()) << startFailure();
        ASSERT_TRUE(link.open(agent()->socketPath()));
    }
    void TearDown() override {
        if (agent() != nullptr)
            agent()->control("{\"cmd\": \"faults.clear\"}");
    }

    static StandInAgent*& agent() {
        static StandInAgent* running = nullptr;
        return running;
    }

    // Arms the agent to answer the next service/command with an error code.
    static ::testing::AssertionResult refuseNext(const std::string& service,
                                                 const std::string& command, int code) {
        const std::string answer = agent()->control(
            "{\"cmd\": \"fault\", \"fault\": {\"kind\": \"error\", \"count\": 1, \"code\": " +
            std::to_string(code) + ", \"match\": {\"service\": \"" + service +
            "\", \"command\": \"" + command + "\"}}}");
        if (StandInAgent::succeeded(answer))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << answer;
    }

    // One member of the agent's record of a session, its text without
    // quotes ("<none>" when the session or the member is missing).
    static std::string agentSession(const std::string& id, const std::string& member) {
        const std::string state = agent()->control("{\"cmd\": \"scenario\"}");
        const std::size_t at = state.find("\"id\": \"" + id + "\"");
        const std::size_t found = state.find("\"" + member + "\": ", at);
        if (at == std::string::npos || found == std::string::npos)
            return "<none>";
        const std::size_t start = found + member.size() + 4;
        const std::size_t end = state.find_first_of(",}", start);
        std::string value = state.substr(start, end - start);
        if (!value.empty() && value.front() == '"')
            value = value.substr(1, value.size() - 2);
        return value;
    }

    // How many of the agent's sessions are alive (neither closed nor
    // expired by a log-out).
    static std::size_t openSessions() {
        const std::string state = agent()->control("{\"cmd\": \"scenario\"}");
        std::size_t open = 0;
        for (std::size_t at = state.find("\"closed\": false"); at != std::string::npos;
             at = state.find("\"closed\": false", at + 1))
            ++open;
        return open;
    }

private:
    static std::string& startFailure() {
        static std::string failure;
        return failure;
    }

protected:
    SyncLink link;
};

}  // namespace standin
