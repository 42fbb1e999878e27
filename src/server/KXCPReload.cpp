// Applying a reloaded configuration (see KXCPReload.h).
#include "server/KXCPReload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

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

// The settings waiting for the pooled workers' renewal, for the record
// written once every worker holds them. A reload while they wait takes
// them over: its renewal completes theirs.
struct PendingRenewal {
    unsigned generation = 0;
    std::vector<std::string> settings;
    std::string source;
};

PendingRenewal& pending_renewal() {
    static PendingRenewal pending;
    return pending;
}

void renewal_done(unsigned generation) {
    PendingRenewal& pending = pending_renewal();
    if (generation != pending.generation || pending.settings.empty())
        return;
    KXCP_LOG(1, mainLog) << describe_renewed(pending.settings, pending.source) << std::endl;
    pending.settings.clear();
}

// A move of an earlier reload that failed is tried again: what counts is
// where the logs and the listener are, not what the running file says.
void add_unfinished_moves(KXCPDirectorPrototype& director, const KXCPConfiguration& parsed,
                          ReloadPlan& plan) {
    if (!parsed.logPath().empty() && parsed.logPath() != mainLog.directory() &&
        !mainLog.directory().empty())
        add_to_plan("logging/path", true, plan);
    const std::string listener = director.listenerPath();
    if (!listener.empty() && listener != parsed.listenerSocket())
        add_to_plan("director/listener/socket", true, plan);
}

}  // namespace

void apply_reloaded_configuration(KXCPDirectorPrototype& director, const KXCPConfiguration& parsed,
                                  KXL::KXLMessage& message, const std::string& source,
                                  bool directorHasIt) {
    KXCPApplicationPrototype* app = KXCPApplicationPrototype::instance();
    const boost::shared_ptr<KXCPConfiguration> running = app->configuration();
    ReloadPlan plan =
        plan_reload(running ? running->message().get() : nullptr, message, cache_is_open());
    add_unfinished_moves(director, parsed, plan);
    // A negative log level leaves the levels as they are (its warning
    // says so): nothing of it is applied.
    if (parsed.logLevel() < 0)
        std::erase(plan.renew, std::string("logging/level"));

    app->applyConfiguration(parsed);
    KXL::debug_level = parsed.agentLogLevel();
    // The logs move before the workers are renewed: fresh workers write
    // where the daemon's process does.
    if (plan.logs && (parsed.logPath().empty() || !move_logs(parsed.logPath())))
        mark_failed("logging/path", plan);
    parsed.logWarnings();
    if (!directorHasIt) {
        director.setConfiguration(&message);
        director.reconfigure();
    }
    if (plan.listener && director.moveListener(parsed.listenerSocket()) != 0)
        mark_failed("director/listener/socket", plan);

    const std::string record = describe_reload(plan, source);
    if (record.empty())
        KXCP_LOG(1, mainLog) << "configuration reloaded from " << source << ": nothing changed."
                             << std::endl;
    else
        KXCP_LOG(plan.nextStart.empty() && plan.failed.empty() ? 1 : -1, mainLog)
            << record << std::endl;
    if (plan.renew.empty())
        return;

    PendingRenewal& pending = pending_renewal();
    for (const std::string& path : pending.settings)
        if (std::find(plan.renew.begin(), plan.renew.end(), path) == plan.renew.end())
            plan.renew.push_back(path);
    std::sort(plan.renew.begin(), plan.renew.end());
    pending.settings = plan.renew;
    pending.source = source;
    const unsigned generation = ++pending.generation;
    director.renewWorkers([generation] { renewal_done(generation); });
}
