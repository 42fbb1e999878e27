// Web road benchmark: N clients ask the daemon for the list page of a
// logged-in session, beside the in-process render rate of the same screen
// on the same data, in one run.
//
// Through the daemon: the stand-in agent (standins/agent, bundled scenario)
// and qorhbd from this build run on a temporary configuration with the
// demonstration stylesheets. One log-in gives a ticket and a window key;
// then each client, a web client of the daemon, sends http_request packets
// for /cp/wnd,<key>/ with the ticket as its cookie and reads the answer, as
// the HTTP front end would. Every page is the whole road: session restore
// through the agent, screens/index.xsl and the page of the list it asks
// pager2 for (browse:pager2-get-rows), the layouter, the session save.
//
// In process: the same page, asked of the stand-in once and put in the form
// browse:pager2-get-rows gives it (ui:browse-rows), rendered by
// screens/index.xsl and the layouter with libxslt in this process and
// serialised, in a loop.
//
// The last line is
//
//   ratio: <pages per second through the daemon with 1 client / in process>
//
// (the goal is at least 0.6). When the daemon path does not work the ratio
// is 0 and the exit code 1. The daemon runs at cache level 2 by default
// (stylesheets compiled once into the shared store, each worker with its
// own copy); at level 0 every page compiles its four stylesheets anew.
//
// Usage: web_bench [--seconds S] [--cache-level N] [clients...]   (default: 1 4)
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "KXLCore/KXLBase64.h"
#include "bench_daemon.h"
#include "bench_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// The source tree, absolute: the engine refuses stylesheet paths with "..",
// which __FILE__ holds in a build tree beside the sources.
const std::string kSource = QORHB_SOURCE_DIR;
const std::string kStylesheets = kSource + "/standins/stylesheets";
const std::string kService = "qorhbd-web-bench-" + std::to_string(getpid());

std::string param(const std::string& name, const std::string& value) {
    return "<param><name>" + name + "</name><value>" + value + "</value></param>";
}

// An http_request packet for uri, as the front end writes it.
std::string http_request(const std::string& id, const std::string& uri, const std::string& post,
                         const std::string& ticket) {
    std::string text = "<packet version=\"4.5.0\" id=\"" + id +
                       "\" type=\"2\" target=\"webcp\"><data><webcp><http_request><env>" +
                       param("REQUEST_METHOD", post.empty() ? "GET" : "POST") +
                       param("REQUEST_URI", uri) + param("SCRIPT_NAME", "/cp") +
                       param("HTTP_HOST", "bench") + param("SCRIPT_URI", "http://bench" + uri) +
                       param("REMOTE_ADDR", "127.0.0.1") + param("SERVER_ADDR", "127.0.0.1") +
                       "</env>";
    if (!post.empty())
        text += "<post>" + post + "</post>";
    if (!ticket.empty())
        text += "<cookies>" + param("kxcpSession", ticket) + "</cookies>";
    text += "<config><paths>" + param("xsl", kStylesheets) +
            "</paths><access><token><method>clusteruser</method></token></access></config>"
            "</http_request></webcp></data></packet>";
    return text + '\0';
}

// The text between open and the next close after it; empty when absent.
std::string between(const std::string& text, const std::string& open, const std::string& close,
                    std::string::size_type from = 0) {
    const std::string::size_type a = text.find(open, from);
    if (a == std::string::npos)
        return std::string();
    const std::string::size_type b = text.find(close, a + open.size());
    return b == std::string::npos ? std::string()
                                  : text.substr(a + open.size(), b - a - open.size());
}

// One request and its answer (the message with its ID) on a greeted link.
bool exchange(int fd, std::string& buffer, const std::string& packet, const std::string& id,
              std::string& reply) {
    if (!bench::write_all(fd, packet))
        return false;
    const std::string mark = "id=\"" + id + "\"";
    while (bench::read_message(fd, buffer, reply))
        if (reply.find(mark) != std::string::npos)
            return true;
    return false;
}

