// Signal handling of the daemon (see KXCPSignals.h).
//
// Kernel-side handlers write one byte into a non-blocking self-pipe after
// setting a flag; a KXCPSignalWatcher reads the pipe on the event loop and
// runs the recorded work there. Nothing that allocates, locks or logs runs
// inside a kernel-side handler.
#include "server/KXCPSignals.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "KXAXML/KXAXML.h"
#include "KXAXML/XmlFirstError.h"
#include "application/KXCPApplication.h"
#include "application/KXCPCommandLine.h"
#include "server/KXCPCONDirector.h"
#include "server/KXCPDaemon.h"
#include "server/KXCPReload.h"
#include "transform/XDocCache.h"
#include "KXLCore/vLog.h"

namespace {

volatile sig_atomic_t g_pending_hup = 0;
volatile sig_atomic_t g_pending_term = 0;
int g_shutdown_signal = 0;
int g_wake_pipe[2] = {-1, -1};
// The daemon's own process: the one that installed the handlers. Its
// children (the pools' workers) inherit them.
pid_t g_daemon_pid = 0;

// Whether this process is a child of the daemon rather than the daemon.
bool in_child() {
    return getpid() != g_daemon_pid;
}

// The kernel-side handler of the signals.
void record_signal(int sig) {
    const int saved = errno;
    if (sig == SIGINT && in_child())
        return;  // Ctrl-C reaches the whole job: the daemon ends its children in order
    if (sig == SIGTERM && in_child()) {
        // Not the daemon itself: the default action ends this process.
        signal(sig, SIG_DFL);
        raise(sig);
        errno = saved;
        return;
    }
    if (sig == SIGHUP)
        g_pending_hup = 1;
    else
        g_pending_term = sig;
    if (g_wake_pipe[1] >= 0) {
        const char byte = 's';
        ssize_t n = write(g_wake_pipe[1], &byte, 1);
        (void)n;  // a full pipe already holds a wake-up
    }
    errno = saved;
}

int make_wake_pipe() {
    if (g_wake_pipe[0] >= 0)
        return 0;
    return pipe2(g_wake_pipe, O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

int install_signal_handlers() {
    if (make_wake_pipe() != 0)
        return -1;
    g_daemon_pid = getpid();
    if (signal(SIGTERM, record_signal) == SIG_ERR)
        return -1;
    if (signal(SIGHUP, record_signal) == SIG_ERR)
        return -1;
    // In the foreground Ctrl-C (SIGINT) stops the daemon as SIGTERM does.
    if (kxcp_foreground() && signal(SIGINT, record_signal) == SIG_ERR)
        return -1;
    return 0;
}

void dispatch_recorded_signals() {
    if (g_pending_hup != 0) {
        g_pending_hup = 0;
        reconfigure_sig_handler(SIGHUP);
    }
    if (g_pending_term != 0) {
        const int sig = g_pending_term;
        g_pending_term = 0;
        background_sig_handler(sig);
    }
}

void reconfigure_sig_handler(int) {
    boost::intrusive_ptr<KXCPDirectorPrototype> director = kxcp_director();
    if (!director)
        return;
    KXCPApplicationPrototype* app = KXCPApplicationPrototype::instance();
    const std::string path = app->configPath();
    std::unique_ptr<KXAXML, void (*)(KXAXML*)> message(new KXAXML,
                                                       [](KXAXML* m) { KXL::ifDestroy(m); });
    {
        // One record for a file that does not parse, not one per fragment
        // of libxml2's message.
        XmlFirstError error;
        if (message->readFile(path) != 0) {
            KXCP_ERROR() << "Invalid syntax in config file " << path << ": " << error.text()
                         << std::endl;
            return;
        }
    }
    KXCPConfiguration configuration;
    if (KXCPConfiguration::parse(*message, configuration) != 0) {
        KXCP_ERROR() << "invalid configuration file format " << path << "." << std::endl;
        return;
    }
    apply_reloaded_configuration(*director, configuration, *message, path, false);
}

void background_sig_handler(int sig) {
    if (in_child()) {
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    g_shutdown_signal = sig;
    boost::intrusive_ptr<KXCPDirectorPrototype> director = kxcp_director();
    // How long the orderly end waits for the work in flight to finish.
    const boost::shared_ptr<KXCPConfiguration> cfg =
        KXCPApplicationPrototype::instance()->configuration();
    if (director)
        director->drain(std::chrono::seconds(cfg ? cfg->shutdownGrace()
                                                 : KXCPConfiguration::kDefaultShutdownGrace));
}

int shutdown_signal() {
    return g_shutdown_signal;
}

void finish_shutdown(int sig) {
    kxcp_director().reset();
    // The other processes take SIGTERM, whatever stopped the daemon: its
    // children ignore SIGINT.
    signal_session(sig == SIGINT ? SIGTERM : sig);
    DoneCache();
}

void signal_session(int sig, const std::string& procRoot) {
    const pid_t sid = getsid(0);
    const pid_t self = getpid();
    DIR* dir = opendir(procRoot.c_str());
    if (dir == nullptr)
        return;
    while (struct dirent* entry = readdir(dir)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        prpsinfo_t info;
        if (parse_proc_psinfo(procRoot + "/" + entry->d_name + "/stat", info) != 0)
            continue;
        // A daemon that leads its session ends the session; one that does
        // not (started with -F from a shell) shares the shell's session and
        // ends only its own children.
        const bool ours =
            self == sid ? info.pr_sid == sid && info.pr_pid != sid : info.pr_ppid == self;
        if (!ours)
            continue;
        if (kill(info.pr_pid, sig) != 0)
            KXCP_FAILED("kill");
    }
    closedir(dir);
    for (;;) {
        if (wait(nullptr) > 0 || errno == EINTR)
            continue;
        break;
    }
}

// The stat line is "pid (comm) state ppid pgrp session ...". The command
// name may itself hold blanks and parentheses, so it ends at the LAST ")"
// of the line; it has at most 15 characters (the kernel's limit).
int parse_proc_psinfo(const std::string& path, prpsinfo_t& info) {
    try {
        std::ifstream in(path.c_str());
        if (!in.is_open())
            return -1;
        in.exceptions(std::ios::badbit);
        std::string line;
        std::getline(in, line);
        std::memset(&info, 0, sizeof(info));
        const std::string::size_type open = line.find('(');
        const std::string::size_type close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            return -1;
        const std::string name = line.substr(open + 1, close - open - 1);
        if (name.size() >= sizeof(info.pr_fname))
            return -1;
        std::istringstream head(line.substr(0, open));
        int pid = 0;
        if (!(head >> pid))
            return -1;
        std::istringstream tail(line.substr(close + 1));
        char state = 0;
        int ppid = 0, pgrp = 0, session = 0;
        if (!(tail >> state >> ppid >> pgrp >> session))
            return -1;
        info.pr_pid = pid;
        std::memcpy(info.pr_fname, name.data(), name.size());
        info.pr_sname = state;
        info.pr_ppid = ppid;
        info.pr_pgrp = pgrp;
        info.pr_sid = session;
        return 0;
    } catch (const std::exception& e) {
        KXCP_ERROR() << "got ios exception: " << e.what() << "." << std::endl;
        return -1;
    }
}

struct KXCPSignalWatcher::Impl : std::enable_shared_from_this<KXCPSignalWatcher::Impl> {
    explicit Impl(boost::asio::io_context& loop) : pipe(loop) {}

    void arm() {
        std::shared_ptr<Impl> self = shared_from_this();
        pipe.async_read_some(boost::asio::buffer(buffer),
                             [self](const boost::system::error_code& ec, std::size_t) {
                                 if (ec == boost::asio::error::operation_aborted || self->stopped)
                                     return;
                                 dispatch_recorded_signals();
                                 self->arm();
                             });
    }

    boost::asio::posix::stream_descriptor pipe;
    char buffer[64];
    bool stopped = false;
};

KXCPSignalWatcher::KXCPSignalWatcher(boost::asio::io_context& loop)
    : m_impl(std::make_shared<Impl>(loop)) {
    if (make_wake_pipe() != 0) {
        KXCP_FAILED("pipe2");
        return;
    }
    m_impl->pipe.assign(g_wake_pipe[0]);
    // A signal recorded before the watcher existed left its byte in the
    // pipe, so it is served on the first turn of the loop.
    m_impl->arm();
}

KXCPSignalWatcher::~KXCPSignalWatcher() {
    m_impl->stopped = true;
    boost::system::error_code ignored;
    m_impl->pipe.cancel(ignored);
    // The pipe outlives the watcher: the kernel-side handler keeps using it.
    if (m_impl->pipe.is_open())
        m_impl->pipe.release();
}
