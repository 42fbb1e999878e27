// Per-process stylesheet copies, qy:include and the start-up self-test.
//
// The table compares the engine (level-0 cache, copy, libxslt on the copy)
// with xsltproc on the same files: the copy must select exactly the
// templates libxslt selects, across import precedence, priorities,
// positional patterns deep in the import tree, keys and attribute sets. A
// stylesheet with qy:include is compared with its twin that imports the
// same file last (the include's precedence).
#include <set>

#include <gtest/gtest.h>
#include <libxslt/imports.h>

#include "transform/EngineSelfTest.h"
#include "utils/FSUtils.h"
#include "transform/LibxsltPrivate.h"
#include "support/transform_support.h"
#include "KXAXML/XmlTree.h"

namespace {

using test_support::TempDir;
using transform_test::engine_output;
using transform_test::xsltproc_output;

// The markup has no whitespace between elements, so built-in templates add only the texts shown.
// In the first list o is the fifth child and e the sixth, yet e is item[5] and item[last()]; in
// the second list p is the second child but other[1], and g the third child but item[2]. This
// keeps patterns on *, item and other from agreeing by accident. There are seven items and three
// others in all.
const std::string kInput =
    "<root><list><item x='1'>a</item><item>b</item><item x='2'>c</item><item>d</item>"
    "<other>o</other><item>e</item></list>"
    "<list><item>f</item><other>p</other><item x='3'>g</item><other>q</other></list></root>";

// Wraps templates in a complete stylesheet. The top argument goes before xsl:output because XSLT
// wants xsl:import ahead of every other top-level element; qy:include may stand in body. The qy
// prefix is excluded so that its declaration does not show up on literal result elements such as
// out.
std::string sheet(const std::string& body, const std::string& top = "") {
    return "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'"
           " xmlns:qy='http://qorhb.net/xsl/cp'"
           " exclude-result-prefixes='qy'>" +
           top + "<xsl:output method='xml' indent='no'/>" + body + "</xsl:stylesheet>";
}

// One row of the table. Every row needs a main.xsl, since the engine runs that name whatever twin
// says; an empty twin or sound means that the default applies.
struct precedence_case {
    const char* what;
    std::map<std::string, std::string> files;  // main.xsl runs in the engine
    const char* twin;                          // what xsltproc runs ("" = main.xsl)
    // When set, the sound result, where xsltproc answers otherwise: libxslt
    // lets positional patterns of imported stylesheets share counter slots
    // with others, so its own lookup miscounts positions there.
    const char* sound = "";
};

// Visits all list children without a mode, then the items again in mode m, both in document order.
// Each node thus prints the label of the template chosen for it, and a wrong choice shows at its
// place in the output. A node that no template matches falls to the built-in rules and prints its
// bare text.
const std::string kWalk =
    "<xsl:template match='/'><out><xsl:apply-templates select='//list/*'/>"
    "<xsl:apply-templates select='//item' mode='m'/></out></xsl:template>";

// Labels name the file and the pattern, so a difference tells which template was taken. In the
// rows with a twin, the twin leaves out qy:include and imports the included files after its other
// imports. For the row with low.xsl and inc.xsl the first list gives M1 I2 IB3 L IBo1 L:
// inc-base.xsl, which inc.xsl imports, still outranks low.xsl, while main.xsl outranks them all.
std::vector<precedence_case> precedence_cases() {
    // The first row traced without a mode: a is item[1], so A1; b is item[2], so M2; c matches
    // both patterns of b.xsl at priority 0.5, and the later gives B3; d reaches c.xsl, where *[4]
    // at 0.5 beats item at 0, so C4; o matches nothing and prints its text; e gives Alast. In the
    // second list f gives A1, p its text, g M2, and q matches *[4] and other[2], of which the
    // later gives Co2. In mode m only c, as item[3], gets Bm3; c.xsl's item[@x][2] matches it too
    // but has lower precedence.
    return {
        {"positional patterns three imports deep",
         {{"main.xsl", sheet(kWalk + "<xsl:template match='item[2]'>M2 </xsl:template>",
                             "<xsl:import href='a.xsl'/>")},
          {"a.xsl", sheet("<xsl:template match='item[1]'>A1 </xsl:template>"
                          "<xsl:template match='item[last()]'>Alast </xsl:template>",
                          "<xsl:import href='b.xsl'/>")},
          {"b.xsl", sheet("<xsl:template match='item[position() mod 2 = 1]'>Bodd </xsl:template>"
                          "<xsl:template match='*[3]'>B3 </xsl:template>"
                          "<xsl:template match='item[3]' mode='m'>Bm3 </xsl:template>",
                          "<xsl:import href='c.xsl'/>")},
          {"c.xsl", sheet("<xsl:template match='item'>C </xsl:template>"
                          "<xsl:template match='*[4]'>C4 </xsl:template>"
                          "<xsl:template match='other[2]'>Co2 </xsl:template>"
                          "<xsl:template match='item[@x][2]' mode='m'>Cm </xsl:template>"
                          "<xsl:template match='*' mode='m'>Cstar </xsl:template>")}},
         "",
         // item e is the last item of the first list: a.xsl's item[last()]
         // outranks b.xsl's item[position() mod 2 = 1] by import precedence
         // (xsltproc prints "Bodd" there).
         "<?xml version=\"1.0\"?>\n<out>A1 M2 B3 C4 oAlast A1 pM2 Co2 Cstar Cstar Bm3 Cstar "
         "Cstar Cstar Cstar </out>"},
        {"equal priorities across imports and within one stylesheet",
         {{"main.xsl", sheet(kWalk + "<xsl:template match='item'>M </xsl:template>"
                                     "<xsl:template match='other'>Mo1 </xsl:template>"
                                     "<xsl:template match='other'>Mo2 </xsl:template>",
                             "<xsl:import href='a.xsl'/>")},
          {"a.xsl", sheet("<xsl:template match='item[@x]'>Ax </xsl:template>"
                          "<xsl:template match='item' priority='5'>A5 </xsl:template>"
                          "<xsl:template match='item' mode='m'>Am1 </xsl:template>"
                          "<xsl:template match='item' mode='m'>Am2 </xsl:template>")}},
         ""},
        {"a generic pattern of the importer beats a named one of an import",
         {{"main.xsl", sheet(kWalk + "<xsl:template match='*'>Mstar </xsl:template>"
                                     "<xsl:template match='node()' mode='m'>Mnode </xsl:template>",
                             "<xsl:import href='a.xsl'/><xsl:import href='b.xsl'/>")},
          {"a.xsl", sheet("<xsl:template match='item' priority='9'>A9 </xsl:template>"
                          "<xsl:template match='item' mode='m'>Am </xsl:template>")},
          {"b.xsl", sheet("<xsl:template match='other' priority='9'>B9 </xsl:template>"
                          "<xsl:template match='item[1]' mode='m'>Bm1 </xsl:template>")}},
         ""},
        {"qy:include with its own imports",
         {{"main.xsl", sheet(kWalk + "<xsl:template match='item[1]'>M1 </xsl:template>"
                                     "<qy:include href='inc.xsl'/>",
                             "<xsl:import href='low.xsl'/>")},
          {"twin.xsl", sheet(kWalk + "<xsl:template match='item[1]'>M1 </xsl:template>",
                             "<xsl:import href='low.xsl'/><xsl:import href='inc.xsl'/>")},
          {"low.xsl", sheet("<xsl:template match='item'>L </xsl:template>"
                            "<xsl:template match='other'>Lo </xsl:template>"
                            "<xsl:template match='*' mode='m'>Lm </xsl:template>")},
          {"inc.xsl", sheet("<xsl:template match='item[2]'>I2 </xsl:template>"
                            "<xsl:template match='item[last()]' mode='m'>Ilast </xsl:template>",
                            "<xsl:import href='inc-base.xsl'/>")},
          {"inc-base.xsl", sheet("<xsl:template match='item[3]'>IB3 </xsl:template>"
                                 "<xsl:template match='other[1]'>IBo1 </xsl:template>"
                                 "<xsl:template match='item[@x]' mode='m'>IBx </xsl:template>")}},
         "twin.xsl"},
        {"two includes: the later one has the higher precedence",
         {{"main.xsl", sheet(kWalk + "<qy:include href='p.xsl'/><qy:include href='q.xsl'/>")},
          {"twin.xsl", sheet(kWalk, "<xsl:import href='p.xsl'/><xsl:import href='q.xsl'/>")},
          {"p.xsl", sheet("<xsl:template match='item'>P </xsl:template>"
                          "<xsl:template match='other[2]'>Po2 </xsl:template>"
                          "<xsl:template match='item' mode='m'>Pm </xsl:template>")},
          {"q.xsl", sheet("<xsl:template match='item[position() &gt; 1]'>Q </xsl:template>"
                          "<xsl:template match='*' mode='m'>Qm </xsl:template>")}},
         "twin.xsl"},
        {"keys, attribute sets and apply-imports in imports",
         {{"main.xsl",
           sheet("<xsl:template match='/'><out><xsl:apply-templates select='//item'/>"
                 "<n><xsl:value-of select='count(key(\"byx\", \"2\"))'/></n>"
                 "<e xsl:use-attribute-sets='outer'/></out></xsl:template>"
                 "<xsl:template match='item[2]'>M2(<xsl:apply-imports/>) </xsl:template>"
                 "<xsl:attribute-set name='outer' use-attribute-sets='inner'>"
                 "<xsl:attribute name='o'>1</xsl:attribute></xsl:attribute-set>",
                 "<xsl:import href='a.xsl'/><xsl:import href='b.xsl'/>")},
          {"a.xsl", sheet("<xsl:key name='byx' match='item' use='@x'/>"
                          "<xsl:template match='item'>A</xsl:template>"
                          "<xsl:attribute-set name='inner'>"
                          "<xsl:attribute name='i'>a</xsl:attribute></xsl:attribute-set>")},
          {"b.xsl", sheet("<xsl:key name='byx' match='other' use='.'/>"
                          "<xsl:template match='item[1]'>B1 <xsl:apply-imports/></xsl:template>"
                          "<xsl:template match='item[@x]'>"
                          "Bk<xsl:value-of select='count(key(\"byx\", @x))'/> </xsl:template>"
                          "<xsl:attribute-set name='inner'>"
                          "<xsl:attribute name='i'>b</xsl:attribute></xsl:attribute-set>")}},
         ""},
    };
}

class TransformCopy : public ::testing::Test {
protected:
    // Runs before each test, ahead of any stylesheet being loaded.
    void SetUp() override { transform_test::register_engine(); }
};

TEST_F(TransformCopy, SelfTestPasses) {
    EXPECT_EQ(engine_self_test(), 0);
}

// Each row gets a directory of its own, so files of the same name in different rows cannot mix.
TEST_F(TransformCopy, ImportAndPrecedenceTableMatchesXsltproc) {
    for (const precedence_case& c : precedence_cases()) {
        SCOPED_TRACE(c.what);
        TempDir dir("qorhb-copy");
        transform_test::write_files(dir, c.files);
        transform_test::write_files(dir, {{"input.xml", kInput}});
        transform_test::ScopedPaths paths({{"xsl", dir.path()}});
        bool failed = false;
        const std::string ours =
            engine_output(dir.path(), "main.xsl", dir.file("input.xml"), failed);
        // xsltproc knows nothing of qy:include and would skip it as a foreign top-level element,
        // so rows that use it hand xsltproc the twin instead of main.xsl.
        const std::string theirs =
            xsltproc_output(dir.path(), *c.twin != '\0' ? c.twin : "main.xsl", "input.xml");
        ASSERT_FALSE(failed) << ours;
        // Checked for rows with a sound result too, although their comparison does not use this
        // output. In the other rows an empty reference could only produce a misleading difference.
        ASSERT_FALSE(theirs.empty());
        EXPECT_EQ(ours, *c.sound != '\0' ? std::string(c.sound) : theirs);
    }
}

// Every extras index a transformation of the copy can reach lies inside
// the array libxslt makes for the copy, and the copied patterns never share
// a slot with each other.
TEST_F(TransformCopy, ExtrasCoverEveryReachableIndex) {
    // The first row, because its four stylesheets carry positional patterns at every import level,
    // and such patterns are what use extras slots.
    const precedence_case c = precedence_cases()[0];
    TempDir dir("qorhb-copy");
    transform_test::write_files(dir, c.files);
    transform_test::ScopedPaths paths({{"xsl", dir.path()}});
    xsltStylesheet* copy = xslDocumentTraits::load(dir.file("main.xsl"));
    ASSERT_NE(copy, nullptr);
    // The copy points back to the stylesheet it was made from through _private; the tests below
    // reach the source the same way.
    auto* source = static_cast<xsltStylesheet*>(copy->_private);
    ASSERT_NE(source, nullptr);
    EXPECT_GE(copy->extrasNr, source->extrasNr);

    // Walks one list of compiled patterns and checks the three extras indexes of every step
    // against the copy's count. With a set given, each index must also be new to that set, so one
    // set passed to several calls would find sharing between lists as well.
    auto check = [&](_xsltCompMatch* list, std::set<int>* own) {
        for (auto* m = xslpriv::match_of(list); m != nullptr; m = m->next)
            for (int i = 0; i < m->nbStep; ++i)
                for (int index :
                     {m->steps[i].previousExtra, m->steps[i].indexExtra, m->steps[i].lenExtra}) {
                    EXPECT_GE(index, 0);
                    EXPECT_LT(index, copy->extrasNr);
                    if (own != nullptr) {
                        // insert answers false in second when the index is already there, which
                        // means two uses of one slot.
                        EXPECT_TRUE(own->insert(index).second) << "shared slot " << index;
                    }
                }
    };
    // Filled from the copy's elemMatch list alone; the calls further down pass no set and check
    // the range only.
    std::set<int> slots;
    check(copy->elemMatch, &slots);
    // Each payload of the hash is the head of the pattern list for one name. xmlHashScan takes a
    // plain function pointer, so the lambda cannot capture, and check travels through the data
    // argument instead.
    xmlHashScan(
        copy->templatesHash,
        [](void* payload, void* data, const xmlChar*) {
            (*static_cast<decltype(check)*>(data))(static_cast<_xsltCompMatch*>(payload), nullptr);
        },
        &check);
    // xsltNextImport leads from the source through its whole import tree. These patterns keep the
    // indexes of the source, and those must fit the copy's array too, since a transformation runs
    // with the copy's count.
    for (xsltStylesheet* s = source; s != nullptr; s = xsltNextImport(s))
        check(s->elemMatch, nullptr);
    xslDocumentTraits::free(copy);
}

// The copy has a dictionary header of its own; freeing the copy leaves the
// source and its dictionary usable by another copy.
TEST_F(TransformCopy, CopiesShareTheSourceButNotItsDictionaryHeader) {
    TempDir dir("qorhb-copy");
    const precedence_case c = precedence_cases()[1];
    transform_test::write_files(dir, c.files);
    transform_test::write_files(dir, {{"input.xml", kInput}});
    transform_test::ScopedPaths paths({{"xsl", dir.path()}});
    xsltStylesheet* first = xslDocumentTraits::load(dir.file("main.xsl"));
    ASSERT_NE(first, nullptr);
    auto* source = static_cast<xsltStylesheet*>(first->_private);
    // Read while the first copy exists; the check after that copy is freed compares with this
    // number.
    const int before = xslpriv::dict_of(source->dict)->ref_counter;
    ASSERT_NE(first->dict, source->dict);
    // The copy's own header counts one reference more than the source's header does.
    EXPECT_EQ(xslpriv::dict_of(first->dict)->ref_counter, before + 1);
    // Equal pointers: the copy refers to the templates and imports of the source and does not
    // duplicate them. The source must therefore outlive every copy.
    EXPECT_EQ(first->templates, source->templates);
    EXPECT_EQ(first->imports, source->imports);

    // Made directly from the source while the first copy is still alive, so that freeing the first
    // can be seen to harm neither the source nor its sibling.
    xsltStylesheet* second = build_fake_style(source);
    ASSERT_NE(second, nullptr);
    free_fake_style(first);
    // One copy was made and one freed since the count was read, so the source is back at the same
    // number.
    EXPECT_EQ(xslpriv::dict_of(source->dict)->ref_counter, before);

    XmlDocPtr input(xmlDocumentTraits::load(dir.file("input.xml")));
    // A full transformation makes the second copy use the shared templates and dictionary after
    // its sibling is gone.
    xmlDoc* result = xsltApplyStylesheet(second, input.get(), nullptr);
    ASSERT_NE(result, nullptr);
    // Teardown goes from user to used: the result first, then the copy that made it, and the
    // source that the copy points into last.
    xmlFreeDoc(result);
    free_fake_style(second);
    xsltFreeStylesheet(source);
}

// A result is freed before the stylesheet that produced it, whatever order
// the holders let go in (the result keeps names of the stylesheet's
// dictionary and the copy's dictionary header as its parent).
TEST_F(TransformCopy, ResultKeepsItsStylesheetAlive) {
    TempDir dir("qorhb-copy");
    transform_test::write_files(
        dir, {{"s.xsl", sheet("<xsl:template match='/'><page><xsl:value-of select='count(//item)'/>"
                              "</page></xsl:template>")},
              {"input.xml", kInput}});
    transform_test::ScopedPaths paths({{"xsl", dir.path()}});
    // Declared outside the block so that it outlives the cache, the sheet reference and the input
    // document, all of which end with the block.
    xsl_result kept;
    {
        xsl_cache_sp cache = create_xsl_cache(KXCPApplicationPrototype::instance(), dir.path());
        xsl_document_sp sheet = cache->document("s.xsl");
        ASSERT_TRUE(sheet);
        XmlDocPtr input(xmlDocumentTraits::load(dir.file("input.xml")));
        // The result takes the sheet reference along with the document; that reference is what
        // keeps the stylesheet alive after the block.
        kept = xsl_result(xsltApplyStylesheet(sheet->get(), input.get(), nullptr), sheet);
        ASSERT_NE(kept.get(), nullptr);
    }
    // Cache and caller's reference are gone; the result still reads.
    xmlNode* root = xmlDocGetRootElement(kept.get());
    ASSERT_NE(root, nullptr);
    // The name may lie in the stylesheet's dictionary, so this read would touch freed memory if
    // the stylesheet had gone with the cache.
    EXPECT_STREQ(reinterpret_cast<const char*>(root->name), "page");
    kept.reset();
}

struct include_failure {
    const char* what;
    std::map<std::string, std::string> files;
};

// An include that cannot be honoured must fail the whole load, not leave a stylesheet that
// silently lacks templates.
TEST_F(TransformCopy, IncludeFailuresRejectTheStylesheet) {
    // Apart from bad.xsl, whose unclosed xsl:template makes it malformed XML, the files are well
    // formed, so the rejection comes from the include itself. The escaped name decodes to ../x.xsl
    // and must fare like the plain parent segment. Recursion counts as a failure here because it
    // leads back to the top file; the next test has two included files naming each other, which is
    // accepted.
    const std::vector<include_failure> cases = {
        {"missing href", {{"main.xsl", sheet("<qy:include/>")}}},
        {"recursion to the top file",
         {{"main.xsl", sheet("<qy:include href='a.xsl'/>")},
          {"a.xsl", sheet("<qy:include href='main.xsl'/>")}}},
        {"missing file", {{"main.xsl", sheet("<qy:include href='nothere.xsl'/>")}}},
        {"a parent segment", {{"main.xsl", sheet("<qy:include href='../x/main.xsl'/>")}}},
        {"an escaped parent segment", {{"main.xsl", sheet("<qy:include href='%2e%2e/x.xsl'/>")}}},
        {"an absolute name outside the roots",
         {{"main.xsl", sheet("<qy:include href='/etc/passwd'/>")}}},
        {"a broken included stylesheet",
         {{"main.xsl", sheet("<qy:include href='bad.xsl'/>")},
          {"bad.xsl", sheet("<xsl:template>")}}},
    };
    for (const include_failure& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("qorhb-inc");
        transform_test::write_files(dir, c.files);
        transform_test::ScopedPaths paths({{"xsl", dir.path()}});
        xsltStylesheet* style = xslDocumentTraits::load(dir.file("main.xsl"));
        EXPECT_EQ(style, nullptr);
        // Null when the expectation above holds; the call matters when a stylesheet came back
        // after all, because EXPECT lets the loop go on.
        xslDocumentTraits::free(style);
    }
}

// Here a.xsl and b.xsl include each other and main.xsl includes both, so the includes end only
// because a file already seen is skipped.
TEST_F(TransformCopy, IncludeOfAFileSeenBeforeIsSkippedAndParseIgnoresIncludes) {
    TempDir dir("qorhb-inc");
    transform_test::write_files(
        dir, {{"main.xsl", sheet("<xsl:template match='/'><r><xsl:apply-templates select='//list'/>"
                                 "</r></xsl:template><qy:include href='a.xsl'/>"
                                 "<qy:include href='b.xsl'/>")},
              {"a.xsl", sheet("<xsl:template match='list'>a</xsl:template>"
                              "<qy:include href='b.xsl'/>")},
              {"b.xsl", sheet("<xsl:template match='list' priority='-1'>b</xsl:template>"
                              "<qy:include href='a.xsl'/>")},
              {"input.xml", kInput}});
    transform_test::ScopedPaths paths({{"xsl", dir.path()}});
    bool failed = false;
    // One a for each of the two lists. Had main.xsl's own include of b.xsl been honoured again,
    // b.xsl would be the later include and outrank a.xsl whatever its priority of -1, and the
    // output would be bb.
    EXPECT_EQ(engine_output(dir.path(), "main.xsl", dir.file("input.xml"), failed),
              "<?xml version=\"1.0\"?>\n<r>aa</r>");
    EXPECT_FALSE(failed);

    std::string text;
    ASSERT_EQ(ZUL::FSUtils::loadFile(dir.file("main.xsl"), text), 0);
    // Parses the same text from memory, without the include step of load.
    xsltStylesheet* parsed = xslDocumentTraits::parse(text);
    ASSERT_NE(parsed, nullptr);
    // main.xsl has no xsl:import of its own, so an empty import list shows that neither qy:include
    // was followed.
    EXPECT_EQ(parsed->imports, nullptr);
    xslDocumentTraits::free(parsed);
}

}  // namespace
