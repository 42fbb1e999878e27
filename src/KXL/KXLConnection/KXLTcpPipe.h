// Connecting a TCP link within a time limit.
//
// The plain "TCP" pipe is KXLTcpPipePrototype (KXLEventLoopPipe.h). Links
// that must hold a session of their own on top of TCP (the TLS pipe,
// KXLSslPipe.h) connect their socket here: the name is resolved, each
// address is tried in turn, and the whole attempt ends when the time limit
// runs out, so an agent host that drops packets cannot hold the daemon for
// the kernel's minutes of SYN retries.
//
// The socket's io_context must be one the caller owns and nobody else runs
// (it is run here until the attempt is over).
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace KXL {

// Connects socket to host (a name or an IP address) and port within
// `seconds` (> 0). 0 on success; otherwise -1 with errno set (EINVAL for a
// bad port or empty host, EHOSTUNREACH when the name does not resolve,
// ETIMEDOUT when the time ran out, else the last connect error) and a text
// for the error record in *why (may be null). The socket is closed on
// failure.
int tcp_connect(boost::asio::ip::tcp::socket& socket, const std::string& host, int port,
                int seconds, std::string* why);

}  // namespace KXL
