// The parsed configuration file.
//
// The daemon reads one XML file (by default /etc/opt/qor/hb/qorhb.conf).
// KXCPConfiguration keeps what the server process needs itself (log levels
// and directory, cache level, profiling switch, the director's service name
// and listener socket, the named directories, the agent connection) and a
// shared reference to the whole parsed document, from which the director,
// the operators and the other subsystems read their own sections.
//
// A configuration is filled once by parse() and never changed afterwards; a
// reload builds a new one.  Copies share the document, which is destroyed
// through the message's own destroy() when the last copy goes away.
//
//   <qorhb>
//     <director><service-name>qorhbd</service-name>
//               <listener><socket>/run/qorhb.sock</socket></listener>
//               <input-buffer-limit>256</input-buffer-limit>
//               <shutdown-grace>10</shutdown-grace>
//               <input-timeout>30</input-timeout></director>
//     <cache><level>1</level><preload>...</preload></cache>
//     <profile><time>true</time></profile>
//     <paths><xsl>/usr/share/qorhb/xsl</xsl>...</paths>
//     <logging><level>3</level><agent_level>0</agent_level><path>/var/log</path></logging>
//     <connection><local><socket>/run/kxagent.sock</socket><timeout/></local>
//                 or <remote><protocol>SSL|TCP|SSH1|SSH2</protocol>
//                    <address/><port/><user/><password/><key_file/>
//                    <ca_file/><timeout/></remote></connection>
//
// "ca_file" (SSL only) names the PEM file of the certificate authorities the
// agent's certificate must chain to; without it the system's trust store is
// used.  "timeout" is the time limit in seconds for connecting and for each
// wait for the agent's greeting or answers (default 30).  "input-buffer-limit"
// (optional, MiB) bounds the input all links hold buffered; the link that
// grows past it is closed.  "shutdown-grace" (optional, seconds, default
// 10) is how long a stopping daemon lets the requests in flight finish.
// "input-timeout" (optional, seconds, default 30) bounds how long a web
// client's message may stay unfinished; its link is then ended.
//   </qorhb>
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "KXLConnection/KXLConnectionInfo.h"
#include "KXLConnection/KXLMessageFramer.h"

namespace KXL {
class KXLMessage;
}

class KXCPConfiguration {
public:
    // The login name used on remote agent links without a "user".
    static constexpr const char* kDefaultAgentUser = "kxagent0";

    KXCPConfiguration();

    // Fills out from a parsed configuration document.  0 on success; -1 on
    // failure, with one error record for each value that cannot be used,
    // not only the first (out may then be partly filled: drop it); a value
    // of any known setting that cannot be used fails it
    // (KXCPConfigurationCheck.h).  A mistake the daemon can live with (an unknown element, a value
    // that is not of its kind, which then counts as absent) does not fail:
    // it is kept in warnings() for the caller to log once the log channels
    // are open.
    static int parse(KXL::KXLMessage& message, KXCPConfiguration& out);

    // The mistakes that parse() let pass, one text each (naming the
    // setting and its value); empty for a clean file.
    const std::vector<std::string>& warnings() const { return m_warnings; }
    // Writes each warning as one error record on the main channel.
    void logWarnings() const;
    // The levels whose text could not be read ("logging/level",
    // "logging/agent_level", "cache/level"): each was refused with a
    // warning and left as a new configuration has it.
    const std::vector<std::string>& unreadSettings() const { return m_unread; }
    // Takes the unread levels from the configuration in force: a reload
    // keeps them as they were.
    void keepUnreadFrom(const KXCPConfiguration& running);

    // The named directory, or "" when the name is not configured.
    std::string path(const std::string& name) const;
    const std::map<std::string, std::string>& paths() const { return m_paths; }

    // The whole document (empty before a successful parse).
    boost::shared_ptr<KXL::KXLMessage> message() const { return m_message; }
    const KXL::KXLConnectionInfo& connectionInfo() const { return m_connectionInfo; }

    int logLevel() const { return m_logLevel; }
    int agentLogLevel() const { return m_agentLogLevel; }
    const std::string& logPath() const { return m_logPath; }
    int cacheLevel() const { return m_cacheLevel; }
    bool profileTime() const { return m_profileTime; }
    // The bound of the input all links may hold buffered, in bytes
    // ("/director/input-buffer-limit", in MiB; 256 when absent).
    std::size_t inputBufferLimit() const { return m_inputBufferLimit; }
    // How long a stopping daemon lets the requests in flight finish, in
    // seconds ("/director/shutdown-grace"; kDefaultShutdownGrace when
    // absent).
    int shutdownGrace() const { return m_shutdownGrace; }
    static constexpr int kDefaultShutdownGrace = 10;
    // The time a web client's message may stay unfinished before its link is
    // ended, in seconds ("/director/input-timeout"; kDefaultInputTimeout
    // when absent).
    int inputTimeout() const { return m_inputTimeout; }
    static constexpr int kDefaultInputTimeout = 30;
    const std::string& serviceName() const { return m_serviceName; }
    const std::string& listenerSocket() const { return m_listenerSocket; }

private:
    int m_logLevel = -1;
    int m_agentLogLevel = 0;
    std::string m_logPath;
    int m_cacheLevel = 0;
    bool m_profileTime = false;
    std::size_t m_inputBufferLimit = KXL::KXLMessageFramer::kDefaultTotalLimit;
    int m_shutdownGrace = kDefaultShutdownGrace;
    int m_inputTimeout = kDefaultInputTimeout;
    std::string m_serviceName;
    std::string m_listenerSocket;
    std::map<std::string, std::string> m_paths;
    boost::shared_ptr<KXL::KXLMessage> m_message;
    KXL::KXLConnectionInfo m_connectionInfo;
    std::vector<std::string> m_warnings;
    std::vector<std::string> m_unread;
};

// Reads the agent connection ("/connection/remote", else "/connection/local")
// into info.  0 on success; -1 on failure (logged), info then untouched.
int parse_peer(KXL::KXLMessage& message, KXL::KXLConnectionInfo& info);
