// Checking a configuration file against the settings the daemon reads, and
// how a changed setting takes effect on reload.
//
// Every section and setting that some part of the daemon reads is in one
// table (KXCPConfigurationCheck.cpp), with the kind of value it takes and
// how a change of it takes effect on reload (reload_effect). The check
// walks the document with it and finds two sorts of mistakes:
//   - an element that is no setting (most likely mistyped: "loging" for
//     "logging", "max_instance" for "max_instances"): it would be ignored
//     without a word, so it is named as unknown; the daemon lives with it;
//   - a value the daemon cannot use ("30s" where a whole number of seconds
//     is read, a pool's queue of -5, a log-on method that does not exist):
//     the configuration is refused with the reason, at start and on reload,
//     instead of each reader taking what it can of it (the leading digits,
//     a default) in every process that reads it.
// Sections whose elements are names chosen by the operator (xsl, defines,
// the watcher's transformers) are open: any element is taken. In "paths"
// any alias is taken too, but a name one or two letters away from a
// directory the daemon reads ("loacl-data") is named.
//
// A whole number too large for its reader ("99999999999") is told as
// such, with the largest value.
//
// A new section or setting goes into the table with its reader; a unit test
// scans the sources for the configuration paths they read and fails for
// one the table does not know.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace KXL {
class KXLMessage;
}

// Appends one text per unknown element to found: its path and that it is
// ignored. Nothing is appended for a message without an XML tree.
void find_unknown_settings(KXL::KXLMessage& message, std::vector<std::string>& found);

// Appends one text per value the daemon cannot use to found, naming the
// setting, the value and what it must be.
void find_unusable_values(KXL::KXLMessage& message, std::vector<std::string>& found);

// Whether the table knows the element at path ("i18n/locale", no leading
// "/"): every step of it is a known section or setting, or lies in an open
// section.
bool is_known_setting(std::string_view path);

// How a change of a setting takes effect on reload, as bits:
namespace reload_effect_bits {
// read by the daemon's own process when it is used (the director's
// bounds, the log levels and profiling switch in that process): making
// the configuration current is all
constexpr unsigned Here = 1;
// the listener moves to the new socket path
constexpr unsigned Listener = 2;
// the log channels move to the new directory
constexpr unsigned Logs = 4;
// held by every pooled worker from the moment it is forked: in effect
// once every worker is renewed
constexpr unsigned Workers = 8;
// read once at start (the service name, the agent connection, the shared
// store's files, the event watcher)
constexpr unsigned NextStart = 16;
}  // namespace reload_effect_bits

// The effect bits of the setting at path (repeated elements numbered as
// "access/auth[2]/type"); 0 for an element the table does not know, which
// no reader takes.
unsigned reload_effect(std::string_view path);

// What a whole number too large for its reader is told: "above 2147483647,
// the largest".
std::string too_large();

// Whether name is a directory of "paths" that the daemon itself reads.
bool is_named_directory(std::string_view name);

// The log-on method types "access/auth/type" may name.
const std::vector<std::string>& known_auth_types();
