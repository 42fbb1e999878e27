// Connection records of the message bus.
//
// KXLConnectivityInfo says where a pipe connects to: the pipe type (the name
// under which the pipe class is registered, e.g. "NamedPipe", "TCP", "SSL",
// "KXCPSSH"), an address (socket path, host name, or for SSH the command line
// that runs the link) and a port.  KXLConnectionInfo adds the log-on name and
// password for links that log in, the file of certificate authorities a TLS
// link trusts (empty: the system's trust store), and the time limit of every
// wait for the agent on the link.  KXLSshAddress holds what an SSH link needs
// and builds its argument vector; the password never goes on it.
#pragma once

#include <string>
#include <vector>

#include "KXLCore/KXLAuthName.h"

namespace KXL {

// Registered class name of the local named pipe.
inline constexpr const char kNamedPipeClassName[] = "NamedPipe";

class KXLConnectivityInfo {
public:
    KXLConnectivityInfo() = default;
    KXLConnectivityInfo(const std::string& pipeType, const std::string& address, int port)
        : m_pipeType(pipeType), m_address(address), m_port(port) {}
    KXLConnectivityInfo(const KXLConnectivityInfo&) = default;
    KXLConnectivityInfo& operator=(const KXLConnectivityInfo&) = default;
    virtual ~KXLConnectivityInfo() = default;

    const std::string& getPipeType() const { return m_pipeType; }
    void setPipeType(const std::string& pipeType) { m_pipeType = pipeType; }
    const std::string& getAddress() const { return m_address; }
    void setAddress(const std::string& address) { m_address = address; }
    int getPort() const { return m_port; }
    void setPort(int port) { m_port = port; }

private:
    std::string m_pipeType;
    std::string m_address;
    int m_port = 0;
};

class KXLConnectionInfo : public KXLConnectivityInfo {
public:
    KXLConnectionInfo() = default;
    KXLConnectionInfo(const KXLConnectionInfo&) = default;
    KXLConnectionInfo& operator=(const KXLConnectionInfo&) = default;
    ~KXLConnectionInfo() override = default;

    KXLAuthName& getAuthName() { return m_authName; }
    const KXLAuthName& getAuthName() const { return m_authName; }
    void setAuthName(const KXLAuthName& authName) { m_authName = authName; }
    const std::string& getPassword() const { return m_password; }
    void setPassword(const std::string& password) { m_password = password; }

    // PEM file of the certificate authorities that a TLS link trusts; empty
    // for the system's default trust store.
    const std::string& getCaFile() const { return m_caFile; }
    void setCaFile(const std::string& caFile) { m_caFile = caFile; }

    // Seconds that connecting and each wait for the agent's greeting or
    // answer may take before the attempt counts as failed (> 0).
    static constexpr int kDefaultTimeout = 30;
    int getTimeout() const { return m_timeout; }
    void setTimeout(int seconds) { m_timeout = seconds > 0 ? seconds : kDefaultTimeout; }

private:
    KXLAuthName m_authName;
    std::string m_password;
    std::string m_caFile;
    int m_timeout = kDefaultTimeout;
};

class KXLSshAddress {
public:
    enum : int { kSsh1 = 0, kSsh2 = 1 };

    const std::string& getHost() const { return m_host; }
    void setHost(const std::string& host) { m_host = host; }
    // 0 for SSH1, 1 for SSH2.
    int getProtocolVersion() const { return m_protocolVersion; }
    void setProtocolVersion(int version) { m_protocolVersion = version; }
    const std::string& getUser() const { return m_user; }
    void setUser(const std::string& user) { m_user = user; }
    const std::string& getPassword() const { return m_password; }
    void setPassword(const std::string& password) { m_password = password; }
    const std::string& getKeyFile() const { return m_keyFile; }
    void setKeyFile(const std::string& keyFile) { m_keyFile = keyFile; }
    // The server's port; 0 for ssh's own choice.
    int getPort() const { return m_port; }
    void setPort(int port) { m_port = port; }

    // The argument vector of the ssh command, run directly (never through a
    // shell): program, "-1"|"-2", the options given, ["-p", PORT],
    // ["-i", KEYFILE], ["-l", USER], "--", HOST.  The password is never part
    // of it.
    std::vector<std::string> getArguments(const std::string& program = "ssh",
                                          const std::vector<std::string>& options = {}) const;

    // The same command as text, for the configuration's record and for log
    // lines: prefix followed by "ssh -1|-2 [-i KEYFILE] [-l USER] -- HOST",
    // each word quoted for the shell when it holds anything but plain
    // characters.  It is never run through a shell.
    std::string getCommand(const std::string& prefix) const;

private:
    std::string m_host;
    int m_protocolVersion = kSsh2;
    std::string m_user;
    std::string m_password;
    std::string m_keyFile;
    int m_port = 0;
};

// A word for a shell command line: as it is when it holds only characters
// that need no quoting, else in single quotes.
std::string shell_quote(const std::string& word);
// An argument vector as one line of shell words (for records; never run).
std::string command_text(const std::vector<std::string>& argv);

}  // namespace KXL
