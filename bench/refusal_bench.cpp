// Refusal benchmark: a web request of 666,000 empty parameters (about
// 28 MB, far over the bounds of a web request's size and items), sent
// straight to the daemon's web socket, is answered "413 Request Entity Too
// Large". How long that answer takes, for the first request to a fresh
// daemon and for later ones on the same link, beside the bare relay
// (bench_relay.h) of a request of the same size measured in the same run.
//
// Each fresh daemon is qorhbd from the build directory (or --daemon PATH)
// in the foreground on a temporary configuration with its defaults (the
// webcp pool as configured out of the box, logging of errors only),
// linked to the bench's echo agent. The bench connects, reads the greeting
// and sends the request at once: the first answer pays whatever a fresh
// daemon and its fresh worker pay for a message of this size. Then `later`
// more requests go over the same link, taking turns with the bare relay.
// Every answer must be the 413 page, and each daemon must have written one
// refusal record per request.
//
// The table shows each daemon's first answer and the median of its later
// ones, then the medians over all daemons. The last lines are
//
//   first: <median first answer s>  later: <median later answer s>
//   ratio: <median first answer / bare relay>
//
// (the goal: both answers within 0.5 s).
//
// The request is over the bound of a web request's bytes (16 MiB by
// default), so the worker refuses it by its length alone. With --by-count
// the daemons allow requests of 64 MiB, and the worker counts the items of
// the whole text before it refuses it for them.
//
// Usage: refusal_bench [--daemons D] [--later L] [--params N] [--by-count]
//                      [--daemon PATH]
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_daemon.h"
#include "bench_relay.h"

#ifndef QORHB_DAEMON_PATH
#define QORHB_DAEMON_PATH "qorhbd"
#endif

namespace {

using namespace bench;

const char kRefused[] = "413 Request Entity Too Large";
const char kRecord[] = "http request refused with 413";

// What a run sets up once: the daemon, its limits, the requests and the
// relay they take turns with.
struct Setup {
    std::string binary;
    std::string dir;
    std::string limits;  // the configuration's "limits" section, or empty
    int later = 5;
    std::string request;
    std::string relayRequest;
};

// The daemon's configuration: its listener, IPC folder and logs under dir,
// its agent the echo agent of the run; everything else as shipped.
std::string write_config(const Setup& setup, const std::string& dir, const std::string& service) {
    const std::string path = dir + "/qorhb.conf";
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<qorhb>\n"
                        << "  <director><service-name>" << service << "</service-name>"
                        << "<listener><socket>" << dir << "/qorhb.sock</socket></listener>"
                        << "</director>\n"
                        << "  <paths><ipc>" << dir << "/ipc</ipc><xsl>" << dir
                        << "/xsl</xsl></paths>\n"
                        << "  <logging><level>0</level><agent_level>0</agent_level><path>" << dir
                        << "/log</path></logging>\n"
                        << "  <connection><local><socket>" << setup.dir
                        << "/agent.sock</socket></local></connection>\n"
                        << setup.limits << "</qorhb>\n";
    return path;
}

// An http_request packet as the front end writes it, its "get" section
// holding `params` empty parameters "a".
std::string web_request(std::size_t params, const std::string& id) {
    const auto item = [](const char* name, const char* value) {
        return std::string("<param><name>") + name + "</name><value>" + value + "</value></param>";
    };
    std::string text = "<packet version=\"4.5.0\" id=\"" + id +
                       "\" type=\"2\" target=\"webcp\"><data><webcp><http_request><env>" +
                       item("REQUEST_METHOD", "GET") + item("REQUEST_URI", "/cp/") +
                       item("REMOTE_ADDR", "127.0.0.1") + item("SERVER_ADDR", "127.0.0.1") +
                       item("SCRIPT_NAME", "/cp") + "</env><get>";
    const std::string empty = item("a", "");
    text.reserve(text.size() + params * empty.size() + 512);
    for (std::size_t i = 0; i < params; ++i) text += empty;
    text +=
        "</get><config><access><token><method>clusteruser</method></token></access>"
        "</config></http_request></webcp></data></packet>";
    text += '\0';
    return text;
}

// How often the daemon's main log under dir/log holds the refusal record.
long records_logged(const std::string& dir) {
    long count = 0;
    const std::string command = "cat '" + dir + "'/log/*-zaded.log 2>/dev/null";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr)
        return -1;
    char line[4096];
    while (std::fgets(line, sizeof line, out) != nullptr)
        count += std::strstr(line, kRecord) != nullptr;
    pclose(out);
    return count;
}

struct Link {
    int fd = -1;
    std::string buffer;
};

// One request to the daemon; its seconds, or -1 when the answer is not
// the 413 page.
double refused_in(Link& link, const std::string& request) {
    std::string reply;
    const double seconds = round_trip(link.fd, link.buffer, request, &reply);
    return seconds > 0 && reply.find(kRefused) != std::string::npos ? seconds : -1;
}

struct DaemonRun {
    double first = -1;
    std::vector<double> later;
};

