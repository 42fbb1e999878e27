// qorhbd: the daemon's entry point.
//
// Makes the framework's binary protocol the default message format, parses
// the command line and starts the daemon (KXCPDaemon.h). A command line it
// cannot take (an unknown option, a missing argument) and a start that fails
// in the foreground end with exit code 1, so a script or supervisor sees the
// failure; -h and --help print the usage and end with 0. A daemonised parent
// exits from doParent with the child's status.
#include <typeinfo>

#include "application/KXCPCommandLine.h"
#include "server/KXCPDaemon.h"
#include "KXLCore/KXLProcess.h"
#include "KXAXML/KXLBinary.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLCore/vLog.h"

int main(int argc, char* argv[]) {
    KXL::KXLMsgFactory::setDefaultProtocol(typeid(KXL::KXLBinary));
    KXCPCommandLine cmd;
    KXL::set_original_argv0(argv[0]);
    int rc = parseCmdLineArgs(argc, argv, cmd);
    if (rc < 0) {
        KXCP_FAILED("parseCmdLineArgs");
    } else if (rc == 0) {
        rc = startWorkerThread(cmd);
    } else {
        rc = 0;  // the usage asked for
    }
    KXCP_LOG(1, mainLog) << argv[0] << " finished." << std::endl;
    return rc == 0 ? 0 : 1;
}
