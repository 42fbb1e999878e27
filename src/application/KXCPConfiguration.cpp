// Reading the configuration document into a KXCPConfiguration; see
// KXCPConfiguration.h for the file's form.
//
// Paths are walked with the message iterator: a leading "/" starts at the
// root element (its name does not matter), each step takes the first child
// element of that name.  A value that cannot be read counts as absent.
//
// Mistakes are never taken silently: a log or cache level that is not a
// whole number is refused and the level left as it was (a reload keeps the
// one in force), and a level outside its range keeps its effect, each with
// a warning naming the setting and the value; a value the daemon cannot work with (a port that is
// no port, a time limit that is no time, "30s" for a director number, a service name that is no
// file name, and every unusable value of the sections the check judges for the other readers, see
// KXCPConfigurationCheck.h) fails the parse with one error record each.
#include "application/KXCPConfiguration.h"

#include <charconv>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>

#include "KXAXML/KXAXMLIterator.h"
#include "application/KXCPConfigurationCheck.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLCore/vLog.h"

namespace {

// Pipe type of the program's own SSH pipe.
constexpr const char* kSshPipeType = "KXCPSSH";

// True when the iterator stands on an element (not on text, a comment, a
// CDATA section or a processing instruction).
bool on_element(const KXL::KXLMessageIterator& it) {
    if (const auto* xml = dynamic_cast<const KXAXMLIterator*>(&it)) {
        const xmlNodePtr node = xml->getCurrentNode();
        return node != nullptr && node->type == XML_ELEMENT_NODE;
    }
    const std::string name = it.getName();
    return name != "text" && name != "comment";
}

// The children of "/paths" as a table of named directories.  -1 when a
// child's value cannot be read.
int read_paths(const KXL::KXLMessageIterator& it, std::map<std::string, std::string>& paths) {
    if (it.seek("/paths") != 0 || it.seekChild() != 0)
        return 0;
    do {
        if (!on_element(it))
            continue;
        const std::string name = it.getName();
        std::string value;
        if (it.getValue(value, "") != 0) {
            KXCP_ERROR() << "fail to get path from config." << std::endl;
            return -1;
        }
        if (!name.empty() && !value.empty())
            paths[name] = value;
    } while (it.seekNext() == 0);
    return 0;
}

// The time limit of the agent link, "timeout" in seconds under the
// connection section the iterator stands on; absent: the default.  False
// when it is there but not a whole number above 0 (*bad: its text, and
// the largest value when it is too large).
bool read_timeout(const KXL::KXLMessageIterator& it, KXL::KXLConnectionInfo& peer,
                  std::string* bad) {
    std::string text;
    if (it.getValue(text, "timeout") != 0)
        return true;
    int seconds = 0;
    std::size_t used = 0;
    bool tooLarge = false;
    try {
        seconds = std::stoi(text, &used);
    } catch (const std::out_of_range&) {
        tooLarge = text.find('-') == std::string::npos;
        used = 0;
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || seconds <= 0) {
        *bad = text + "'";
        if (tooLarge)
            *bad += " (" + too_large() + ")";
        return false;
    }
    peer.setTimeout(seconds);
    return true;
}

// What a whole-number setting holds.
enum class Number { absent, read, bad, too_large };

// Reads the element name below the iterator's position as a whole decimal
// number (a sign allowed, nothing else around it); *text gets the text.
Number read_whole_number(const KXL::KXLMessageIterator& it, const std::string& name, int& value,
                         std::string* text) {
    if (it.getValue(*text, name) != 0)
        return Number::absent;
    const char* first = text->data();
    const char* last = first + text->size();
    if (first != last && *first == '+')
        ++first;
    int parsed = 0;
    const auto [end, error] = std::from_chars(first, last, parsed);
    if (end != last || first == last)
        return Number::bad;
    if (error == std::errc::result_out_of_range && *first != '-')
        return Number::too_large;
    if (error != std::errc())
        return Number::bad;
    value = parsed;
    return Number::read;
}

std::string bad_value(const std::string& setting, const std::string& text, const std::string& why) {
    return "configuration value of " + setting + " is '" + text + "': " + why;
}

// A positive number of the director section, when it is there: value is
// set and 0 returned, or -1 (logged) when it is not a whole number above 0
// ("30s" is not: a unit would otherwise be dropped without a word).
int read_director_number(KXL::KXLMessageIterator& it, const std::string& name, const char* unit,
                         int& value) {
    if (it.seek("/director/" + name) != 0)
        return 0;
    std::string text;
    int number = 0;
    const Number read = read_whole_number(it, "", number, &text);
    if (read == Number::too_large) {
        KXCP_ERROR() << bad_value("director/" + name, text, too_large() + ".") << std::endl;
        return -1;
    }
    if (read == Number::bad || number <= 0) {
        KXCP_ERROR() << bad_value("director/" + name, text,
                                  std::string("not a whole number of ") + unit + " above 0.")
                     << std::endl;
        return -1;
    }
    value = number;
    return 0;
}

// The service name names the pid file and the shared cache files
// ("/var/run/<name>.pid"): it must be one file name.
bool usable_service_name(const std::string& name) {
    if (name.find('/') == std::string::npos && name != "." && name != "..")
        return true;
    KXCP_ERROR() << bad_value("director/service-name", name,
                              "it names the pid file and the shared cache files, so it must be "
                              "one file name (no '/').")
                 << std::endl;
    return false;
}

// The lowest and highest log levels: 0 writes errors only, 7 everything. A
// negative level leaves the channels' levels as they are (as an absent one
// does).
constexpr int kLowestLevel = 0;
constexpr int kHighestLevel = 7;

// below: what a level under the lowest does.
void check_level(const std::string& setting, int level, const std::string& below,
                 std::vector<std::string>& warnings) {
    if (level > kHighestLevel)
        warnings.push_back(bad_value(setting, std::to_string(level),
                                     "above " + std::to_string(kHighestLevel) +
                                         ", the highest level: every record is written."));
    else if (level < kLowestLevel)
        warnings.push_back(bad_value(setting, std::to_string(level),
                                     "below " + std::to_string(kLowestLevel) + ": " + below));
}

// A level below the iterator's position into *out (left as it was when
// absent). A text that is no whole number ("abc", "2x") cannot be read: it
// is refused with a warning, *out is left as it was and the setting is
// added to unread, so that a reload keeps the level in force (the leading
// digits, or 0, would be a guess). True when a level was read.
bool read_level_setting(const KXL::KXLMessageIterator& it, const std::string& section,
                        const std::string& name, int* out, std::vector<std::string>& warnings,
                        std::vector<std::string>& unread) {
    std::string text;
    int value = 0;
    const std::string setting = section + "/" + name;
    switch (read_whole_number(it, name, value, &text)) {
        case Number::read:
            *out = value;
            return true;
        case Number::bad:
            warnings.push_back(
                bad_value(setting, text, "not a whole number; the level is left as it was."));
            unread.push_back(setting);
            return false;
        case Number::too_large:
            warnings.push_back(
                bad_value(setting, text, too_large() + "; the level is left as it was."));
            unread.push_back(setting);
            return false;
        case Number::absent:
            return false;
    }
    return false;
}

// The port of a TCP or TLS link: absent 0; false when it is given but no
// port number.
bool read_port(const KXL::KXLMessageIterator& it, int& port) {
    std::string text;
    int value = 0;
    switch (read_whole_number(it, "port", value, &text)) {
        case Number::absent:
            port = 0;
            return true;
        case Number::read:
            if (value >= 1 && value <= 65535) {
                port = value;
                return true;
            }
            break;
        case Number::bad:
        case Number::too_large:
            break;
    }
    KXCP_ERROR() << bad_value("connection/remote/port", text, "not a port number (1 to 65535).")
                 << std::endl;
    return false;
}

}  // namespace

