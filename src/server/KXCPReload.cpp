// Applying a reloaded configuration (see KXCPReload.h).
#include "server/KXCPReload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "application/KXCPApplication.h"
#include "application/KXCPConfiguration.h"
#include "application/KXCPConfigurationReload.h"
#include "server/KXCPCONDirector.h"
#include "transform/XDocCache.h"
#include "KXLCore/KXLProcess.h"
#include "KXLCore/vLog.h"

namespace {

// Whether the logs can be written in directory: checked before the
// channels leave the one they write, which they keep otherwise.
bool writable_directory(const std::string& directory) {
    struct stat st;
    if (stat(directory.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return access(directory.c_str(), W_OK | X_OK) == 0;
}

// Moves the three channels (and standard error, which is the main log's
// file once the daemon has started) into directory. False (logged) when
// the directory cannot take them: they stay where they are.
bool move_logs(const std::string& directory) {
    if (!writable_directory(directory)) {
        KXCP_ERROR() << "the logs cannot move to " << directory << ": %m; they stay in "
                     << mainLog.directory() << "." << std::endl;
        return false;
    }
    KXCP_LOG(1, mainLog) << "the logs move to " << directory << "." << std::endl;
    const bool stderrInLog = (mainLog.flags() & vLog::kStderr) == 0;
    if (mainLog.open(directory, "zaded") != 0 || agentLog.open(directory, "agent") != 0 ||
        transformationLog.open(directory, "transformation") != 0)
        return false;
    KXL::Logger::setLogFolder(directory);
    if (stderrInLog)
        mainLog.redirectStderr();
    return true;
}

}  // namespace

void apply_reloaded_configuration(KXCPDirectorPrototype& director, const KXCPConfiguration& parsed,
                                  KXL::KXLMessage& message, const std::string& source,
                                  bool directorHasIt) {
    KXCPApplicationPrototype* app = KXCPApplicationPrototype::instance();
    const boost::shared_ptr<KXCPConfiguration> running = app->configuration();
    const ReloadPlan plan =
        plan_reload(running ? running->message().get() : nullptr, message, cache_is_open());

    app->applyConfiguration(parsed);
    KXL::debug_level = parsed.agentLogLevel();
    if (plan.logs && !parsed.logPath().empty())
        move_logs(parsed.logPath());
    parsed.logWarnings();
    if (!directorHasIt) {
        director.setConfiguration(&message);
        director.reconfigure();
    }
    if (plan.listener)
        director.moveListener(parsed.listenerSocket());
    if (plan.workers)
        director.renewWorkers();

    const std::string record = describe_reload(plan, source);
    if (record.empty())
        KXCP_LOG(1, mainLog) << "configuration reloaded from " << source << ": nothing changed."
                             << std::endl;
    else
        KXCP_LOG(plan.nextStart.empty() ? 1 : -1, mainLog) << record << std::endl;
}
