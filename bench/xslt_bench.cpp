// Transformation benchmark: one client, requests per second for two pages,
// three ways in one run:
//
//   in-process  the stylesheet compiled once; each request parses the input
//               text, applies the stylesheet and serialises the result
//               (libxslt alone: the limit of any server);
//   operator    the xslt operator's "process" through the daemon: qorhbd
//               (from the build directory, or --daemon PATH) runs on a
//               temporary configuration at the cache level given (default
//               0), with one pooled xslt worker; each request names the
//               stylesheet by path and carries the input in Base64;
//   xsltproc    one xsltproc process per request (the baseline a
//               server-less panel would have).
//
// Pages: XSLTMark's dbonerow (one row of a 10000-row table; --xsltmark DIR)
// and a panel page carried in bench/data/: a sorted 200-row container list
// whose buttons an xsl:key over the user's rights disables, rendered through
// an imported layout of about 150 templates.
//
// Each page's first operator answer is compared with the in-process output
// before anything is timed. The paths are driven in turn, in slices of about
// 0.1 s, so that a change of load on the machine meets all of them alike.
// The last line is
//
//   ratio: <operator req/s / in-process req/s>
//
// for the page with the lower ratio. The goal at cache level 0 is that the
// operator serves at least 1.5 times the requests per second of xsltproc
// (the column "op/xsltproc").
//
// Memory mode (--memory): the daemon runs with 8 xslt workers, once at cache
// level 0 and once at level 2; 16 clients at once have the workers render
// Debian's DocBook HTML stylesheets on an article and the panel page a few
// times, then the proportional set sizes of the daemon's children (the
// workers, and the few other children, idle, that every daemon has) are
// summed (/proc/<pid>/smaps_rollup). The last line is
//
//   ratio: <workers' PSS at level 0 / at level 2>
//
// (the goal is at least 2: at level 2 the compiled stylesheets live once,
// in the shared store, instead of once per worker).
//
// With --log-level 5 the daemon writes trace records, among them one per
// file it parses, and the column "compiles" counts the page's stylesheet
// compiles during the timed requests (compiles/requests; at level 2: 0).
//
// Usage: xslt_bench [--seconds S] [--cache-level N] [--log-level N] [--daemon PATH]
//                   [--xsltmark DIR] [--cpu N|any]
//        xslt_bench --memory [--daemon PATH]
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include "KXLCore/KXLBase64.h"
#include "bench_daemon.h"
#include "bench_socket.h"

int run_echo_agent(int listenFd);

namespace {

typedef std::chrono::steady_clock Clock;

struct Page {
    std::string name;
    std::string stylesheet;  // file name in the xsl directory
    std::string sourceDir;   // where the stylesheet files come from
    std::vector<std::string> files;
    std::string input;  // input file
    std::string inputText;
    std::string expected;  // in-process output
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool copy_file(const std::string& from, const std::string& to) {
    const std::string text = read_file(from);
    if (text.empty())
        return false;
    std::ofstream(to, std::ios::binary) << text;
    return true;
}

// A fresh directory /tmp/<prefix>.XXXXXX with its "xsl" subdirectory;
// empty on failure.
std::string make_run_dir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return std::string();
    }
    mkdir((pattern + "/xsl").c_str(), 0755);
    return pattern;
}

// The data part of a "process" request for a stylesheet of the xsl
// directory on an input text.
std::string process_body(const std::string& stylesheet, const std::string& input) {
    return "<data><process><stylesheet><path>" + stylesheet + "</path></stylesheet><input>" +
           KXL::Base64::encode(input) + "</input></process></data></packet>";
}

// Pins this process (and what it starts) to processor cpu, or to the last
// one it may use when cpu is negative; false when that fails.
bool pin_to_cpu(int cpu) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return false;
    for (int c = CPU_SETSIZE - 1; cpu < 0 && c >= 0; --c)
        if (CPU_ISSET(c, &allowed))
            cpu = c;
    if (cpu < 0 || cpu >= CPU_SETSIZE)
        return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
}

// --- in-process ----------------------------------------------------------------------------

class InProcess {
public:
    explicit InProcess(const std::string& path)
        : m_style(xsltParseStylesheetFile(reinterpret_cast<const xmlChar*>(path.c_str()))) {}
    ~InProcess() {
        if (m_style != nullptr)
            xsltFreeStylesheet(m_style);
    }
    bool ok() const { return m_style != nullptr; }

