// The daemon's start-up and its worker routine (see KXCPDaemon.h).
//
// Daemon mode: the parent forks and waits on a pipe for one native int from
// the child: 0 when the daemon is ready (listening, its workers started),
// -1 when its start failed; it then exits with that status (255 for a
// failed start). Every failure in the child before the status is sent
// reports -1 and exits. Meanwhile the child's standard error is a second
// pipe, which the parent copies to its own standard error, so the reason
// of a failed start (and every warning of the start) reaches the operator.
#include "server/KXCPDaemon.h"

#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <boost/asio/post.hpp>

#include "application/KXCPApplication.h"
#include "server/KXCPCONDirector.h"
#include "server/KXCPSignals.h"
#include "KXLCache/KXLSharedCache.h"
#include "KXLControl/KXLEventLoop.h"
#include "KXLCore/KXLWriteAll.h"
#include "KXLCore/vLog.h"
#include "KXLMessage/KXLIteratorPtr.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"

namespace {

// Writes the start-up status to the waiting parent and closes the pipe.
void report_status(int fd, int status) {
    ssize_t n;
    do {
        n = write(fd, &status, sizeof(status));
    } while (n < 0 && errno == EINTR);
    close(fd);
}

[[noreturn]] void fail_child(int fd) {
    report_status(fd, -1);
    std::exit(-1);
}

// What the agent link needs and the start can see is missing: a remote
// host name that does not resolve, a CA file that cannot be read. The
// daemon starts all the same (the link is tried again and again, and the
// name or the file may come), but the operator is told now, on standard
// error, not only in the log at each attempt.
void warn_about_agent_link() {
    boost::shared_ptr<KXCPConfiguration> cfg =
        KXCPApplicationPrototype::instance()->configuration();
    boost::shared_ptr<KXL::KXLMessage> message = cfg ? cfg->message() : nullptr;
    KXL::KXLIteratorPtr it(message ? message->newIterator() : nullptr);
    if (!it || it->seek("/connection/remote") != 0)
        return;
    std::string address;
    if (it->getValue(address, "address") == 0 && !address.empty()) {
        struct addrinfo hints {};
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* found = nullptr;
        const int rc = getaddrinfo(address.c_str(), nullptr, &hints, &found);
        if (found != nullptr)
            freeaddrinfo(found);
        if (rc != 0)
            KXCP_ERROR() << "the agent host '" << address
                         << "' (connection/remote/address) does not resolve: " << gai_strerror(rc)
                         << "; the agent link fails until it does." << std::endl;
    }
    std::string caFile;
    if (it->getValue(caFile, "ca_file") == 0 && !caFile.empty() &&
        access(caFile.c_str(), R_OK) != 0)
        KXCP_ERROR() << "the CA file '" << caFile
                     << "' (connection/remote/ca_file) cannot be read: %m; the agent link "
                        "fails until it can."
                     << std::endl;
}

int raise_limits_and_initialize(const KXCPCommandLine& cmd) {
    if (set_unlimited_resource(RLIMIT_CORE) != 0 || set_unlimited_resource(RLIMIT_FSIZE) != 0)
        return -1;
    if (KXCPApplicationPrototype::instance()->initialize(cmd) != 0)
        return -1;
    warn_about_agent_link();
    return 0;
}

int open_caches() {
    if (initVocabularyCache(true) != 0)
        return -1;
    return initEnvironmentsCache(true);
}

// A daemon's records go to its log files only (its standard error is the
// main log, or nothing): without a log directory every record, each error
// included, would be lost. 0, or -1 with the reason.
int require_log_directory() {
    boost::shared_ptr<KXCPConfiguration> cfg =
        KXCPApplicationPrototype::instance()->configuration();
    if (cfg && !cfg->logPath().empty())
        return 0;
    KXCP_ERROR() << "no log directory is configured (logging/path): a daemon without one "
                    "loses every record. Configure one, or run in the foreground (-F)."
                 << std::endl;
    return -1;
}

// Copies one piece of what waits in the pipe fd to standard error: the
// bytes copied, 0 at the pipe's end, -1 on an error (errno).
ssize_t copy_to_stderr(int fd) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0)
        KXL::writeAll(STDERR_FILENO, buffer, static_cast<std::size_t>(n));
    return n;
}