// One fresh daemon: its first answer, then `later` answers taking turns
// with the relay's (each relay time into relayTimes). False on a failure.
bool run_daemon(const Setup& setup, int serial, Link& relay, DaemonRun& run,
                std::vector<double>& relayTimes) {
    const std::string run_dir = setup.dir + "/daemon" + std::to_string(serial);
    const int later = setup.later;
    const std::string service =
        "qorhbd-refusal-bench-" + std::to_string(getpid()) + "-" + std::to_string(serial);
    for (const char* sub : {"", "/log", "/ipc", "/xsl"}) mkdir((run_dir + sub).c_str(), 0770);
    const pid_t daemon = start_daemon(setup.binary, write_config(setup, run_dir, service), run_dir);
    Link link;
    link.fd = connect_unix(run_dir + "/qorhb.sock", 500);
    std::string greeting;
    bool ok = link.fd >= 0 && read_message(link.fd, link.buffer, greeting);
    if (ok)
        run.first = refused_in(link, setup.request);
    ok = ok && run.first > 0;
    for (int r = 0; r < later && ok; ++r) {
        const double relayed = round_trip(relay.fd, relay.buffer, setup.relayRequest);
        const double refused = refused_in(link, setup.request);
        ok = relayed > 0 && refused > 0;
        relayTimes.push_back(relayed);
        run.later.push_back(refused);
    }
    if (link.fd >= 0)
        close(link.fd);
    stop_process(daemon, SIGTERM);
    const long records = records_logged(run_dir);
    if (ok && records != 1 + later) {
        std::fprintf(stderr, "daemon %d: %ld refusal records for %d requests\n", serial, records,
                     1 + later);
        ok = false;
    }
    if (!ok) {
        std::ifstream out(run_dir + "/qorhbd.out");
        std::string line;
        for (int n = 0; n < 20 && std::getline(out, line); ++n)
            std::fprintf(stderr, "qorhbd: %s\n", line.c_str());
    }
    remove_daemon_files(service);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int daemons = 3;
    std::size_t params = 666000;
    Setup setup;
    setup.binary = QORHB_DAEMON_PATH;
    for (int i = 1; i < argc; ++i) {
        const bool valued = i + 1 < argc;
        if (std::strcmp(argv[i], "--by-count") == 0)
            setup.limits = "  <limits><request-bytes>67108864</request-bytes></limits>\n";
        else if (valued && std::strcmp(argv[i], "--daemons") == 0)
            daemons = std::max(1, std::atoi(argv[++i]));
        else if (valued && std::strcmp(argv[i], "--later") == 0)
            setup.later = std::max(1, std::atoi(argv[++i]));
        else if (valued && std::strcmp(argv[i], "--params") == 0)
            params = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
        else if (valued && std::strcmp(argv[i], "--daemon") == 0)
            setup.binary = argv[++i];
    }
    if (access(setup.binary.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "%s is not an executable daemon (use --daemon PATH)\n",
                     setup.binary.c_str());
        std::printf("ratio: 0\n");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/refusal_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    setup.dir = pattern;
    setup.request = web_request(params, "refused");
    setup.relayRequest = padded_request(setup.request.size(), "relayed");
    const std::string& dir = setup.dir;

    // The relay's end is closed on exec: the daemons must not hold it.
    const pid_t agent = start_echo_agent(dir + "/agent.sock");
    int pair[2] = {-1, -1};
    const bool paired = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0;
    const pid_t relay = paired ? start_relay(pair[1]) : -1;
    if (paired)
        close(pair[1]);
    Link relayLink;
    relayLink.fd = pair[0];
    bool ok =
        agent > 0 && relay > 0 && round_trip(relayLink.fd, relayLink.buffer, setup.relayRequest) > 0;

    std::printf("%zu parameters, %zu bytes, refused for %s\n", params, setup.request.size(),
                setup.limits.empty() ? "its length" : "its items");
    std::printf("%-8s %14s %14s\n", "daemon", "first s", "later s");
    std::vector<double> firsts, laters, relayed;
    for (int d = 1; d <= daemons && ok; ++d) {
        DaemonRun run;
        ok = run_daemon(setup, d, relayLink, run, relayed);
        if (!ok)
            break;
        std::printf("%-8d %14.4f %14.4f\n", d, run.first, median(run.later));
        std::fflush(stdout);
        firsts.push_back(run.first);
        laters.insert(laters.end(), run.later.begin(), run.later.end());
    }
    if (relayLink.fd >= 0)
        close(relayLink.fd);
    stop_process(relay, SIGKILL);
    stop_process(agent, SIGKILL);
    std::string cleanup = "rm -rf '" + dir + "'";
    if (std::system(cleanup.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    if (!ok) {
        std::fprintf(stderr, "refusal_bench: a request failed\n");
        std::printf("ratio: 0\n");
        return 1;
    }
    const double first = median(firsts), again = median(laters), bare = median(relayed);
    std::printf("%-8s %14.4f %14.4f\n", "median", first, again);
    std::printf("bare relay of %zu bytes: %.4f s\n", setup.relayRequest.size() - 1, bare);
    std::printf("first: %.3f  later: %.3f  (goal: both at most 0.5 s)\n", first, again);
    std::printf("ratio: %.3f\n", first / bare);
    return 0;
}
