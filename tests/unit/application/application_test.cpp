// The application object's start-up initialisation and configuration
// handling.
#include <unistd.h>

#include <libxml/globals.h>
#include <libxml/xmlerror.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KXAXML/KXAXML.h"
#include "application/KXCPApplication.h"
#include "KXLCore/KXLProcess.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLConnection/KXLAccessChecker.h"
#include "transform/XDocCache.h"
#include "utils/FSUtils.h"
#include "KXLCore/vLog.h"

namespace {

// Saves and restores the three log channels around a test that lets the
// application object open them in a temporary directory.
class ChannelGuard {
public:
    ChannelGuard() {
        for (int i = 0; i < 3; ++i) {
            // Passing -1 reads the threshold without changing it. The guard must be built before
            // an application is initialised, or it would save the test's own settings.
            m_levels[i] = channel(i).level(-1);
            m_flags[i] = channel(i).flags();
        }
        m_indent = xmlIndentTreeOutput;
    }
    ~ChannelGuard() {
        for (int i = 0; i < 3; ++i) {
            channel(i).reset();
            channel(i).level(m_levels[i]);
            // Clearing every bit first makes the result equal to the saved flags; one that the
            // application added, such as kPrefix, could otherwise stay set.
            channel(i).clearFlags(~0).setFlags(m_flags[i]);
        }
        xmlIndentTreeOutput = m_indent;
        // Null puts libxml's default error handler back, so later messages no longer go to the
        // handler that the application installed.
        xmlSetGenericErrorFunc(nullptr, nullptr);
    }

private:
    static vLog& channel(int i) { return i == 0 ? mainLog : i == 1 ? agentLog : transformationLog; }

    int m_levels[3];
    int m_flags[3];
    int m_indent;
};

class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "application_test.XXXXXX";
        // mkdtemp replaces the X's in place, so pattern holds the real directory name only after
        // this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
        m_dir = pattern;
        m_guard = std::make_unique<ChannelGuard>();
    }
    void TearDown() override {
        // The channels are put back before the directory with their log files is removed.
        m_guard.reset();
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }

    // A configuration with the given extra sections.
    std::string writeConfig(const std::string& sections, const std::string& service = "svc-app") {
        // The name is the same on each call, so a second call in one test replaces the first file.
        // The stream is a temporary that closes at the end of its statement, so the file is
        // complete before the path is returned.
        const std::string path = m_dir + "/qorhb.conf";
        std::ofstream(path) << "<qorhb><director><service-name>" << service
                            << "</service-name><listener><socket>" << m_dir
                            << "/s.sock</socket></listener></director>"
                            << "<connection><local><socket>" << m_dir
                            << "/agent.sock</socket></local></connection>" << sections
                            << "</qorhb>";
        return path;
    }

    // A level of -1 stands for an option that was not given and lets the file's level through; 0
    // is a real level and overrides it.
    KXCPCommandLine commandLine(const std::string& config, int debug = -1, int cache = -1) {
        KXCPCommandLine cmd;
        cmd.programName = "qorhbd";
        cmd.configPath = config;
        cmd.debugLevel = debug;
        cmd.cacheLevel = cache;
        return cmd;
    }

    std::string mainLogText() {
        std::string text;
        // Finds the log only in tests that configure the log folder under m_dir as the log path.
        ZUL::FSUtils::loadFile(m_dir + "/log/zaded.log", text);
        return text;
    }

    std::string m_dir;
    std::unique_ptr<ChannelGuard> m_guard;
};

TEST_F(ApplicationTest, StartsWithDefaults) {
    KXCPApplicationPrototype app;
    EXPECT_EQ(app.configPath(), "/etc/opt/qor/hb/qorhb.conf");
    EXPECT_EQ(app.logLevel(), -1);
    EXPECT_EQ(app.cacheLevel(), 0);
    // A configuration object exists before initialize has run, with an empty service name, so
    // readers do not meet a null pointer.
    ASSERT_TRUE(app.configuration());
    EXPECT_TRUE(app.configuration()->serviceName().empty());
    EXPECT_EQ(KXCPApplicationPrototype::instance(), KXCPApplicationPrototype::instance());
}

