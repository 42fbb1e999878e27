// Transformation utilities, the outside-name check, XML document reading
// and the level-0 document caches.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <libxslt/transform.h>

#include "KXAXML/KXAXML.h"
#include "utils/FSUtils.h"
#include "transform/OpenBeneath.h"
#include "transform/PathGuard.h"
#include "support/transform_support.h"
#include "transform/utils.h"
#include "KXLMessage/KXLAutoDestroy.h"

namespace {

using test_support::TempDir;
using transform_test::ScopedPaths;

// --- string parameters -------------------------------------------------------------------------

const char* const kAwkwardValues[] = {
    "bob",     "o'brien", "say \"hi\"", "it's \"x\"",      "'",      "\"",
    "''\"\"'", "",        "a'b'c\"d",   "x') or qy:die('", "\"'\"'", "'\"",
};

// Every value, whatever quotes it holds, reads back as itself in XPath.
TEST(TransformParams, StringLiteralsEvaluateToTheValue) {
    for (const char* value : kAwkwardValues) {
        SCOPED_TRACE(value);
        const std::string literal = xpath_string_literal(value);
        xmlXPathContext* context = xmlXPathNewContext(nullptr);
        xmlXPathObject* result = xmlXPathEval(BAD_CAST literal.c_str(), context);
        ASSERT_NE(result, nullptr) << literal;
        ASSERT_EQ(result->type, XPATH_STRING) << literal;
        EXPECT_STREQ(reinterpret_cast<const char*>(result->stringval), value) << literal;
        xmlXPathFreeObject(result);
        xmlXPathFreeContext(context);
    }
}

// A transformation sees the literal value of a string parameter; a value
// that would close the quotes does not run as XPath.
TEST(TransformParams, StylesheetSeesTheLiteralValue) {
    TempDir dir("qorhb-params");
    transform_test::write_files(
        dir, {{"p.xsl",
               "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
               "<xsl:output method='text'/><xsl:param name='login'/>"
               "<xsl:template match='/'>[<xsl:value-of select='$login'/>]</xsl:template>"
               "</xsl:stylesheet>"},
              {"in.xml", "<r/>"}});
    ScopedPaths paths({{"xsl", dir.path()}});
    xsltStylesheet* style = xslDocumentTraits::load(dir.file("p.xsl"));
    ASSERT_NE(style, nullptr);
    xmlDoc* input = xmlDocumentTraits::load(dir.file("in.xml"));
    for (const char* value : kAwkwardValues) {
        SCOPED_TRACE(value);
        KXCPXSLTInputValues values;
        add_xslt_string_param("login", value, values);
        std::vector<const char*> params;
        for (const std::string& v : values) params.push_back(v.c_str());
        params.push_back(nullptr);
        xmlDoc* result = xsltApplyStylesheet(style, input, params.data());
        ASSERT_NE(result, nullptr);
        xmlChar* text = nullptr;
        int length = 0;
        xsltSaveResultToString(&text, &length, result, style);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(text), length),
                  "[" + std::string(value) + "]");
        xmlFree(text);
        xmlFreeDoc(result);
    }
    xmlFreeDoc(input);
    xslDocumentTraits::free(style);
}

TEST(TransformParams, ParameterListForms) {
    KXCPXSLTInputValues values;
    add_xslt_string_param("login", "bob", values);
    add_xslt_int_param("n", -5, values);
    add_xslt_expression_param("config", "qy:config()", values);
    EXPECT_EQ(values, (KXCPXSLTInputValues{"login", "'bob'", "n", "-5", "config", "qy:config()"}));
}

