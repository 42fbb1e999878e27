// Agent-link benchmark: N concurrent clients send requests through the
// daemon to a minimal echo agent (bench/echo_agent.cpp), beside the same N
// clients talking to that echo agent directly, in one run.
//
// Through the daemon: qorhbd (from the build directory, or --daemon PATH)
// runs in the foreground on a temporary configuration whose agent link is
// the echo agent's local socket. Each client is a web client of the daemon:
// it reads its greeting, then sends a request for "echo" — a name no
// operator of the daemon has, so the director hands it to the agent link —
// waits for the answer and repeats for a fixed time. The daemon pings its
// agent link before each request, parks the routing in the request, keeps
// it pending and restores the routing in the answer. Directly: each client
// connects to the echo agent itself (read greeting, same requests).
//
// The table also shows a plain relay: one process that sits where the
// daemon sits, with the same framing and one link to the echo agent. It
// greets each client, passes every request unchanged to the agent and every
// answer back to the client whose request ID it carries (a byte scan for the
// ID, no parsing). It is what the daemon's path costs the kernel alone (two
// hops instead of one), so relay/direct is the best ratio any relaying daemon
// can reach on the machine at hand; it is shown for reference and is not
// part of the ratio.
//
// Fairness: the three paths are driven in turn, in short slices, as in
// route_bench, so that a change of load on the machine meets all of them
// alike. The first answer on every client is checked (the echoed text, no
// error) before anything is timed; every timed answer must carry its
// request's ID.
// The last output line is
//
//   ratio: <requests per second through the daemon / directly>
//
// for the largest client count (8 by default; the goal is at least 0.4).
// When the daemon path does not work the ratio is 0 and the exit code 1.
//
// Usage: agent_bench [--seconds S] [--daemon PATH] [clients...]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_daemon.h"
#include "bench_socket.h"

#ifndef QORHB_DAEMON_PATH
#define QORHB_DAEMON_PATH "qorhbd"
#endif

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

const char kEchoText[] = "the quick brown fox jumps over the lazy dog";

// --- the echo agent and the daemon ---------------------------------------------------------

// The daemon's configuration: its listener and the echo agent under dir,
// logging kept to errors so that the run measures the message path.
std::string write_config(const std::string& dir, const std::string& service) {
    const std::string path = dir + "/qorhb.conf";
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<qorhb>\n"
                        << "  <director><service-name>" << service << "</service-name>"
                        << "<listener><socket>" << dir << "/qorhb.sock</socket></listener>"
                        << "</director>\n"
                        << "  <cache><level>0</level></cache>\n"
                        << "  <profile><time>false</time></profile>\n"
                        << "  <logging><level>0</level><agent_level>0</agent_level><path>" << dir
                        << "/log</path></logging>\n"
                        << "  <connection><local><socket>" << dir
                        << "/agent.sock</socket></local></connection>\n"
                        << "</qorhb>\n";
    return path;
}

// --- the plain relay -----------------------------------------------------------------------

struct RelayClient {
    int fd;
    std::string buffer;
};

// The text of a frame's first id="..." attribute (the packet's own: its
// attributes come before any child); empty when it has none.
std::string frame_id(const std::string& frame) {
    static const char kKey[] = " id=\"";
    const std::string::size_type key = frame.find(kKey);
    if (key == std::string::npos)
        return std::string();
    const std::string::size_type begin = key + sizeof(kKey) - 1;
    const std::string::size_type end = frame.find('"', begin);
    if (end == std::string::npos)
        return std::string();
    return frame.substr(begin, end - begin);
}

// Passes the client's whole requests to the agent, each noted under its ID;
// false when the client has gone (or the agent link, which then ends the
// relay on its next poll).
bool pass_requests(RelayClient& client, int agent, std::unordered_map<std::string, int>& pending) {
    if (!read_some(client.fd, client.buffer))
        return false;
    std::string frame;
    while (take_frame(client.buffer, frame)) {
        pending[frame_id(frame)] = client.fd;
        if (!write_all(agent, frame))
            return false;
    }
    return true;
}

// Passes the agent's whole answers to the clients that sent their requests;
// an answer without a pending request, or for a client that has gone, is
// dropped. False when the agent link has ended.
bool pass_answers(int agent, std::string& buffer, std::unordered_map<std::string, int>& pending) {
    if (!read_some(agent, buffer))
        return false;
    std::string frame;
    while (take_frame(buffer, frame)) {
        const auto it = pending.find(frame_id(frame));
        if (it == pending.end())
            continue;
        write_all(it->second, frame);
        pending.erase(it);
    }
    return true;
}

