// Screen stacks and panels: the stack's parent and branch rules with the
// guard against parent cycles, navigation bars with the folder path,
// toolbar, dashboard and tab bar panels, and the extension elements and
// functions that put them into pages.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "transform/ClientContext.h"
#include "KXAXML/KXAXML.h"
#include "application/KXCPApplication.h"
#include "application/KXCPConfiguration.h"
#include "KXLMessage/KXLMessage.h"
#include "ui/Panels.h"
#include "agent/Session.h"
#include "transform/TransformationManager.h"
#include "support/test_support.h"
#include "xslext/xslt_run_support.h"

namespace {

// Owns the parsed tree for its scope: the destructor frees it, so keep the object uncopied and
// don't let a pointer into the tree outlive it. Text that cannot be parsed leaves doc null, which
// xmlFreeDoc accepts.
struct Doc {
    explicit Doc(const std::string& text)
        : doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "repo.xml", nullptr, 0)) {}
    ~Doc() { xmlFreeDoc(doc); }
    xmlDoc* doc;
};

// The root element of a document as text; "<null>" without one.
std::string dump(xmlDoc* doc) {
    xmlNode* root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr)
        return "<null>";
    // Format 0 writes the tree without added indentation, so tests can compare whole strings. The
    // text is copied into a std::string before the buffer that holds it is freed.
    xmlBuffer* buffer = xmlBufferCreate();
    xmlNodeDump(buffer, doc, root, 0, 0);
    std::string text(reinterpret_cast<const char*>(xmlBufferContent(buffer)));
    xmlBufferFree(buffer);
    return text;
}

// The ids of a stack's screens, top-most first.
std::string ids(xmlDoc* stack) {
    std::string out;
    // The screens are the direct children of the stack's root element. A null stack and a root
    // without children both give an empty string, so an expected "" does not tell the two apart.
    xmlNode* fake = stack != nullptr ? xmlDocGetRootElement(stack) : nullptr;
    for (xmlNode* n = fake != nullptr ? fake->children : nullptr; n != nullptr; n = n->next) {
        // xmlGetProp returns an allocated copy, hence the xmlFree on each turn. A screen without
        // an id shows up as "?" instead of vanishing from the list.
        xmlChar* id = xmlGetProp(n, reinterpret_cast<const xmlChar*>("id"));
        out += (out.empty() ? "" : " ") + std::string(id ? reinterpret_cast<char*>(id) : "?");
        xmlFree(id);
    }
    return out;
}

// A session backed by a plain map, so that a test can preset values and read back what was
// written. The callbacks capture this, so the object must stay in place for as long as the
// returned PanelSession is used.
struct MapSession {
    ZUL::PanelSession session() {
        ZUL::PanelSession s;
        // A name that was never set reads as an empty string, and find is used so that reading
        // does not add an entry. Tests that compare the whole map rely on this.
        s.get = [this](const std::string& name) {
            auto it = values.find(name);
            return it == values.end() ? std::string() : it->second;
        };
        s.set = [this](const std::string& name, const std::string& value) { values[name] = value; };
        return s;
    }
    std::map<std::string, std::string> values;
};

struct StackRun {
    std::string ids;
    std::vector<std::string> reports;
};

// Builds one stack from the given screen elements and reduces it to plain text and reports, so
// callers have no tree to free. The repository lives only for this call; the stack's ids are
// copied out and the stack is freed before it goes.
StackRun stack(const std::string& screens, const std::string& id, MapSession& session) {
    Doc repository("<screens>" + screens + "</screens>");
    StackRun run;
    xmlDoc* doc = ZUL::buildScreenStack(repository.doc, id, session.session(),
                                        [&](const std::string& r) { run.reports.push_back(r); });
    run.ids = ids(doc);
    xmlFreeDoc(doc);
    return run;
}

}  // namespace

