// The table of known settings and the walk over a configuration document
// (see KXCPConfigurationCheck.h).
//
// Each entry names an element by its path below the root element (the
// root's own name does not matter); a "*" step matches any one element
// name, and a step with a "*" inside is a pattern (fnmatch). The first
// entry that matches a path decides. The kind tells what the element holds:
// a closed section (every child must have an entry), a section that also
// takes elements of the operator's own choosing, an open section (not
// looked into), or a value of some kind, which is checked.
#include "application/KXCPConfigurationCheck.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>

#include "KXAXML/KXAXML.h"
#include "KXAXML/XmlTree.h"

namespace {

enum class Kind {
    section,      // closed: each child has an entry
    loose,        // children of the operator's choosing besides the known ones
    open,         // anything below, not looked into
    text,         // a value read as it is
    positive,     // a whole number above 0
    count,        // a whole number from 0
    instances,    // a whole number above 0, or "auto"
    boolean,      // "true" or "false"
    auth_type,    // one of known_auth_types()
    directories,  // the named directories (paths)
    checked,      // read and judged by KXCPConfiguration::parse itself
};

using namespace reload_effect_bits;

struct Entry {
    std::string_view path;
    Kind kind;
    unsigned effect;  // on reload: reload_effect_bits
};

// Keep one entry per line, grouped by section: new settings are added with
// their readers. The third column is how a change takes effect on reload
// (KXCPConfigurationCheck.h): in the daemon's process when it is next read
// (Here), by moving the listener or the logs, in every pooled worker once
// the workers are renewed (Workers), or at the next start.
const Entry kSettings[] = {
    {"director", Kind::section, Here},
    {"director/service-name", Kind::checked, NextStart},
    {"director/listener", Kind::section, Listener},
    {"director/listener/socket", Kind::checked, Listener},
    {"director/input-buffer-limit", Kind::checked, Here},
    {"director/shutdown-grace", Kind::checked, Here},
    {"director/input-timeout", Kind::checked, Here},
    {"limits", Kind::section, Workers},
    {"limits/request-items", Kind::positive, Workers},
    {"limits/request-bytes", Kind::positive, Workers},
    {"limits/data-part-bytes", Kind::positive, Workers},
    {"cache", Kind::section, NextStart},
    {"cache/level", Kind::checked, Here | Workers},
    {"cache/preload", Kind::text, NextStart},
    {"profile", Kind::section, Here | Workers},
    {"profile/time", Kind::checked, Here | Workers},
    {"paths", Kind::directories, Workers},
    {"paths/ipc", Kind::text, NextStart},
    {"logging", Kind::section, Here | Workers},
    {"logging/level", Kind::checked, Here | Workers},
    // the framework's level is shared by every process (KXLProcess.h)
    {"logging/agent_level", Kind::checked, Here},
    {"logging/path", Kind::text, Logs | Workers},
    {"connection", Kind::section, NextStart},
    {"connection/local", Kind::section, NextStart},
    {"connection/local/socket", Kind::checked, NextStart},
    {"connection/local/timeout", Kind::checked, NextStart},
    {"connection/remote", Kind::section, NextStart},
    {"connection/remote/protocol", Kind::checked, NextStart},
    {"connection/remote/address", Kind::checked, NextStart},
    {"connection/remote/port", Kind::checked, NextStart},
    {"connection/remote/user", Kind::text, NextStart},
    {"connection/remote/password", Kind::text, NextStart},
    {"connection/remote/key_file", Kind::text, NextStart},
    {"connection/remote/ca_file", Kind::text, NextStart},
    {"connection/remote/timeout", Kind::checked, NextStart},
    {"operators", Kind::loose, Workers},
    {"operators/*", Kind::section, Workers},
    {"operators/*/max_instances", Kind::instances, Workers},
    {"operators/*/queue_length", Kind::count, Workers},
    {"operators/*/start_instances", Kind::count, Workers},
    {"operators/*/timeout", Kind::count, Workers},
    {"operators/*/*_timeout*", Kind::positive, Workers},
    {"operators/*/timeout_*", Kind::positive, Workers},
    {"xsl", Kind::open, Workers},
    {"access", Kind::section, Workers},
    {"access/auth", Kind::loose, Workers},
    {"access/auth/type", Kind::auth_type, Workers},
    {"access/demo-mode", Kind::open, Workers},
    {"access/enable_session_key_check", Kind::boolean, Workers},
    {"defines", Kind::open, Workers},
    {"watcher", Kind::section, NextStart},
    {"watcher/transformers", Kind::open, NextStart},
    {"watcher/period", Kind::positive, NextStart},
    {"watcher/queue_limit", Kind::positive, NextStart},
    {"xslext", Kind::section, Workers},
    {"xslext/http-document", Kind::section, Workers},
    {"xslext/http-document/allow", Kind::text, Workers},
    {"xslext/http-document/max-body", Kind::positive, Workers},
    {"xslext/http-document/timeout", Kind::positive, Workers},
    {"xslext/regex-max-pattern", Kind::positive, Workers},
    {"xslext/regex-max-text", Kind::positive, Workers},
    {"upload", Kind::section, Workers},
    {"upload/min_chunk", Kind::positive, Workers},
    {"upload/max_chunk", Kind::positive, Workers},
    {"i18n", Kind::section, Workers},
    {"i18n/locale", Kind::text, Workers},
};

// The directories of "paths" that the daemon reads by name.
const std::string_view kDirectories[] = {"xsl", "etc",   "local-data", "text-domain-prefix",
                                         "ipc", "upload"};

bool step_matches(std::string_view pattern, std::string_view name) {
    if (pattern == "*")
        return true;
    if (pattern.find('*') == std::string_view::npos)
        return pattern == name;
    return fnmatch(std::string(pattern).c_str(), std::string(name).c_str(), 0) == 0;
}

// Whether the entry's path matches path step by step.
bool path_matches(std::string_view pattern, std::string_view path) {
    while (true) {
        const std::size_t p = pattern.find('/');
        const std::size_t s = path.find('/');
        if ((p == std::string_view::npos) != (s == std::string_view::npos))
            return false;
        if (!step_matches(pattern.substr(0, p), path.substr(0, s)))
            return false;
        if (p == std::string_view::npos)
            return true;
        pattern.remove_prefix(p + 1);
        path.remove_prefix(s + 1);
    }
}

const Entry* entry_at(std::string_view path) {
    for (const Entry& entry : kSettings)
        if (path_matches(entry.path, path))
            return &entry;
    return nullptr;
}

// What a text holds where a whole number goes.
enum class Whole { no, yes, too_large };

// A whole decimal number (a leading "+" or "-" allowed, nothing else) that
// the readers can hold (an int); digits beyond it are too_large, so that
// the message can say what the largest is rather than that no number
// was given.
Whole whole_number(const std::string& text, long long& value) {
    const char* first = text.data();
    const char* last = first + text.size();
    if (first != last && *first == '+')
        ++first;
    const auto [end, error] = std::from_chars(first, last, value);
    if (first == last || end != last)
        return Whole::no;
    const bool negative = *first == '-';
    if (error == std::errc::result_out_of_range)
        return negative ? Whole::no : Whole::too_large;
    if (error != std::errc())
        return Whole::no;
    if (value > INT32_MAX)
        return Whole::too_large;
    return value < INT32_MIN ? Whole::no : Whole::yes;
}

std::string lowercase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// What is wrong with a value of the kind, or "" when it is usable.
std::string value_mistake(Kind kind, const std::string& text) {
    long long number = 0;
    const bool numeric = kind == Kind::positive || kind == Kind::count ||
                         (kind == Kind::instances && text != "auto");
    const Whole whole = numeric ? whole_number(text, number) : Whole::no;
    if (whole == Whole::too_large)
        return too_large() + ".";
    switch (kind) {
        case Kind::positive:
            return whole == Whole::yes && number > 0 ? "" : "not a whole number above 0.";
        case Kind::count:
            return whole == Whole::yes && number >= 0 ? "" : "not a whole number from 0.";
        case Kind::instances:
            if (text == "auto" || (whole == Whole::yes && number > 0))
                return "";
            return "neither a whole number above 0 nor 'auto'.";
        case Kind::boolean:
            return text == "true" || text == "false" ? "" : "neither 'true' nor 'false'.";
        case Kind::auth_type: {
            const auto& types = known_auth_types();
            if (std::find(types.begin(), types.end(), lowercase(text)) != types.end())
                return "";
            std::string names;
            for (const std::string& type : types) names += (names.empty() ? "" : ", ") + type;
            return "no log-on method (one of " + names + ").";
        }
        default:
            return "";
    }
}

// Edit distance of two short names, stopping early above limit.
std::size_t distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The named directory a name of "paths" most likely misspells, or "".
std::string_view misspelt_directory(std::string_view name) {
    if (is_named_directory(name))
        return {};
    for (std::string_view known : kDirectories)
        if (known.size() > 3 && distance(name, known) <= 2)
            return known;
    return {};
}

struct Walk {
    std::vector<std::string>* unknown = nullptr;
    std::vector<std::string>* unusable = nullptr;
};

std::string child_path(const std::string& parent, std::string_view name) {
    return parent.empty() ? std::string(name) : parent + "/" + std::string(name);
}

void check_directories(xmlNode* parent, const Walk& walk) {
    if (walk.unknown == nullptr)
        return;
    for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        const std::string_view name = from_xml(child->name);
        const std::string_view meant = misspelt_directory(name);
        if (!meant.empty())
            walk.unknown->push_back("unknown configuration element /paths/" + std::string(name) +
                                    ": no directory the daemon reads (did you mean " +
                                    std::string(meant) + "?); it is only an alias.");
    }
}

