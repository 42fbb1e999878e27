// Checking a configuration file against the settings the daemon reads.
//
// Every section and setting that some part of the daemon reads is in one
// table (KXCPConfigurationCheck.cpp), with the kind of value it takes. The
// check walks the document with it and finds two sorts of mistakes:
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

// Whether name is a directory of "paths" that the daemon itself reads.
bool is_named_directory(std::string_view name);

// The log-on method types "access/auth/type" may name.
const std::vector<std::string>& known_auth_types();