// Each row gives a repository, the requested screen and the session beforehand. The expected ids
// run from the outermost ancestor to the requested screen, which comes last.
TEST(ScreenStack, ParentsAndBranches) {
    const std::string branchy =
        "<screen id='X'><parent id='P1' branch='b'/><parent id='P2'/></screen>"
        "<screen id='P1'><branch id='b' direct='d1'/></screen><screen id='P2'/>";
    struct Case {
        const char* what;
        std::string screens;
        const char* id;
        std::map<std::string, std::string> session;  // before
        const char* stack;
    };
    // In the branch rows, X names P1 under branch b and P2 without a condition. P1 declares b with
    // direct d1, so a session value branch-b of d1 gives "P1 X", while d2 skips P1 and gives "P2
    // X". If no parent qualifies, even X is dropped, whereas a parent id that does not exist still
    // leaves the screens found so far.
    const Case cases[] = {
        {"parent-id, then a parent child, then the top",
         "<screen id='A' parent-id='B'/><g><screen id='B'><parent id='C'/></screen></g>"
         "<screen id='C'/>",
         "A",
         {},
         "C B A"},
        {"a branch that matches picks its parent", branchy, "X", {{"branch-b", "d1"}}, "P1 X"},
        {"a branch that does not match falls to the next parent",
         branchy,
         "X",
         {{"branch-b", "d2"}},
         "P2 X"},
        {"only branch parents, none matching: no stack",
         "<screen id='X'><parent id='P' branch='b'/></screen><screen id='P'/>",
         "X",
         {},
         ""},
        {"a parent missing from the index ends the stack",
         "<screen id='A' parent-id='gone'/>",
         "A",
         {},
         "A"},
        {"an unknown screen", "<screen id='A'/>", "nope", {}, ""},
        {"screens without id are not indexed",
         "<screen parent-id='A'/><screen id='A'/>",
         "A",
         {},
         "A"},
    };
    // Each row gets a fresh session, since building a stack can write branch values that would
    // otherwise leak into the next row. No row may produce a report: a missing parent, an
    // unmatched branch and an unknown screen all pass silently.
    for (const Case& c : cases) {
        MapSession session;
        session.values = c.session;
        StackRun run = stack(c.screens, c.id, session);
        EXPECT_EQ(run.ids, c.stack) << c.what;
        EXPECT_TRUE(run.reports.empty()) << c.what;
    }
}

// A cycle keeps the screens collected before the repetition. With A and B naming each other, the
// walk goes A, B, then meets A again and stops, which leaves "B A" and a single report.
TEST(ScreenStack, ParentCyclesEndTheStackWithAReport) {
    struct Case {
        const char* what;
        std::string screens;
        const char* id;
        const char* stack;  // null: only the depth is checked
        const char* report;
    };
    // Builds s0 to s69, each naming the next as its parent, so 70 screens are linked and the walk
    // passes the cap of 64 before it runs out of parents. The report names s0, the requested
    // screen, and not the one where the walk stopped.
    std::string chain;
    for (int i = 0; i < 70; ++i)
        chain +=
            "<screen id='s" + std::to_string(i) + "' parent-id='s" + std::to_string(i + 1) + "'/>";
    const Case cases[] = {
        {"its own parent", "<screen id='A' parent-id='A'/>", "A", "A",
         "screen \"A\" is its own ancestor"},
        {"two screens naming each other",
         "<screen id='A' parent-id='B'/><screen id='B' "
         "parent-id='A'/>",
         "A", "B A", "screen \"A\" is its own ancestor"},
        {"a cycle through a parent child",
         "<screen id='A'><parent id='B'/></screen><screen id='B'><parent id='A'/></screen>", "A",
         "B A", "screen \"A\" is its own ancestor"},
        {"a chain deeper than the cap", chain, "s0", nullptr,
         "screen \"s0\" has more than 64 levels of parents"},
    };
    for (const Case& c : cases) {
        MapSession session;
        StackRun run = stack(c.screens, c.id, session);
        // The ids are separated by single spaces, so 64 screens mean 63 spaces plus one. The chain
        // is cut at the cap, not discarded.
        if (c.stack != nullptr)
            EXPECT_EQ(run.ids, c.stack) << c.what;
        else
            EXPECT_EQ(std::count(run.ids.begin(), run.ids.end(), ' ') + 1, 64) << c.what;
        // This has to be an ASSERT, because the next line reads reports[0] and must not run on an
        // empty vector.
        ASSERT_EQ(run.reports.size(), 1u) << c.what;
        EXPECT_EQ(run.reports[0], c.report) << c.what;
    }
}