void check_children(xmlNode* parent, const std::string& path, Kind kind, const Walk& walk) {
    for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        const std::string here = child_path(path, from_xml(child->name));
        const Entry* entry = entry_at(here);
        if (entry == nullptr) {
            if (kind == Kind::section && walk.unknown != nullptr)
                walk.unknown->push_back("unknown configuration element /" + here +
                                        ": it is no setting and is ignored.");
            continue;
        }
        switch (entry->kind) {
            case Kind::section:
            case Kind::loose:
                // A log-on method that is switched off is not read.
                if (here == "access/auth" && child_element(child, "disabled") != nullptr)
                    continue;
                check_children(child, here, entry->kind, walk);
                break;
            case Kind::directories:
                check_directories(child, walk);
                break;
            case Kind::open:
            case Kind::text:
            case Kind::checked:
                break;
            default:
                if (walk.unusable == nullptr)
                    break;
                const std::string text = node_text(child);
                const std::string why = value_mistake(entry->kind, text);
                if (!why.empty())
                    walk.unusable->push_back("configuration value of " + here + " is '" + text +
                                             "': " + why);
                break;
        }
    }
}

void walk_document(KXL::KXLMessage& message, const Walk& walk) {
    auto* xml = dynamic_cast<KXAXML*>(&message);
    xmlDocPtr doc = xml != nullptr ? xml->getDoc() : nullptr;
    xmlNode* root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root != nullptr)
        check_children(root, "", Kind::section, walk);
}

}  // namespace

