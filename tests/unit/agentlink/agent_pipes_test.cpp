// The agent link: the pipe kinds (command pipe, SSH pipe and its two-step
// close, the askpass helper, SSH1 refused), the pipe factory entries, and
// connecting an operator to a fake agent (greeting, log-on matched by ID,
// time limits, no password in any log record).
//
// The fake agent runs on a thread of the test and speaks the wire form
// (XML text and one NUL byte) over a local or TCP socket; the daemon's side
// runs in the test's own thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KXAXML/KXAXML.h"
#include "agentlink/KXCPAgentConnection.h"
#include "application/KXCPApplication.h"
#include "application/KXCPConfiguration.h"
#include "agentlink/KXCPSshPipe.h"
#include "KXLConnection/KXLLocalCommandPipe.h"
#include "KXLConnection/KXLPipeFactory.h"
#include "KXLConnection/KXLSslPipe.h"
#include "KXLControl/KXLOperator.h"
#include "KXLCore/KXLBase64.h"
#include "KXLMessage/KXLMessage.h"
#include "support/test_support.h"
#include "agentlink/agent_pipes_support.h"
#include "KXLCore/vLog.h"

// Drives the agent link from the ssh command line up to a logged-on operator. Pipe tests put a
// shell script in the place of ssh and turn an event loop by hand; link tests start a FakeAgent
// script on its thread, build a configuration from the agent's address and call open_agent_link in
// the test's thread. Values the agent thread captures are read after join(), and the operator must
// drop its accesser first, or the script would sit in waitClosed until its limit. The test program
// also acts as the askpass helper, for which the current environment is copied.
extern char** environ;

