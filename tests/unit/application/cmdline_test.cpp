// The daemon's command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/KXCPCommandLine.h"

namespace {

// Checks how the daemon's parser turns an argument list into a return code, levels, a config path
// and the foreground flag. A table of cases goes through one helper that builds argv. Most results
// come back in the command line object, but the foreground flag is process-wide and has to be
// cleared between cases. Further tests cover relative config paths and the usage text.
struct CmdCase {
    std::vector<const char*> args;
    // 0 means go on, 1 that help was asked for, -1 a bad command line. Unless it is 0, the four
    // fields after it are not compared.
    int result;
    int debugLevel;
    int cacheLevel;
    const char* configPath;
    bool foreground;
};

int parse(const std::vector<const char*>& args, KXCPCommandLine& cmd) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("qorhbd-path"));
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    // The closing null is not counted: "-d 5" makes four entries with the program name and the
    // null, so argc is 3.
    return parseCmdLineArgs(static_cast<int>(argv.size()) - 1, argv.data(), cmd);
}

TEST(DaemonCmdLine, OptionsTable) {
    // --debug and --cache take a value only after "=": alone, the first gives 1 and the second
    // stays at -1. The short -d needs a value and fails without one. Help wins over a bad option
    // behind it.
    const CmdCase cases[] = {
        {{}, 0, -1, -1, "", false},
        {{"-f", "/etc/x.conf"}, 0, -1, -1, "/etc/x.conf", false},
        {{"--config", "/etc/y.conf"}, 0, -1, -1, "/etc/y.conf", false},
        {{"--config=/etc/z.conf"}, 0, -1, -1, "/etc/z.conf", false},
        {{"-d", "5"}, 0, 5, -1, "", false},
        {{"-d5"}, 0, 5, -1, "", false},
        {{"--debug"}, 0, 1, -1, "", false},
        {{"--debug=0"}, 0, 0, -1, "", false},
        {{"--debug", "7"}, 0, 1, -1, "", false},  // a detached word is no level
        {{"-c", "2"}, 0, -1, 2, "", false},
        {{"--cache"}, 0, -1, -1, "", false},
        {{"--cache=1"}, 0, -1, 1, "", false},
        {{"-d", "abc"}, 0, 0, -1, "", false},
        {{"-F"}, 0, -1, -1, "", true},
        {{"--foreground", "-c0"}, 0, -1, 0, "", true},
        {{"stray", "-F"}, 0, -1, -1, "", true},
        {{"-d"}, -1, -1, -1, "", false},
        {{"-h"}, 1, -1, -1, "", false},
        {{"--help"}, 1, -1, -1, "", false},
        {{"-F", "--help", "-x"}, 1, -1, -1, "", true},
        {{"-x"}, -1, -1, -1, "", false},
    };
    for (const CmdCase& c : cases) {
        std::string label;
        for (const char* a : c.args) label += std::string(a) + " ";
        // Without this, a case with -F would leave the flag set for the next one.
        kxcp_set_foreground(false);
        KXCPCommandLine cmd;
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse(c.args, cmd), c.result) << label;
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.result != 0)
            EXPECT_NE(err.find(kxcp_usage()), std::string::npos) << label;
        else
            EXPECT_TRUE(err.empty()) << label << err;
        // Set even when parsing fails, so it is checked before the failed cases are skipped.
        EXPECT_EQ(cmd.programName, "qorhbd-path") << label;
        if (c.result != 0)
            continue;
        EXPECT_EQ(cmd.debugLevel, c.debugLevel) << label;
        EXPECT_EQ(cmd.cacheLevel, c.cacheLevel) << label;
        EXPECT_EQ(cmd.configPath, c.configPath) << label;
        EXPECT_EQ(kxcp_foreground(), c.foreground) << label;
    }
    kxcp_set_foreground(false);
}

// A daemon reads its file after it has changed to "/", and again on each
// reload: a relative path is taken against the directory of the start.
TEST(DaemonCmdLine, RelativeConfigPathIsMadeAbsolute) {
    char* cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    // In the root directory the prefix is empty, or the expected path would start with two
    // slashes.
    const std::string here = std::string(cwd) == "/" ? "" : cwd;
    std::free(cwd);
    // Paths are joined but not normalised, so "../x.conf" keeps its dots.
    const std::pair<const char*, std::string> cases[] = {
        {"conf/qorhb.conf", here + "/conf/qorhb.conf"},
        {"../x.conf", here + "/../x.conf"},
        {"/abs/y.conf", "/abs/y.conf"},
    };
    for (const auto& [given, expected] : cases) {
        KXCPCommandLine cmd;
        ASSERT_EQ(parse({"-f", given}, cmd), 0) << given;
        EXPECT_EQ(cmd.configPath, expected) << given;
    }
}

TEST(DaemonCmdLine, UsageNamesTheProgram) {
    // With position 0, rfind can match only at the start, so this checks how the text begins.
    EXPECT_EQ(kxcp_usage().rfind("qorhbd [<options>]\n\t-f,--config <file>", 0), 0u);
    EXPECT_NE(kxcp_usage().find("\t-h,--help\tthis help\n"), std::string::npos);
}

}  // namespace