void find_unknown_settings(KXL::KXLMessage& message, std::vector<std::string>& found) {
    Walk walk;
    walk.unknown = &found;
    walk_document(message, walk);
}

void find_unusable_values(KXL::KXLMessage& message, std::vector<std::string>& found) {
    Walk walk;
    walk.unusable = &found;
    walk_document(message, walk);
}

bool is_known_setting(std::string_view path) {
    std::string prefix;
    Kind parent = Kind::section;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        prefix = child_path(prefix, path.substr(0, slash));
        const Entry* entry = entry_at(prefix);
        if (entry == nullptr)
            return parent != Kind::section;
        if (entry->kind != Kind::section && entry->kind != Kind::loose)
            return true;  // a value or an open section: what lies below is its reader's
        parent = entry->kind;
        if (slash == std::string_view::npos)
            return true;
        path.remove_prefix(slash + 1);
    }
    return true;
}

unsigned reload_effect(std::string_view path) {
    // Repeated elements are numbered ("access/auth[2]/type"): the table
    // names them without the number.
    std::string plain;
    plain.reserve(path.size());
    bool numbering = false;
    for (const char c : path) {
        if (c == '[')
            numbering = true;
        else if (c == ']')
            numbering = false;
        else if (!numbering)
            plain += c;
    }
    if (!is_known_setting(plain))
        return 0;  // ignored by every reader
    // The most specific entry decides: "paths/ipc" before "paths".
    std::string_view rest = plain;
    while (!rest.empty()) {
        if (const Entry* entry = entry_at(rest))
            return entry->effect;
        const std::size_t slash = rest.rfind('/');
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
    }
    return 0;
}

std::string too_large() {
    return "above " + std::to_string(INT32_MAX) + ", the largest";
}

bool is_named_directory(std::string_view name) {
    return std::find(std::begin(kDirectories), std::end(kDirectories), name) !=
           std::end(kDirectories);
}

const std::vector<std::string>& known_auth_types() {
    static const std::vector<std::string> types = {"none",
                                                   "tuvikadmin",
                                                   "clusteruser",
                                                   "restorepassword",
                                                   "restoreauthmpassword",
                                                   "registration",
                                                   "veuser",
                                                   "vmuser",
                                                   "sso"};
    return types;
}
