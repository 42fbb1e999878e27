// Applying a reloaded configuration (see KXCPReload.h).
#include "server/KXCPReload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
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

struct Channel {
    vLog* log;
    const char* name;
};

const Channel kChannels[] = {
    {&mainLog, "zaded"}, {&agentLog, "agent"}, {&transformationLog, "transformation"}};

// Whether every channel writes in directory.
bool logs_in(const std::string& directory) {
    for (const Channel& channel : kChannels)
        if (channel.log->directory() != directory)
            return false;
    return true;
}

// Whether the day's file of each channel can be opened in directory, tried
// by opening (creating) it as the channel will: a file of one of them that
// cannot be written (another owner's, a directory in its place) is found
// before any channel leaves. *failed: the path that could not be opened.
bool files_open_in(const std::string& directory, std::string* failed) {
    for (const Channel& channel : kChannels) {
        const std::string current = channel.log->filePath();
        const std::size_t slash = current.rfind('/');
        if (current.empty() || slash == std::string::npos)
            continue;  // not open: its open below tells
        const std::string path = directory + current.substr(slash);
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0) {
            *failed = path;
            return false;
        }
        ::close(fd);
    }
    return true;
}

// Puts each channel back into the directory it wrote before a move that
// could not be completed.
void move_back(const std::vector<std::string>& before) {
    for (std::size_t i = 0; i < std::size(kChannels); ++i)
        if (kChannels[i].log->directory() != before[i] && !before[i].empty())
            kChannels[i].log->open(before[i], kChannels[i].name);
}

// Moves the three channels (and standard error, which is the main log's
// file once the daemon has started) into directory, all or none. False
// (logged) when the directory cannot take every one of them: they all stay
// where they are, and the move is tried again at the next reload.
bool move_logs(const std::string& directory) {
    std::string failed = directory;
    if (!writable_directory(directory) || !files_open_in(directory, &failed)) {
        KXCP_ERROR() << "the logs cannot move to " << directory << ": " << failed
                     << ": %m; they stay in " << mainLog.directory() << "." << std::endl;
        return false;
    }
    KXCP_LOG(1, mainLog) << "the logs move to " << directory << "." << std::endl;
    const bool stderrInLog = (mainLog.flags() & vLog::kStderr) == 0;
    std::vector<std::string> before;
    for (const Channel& channel : kChannels) before.push_back(channel.log->directory());
    for (const Channel& channel : kChannels) {
        if (channel.log->open(directory, channel.name) != 0) {
            move_back(before);
            KXCP_ERROR() << "the logs cannot move to " << directory << "; they stay in "
                         << mainLog.directory() << "." << std::endl;
            return false;
        }
    }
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
    if (!parsed.logPath().empty() && !mainLog.directory().empty() && !logs_in(parsed.logPath()))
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
    // A level that could not be read keeps the one in force (its warning
    // says so), and a negative log level leaves the levels as they are:
    // nothing of them is applied, no worker renewed for them.
    KXCPConfiguration effective = parsed;
    if (running)
        effective.keepUnreadFrom(*running);
    for (const std::string& setting : parsed.unreadSettings()) {
        std::erase(plan.renew, setting);
        std::erase(plan.applied, setting);
    }
    if (parsed.logLevel() < 0)
        std::erase(plan.renew, std::string("logging/level"));

    app->applyConfiguration(effective);
    // The framework's level is one value for every process (KXLProcess.h):
    // set here, the workers follow it at once.
    KXL::debug_level = effective.agentLogLevel();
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