namespace {

using namespace agent_pipes_test;

// --- the SSH command -------------------------------------------------------------------

KXL::KXLSshAddress ssh_address(int version, const std::string& user, const std::string& key,
                               const std::string& password, const std::string& host) {
    // The version is the address's own code, not the protocol number: 1 leads to "-2" on the
    // command line, and 0 is refused as SSH1.
    KXL::KXLSshAddress address;
    address.setProtocolVersion(version);
    address.setUser(user);
    address.setKeyFile(key);
    address.setPassword(password);
    address.setHost(host);
    return address;
}

TEST(AgentSshPipe, ArgumentsAndEnvironment) {
    struct Case {
        const char* what;
        KXL::KXLSshAddress address;
        std::vector<std::string> argv;
        bool askpass;
    };
    // The expected words fix both content and order. A user adds -l, a port adds -p before it, and
    // a key without a password adds BatchMode=yes, so that ssh fails instead of prompting. The
    // "--" ends the options, so a host that begins with a dash is still taken as the destination.
    // Words stay unquoted, as in "/k/id rsa", because no shell splits them.
    const Case cases[] = {
        {"password only",
         ssh_address(1, "panel", "", "pw", "agent.example.net"),
         {"ssh", "-2", "-T", "-o", "NumberOfPasswordPrompts=1", "-o", "StrictHostKeyChecking=yes",
          "-l", "panel", "--", "agent.example.net"},
         true},
        {"key only: batch mode",
         ssh_address(1, "", "/k/id rsa", "", "h"),
         {"ssh", "-2", "-T", "-o", "NumberOfPasswordPrompts=1", "-o", "StrictHostKeyChecking=yes",
          "-o", "BatchMode=yes", "-i", "/k/id rsa", "--", "h"},
         false},
        {"shell syntax stays one word",
         ssh_address(1, "o'brien", "", "pw", "-oProxyCommand=evil"),
         {"ssh", "-2", "-T", "-o", "NumberOfPasswordPrompts=1", "-o", "StrictHostKeyChecking=yes",
          "-l", "o'brien", "--", "-oProxyCommand=evil"},
         true},
        {"port",
         [] {
             // ssh_address takes no port, so this case sets it in a lambda that is called on the
             // spot.
             KXL::KXLSshAddress address = ssh_address(1, "panel", "", "pw", "h");
             address.setPort(2222);
             return address;
         }(),
         {"ssh", "-2", "-T", "-o", "NumberOfPasswordPrompts=1", "-o", "StrictHostKeyChecking=yes",
          "-p", "2222", "-l", "panel", "--", "h"},
         true},
    };
    for (const Case& c : cases) {
        KXL::KXLSshPipePrototype pipe;
        pipe.setAddressProperties(c.address);
        EXPECT_EQ(pipe.sshArguments(), c.argv) << c.what;
        const auto env = pipe.sshEnvironment();
        // The environment is a list of name and value pairs. The "(unset)" mark keeps a missing
        // variable apart from an empty one in a failure message.
        auto value = [&](const std::string& name) -> std::string {
            for (const auto& v : env)
                if (v.first == name)
                    return v.second;
            return "(unset)";
        };
        if (c.askpass) {
            // ssh starts the program named here to ask for the password; "force" makes it do so
            // even when it has a terminal. The password itself travels in a variable of the
            // child's environment.
            EXPECT_EQ(value("SSH_ASKPASS"), KXL::self_executable_path()) << c.what;
            EXPECT_EQ(value("SSH_ASKPASS_REQUIRE"), "force") << c.what;
            EXPECT_EQ(value(KXL::KXLSshPipePrototype::kAskpassVariable), c.address.getPassword())
                << c.what;
        } else {
            // Without a password there is nothing for a helper to answer, so no variable may be
            // added at all.
            EXPECT_TRUE(env.empty()) << c.what;
        }
        // Command lines can be read by other processes, so the password "pw" must not appear even
        // as part of a word. The fixed options happen not to contain these letters; a new option
        // that does would fail here.
        for (const std::string& word : pipe.sshArguments())
            EXPECT_EQ(word.find("pw"), std::string::npos) << c.what;
    }
}

// Runs this test program as ssh would run its askpass helper.
std::pair<int, std::string> run_askpass(const std::vector<std::string>& extraEnv) {
    // The child's standard output is led into this pipe; the result is its exit status with all it
    // wrote.
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    // The extra variables are appended, not merged: one that is already inherited under the same
    // name would stay ahead of them in the list.
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // The pointers lead into the strings of env, so env must not change from here until the spawn.
    // The null pointer ends the list, as the call requires.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string self = KXL::self_executable_path();
    std::string prompt = "panel@agent's password: ";
    // ssh passes its prompt as the helper's one argument. Both strings are named variables because
    // argv keeps bare pointers to them.
    char* argv[] = {const_cast<char*>(self.c_str()), prompt.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent has closed its copy of the write end by now; with that still open, read would
    // never report the end. Reading to the end before waitpid also keeps a child with much output
    // from blocking on a full pipe.
    std::string text;
    char chunk[256];
    ssize_t n;
    while ((n = ::read(out[0], chunk, sizeof chunk)) > 0) text.append(chunk, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit statuses run from 0 to 255, so -1 clearly marks a child that was ended by a signal.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(AgentSshPipe, ProgramAnswersAsAskpassHelper) {
    const std::string secret =
        std::string(KXL::KXLSshPipePrototype::kAskpassVariable) + "=" + "pass word";
    const std::string askpass = "SSH_ASKPASS=" + KXL::self_executable_path();
    auto password = run_askpass({secret, askpass});
    EXPECT_EQ(password.first, 0);
    // The line break belongs to the answer: ssh reads the password as one line.
    EXPECT_EQ(password.second, "pass word\n");
    // A yes/no question (an unknown host key) is never answered with it.
    auto confirm = run_askpass({secret, askpass, "SSH_ASKPASS_PROMPT=confirm"});
    // Both halves count: the non-zero status is the refusal, and the empty output shows that the
    // password was not printed.
    EXPECT_EQ(confirm.first, 1);
    EXPECT_EQ(confirm.second, "");
}

TEST(AgentSshPipe, Ssh1FailsWithClearRecord) {
    LogCapture log;
    boost::intrusive_ptr<KXCPSshPipePrototype> pipe(new KXCPSshPipePrototype);
    pipe->setAddressProperties(ssh_address(0, "u", "/k/id", "", "host"));
    KXL::KXLConnectionInfo info;
    // Cleared so that a value left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(pipe->connect(info), -1);
    EXPECT_EQ(errno, EPROTONOSUPPORT);
    // The refusal comes before any process is started, so there is no child to wait for.
    EXPECT_EQ(pipe->getChildPid(), -1);
    EXPECT_NE(log.text().find("SSH1 is not supported: the ssh command speaks protocol 2 only;"
                              " set the connection protocol to SSH2."),
              std::string::npos)
        << log.text();
}

// A pipe's link has ended when its default handler hears abort.
class EndWatch : public KXL::KXLTaskHandlerPrototype {
public:
    // The handler owns the message it is given: it keeps the text and must destroy the object.
    void handle(KXL::KXLMessage* message) override {
        received.push_back(message->toText());
        message->destroy();
    }
    // The tests read 0 as "not ended yet", which works as long as abort codes are non-zero.
    void abort(int code) override { ended = code; }
    std::vector<std::string> received;
    int ended = 0;
};

// An ssh pipe running a script in place of ssh, on its own event loop, with
// a watch for what it delivers and how it ends.
struct WatchedSshPipe {
    // Tests unpack this struct as [pipe, watch, loop], so the order of the members matters, and a
    // new member would break those bindings.
    boost::intrusive_ptr<KXCPSshPipePrototype> pipe{new KXCPSshPipePrototype};
    boost::intrusive_ptr<EndWatch> watch{new EndWatch};
    KXL::KXLEventLoopSP loop{new KXL::KXLEventLoopPrototype};

    // 0, or what connecting gave.
    template <class Address>
    int start(const std::string& program, const Address& address) {
        // Program, address, handler and loop are all set before connect, which starts the child
        // and from then on needs them.
        pipe->setProgram(program);
        pipe->setAddressProperties(address);
        pipe->setDefaultHandler(watch);
        pipe->initialize(loop);
        return pipe->connect(KXL::KXLConnectionInfo());
    }
};

bool process_gone(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the process exists. An ended child that
    // nobody has waited for still exists, so ESRCH also proves that the pipe has reaped it.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(AgentSshPipe, RunsSshWithoutShellAndPasswordReachesAskpassOnly) {
    TempDir dir;
    const std::string ssh = dir.file("ssh");
    // Records its arguments and what the askpass helper answers, then echoes
    // its input back.
    write_script(ssh,
                 "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                 "\"$SSH_ASKPASS\" \"password: \" > \"$0.answer\"\n"
                 "exec cat\n");
    // A shell would split this at the semicolon and create the file; passed as one argument, it
    // must show up unchanged as the last line of the recorded arguments.
    const std::string host = "agent; touch " + dir.file("pwned");
    WatchedSshPipe link;
    ASSERT_EQ(link.start(ssh, ssh_address(1, "panel", "", "pass word", host)), 0);
    auto& [pipe, watch, loop] = link;
    const pid_t child = pipe->getChildPid();
    ASSERT_GT(child, 0);

    EXPECT_EQ(
        wait_for_file(ssh + ".args"),
        "-2\n-T\n-o\nNumberOfPasswordPrompts=1\n-o\nStrictHostKeyChecking=yes\n-l\npanel\n--\n" +
            host + "\n");
    // This runs the real chain: the script calls the program named in SSH_ASKPASS, which finds the
    // password in the environment it inherited.
    EXPECT_EQ(wait_for_file(ssh + ".answer"), "pass word\n");
    // By now the script has finished both files, so a command split off by a shell would have had
    // time to run.
    EXPECT_FALSE(fs::exists(dir.file("pwned")));

    // The link carries messages both ways (cat sends ours back).
    ASSERT_TRUE(pipe->send(make_message("<packet id=\"e1\"><data><x/></data></packet>"), -1));
    // Delivery happens only while the loop runs; the echoed packet shows that framing works in
    // both directions.
    EXPECT_TRUE(loop->runUntil([&] { return !watch->received.empty(); }, kPatience));

    // A graceful close: cat sees the end of its input, ends, and so does the
    // link.
    pipe->forceClose();
    // The first call only begins the close. The end is reported later, from the loop, once cat has
    // exited.
    EXPECT_TRUE(pipe->isClosing());
    EXPECT_TRUE(loop->runUntil([&] { return watch->ended != 0; }, kPatience));
    // An orderly end is reported with the broken code too; the handler gets no separate code for
    // it.
    EXPECT_EQ(watch->ended, KXL::KXL_ABORT_BROKEN);
    EXPECT_EQ(pipe->getChildPid(), -1);
    EXPECT_TRUE(process_gone(child));
}

TEST(AgentSshPipe, SecondForceCloseForcesWhileStillClosing) {
    TempDir dir;
    const std::string ssh = dir.file("ssh");
    // With exec, sleep takes over the shell's process, so the child's ID is that of sleep itself
    // and ending it leaves nothing behind. It ignores its input, so the end of input alone does
    // not stop it.
    write_script(ssh, "exec sleep 30\n");  // never reads its input
    WatchedSshPipe link;
    ASSERT_EQ(link.start(ssh, ssh_address(1, "u", "/k", "", "h")), 0);
    auto& [pipe, watch, loop] = link;
    const pid_t child = pipe->getChildPid();

    pipe->forceClose();
    // Time in which an end reported too early would show up.
    loop->runFor(200ms);
    EXPECT_TRUE(pipe->isClosing());
    EXPECT_FALSE(pipe->isClosed());
    EXPECT_EQ(watch->ended, 0);

    pipe->forceClose();
    // The loop is not run between the second call and these checks: that call must stop the child,
    // reap it and report the end before it returns.
    EXPECT_TRUE(pipe->isClosed());
    EXPECT_EQ(watch->ended, KXL::KXL_ABORT_BROKEN);
    EXPECT_TRUE(process_gone(child));
}

TEST(AgentSshPipe, UnstartableCommandFailsConnect) {
    boost::intrusive_ptr<KXL::KXLLocalCommandPipePrototype> pipe(
        new KXL::KXLLocalCommandPipePrototype);
    // A program that cannot be executed must fail connect itself with the reason in errno, instead
    // of looking like a child that started and soon ended.
    pipe->setCommand({"/nonexistent/qorhb-no-such-ssh"});
    errno = 0;
    EXPECT_EQ(pipe->connect(KXL::KXLConnectionInfo()), -1);
    EXPECT_EQ(errno, ENOENT);
    // errno need not be cleared here: the ENOENT left by the first attempt cannot pass for EINVAL.
    pipe->setCommand({});
    EXPECT_EQ(pipe->connect(KXL::KXLConnectionInfo()), -1);
    EXPECT_EQ(errno, EINVAL);
}

// --- the pipe factory -----------------------------------------------------------------

TEST(AgentPipeFactory, KindsOfTheAgentLink) {
    KXL::KXLPipeFactory& factory = KXL::getPipeFactory();
    const struct {
        const char* type;
        const char* pipeType;
    } kinds[] = {{"NamedPipe", "NamedPipe"},
                 {"TCP", "TCP"},
                 {"SSL", "SSL"},
                 {"SSH", "SSH"},
                 {"KXCPSSH", "KXCPSSH"}};
    for (const auto& kind : kinds) {
        KXL::KXLEventLoopPipeSP pipe = factory.create(kind.type);
        ASSERT_TRUE(pipe) << kind.type;
        // The name used to create a pipe must come back from it unchanged, as later code tells the
        // kinds apart by that name.
        EXPECT_EQ(pipe->getPipeType(), kind.pipeType);
    }
    // Matching names would not prove the class, so the casts check it. The temporary pointer lives
    // to the end of the statement, and just the outcome of the cast is used.
    EXPECT_TRUE(dynamic_cast<KXCPSshPipePrototype*>(factory.create("KXCPSSH").get()));
    EXPECT_TRUE(dynamic_cast<KXL::KXLSslPipePrototype*>(factory.create("SSL").get()));
    // The SSH kind listens like the local named pipe.
    EXPECT_TRUE(factory.createListener("KXCPSSH"));
}

TEST(AgentPipeFactory, CreateAgentPipeFillsTheSshAddress) {
    const KXCPConfiguration config = configuration_for(
        "<remote><protocol>SSH2</protocol><address>agent.example.net</address><port>2222</port>"
        "<user>panel</user><password>pw</password><key_file>/k/id</key_file></remote>");
    // With the configuration passed in, the SSH details come from it and not from the application
    // object.
    KXL::KXLEventLoopPipeSP pipe = create_agent_pipe(config.connectionInfo(), config);
    auto* ssh = dynamic_cast<KXCPSshPipePrototype*>(pipe.get());
    ASSERT_NE(ssh, nullptr);
    const KXL::KXLSshAddress& address = ssh->getAddressProperties();
    EXPECT_EQ(address.getHost(), "agent.example.net");
    EXPECT_EQ(address.getUser(), "panel");
    EXPECT_EQ(address.getPassword(), "pw");
    EXPECT_EQ(address.getKeyFile(), "/k/id");
    EXPECT_EQ(address.getPort(), 2222);
    EXPECT_EQ(address.getProtocolVersion(), KXL::KXLSshAddress::kSsh2);

    // Creating an SSH1 pipe still succeeds and keeps the version; the refusal comes later, from
    // connect.
    const KXCPConfiguration ssh1 = configuration_for(
        "<remote><protocol>SSH1</protocol><address>h</address><password>pw</password></remote>");
    pipe = create_agent_pipe(ssh1.connectionInfo(), ssh1);
    ASSERT_TRUE(pipe);
    EXPECT_EQ(dynamic_cast<KXCPSshPipePrototype*>(pipe.get())
                  ->getAddressProperties()
                  .getProtocolVersion(),
              KXL::KXLSshAddress::kSsh1);

    LogCapture log;
    // A changed copy, so the configuration keeps its valid type. An unknown type must give an
    // empty pointer and a log record.
    KXL::KXLConnectionInfo unknown = config.connectionInfo();
    unknown.setPipeType("Carrier pigeon");
    EXPECT_FALSE(create_agent_pipe(unknown, config));
    EXPECT_NE(log.text().find("there is no pipe of type 'Carrier pigeon'."), std::string::npos);
}

// --- connecting to the agent ------------------------------------------------------------

TEST(AgentLink, LocalSocketTakesGreetingTargetAndSendsNoLogin) {
    TempDir dir;
    FakeAgent agent(FakeAgent::kLocal, dir);
    std::optional<std::string> first;
    agent.run([&](FakeLink& link) {
        link.send(greeting("agentconn7"));
        // Were a log-on sent on a local socket, it would arrive first and land here in place of
        // the operator's packet.
        first = link.receive();
        link.send(answer("after", "<ok/>"));
        link.waitClosed();
    });
    const KXCPConfiguration config = configuration_for(agent.connection());
    boost::intrusive_ptr<TestOperator> op(new TestOperator);

    ASSERT_EQ(open_agent_link(config, op), 0);
    ASSERT_NE(op->agent(), nullptr);
    // The link takes its ID from the target named in the greeting.
    EXPECT_EQ(op->agent()->getID(), "agentconn7");
    // The cast is to a reference, so a transport of another class throws and fails the test
    // instead of yielding a null pointer.
    EXPECT_EQ(dynamic_cast<KXL::KXLPipePrototype&>(*op->agent()->getFreeTransport()).getPipeType(),
              "NamedPipe");

    // The first thing the agent hears is what the operator sends.
    ASSERT_TRUE(
        op->agent()->send(make_message("<packet id=\"m1\"><data><hello/></data></packet>"), -1));
    // What the agent sends reaches the operator through its loop.
    EXPECT_TRUE(op->runUntil([&] { return !op->received.empty(); }));
    // Dropping the accesser closes the link and so ends the agent's waitClosed; without it the
    // join would last until that wait's limit.
    op->initAccesser(KXL::KXLAccesserSP());
    agent.join();
    // Written by the agent's thread, so it may be read only after the join.
    ASSERT_TRUE(first.has_value());
    EXPECT_NE(first->find("hello"), std::string::npos) << *first;
    EXPECT_EQ(first->find("login"), std::string::npos) << *first;
}

// What the fake agent does once the log-on request (with its ID) is in.
typedef std::function<void(FakeLink&, const std::string& loginId)> LoginScript;

struct LoginCase {
    const char* what;
    LoginScript script;
    int result;
    const char* record;          // a text the log must hold (null: none)
    const char* deliveredLater;  // a text the operator must receive after the link is up
    int limit = kLongLinkLimit;  // the link's time limit: short where no answer comes
};

// One log-on against the fake agent: what the agent heard, the outcome, how
// long it took and what was recorded.
struct LoginAttempt {
    // The whole attempt runs in the constructor. The script holds the case by reference, so the
    // case must outlive the attempt, and login may be read only after agent.join().
    explicit LoginAttempt(const LoginCase& c) {
        agent.run([this, &c](FakeLink& link) {
            link.send(greeting("agentconn3"));
            // When no request arrives, login and its ID are left empty, and the checks on the
            // request then fail with a readable message.
            login = link.receive().value_or("");
            c.script(link, id_of(login));
            link.waitClosed();
        });
        const KXCPConfiguration config = configuration_for(agent.connection(c.limit));
        // Started after the configuration is built, so that only the opening of the link is timed.
        const ThreadClock clock;
        rc = open_agent_link(config, op);
        took = clock.elapsed();
    }

    // The greeting did not come within the limit: the log-on was never tried.
    bool greetedLate() const {
        // The text must match the logged record letter for letter; if the record's wording
        // changed, this would turn false and the retries would stop without notice.
        return log.text().find("Failed to read KXAgent greating message") != std::string::npos;
    }

    TempDir dir;
    // TCP, because the log-on takes its user and password from the remote form of the connection;
    // the local form has neither.
    FakeAgent agent{FakeAgent::kTcp, dir};
    std::string login;
    boost::intrusive_ptr<TestOperator> op{new TestOperator};
    LogCapture log;
    int rc = 0;
    std::chrono::nanoseconds took{};
};

class AgentLogin : public testing::TestWithParam<LoginCase> {};

TEST_P(AgentLogin, AnswerIsMatchedByIdWithinTheTimeLimit) {
    const LoginCase& c = GetParam();
    auto attempt = std::make_unique<LoginAttempt>(c);
    // With a short limit the greeting has to come within it as well; when a
    // busy machine held the fake agent up for longer, the log-on was never
    // tried: again.
    for (int again = 0; again < 3 && c.limit < kLongLinkLimit && attempt->greetedLate(); ++again) {
        // The old attempt must go first: assigning directly would build the new one, with its log
        // capture and agent thread, while the old was still alive. With three repeats there are at
        // most four attempts.
        attempt.reset();
        attempt = std::make_unique<LoginAttempt>(c);
    }
    const int rc = attempt->rc;
    const auto& op = attempt->op;
    EXPECT_EQ(rc, c.result);
    if (c.limit < kLongLinkLimit) {
        // The limit applies to each wait, but the greeting comes at once, so one wait uses it up:
        // with a limit of 1 s, the attempt must end in under 3 s.
        EXPECT_LT(attempt->took, std::chrono::seconds(c.limit) + 2s)
            << "the time limit is " << c.limit << " s";
    } else {
        // With the limit of 30 s this allows 15 s: slack for a busy machine, yet short enough to
        // show that no wait ran out.
        EXPECT_LT(attempt->took, std::chrono::seconds(c.limit) / 2)
            << "an answer, or the end of the link, ends the wait before the limit";
    }
    if (rc == 0) {
        ASSERT_NE(op->agent(), nullptr);
        EXPECT_EQ(op->agent()->getID(), "agentconn3");
        if (c.deliveredLater != nullptr) {
            // The message came in during the log-on, before the operator had its link; it must
            // have been kept and is handed over once the loop runs.
            EXPECT_TRUE(op->runUntil([&] { return !op->received.empty(); }));
            ASSERT_FALSE(op->received.empty());
            EXPECT_NE(op->received.front().find(c.deliveredLater), std::string::npos);
        }
        op->initAccesser(KXL::KXLAccesserSP());
    } else {
        // A failed log-on leaves the operator as it was: no link, and nothing delivered, not even
        // the foreign message that came first.
        EXPECT_FALSE(op->getAccesser());
        EXPECT_TRUE(op->received.empty());
    }
    // Also 0 after a failure: a link that never came up is reported by the result, not as a
    // disconnect.
    EXPECT_EQ(op->disconnects, 0);
    // The agent's thread writes the request text, so the join has to come before it is read.
    attempt->agent.join();

    // The request: the auth name and the Base64 password under
    // data/system/login, with an ID to match the answer by.
    const std::string& login = attempt->login;
    EXPECT_NE(login.find("<login_name>admin</login_name>"), std::string::npos) << login;
    // Base64 is an encoding and hides nothing, so the log is searched below for this form as well
    // as for the plain password.
    const std::string encoded = KXL::Base64::encode(std::string(kPassword));
    EXPECT_NE(login.find("<password>" + encoded + "</password>"), std::string::npos) << login;
    EXPECT_FALSE(id_of(login).empty()) << login;

    const std::string records = attempt->log.text();
    if (c.record != nullptr) {
        EXPECT_NE(records.find(c.record), std::string::npos) << records;
    }
    EXPECT_EQ(records.find(kPassword), std::string::npos) << records;
    EXPECT_EQ(records.find(encoded), std::string::npos) << records;
}

const LoginCase kLoginCases[] = {
    {"accepted", [](FakeLink& link, const std::string& id) { link.send(answer(id, kToken)); }, 0,
     nullptr, nullptr},
    {"refused", [](FakeLink& link, const std::string& id) { link.send(answer(id, kRefused)); }, -1,
     "OperatorConnection login failed.", nullptr},
    {"a foreign message with a token is not the answer",
     [](FakeLink& link, const std::string& id) {
         // The foreign ID contains the real one, so a comparison of parts would accept the token
         // and give 0; only a match of the whole ID reaches the refusal and gives -1.
         link.send(answer("foreign-" + id, kToken));
         link.send(answer(id, kRefused));
     },
     -1, "OperatorConnection login failed.", nullptr},
    {"a message before the answer reaches the operator later",
     [](FakeLink& link, const std::string& id) {
         // The same foreign ID, but now the real answer accepts: the log-on must neither stop at
         // the early message nor lose it.
         link.send(answer("foreign-" + id, "<early/>"));
         link.send(answer(id, kToken));
     },
     0, nullptr, "early"},
    {"no answer in time", [](FakeLink&, const std::string&) {}, -1,
     "_pipe.readMessage has failed. error is 'Connection timed out'.", nullptr, 1},
    {"link closed instead of an answer", [](FakeLink& link, const std::string&) { link.close(); },
     -1, "_pipe.readMessage has failed. error is 'Connection reset by peer'.", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Agent, AgentLogin, testing::ValuesIn(kLoginCases),
                         [](const testing::TestParamInfo<LoginCase>& info) {
                             std::string name = info.param.what;
                             // gtest allows only letters, digits and underscores in these names:
                             // "no answer in time" becomes "no_answer_in_time". Two cases must not
                             // become equal this way. The cast is needed because isalnum is
                             // undefined for negative values.
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

TEST(AgentLink, GreetingFailuresFailTheConnection) {
    // The record names the function's signature and source file, so renaming or moving that
    // function means changing this text too.
    const char* const kGreetingRecord =
        "int KXCPApplicationPrototype::connect_agent(const KXL::KXLOperatorSP&) const at "
        "KXCPAgentConnection.cpp:";
    struct Case {
        const char* what;
        std::function<void(FakeLink&)> script;
        const char* record;
        const char* agentWords = "";  // the agent's error, as recorded
        int limit = kLongLinkLimit;   // the link's time limit: short where no greeting comes
    };
    const Case cases[] = {
        {"no greeting in time", [](FakeLink& link) { link.waitClosed(); },
         "Failed to read KXAgent greating message: Connection timed out.", "", 1},
        {"link closed before the greeting", [](FakeLink& link) { link.close(); },
         "Failed to read KXAgent greating message: Connection reset by peer."},
        {"error in place of the greeting",
         [](FakeLink& link) {
             // The packet has a usable target, yet the error in its data decides: the link is
             // refused, and the agent's code and words are recorded.
             link.send(
                 "<packet version=\"4.5.0\" origin=\"kxagent\" target=\"agentconn4\">"
                 "<data><error><code>503</code><text>too many links</text></error></data>"
                 "</packet>");
         },
         "Failed to read KXAgent greating message: Connection refused.",
         "the agent refused the link in its greeting: error 503 'too many links'."},
    };
    for (const Case& c : cases) {
        TempDir dir;
        FakeAgent agent(FakeAgent::kTcp, dir);
        bool closedByDaemon = false;
        agent.run([&](FakeLink& link) {
            c.script(link);
            // A script may have waited for the end already; once it was seen, or the agent closed
            // the link itself, this returns true at once. In the other cases it shows that the
            // daemon closes a link it gives up.
            closedByDaemon = link.waitClosed();
        });
        const KXCPConfiguration config = configuration_for(agent.connection(c.limit));
        boost::intrusive_ptr<TestOperator> op(new TestOperator);
        LogCapture log;
        const ThreadClock clock;
        EXPECT_EQ(open_agent_link(config, op), -1) << c.what;
        if (c.limit < kLongLinkLimit) {
            EXPECT_LT(clock.elapsed(), std::chrono::seconds(c.limit) + 2s)
                << c.what << ": the time limit is " << c.limit << " s";
        } else {
            // Half of 30 s, so a daemon that overlooked the closed link or the error and waited
            // out the limit would fail here.
            EXPECT_LT(clock.elapsed(), std::chrono::seconds(c.limit) / 2)
                << c.what << ": ends at the link's end, not at the limit";
        }
        EXPECT_FALSE(op->getAccesser()) << c.what;
        agent.join();
        // Set by the agent's thread, hence checked only after the join.
        EXPECT_TRUE(closedByDaemon) << c.what;
        const std::string records = log.text();
        EXPECT_NE(records.find(kGreetingRecord), std::string::npos) << records;
        EXPECT_NE(records.find(c.record), std::string::npos) << c.what << "\n" << records;
        EXPECT_NE(records.find(c.agentWords), std::string::npos) << c.what << "\n" << records;
    }
}

// The application object connects with its current configuration.
TEST(AgentLink, ApplicationConnectsWithItsCurrentConfiguration) {
    KXCPApplicationPrototype* app = KXCPApplicationPrototype::instance();
    // The application object is shared by the whole program. Holding the pointer keeps the old
    // configuration alive while others are applied, so that it can be put back at the end.
    const boost::shared_ptr<KXCPConfiguration> saved = app->configuration();
    TempDir dir;
    FakeAgent agent(FakeAgent::kLocal, dir);
    agent.run([&](FakeLink& link) {
        link.send(greeting("agentconn9"));
        link.waitClosed();
    });
    app->applyConfiguration(configuration_for(agent.connection()));
    boost::intrusive_ptr<TestOperator> op(new TestOperator);
    // No configuration is passed: the fake agent can be reached only through the one applied just
    // before.
    EXPECT_EQ(app->connect_agent(op), 0);
    ASSERT_NE(op->agent(), nullptr);
    EXPECT_EQ(op->agent()->getID(), "agentconn9");
    op->initAccesser(KXL::KXLAccesserSP());
    agent.join();

    // The SSH address comes from the current configuration too.
    app->applyConfiguration(configuration_for(
        "<remote><protocol>SSH2</protocol><address>h.example</address><password>pw</password>"
        "</remote>"));
    // Without a second argument the SSH details are taken from the application's configuration,
    // unlike in the factory test.
    KXL::KXLEventLoopPipeSP pipe = create_agent_pipe(app->configuration()->connectionInfo());
    auto* ssh = dynamic_cast<KXCPSshPipePrototype*>(pipe.get());
    ASSERT_NE(ssh, nullptr);
    EXPECT_EQ(ssh->getAddressProperties().getHost(), "h.example");
    app->applyConfiguration(*saved);
}

TEST(AgentLink, RefusedConnectionIsReported) {
    TempDir dir;
    // Nothing has bound this path, so connecting fails with ENOENT, whose text is expected in the
    // record. No fake agent is needed.
    const KXCPConfiguration config =
        configuration_for("<local><socket>" + dir.file("nobody.sock") + "</socket></local>");
    boost::intrusive_ptr<TestOperator> op(new TestOperator);
    LogCapture log;
    EXPECT_EQ(open_agent_link(config, op), -1);
    EXPECT_NE(log.text().find("Failed to connect to KXAgent: No such file or directory."),
              std::string::npos)
        << log.text();
}

TEST(AgentLink, RequestSyncMatchesTheAnswerById) {
    TempDir dir;
    FakeAgent agent(FakeAgent::kLocal, dir);
    agent.run([&](FakeLink& link) {
        link.send(greeting("agentconn1"));
        std::string request = link.receive().value_or("");
        // An event and another task's answer come before the answer.
        link.send("<packet origin=\"kxagent\" target=\"servconn\"><data><event/></data></packet>");
        link.send(answer("zz", "<other/>"));
        // The answer repeats the request's ID, here "q1"; the two packets before it have no ID and
        // "zz".
        link.send(answer(id_of(request), "<configuration/>"));
        // The next request goes unanswered.
        link.receive();
        // The link stays open after the second request is read, so that the wait ends by its time
        // limit and not by the end of the link.
        link.waitClosed();
    });
    const KXCPConfiguration config = configuration_for(agent.connection());
    boost::intrusive_ptr<TestOperator> op(new TestOperator);
    ASSERT_EQ(open_agent_link(config, op), 0);

    KXL::auto_destroy<KXL::KXLMessage> reply;
    // The request is handed over in an auto_destroy, so the test does not destroy it itself.
    ASSERT_EQ(agent_request_sync(*op->agent(),
                                 KXL::auto_destroy<KXL::KXLMessage>(make_message(
                                     "<packet id=\"q1\"><data><query/></data></packet>")),
                                 kLongLinkLimit, reply),
              0);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->toText().find("configuration"), std::string::npos);
    // Emptied so that a message found in it after the second request could only come from that
    // call.
    reply.reset();
    // The others went to the operator, in order.
    EXPECT_TRUE(op->runUntil([&] { return op->received.size() >= 2; }));
    // Exactly two: the answer to q1 went to the caller and must not reach the operator as well.
    ASSERT_EQ(op->received.size(), 2u);
    EXPECT_NE(op->received[0].find("event"), std::string::npos);
    EXPECT_NE(op->received[1].find("other"), std::string::npos);

    const ThreadClock clock;
    errno = 0;
    EXPECT_EQ(agent_request_sync(*op->agent(),
                                 KXL::auto_destroy<KXL::KXLMessage>(
                                     make_message("<packet><data><query/></data></packet>")),
                                 1, reply),
              -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_FALSE(reply);
    // The limit of 1 s plus 2 s of slack for a busy machine.
    EXPECT_LT(clock.elapsedMs(), 3000) << "the time limit is 1 s";
    op->initAccesser(KXL::KXLAccesserSP());
}

}  // namespace
