// What a reload (SIGHUP, the director's "configuration" command) must do
// for the settings that changed.
//
// The running and the new document are compared setting by setting (each
// element without element children is one setting, named by its path;
// repeated elements are numbered: "access/auth[2]/type"). Each changed
// setting takes effect the way the table of settings says
// (reload_effect, KXCPConfigurationCheck.h; docs/configuration.md lists
// it):
//   - in the daemon's process once the configuration is current (the
//     director's bounds of new links, the shutdown grace): applied at once;
//   - listener: applied once the listener has moved to the new socket;
//   - workers: held by every pooled worker from its fork on (the log
//     levels and the profiling switch, the request bounds, stylesheets,
//     log-on methods, pool time-outs, named directories...): the pools
//     renew their workers, each once it is idle, and the setting is
//     applied once no worker of the old configuration is left; the log
//     directory moves in the daemon's process first;
//   - next start: the service name, the agent connection, the shared
//     store's files and preload, the event watcher: named in one record as
//     taking effect at the next start.
// An element the table does not know is read by nobody: its change is
// not named.
#pragma once

#include <string>
#include <vector>

namespace KXL {
class KXLMessage;
}

struct ReloadPlan {
    bool listener = false;  // the listener's socket changed
    bool logs = false;      // the log directory changed
    // Changed settings, each sorted, a path once: in effect at once (in
    // the daemon's process, which alone reads them), in effect once the
    // pooled workers are renewed, waiting for the next start.
    std::vector<std::string> applied;
    std::vector<std::string> renew;
    std::vector<std::string> nextStart;
    // Settings that could not be applied (a listener or log directory
    // that cannot move); tried again at the next reload.
    std::vector<std::string> failed;

    bool changed() const {
        return !applied.empty() || !renew.empty() || !nextStart.empty() || !failed.empty();
    }
};

// The plan for replacing running by fresh. storeOpen: the shared document
// store runs (a cache level raised from 0 needs a start).
ReloadPlan plan_reload(KXL::KXLMessage* running, KXL::KXLMessage& fresh, bool storeOpen);

// Adds path to the plan as changed (once), with its effect from the table
// of settings: a move that failed at an earlier reload is tried again.
void add_to_plan(const std::string& path, bool storeOpen, ReloadPlan& plan);
// Takes path out of the applied and renewed settings and names it as not
// applied.
void mark_failed(const std::string& path, ReloadPlan& plan);

// The record of a reload: what was applied, what the pooled workers are
// renewed for, what could not be applied and what waits for the next
// start ("" when nothing changed).
std::string describe_reload(const ReloadPlan& plan, const std::string& path);
// The record once every pooled worker holds the settings of a reload.
std::string describe_renewed(const std::vector<std::string>& settings, const std::string& path);