TEST(TransformParams, SecretParametersAreMaskedInTheRecord) {
    TempDir dir("qorhb-plog");
    const int flags = transformationLog.flags();
    const int level = transformationLog.level(-1);
    transformationLog.clearFlags(vLog::kStderr | vLog::kPrefix | vLog::kSyslog);
    ASSERT_EQ(transformationLog.open(dir.path(), "transformation"), 0);
    transformationLog.level(6);
    KXCPXSLTInputValues values;
    add_xslt_string_param("ticket", "T0PSECRET", values);
    add_xslt_string_param("LoginPass", "pw123", values);
    add_xslt_string_param("cookie", "KXCPSESSION=abc; lang=de", values);
    add_xslt_string_param("login", "bob", values);
    const std::string text = test_support::readFile(transformationLog.filePath());
    transformationLog.reset();
    transformationLog.clearFlags(~0).setFlags(flags);
    transformationLog.level(level);
    EXPECT_EQ(text.find("T0PSECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("pw123"), std::string::npos) << text;
    EXPECT_EQ(text.find("abc"), std::string::npos) << text;
    EXPECT_NE(text.find("XSLT processor setVariable (string) login => bob."), std::string::npos)
        << text;
    EXPECT_NE(text.find("XSLT processor setVariable (string) ticket => ***."), std::string::npos)
        << text;
}

// --- outside names -----------------------------------------------------------------------------

TEST(TransformPathGuard, SyntaxRules) {
    struct row {
        const char* name;
        path_verdict verdict;
    };
    const row rows[] = {
        {"a.xsl", path_verdict::accepted},           {"sub/a.xsl", path_verdict::accepted},
        {"/srv/x/a..b.xsl", path_verdict::accepted}, {"", path_verdict::empty},
        {"../a.xsl", path_verdict::parent_segment},  {"sub/../a.xsl", path_verdict::parent_segment},
        {"sub/..", path_verdict::parent_segment},    {"a\\b.xsl", path_verdict::bad_character},
    };
    for (const row& r : rows) EXPECT_EQ(check_path_syntax(r.name), r.verdict) << r.name;
    EXPECT_EQ(check_path_syntax(std::string_view("a\0b", 3)), path_verdict::bad_character);
}

class TransformNames : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::canonical(dir.path()).string();
        std::filesystem::create_directories(root + "/xsl/sub");
        std::filesystem::create_directories(root + "/other");
        transform_test::write_files(dir, {{"xsl/main.xsl", "<x/>"},
                                          {"xsl/a b.xsl", "<x/>"},
                                          {"xsl/sub/s.xml", "<s/>"},
                                          {"other/secret.xml", "<secret/>"}});
        std::filesystem::create_symlink(root + "/other", root + "/xsl/link");
        paths = std::make_unique<ScopedPaths>(
            std::map<std::string, std::string>{{"xsl", root + "/xsl"}});
    }
    TempDir dir{"qorhb-names"};
    std::string root;
    std::unique_ptr<ScopedPaths> paths;
};

TEST_F(TransformNames, CanonicalPathMustLieUnderARoot) {
    struct row {
        std::string path;
        path_verdict verdict;
    };
    const std::vector<row> rows = {
        {root + "/xsl/main.xsl", path_verdict::accepted},
        {root + "/xsl/new.xsl", path_verdict::accepted},  // may not exist yet
        {root + "/xsl/./sub//s.xml", path_verdict::accepted},
        {root + "/xsl/a%20b.xsl", path_verdict::accepted},
        {root + "/xsl/../other/secret.xml", path_verdict::outside_roots},
        {root + "/xsl/%2e%2e/other/secret.xml", path_verdict::outside_roots},
        {root + "/xsl/%252e%252e/other/secret.xml", path_verdict::outside_roots},
        {root + "/xsl/..%2fother/secret.xml", path_verdict::outside_roots},
        {root + "/xsl/link/secret.xml", path_verdict::outside_roots},
        {root + "/other/secret.xml", path_verdict::outside_roots},
        {"/etc/passwd", path_verdict::outside_roots},
        {root + "/xsl/nodir/x.xsl", path_verdict::unresolvable},
        {root + "/xsl/a%00b.xsl", path_verdict::bad_character},
    };
    for (const row& r : rows) EXPECT_EQ(check_path(r.path), r.verdict) << r.path;
    // The request's stylesheet directory is a root too, passed or scoped.
    EXPECT_EQ(check_path(root + "/other/secret.xml", root + "/other"), path_verdict::accepted);
    {
        request_root_scope scope(root + "/other");
        EXPECT_EQ(check_path(root + "/other/secret.xml"), path_verdict::accepted);
    }
    EXPECT_EQ(check_path(root + "/other/secret.xml"), path_verdict::outside_roots);
}

// The file open_checked opens for path, as its descriptor tells it; ""
// when it opens none.
std::string opened_file(const std::string& path) {
    path_verdict verdict = path_verdict::empty;
    const owned_fd fd(open_checked(path, verdict));
    return fd.get() >= 0 ? opened_path(fd.get()) : std::string();
}