// Only the session matters here, so the returned stack is ignored. Each branch child is stored
// under "branch-" plus its id with its direct value, and a branch without direct still creates an
// entry, holding an empty string.
TEST(ScreenStack, TheFirstScreenWritesItsBranches) {
    MapSession session;
    stack("<screen id='A'><branch id='b' direct='x'/><branch id='c'/></screen>", "A", session);
    EXPECT_EQ(session.values,
              (std::map<std::string, std::string>{{"branch-b", "x"}, {"branch-c", ""}}));
    // With two screens sharing the id A nothing is written, although the first of them has a
    // branch. An id must be unique in the repository for its branches to reach the session.
    MapSession twice;
    stack("<screen id='A'><branch id='b' direct='x'/></screen><screen id='A'/>", "A", twice);
    EXPECT_TRUE(twice.values.empty());
}

// Toolbar types are gathered outwards from the requested screen: its own toolbar, then the one
// beside it in the group, then the one at the top level. The toolbar without obj-type adds
// nothing, and neither does the one inside the unrelated screen P.
TEST(ScreenStack, TheRequestedScreenNamesItsToolbarTypes) {
    Doc repository(
        "<screens><toolbar obj-type='top'/><group><toolbar obj-type='group'/>"
        "<toolbar type='global'/><screen id='A'><toolbar obj-type='own'/><x/></screen></group>"
        "<screen id='P'><toolbar obj-type='parent'/></screen></screens>");
    MapSession session;
    xmlDoc* doc = ZUL::buildScreenStack(repository.doc, "A", session.session(), nullptr);
    // The added toolbar-obj-type elements follow the screen's existing children, nearest type
    // first. The order is part of what is checked.
    EXPECT_EQ(dump(doc),
              "<fake><screen id=\"A\"><toolbar obj-type=\"own\"/><x/>"
              "<toolbar-obj-type id=\"own\"/><toolbar-obj-type id=\"group\"/>"
              "<toolbar-obj-type id=\"top\"/></screen></fake>");
    xmlFreeDoc(doc);
}

// Follows one path of four screens through the bar. The entry for "top" loses its /kx/cp prefix,
// "base" is replaced by folders, "unit" takes its title from the last folder, and "leaf" keeps an
// href that lies outside the prefix.
TEST(Navbar, ScreensAndTheFolderPath) {
    Doc repository(
        "<screens><screen id='top' title='Top' href='/kx/cp/home' icon='i'/>"
        "<screen id='base' parent-id='top' folders-path='base'/>"
        "<screen id='unit' parent-id='base' folders-path='unit' title='ignored' href='/kx/cp'/>"
        "<screen id='leaf' parent-id='unit' title='Leaf' href='/other' tip='t'/></screens>");
    MapSession session;
    xmlDoc* path = ZUL::buildScreenStack(repository.doc, "leaf", session.session(), nullptr);
    int asked = 0;
    // The first entry is left out and the last one names the "unit" screen, so only f1 and f2 are
    // listed in place of "base".
    const std::vector<ZUL::PanelFolder> folders = {
        {"root", "r"}, {"f1", "g1"}, {"f2", "g2"}, {"cur", "gc"}};
    xmlDoc* bar = ZUL::buildNavbar(path, [&] {
        ++asked;
        return folders;
    });
    // Two screens on the path have a folders-path, yet the folder list is fetched just once for
    // the whole bar.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(dump(bar),
              "<ui:navbar xmlns:ui=\"" XSL_NS_UI
              "\">"
              "<ui:navbar-item title=\"Top\" href=\"/home\" id=\"top\" icon=\"i\"/>"
              "<ui:navbar-item id=\"10.00.00.01.05\" title=\"f1\" "
              "href=\"/core/folders/index?id=ZzE=\"/>"
              "<ui:navbar-item id=\"10.00.00.01.05\" title=\"f2\" "
              "href=\"/core/folders/index?id=ZzI=\"/>"
              "<ui:navbar-item title=\"cur\" href=\"/kx/cp\" id=\"unit\" folders-path=\"unit\"/>"
              "<ui:navbar-item title=\"Leaf\" href=\"/other\" id=\"leaf\" tip=\"t\"/>"
              "</ui:navbar>");
    xmlFreeDoc(bar);
    // Two folders or fewer: a base screen lists none.
    bar = ZUL::buildNavbar(path, [] {
        return std::vector<ZUL::PanelFolder>{{"root", "r"}, {"cur", "c"}};
    });
    EXPECT_EQ(dump(bar).find("10.00.00.01.05"), std::string::npos);
    xmlFreeDoc(bar);
    xmlFreeDoc(path);
}