void KXCPConfiguration::logWarnings() const {
    for (const std::string& warning : m_warnings) KXCP_ERROR() << warning << std::endl;
}

KXCPConfiguration::KXCPConfiguration() {
    m_connectionInfo.setAuthName(KXL::KXLAuthName(kDefaultAgentUser, ""));
}

int KXCPConfiguration::parse(KXL::KXLMessage& message, KXCPConfiguration& out) {
    const KXL::KXLIteratorPtr it(message.newIterator());
    if (!it) {
        KXCP_FAILED("_message.newIterator");
        return -1;
    }

    // Every value that cannot be used is told, one record each, before the
    // parse fails: the operator mends them all at once.
    bool failed = false;
    if (it->seek("/director") != 0) {
        KXCP_ERROR() << "Failed to get director data from config." << std::endl;
        failed = true;
    } else {
        std::string serviceName;
        if (it->getValue(serviceName, "service-name") != 0 || serviceName.empty()) {
            KXCP_ERROR() << "Failed to get director service name from config." << std::endl;
            failed = true;
        } else if (!usable_service_name(serviceName)) {
            failed = true;
        }
        std::string listenerSocket;
        if (it->seek("/director/listener") != 0 || it->getValue(listenerSocket, "socket") != 0 ||
            listenerSocket.empty()) {
            KXCP_ERROR() << "Failed to get director listener socket name from config." << std::endl;
            failed = true;
        }
        out.m_serviceName = serviceName;
        out.m_listenerSocket = listenerSocket;

        int limitMiB = 0;
        if (read_director_number(*it, "input-buffer-limit", "MiB", limitMiB) != 0)
            failed = true;
        if (limitMiB > 0)
            out.m_inputBufferLimit = static_cast<std::size_t>(limitMiB) << 20;
        if (read_director_number(*it, "shutdown-grace", "seconds", out.m_shutdownGrace) != 0)
            failed = true;
        if (read_director_number(*it, "input-timeout", "seconds", out.m_inputTimeout) != 0)
            failed = true;
    }

    std::vector<std::string> warnings;
    std::vector<std::string> unread;
    int cacheLevel = -1;
    if (it->seek("/cache") == 0) {
        read_level_setting(*it, "cache", "level", &cacheLevel, warnings, unread);
        if (cacheLevel < -1 || cacheLevel > 2)
            warnings.push_back(bad_value("cache/level", std::to_string(cacheLevel),
                                         "not 0, 1 or 2; nothing is cached in the shared store."));
    }

    bool profileTime = false;
    if (it->seek("/profile") == 0) {
        std::string time;
        if (it->getValue(time, "time") == 0) {
            profileTime = time == "true";
            if (!profileTime && time != "false")
                warnings.push_back(bad_value("profile/time", time,
                                             "neither 'true' nor 'false'; profiling stays off."));
        }
    }
    out.m_profileTime = profileTime;

    std::map<std::string, std::string> paths;
    if (read_paths(*it, paths) != 0)
        failed = true;

    if (parse_peer(message, out.m_connectionInfo) != 0)
        failed = true;

    // Values that other parts of the daemon read: refused here, once, rather
    // than taken as each reader can in every process that reads them.
    std::vector<std::string> unusable;
    find_unusable_values(message, unusable);
    for (const std::string& mistake : unusable) KXCP_ERROR() << mistake << std::endl;
    if (failed || !unusable.empty())
        return -1;

    KXL::KXLMessage* copy = message.copy(false);
    if (copy == nullptr)
        return -1;
    out.m_message.reset(copy, [](KXL::KXLMessage* m) { KXL::ifDestroy(m); });

    out.m_cacheLevel = cacheLevel;
    out.m_paths.swap(paths);

    if (it->seek("/logging") == 0) {
        if (read_level_setting(*it, "logging", "level", &out.m_logLevel, warnings, unread))
            check_level("logging/level", out.m_logLevel,
                        "the levels of the logs are left as they are.", warnings);
        if (read_level_setting(*it, "logging", "agent_level", &out.m_agentLogLevel, warnings,
                               unread))
            check_level("logging/agent_level", out.m_agentLogLevel,
                        "the framework traces nothing beyond errors.", warnings);
        std::string path;
        if (it->getValue(path, "path") == 0)
            out.m_logPath = path;
    }
    find_unknown_settings(message, warnings);
    out.m_warnings.swap(warnings);
    out.m_unread.swap(unread);
    return 0;
}

