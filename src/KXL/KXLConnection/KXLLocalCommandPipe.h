// Pipes to a local child process: a command (KXLLocalCommandPipePrototype),
// the ssh command of an SSH link (KXLSshPipePrototype), and the child
// process bookkeeping they share with the TLS pipe (KXLChildProcess).
//
// A command pipe starts its command with the command's standard input and
// output on socket pairs (one each) and talks to it over the other ends like
// any socket pipe (KXLEventLoopPipe.h: framing, loop-driven or blocking use).
// The command is run directly from an argument vector (posix_spawnp, which
// also keeps the process's fork handlers out of it): no shell ever sees the
// arguments, so nothing in them (a host, a user, a key file) can be read as
// shell syntax. The child gets a session of its own (no controlling
// terminal), the default signal dispositions, and no descriptor of the
// daemon but its two sockets on 0 and 1 and the standard error on 2.
//
// The pipe owns its child. Closing the link with code 0 is a graceful close:
// the command's input ends and the link ends when the command has closed its
// output (this needs a loop; an unbound pipe closes at once). Any other close
// ends the link at once. Once the link is over the child is reaped: it gets
// a short time to exit by itself, then SIGTERM, then SIGKILL. A pipe that
// has handed its socket on (detach) leaves the child running for whoever
// holds the socket; it is reaped once it has ended.
//
// The SSH pipe builds the ssh argument vector from a KXLSshAddress. Its
// password never goes on the command line: ssh is told to ask its askpass
// helper (SSH_ASKPASS, SSH_ASKPASS_REQUIRE=force), the helper is this very
// program (see serve_askpass_request in the .cpp), and the password travels
// in the environment of ssh and its helper only, which no other user can
// read (/proc/<pid>/environ is private to the owner). Without a password ssh
// runs in batch mode and never prompts. Protocol 1 (SSH1) is refused with an
// error record: current OpenSSH speaks protocol 2 only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/weak_ptr.hpp>

#include "KXLConnection/KXLConnectionInfo.h"
#include "KXLConnection/KXLEventLoopPipe.h"

namespace KXL {

// A child process that its owner must reap.
class KXLChildProcess {
public:
    KXLChildProcess() = default;
    // A child still running is released (reaped once it has ended).
    ~KXLChildProcess();
    KXLChildProcess(const KXLChildProcess&) = delete;
    KXLChildProcess& operator=(const KXLChildProcess&) = delete;

    // Takes charge of pid (a child of this process). Earlier released
    // children that have ended are reaped on the way.
    void adopt(pid_t pid);
    pid_t pid() const noexcept { return m_pid; }
    bool isRunning();
    // Lets the child end: waits up to `grace` for it to exit by itself, then
    // sends SIGTERM and waits up to half a second, then SIGKILL; reaps it.
    // The wait status, or -1 when there was no child to reap.
    int finish(std::chrono::milliseconds grace);
    // Gives the child up without waiting; it is reaped once it has ended.
    void release();
    // Reaps the released children that have ended; how many still run.
    static std::size_t reapReleased();

private:
    pid_t m_pid = -1;
};

class KXLLocalCommandPipePrototype : public KXLEventLoopPipePrototype {
public:
    typedef std::vector<std::pair<std::string, std::string>> Environment;

    // How long a command may take to exit by itself once its link is over.
    static constexpr std::chrono::milliseconds kExitGrace{300};

    KXLLocalCommandPipePrototype();
    ~KXLLocalCommandPipePrototype() override;

    // The command: argv[0] is looked up on PATH unless it holds a '/'.
    void setCommand(const std::vector<std::string>& argv) { m_argv = argv; }
    const std::vector<std::string>& getCommand() const { return m_argv; }
    // Variables set (or replaced) in the command's environment on top of
    // this process's own.
    void setEnvironment(const Environment& variables) { m_environment = variables; }
    const Environment& getEnvironment() const { return m_environment; }

    // Starts the command; info is not read (the command says where the link
    // goes). 0, or -1 with errno set (EISCONN, EINVAL for no command, or why
    // the command could not be started).
    int connect(const KXLConnectivityInfo& info) override;
    std::string getPipeType() const override { return "LocalCommand"; }
    static KXLEventLoopPipeSP createInstance();

    pid_t getChildPid() const noexcept { return m_child.pid(); }
    // Set while a graceful close is under way.
    bool isClosing() const noexcept { return m_closing; }

protected:
    void setClosing(bool closing) noexcept { m_closing = closing; }
    // Code 0: graceful close (see the file comment); otherwise at once.
    void close(int code) override;

private:
    std::vector<std::string> m_argv;
    Environment m_environment;
    KXLChildProcess m_child;
    boost::weak_ptr<KXLHandle> m_link;  // the reading socket, to know whether it lives on
    bool m_closing;
};

class KXLSshPipePrototype : public KXLLocalCommandPipePrototype {
public:
    // The environment variable that carries the password to the askpass
    // helper.
    static constexpr const char* kAskpassVariable = "QORHB_SSH_ASKPASS";

    KXLSshPipePrototype();
    ~KXLSshPipePrototype() override;

    void setAddressProperties(const KXLSshAddress& address);
    const KXLSshAddress& getAddressProperties() const { return m_address; }
    // The ssh program (default "ssh", looked up on PATH).
    void setProgram(const std::string& program) { m_program = program; }
    const std::string& getProgram() const { return m_program; }

    // Builds the ssh command from the address properties and starts it; info
    // is not read. -1 with errno EDESTADDRREQ without address properties,
    // EPROTONOSUPPORT for SSH1 (both with an error record).
    int connect(const KXLConnectivityInfo& info) override;
    std::string getPipeType() const override { return "SSH"; }
    static KXLEventLoopPipeSP createInstance();

    // The argument vector and the environment additions connect() uses for
    // the address properties (exposed for the tests).
    std::vector<std::string> sshArguments() const;
    Environment sshEnvironment() const;

private:
    KXLSshAddress m_address;
    bool m_hasAddress;
    std::string m_program;
};

// The path under which this program can be run again (for SSH_ASKPASS).
std::string self_executable_path();

}  // namespace KXL
