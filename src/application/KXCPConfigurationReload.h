// What a reload (SIGHUP, the director's "configuration" command) must do
// for the settings that changed.
//
// The running and the new document are compared setting by setting (each
// element without element children is one setting, named by its path;
// repeated elements are numbered: "access/auth[2]/type"). Each changed
// setting has one way of taking effect, decided by the table in the .cpp
// (docs/configuration.md lists it):
//   - live: read when used (log levels, profiling, the input bounds of new
//     links, the shutdown grace); making the configuration current is all;
//   - listener: the listener moves to the new socket path;
//   - logs: the log channels reopen in the new directory;
//   - workers: read by pooled workers when they start (the request bounds,
//     stylesheets, log-on methods, pool time-outs, named directories...):
//     a worker is a forked process that holds the configuration it was
//     forked with, so every pool renews its workers, each once it is idle;
//   - next start: the service name, the agent connection, the shared
//     store's files and preload, the event watcher: named in one record as
//     taking effect at the next start.
#pragma once

#include <string>
#include <vector>

namespace KXL {
class KXLMessage;
}

struct ReloadPlan {
    bool listener = false;
    bool logs = false;
    bool workers = false;
    // Changed settings that are applied now, and those that wait for the
    // next start; each sorted, a path once.
    std::vector<std::string> applied;
    std::vector<std::string> nextStart;

    bool changed() const { return !applied.empty() || !nextStart.empty(); }
};

// The plan for replacing running by fresh. storeOpen: the shared document
// store runs (a cache level raised from 0 needs a start).
ReloadPlan plan_reload(KXL::KXLMessage* running, KXL::KXLMessage& fresh, bool storeOpen);

// The record of a reload: what was applied, and what waits for the next
// start ("" when nothing changed).
std::string describe_reload(const ReloadPlan& plan, const std::string& path);