TEST_F(ApplicationTest, InitialisesFromTheFile) {
    const std::string cfg = writeConfig(
        "<cache><level>0</level></cache><logging><level>4</level>"
        "<path>" +
        m_dir + "/log</path></logging>");
    // The directory has to exist before initialize, which opens the log files in it and fails if
    // it is missing.
    ASSERT_EQ(mkdir((m_dir + "/log").c_str(), 0750), 0);
    KXCPApplicationPrototype app;
    ASSERT_EQ(app.initialize(commandLine(cfg)), 0);
    EXPECT_EQ(app.configPath(), cfg);
    EXPECT_EQ(app.logLevel(), 4);
    EXPECT_EQ(app.cacheLevel(), 0);
    EXPECT_EQ(app.configuration()->serviceName(), "svc-app");
    // The file name comes from the service name: svc-app gives svc-app.voc.cache. The folder is
    // the default one, as this configuration sets no ipc path.
    EXPECT_EQ(app.vocCachePath(), "/var/opt/qor/hb/ipc/svc-app.voc.cache");
    EXPECT_EQ(app.envCachePath(), "/var/opt/qor/hb/ipc/svc-app.env.cache");
    EXPECT_EQ(mainLog.level(-1), 4);
    EXPECT_EQ(agentLog.level(-1), 4);
    EXPECT_EQ(transformationLog.level(-1), 4);
    EXPECT_TRUE(mainLog.flags() & vLog::kPrefix);
    EXPECT_EQ(access((m_dir + "/log/agent.log").c_str(), F_OK), 0);
    EXPECT_EQ(access((m_dir + "/log/transformation.log").c_str(), F_OK), 0);
    // The framework's own access checks grant everything from now on.
    boost::shared_ptr<KXL::KXLAccessChecker> checker =
        KXL::KXLAccessCheckerDataFactory::instance().createNew();
    ASSERT_TRUE(checker);
    EXPECT_EQ(checker->accessCheck(KXL::KXLEIDList(), std::vector<int>{1, 2}), 0);
}

TEST_F(ApplicationTest, CommandLineLevelsWin) {
    const std::string cfg = writeConfig(
        "<cache><level>2</level></cache>"
        "<logging><level>5</level></logging>");
    KXCPApplicationPrototype app;
    ASSERT_EQ(app.initialize(commandLine(cfg, 0, 0)), 0);
    EXPECT_EQ(app.logLevel(), 0);
    EXPECT_EQ(app.cacheLevel(), 0);
    EXPECT_EQ(mainLog.level(-1), 0);
}

TEST_F(ApplicationTest, WithoutLogLevelChannelsKeepTheirThresholds) {
    const std::string cfg = writeConfig("<cache><level>0</level></cache>");
    mainLog.level(9);
    KXCPApplicationPrototype app;
    ASSERT_EQ(app.initialize(commandLine(cfg)), 0);
    EXPECT_EQ(app.logLevel(), -1);
    EXPECT_EQ(mainLog.level(-1), 9);
}

TEST_F(ApplicationTest, LogLevelTwoTurnsIndentationOn) {
    const std::string cfg = writeConfig("<cache><level>0</level></cache>");
    for (int level : {0, 1, 2}) {
        // Reset on each pass, so a 1 found afterwards comes from this initialize and not from an
        // earlier one. Levels 0 and 1 leave it at 0, level 2 sets it to 1.
        xmlIndentTreeOutput = 0;
        KXCPApplicationPrototype app;
        ASSERT_EQ(app.initialize(commandLine(cfg, level)), 0);
        EXPECT_EQ(xmlIndentTreeOutput, level >= 2 ? 1 : 0) << level;
    }
}

TEST_F(ApplicationTest, CacheLevelOtherThanZeroNeedsTheDocumentStore) {
    // A cache level of -1 (absent) or 1 opens the shared document store; a
    // store that cannot be opened (no directory) fails the start, and the
    // configuration still becomes current.
    ASSERT_FALSE(cache_is_open());
    for (const char* level : {"", "<cache><level>1</level></cache>"}) {
        const std::string missing = "<paths><ipc>" + m_dir + "/none</ipc></paths>";
        const std::string cfg = writeConfig(level + missing, "svc-cache");
        KXCPApplicationPrototype app;
        EXPECT_EQ(app.initialize(commandLine(cfg)), -1) << level;
        EXPECT_EQ(app.configuration()->serviceName(), "svc-cache");
        EXPECT_FALSE(cache_is_open());

        // The same cache level with an existing directory opens the store, which ties the failure
        // above to the missing directory. The file is overwritten, now with the default service
        // name.
        const std::string present = "<paths><ipc>" + m_dir + "</ipc></paths>";
        KXCPApplicationPrototype opened;
        EXPECT_EQ(opened.initialize(commandLine(writeConfig(level + present))), 0) << level;
        EXPECT_TRUE(cache_is_open());
        // The store is shared by the whole process. Left open, it would make the next pass fail
        // its check that a failed start leaves it closed.
        DoneCache();
    }
}

TEST_F(ApplicationTest, FailuresOfTheFile) {
    struct Case {
        const char* content;  // null: no file
    };
    // In order: no file at all, XML that ends too early, and a well-formed document with an empty
    // root.
    const Case cases[] = {{nullptr}, {"<qorhb><director>"}, {"<qorhb/>"}};
    for (const Case& c : cases) {
        const std::string path = m_dir + "/bad.conf";
        unlink(path.c_str());
        if (c.content != nullptr)
            std::ofstream(path) << c.content;
        KXCPApplicationPrototype app;
        // Cache level 0 keeps the document store out of the way, so the -1 comes from the file.
        EXPECT_EQ(app.initialize(commandLine(path, -1, 0)), -1)
            << (c.content ? c.content : "(none)");
        EXPECT_TRUE(app.configuration()->serviceName().empty());
    }
}

