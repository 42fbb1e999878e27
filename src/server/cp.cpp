// qorhbd: the daemon's entry point.
//
// Makes the framework's binary protocol the default message format, parses
// the command line and starts the daemon (KXCPDaemon.h). A start that fails
// in the foreground ends with exit code 1, so a supervisor sees the failure
// (the usage printed for -h or an unknown option is not a failed start);
// a daemonised parent exits from doParent with the child's status.
#include <typeinfo>

#include "KXCPCommandLine.h"
#include "KXCPDaemon.h"
#include "KXLCore/KXLProcess.h"
#include "KXLMessage/KXLBinary.h"
#include "KXLMessage/KXLMessage.h"
#include "vLog.h"

int main(int argc, char* argv[]) {
    KXL::KXLMsgFactory::setDefaultProtocol(typeid(KXL::KXLBinary));
    KXCPCommandLine cmd;
    KXL::set_original_argv0(argv[0]);
    int rc = 0;
    if (parseCmdLineArgs(argc, argv, cmd) != 0) {
        // -h and unknown options print the usage; that is not a failed start.
        KXCP_ERROR() << "parseCmdLineArgs has failed."
                     << " error is '%m'." << std::endl;
    } else {
        rc = startWorkerThread(cmd);
    }
    KXCP_LOG(1, mainLog) << argv[0] << " finished." << std::endl;
    return rc == 0 ? 0 : 1;
}
