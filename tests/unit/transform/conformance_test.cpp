// Real stylesheets no one here wrote, through the engine's own road (the
// stylesheet cache of each cache level, the per-process copy, libxslt on
// the copy), compared byte for byte with what xsltproc prints for them on
// this machine: every XSLTMark case and Debian's DocBook HTML stylesheets
// on an article of some tens of KB. At levels 1 and 2 the stylesheets are
// compiled into a shared store by this process and transformed by a forked
// child with a cache of its own (the daemon's workers), then again here
// from the cache. The child sees the stored stylesheet's plain pages
// read-only: a run that wrote where every process reads would die there.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "transform/XDocArena.h"
#include "transform/XDocCache.h"
#include "support/transform_support.h"

namespace {

using transform_test::engine_output;
using transform_test::xsltproc_output;

// The build names the data set (QORHB_XSLTMARK_DIR, by default beside the
// source tree).
const std::string kXsltMark = QORHB_XSLTMARK_DIR;
const std::string kDocbook = "/usr/share/xml/docbook/stylesheet/docbook-xsl";
const std::string kData = QORHB_TEST_DATA_DIR;

struct mark_case {
    std::string name, stylesheet, input;
};

std::vector<mark_case> xsltmark_cases() {
    std::vector<mark_case> cases;
    std::ifstream manifest(kXsltMark + "/manifest.tsv");
    std::string line;
    std::getline(manifest, line);  // header
    while (std::getline(manifest, line)) {
        std::istringstream fields(line);
        mark_case c;
        if (std::getline(fields, c.name, '\t') && std::getline(fields, c.stylesheet, '\t') &&
            std::getline(fields, c.input, '\t'))
            cases.push_back(c);
    }
    return cases;
}

// Runs f in a forked child and answers what it wrote to its pipe.
template <class F>
std::string child_output(F f) {
    int out[2];
    if (::pipe(out) != 0)
        return "(no pipe)";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        const std::string text = f();
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
            if (n <= 0)
                ::_exit(1);
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    int status = 0;
    const std::string text = transform_test::read_until_exit(out[0], pid, &status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "(child failed)";
}

// Makes the data pages of the stored stylesheet's plain chunks read-only in
// this process (its written chunks are its private view); holds the
// stylesheet. Null when it is not in the store.
xsl_document_sp protect_plain_pages(const std::string& directory, const std::string& name) {
    xsl_document_sp sheet =
        create_xsl_cache(KXCPApplicationPrototype::instance(), directory)->document(name);
    const auto* arena = sheet ? xdoc::LoadArena::arena_of(sheet->get()->_private) : nullptr;
    if (arena == nullptr)
        return nullptr;
    for (const xdoc::ArenaChunk* c = arena->chunks.next; c != &arena->chunks; c = c->next)
        if ((c->flags & xdoc::kWrittenChunk) == 0 && c->length != 0 &&
            ::mprotect(xdoc::data_of(c), c->length, PROT_READ) != 0)
            return nullptr;
    return sheet;
}

// The cache level of a run; levels 1 and 2 open a store for it.
class TransformConformance : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        transform_test::register_engine();
        if (GetParam() != 0) {
            ASSERT_TRUE(InitCache(CacheOptions{m_store.path(), 16}));
        }
    }
    void TearDown() override { DoneCache(); }

    // What the engine prints for the case at this level: at levels 1 and
    // 2 the child's output (checked against a second run here first).
    std::string output(const std::string& directory, const std::string& stylesheet,
                       const std::string& input) {
        EXPECT_EQ(create_xsl_cache(KXCPApplicationPrototype::instance(), directory)->isShared(),
                  GetParam() != 0);
        bool failed = false;
        const std::string here = engine_output(directory, stylesheet, input, failed);
        if (failed || GetParam() == 0)
            return here;
        const std::string child = child_output([&] {
            const xsl_document_sp held = protect_plain_pages(directory, stylesheet);
            if (!held)
                return std::string("(not in the store)");
            bool childFailed = false;
            std::string text = engine_output(directory, stylesheet, input, childFailed);
            return childFailed ? "(failed in child) " + text : text;
        });
        if (child != here)
            return "(the child's output differs) " + child;
        return engine_output(directory, stylesheet, input, failed);
    }

    test_support::TempDir m_store{"qorhb-store"};
};

TEST_P(TransformConformance, EveryXsltMarkCaseMatchesXsltproc) {
    if (::access((kXsltMark + "/manifest.tsv").c_str(), R_OK) != 0)
        GTEST_SKIP() << "no XSLTMark data set at " << kXsltMark
                     << " (set QORHB_XSLTMARK_DIR when configuring the build)";
    if (::access("/usr/bin/xsltproc", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/xsltproc is not installed";
    transform_test::ScopedPaths paths({{"xsl", kXsltMark}}, GetParam());
    const std::vector<mark_case> cases = xsltmark_cases();
    ASSERT_EQ(cases.size(), 40u);
    for (const mark_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ours = output(kXsltMark, c.stylesheet, kXsltMark + "/" + c.input);
        const std::string theirs = xsltproc_output(kXsltMark, c.stylesheet, c.input);
        ASSERT_FALSE(theirs.empty());
        EXPECT_TRUE(ours == theirs) << "output differs from xsltproc (" << ours.size() << " vs "
                                    << theirs.size() << " bytes): " << ours.substr(0, 200);
    }
    if (GetParam() != 0) {
        EXPECT_EQ(verify_shared_heap(), "");
    }
}

TEST_P(TransformConformance, DocbookArticleMatchesXsltproc) {
    const std::string article = kData + "/docbook/article.xml";
    if (::access((kDocbook + "/html/docbook.xsl").c_str(), R_OK) != 0 ||
        ::access("/usr/bin/xsltproc", X_OK) != 0)
        GTEST_SKIP() << "docbook-xsl or xsltproc missing";
    transform_test::ScopedPaths paths({{"xsl", kDocbook}, {"data", kData}}, GetParam());
    const std::string ours = output(kDocbook, "html/docbook.xsl", article);
    const std::string theirs = xsltproc_output(kData, kDocbook + "/html/docbook.xsl", article);
    ASSERT_GT(theirs.size(), 20000u);
    EXPECT_TRUE(ours == theirs) << "output differs from xsltproc (" << ours.size() << " vs "
                                << theirs.size() << " bytes): " << ours.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(CacheLevels, TransformConformance, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Level" + std::to_string(info.param);
                         });

}  // namespace
