// What the tests of the request-serving extension functions share: a web
// operator whose request document, session and agent access a test
// chooses, an operator that is not the web operator, a scope for the
// application's configuration, the fixture that runs stylesheet bodies
// through a real transformation of the web operator, and a base that adds
// the stand-in agent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "KXAXML/KXAXML.h"
#include "application/KXCPApplication.h"
#include "application/KXCPConfiguration.h"
#include "agent/Session.h"
#include "web/WebCP.h"
#include "support/standin_link.h"
#include "support/standin_process.h"
#include "transform/ClientContext.h"
#include "xslext/xslt_run_support.h"

namespace flow_test {

using xslt_test::sheet;

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline std::string value(const std::string& expression) {
    return "<xsl:value-of select=\"" + expression + "\"/>";
}

// The web operator as an extension function sees it: a request document,
// a session and an agent access the test chooses.
class FlowOperator : public WebCP {
public:
    ~FlowOperator() override { setSession(nullptr); }

    KXL::KXLMessage* getRequestDocument() override { return m_request.get(); }

    void setRequest(const std::string& text) {
        m_request.reset(new KXAXML);
        ASSERT_EQ(m_request->parseBuffer(text.c_str(), static_cast<int>(text.size() + 1)), 0)
            << text;
    }
    void setSession(Session* session) {
        delete m_session;
        m_session = session;
    }
    void useAccess(const KXCPSyncAccessSP& access) { m_access = access; }
    void setVeAuth(bool on) { m_veAuthEnabled = on; }

    std::vector<std::string> progress;  // "<name> <first>/<second>" per report

    int reportProgress(KXL::KXLMessageIterator* request, const KXL::KXLInfo& info, int first,
                       int second, const std::string& name,
                       const KXL::KXLEIDList& environments) override {
        progress.push_back(name + " " + std::to_string(first) + "/" + std::to_string(second));
        return WebCP::reportProgress(request, info, first, second, name, environments);
    }

private:
    std::unique_ptr<KXAXML> m_request;
};

// An operator that is not the web operator, serving no request (the xslt
// operator's transformations).
struct PlainOperator : TransformationManager {
    KXL::KXLMessage* getRequestDocument() override { return nullptr; }
};

// The application's configuration for one test: paths and extra sections;
// the one before comes back at the end.
class ConfigurationScope {
public:
    explicit ConfigurationScope(const std::string& body)
        : m_saved(KXCPApplicationPrototype::instance()->configuration()) {
        // The director's part as it was (other tests of the process rely on
        // its names).
        std::string service = "qorhbd", socket = "/tmp/qorhb-flow-test.sock";
        if (m_saved && !m_saved->serviceName().empty())
            service = m_saved->serviceName();
        if (m_saved && !m_saved->listenerSocket().empty())
            socket = m_saved->listenerSocket();
        KXAXML message;
        const std::string text =
            "<qorhb><director><service-name>" + service + "</service-name><listener><socket>" +
            socket + "</socket></listener></director><connection><local><socket>" + socket +
            ".agent</socket></local></connection>" + body + "</qorhb>";
        EXPECT_EQ(message.parseBuffer(text.c_str(), static_cast<int>(text.size() + 1)), 0);
        KXCPConfiguration configuration;
        EXPECT_EQ(KXCPConfiguration::parse(message, configuration), 0);
        KXCPApplicationPrototype::instance()->applyConfiguration(configuration);
    }
    ~ConfigurationScope() {
        KXCPApplicationPrototype::instance()->applyConfiguration(m_saved ? *m_saved
                                                                         : KXCPConfiguration());
    }

private:
    boost::shared_ptr<KXCPConfiguration> m_saved;
};

class FlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        op = new FlowOperator;
        client.reset(new ClientContext(op.get()));
    }

    xslt_test::Result run(const std::string& body, TransformationManager* manager = nullptr) {
        if (manager == nullptr)
            return xslt_test::run(sheet(body), "<r/>", client.get());
        ClientContext other(manager);
        return xslt_test::run(sheet(body), "<r/>", &other);
    }
    std::string eval(const std::string& body) {
        auto result = run(body);
        return result.ok ? result.output : "<failed: " + result.errors + ">";
    }
    void expectFailure(const std::string& body, const std::string& report) {
        auto result = run(body);
        EXPECT_FALSE(result.ok) << body << " gave " << result.output;
        EXPECT_TRUE(contains(result.errors, report)) << body << "\n" << result.errors;
    }

    boost::intrusive_ptr<FlowOperator> op;
    std::unique_ptr<ClientContext> client;
};

// Base with the stand-in agent of the suite: started once for the suite
// (empty scenario), one link per test, faults and the filer switch
// cleared after each test.
template <class Base>
class WithAgent : public Base {
protected:
    static void SetUpTestSuite() {
        if (!standin::StandInAgent::available())
            return;
        s_agent = new standin::StandInAgent;
        if (!s_agent->start("{}"))
            s_failure = "the stand-in did not start: " + s_agent->log();
    }
    static void TearDownTestSuite() {
        delete s_agent;
        s_agent = nullptr;
    }
    void SetUp() override {
        if (s_agent == nullptr)
            GTEST_SKIP() << "the stand-in agent or /usr/bin/python3 is missing";
        ASSERT_TRUE(s_failure.empty()) << s_failure;
        Base::SetUp();
        ASSERT_TRUE(link.open(s_agent->socketPath()));
        this->op->useAccess(link.access);
        control("{\"cmd\": \"journal\", \"clear\": true}");
    }
    void TearDown() override {
        if (s_agent != nullptr) {
            control("{\"cmd\": \"faults.clear\"}");
            control("{\"cmd\": \"scenario\", \"key\": \"filer\", \"value\": {}}");
        }
        Base::TearDown();
    }

    static std::string control(const std::string& request) {
        const std::string answer = s_agent->control(request);
        EXPECT_TRUE(standin::StandInAgent::succeeded(answer)) << request << " -> " << answer;
        return answer;
    }
    static void fault(const std::string& spec) {
        control("{\"cmd\": \"fault\", \"fault\": " + spec + "}");
    }
    // The requests the agent received, in order, as journal text.
    static std::string received() { return control("{\"cmd\": \"journal\"}"); }

    // An echo packet marked n (optional root attributes).
    static std::string packet(const std::string& n, const std::string& attributes = "") {
        return "<packet target='echo'" + attributes + "><data><ping><n>" + n +
               "</n></ping></data></packet>";
    }

    standin::SyncLink link;
    inline static standin::StandInAgent* s_agent = nullptr;
    inline static std::string s_failure;
};

}  // namespace flow_test
