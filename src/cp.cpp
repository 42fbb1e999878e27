// qorhbd: the daemon's entry point.
//
// Makes the framework's binary protocol the default message format, parses
// the command line and starts the daemon (KXCPDaemon.h); the result of the
// start is not examined: main logs that the program finished and returns 0.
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
    if (parseCmdLineArgs(argc, argv, cmd) != 0)
        KXCP_ERROR() << "parseCmdLineArgs has failed."
                     << " error is '%m'." << std::endl;
    else
        startWorkerThread(cmd);
    KXCP_LOG(1, mainLog) << argv[0] << " finished." << std::endl;
    return 0;
}