// The panel holds the global toolbar and those whose obj-type the stack names. They come in
// repository order: "vm" precedes "it's" although the screen lists them the other way round, and
// "ct" is left out. The apostrophe checks that a type containing a quote is still matched.
TEST(Panels, ToolbarsAndDashboards) {
    Doc toolbars(
        "<toolbars><toolbar type='global' n='g'/><toolbar obj-type='vm' n='v'><b/></toolbar>"
        "<toolbar obj-type=\"it's\" n='q'/><toolbar obj-type='ct' n='c'/></toolbars>");
    Doc screens(
        "<screens><screen id='S'><toolbar obj-type=\"it's\"/><toolbar obj-type='vm'/>"
        "</screen></screens>");
    MapSession session;
    xmlDoc* stack = ZUL::buildScreenStack(screens.doc, "S", session.session(), nullptr);
    xmlDoc* panel = ZUL::buildToolbarPanel(toolbars.doc, stack);
    EXPECT_EQ(dump(panel), "<ui:toolbar-panel xmlns:ui=\"" XSL_NS_UI
                           "\">"
                           "<toolbar type=\"global\" n=\"g\"/>"
                           "<toolbar obj-type=\"vm\" n=\"v\"><b/></toolbar>"
                           "<toolbar obj-type=\"it's\" n=\"q\"/></ui:toolbar-panel>");
    xmlFreeDoc(panel);
    // Without a toolbar repository the result is an empty panel, not null. Dashboards differ: a
    // null repository gives a null document there.
    panel = ZUL::buildToolbarPanel(nullptr, stack);
    EXPECT_EQ(dump(panel), "<ui:toolbar-panel xmlns:ui=\"" XSL_NS_UI "\"/>");
    xmlFreeDoc(panel);
    xmlFreeDoc(stack);

    // Row 1 matches by screen-id without a type and row 3 by director-id with type "dashboard".
    // Row 2 is dropped for its other type, and row 4 because S followed by an apostrophe is a
    // different id. Unlike toolbars, the copies move into the ui namespace.
    Doc dashboards(
        "<dashboards><dashboard screen-id='S' n='1'><w/></dashboard>"
        "<dashboard type='other' screen-id='S' n='2'/>"
        "<dashboard type='dashboard' director-id='S' n='3'/>"
        "<dashboard screen-id=\"S'\" n='4'/></dashboards>");
    panel = ZUL::buildDashboardPanel(dashboards.doc, "S");
    EXPECT_EQ(dump(panel), "<ui:dashboard-panel xmlns:ui=\"" XSL_NS_UI
                           "\">"
                           "<ui:dashboard screen-id=\"S\" n=\"1\"><w/></ui:dashboard>"
                           "<ui:dashboard type=\"dashboard\" director-id=\"S\" n=\"3\"/>"
                           "</ui:dashboard-panel>");
    xmlFreeDoc(panel);
    EXPECT_EQ(ZUL::buildDashboardPanel(nullptr, "S"), nullptr);
}