// A ".." is judged by the file it leads to, as the kernel walks the name
// (after a link, it goes up from the link's target), never by its text;
// the file is the one libxml2 opens, the name or its first decoding, and a
// deeper decoding is judged but never reached. (name, verdict, the file
// under root, "" for none)
TEST_F(TransformNames, ParentSegmentsAreJudgedByTheFileTheyLeadTo) {
    struct row {
        std::string name;
        path_verdict verdict;
        std::string file;
    };
    const std::vector<row> rows = {
        {root + "/xsl/sub/../main.xsl", path_verdict::accepted, "/xsl/main.xsl"},
        {root + "/xsl/sub/%2e%2e/a%20b.xsl", path_verdict::accepted, "/xsl/a b.xsl"},
        {root + "/xsl/sub/..%2fmain.xsl", path_verdict::accepted, "/xsl/main.xsl"},
        {root + "/xsl/link/../xsl/main.xsl", path_verdict::accepted, "/xsl/main.xsl"},
        // by its text "xsl/other/secret.xml", under the root
        {root + "/xsl/link/../other/secret.xml", path_verdict::outside_roots, ""},
        {root + "/xsl/sub/%252e%252e/main.xsl", path_verdict::unresolvable, ""},
        {root + "/xsl/nodir/../main.xsl", path_verdict::unresolvable, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string file;
        EXPECT_EQ(check_path(r.name, "", &file), r.verdict);
        if (r.verdict != path_verdict::accepted)
            continue;
        EXPECT_EQ(file, root + r.file);
        EXPECT_EQ(opened_file(file_name_of(r.name)), root + r.file);
    }
}

// The working directory for a scope, the one before restored when it ends.
class working_directory {
public:
    explicit working_directory(const std::string& path) : m_saved(std::filesystem::current_path()) {
        std::error_code ec;
        std::filesystem::current_path(path, ec);
        m_entered = !ec;
    }
    ~working_directory() {
        std::error_code ec;
        std::filesystem::current_path(m_saved, ec);
        EXPECT_FALSE(ec) << "cannot return to " << m_saved;
    }
    working_directory(const working_directory&) = delete;
    working_directory& operator=(const working_directory&) = delete;
    bool entered() const { return m_entered; }

private:
    std::filesystem::path m_saved;
    bool m_entered = false;
};

// The command-line tool's names relative to an input named by a relative
// path, as libxml2 hands them over: decoded to the read check (check_read),
// as written to the entity loader, which opens the file input_named_path
// gives for the name libxml2 opens. Going up from the input's folder into
// the stylesheet's (top, the request root) or a configured one reads the
// file there, escaped or not; leaving the roots is refused. (working
// folder under top, the input as named, the name, verdict, the file under
// root, "" for none)
TEST_F(TransformNames, NamesGoingUpFromARelativelyNamedInputAreTheFilesTheyReach) {
    namespace fs = std::filesystem;
    for (const char* folder : {"top/other", "top/deep", "top/sp ace",
                               "top/n\xc3\xa9"
                               "e"})
        fs::create_directories(root + "/" + folder);
    transform_test::write_files(dir, {{"top/other/in0.xml", "<r/>"},
                                      {"top/sp ace/side.xml", "<s/>"},
                                      {"top/n\xc3\xa9"
                                       "e/side.xml",
                                       "<s/>"}});
    fs::create_directory_symlink(root + "/other", root + "/top/link");
    struct row {
        const char* cwd;
        const char* input;
        const char* name;
        path_verdict verdict;
        const char* file;
    };
    const row rows[] = {
        {"other", "in0.xml", "../sp ace/side.xml", path_verdict::accepted, "/top/sp ace/side.xml"},
        {"other", "in0.xml", "../sp%20ace/side.xml", path_verdict::accepted,
         "/top/sp ace/side.xml"},
        {"other", "in0.xml", "../n%C3%A9e/side.xml", path_verdict::accepted,
         "/top/n\xc3\xa9"
         "e/side.xml"},
        {"other", "in0.xml", "%2e%2e/sp%20ace/side.xml", path_verdict::accepted,
         "/top/sp ace/side.xml"},
        {"other", "./in0.xml", "..%2Fsp%20ace%2Fside.xml", path_verdict::accepted,
         "/top/sp ace/side.xml"},
        {"other", "in0.xml", "../../xsl/main.xsl", path_verdict::accepted, "/xsl/main.xsl"},
        // folded by libxml2 from "../other/../sp%20ace/side.xml"
        {"deep", "../other/in0.xml", "../sp%20ace/side.xml", path_verdict::accepted,
         "/top/sp ace/side.xml"},
        {"other", "in0.xml", "../../other/secret.xml", path_verdict::outside_roots, ""},
        {"other", "in0.xml", "..%2F..%2Fother%2Fsecret.xml", path_verdict::outside_roots, ""},
        {"other", "in0.xml", "%252e%252e/%252e%252e/other/secret.xml", path_verdict::outside_roots,
         ""},
        {"other", "in0.xml", "../link/secret.xml", path_verdict::outside_roots, ""},
        {"deep", "../other/in0.xml", "../../other/secret.xml", path_verdict::outside_roots, ""},
        {"other", "in0.xml", "nodir/../../sp ace/side.xml", path_verdict::unresolvable, ""},
    };
    request_root_scope style(root + "/top");
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.cwd) + ": " + r.input + ", " + r.name);
        working_directory cwd(root + "/top/" + r.cwd);
        ASSERT_TRUE(cwd.entered());
        input_root_scope input(r.input);
        EXPECT_EQ(check_path(r.name), r.verdict);
        // a name that names nothing is nothing to read for the user's files
        EXPECT_EQ(check_read(uri_unescape(r.name)),
                  r.verdict == path_verdict::unresolvable ? path_verdict::accepted : r.verdict);
        std::string path;
        ASSERT_TRUE(input_named_path(file_name_of(r.name), path));
        std::string file;
        EXPECT_EQ(check_path(path, "", &file), r.verdict);
        if (r.verdict != path_verdict::accepted)
            continue;
        EXPECT_EQ(file, root + r.file);
        EXPECT_EQ(opened_file(path), root + r.file);
    }
    // Names in the input's written folder are read in its root; others, and
    // names that go up from it, from the working folder, as libxml2 reads
    // them; an absolute name is no such name.
    working_directory cwd(root + "/top/deep");
    ASSERT_TRUE(cwd.entered());
    input_root_scope input("../other/in0.xml");
    std::string path;
    ASSERT_TRUE(input_named_path("../other/x.xml", path));
    EXPECT_EQ(path, root + "/top/other/x.xml");
    ASSERT_TRUE(input_named_path("../other/../sp ace/side.xml", path));
    EXPECT_EQ(path, root + "/top/other/../sp ace/side.xml");
    ASSERT_TRUE(input_named_path("../sp ace/side.xml", path));
    EXPECT_EQ(path, "../sp ace/side.xml");
    EXPECT_FALSE(input_named_path(root + "/top/other/x.xml", path));
    // A folder beside the input swapped for a link outside leads outside.
    fs::rename(root + "/top/sp ace", root + "/top/sp ace.old");
    fs::create_directory_symlink(root + "/other", root + "/top/sp ace");
    EXPECT_EQ(check_path("../sp%20ace/secret.xml"), path_verdict::outside_roots);
    EXPECT_EQ(opened_file("../sp ace/secret.xml"), "");
}