// A new client gets a greeting, as it would from the daemon.
void accept_client(int listenFd, std::vector<RelayClient>& clients) {
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    std::string greeting = "<packet version=\"4.5.0\" type=\"0\" origin=\"relay\"/>";
    greeting += '\0';
    if (write_all(fd, greeting))
        clients.push_back({fd, std::string()});
    else
        close(fd);
}

void drop_client(int fd, std::unordered_map<std::string, int>& pending) {
    for (auto it = pending.begin(); it != pending.end();)
        it = it->second == fd ? pending.erase(it) : std::next(it);
    close(fd);
}

// The relay process: one link to the agent (its greeting read and dropped),
// then one poll loop over the listener, the agent link and every client,
// until the agent link ends (0) or the process is killed; 1 on failure.
int run_plain_relay(int listenFd, const std::string& agentPath) {
    const int agent = connect_unix(agentPath, 100);
    std::string agentBuffer, greeting;
    if (agent < 0 || !read_message(agent, agentBuffer, greeting))
        return 1;
    std::vector<RelayClient> clients;
    std::unordered_map<std::string, int> pending;  // request ID -> client socket
    for (;;) {
        std::vector<pollfd> polls{{listenFd, POLLIN, 0}, {agent, POLLIN, 0}};
        for (const RelayClient& client : clients) polls.push_back({client.fd, POLLIN, 0});
        if (poll(polls.data(), polls.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (polls[1].revents != 0 && !pass_answers(agent, agentBuffer, pending))
            return 0;
        std::vector<RelayClient> alive;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (polls[i + 2].revents == 0 || pass_requests(clients[i], agent, pending))
                alive.push_back(std::move(clients[i]));
            else
                drop_client(clients[i].fd, pending);
        }
        clients.swap(alive);
        if (polls[0].revents & POLLIN)
            accept_client(listenFd, clients);
    }
}

pid_t start_plain_relay(const std::string& path, const std::string& agentPath) {
    return bench::start_server(path, "relay socket",
                               [&](int fd) { return run_plain_relay(fd, agentPath); });
}

// --- the clients ---------------------------------------------------------------------------

std::string request_id(std::size_t client, long serial) {
    return "c" + std::to_string(client) + "-" + std::to_string(serial);
}

std::string request_text(const std::string& id) {
    std::string text = "<packet version=\"4.5.0\" type=\"2\" id=\"" + id +
                       "\" target=\"echo\"><data><echo><text>" + kEchoText +
                       "</text></echo></data></packet>";
    text += '\0';
    return text;
}

// One request and its answer; the answer must echo the text, carry the
// request's ID and hold no error. Prints why not when it fails.
bool check_round_trip(int fd, std::string& buffer, const std::string& id, const char* path) {
    std::string answer;
    if (!write_all(fd, request_text(id)) || !read_message(fd, buffer, answer)) {
        std::fprintf(stderr, "%s: the link ended before the first answer\n", path);
        return false;
    }
    const bool ok = answer.find("id=\"" + id + "\"") != std::string::npos &&
                    answer.find(kEchoText) != std::string::npos &&
                    answer.find("<error") == std::string::npos;
    if (!ok)
        std::fprintf(stderr, "%s: unexpected answer: %.400s\n", path, answer.c_str());
    return ok;
}

// The clients of one path: a socket and a request serial per client, the
// buffered input of each, and the requests answered so far.
struct Path {
    const char* name;
    std::vector<int> fds;
    std::vector<long> serials;
    std::vector<std::string> buffers;
    long requests = 0;
    bool failed = false;
};

// N fresh connections to a local socket; each reads its greeting and checks
// one round trip before anything is timed.
Path open_path(const char* name, const std::string& socketPath, int clients) {
    Path path{name, {}, {}, {}, 0, false};
    std::string message;
    for (int i = 0; i < clients && !path.failed; ++i) {
        const int fd = connect_unix(socketPath, 1000);
        if (fd < 0) {
            std::fprintf(stderr, "%s: cannot connect to %s\n", name, socketPath.c_str());
            path.failed = true;
            break;
        }
        path.fds.push_back(fd);
        path.serials.push_back(0);
        path.buffers.emplace_back();
        path.failed = !read_message(fd, path.buffers.back(), message) ||
                      !check_round_trip(fd, path.buffers.back(), request_id(i, -1), name);
    }
    return path;
}

// One thread per client sends requests and waits for their answers for the
// given time; every answer must carry its request's ID.
void run_slice(Path& path, double seconds) {
    if (path.failed)
        return;
    std::atomic<long> total{0};
    std::atomic<bool> failed{false};
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < path.fds.size(); ++i) {
        threads.emplace_back([&, i] {
            std::string message;
            long count = 0;
            while (!failed && Clock::now() < end) {
                const std::string id = request_id(i, path.serials[i]++);
                if (!write_all(path.fds[i], request_text(id)) ||
                    !read_message(path.fds[i], path.buffers[i], message) ||
                    message.find("id=\"" + id + "\"") == std::string::npos) {
                    std::fprintf(stderr, "%s: client %zu lost its answer\n", path.name, i);
                    failed = true;
                    break;
                }
                ++count;
            }
            total += count;
        });
    }
    for (std::thread& t : threads) t.join();
    path.failed = failed;
    path.requests += total;
}

