// Helpers of the transformation engine tests: a configuration whose paths
// section names the test's directories (the allowed roots), files written
// into a temporary directory, the engine's own road from a stylesheet name
// to serialised output, and xsltproc's output for the same case; and the
// guards of the tests that fork (a child killed and reaped, a pipe closed,
// whatever way the test ends, a failed ASSERT included).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <new>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>
#include <libxslt/transform.h>
#include <libxslt/xsltutils.h>

#include "transform/DocumentCache.h"
#include "transform/KXAMsgDocument.h"
#include "KXAXML/KXAXML.h"
#include "application/KXCPApplication.h"
#include "application/KXCPConfiguration.h"
#include "xslext/XSLRegister.h"
#include "support/test_support.h"
#include "KXAXML/XmlTree.h"

namespace transform_test {

// How long a test waits for a child's report or end before it calls the
// child lost: far beyond what any of them takes on a busy machine.
constexpr std::chrono::seconds kChildLimit{120};

// A forked child, killed (SIGKILL ends a stopped one too) and reaped when
// the guard ends unless it was waited for: a test that returns early leaves
// no process behind.
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(pid_t pid) : m_pid(pid) {}
    ChildProcess(ChildProcess&& other) noexcept : m_pid(std::exchange(other.m_pid, -1)) {}
    ChildProcess& operator=(ChildProcess&& other) noexcept {
        if (this != &other) {
            end();
            m_pid = std::exchange(other.m_pid, -1);
        }
        return *this;
    }
    ~ChildProcess() { end(); }

    explicit operator bool() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    // Waits for the child's end, at most limit (then it is killed): its
    // status from waitpid, or -1 when it did not end in time. The guard
    // holds no child afterwards.
    int wait(std::chrono::milliseconds limit = kChildLimit) {
        if (m_pid <= 0)
            return -1;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        auto pause = std::chrono::microseconds(100);
        for (;;) {
            int status = 0;
            const pid_t got = ::waitpid(m_pid, &status, WNOHANG);
            if (got > 0 || (got < 0 && errno != EINTR)) {
                m_pid = -1;
                return got > 0 ? status : -1;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                end();
                return -1;
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::microseconds(10000));
        }
    }
    // Kills and reaps the child now.
    void end() {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

// Whether a status of ChildProcess::wait is an exit with 0.
inline bool exited_cleanly(int status) {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Forks a child that runs body and ends with _exit: 0 when body answers
// true (or returns nothing), 1 when false, 2 when it throws. The child
// never returns into the test (it would run the parent's tests and static
// destructors).
template <class Body>
ChildProcess fork_child(Body body) {
    const pid_t pid = ::fork();
    if (pid != 0)
        return ChildProcess(pid);
    int code = 2;
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            code = 0;
        } else {
            code = body() ? 0 : 1;
        }
    } catch (...) {
    }
    ::_exit(code);
}

// Runs body in a forked child; true when it exited with 0.
template <class Body>
bool in_child(Body body) {
    ChildProcess child = fork_child(body);
    return child && exited_cleanly(child.wait());
}

// An object of type T (plain data) in anonymous memory shared with the
// children forked after it is made; the memory goes with the object.
template <class T>
class SharedObject {
public:
    static_assert(std::is_trivially_destructible_v<T>);
    SharedObject() {
        void* at =
            ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        m_object = at != MAP_FAILED ? new (at) T{} : nullptr;
    }
    ~SharedObject() {
        if (m_object != nullptr)
            ::munmap(m_object, sizeof(T));
    }
    SharedObject(const SharedObject&) = delete;
    SharedObject& operator=(const SharedObject&) = delete;

    explicit operator bool() const { return m_object != nullptr; }
    T* get() const { return m_object; }
    T* operator->() const { return m_object; }

private:
    T* m_object;
};

// Whether fd has something to read (data, or its writers' end) before
// deadline; waits for it.
inline bool readable_before(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready >= 0 || errno != EINTR)
            return ready > 0;
    }
}