int connect_greeted(const std::string& path, std::string& buffer) {
    const int fd = bench::connect_unix(path, 500);
    std::string greeting;
    if (fd < 0 || !bench::read_message(fd, buffer, greeting)) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

pid_t spawn(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

std::string write_config(const std::string& dir, const std::string& agent, int cacheLevel) {
    for (const char* sub : {"run", "log", "xsl", "etc", "local-data", "locale", "ipc"})
        mkdir((dir + "/" + sub).c_str(), 0700);
    const std::string path = dir + "/qorhb.conf";
    std::ofstream(path)
        << "<qorhb><director><service-name>" << kService << "</service-name><listener><socket>"
        << dir
        << "/run/qorhb.sock</socket></listener>"
           "</director>"
           "<cache><level>"
        << cacheLevel << "</level></cache><paths><xsl>" << kStylesheets << "</xsl><ipc>" << dir
        << "/ipc</ipc><etc>" << dir << "/etc</etc><local-data>" << dir
        << "/local-data</local-data><text-domain-prefix>" << dir
        << "/locale</text-domain-prefix></paths>"
           "<xsl><login>login.xsl</login><postlogin>req/postlogin.xsl</postlogin>"
           "<layouter>layouter.xsl</layouter><http404>status/404.xsl</http404>"
           "<http500>status/500.xsl</http500><http504>status/504.xsl</http504></xsl>"
           "<access><auth><type>clusteruser</type></auth></access>"
           "<logging><level>0</level><agent_level>0</agent_level><path>"
        << dir << "/log</path></logging><connection><local><socket>" << agent
        << "</socket></local></connection></qorhb>";
    return path;
}

// Pages per second of clients web clients for seconds; 0 on a failure.
double daemon_rate(const std::string& socket, const std::string& uri, const std::string& ticket,
                   int clients, double seconds) {
    std::atomic<long> pages{0};
    std::atomic<bool> failed{false};
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            std::string buffer;
            const int fd = connect_greeted(socket, buffer);
            if (fd < 0) {
                failed = true;
                return;
            }
            std::string reply;
            for (long n = 0; Clock::now() < end; ++n) {
                const std::string id = "b" + std::to_string(c) + "-" + std::to_string(n);
                if (!exchange(fd, buffer, http_request(id, uri, "", ticket), id, reply) ||
                    reply.find("http_response") == std::string::npos) {
                    failed = true;
                    break;
                }
                ++pages;
            }
            close(fd);
        });
    }
    for (std::thread& t : threads) t.join();
    return failed ? 0.0 : pages / seconds;
}

// A pager2 page (row_set with the column names, rows of Base64 values and
// the total) as browse:pager2-get-rows gives it to the screen.
std::string browse_rows(const std::string& answer) {
    std::vector<std::string> names;
    for (std::string::size_type at = answer.find("<name>"); at != std::string::npos;
         at = answer.find("<name>", at + 1))
        names.push_back(between(answer, "<name>", "</name>", at));
    std::string out = "<ui:browse-rows xmlns:ui=\"http://qorhb.net/xsl/cp/ui\" total=\"" +
                      between(answer, "<total>", "</total>") + "\">";
    for (std::string::size_type row = answer.find("<row>"); row != std::string::npos;
         row = answer.find("<row>", row + 1)) {
        out += "<ui:row>";
        std::string::size_type at = row;
        for (const std::string& name : names) {
            at = answer.find("<value>", at + 1);
            std::string value;
            KXL::Base64::decode(between(answer, "<value>", "</value>", at), &value);
            out += "<" + name + ">" + value + "</" + name + ">";
        }
        out += "</ui:row>";
    }
    return out + "</ui:browse-rows>";
}

xsltStylesheet* load(const std::string& name) {
    return xsltParseStylesheetFile(
        reinterpret_cast<const xmlChar*>((kStylesheets + "/" + name).c_str()));
}