struct Rates {
    double daemon, direct, relay;
};

// The three paths side by side, driven in turn in short slices that add up
// to `seconds` each, so that a change of load on the machine meets all of
// them alike rather than one whole run. Requests per second; -1 for a path
// that failed.
Rates measure(const std::string& dir, int clients, double seconds) {
    constexpr int kSlices = 8;
    Path paths[3] = {open_path("daemon", dir + "/qorhb.sock", clients),
                     open_path("direct", dir + "/agent.sock", clients),
                     open_path("relay", dir + "/relay.sock", clients)};
    for (Path& path : paths) {
        run_slice(path, 0.2);  // warm-up
        path.requests = 0;
    }
    for (int slice = 0; slice < kSlices; ++slice)
        for (Path& path : paths) run_slice(path, seconds / kSlices);
    double rates[3];
    for (int i = 0; i < 3; ++i) {
        rates[i] = paths[i].failed ? -1 : static_cast<double>(paths[i].requests) / seconds;
        for (int fd : paths[i].fds) close(fd);
    }
    return Rates{rates[0], rates[1], rates[2]};
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 2.0;
    std::string daemon = QORHB_DAEMON_PATH;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--daemon") == 0 && i + 1 < argc)
            daemon = argv[++i];
        else if (std::atoi(argv[i]) > 0)
            counts.push_back(std::atoi(argv[i]));
    }
    if (counts.empty())
        counts = {1, 8};
    if (access(daemon.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "%s is not an executable daemon (use --daemon PATH)\n",
                     daemon.c_str());
        std::printf("ratio: 0.000\n");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/agent_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    const std::string service = "qorhbd-agent-bench-" + std::to_string(getpid());
    if (mkdir((dir + "/log").c_str(), 0755) != 0)
        std::perror("mkdir log");

    const pid_t agent = start_echo_agent(dir + "/agent.sock");
    const pid_t qorhbd = start_daemon(daemon, write_config(dir, service), dir);
    const pid_t relay = start_plain_relay(dir + "/relay.sock", dir + "/agent.sock");

    double ratio = 0;
    std::printf("%-8s %16s %16s %8s %16s %12s\n", "clients", "daemon req/s", "direct req/s",
                "ratio", "relay req/s", "relay ratio");
    std::fflush(stdout);
    for (int clients : counts) {
        const Rates rates = measure(dir, clients, seconds);
        const double routed = rates.daemon, direct = rates.direct, relayed = rates.relay;
        ratio = routed > 0 && direct > 0 ? routed / direct : 0;
        const double relayRatio = relayed > 0 && direct > 0 ? relayed / direct : 0;
        std::printf("%-8d %16.0f %16.0f %8.3f %16.0f %12.3f\n", clients, routed, direct, ratio,
                    relayed, relayRatio);
        std::fflush(stdout);
        if (routed <= 0)
            break;
    }

    stop_process(qorhbd, SIGTERM);
    stop_process(relay, SIGKILL);
    stop_process(agent, SIGKILL);
    if (ratio <= 0) {
        std::ifstream out(dir + "/qorhbd.out");
        std::string line;
        for (int n = 0; n < 20 && std::getline(out, line); ++n)
            std::fprintf(stderr, "qorhbd: %s\n", line.c_str());
    }
    bench::remove_daemon_files(service);
    std::string cleanup = "rm -rf '" + dir + "'";
    if (std::system(cleanup.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    std::printf("ratio: %.3f\n", ratio);
    return ratio > 0 ? 0 : 1;
}
