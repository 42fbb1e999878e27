// Making a reloaded configuration current in the running daemon: SIGHUP
// and the director's "configuration" command.
//
// The new document is compared with the running one (plan_reload,
// application/KXCPConfigurationReload.h) and each changed setting takes
// effect its way: the configuration becomes current (levels, bounds read
// when used), the framework's level is set, the logs move to a new
// directory, the listener moves to a new socket, the pools renew their
// workers; what only a start can change is named. A move that fails is
// named as not applied, and tried again at the next reload (the plan adds
// the log directory and the listener socket whenever they are not where
// the configuration puts them).
//
// "Applied" means in effect in every process. One record tells what was
// applied at once, what the pooled workers are renewed for, what could not
// be applied and what waits for the next start; a second record, once no
// worker forked before the reload is left, tells that the settings the
// workers hold are applied. A reload that comes before that takes the
// waiting settings over into its own second record.
#pragma once

#include <string>

class KXCPConfiguration;
class KXCPDirectorPrototype;

namespace KXL {
class KXLMessage;
}

// parsed: the new configuration, read from message (its document);
// source: where it came from, for the record. directorHasIt: the director
// was given the document and reconfigured already (the configuration
// command does that first, to roll back when it fails).
void apply_reloaded_configuration(KXCPDirectorPrototype& director, const KXCPConfiguration& parsed,
                                  KXL::KXLMessage& message, const std::string& source,
                                  bool directorHasIt);
