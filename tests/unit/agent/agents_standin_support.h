// The harness of the agents' stand-in tests: the scenario's environments,
// principals and sessions, the two stand-ins the suite shares (one with the
// scenario, a bare one), their fault switches, and the fixture that gives
// each test a worker's link to each of them.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <libxml/parser.h>

#include "agent/KXCPFileUploadAgent.h"
#include "agent/KXCPSyncAccess.h"
#include "agent/KXCPSystemAgent.h"
#include "KXLAgents/KXLAuthM.h"
#include "KXLAgents/KXLInfrastructureM.h"
#include "KXLAgents/KXLLastError.h"
#include "KXLAgents/KXLOpLog.h"
#include "KXLAgents/KXLRawRequestAgent.h"
#include "KXLAgents/KXLSSO.h"
#include "KXLAgents/KXLSecurityM.h"
#include "KXLAgents/KXLServerGroupAgent.h"
#include "KXLAgents/KXLSessionM.h"
#include "KXLAgents/KXLSystemAgent.h"
#include "KXLAgents/KXLUserProfile.h"
#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLCore/KXLBase64.h"
#include "support/agent_test_transport.h"
#include "support/standin_link.h"
#include "support/standin_process.h"

namespace agents_standin_test {

using agenttest::RecordingHandler;
using agenttest::TestEnv;
using agenttest::TestVocMap;
using KXL::KXLAccessProviderSP;
using KXL::KXLRequestErrorData;

inline const KXL::KXLEID kNone = KXL::KXLEID::EID_INVALID;

inline KXL::KXLEID eid(const char* text) {
    KXL::KXLEID id;
    EXPECT_EQ(id.fromString(text), 0) << text;
    return id;
}

inline KXL::KXLSID sid(const char* text) {
    KXL::KXLSID id;
    EXPECT_EQ(id.fromString(text), 0) << text;
    return id;
}

// The scenario's environments, principals and sessions.
inline const KXL::KXLEID kMaster = eid("8c3e7755-d5d1-2b4f-ba73-e73f13c140d6");
inline const KXL::KXLEID kContainer = eid("2f6c0b1e-6d7a-4c55-9b1e-0a8f5c3d2e11");
inline const KXL::KXLEID kUnknownEnv = eid("0badf00d-0000-4000-8000-000000000001");
inline const KXL::KXLGUID kPhysicalRoot = eid("00000000-0000-0000-0000-0000000000a1");
inline const KXL::KXLGUID kLogicalRoot = eid("00000000-0000-0000-0000-0000000000b1");
inline const KXL::KXLGUID kRacks = eid("00000000-0000-0000-0000-0000000000b2");
inline const char kAdminSID[] = "S-1-5-21-1-2-3-4-3-500";
inline const char kAdministratorsSID[] = "S-1-5-32-10";
inline const char kServiceSID[] = "S-1-5-21-7-2000";
inline const char kUnknownSID[] = "S-1-5-21-9-9-9";
inline const char kLiveSession[] = "s-live";
inline const char kExpiredSession[] = "s-expired";
inline const char kNoSession[] = "s-nobody-has-this";
inline const char kSSOResponse[] = "<Response>admin</Response>";
inline const char kEntityID[] = "https://localhost/sp";

inline std::string scenarioPath() {
    return std::string(QORHB_TEST_DATA_DIR) + "/standin/agents.json";
}

// --- the link ----------------------------------------------------------------------------

// A link to the stand-in as a worker process holds it (see the test file's
// comment); with a loop, the pipe is bound to it after the greeting.
using WorkerLink = standin::SyncLink;

// --- the stand-ins -----------------------------------------------------------------------

// Two stand-ins for the whole suite: one with the scenario, and a bare one
// (an empty scenario) for what only a bare agent refuses.
inline standin::StandInAgent* g_agent = nullptr;
inline standin::StandInAgent* g_bare = nullptr;
inline std::string g_startFailure;

// The scenario as requests have changed it (JSON text).
inline std::string scenarioNow() {
    return g_agent->control("{\"cmd\": \"scenario\"}");
}

// Arms a fault switch of the agent (JSON of the switch).
inline ::testing::AssertionResult armFault(const std::string& fault) {
    const std::string answer = g_agent->control("{\"cmd\": \"fault\", \"fault\": " + fault + "}");
    if (standin::StandInAgent::succeeded(answer))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << fault << ": " << answer;
}

// Makes the agent answer the next request for service/command with an
// error of that code and text.
inline ::testing::AssertionResult refuseNext(const std::string& service, const std::string& command,
                                             int code, const std::string& text) {
    return armFault("{\"kind\": \"error\", \"count\": 1, \"code\": " + std::to_string(code) +
                    ", \"text\": \"" + text + "\", \"match\": {\"service\": \"" + service +
                    "\", \"command\": \"" + command + "\"}}");
}

class AgentsStandInTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!standin::StandInAgent::available())
            return;
        g_agent = new standin::StandInAgent;
        g_bare = new standin::StandInAgent;
        if (!g_agent->startWithFile(scenarioPath()) || !g_bare->start("{}"))
            g_startFailure = "the stand-in did not start: " + g_agent->log() + g_bare->log();
    }

    static void TearDownTestSuite() {
        delete g_agent;
        delete g_bare;
        g_agent = g_bare = nullptr;
    }

    void SetUp() override {
        if (g_agent == nullptr)
            GTEST_SKIP() << "the stand-in agent or /usr/bin/python3 is missing";
        ASSERT_TRUE(g_startFailure.empty()) << g_startFailure;
        ASSERT_TRUE(link.open(g_agent->socketPath()));
        ASSERT_TRUE(bareLink.open(g_bare->socketPath()));
    }

    void TearDown() override {
        if (g_agent != nullptr)
            g_agent->control("{\"cmd\": \"faults.clear\"}");
    }

    WorkerLink link;
    WorkerLink bareLink;
};

}  // namespace agents_standin_test
