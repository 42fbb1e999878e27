// The program's log channels.  They are constant-initialised (constinit), so
// they exist before any static initialiser of another unit writes a record.
// The application object opens them under the names "zaded", "agent" and
// "transformation" once the configuration is read.
#include "KXLCore/vLog.h"

// clang 14 with libstdc++ cannot evaluate std::string's constructor at
// compile time; there the channels are initialised dynamically (the fuzz
// build only).
#if defined(__clang__) && __clang_major__ < 15
#define LOG_CONSTINIT
#else
#define LOG_CONSTINIT constinit
#endif

LOG_CONSTINIT vLog mainLog(10, true);
LOG_CONSTINIT vLog agentLog;
// Stylesheet input/output dumps and XSLT parameter traces.
LOG_CONSTINIT vLog transformationLog;
