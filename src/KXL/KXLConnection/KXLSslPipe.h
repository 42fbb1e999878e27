// The TLS link to the agent: pipe type "SSL".
//
// The bus's socket pipes move the bytes of their descriptor themselves
// (KXLEventLoopPipe.h: framing, blocking receive, handing a socket from pipe
// to pipe), so a TLS session cannot sit inside one of them. The TLS link is
// therefore built like the SSH link: the pipe talks plain messages over one
// end of a socketpair, and a small relay process on the other end holds the
// TLS session with the agent (Boost.Asio's OpenSSL stream) and moves the
// bytes both ways.
//
// Everything that can fail is done in this process, before the relay
// exists, so connect() fails with an error record where the failure is:
//   - the TCP connection (within the time limit, KXLTcpPipe.h);
//   - the handshake, with the agent's certificate verified against the
//     trust anchors (the CA file of the connection record, else the
//     system's trust store) and against the host name or IP address the
//     record connects to (SNI is sent for names); TLS 1.2 is the least
//     version accepted;
//   - the whole of it within the record's time limit.
// Only then is the relay forked; it takes the verified session over. It
// ends when either side closes: the daemon's end closing sends the agent a
// TLS close_notify, the agent's end closing (or any TLS error) closes the
// daemon's end, which the pipe sees as the end of the link.
//
// The pipe owns the relay like a command pipe owns its command
// (KXLLocalCommandPipe.h): the relay is reaped when the link is over.
#pragma once

#include <string>

#include <boost/weak_ptr.hpp>

#include "KXLConnection/KXLConnectionInfo.h"
#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLConnection/KXLLocalCommandPipe.h"

namespace KXL {

class KXLSslPipePrototype : public KXLEventLoopPipePrototype {
public:
    KXLSslPipePrototype();
    ~KXLSslPipePrototype() override;

    // Connects to info's address and port and verifies the agent (see the
    // file comment). When info is a KXLConnectionInfo its CA file and time
    // limit are used, else those set on the pipe. 0, or -1 with errno set:
    // the TCP connect's errno, ETIMEDOUT, or EPROTO for a failed handshake
    // or an untrusted certificate (with an error record saying which).
    int connect(const KXLConnectivityInfo& info) override;

    static const char* getClassName() { return "SSL"; }
    std::string getPipeType() const override { return getClassName(); }
    static KXLEventLoopPipeSP createInstance();

    void setCaFile(const std::string& caFile) { m_caFile = caFile; }
    void setTimeout(int seconds) { m_timeout = seconds > 0 ? seconds : m_timeout; }
    pid_t getRelayPid() const noexcept { return m_relay.pid(); }

protected:
    void close(int code) override;

private:
    std::string m_caFile;
    int m_timeout;
    KXLChildProcess m_relay;
    boost::weak_ptr<KXLHandle> m_link;
};

}  // namespace KXL
