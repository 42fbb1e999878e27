// Making a reloaded configuration current in the running daemon: SIGHUP
// and the director's "configuration" command.
//
// The new document is compared with the running one (plan_reload,
// application/KXCPConfigurationReload.h) and each changed setting takes
// effect its way: the configuration becomes current (levels, bounds read
// when used), the framework's level is set, the logs move to a new
// directory, the listener moves to a new socket, the pools renew their
// workers; what only a start can change is named. One record tells what
// was applied and what waits for the next start.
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