// A directory under a root changed after a first check of a name in it:
// the next name there is judged by what the directory is now, and a file
// opened through it by what was opened (a directory moved out and left as
// a link still has its inode, so only the opened path shows the move).
TEST_F(TransformNames, SwappedDirectoriesAreJudgedByWhatIsOpened) {
    namespace fs = std::filesystem;
    struct row {
        const char* name;
        void (*swap)(const std::string& root);
        path_verdict name_check;  // check_path of sub/secret.xml
        path_verdict opened;      // open_checked of it
    };
    const std::vector<row> rows = {
        {"replaced by a link outside",
         [](const std::string& r) {
             fs::remove_all(r + "/xsl/sub");
             fs::create_directory_symlink(r + "/other", r + "/xsl/sub");
         },
         path_verdict::outside_roots, path_verdict::outside_roots},
        {"moved outside, a link left",
         [](const std::string& r) {
             fs::rename(r + "/xsl/sub", r + "/other/sub");
             fs::create_directory_symlink(r + "/other/sub", r + "/xsl/sub");
         },
         path_verdict::accepted, path_verdict::outside_roots},
        {"parent replaced by a link outside",
         [](const std::string& r) {
             fs::create_directories(r + "/other/xsl/sub");
             fs::copy_file(r + "/other/secret.xml", r + "/other/xsl/sub/secret.xml");
             fs::rename(r + "/xsl", r + "/old");
             fs::create_directory_symlink(r + "/other/xsl", r + "/xsl");
         },
         path_verdict::outside_roots, path_verdict::outside_roots},
        {"replaced by another directory inside",
         [](const std::string& r) {
             fs::remove_all(r + "/xsl/sub");
             fs::create_directory(r + "/xsl/sub");
         },
         path_verdict::accepted, path_verdict::accepted},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The secret lies outside the roots; the root "xsl" is resolved
        // once for the whole test, as the configuration's roots are.
        if (fs::is_symlink(root + "/xsl")) {
            fs::remove(root + "/xsl");
            fs::rename(root + "/old", root + "/xsl");
        }
        fs::remove_all(root + "/other");
        fs::create_directories(root + "/other");
        transform_test::write_files(dir, {{"other/secret.xml", "<secret/>"}});
        fs::remove_all(root + "/xsl/sub");
        fs::create_directory(root + "/xsl/sub");
        transform_test::write_files(dir, {{"xsl/sub/ok.xml", "<ok/>"}});
        ASSERT_EQ(check_path(root + "/xsl/sub/ok.xml"), path_verdict::accepted);

        r.swap(root);
        if (!fs::exists(root + "/xsl/sub/secret.xml"))
            transform_test::write_files(dir, {{"xsl/sub/secret.xml", "<secret/>"}});
        const std::string name = root + "/xsl/sub/secret.xml";
        EXPECT_EQ(check_path(name), r.name_check);
        path_verdict verdict = path_verdict::empty;
        const int fd = open_checked(name, verdict);
        EXPECT_EQ(verdict, r.opened);
        EXPECT_EQ(fd >= 0, r.opened == path_verdict::accepted);
        if (fd >= 0)
            ::close(fd);
    }
}