    // One request; the serialised result, empty on failure.
    std::string run(const std::string& input) {
        xmlDoc* doc =
            xmlReadMemory(input.data(), static_cast<int>(input.size()), nullptr, nullptr, 0);
        if (doc == nullptr)
            return std::string();
        xmlDoc* result = xsltApplyStylesheet(m_style, doc, nullptr);
        std::string out;
        xmlChar* text = nullptr;
        int length = 0;
        if (result != nullptr && xsltSaveResultToString(&text, &length, result, m_style) == 0 &&
            text != nullptr) {
            out.assign(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
            xmlFree(text);
        }
        if (result != nullptr)
            xmlFreeDoc(result);
        xmlFreeDoc(doc);
        return out;
    }

private:
    xsltStylesheet* m_style;
};

// --- the operator through the daemon --------------------------------------------------------

class OperatorClient {
public:
    explicit OperatorClient(const std::string& socketPath) {
        m_fd = bench::connect_unix(socketPath, 200);
        std::string greeting;
        if (m_fd >= 0 && !bench::read_message(m_fd, m_buffer, greeting)) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~OperatorClient() {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }

    // The request text of one "process" (its ID filled in by run).
    static std::string request(const Page& page) {
        return process_body(page.stylesheet, page.inputText);
    }

    // One request; the decoded output, or empty with *failed set.
    std::string run(const std::string& body, bool* failed) {
        const std::string id = "b" + std::to_string(++m_serial);
        // Built and read in buffers kept from request to request: fresh
        // ones of megabytes would be fresh pages whenever the in-process
        // path's frees have made the allocator give memory back, page
        // faults that are this client's, not the operator's.
        m_request.assign("<packet version=\"4.5.0\" type=\"2\" id=\"");
        m_request.append(id).append("\" target=\"xslt\">").append(body).push_back('\0');
        *failed =
            !bench::write_all(m_fd, m_request) || !bench::read_message(m_fd, m_buffer, m_reply);
        const std::string::size_type begin = m_reply.find("<output>");
        const std::string::size_type end = m_reply.find("</output>");
        if (*failed || begin == std::string::npos || end == std::string::npos ||
            m_reply.find("id=\"" + id + "\"") == std::string::npos) {
            *failed = true;
            return m_reply;
        }
        std::string output;
        KXL::Base64::decode(m_reply.data() + begin + 8, static_cast<int>(end - begin - 8), &output);
        return output;
    }

private:
    int m_fd = -1;
    std::string m_request;
    std::string m_reply;
    std::string m_buffer;
    unsigned m_serial = 0;
};

// workers: the xslt pool's size; paths: more path aliases (XML text).
std::string write_config(const std::string& dir, const std::string& service, int cacheLevel,
                         unsigned workers = 1, const std::string& paths = std::string(),
                         int logLevel = 0) {
    const std::string path = dir + "/qorhb.conf";
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<qorhb>\n"
                        << "  <director><service-name>" << service << "</service-name>"
                        << "<listener><socket>" << dir << "/qorhb.sock</socket></listener>"
                        << "</director>\n"
                        << "  <cache><level>" << cacheLevel << "</level></cache>\n"
                        << "  <profile><time>false</time></profile>\n"
                        << "  <paths><xsl>" << dir << "/xsl</xsl><etc>" << dir << "/xsl</etc><ipc>"
                        << dir << "/ipc</ipc>" << paths << "</paths>\n"
                        << "  <logging><level>" << logLevel
                        << "</level><agent_level>0</agent_level><path>" << dir
                        << "/log</path></logging>\n"
                        << "  <connection><local><socket>" << dir
                        << "/agent.sock</socket></local></connection>\n"
                        << "  <operators><xslt><max_instances>" << workers
                        << "</max_instances><start_instances>" << workers
                        << "</start_instances></xslt><webcp><start_instances>0"
                        << "</start_instances></webcp></operators>\n"
                        << "</qorhb>\n";
    return path;
}

// Starts a program with its output to the file out. posix_spawn, not fork:
// a forked copy of this process would mark every page of its heap
// copy-on-write, and the in-process path would then pay a page fault for
// each page it writes after every spawn.
pid_t spawn(const std::vector<std::string>& args, const std::string& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The store's semaphore set of a daemon that is gone, when its end left it
// (a daemon killed before it ended its store): a benchmark leaves nothing.
void remove_store_semaphores(const std::string& ipc) {
    const key_t key = ftok((ipc + "/KXCPCON_XsltCache.mutex").c_str(), 0);
    const int id = key != -1 ? semget(key, 0, 0) : -1;
    if (id >= 0 && semctl(id, 0, IPC_RMID) == 0)
        std::fprintf(stderr, "removed the store's semaphores the daemon left behind\n");
}

// --- xsltproc --------------------------------------------------------------------------------

bool run_xsltproc(const std::string& stylesheet, const std::string& input) {
    const pid_t pid = spawn({"xsltproc", "-o", "/dev/null", stylesheet, input}, "/dev/null");
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// --- driving ---------------------------------------------------------------------------------

struct Counter {
    long requests = 0;
    double seconds = 0;
    bool failed = false;
    double rate() const { return failed || seconds <= 0 ? 0 : requests / seconds; }
};

// Runs fn repeatedly for about `slice` seconds and adds to the counter.
template <typename Fn>
void drive(Counter& counter, double slice, Fn fn) {
    if (counter.failed)
        return;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        if (!fn()) {
            counter.failed = true;
            return;
        }
        ++counter.requests;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < slice);
    counter.seconds += elapsed;
}

// How often the daemon's logs record a parse of file: each compile of a
// stylesheet reads its file once (trace records of level 5).
long parses_logged(const std::string& logDir, const std::string& file) {
    const std::string record = "loading of XML document '" + file + "'";
    long count = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> logs(opendir(logDir.c_str()), closedir);
    for (dirent* entry; logs && (entry = readdir(logs.get())) != nullptr;) {
        if (std::strstr(entry->d_name, ".log") == nullptr || entry->d_type == DT_LNK)
            continue;
        std::istringstream text(read_file(logDir + "/" + entry->d_name));
        for (std::string line; std::getline(text, line);)
            count += line.find(record) != std::string::npos;
    }
    return count;
}

// --- memory mode -----------------------------------------------------------------------------

// The processes whose parent is pid.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    for (dirent* entry; proc && (entry = readdir(proc.get())) != nullptr;) {
        const pid_t child = std::atoi(entry->d_name);
        if (child <= 0)
            continue;
        const std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
        const std::string::size_type close = stat.rfind(')');
        pid_t parent = 0;
        if (close != std::string::npos &&
            std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) == 1 && parent == pid)
            children.push_back(child);
    }
    return children;
}

