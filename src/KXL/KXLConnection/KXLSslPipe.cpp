// The TLS link (see KXLSslPipe.h).
#include "KXLConnection/KXLSslPipe.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "KXLConnection/KXLPipeFactory.h"
#include "KXLConnection/KXLTcpPipe.h"
#include "KXLControl/KXLEventLoop.h"
#include "KXLCore/vLog.h"

namespace KXL {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
typedef asio::ssl::stream<asio::ip::tcp::socket> TlsStream;
typedef asio::local::stream_protocol::socket PlainSocket;

struct SslPipeRegistration {
    SslPipeRegistration() {
        getPipeFactory().registerClass(KXLSslPipePrototype::getClassName(),
                                       &KXLSslPipePrototype::createInstance,
                                       KXLPipeFactory::ListenerCreator(), 0);
    }
} g_sslPipeRegistration;

// Runs context until done is set or the deadline has passed; true when done.
bool run_until(asio::io_context& context, const bool& done, Clock::time_point deadline) {
    context.restart();
    for (auto now = Clock::now(); !done && now < deadline && !KXLCancelScope::cancelled();
         now = Clock::now()) {
        if (context.run_one_until(std::min(deadline, now + KXLCancelScope::kSlice)) == 0 &&
            context.stopped())
            context.restart();
    }
    return done;
}

// The trust anchors and the least protocol version; 0, or -1 (logged).
int configure_trust(asio::ssl::context& tls, const std::string& caFile) {
    error_code ec;
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    tls.set_verify_mode(asio::ssl::verify_peer, ec);
    if (!ec) {
        if (caFile.empty())
            tls.set_default_verify_paths(ec);
        else
            tls.load_verify_file(caFile, ec);
    }
    if (!ec)
        return 0;
    // OpenSSL's own text for a file it cannot read is only "asio.ssl
    // error": say what is wrong with the file.
    std::string reason = ec.message();
    if (!caFile.empty()) {
        if (std::FILE* file = std::fopen(caFile.c_str(), "r")) {
            std::fclose(file);
            reason = "it holds no PEM certificate that can be read";
        } else {
            reason = std::strerror(errno);
        }
    }
    KXCP_ERROR() << "cannot load the trusted certificates "
                 << (caFile.empty() ? std::string("of the system") : "from '" + caFile + "'")
                 << ": " << reason << "." << std::endl;
    return -1;
}

// What the agent's certificate must name: the IP address, or the host name
// (which also goes out as SNI). 0, or -1 (logged).
int expect_peer(SSL* ssl, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    error_code ec;
    asio::ip::make_address(host, ec);
    const bool ok = !ec ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                        : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                              SSL_set1_host(ssl, host.c_str()) == 1;
    if (ok)
        return 0;
    KXCP_ERROR() << "cannot check the agent's certificate against '" << host << "'." << std::endl;
    return -1;
}

// The relay process's work: bytes from the agent go to the daemon's end and
// back, until either side closes.
class TlsRelay {
public:
    TlsRelay(asio::io_context& context, TlsStream& tls, PlainSocket& plain)
        : m_context(context), m_tls(tls), m_plain(plain), m_timer(context) {}

    void start() {
        readAgent();
        readDaemon();
    }

private:
    void readAgent() {
        m_tls.async_read_some(asio::buffer(m_down), [this](const error_code& ec, std::size_t n) {
            if (ec) {
                stop();  // the agent closed, or TLS failed: the daemon's end closes
                return;
            }
            asio::async_write(m_plain, asio::buffer(m_down.data(), n),
                              [this](const error_code& e, std::size_t) {
                                  if (e) {
                                      stop();
                                      return;
                                  }
                                  readAgent();
                              });
        });
    }

    void readDaemon() {
        m_plain.async_read_some(asio::buffer(m_up), [this](const error_code& ec, std::size_t n) {
            if (ec) {
                sayGoodbye();
                return;
            }
            asio::async_write(m_tls, asio::buffer(m_up.data(), n),
                              [this](const error_code& e, std::size_t) {
                                  if (e) {
                                      stop();
                                      return;
                                  }
                                  readDaemon();
                              });
        });
    }

    // The daemon closed its end: a close_notify for the agent, briefly
    // waiting for its own.
    void sayGoodbye() {
        m_timer.expires_after(std::chrono::seconds(1));
        m_timer.async_wait([this](const error_code& ec) {
            if (!ec)
                stop();
        });
        m_tls.async_shutdown([this](const error_code&) { stop(); });
    }

    void stop() { m_context.stop(); }