// The directory of a scope (the request's stylesheets, the user's input)
// is resolved into a root when the scope begins: swapped for a link to
// elsewhere later on, it is not a root, by name nor by what is opened.
TEST_F(TransformNames, ScopedRootsAreResolvedWhenTheScopeBegins) {
    namespace fs = std::filesystem;
    struct row {
        const char* name;
        bool input;  // an input_root_scope, else a request_root_scope
    };
    const row rows[] = {{"request root", false}, {"input root", true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove_all(root + "/run");
        fs::remove_all(root + "/run.old");
        fs::create_directory(root + "/run");
        transform_test::write_files(dir, {{"run/in.xml", "<in/>"}});
        std::unique_ptr<request_root_scope> request;
        std::unique_ptr<input_root_scope> input;
        if (r.input)
            input = std::make_unique<input_root_scope>(root + "/run/in.xml");
        else
            request = std::make_unique<request_root_scope>(root + "/run");
        ASSERT_EQ(check_path(root + "/run/in.xml"), path_verdict::accepted);
        fs::rename(root + "/run", root + "/run.old");
        fs::create_directory_symlink(root + "/other", root + "/run");
        EXPECT_EQ(check_path(root + "/run/secret.xml"), path_verdict::outside_roots);
        path_verdict verdict = path_verdict::empty;
        EXPECT_EQ(open_checked(root + "/run/secret.xml", verdict), -1);
        EXPECT_EQ(verdict, path_verdict::outside_roots);
        fs::remove(root + "/run");
    }
}

// Opening beneath a directory descriptor, by openat2 and by the walk of
// kernels without it: no symbolic link is followed, nothing leaves the
// directory. (relative path, errno, or 0 when it opens)
TEST_F(TransformNames, OpenBeneathFollowsNoLink) {
    namespace fs = std::filesystem;
    fs::create_symlink(root + "/xsl/main.xsl", root + "/xsl/file-link");
    fs::create_directory_symlink(root + "/xsl/sub", root + "/xsl/inner-link");
    struct row {
        const char* relative;
        int error;
    };
    const row rows[] = {
        {"main.xsl", 0},
        {"./sub//s.xml", 0},
        {"sub", 0},
        {"", 0},
        {"file-link", ELOOP},
        {"inner-link/s.xml", ELOOP},
        {"link/secret.xml", ELOOP},
        {"sub/../main.xsl", EXDEV},
        {"/etc/passwd", EXDEV},
        {"missing/x.xml", ENOENT},
        {"main.xsl/x", ENOTDIR},
    };
    const owned_fd directory(::open((root + "/xsl").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(directory.get(), 0);
    for (auto* opener : {&open_beneath, &open_beneath_by_walk}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(opener == &open_beneath ? "openat2: " : "walk: ") +
                         r.relative);
            errno = 0;
            const owned_fd opened(opener(directory.get(), r.relative, O_RDONLY | O_CLOEXEC));
            EXPECT_EQ(opened.get() >= 0, r.error == 0);
            EXPECT_EQ(r.error == 0 ? 0 : errno, r.error);
        }
    }
}

// The file libxml2 opens for a name: a file URL's path; the name as it
// stands when there is such a file, else decoded. (name, file)
TEST_F(TransformNames, NamesAreTheFilesLibxmlOpens) {
    transform_test::write_files(dir, {{"xsl/p%41q.xml", "<x/>"}, {"xsl/caf\xc3\xa9.xml", "<x/>"}});
    const std::string xsl = root + "/xsl";
    struct row {
        std::string name;
        std::string file;
    };
    const std::vector<row> rows = {
        {xsl + "/p%41q.xml", xsl + "/p%41q.xml"},
        {xsl + "/caf%C3%A9.xml", xsl + "/caf\xc3\xa9.xml"},
        {xsl + "/a%20b.xsl", xsl + "/a b.xsl"},
        {xsl + "/new%20one.xml", xsl + "/new%20one.xml"},
        {"file://" + xsl + "/a%20b.xsl", xsl + "/a b.xsl"},
        {"FILE://" + xsl + "/main.xsl", xsl + "/main.xsl"},
        {"file://localhost" + xsl + "/main.xsl", xsl + "/main.xsl"},
        {"file:" + xsl + "/main.xsl", xsl + "/main.xsl"},
        {"file:main.xsl", "file:main.xsl"},
    };
    for (const row& r : rows) EXPECT_EQ(file_name_of(r.name), r.file) << r.name;
    // A name that names nothing is refused outside the roots, but while a
    // user's files are read it is nothing to read, as for xsltproc.
    const std::string nothing = root + "/other/none%20such.xml";
    EXPECT_EQ(check_read(nothing), path_verdict::outside_roots);
    input_root_scope input(xsl + "/main.xsl");
    EXPECT_EQ(check_read(nothing), path_verdict::accepted);
    EXPECT_EQ(check_read(root + "/other/secret.xml"), path_verdict::outside_roots);
}

TEST_F(TransformNames, UrlsAreDecodedAndOtherSchemesPassThrough) {
    std::string path;
    EXPECT_EQ(check_url(("file://" + root + "/xsl/a%20b.xsl").c_str(), "", &path),
              path_verdict::accepted);
    EXPECT_EQ(path, root + "/xsl/a b.xsl");
    EXPECT_EQ(check_url(("file://" + root + "/xsl/%2e%2e/other/secret.xml").c_str()),
              path_verdict::outside_roots);
    EXPECT_EQ(check_url(("file://" + root + "/xsl/sub/%2e%2e/a%20b.xsl").c_str(), "", &path),
              path_verdict::accepted);
    EXPECT_EQ(path, root + "/xsl/sub/../a b.xsl");
    EXPECT_EQ(check_url("soap://host/service"), path_verdict::not_a_file);
    EXPECT_EQ(check_url("http://example.org/x.dtd"), path_verdict::not_a_file);
    EXPECT_EQ(check_url(nullptr), path_verdict::empty);
}

TEST_F(TransformNames, ResolveXslPath) {
    std::string out;
    EXPECT_EQ(resolve_xsl_path("a%20b.xsl", out), 0);
    EXPECT_EQ(out, root + "/xsl/a b.xsl");
    EXPECT_EQ(resolve_xsl_path(nullptr, out), 0);
    EXPECT_EQ(out, root + "/xsl/");
    EXPECT_EQ(resolve_xsl_path("sub", out), 0);
    EXPECT_EQ(out, root + "/xsl/sub");
    EXPECT_EQ(resolve_xsl_path((root + "/xsl/main.xsl").c_str(), out), 0);
    EXPECT_EQ(out, root + "/xsl/main.xsl");
    // An existing file in the working directory is taken as it is, when it
    // lies under a root.
    const std::string cwd = std::filesystem::current_path();
    ASSERT_EQ(::chdir((root + "/xsl").c_str()), 0);
    EXPECT_EQ(resolve_xsl_path("a%20b.xsl", out), 0);
    EXPECT_EQ(out, "a b.xsl");
    ASSERT_EQ(::chdir(cwd.c_str()), 0);

    out = "untouched";
    errno = 42;
    for (const char* refused : {"sub/../main.xsl", "../other/secret.xml", "%2e%2e/other/secret.xml",
                                "/etc/passwd", "link/secret.xml"})
        EXPECT_EQ(resolve_xsl_path(refused, out), -1) << refused;
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(errno, 42);
}

// --- caches ------------------------------------------------------------------------------------

typedef KXCPSharedDocumentCacheBasePrototypeT<NoCacheTraits, xmlDocumentTraits> xml_base;

TEST(TransformCache, MakePathJoinsWithoutNormalising) {
    EXPECT_EQ(xml_base::makePath("/a.xml", "/srv/d"), "/srv/d/a.xml");
    EXPECT_EQ(xml_base::makePath("a.xml", "/srv/d/"), "/srv/d/a.xml");
    EXPECT_EQ(xml_base::makePath("a.xml", "/srv/d"), "/srv/d/a.xml");
    EXPECT_EQ(xml_base::makePath("/a.xml", "/srv/d/"), "/srv/d//a.xml");
    EXPECT_EQ(xml_base::makePath("", "/srv/d"), "/srv/d/");
    EXPECT_EQ(xml_base::makePath("a.xml", ""), "a.xml");
}

TEST_F(TransformNames, LevelZeroCachesLoadAnewAndRefuseEscapes) {
    // Without the shared store every configured level serves the level-0
    // policy (levels 1 and 2 until a reload opens the store): nothing
    // shared, every load anew.
    KXCPApplicationPrototype* app = KXCPApplicationPrototype::instance();
    const boost::shared_ptr<KXCPConfiguration> saved = app->configuration();
    for (int level : {0, 1, 2, 3}) {
        KXCPConfiguration config;
        KXAXML message;
        const std::string text =
            "<qorhb><director><service-name>qorhbd</service-name>"
            "<listener><socket>/tmp/qorhb-test/q.sock</socket></listener>"
            "</director><connection><local><socket>/tmp/qorhb-test/a.sock"
            "</socket></local></connection><cache><level>" +
            std::to_string(level) + "</level></cache></qorhb>";
        ASSERT_EQ(message.parse(text.c_str()), 0);
        ASSERT_EQ(KXCPConfiguration::parse(message, config), 0) << text;
        app->applyConfiguration(config);
        ASSERT_EQ(app->cacheLevel(), level);
        xml_cache_sp cache = create_xml_cache(app, root + "/xsl");
        xsl_cache_sp sheets = create_xsl_cache(app, root + "/xsl");
        ASSERT_TRUE(cache && sheets) << level;
        EXPECT_FALSE(cache->isShared()) << level;
        EXPECT_FALSE(sheets->isShared()) << level;
        auto once = cache->document("sub/s.xml");
        auto again = cache->document("sub/s.xml");
        ASSERT_TRUE(once && again) << level;
        EXPECT_NE(once->get(), again->get()) << level << ": loaded anew";
    }
    if (saved)
        app->applyConfiguration(*saved);
    xml_cache_sp cache = create_xml_cache(KXCPApplicationPrototype::instance(), root + "/xsl");
    auto first = cache->document("sub/s.xml");
    auto second = cache->document("/sub/s.xml");  // a leading "/" means the directory
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_NE(first->get(), second->get());
    EXPECT_FALSE(cache->exists("gone.xml"));
    EXPECT_FALSE(cache->document("gone.xml"));
    for (const char* name :
         {"../other/secret.xml", "%2e%2e/other/secret.xml", "link/secret.xml", "sub\\s.xml"}) {
        EXPECT_FALSE(cache->exists(name)) << name;
        EXPECT_FALSE(cache->document(name)) << name;
    }
    xsl_cache_sp sheets = create_xsl_cache(KXCPApplicationPrototype::instance(), root + "/xsl");
    EXPECT_FALSE(sheets->isShared());
    EXPECT_TRUE(sheets->exists("main.xsl"));
    EXPECT_FALSE(sheets->document("main.xsl"));  // not a stylesheet: logged, null
}

TEST_F(TransformNames, XmlDocumentsReachTransformationsAsCopies) {
    transform_test::write_files(
        dir, {{"xsl/inc.xml",
               "<r xmlns:xi='http://www.w3.org/2001/XInclude'><xi:include href='missing.xml'/>"
               "<k/></r>"}});
    ScopedPaths aliased(
        {{"xsl", root + "/xsl"}, {"etc", root + "/xsl/sub"}, {"more", root + "/xsl"}});
    // A failed inclusion leaves the document usable.
    xmlDoc* doc = xmlDocumentTraits::load(root + "/xsl/inc.xml");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(xmlDocumentTraits::path(doc), root + "/xsl/inc.xml");
    xmlDocumentTraits::free(doc);
    xmlDocumentTraits::free(nullptr);

    std::string directory;
    EXPECT_EQ(get_path_by_alias("", directory), 0);
    EXPECT_EQ(directory, root + "/xsl/sub");
    EXPECT_EQ(get_path_by_alias("nosuch", directory), -1);

    const std::string text =
        "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'/>";
    xsltStylesheet* style = xsltParseStylesheetDoc(
        xmlReadMemory(text.data(), static_cast<int>(text.size()), "x.xsl", nullptr, 0));
    ASSERT_NE(style, nullptr);
    xmlDoc* input = xmlReadMemory("<r/>", 4, "in.xml", nullptr, 0);
    xsltTransformContext* transform = xsltNewTransformContext(style, input);
    xmlXPathParserContext* parser = xmlXPathNewParserContext(BAD_CAST "", transform->xpathCtxt);
    // The value stack an evaluation would have set up.
    parser->valueTab = static_cast<xmlXPathObject**>(xmlMalloc(10 * sizeof(xmlXPathObject*)));
    parser->valueMax = 10;
    parser->valueNr = 0;
    KXCPXMLDocumentsContainer container;
    std::set<xmlDoc*> docs;
    auto pop = [&]() {
        ASSERT_GE(parser->valueNr, 1);
        xmlXPathObject* set = valuePop(parser);
        ASSERT_NE(set, nullptr);
        ASSERT_EQ(set->nodesetval->nodeNr, 1);
        docs.insert(reinterpret_cast<xmlDoc*>(set->nodesetval->nodeTab[0]));
        xmlXPathFreeObject(set);
    };
    ASSERT_EQ(container.get_cached_document("", "s.xml", parser), 0);
    pop();
    ASSERT_EQ(container.get_cached_document("more", "sub/s.xml", parser), 0);
    pop();
    ASSERT_EQ(container.get_document("etc", "s.xml", parser), 0);
    pop();
    const int depth = parser->valueNr;
    EXPECT_EQ(container.get_document("etc", "../../other/secret.xml", parser), -1);
    EXPECT_EQ(container.get_cached_document("etc", "../../other/secret.xml", parser), -1);
    EXPECT_EQ(container.get_cached_document("nosuch", "s.xml", parser), -1);
    EXPECT_EQ(parser->valueNr, depth);  // failures push nothing
    EXPECT_EQ(docs.size(), 3u);         // each read is a document of its own
    xmlXPathFreeParserContext(parser);
    xsltFreeTransformContext(transform);  // frees the registered documents
    xmlFreeDoc(input);
    xsltFreeStylesheet(style);
}

// --- messages and small services -------------------------------------------------------------

TEST(TransformUtils, ConverterAnswersTheMessagesOwnTree) {
    KXAXML message;
    ASSERT_EQ(message.parse("<packet id='1'><data><a>x</a></data></packet>"), 0);
    xmlDoc* tree = message.getDoc();
    {
        MessageXmlConverter converter(&message);
        EXPECT_EQ(converter.document(), tree);
        EXPECT_EQ(converter.document(), tree);
    }
    EXPECT_TRUE(message.hasDocument());
    xmlDoc* taken = take_xml_doc(&message);
    ASSERT_NE(taken, nullptr);
    EXPECT_FALSE(message.hasDocument());
    xmlFreeDoc(taken);
    EXPECT_EQ(take_xml_doc(nullptr), nullptr);
    MessageXmlConverter empty(nullptr);
    EXPECT_EQ(empty.document(), nullptr);
}

TEST(TransformUtils, CopyToNewMessage) {
    KXAXML message;
    ASSERT_EQ(message.parse("<packet><data><a>x</a><b/></data><empty/></packet>"), 0);
    KXL::KXLIteratorPtr it(message.newIterator());
    ASSERT_EQ(it->seek("data"), 0);
    KXL::auto_destroy<KXL::KXLMessage> copy(copy_to_new_message(*it, "copy", nullptr));
    ASSERT_TRUE(copy);
    EXPECT_EQ(it->getName(), "data");
    EXPECT_NE(copy->toText().find("<copy><a>x</a><b/></copy>"), std::string::npos)
        << copy->toText();
    ASSERT_EQ(it->seek("/empty"), 0);
    KXL::auto_destroy<KXL::KXLMessage> bare(copy_to_new_message(*it, "bare", nullptr));
    ASSERT_TRUE(bare);
    EXPECT_NE(bare->toText().find("<bare/>"), std::string::npos) << bare->toText();
}

TEST(TransformUtils, SmallServices) {
    EXPECT_EQ(base64_to_hex_escapes(""), "");
    EXPECT_EQ(base64_to_hex_escapes("QUJD"), "\\41\\42\\43");
    EXPECT_EQ(base64_to_hex_escapes("YQ=="), "\\61");
    EXPECT_EQ(base64_to_hex_escapes("/w=="), "\\ff");
    EXPECT_EQ(base64_to_hex_escapes("QU"), "\\41");  // short group: nothing read beyond
    EXPECT_EQ(lowercase_string("ReQuEsT"), "request");
    std::string user;
    EXPECT_EQ(get_super_user(user), 0);
    EXPECT_EQ(user, "root");
    EXPECT_EQ(uri_unescape(nullptr), "");
    EXPECT_EQ(uri_unescape("a%20b%2F"), "a b/");
    errno = 7;
    EXPECT_EQ(getmtime("/nonexistent/file"), -1);
    EXPECT_EQ(errno, 7);
    EXPECT_GT(getmtime("/"), 0);
    EXPECT_EQ(set_locale(nullptr), 0);
    EXPECT_EQ(set_locale("no_SUCH.locale"), -1);
}

}  // namespace

namespace {

// A failed write names what it wrote, with secrets masked (the content may
// be a session's local values).
TEST(TransformFiles, FailedWriteRecordNamesThePathNotTheContent) {
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    test_support::LogCapture log;
    EXPECT_EQ(ZUL::FSUtils::writeFile("/dev/full", "<LoginPass>pw123</LoginPass><n>1</n>"), -1);
    const std::string text = log.text();
    EXPECT_NE(text.find("write(/dev/full) has failed."), std::string::npos) << text;
    EXPECT_EQ(text.find("pw123"), std::string::npos) << text;
}

}  // namespace
