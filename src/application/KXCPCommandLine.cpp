// Command-line parsing of the daemon (see KXCPCommandLine.h).
//
// getopt_long keeps its position in global state; parseCmdLineArgs resets it
// (optind = 0 re-initialises glibc's parser) so that it can run more than
// once in one process, which the tests do.
#include "application/KXCPCommandLine.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

bool g_foreground = false;

int to_level(const char* text) {
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

// The path made absolute against the current directory: a daemon changes
// to "/" before it reads the file, and a reload reads it again later.
std::string absolute_path(const std::string& path) {
    if (path.empty() || path[0] == '/')
        return path;
    const std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
    if (!cwd)
        return path;  // reading it then names the reason
    std::string absolute = cwd.get();
    if (absolute.back() != '/')
        absolute += '/';
    return absolute + path;
}

}  // namespace

std::string kxcp_usage() {
    return "qorhbd [<options>]\n"
           "\t-f,--config <file>\tread config from <file>\n"
           "\t-d,--debug <level>\tspecify debug level\n"
           "\t-c,--cache 0|1|2\tspecify cache level\n"
           "\t-F,--foreground\t\trun in foreground, do not demonize\n"
           "\t-h,--help\tthis help\n";
}

bool kxcp_foreground() {
    return g_foreground;
}

void kxcp_set_foreground(bool on) {
    g_foreground = on;
}

int parseCmdLineArgs(int argc, char* const argv[], KXCPCommandLine& cmd) {
    static const struct option long_options[] = {
        {"config", required_argument, nullptr, 'f'}, {"debug", optional_argument, nullptr, 'd'},
        {"cache", optional_argument, nullptr, 'c'},  {"foreground", no_argument, nullptr, 'F'},
        {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0},
    };
    if (argc > 0 && argv[0] != nullptr)
        cmd.programName = argv[0];
    optind = 0;
    while (optind < argc) {
        int index = 0;
        const int opt = getopt_long(argc, argv, "f:d:c:Fh", long_options, &index);
        if (opt == -1)
            break;
        switch (opt) {
            case 'f':
                cmd.configPath = absolute_path(optarg);
                break;
            case 'd':
                cmd.debugLevel = optarg != nullptr ? to_level(optarg) : 1;
                break;
            case 'c':
                if (optarg != nullptr)
                    cmd.cacheLevel = to_level(optarg);
                break;
            case 'F':
                g_foreground = true;
                break;
            case 'h':
                std::fputs(kxcp_usage().c_str(), stderr);
                return 1;
            default:
                std::fputs(kxcp_usage().c_str(), stderr);
                return -1;
        }
    }
    return 0;
}
