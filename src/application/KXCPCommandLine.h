// The daemon's command line.
//
//   -f, --config <file>   configuration file (a relative path is made
//                         absolute against the current directory)
//   -d <level>, --debug[=<level>]   debug level (--debug alone: 1)
//   -c <level>, --cache[=<level>]   cache level (--cache alone: not set)
//   -F, --foreground      stay in the foreground
//
// Any other option, -h and --help included, prints the usage to standard
// error and fails. Levels are read as decimal integers; text that is not a
// number counts as 0.
#pragma once

#include <string>

struct KXCPCommandLine {
    int debugLevel = -1;
    int cacheLevel = -1;
    std::string programName;
    std::string configPath;
};

// The usage text printed for -h and for an unknown option.
std::string kxcp_usage();

// Fills cmd from argv (and sets the process-wide foreground flag for -F).
// 0; 1 after -h or --help printed the usage; -1 after an unknown option or
// a missing argument printed it.
int parseCmdLineArgs(int argc, char* const argv[], KXCPCommandLine& cmd);

// The foreground flag set by -F.
bool kxcp_foreground();
void kxcp_set_foreground(bool on);