// Copies the rest of what the child wrote before it reported: it is in the
// pipe already, so nothing is waited for.
void drain_to_stderr(int fd) {
    if (fd < 0)
        return;
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ssize_t n;
    do {
        n = copy_to_stderr(fd);
    } while (n > 0 || (n < 0 && errno == EINTR));
}

// Reads the child's 4-byte status while copying its standard error; true
// when the status arrived whole.
bool read_status(int readFd, int textFd, int& status) {
    char* into = reinterpret_cast<char*>(&status);
    std::size_t got = 0;
    while (got < sizeof(status)) {
        struct pollfd fds[2] = {{readFd, POLLIN, 0}, {textFd, POLLIN, 0}};
        if (poll(fds, textFd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (textFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            copy_to_stderr(textFd) <= 0 && errno != EINTR)
            textFd = -1;  // the child closed it: only the status is left
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        const ssize_t n = read(readFd, into + got, sizeof(status) - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::string current_service_name() {
    boost::shared_ptr<KXCPConfiguration> cfg =
        KXCPApplicationPrototype::instance()->configuration();
    return cfg ? cfg->serviceName() : std::string();
}

}  // namespace

boost::intrusive_ptr<KXCPDirectorPrototype>& kxcp_director() {
    static boost::intrusive_ptr<KXCPDirectorPrototype> director;
    return director;
}

std::string pid_file_path(const std::string& serviceName) {
    return "/var/run/" + serviceName + ".pid";
}

int set_unlimited_resource(int resource) {
    struct rlimit limit;
    limit.rlim_cur = RLIM_INFINITY;
    limit.rlim_max = RLIM_INFINITY;
    if (setrlimit(static_cast<__rlimit_resource_t>(resource), &limit) != 0) {
        KXCP_FAILED("setrlimit");
        return -1;
    }
    return 0;
}

// How often a start tries to lock a pid file that another start replaces.
constexpr int kPidFileAttempts = 3;

// The pid file is replaced whole when the process ID is written (a reader
// never sees it empty or in part), so the file a start finds at the path
// may be gone by the time it holds the lock: the lock counts only when the
// locked file is still the one at the path, else the start tries again.
int lock_pid_file() {
    const std::string service = current_service_name();
    const std::string path = pid_file_path(service);
    for (int attempt = 0; attempt < kPidFileAttempts; ++attempt) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0) {
            // Root may write there: then the reason is another (a missing
            // directory, a read-only file system), which %m tells.
            KXCP_ERROR() << "open has failed. error is '%m'. the daemon cannot create and lock "
                            "its pid file "
                         << path
                         << (getuid() != 0 ? ": it needs write access there (run it as root)."
                                           : ".")
                         << std::endl;
            return -1;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                KXCP_ERROR() << "another instance of the " << service << " is running. quit."
                             << std::endl;
            else
                KXCP_FAILED("flock");
            close(fd);
            return -1;
        }
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return fd;
        close(fd);  // replaced meanwhile by the instance that holds it now
    }
    KXCP_ERROR() << "another instance of the " << service << " is running. quit." << std::endl;
    return -1;
}

int write_pid(int fd) {
    const std::string path = pid_file_path(current_service_name());
    const std::string temporary = path + ".new." + std::to_string(getpid());
    const int next = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (next < 0) {
        KXCP_FAILED("open");
        return -1;
    }
    const std::string text = std::to_string(getpid());
    // Locked before it takes the path: no other start can hold it there.
    const char* failed = nullptr;
    if (flock(next, LOCK_EX | LOCK_NB) != 0)
        failed = "flock";
    else if (KXL::writeAll(next, text) != 0)
        failed = "write";
    else if (rename(temporary.c_str(), path.c_str()) != 0)
        failed = "rename";
    else if (dup3(next, fd, O_CLOEXEC) < 0)  // fd now holds the new file and its lock
        failed = "dup3";
    if (failed != nullptr) {
        KXCP_ERROR() << failed << " has failed. error is '%m'." << std::endl;
        unlink(temporary.c_str());
    }
    close(next);
    return failed == nullptr ? 0 : -1;
}

int unlock_pid_file(int fd) {
    flock(fd, LOCK_UN);
    close(fd);
    return 0;
}

int initVocabularyCache(bool create) {
    KXCPApplicationPrototype* app = KXCPApplicationPrototype::instance();
    const int rc = KXL::initVocCache(app->vocCachePath(), create);
    if (rc != 0) {
        KXCP_FAILURE("initVocCache") << " return code is " << rc << std::endl;
        return -1;
    }
    if (!KXL::vocCache()) {
        KXCP_FAILURE("vocCache") << std::endl;
        return -1;
    }
    return 0;
}

int initEnvironmentsCache(bool create) {
    KXCPApplicationPrototype* app = KXCPApplicationPrototype::instance();
    const int rc = KXL::initEnvCache(app->envCachePath(), create);
    if (rc != 0) {
        KXCP_FAILURE("initEnvCache") << " return code is " << rc << std::endl;
        return -1;
    }
    if (!KXL::envCache()) {
        KXCP_FAILURE("envCache") << std::endl;
        return -1;
    }
    return 0;
}

void move_stderr_into_log() {
    mainLog.clearFlags(vLog::kSyslog);
    mainLog.redirectStderr();
}

void announce_start() {
    move_stderr_into_log();
    KXCP_LOG(1, mainLog) << current_service_name() << " started." << std::endl;
}

void child_atfork() {
    // The director belongs to the parent: forget it without running its
    // destructor, which would close and unlink what the parent still uses.
    kxcp_director().detach();
    KXCPApplicationPrototype* app = KXCPApplicationPrototype::instance();
    KXL::finiEnvCache();
    KXL::finiVocCache();
    KXL::initEnvCache(app->envCachePath(), false);
    KXL::initVocCache(app->vocCachePath(), false);
    if (signal(SIGHUP, SIG_IGN) == SIG_ERR)
        KXCP_FAILED("signal");
    // A worker started before the daemon announced itself still has the
    // operator's standard error (or the daemonising parent's pipe).
    move_stderr_into_log();
}

int worker_thread(const std::function<void()>& ready) {
    KXCP_LOG(-1, mainLog) << "worker intialization starts." << std::endl;
    if (install_signal_handlers() != 0) {
        KXCP_FAILED("signal");
        KXCP_LOG(-1, mainLog) << "worker intialization failed." << std::endl;
        return 1;
    }
    boost::shared_ptr<KXCPConfiguration> cfg =
        KXCPApplicationPrototype::instance()->configuration();
    boost::intrusive_ptr<KXCPDirectorPrototype> director(
        new KXCPDirectorPrototype(cfg->serviceName()));
    kxcp_director() = director;
    static std::once_flag fork_handler;
    std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, child_atfork); });
    KXCP_LOG(-1, mainLog) << "worker intialization completed successfully." << std::endl;

    int rc;
    {
        KXCPSignalWatcher watcher(director->getEventLoop()->context());
        // run() opens the listener and starts the workers before its loop
        // takes this first event.
        if (ready)
            boost::asio::post(director->getEventLoop()->context(), ready);
        rc = director->run(cfg->message().get());
    }
    director.reset();
    // The director is dropped only now that its loop has returned.
    if (shutdown_signal() != 0)
        finish_shutdown(shutdown_signal());
    else
        kxcp_director().reset();
    return rc;
}

