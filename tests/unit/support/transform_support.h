// Helpers of the transformation engine tests: a configuration whose paths
// section names the test's directories (the allowed roots), files written
// into a temporary directory, the engine's own road from a stylesheet name
// to serialised output, and xsltproc's output for the same case.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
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

// What `xsltproc --xinclude style input`, run in cwd, prints on stdout.
inline std::string xsltproc_output(const std::string& cwd, const std::string& style,
                                   const std::string& input) {
    int out[2];
    if (::pipe(out) != 0)
        return "(no pipe)";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        std::freopen("/dev/null", "w", stderr);
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(127);
        ::execl("/usr/bin/xsltproc", "xsltproc", "--xinclude", style.c_str(), input.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    int status = 0;
    return read_until_exit(out[0], pid, &status);
}

// Runs one test of this program (gtest filter) in a fresh process, with the
// environment variable set; true when it exited with 0.
inline bool run_test_in_new_process(const char* filter, const char* variable,
                                    const std::string& value) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv(variable, value.c_str(), 1);
        const std::string option = std::string("--gtest_filter=") + filter;
        ::execl("/proc/self/exe", "unit_tests", option.c_str(), "--gtest_brief=1",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace transform_test