// Selecting a nested tab marks every tab on the way to it: for "deep" these are a, a2 and deep,
// but not a1 or b. Child tabs are wrapped in a tab-bar that carries their parent tab's id, and the
// loose text in the bar is dropped.
TEST(Panels, TabBars) {
    Doc tabs(
        "<tab-bars><tab-bar id='main' k='v'>text<tab id='a'><tab id='a1'/><tab id='a2'>"
        "<tab id='deep'/></tab></tab><tab id='b'/></tab-bar>"
        "<tab-bar id='odd'><group><tab id='hidden'/></group></tab-bar>"
        "<tab-bar id='twice'><tab id='t'/></tab-bar><tab-bar id='twice'><tab id='t'/>"
        "</tab-bar></tab-bars>");
    std::vector<std::string> errors;
    auto error = [&](const std::string& e) { errors.push_back(e); };
    xmlDoc* panel = ZUL::buildTabPanel(tabs.doc, "main", "deep", error);
    EXPECT_EQ(dump(panel),
              "<ui:tabbar-panel xmlns:ui=\"" XSL_NS_UI
              "\"><ui:tab-bar id=\"main\" k=\"v\">"
              "<ui:tab id=\"a\" selected=\"true\"><ui:tab-bar id=\"a\"><ui:tab id=\"a1\"/>"
              "<ui:tab id=\"a2\" selected=\"true\"><ui:tab-bar id=\"a2\">"
              "<ui:tab id=\"deep\" selected=\"true\"/></ui:tab-bar></ui:tab></ui:tab-bar>"
              "</ui:tab><ui:tab id=\"b\"/></ui:tab-bar></ui:tabbar-panel>");
    xmlFreeDoc(panel);
    EXPECT_TRUE(errors.empty());

    // The tab exists, but inside a group element instead of directly under a bar or tab. The
    // lookup finds it while the copy does not, so the caller gets an empty panel along with an
    // error.
    panel = ZUL::buildTabPanel(tabs.doc, "odd", "hidden", error);
    EXPECT_EQ(dump(panel), "<ui:tabbar-panel xmlns:ui=\"" XSL_NS_UI "\"/>");
    xmlFreeDoc(panel);
    // These three calls return null, so there is nothing to free: no such tab, two bars with the
    // same id, and no repository at all. Each one adds an error.
    EXPECT_EQ(ZUL::buildTabPanel(tabs.doc, "main", "zzz", error), nullptr);
    EXPECT_EQ(ZUL::buildTabPanel(tabs.doc, "twice", "t", error), nullptr);
    EXPECT_EQ(ZUL::buildTabPanel(nullptr, "main", "a", error), nullptr);
    // One vector collects the errors of all the calls above, so the entries must stand in call
    // order, starting with the "odd" bar.
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "Tab bar with id=\"odd\" does not have tabs with id=\"hidden\"",
                          "Failed to find tab bar with id=\"main\" and tab with id=\"zzz\" within",
                          "More then one tab bar found with id=\"twice\" and tab with id=\"t\" "
                          "within",
                          "Failed to find tab bar with id=\"main\" and tab with id=\"a\" within",
                      }));
}

// --- in pages ------------------------------------------------------------------------------