// A pipe whose ends close with it (or earlier: a parent closes the end its
// children write once they are forked, so that a read sees the children's
// end instead of waiting for ever). Close-on-exec: a program a child runs
// does not inherit it.
class Pipe {
public:
    Pipe() {
        if (::pipe2(m_fd, O_CLOEXEC) != 0)
            m_fd[0] = m_fd[1] = -1;
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool ok() const { return m_fd[0] >= 0 && m_fd[1] >= 0; }
    int read_end() const { return m_fd[0]; }
    int write_end() const { return m_fd[1]; }
    void close_read() { close_end(0); }
    void close_write() { close_end(1); }

    // Writes the bytes of value whole; false when it could not.
    template <class T>
    bool put(const T& value) const {
        return ::write(m_fd[1], &value, sizeof value) == static_cast<ssize_t>(sizeof value);
    }
    // Reads the bytes of one value, waiting at most limit for them; false
    // when they did not come whole (the writers ended, or took too long).
    template <class T>
    bool get(T* value, std::chrono::milliseconds limit = kChildLimit) const {
        static_assert(std::is_trivially_copyable_v<T>);
        return read_within(reinterpret_cast<char*>(value), sizeof(T), limit);
    }

private:
    bool read_within(char* into, std::size_t n, std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (n > 0) {
            if (!readable_before(m_fd[0], deadline))
                return false;
            const ssize_t got = ::read(m_fd[0], into, n);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            into += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    void close_end(int end) {
        if (m_fd[end] >= 0)
            ::close(m_fd[end]);
        m_fd[end] = -1;
    }

    int m_fd[2];
};

// Whether thread (0: the main thread) of process pid sleeps in the system
// call numbered call: the first field of its syscall file names the call
// it is blocked in.
inline bool blocked_in(pid_t pid, long call, pid_t thread = 0) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" +
                     std::to_string(thread != 0 ? thread : pid) + "/syscall");
    long number = -1;
    return static_cast<bool>(in >> number) && number == call;
}

// Waits until done() holds, at most limit; whether it came to hold.
template <class Condition>
bool wait_until(Condition done, std::chrono::milliseconds limit = kChildLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Makes a configuration with the given paths current while it lives.
class ScopedPaths {
public:
    explicit ScopedPaths(const std::map<std::string, std::string>& paths, int cacheLevel = 0)
        : m_saved(KXCPApplicationPrototype::instance()->configuration()) {
        std::string text =
            "<qorhb><director><service-name>qorhbd</service-name>"
            "<listener><socket>/tmp/qorhb-test/q.sock</socket></listener></director>"
            "<connection><local><socket>/tmp/qorhb-test/a.sock</socket></local></"
            "connection><cache><level>" +
            std::to_string(cacheLevel) + "</level></cache><paths>";
        for (const auto& [alias, dir] : paths) text += "<" + alias + ">" + dir + "</" + alias + ">";
        text += "</paths></qorhb>";
        KXAXML message;
        EXPECT_EQ(message.parse(text.c_str()), 0);
        KXCPConfiguration config;
        EXPECT_EQ(KXCPConfiguration::parse(message, config), 0) << text;
        KXCPApplicationPrototype::instance()->applyConfiguration(config);
    }
    ~ScopedPaths() {
        if (m_saved)
            KXCPApplicationPrototype::instance()->applyConfiguration(*m_saved);
    }

private:
    boost::shared_ptr<KXCPConfiguration> m_saved;
};

// Registers the program's extensions and entity loader once.
inline void register_engine() {
    static const int rc = xslRegisterExtensions();
    ASSERT_EQ(rc, 0);
}

inline void write_files(const test_support::TempDir& dir,
                        const std::map<std::string, std::string>& files) {
    for (const auto& [name, text] : files) {
        std::FILE* f = std::fopen(dir.file(name).c_str(), "w");
        ASSERT_NE(f, nullptr) << name;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

// The serialised result of the stylesheet name of directory applied to the
// input file, through the level-0 cache, the per-process copy and libxslt.
// failed is set when any step fails.
inline std::string engine_output(const std::string& directory, const std::string& name,
                                 const std::string& input, bool& failed) {
    failed = true;
    xsl_cache_sp cache = create_xsl_cache(KXCPApplicationPrototype::instance(), directory);
    xsl_document_sp sheet = cache->document(name);
    if (!sheet || sheet->get() == nullptr)
        return "(no stylesheet)";
    XmlDocPtr doc(xmlDocumentTraits::load(input));
    if (!doc)
        return "(no input)";
    xsl_result result(xsltApplyStylesheet(sheet->get(), doc.get(), nullptr), sheet);
    if (result.get() == nullptr)
        return "(no result)";
    xmlChar* text = nullptr;
    int length = 0;
    if (xsltSaveResultToString(&text, &length, result.get(), sheet->get()) != 0)
        return "(not serialised)";
    std::string out(text != nullptr ? reinterpret_cast<char*>(text) : "",
                    static_cast<size_t>(length));
    xmlFree(text);
    failed = false;
    return out;
}

// Everything a child writes to fd (which is closed then), after which the
// child pid is collected into *status.
inline std::string read_until_exit(int fd, pid_t pid, int* status) {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    ::waitpid(pid, status, 0);
    return text;
}

// Everything the child writes to the read end of out until it ends (or
// kChildLimit passes), after which the child is reaped.
inline std::string read_until_exit(Pipe& out, ChildProcess& child) {
    out.close_write();
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    char buffer[65536];
    for (ssize_t n; readable_before(out.read_end(), deadline) &&
                    (n = ::read(out.read_end(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    child.wait();
    return text;
}

// What `xsltproc --xinclude style input`, run in cwd, prints on stdout.
inline std::string xsltproc_output(const std::string& cwd, const std::string& style,
                                   const std::string& input) {
    Pipe out;
    if (!out.ok())
        return "(no pipe)";
    ChildProcess child = fork_child([&] {
        ::dup2(out.write_end(), 1);
        std::freopen("/dev/null", "w", stderr);
        if (::chdir(cwd.c_str()) != 0)
            return false;
        ::execl("/usr/bin/xsltproc", "xsltproc", "--xinclude", style.c_str(), input.c_str(),
                static_cast<char*>(nullptr));
        return false;
    });
    return read_until_exit(out, child);
}

// Runs one test of this program (gtest filter) in a fresh process, with the
// environment variable set; true when it exited with 0.
inline bool run_test_in_new_process(const char* filter, const char* variable,
                                    const std::string& value) {
    return in_child([&] {
        ::setenv(variable, value.c_str(), 1);
        const std::string option = std::string("--gtest_filter=") + filter;
        ::execl("/proc/self/exe", "unit_tests", option.c_str(), "--gtest_brief=1",
                static_cast<char*>(nullptr));
        return false;
    });
}

}  // namespace transform_test
