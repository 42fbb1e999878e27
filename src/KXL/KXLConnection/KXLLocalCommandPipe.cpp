// Pipes to local child processes (see KXLLocalCommandPipe.h).
#include "KXLConnection/KXLLocalCommandPipe.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "KXLConnection/KXLPipeFactory.h"
#include "KXLCore/vLog.h"

extern char** environ;

namespace KXL {

namespace {

using Clock = std::chrono::steady_clock;

// Children given up by their owners, reaped once they have ended.
std::vector<pid_t>& released_children() {
    static std::vector<pid_t> pids;
    return pids;
}

// True when pid has ended (and is reaped now) or is not our child.
bool reap_if_ended(pid_t pid, int* status) {
    for (;;) {
        pid_t r = ::waitpid(pid, status, WNOHANG);
        if (r == pid)
            return true;
        if (r == 0)
            return false;
        if (errno == EINTR)
            continue;
        return true;  // ECHILD: someone else reaped it
    }
}

// Waits up to `limit` for pid to end; true when it has (reaped).
bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit, int* status) {
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        if (reap_if_ended(pid, status))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// "NAME=value" entries of this process's environment with the given
// variables set or replaced.
std::vector<std::string> merged_environment(const KXLLocalCommandPipePrototype::Environment& add) {
    std::vector<std::string> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        const std::string name(*e, eq != nullptr ? static_cast<std::size_t>(eq - *e) : 0);
        bool replaced =
            std::any_of(add.begin(), add.end(), [&](const auto& v) { return v.first == name; });
        if (!replaced)
            entries.emplace_back(*e);
    }
    for (const auto& v : add) entries.push_back(v.first + "=" + v.second);
    return entries;
}

std::vector<char*> c_strings(std::vector<std::string>& words) {
    std::vector<char*> out;
    out.reserve(words.size() + 1);
    for (std::string& w : words) out.push_back(w.data());
    out.push_back(nullptr);
    return out;
}

// Starts argv with its standard input on `in` and its standard output on
// `out`; 0 or an errno value.
int spawn_command(std::vector<std::string> argv, std::vector<std::string> environment, int in,
                  int out, pid_t* pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int r = posix_spawn_file_actions_init(&actions);
    if (r != 0)
        return r;
    r = posix_spawnattr_init(&attributes);
    if (r != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return r;
    }
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    if (r == 0)
        r = posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    if (r == 0)
        r = posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    if (r == 0)
        r = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (r == 0)
        r = posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (r == 0)
        r = posix_spawnattr_setsigdefault(&attributes, &all);
    if (r == 0)
        r = posix_spawnattr_setsigmask(&attributes, &none);
    if (r == 0) {
        std::vector<char*> args = c_strings(argv);
        std::vector<char*> env = c_strings(environment);
        r = posix_spawnp(pid, args[0], &actions, &attributes, args.data(), env.data());
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return r;
}

// This program is also the askpass helper of the ssh commands it runs
// (KXLSshPipePrototype::connect): ssh runs it with the password in the
// environment and reads one line from its output. That happens here, during
// static initialisation, before main: the process writes the password and
// ends without running any of the program's start-up. Prompts that do not
// ask for a password (ssh sets SSH_ASKPASS_PROMPT to "confirm" for a yes/no
// question such as an unknown host key, "none" for a notice) are refused.
void serve_askpass_request() {
    const char* secret = std::getenv(KXLSshPipePrototype::kAskpassVariable);
    if (secret == nullptr || std::getenv("SSH_ASKPASS") == nullptr)
        return;
    const char* kind = std::getenv("SSH_ASKPASS_PROMPT");
    if (kind != nullptr && (std::strcmp(kind, "confirm") == 0 || std::strcmp(kind, "none") == 0))
        ::_exit(1);
    std::string line = std::string(secret) + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ::_exit(1);
        done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
}

struct AskpassHelper {
    AskpassHelper() { serve_askpass_request(); }
} g_askpassHelper;

// The framework's SSH pipe kind.
struct SshPipeRegistration {
    SshPipeRegistration() {
        getPipeFactory().registerClass("SSH", &KXLSshPipePrototype::createInstance,
                                       KXLPipeFactory::ListenerCreator(), 0);
    }
} g_sshPipeRegistration;

}  // namespace

// --- KXLChildProcess ---------------------------------------------------------------

KXLChildProcess::~KXLChildProcess() {
    release();
}

void KXLChildProcess::adopt(pid_t pid) {
    release();
    reapReleased();
    m_pid = pid;
}

bool KXLChildProcess::isRunning() {
    if (m_pid <= 0)
        return false;
    int status = 0;
    if (!reap_if_ended(m_pid, &status))
        return true;
    m_pid = -1;
    return false;
}

int KXLChildProcess::finish(std::chrono::milliseconds grace) {
    if (m_pid <= 0)
        return -1;
    const pid_t pid = m_pid;
    m_pid = -1;
    int status = 0;
    if (wait_for_exit(pid, grace, &status))
        return status;
    ::kill(pid, SIGTERM);
    if (wait_for_exit(pid, std::chrono::milliseconds(500), &status))
        return status;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

void KXLChildProcess::release() {
    if (m_pid <= 0)
        return;
    released_children().push_back(m_pid);
    m_pid = -1;
}

std::size_t KXLChildProcess::reapReleased() {
    std::vector<pid_t>& pids = released_children();
    int status = 0;
    pids.erase(std::remove_if(pids.begin(), pids.end(),
                              [&](pid_t pid) { return reap_if_ended(pid, &status); }),
               pids.end());
    return pids.size();
}

// --- KXLLocalCommandPipePrototype ----------------------------------------------------

KXLLocalCommandPipePrototype::KXLLocalCommandPipePrototype() : m_closing(false) {}

KXLLocalCommandPipePrototype::~KXLLocalCommandPipePrototype() {
    // Our own reference to the socket goes first: if nobody else holds it,
    // the command sees the end of its input and exits.
    m_readHandle.reset();
    m_writeHandle.reset();
    if (m_link.expired())
        m_child.finish(kExitGrace);
    else
        m_child.release();
}

KXLEventLoopPipeSP KXLLocalCommandPipePrototype::createInstance() {
    return KXLEventLoopPipeSP(new KXLLocalCommandPipePrototype);
}

int KXLLocalCommandPipePrototype::connect(const KXLConnectivityInfo& info) {
    (void)info;
    if (m_readHandle || m_child.pid() > 0) {
        errno = EISCONN;
        return -1;
    }
    if (m_argv.empty() || m_argv.front().empty()) {
        errno = EINVAL;
        return -1;
    }
    // One socket pair for each direction: the command's input can be ended
    // on its own (a graceful close), and a command that writes its output
    // through a pipe-like transport never finds our writes on that socket.
    // Registered at once: a worker forked meanwhile closes them.
    KXLHandleSP in[2];
    KXLHandleSP out[2];
    if (!KXLHandle::openSocketPair(AF_UNIX, SOCK_STREAM, 0, in) ||
        !KXLHandle::openSocketPair(AF_UNIX, SOCK_STREAM, 0, out))
        return -1;
    pid_t pid = -1;
    const int r =
        spawn_command(m_argv, merged_environment(m_environment), in[1]->fd(), out[1]->fd(), &pid);
    in[1]->close();
    out[1]->close();
    if (r != 0) {
        errno = r;
        return -1;
    }
    m_child.adopt(pid);
    const KXLHandleSP& reading = out[0];
    const KXLHandleSP& writing = in[0];
    m_link = reading;
    m_closing = false;
    attach(reading, writing);
    return 0;
}

void KXLLocalCommandPipePrototype::close(int code) {
    boost::intrusive_ptr<KXLLocalCommandPipePrototype> self(refCount() > 0 ? this : nullptr);
    if (code == 0 && !isClosed() && isBound() && m_writeHandle && m_writeHandle->valid()) {
        m_closing = true;
        // The command reads the end of its input and ends the link itself.
        if (::shutdown(m_writeHandle->fd(), SHUT_WR) == 0)
            return;
    }
    // Handlers hear a real code: 0 would let pending requests go unanswered.
    KXLEventLoopPipePrototype::close(code == 0 ? KXL_ABORT_BROKEN : code);
    m_child.finish(kExitGrace);
}

// --- KXLSshPipePrototype ---------------------------------------------------------------

KXLSshPipePrototype::KXLSshPipePrototype() : m_hasAddress(false), m_program("ssh") {}

KXLSshPipePrototype::~KXLSshPipePrototype() = default;

KXLEventLoopPipeSP KXLSshPipePrototype::createInstance() {
    return KXLEventLoopPipeSP(new KXLSshPipePrototype);
}

void KXLSshPipePrototype::setAddressProperties(const KXLSshAddress& address) {
    m_address = address;
    m_hasAddress = true;
}

std::vector<std::string> KXLSshPipePrototype::sshArguments() const {
    // No terminal on the far side; one password attempt, since the helper
    // would only give the same password again; a host key that is unknown
    // or changed is refused, never asked about (ssh may put that question
    // to the askpass helper as if it were the password prompt).
    std::vector<std::string> options{"-T", "-o", "NumberOfPasswordPrompts=1", "-o",
                                     "StrictHostKeyChecking=yes"};
    if (m_address.getPassword().empty()) {
        // Nothing to answer a prompt with: ssh must never wait for one.
        options.push_back("-o");
        options.push_back("BatchMode=yes");
    }
    return m_address.getArguments(m_program, options);
}

KXLLocalCommandPipePrototype::Environment KXLSshPipePrototype::sshEnvironment() const {
    Environment environment;
    if (m_address.getPassword().empty())
        return environment;
    environment.emplace_back("SSH_ASKPASS", self_executable_path());
    environment.emplace_back("SSH_ASKPASS_REQUIRE", "force");
    // ssh before 8.4 asks the helper only when a display is named.
    if (std::getenv("DISPLAY") == nullptr)
        environment.emplace_back("DISPLAY", ":0");
    environment.emplace_back(kAskpassVariable, m_address.getPassword());
    return environment;
}

int KXLSshPipePrototype::connect(const KXLConnectivityInfo& info) {
    if (!m_hasAddress || m_address.getHost().empty()) {
        KXCP_ERROR() << "the SSH link has no host to connect to." << std::endl;
        errno = EDESTADDRREQ;
        return -1;
    }
    if (m_address.getProtocolVersion() == KXLSshAddress::kSsh1) {
        KXCP_ERROR() << "SSH1 is not supported: the ssh command speaks protocol 2 only;"
                     << " set the connection protocol to SSH2." << std::endl;
        errno = EPROTONOSUPPORT;
        return -1;
    }
    const std::vector<std::string> argv = sshArguments();
    setCommand(argv);
    setEnvironment(sshEnvironment());
    KXL_TRACE(3) << "connecting to KXAgent with '" << command_text(argv) << "'." << std::endl;
    return KXLLocalCommandPipePrototype::connect(info);
}

std::string self_executable_path() {
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string path = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    // A program file replaced since the start (an upgrade) is still
    // reachable through the process's own link.
    static const std::string deleted = " (deleted)";
    if (path.empty() || (path.size() > deleted.size() &&
                         path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0))
        return "/proc/" + std::to_string(::getpid()) + "/exe";
    return path;
}

}  // namespace KXL