namespace {

// Lends its own session to the base class. The destructor clears the pointer first, because the
// session member is destroyed before the base destructor runs, which would otherwise still hold
// its address.
struct TestManager : TransformationManager {
    TestManager() { m_session = &session; }
    ~TestManager() override { m_session = nullptr; }
    KXL::KXLMessage* getRequestDocument() override { return nullptr; }
    Session session;
};

// Runs the extension elements and functions inside real transformations. The repositories are
// files in a temporary directory, and the configuration applied to the application instance points
// its etc and kxhb paths there.
class PanelPages : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string etc = dir.file("etc"), kxhb = dir.file("kxhb");
        ::mkdir(etc.c_str(), 0755);
        ::mkdir(kxhb.c_str(), 0755);
        // The stream is a temporary, so it is flushed and closed at the end of the statement. The
        // repository is therefore complete on disk before a page reads it.
        std::ofstream(etc + "/screens.xml")
            << "<screens><screen id='home' title='Home' href='/kx/cp/home'/>"
               "<screen id='list' parent-id='home' title='List'><toolbar obj-type='ct'/>"
               "<branch id='from' direct='list'/></screen></screens>";
        std::ofstream(kxhb + "/toolbars.xml")
            << "<toolbars><toolbar type='global' id='g'/><toolbar obj-type='ct' id='c'/>"
               "</toolbars>";
        std::ofstream(kxhb + "/tabs.xml")
            << "<tab-bars><tab-bar id='main'><tab id='a'/><tab id='b'/></tab-bar></tab-bars>";
        std::ofstream(kxhb + "/dashboard.xml")
            << "<dashboards><dashboard screen-id='list' id='d'/></dashboards>";
        KXAXML message;
        const std::string text =
            "<qorhb><director><service-name>qorhbd</service-name><listener><socket>" +
            dir.file("sock") + "</socket></listener></director><paths><xsl>" + dir.path() +
            "</xsl><etc>" + etc + "</etc><kxhb>" + kxhb +
            "</kxhb></paths><connection><local>"
            "<socket>" +
            dir.file("agent") + "</socket></local></connection></qorhb>";
        ASSERT_EQ(message.parseBuffer(text.c_str(), int(text.size())), 0);
        KXCPConfiguration config;
        ASSERT_EQ(KXCPConfiguration::parse(message, config), 0);
        KXCPApplicationPrototype::instance()->applyConfiguration(config);
        // The client context is built from the raw manager pointer, so the manager has to exist
        // first.
        manager.reset(new TestManager);
        client.reset(new ClientContext(manager.get()));
    }

    // Wraps the body in a minimal stylesheet. Listing qy and c as extension prefixes makes the
    // processor execute their elements and keeps their namespace declarations off the page
    // element, so expected outputs can start with a bare <page>.
    xslt_test::Result page(const std::string& body) {
        const std::string sheet =
            "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'"
            " xmlns:qy='" XSL_NS_CP "' xmlns:c='" XSL_NS_UI_CONTROL
            "' extension-element-prefixes='qy c'>"
            "<xsl:output method='xml' omit-xml-declaration='yes'/>"
            "<xsl:template match='/'><page>" +
            body + "</page></xsl:template></xsl:stylesheet>";
        xslt_test::Result result = xslt_test::run(sheet, "<r/>", client.get());
        // The serializer ends the document with a newline, which is removed so that outputs
        // compare exactly. The empty check comes first because back() is undefined on an empty
        // string.
        if (!result.output.empty() && result.output.back() == '\n')
            result.output.pop_back();
        return result;
    }

    // Members are destroyed in reverse order: the client goes before the manager it was built
    // from, and the directory goes last.
    test_support::TempDir dir{"ui-panels"};
    boost::intrusive_ptr<TestManager> manager;
    std::unique_ptr<ClientContext> client;
};

}  // namespace

// Screen "list" has the parent "home" and names the toolbar type "ct", so its panel holds the
// global toolbar and the ct one.
TEST_F(PanelPages, ElementsInsertTheirPanels) {
    xslt_test::Result result = page("<c:toolbar-panel screen-id='list'/>");
    ASSERT_TRUE(result.ok) << result.errors;
    EXPECT_EQ(result.output, "<page><ui:toolbar-panel xmlns:ui=\"" XSL_NS_UI
                             "\">"
                             "<toolbar type=\"global\" id=\"g\"/><toolbar obj-type=\"ct\" "
                             "id=\"c\"/></ui:toolbar-panel></page>");
    // The only screen of its id wrote its branch into the session.
    EXPECT_EQ(manager->session.getValue("branch-from").getText(), "list");

    result = page("<c:navbar screen-id='list'/>");
    EXPECT_EQ(result.output, "<page><ui:navbar xmlns:ui=\"" XSL_NS_UI
                             "\">"
                             "<ui:navbar-item title=\"Home\" href=\"/home\" id=\"home\"/>"
                             "<ui:navbar-item title=\"List\" id=\"list\"/></ui:navbar></page>");

    // The element's attributes are carried over to the panel, even a current-subtab that matches
    // no tab. Tab b has no subtabs, so it is simply selected and the panel is still built.
    result = page("<c:tabbar-panel id='main' current-tab='b' current-subtab='x'/>");
    EXPECT_EQ(result.output,
              "<page><ui:tabbar-panel xmlns:ui=\"" XSL_NS_UI
              "\" id=\"main\" current-tab=\"b\" "
              "current-subtab=\"x\"><ui:tab-bar id=\"main\"><ui:tab id=\"a\"/>"
              "<ui:tab id=\"b\" selected=\"true\"/></ui:tab-bar></ui:tabbar-panel></page>");

    result = page("<c:dashboard-panel screen-id='list'/>");
    EXPECT_EQ(result.output, "<page><ui:dashboard-panel xmlns:ui=\"" XSL_NS_UI
                             "\">"
                             "<ui:dashboard screen-id=\"list\" id=\"d\"/></ui:dashboard-panel>"
                             "</page>");
}