// Pages per second of screens/index.xsl and the layouter over data.
double in_process_rate(const std::string& data, const std::string& baseurl, double seconds) {
    xsltStylesheet* screen = load("screens/index.xsl");
    xsltStylesheet* layouter = load("layouter.xsl");
    xmlDoc* input =
        xmlReadMemory(data.data(), static_cast<int>(data.size()), "data.xml", nullptr, 0);
    if (screen == nullptr || layouter == nullptr || input == nullptr)
        return 0.0;
    const std::string base = "'" + baseurl + "'";
    const char* params[] = {"baseurl", base.c_str(), "auth-result", "4",
                            "login",   "'admin'",    nullptr};
    long pages = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        xmlDoc* marked = xsltApplyStylesheet(screen, input, params);
        xmlDoc* page = xsltApplyStylesheet(layouter, marked, params);
        xmlChar* text = nullptr;
        int length = 0;
        xsltSaveResultToString(&text, &length, page, layouter);
        xmlFree(text);
        xmlFreeDoc(page);
        xmlFreeDoc(marked);
        ++pages;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    xmlFreeDoc(input);
    xsltFreeStylesheet(layouter);
    xsltFreeStylesheet(screen);
    return pages / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3.0;
    int cacheLevel = 2;
    std::vector<int> clientCounts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (arg == "--cache-level" && i + 1 < argc)
            cacheLevel = std::atoi(argv[++i]);
        else
            clientCounts.push_back(std::atoi(argv[i]));
    }
    if (clientCounts.empty())
        clientCounts = {1, 4};
    signal(SIGPIPE, SIG_IGN);

    std::string self = argv[0];
    const std::string buildDir = self.substr(0, self.rfind('/')) + "/..";
    char pattern[] = "/tmp/qorhb-web-bench-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string agentSocket = dir + "/agent.sock";
    const pid_t agent =
        spawn({"/usr/bin/python3", kSource + "/standins/agent/agent.py", "--listen",
               "unix:" + agentSocket, "--scenario", kSource + "/standins/agent/scenario.json",
               "--ready-file", dir + "/ready"});
    for (int i = 0; i < 500 && access((dir + "/ready").c_str(), F_OK) != 0; ++i) usleep(20000);
    const std::string config = write_config(dir, agentSocket, cacheLevel);
    const pid_t daemon = spawn({buildDir + "/src/qorhbd", "-F", "-f", config});
    const std::string socket = dir + "/run/qorhb.sock";

    // The log-in: a ticket and a window key.
    std::string buffer, reply, ticket, key;
    const int fd = connect_greeted(socket, buffer);
    if (fd >= 0 &&
        exchange(fd, buffer,
                 http_request("login", "/cp/",
                              param("LoginUser", "admin") + param("LoginPass", "admin"), ""),
                 "login", reply)) {
        ticket = between(reply, "kxcpSession=", ";");
        key = between(reply, "/wnd,", "/");
    }
    if (fd >= 0)
        close(fd);
    const std::string uri = "/cp/wnd," + key + "/";

    // The page of the list the start page shows, asked of the agent once.
    std::string data;
    {
        std::string agentBuffer, answer;
        const int link = connect_greeted(agentSocket, agentBuffer);
        const std::string query =
            "<packet version=\"4.5.0\" id=\"q1\" type=\"2\" target=\"pager2\"><data><pager2>"
            "<select><source>vEnvironments</source><column>eid</column><column>name</column>"
            "<column>type</column><column>state</column><offset>0</offset><count>50</count>"
            "</select></pager2></data></packet>";
        if (link >= 0 && exchange(link, agentBuffer, query + '\0', "q1", answer))
            data = browse_rows(answer);
        if (link >= 0)
            close(link);
    }

    int status = 0;
    double ratio = 0.0;
    const double local = in_process_rate(data, "http://bench/cp/wnd," + key, seconds);
    std::printf("cache level %d\n", cacheLevel);
    std::printf("in process (screen + layouter): %10.1f pages/s\n", local);
    if (ticket.empty() || key.empty() || local <= 0.0) {
        std::fprintf(stderr, "web_bench: no log-in through the daemon (or no data)\n");
        status = 1;
    } else {
        std::string check;
        std::string checkBuffer;
        const int probe = connect_greeted(socket, checkBuffer);
        std::string body;
        if (probe >= 0 &&
            exchange(probe, checkBuffer, http_request("p", uri, "", ticket), "p", check))
            KXL::Base64::decode(between(check, "<body>", "</body>"), &body);
        if (probe >= 0)
            close(probe);
        if (body.find("id=\"environments\"") == std::string::npos) {
            std::fprintf(stderr, "web_bench: the list page did not come through the daemon\n");
            status = 1;
        } else {
            for (int clients : clientCounts) {
                const double rate = daemon_rate(socket, uri, ticket, clients, seconds);
                std::printf(
                    "through the daemon, %2d client(s): %10.1f pages/s (%.2f of in process)\n",
                    clients, rate, rate / local);
                if (clients == 1)
                    ratio = rate / local;
            }
        }
    }
    stop(daemon);
    stop(agent);
    bench::remove_daemon_files(kService);
    std::filesystem::remove_all(dir);
    std::printf("ratio: %.3f\n", ratio);
    return status;
}