// Proportional set size of a process in KiB (0 when unreadable).
long pss_kib(pid_t pid) {
    std::istringstream rollup(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind("Pss:", 0) == 0)
            return std::atol(line.c_str() + 4);
    return 0;
}

// Has `clients` clients at once send every request `rounds` times; false
// when an answer is missing.
bool render_concurrently(const std::string& socket, const std::vector<std::string>& bodies,
                         int clients, int rounds) {
    std::vector<pid_t> pids;
    for (int c = 0; c < clients; ++c) {
        const pid_t pid = fork();
        if (pid == 0) {
            OperatorClient client(socket);
            bool failed = !client.ok();
            for (int r = 0; r < rounds && !failed; ++r)
                for (const std::string& body : bodies)
                    if (!failed && client.run(body, &failed).empty())
                        failed = true;
            _exit(failed ? 1 : 0);
        }
        pids.push_back(pid);
    }
    bool ok = true;
    for (pid_t pid : pids) {
        int status = 0;
        const bool done = waitpid(pid, &status, 0) == pid && WIFEXITED(status);
        ok = ok && done && WEXITSTATUS(status) == 0;
    }
    return ok;
}

// The workers' summed PSS in KiB after rendering the pages at a cache
// level; 0 on a failure.
long workers_pss(const std::string& daemon, const std::string& dir, int cacheLevel,
                 const std::vector<std::string>& bodies) {
    constexpr unsigned kWorkers = 8;
    const std::string run = dir + "/level" + std::to_string(cacheLevel);
    for (const std::string& sub : {run, run + "/log", run + "/ipc"}) mkdir(sub.c_str(), 0700);
    if (symlink((dir + "/xsl").c_str(), (run + "/xsl").c_str()) != 0)
        return 0;
    const std::string service =
        "qorhbd-store-memory-" + std::to_string(getpid()) + "-" + std::to_string(cacheLevel);
    const std::string paths = "<docbook>" + std::string(QORHB_DOCBOOK_DIR) + "</docbook>";
    const pid_t agent = bench::start_server(run + "/agent.sock", "echo agent socket",
                                            [](int fd) { return run_echo_agent(fd) == 0 ? 0 : 1; });
    const std::string config = write_config(run, service, cacheLevel, kWorkers, paths);
    const pid_t qorhbd = fork();
    if (qorhbd == 0) {
        setsid();
        execl(daemon.c_str(), daemon.c_str(), "-F", "-f", config.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::string socket = run + "/qorhb.sock";
    long total = 0;
    // One client first (at level 2 it fills the store), then every worker.
    if (render_concurrently(socket, bodies, 1, 1) &&
        render_concurrently(socket, bodies, 2 * kWorkers, 3)) {
        const std::vector<pid_t> workers = children_of(qorhbd);
        for (pid_t worker : workers) total += pss_kib(worker);
        std::printf(
            "cache level %d: summed PSS of the daemon's %zu children (%u xslt workers "
            "among them) %8.1f MiB\n",
            cacheLevel, workers.size(), kWorkers, total / 1024.0);
        if (workers.size() < kWorkers)
            total = 0;
    } else {
        std::fprintf(stderr, "cache level %d: a page did not come back\n", cacheLevel);
    }
    std::fflush(stdout);
    bench::stop_process(qorhbd, SIGTERM);
    bench::stop_process(agent, SIGKILL);
    remove_store_semaphores(run + "/ipc");
    return total;
}

int memory_main(const std::string& daemon) {
    const std::string dir = make_run_dir("store_memory");
    if (dir.empty())
        return 1;
    const std::string xsl = dir + "/xsl";
    bool ready = symlink(QORHB_DOCBOOK_DIR, (xsl + "/docbook").c_str()) == 0;
    for (const char* file : {"panel.xsl", "panel-layout.xsl"})
        ready =
            ready && copy_file(std::string(QORHB_BENCH_DATA_DIR) + "/" + file, xsl + "/" + file);
    const std::string article = read_file(QORHB_DOCBOOK_ARTICLE);
    const std::string panel = read_file(std::string(QORHB_BENCH_DATA_DIR) + "/panel.xml");
    const std::vector<std::string> bodies = {process_body("docbook/html/docbook.xsl", article),
                                             process_body("panel.xsl", panel)};
    const long level0 = ready && !article.empty() ? workers_pss(daemon, dir, 0, bodies) : 0;
    const long level2 = level0 > 0 ? workers_pss(daemon, dir, 2, bodies) : 0;
    const std::string cleanup = "rm -rf '" + dir + "'";
    if (std::system(cleanup.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    const double ratio = level2 > 0 ? static_cast<double>(level0) / level2 : 0.0;
    std::printf("ratio: %.3f\n", ratio);
    return ratio > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3.0;
    int cacheLevel = 0;
    bool memory = false;
    int logLevel = 0;
    std::string cpu = "last";
    std::string daemon = QORHB_DAEMON_PATH;
    std::string xsltmark = QORHB_XSLTMARK_DIR;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--cache-level") == 0 && i + 1 < argc)
            cacheLevel = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--daemon") == 0 && i + 1 < argc)
            daemon = argv[++i];
        else if (std::strcmp(argv[i], "--xsltmark") == 0 && i + 1 < argc)
            xsltmark = argv[++i];
        else if (std::strcmp(argv[i], "--log-level") == 0 && i + 1 < argc)
            logLevel = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--cpu") == 0 && i + 1 < argc)
            cpu = argv[++i];
        else if (std::strcmp(argv[i], "--memory") == 0)
            memory = true;
    }
    signal(SIGPIPE, SIG_IGN);
    if (memory)
        return memory_main(daemon);
    if (cpu != "any" && !pin_to_cpu(cpu == "last" ? -1 : std::atoi(cpu.c_str()))) {
        std::fprintf(stderr, "cannot pin to processor %s\n", cpu.c_str());
        std::printf("ratio: 0.000\n");
        return 1;
    }
    const std::string dir = make_run_dir("xslt_bench");
    if (dir.empty())
        return 1;
    const std::string xsl = dir + "/xsl";
    mkdir((dir + "/log").c_str(), 0755);
    mkdir((dir + "/ipc").c_str(), 0700);

    std::vector<Page> pages = {
        {"dbonerow", "dbonerow.xsl", xsltmark, {"dbonerow.xsl"}, xsltmark + "/db10000.xml", "", ""},
        {"panel",
         "panel.xsl",
         QORHB_BENCH_DATA_DIR,
         {"panel.xsl", "panel-layout.xsl"},
         std::string(QORHB_BENCH_DATA_DIR) + "/panel.xml",
         "",
         ""},
    };
    std::vector<std::unique_ptr<InProcess>> engines;
    for (Page& page : pages) {
        for (const std::string& file : page.files)
            if (!copy_file(page.sourceDir + "/" + file, xsl + "/" + file)) {
                std::fprintf(stderr, "cannot copy %s/%s\n", page.sourceDir.c_str(), file.c_str());
                std::printf("ratio: 0.000\n");
                return 1;
            }
        page.inputText = read_file(page.input);
        engines.emplace_back(new InProcess(xsl + "/" + page.stylesheet));
        page.expected = engines.back()->ok() ? engines.back()->run(page.inputText) : "";
        if (page.expected.empty()) {
            std::fprintf(stderr, "%s: the in-process transformation failed\n", page.name.c_str());
            std::printf("ratio: 0.000\n");
            return 1;
        }
    }

    const std::string service = "qorhbd-xslt-bench-" + std::to_string(getpid());
    const pid_t agent = bench::start_server(dir + "/agent.sock", "echo agent socket",
                                            [](int fd) { return run_echo_agent(fd) == 0 ? 0 : 1; });
    const pid_t qorhbd = fork();
    if (qorhbd == 0) {
        setsid();
        execl(daemon.c_str(), daemon.c_str(), "-F", "-f",
              write_config(dir, service, cacheLevel, 1, std::string(), logLevel).c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }

    double ratio = -1;
    OperatorClient client(dir + "/qorhb.sock");
    std::printf("cache level %d, %.1f s per path and page, 1 client, processor %s\n", cacheLevel,
                seconds, cpu == "any" ? "any" : std::to_string(sched_getcpu()).c_str());
    std::printf("%-10s %5s %14s %14s %14s %12s %10s %9s\n", "page", "level", "in-process/s",
                "operator/s", "xsltproc/s", "op/xsltproc", "op/in-proc", "compiles");
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const Page& page = pages[p];
        InProcess& engine = *engines[p];
        const std::string body = OperatorClient::request(page);
        bool failed = !client.ok();
        std::string first = failed ? std::string() : client.run(body, &failed);
        if (failed || first != page.expected)
            std::fprintf(stderr, "%s: the operator's answer differs from the in-process output%s\n",
                         page.name.c_str(), failed ? " (no output)" : "");
        Counter inProcess, viaOperator, process;
        viaOperator.failed = failed;
        const std::string file = xsl + "/" + page.stylesheet;
        const long parsedBefore = parses_logged(dir + "/log", file);
        const int slices = std::max(6, static_cast<int>(seconds * 10));
        for (int s = 0; s < slices; ++s) {
            const double slice = seconds / slices;
            drive(inProcess, slice, [&] { return !engine.run(page.inputText).empty(); });
            drive(viaOperator, slice, [&] {
                bool bad = false;
                client.run(body, &bad);
                return !bad;
            });
            drive(process, slice,
                  [&] { return run_xsltproc(xsl + "/" + page.stylesheet, page.input); });
        }
        const double opRatio = inProcess.rate() > 0 ? viaOperator.rate() / inProcess.rate() : 0;
        const double vsProcess = process.rate() > 0 ? viaOperator.rate() / process.rate() : 0;
        // Compiles during the timed requests (known only with --log-level 5).
        const std::string compiles =
            logLevel >= 5 ? std::to_string(parses_logged(dir + "/log", file) - parsedBefore) + "/" +
                                std::to_string(viaOperator.requests)
                          : std::string("-");
        std::printf("%-10s %5d %14.1f %14.1f %14.1f %12.2f %10.3f %9s\n", page.name.c_str(),
                    cacheLevel, inProcess.rate(), viaOperator.rate(), process.rate(), vsProcess,
                    opRatio, compiles.c_str());
        std::fflush(stdout);
        ratio = ratio < 0 ? opRatio : std::min(ratio, opRatio);
    }

    bench::stop_process(qorhbd, SIGTERM);
    bench::stop_process(agent, SIGKILL);
    remove_store_semaphores(dir + "/ipc");
    std::string cleanup = "rm -rf '" + dir + "' '/var/run/" + service + ".pid'";
    if (std::system(cleanup.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    std::printf("ratio: %.3f\n", ratio > 0 ? ratio : 0.0);
    return ratio > 0 ? 0 : 1;
}
