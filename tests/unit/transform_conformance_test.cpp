// Real stylesheets no one here wrote, through the engine's own road (the
// level-0 stylesheet cache, the per-process copy, libxslt on the copy),
// compared byte for byte with what xsltproc prints for them on this
// machine: every XSLTMark case and Debian's DocBook HTML stylesheets on an
// article of some tens of KB.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "transform_support.h"

namespace {

using transform_test::engine_output;
using transform_test::xsltproc_output;

const std::string kXsltMark = "/work/shared/data/xsltmark";
const std::string kDocbook = "/usr/share/xml/docbook/stylesheet/docbook-xsl";
const std::string kData = QORHB_TEST_DATA_DIR;

struct mark_case {
    std::string name, stylesheet, input;
};

// Skips the header row, then takes the first three tab-separated fields of each row and ignores
// further columns. A row with fewer fields is dropped silently, and an unreadable manifest gives
// an empty list, so the caller has to check the count.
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

TEST(TransformConformance, EveryXsltMarkCaseMatchesXsltproc) {
    if (::access(kXsltMark.c_str(), R_OK) != 0 || ::access("/usr/bin/xsltproc", X_OK) != 0)
        GTEST_SKIP() << "XSLTMark or xsltproc missing";
    transform_test::register_engine();
    transform_test::ScopedPaths paths({{"xsl", kXsltMark}});
    const std::vector<mark_case> cases = xsltmark_cases();
    // Guards against rows lost while reading: with 39 usable rows the loop below would still pass,
    // only on less.
    ASSERT_EQ(cases.size(), 40u);
    for (const mark_case& c : cases) {
        SCOPED_TRACE(c.name);
        bool failed = false;
        // The engine is given the input's full path, while xsltproc gets it relative to the
        // directory in its first argument.
        const std::string ours =
            engine_output(kXsltMark, c.stylesheet, kXsltMark + "/" + c.input, failed);
        const std::string theirs = xsltproc_output(kXsltMark, c.stylesheet, c.input);
        // A failed ASSERT ends the whole test, so later cases do not run; a mere difference in
        // output, checked with EXPECT, lets the loop go on.
        ASSERT_FALSE(failed) << ours;
        // Two empty outputs would compare equal and prove nothing.
        ASSERT_FALSE(theirs.empty());
        // Comparing inside EXPECT_TRUE keeps a failure down to the two sizes, where EXPECT_EQ
        // would print both documents.
        EXPECT_TRUE(ours == theirs) << "output differs from xsltproc (" << ours.size() << " vs "
                                    << theirs.size() << " bytes)";
    }
}

TEST(TransformConformance, DocbookArticleMatchesXsltproc) {
    const std::string article = kData + "/docbook/article.xml";
    if (::access((kDocbook + "/html/docbook.xsl").c_str(), R_OK) != 0 ||
        ::access("/usr/bin/xsltproc", X_OK) != 0)
        GTEST_SKIP() << "docbook-xsl or xsltproc missing";
    transform_test::register_engine();
    transform_test::ScopedPaths paths({{"xsl", kDocbook}, {"data", kData}});
    bool failed = false;
    const std::string ours = engine_output(kDocbook, "html/docbook.xsl", article, failed);
    const std::string theirs = xsltproc_output(kData, kDocbook + "/html/docbook.xsl", article);
    ASSERT_FALSE(failed) << ours;
    // A reference of 20000 bytes or less fails here, so a match on a stub or an error page cannot
    // pass.
    ASSERT_GT(theirs.size(), 20000u);
    EXPECT_TRUE(ours == theirs) << "output differs from xsltproc (" << ours.size() << " vs "
                                << theirs.size() << " bytes)";
}

}  // namespace