void KXCPConfiguration::keepUnreadFrom(const KXCPConfiguration& running) {
    for (const std::string& setting : m_unread) {
        if (setting == "logging/level")
            m_logLevel = running.m_logLevel;
        else if (setting == "logging/agent_level")
            m_agentLogLevel = running.m_agentLogLevel;
        else if (setting == "cache/level")
            m_cacheLevel = running.m_cacheLevel;
    }
}

std::string KXCPConfiguration::path(const std::string& name) const {
    const auto found = m_paths.find(name);
    return found == m_paths.end() ? std::string() : found->second;
}

int parse_peer(KXL::KXLMessage& message, KXL::KXLConnectionInfo& info) {
    const KXL::KXLIteratorPtr it(message.newIterator());
    if (!it) {
        KXCP_FAILED("_configuration.newIterator");
        return -1;
    }
    KXL::KXLConnectionInfo peer;
    std::string badTimeout;
    // Every unusable value is told, not only the first.
    bool failed = false;

    if (it->seek("/connection/remote") == 0) {
        std::string protocol;
        std::string address;
        if (it->getValue(protocol, "protocol") != 0 || it->getValue(address, "address") != 0) {
            KXCP_ERROR() << "unspecified remote connection protocol or address." << std::endl;
            return -1;
        }
        const bool ssh = protocol == "SSH1" || protocol == "SSH2";
        if (!ssh && protocol != "SSL" && protocol != "TCP") {
            KXCP_ERROR() << "unknown remote connection protocol was specified '" << protocol << "'."
                         << std::endl;
            return -1;
        }
        std::string user;
        if (it->getValue(user, "user") != 0)
            user = KXCPConfiguration::kDefaultAgentUser;
        std::string password;
        if (it->getValue(password, "password") != 0)
            password.clear();
        peer.setAuthName(KXL::KXLAuthName(user, ""));
        peer.setPassword(password);
        if (!read_timeout(*it, peer, &badTimeout)) {
            KXCP_ERROR() << "connection timeout must be a whole number of seconds above 0, not '"
                         << badTimeout << "." << std::endl;
            failed = true;
        }

        if (!ssh) {
            int port = 0;
            if (!read_port(*it, port))
                failed = true;
            std::string caFile;
            if (it->getValue(caFile, "ca_file") != 0)
                caFile.clear();
            peer.setPipeType(protocol);
            peer.setPort(port);
            peer.setAddress(address);
            peer.setCaFile(caFile);
        } else {
            std::string keyFile;
            if (it->getValue(keyFile, "key_file") != 0)
                keyFile.clear();
            KXL::KXLSshAddress ssh_address;
            ssh_address.setUser(user);
            ssh_address.setPassword(password);
            ssh_address.setKeyFile(keyFile);
            ssh_address.setHost(address);
            ssh_address.setProtocolVersion(protocol == "SSH1" ? KXL::KXLSshAddress::kSsh1
                                                              : KXL::KXLSshAddress::kSsh2);
            if (keyFile.empty() && password.empty()) {
                KXCP_ERROR() << "either password or key_file must be not empty for remote SSH "
                                "connection."
                             << std::endl;
                failed = true;
            }
            peer.setPipeType(kSshPipeType);
            peer.setAddress(ssh_address.getCommand(""));
        }
    } else if (it->seek("/connection/local") == 0) {
        std::string socket;
        if (it->getValue(socket, "socket") != 0 || socket.empty()) {
            KXCP_ERROR() << "Failed to read Agent local socket address from configuration file."
                         << std::endl;
            return -1;
        }
        if (!read_timeout(*it, peer, &badTimeout)) {
            KXCP_ERROR() << "connection timeout must be a whole number of seconds above 0, not '"
                         << badTimeout << "." << std::endl;
            failed = true;
        }
        peer.setPipeType(KXL::kNamedPipeClassName);
        peer.setAddress(socket);
    } else {
        KXCP_ERROR() << "failed to determine connection method." << std::endl;
        return -1;
    }

    if (failed)
        return -1;
    info = peer;
    return 0;
}