int startWorkerThread(const KXCPCommandLine& cmd) {
    if (!kxcp_foreground())
        return Daemonize(cmd);
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        KXCP_FAILED("signal");
        return -1;
    }
    if (raise_limits_and_initialize(cmd) != 0 || check_listener_directory() != 0)
        return -1;
    const int fd = lock_pid_file();
    if (fd < 0)
        return -1;
    if (write_pid(fd) != 0) {
        unlock_pid_file(fd);
        return -1;
    }
    int rc;
    if (open_caches() != 0) {
        KXCP_ERROR() << cmd.programName << " start failed." << std::endl;
        rc = -1;
    } else {
        bool started = false;
        rc = worker_thread([&started] {
            started = true;
            announce_start();
        });
        if (!started)
            rc = -1;
    }
    unlock_pid_file(fd);
    return rc;
}

int Daemonize(const KXCPCommandLine& cmd) {
    int fds[2];
    int text[2];
    if (pipe(fds) != 0) {
        KXCP_ERROR() << "cannot pipe - " << std::strerror(errno) << std::endl;
        return -1;
    }
    if (pipe(text) != 0) {
        const int saved = errno;
        close(fds[0]);
        close(fds[1]);
        KXCP_ERROR() << "cannot pipe - " << std::strerror(saved) << std::endl;
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        const int saved = errno;
        for (int fd : {fds[0], fds[1], text[0], text[1]}) close(fd);
        KXCP_ERROR() << "cannot fork - " << std::strerror(saved) << std::endl;
        return -1;
    }
    if (pid > 0) {
        close(fds[1]);
        close(text[1]);
        const int rc = doParent(pid, fds[0], text[0]);
        close(text[0]);
        return rc;
    }
    close(fds[0]);
    close(text[0]);
    doChild(fds[1], text[1], KXCPCommandLine(cmd));
    return 0;
}

