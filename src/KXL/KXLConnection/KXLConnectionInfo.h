// Connection records of the message bus.
//
// KXLConnectivityInfo says where a pipe connects to: the pipe type (the name
// under which the pipe class is registered, e.g. "NamedPipe", "TCP", "SSL",
// "KXCPSSH"), an address (socket path, host name, or for SSH the command line
// that runs the link) and a port.  KXLConnectionInfo adds the log-on name and
// password for links that log in.  KXLSshAddress holds what an SSH link needs
// and builds its command line; the password never goes on that line.
#pragma once

#include <string>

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

private:
    KXLAuthName m_authName;
    std::string m_password;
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

    // prefix followed by "ssh -1|-2 [-i KEYFILE] [-l USER] HOST", each value
    // quoted for the shell when it holds anything but plain characters.  The
    // password is never part of it.
    std::string getCommand(const std::string& prefix) const;

private:
    std::string m_host;
    int m_protocolVersion = kSsh2;
    std::string m_user;
    std::string m_password;
    std::string m_keyFile;
};

// A word for a shell command line: as it is when it holds only characters
// that need no quoting, else in single quotes.
std::string shell_quote(const std::string& word);

}  // namespace KXL