TEST_F(ApplicationTest, UnwritableLogDirectoryFails) {
    // Nothing creates this folder or its parent, so the log files cannot be opened. Cache level 0
    // rules out the document store as the cause.
    const std::string cfg = writeConfig("<cache><level>0</level></cache><logging><path>" + m_dir +
                                        "/missing/log</path></logging>");
    KXCPApplicationPrototype app;
    EXPECT_EQ(app.initialize(commandLine(cfg)), -1);
}

TEST_F(ApplicationTest, LibxmlErrorsReachTheMainChannelWithoutTheLineBreak) {
    const std::string cfg = writeConfig("<cache><level>0</level></cache><logging><path>" + m_dir +
                                        "/log</path></logging>");
    ASSERT_EQ(mkdir((m_dir + "/log").c_str(), 0750), 0);
    KXCPApplicationPrototype app;
    ASSERT_EQ(app.initialize(commandLine(cfg)), 0);
    // Calls the installed handler through libxml's own function pointer and context, which belong
    // together. The text formats to "broken thing at 7", a blank and a line break; the log must
    // show it after "XML: " with the blank gone.
    xmlGenericError(xmlGenericErrorContext, "broken %s at %d \n", "thing", 7);
    const std::string text = mainLogText();
    EXPECT_NE(text.find("XML: broken thing at 7\n"), std::string::npos) << text;
}

TEST_F(ApplicationTest, ApplyConfigurationTakesItsLevels) {
    const std::string cfg = writeConfig("<cache><level>0</level></cache>");
    KXCPApplicationPrototype app;
    ASSERT_EQ(app.initialize(commandLine(cfg, 3)), 0);
    // A second owner of the current object. applyConfiguration puts another object in its place
    // and leaves this one unchanged, so a holder goes on reading svc-app.
    boost::shared_ptr<KXCPConfiguration> before = app.configuration();

    KXCPConfiguration next;  // a configuration without levels: -1 and 0
    app.applyConfiguration(next);
    // The 3 from the command line does not survive as the application's level, which falls to the
    // new configuration's -1, while the channel itself stays at 3.
    EXPECT_EQ(app.logLevel(), -1);
    EXPECT_EQ(app.cacheLevel(), 0);
    EXPECT_EQ(mainLog.level(-1), 3) << "a configuration without a level keeps the thresholds";
    EXPECT_NE(app.configuration(), before);
    EXPECT_EQ(before->serviceName(), "svc-app") << "holders keep the configuration they got";
}

TEST_F(ApplicationTest, EnvListIsNullWithoutTheCache) {
    KXCPApplicationPrototype app;
    // The application has not been initialised here; the result is a null pointer, which callers
    // must test for.
    EXPECT_FALSE(app.getEnvList());
}

TEST_F(ApplicationTest, FrameworkTakesTheAgentLevelAndTheLogFolder) {
    const std::string cfg = writeConfig(
        "<cache><level>0</level></cache><logging><agent_level>6"
        "</agent_level><path>" +
        m_dir + "/log</path></logging>");
    ASSERT_EQ(mkdir((m_dir + "/log").c_str(), 0750), 0);
    // ChannelGuard does not cover these two framework settings, so the test saves them here and
    // puts them back at its end.
    const int savedLevel = KXL::debug_level;
    const std::string savedFolder = KXL::Logger::getLogFolder();
    KXCPApplicationPrototype app;
    ASSERT_EQ(app.initialize(commandLine(cfg)), 0);
    EXPECT_EQ(KXL::debug_level, 6);
    EXPECT_EQ(KXL::Logger::getLogFolder(), m_dir + "/log");
    KXL::debug_level = savedLevel;
    KXL::Logger::setLogFolder(savedFolder);
}

TEST_F(ApplicationTest, AgentConfigurationIsKeptAsACopy) {
    KXCPApplicationPrototype app;
    EXPECT_TRUE(app.agentConfiguration().empty()) << "none before the agent has sent one";

    KXAXML message;
    const std::string text =
        "<configuration><eid>8c3e7755-0000-4000-8000-000000000001</eid><is_master>1</is_master>"
        "</configuration>";
    ASSERT_EQ(message.parseBuffer(text.c_str(), static_cast<int>(text.size())), 0);
    KXL::KXLIteratorPtr it(message.newIterator());
    {
        // Lives only inside this block, so the checks after it need the application to have its
        // own copy.
        KXL::KXLConfiguration received(*it);
        app.setAgentConfiguration(received);
    }
    ASSERT_FALSE(app.agentConfiguration().empty()) << "the caller's object may go";
    EXPECT_TRUE(app.agentConfiguration().isMaster());
    KXL::KXLEID eid;
    EXPECT_EQ(app.agentConfiguration().getEID(eid), 0);

    // An empty configuration replaces the stored one, so no old master flag or identity stays
    // behind.
    app.setAgentConfiguration(KXL::KXLConfiguration());
    EXPECT_TRUE(app.agentConfiguration().empty()) << "the link went down";
}

}  // namespace