    asio::io_context& m_context;
    TlsStream& m_tls;
    PlainSocket& m_plain;
    asio::steady_timer m_timer;
    std::array<char, 16384> m_down;
    std::array<char, 16384> m_up;
};

// In the forked relay process: never returns.
[[noreturn]] void run_relay(asio::io_context& context, TlsStream& tls, int fd) {
    // The daemon's handlers only record signals for its loop, which does not
    // run here: the defaults come back, and the relay never writes to a
    // closed socket with a signal.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD})
        ::signal(sig, SIG_DFL);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The daemon's links stay the daemon's: their ends must not linger here.
    KXLHandle::closeAllExcept({fd});
    context.notify_fork(asio::execution_context::fork_child);
    error_code ec;
    PlainSocket plain(context);
    plain.assign(asio::local::stream_protocol(), fd, ec);
    if (ec)
        ::_exit(1);
    TlsRelay relay(context, tls, plain);
    relay.start();
    context.restart();
    context.run();
    ::_exit(0);
}

}  // namespace

KXLSslPipePrototype::KXLSslPipePrototype() : m_timeout(KXLConnectionInfo::kDefaultTimeout) {}

KXLSslPipePrototype::~KXLSslPipePrototype() {
    m_readHandle.reset();
    m_writeHandle.reset();
    if (m_link.expired())
        m_relay.finish(KXLLocalCommandPipePrototype::kExitGrace);
    else
        m_relay.release();
}

KXLEventLoopPipeSP KXLSslPipePrototype::createInstance() {
    return KXLEventLoopPipeSP(new KXLSslPipePrototype);
}

int KXLSslPipePrototype::connect(const KXLConnectivityInfo& info) {
    if (m_readHandle || m_relay.pid() > 0) {
        errno = EISCONN;
        return -1;
    }
    std::string caFile = m_caFile;
    int seconds = m_timeout;
    if (const auto* record = dynamic_cast<const KXLConnectionInfo*>(&info)) {
        caFile = record->getCaFile();
        seconds = record->getTimeout();
    }
    const std::string& host = info.getAddress();
    const std::string where = host + ":" + std::to_string(info.getPort());
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);

    asio::io_context context(1);
    asio::ssl::context tls(asio::ssl::context::tls_client);
    if (configure_trust(tls, caFile) != 0) {
        errno = EINVAL;
        return -1;
    }
    TlsStream stream(context, tls);
    if (expect_peer(stream.native_handle(), host) != 0) {
        errno = EINVAL;
        return -1;
    }
    // A failed TCP connect is told by errno, as for a plain TCP link, and
    // a name that does not resolve by connectFailure().
    std::string why;
    m_connectFailure.clear();
    if (tcp_connect(stream.next_layer(), host, info.getPort(), seconds, &why) != 0) {
        if (errno == EHOSTUNREACH)
            m_connectFailure = why;
        return -1;
    }

    bool done = false;
    error_code result;
    stream.async_handshake(asio::ssl::stream_base::client, [&](const error_code& ec) {
        done = true;
        result = ec;
    });
    if (!run_until(context, done, deadline)) {
        error_code ignored;
        stream.next_layer().close(ignored);
        context.restart();
        while (!done && context.run_one() != 0) {
        }
        KXCP_ERROR() << "TLS handshake with KXAgent at " << where << " has timed out." << std::endl;
        errno = ETIMEDOUT;
        return -1;
    }
    if (result) {
        const long verified = SSL_get_verify_result(stream.native_handle());
        if (verified != X509_V_OK)
            KXCP_ERROR() << "the certificate of KXAgent at " << where
                         << " is not trusted: " << X509_verify_cert_error_string(verified) << "."
                         << std::endl;
        else
            KXCP_ERROR() << "TLS handshake with KXAgent at " << where
                         << " has failed: " << result.message() << "." << std::endl;
        errno = EPROTO;
        return -1;
    }

    // Registered at once: a worker forked meanwhile closes them.
    KXLHandleSP ends[2];
    if (!KXLHandle::openSocketPair(AF_UNIX, SOCK_STREAM, 0, ends)) {
        KXCP_FAILED("socketpair");
        return -1;
    }
    context.notify_fork(asio::execution_context::fork_prepare);
    const pid_t pid = ::fork();
    if (pid == 0)
        run_relay(context, stream, ends[1]->fd());
    const int forkError = errno;
    context.notify_fork(asio::execution_context::fork_parent);
    ends[1]->close();
    if (pid < 0) {
        errno = forkError;
        KXCP_FAILED("fork");
        return -1;
    }
    m_relay.adopt(pid);
    const KXLHandleSP& handle = ends[0];
    m_link = handle;
    attach(handle, handle);
    // Our copy of the session goes with `stream` without a word on the
    // socket: the relay holds the session now.
    return 0;
}

void KXLSslPipePrototype::close(int code) {
    boost::intrusive_ptr<KXLSslPipePrototype> self(refCount() > 0 ? this : nullptr);
    KXLEventLoopPipePrototype::close(code == 0 ? KXL_ABORT_BROKEN : code);
    m_relay.finish(KXLLocalCommandPipePrototype::kExitGrace);
}

}  // namespace KXL