// A failed element inserts nothing, but the transformation goes on and still counts as ok; the
// reason appears only in the error text. For the toolbar panel a missing screen-id is an error
// while an empty one is accepted, whereas the navbar rejects an empty one.
TEST_F(PanelPages, MissingAttributesAndRepositoriesAreReported) {
    struct Case {
        const char* body;
        const char* output;
        const char* report;
    };
    const Case cases[] = {
        {"<c:navbar screen-id=''/>", "<page/>",
         "xslUINavbarElem: \"screen-id\" attribute not defined or empty"},
        {"<c:toolbar-panel/>", "<page/>",
         "xslUIToolbarPanelElem: \"screen-id\" attribute not defined"},
        {"<c:tabbar-panel id='main'/>", "<page/>",
         "xslUITabbarPanelElem: \"current-tab\" attribute not defined or empty"},
        {"<c:tabbar-panel id='main' current-tab='none'/>", "<page/>",
         "xslUITabbarPanelElem: failed to get tabbar panel"},
        // An empty screen id: the global toolbars only.
        {"<c:toolbar-panel screen-id=''/>",
         "<page><ui:toolbar-panel xmlns:ui=\"" XSL_NS_UI "\"><toolbar type=\"global\" "
         "id=\"g\"/></ui:toolbar-panel></page>",
         ""},
    };
    for (const Case& c : cases) {
        xslt_test::Result result = page(c.body);
        EXPECT_TRUE(result.ok) << c.body << result.errors;
        EXPECT_EQ(result.output, c.output) << c.body;
        // An empty report is found at position 0 of any text, so the last row places no condition
        // on the errors.
        EXPECT_NE(result.errors.find(c.report), std::string::npos) << c.body << result.errors;
    }
    // Runs after the loop because its last row still needs the toolbar file. Once the file is gone
    // the element inserts an empty panel and reports the failed load.
    std::remove(dir.file("kxhb/toolbars.xml").c_str());
    xslt_test::Result result = page("<c:toolbar-panel screen-id='list'/>");
    EXPECT_EQ(result.output, "<page><ui:toolbar-panel xmlns:ui=\"" XSL_NS_UI "\"/></page>");
    EXPECT_NE(result.errors.find("getToolbarPanel: failed to load toolbar repository"),
              std::string::npos)
        << result.errors;
}

// An empty or unknown id gives an empty node set, so count returns 0 instead of failing. For
// "list" the stack is home, then list, which is why screen[2] is the requested screen and the one
// with toolbar types.
TEST_F(PanelPages, ScreenAndPathStackFunctions) {
    struct Case {
        const char* select;
        const char* output;
    };
    // The last row adds two counts from separate calls, 1 + 1 = 2. If the first call left its
    // toolbar-obj-type in the repository, the second would find more than one and the sum would
    // exceed 2.
    const Case cases[] = {
        {"count(qy:get-screen-stack(''))", "0"},
        {"count(qy:get-path-stack(''))", "0"},
        {"count(qy:get-screen-stack('nothing'))", "0"},
        {"count(qy:get-screen-stack('list')/screen)", "2"},
        {"qy:get-screen-stack('list')/screen[2]/toolbar-obj-type/@id", "ct"},
        {"count(qy:get-path-stack('list')/*)", "2"},
        // Twice in one transformation: the repository is not changed.
        {"count(qy:get-screen-stack('list')/screen[2]/toolbar-obj-type) + "
         "count(qy:get-screen-stack('list')/screen[2]/toolbar-obj-type)",
         "2"},
    };
    for (const Case& c : cases) {
        // The expression is placed in a double-quoted attribute, so the rows use single quotes for
        // their string arguments.
        xslt_test::Result result = page(std::string("<xsl:value-of select=\"") + c.select + "\"/>");
        EXPECT_TRUE(result.ok) << c.select << result.errors;
        EXPECT_EQ(result.output, std::string("<page>") + c.output + "</page>") << c.select;
    }
}