int doParent(pid_t child, int readFd, int textFd) {
    int status = 0;
    const bool reported = read_status(readFd, textFd, status);
    drain_to_stderr(textFd);
    if (reported) {
        if (status != 0) {
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        std::exit(status);
    }
    KXCP_ERROR() << "unexpected child process behavior." << std::endl;
    kill(child, SIGTERM);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(readFd);
    return -1;
}

void doChild(int writeFd, int errorFd, const KXCPCommandLine& cmd) {
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        KXCP_FAILED("signal");
        fail_child(writeFd);
    }
    if (doChildReady() != 0)
        fail_child(writeFd);
    // The operator's standard error, through the parent, until the start
    // is announced.
    if (errorFd >= 0 && errorFd != STDERR_FILENO) {
        dup2(errorFd, STDERR_FILENO);
        close(errorFd);
    }
    if (raise_limits_and_initialize(cmd) != 0 || require_log_directory() != 0 ||
        check_listener_directory() != 0)
        fail_child(writeFd);
    const int pidFd = lock_pid_file();
    if (pidFd < 0)
        fail_child(writeFd);
    if (write_pid(pidFd) != 0) {
        unlock_pid_file(pidFd);
        fail_child(writeFd);
    }
    if (open_caches() != 0) {
        KXCP_ERROR() << cmd.programName << " start failed." << std::endl;
        unlock_pid_file(pidFd);
        fail_child(writeFd);
    }
    bool started = false;
    worker_thread([&started, writeFd] {
        started = true;
        report_status(writeFd, 0);
        announce_start();
    });
    unlock_pid_file(pidFd);
    if (!started)
        fail_child(writeFd);
}

int doChildReady() {
    if (setsid() < 0) {
        KXCP_FAILED("setsid");
        return -1;
    }
    if (chdir("/") != 0) {
        // Not examined: the daemon runs on from wherever it is.
    }
    const int fd = open("/dev/null", O_RDWR);
    if (fd < 0) {
        KXCP_FAILED("open");
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        KXCP_FAILED("fstat");
        return -1;
    }
    if (!S_ISCHR(st.st_mode)) {
        close(fd);
        return -1;
    }
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    // /dev/null itself may have landed on one of the standard descriptors.
    if (fd > 2)
        close(fd);
    return 0;
}
