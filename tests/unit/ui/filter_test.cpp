// The UI-markup filters of the layout pass: the chain's results, the pass
// that goes on after an element it cannot judge, the node filters on a
// markup fixture, the credentials repository and its holder, security
// objects, and the security filter's request and its fail-closed paths.
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>

#include "transform/ClientContext.h"
#include "ui/Credentials.h"
#include "KXAXML/KXAXML.h"
#include "KXLCore/KXLEnv.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "ui/NodeFilters.h"
#include "ui/SecurityFilter.h"
#include "agent/Session.h"
#include "transform/TransformationManager.h"
#include "ui/UIFilter.h"
#include "support/test_support.h"
#include "support/transform_support.h"
#include "support/ui_support.h"

using namespace ZUL;

namespace {

// Maps a path name such as "etc" or "xsl" to a directory; this is the form ScopedPaths takes.
typedef std::map<std::string, std::string> Paths;

// --- a scripted filter ---------------------------------------------------------------------

struct Script : FilterPrototype<int> {
    // The log is kept by reference, so it must outlive the filter. Several scripts write to one
    // log, which makes the order of calls across filters visible.
    Script(std::vector<std::string>& log, std::string name, FilterResult result, int final = 0)
        : log(log), name(std::move(name)), result(result), final(final) {}
    // Logs before returning, so a filter that stops the chain or reports an error still shows up.
    // Filter "f0" on node 7 leaves "f0:7".
    FilterResult applyTo(int node) override {
        log.push_back(name + ":" + std::to_string(node));
        return result;
    }
    // The value handed back is the scripted one: zero lets the chain go on to the next finalize,
    // anything else counts as a failure.
    int finalize() override {
        log.push_back(name + ":finalize");
        return final;
    }
    std::vector<std::string>& log;
    std::string name;
    FilterResult result;
    int final;
};

// Puts a blank before an item only once there is text in front of it, so {"f0:7", "f1:7"} becomes
// "f0:7 f1:7" and an empty list becomes "".
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : " ") + item;
    return out;
}

// --- markup fixtures -----------------------------------------------------------------------

struct Doc {
    // Owns the parsed tree. The nodes handed out by byId belong to that tree and are valid only
    // while this object lives.
    explicit Doc(const std::string& text)
        : doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "markup.xml", nullptr, 0)) {
    }
    ~Doc() { xmlFreeDoc(doc); }
    // The element with that "id".
    xmlNode* byId(const std::string& id) const {
        // The id is pasted into a single-quoted XPath literal, so it must not contain an
        // apostrophe. The result is nullptr when no element has that id.
        xmlXPathContext* xpath = xmlXPathNewContext(doc);
        const std::string expression = "//*[@id='" + id + "']";
        xmlXPathObject* found = xmlXPathEvalExpression(BAD_CAST expression.c_str(), xpath);
        // Three checks are needed: the evaluation can fail and give no object, an empty result may
        // come without a node set, and a node set can hold no nodes.
        xmlNode* node =
            found != nullptr && found->nodesetval != nullptr && found->nodesetval->nodeNr > 0
                ? found->nodesetval->nodeTab[0]
                : nullptr;
        // Frees the node set but not the nodes in it, which stay with the document, so the pointer
        // picked above can still be returned.
        xmlXPathFreeObject(found);
        xmlXPathFreeContext(xpath);
        return node;
    }
    // "restricted/disabled" marks of the element ("" for none).
    std::string marks(const std::string& id) const {
        // The attribute values are shown as they stand: "true/" is restricted only, "/true" is
        // disabled only, and "false/" means the attribute is there with the value false.
        xmlNode* node = byId(id);
        return node_attribute(node, "restricted") + "/" + node_attribute(node, "disabled");
    }
    xmlDoc* doc;
};

// An operator with a web session whose values the test sets.
using ui_test::TestManager;

// A transformation context over a document, as the layout pass gets one.
struct Transformation {
    // An empty stylesheet is enough here, because the tests need only a context over the document
    // and never run a transformation.
    explicit Transformation(xmlDoc* doc) {
        const std::string text =
            "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'/>";
        xmlDoc* sheetDoc =
            xmlReadMemory(text.data(), static_cast<int>(text.size()), "s.xsl", nullptr, 0);
        // The stylesheet takes over its document, so sheetDoc is not freed separately; it goes
        // with xsltFreeStylesheet.
        style = xsltParseStylesheetDoc(sheetDoc);
        context = xsltNewTransformContext(style, doc);
    }
    ~Transformation() {
        // The context refers to the stylesheet and has to go first. The document under
        // transformation is not freed here; it stays with the Doc that made it.
        xsltFreeTransformContext(context);
        xsltFreeStylesheet(style);
    }
    xsltStylesheet* style;
    xsltTransformContext* context;
};

// The stream is a temporary, closed at the end of the statement, so the text is on disk when the
// function returns. Earlier content of the file is replaced, which the credentials tests use to
// change the repository between calls.
void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

}  // namespace

// --- the chain -----------------------------------------------------------------------------

TEST(UIFilterChain, ResultsOfTheChain) {
    // Each row scripts the filters f0, f1 and so on, and gives the chain's two results with the
    // exact calls. Calling applyTo and finalize in separate steps shows that they end on different
    // conditions.
    struct Case {
        const char* what;
        std::vector<std::pair<FilterResult, int>> filters;  // applyTo result, finalize value
        FilterResult applied;
        int finalized;
        const char* calls;  // applyTo(7) then finalize
    };
    // applyTo asks the filters in order and passes on the first result other than FILTER_CONTINUE;
    // with no filters it is FILTER_STOP. finalize starts again at the first filter and runs until
    // one returns nonzero. In the stop row f1 ends applyTo, so "f2:7" is missing, yet
    // "f2:finalize" is there. In the last row f1 returns -7 and f2 is not finalized.
    const Case cases[] = {
        {"empty chain", {}, FILTER_STOP, 0, ""},
        {"all continue",
         {{FILTER_CONTINUE, 0}, {FILTER_CONTINUE, 0}},
         FILTER_CONTINUE,
         0,
         "f0:7 f1:7 f0:finalize f1:finalize"},
        {"a stop hides the node from later filters",
         {{FILTER_CONTINUE, 0}, {FILTER_STOP, 0}, {FILTER_CONTINUE, 0}},
         FILTER_STOP,
         0,
         "f0:7 f1:7 f0:finalize f1:finalize f2:finalize"},
        {"an error is passed on at once",
         {{FILTER_ERROR, 0}, {FILTER_CONTINUE, 0}},
         FILTER_ERROR,
         0,
         "f0:7 f0:finalize f1:finalize"},
        {"not applicable is passed on",
         {{FILTER_CONTINUE, 0}, {FILTER_NOT_APPLICABLE, 0}},
         FILTER_NOT_APPLICABLE,
         0,
         "f0:7 f1:7 f0:finalize f1:finalize"},
        {"a failing finalize stops the later ones",
         {{FILTER_CONTINUE, 0}, {FILTER_CONTINUE, -7}, {FILTER_CONTINUE, 0}},
         FILTER_CONTINUE,
         -7,
         "f0:7 f1:7 f2:7 f0:finalize f1:finalize"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> log;
        // The chain gets plain pointers, so the scripts are owned here. Declared before the chain,
        // they are destroyed after it, and the log they refer to goes last.
        std::vector<std::unique_ptr<Script>> filters;
        RestrictiveFilterChain<int> chain;
        for (const auto& [result, final] : c.filters) {
            // The name is built before the new element is added, so the size is still the old one
            // and the first filter is "f0".
            filters.push_back(
                std::make_unique<Script>(log, "f" + std::to_string(filters.size()), result, final));
            chain.addFilter(filters.back().get());
        }
        EXPECT_EQ(chain.applyTo(7), c.applied) << c.what;
        EXPECT_EQ(chain.finalize(), c.finalized) << c.what;
        EXPECT_EQ(joined(log), c.calls) << c.what;
    }
}

// The chain neither drops duplicates nor owns its filters. One filter added twice logs "f:1" twice
// for a single node, and the call with 2 after the inner block shows that it is still usable once
// the chain is gone.
TEST(UIFilterChain, TheSameFilterTwiceIsCalledTwiceAndOutlivesTheChain) {
    std::vector<std::string> log;
    Script filter(log, "f", FILTER_CONTINUE);
    {
        RestrictiveFilterChain<int> chain;
        chain.addFilter(&filter);
        chain.addFilter(&filter);
        EXPECT_EQ(chain.applyTo(1), FILTER_CONTINUE);
    }
    EXPECT_EQ(filter.applyTo(2), FILTER_CONTINUE);
    EXPECT_EQ(joined(log), "f:1 f:1 f:2");
}

// An element the chain cannot judge is restricted and the pass goes on: the
// elements after it are still filtered, and finalize runs once.
TEST(UIFilterChain, PassRestrictsWhatItCannotJudgeAndGoesOn) {
    // Takes its verdict from an attribute of the element, so the markup itself scripts the pass.
    // Elements without the attribute are let through.
    struct Judge : UIMarkupNodeFilter {
        FilterResult applyTo(xmlNode* node) override {
            // Recorded before the verdict is looked at, so elements that end in an error are
            // listed too and a pass that broke off early would show as a shorter string.
            seen += node_attribute(node, "id") + " ";
            const std::string verdict = node_attribute(node, "verdict");
            if (verdict == "error")
                return FILTER_ERROR;
            if (verdict == "n/a")
                return FILTER_NOT_APPLICABLE;
            // Here the filter marks the element itself and uses the value returned by
            // setRestricted as its verdict. In the error and "n/a" branches it leaves the element
            // alone, so the mark found there afterwards must come from the pass.
            if (verdict == "hide")
                return static_cast<FilterResult>(setRestricted(node, true));
            return FILTER_CONTINUE;
        }
        // The comma operator counts the call first and then returns the scripted value.
        int finalize() override { return ++finalized, final; }
        std::string seen;
        int finalized = 0;
        int final = 0;
    };
    Doc markup(
        "<s><b id='a'/><b id='bad' verdict='error'/><b id='c' verdict='hide'/>"
        "<b id='odd' verdict='n/a'/><b id='e'/></s>");
    xmlXPathContext* xpath = xmlXPathNewContext(markup.doc);
    xmlXPathObject* all = xmlXPathEvalExpression(BAD_CAST "//b", xpath);
    // With final at 0 the -1 can come only from the elements that could not be judged; with 5 the
    // finalize fails as well and the result is the same. The marks of the first round stay in the
    // markup, but Judge does not read them, so the second round sees the same five elements.
    for (int final : {0, 5}) {
        // A new judge and a new chain for each round keep "seen" and "finalized" from adding up.
        Judge judge;
        judge.final = final;
        RestrictiveFilterChain<xmlNode*> chain;
        chain.addFilter(&judge);
        EXPECT_EQ(filter_elements(chain, all->nodesetval), -1);
        EXPECT_EQ(judge.seen, "a bad c odd e ");
        EXPECT_EQ(judge.finalized, 1);
        EXPECT_EQ(markup.marks("a"), "/");
        EXPECT_EQ(markup.marks("bad"), "true/");
        EXPECT_EQ(markup.marks("c"), "true/");
        EXPECT_EQ(markup.marks("odd"), "true/");
        EXPECT_EQ(markup.marks("e"), "/");
    }
    // Nothing to complain about: 0; a failing finalize alone: -1.
    Doc clean("<s><b id='a'/></s>");
    xmlXPathContext* cleanXPath = xmlXPathNewContext(clean.doc);
    xmlXPathObject* one = xmlXPathEvalExpression(BAD_CAST "//b", cleanXPath);
    Judge ok;
    RestrictiveFilterChain<xmlNode*> chain;
    chain.addFilter(&ok);
    EXPECT_EQ(filter_elements(chain, one->nodesetval), 0);
    // The chain holds a pointer to this filter, so the change takes effect in the next pass
    // without building the chain anew.
    ok.final = 1;
    EXPECT_EQ(filter_elements(chain, one->nodesetval), -1);
    // ok.final is still 1 at this point. That is what makes the finalize call visible: there are
    // no elements that could have caused the -1.
    EXPECT_EQ(filter_elements(chain, nullptr), -1);  // finalize still runs
    // The XPath objects are released while both documents still live; the Doc destructors run
    // after this, at the end of the test.
    xmlXPathFreeObject(one);
    xmlXPathFreeContext(cleanXPath);
    xmlXPathFreeObject(all);
    xmlXPathFreeContext(xpath);
}

// --- node filters --------------------------------------------------------------------------

TEST(UIMarkupNodeFilters, EachFilterOnTheFixture) {
    // The "flag" on the root is there for the absolute condition. "pre" also carries attributes
    // that other filters react to, but the table gives it only to the restriction filter.
    Doc markup(
        "<s flag='yes'>"
        "<b id='pre' restricted='false' cond='false()' sve='deny' platform='windows'/>"
        "<b id='plain'/>"
        "<b id='cond-false' cond='false()'/><b id='cond-true' cond='1 = 1'/>"
        "<b id='cond-abs' cond=\"/s/@flag = 'yes'\"/><b id='cond-rel' cond=\"@id = 'cond-rel'\"/>"
        "<b id='cond-bad' cond='(('/><b id='cond-empty' cond=''/>"
        "<b id='sve-deny' sve='deny'/><b id='sve-allow' sve='allow'/>"
        "</s>");
    // Conditions are evaluated through this context, so it has to be over the same document as the
    // elements, or "/s/@flag" would find nothing.
    Transformation transformation(markup.doc);
    boost::intrusive_ptr<TestManager> manager(new TestManager);
    ClientContext client(manager.get());
    UIMarkupNodeRestrictionFilter restriction;
    UIMarkupNodeCondFilter condition(transformation.context);
    UIMarkupSVEFilter sve(&client);

    // Filters are called one by one, not through a chain, so a mark can be traced to the single
    // filter of its row.
    struct Case {
        const char* id;
        FilterPrototype<xmlNode*>* filter;
        FilterResult result;
        const char* marks;
    };
    // For "pre" the presence of the attribute decides, not its value: "false" stops too and is
    // left as it was. "cond-rel" would be true if the element were the context node; it is
    // restricted because it is not. A condition that does not parse restricts instead of giving an
    // error, while an empty one counts as no condition.
    const Case cases[] = {
        {"pre", &restriction, FILTER_STOP, "false/"},
        {"plain", &restriction, FILTER_CONTINUE, "/"},
        {"plain", &condition, FILTER_CONTINUE, "/"},
        {"cond-false", &condition, FILTER_STOP, "true/"},
        {"cond-true", &condition, FILTER_CONTINUE, "/"},
        {"cond-abs", &condition, FILTER_CONTINUE, "/"},
        // relative paths do not refer to the element
        {"cond-rel", &condition, FILTER_STOP, "true/"},
        {"cond-bad", &condition, FILTER_STOP, "true/"},
        {"cond-empty", &condition, FILTER_CONTINUE, "/"},
        {"sve-allow", &sve, FILTER_CONTINUE, "/"},
        {"sve-deny", &sve, FILTER_CONTINUE, "/"},  // env-veid is not "1"
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.filter->applyTo(markup.byId(c.id)), c.result) << c.id;
        EXPECT_EQ(markup.marks(c.id), c.marks) << c.id;
    }
    // The same filter object gave FILTER_CONTINUE for "sve-deny" in the table and now stops it, so
    // the session value is read on each call and not kept from construction. This has to come
    // after the loop, because the rows above rely on the value being unset.
    manager->set("env-veid", "1");
    EXPECT_EQ(sve.applyTo(markup.byId("sve-allow")), FILTER_CONTINUE);
    EXPECT_EQ(sve.applyTo(markup.byId("sve-deny")), FILTER_STOP);
    EXPECT_EQ(markup.marks("sve-deny"), "true/");
}

// Checks the comparison by itself, without markup or session.
TEST(UIMarkupNodeFilters, PlatformPatterns) {
    struct Case {
        const char* current;
        const char* pattern;
        bool matches;
    };
    // The rows fit one rule: the pattern must be a non-empty prefix of the part before the last
    // dot. For "linux.x86_64" that part is "linux", so "lin" matches and "linux.x86" is too long.
    // For "linux.x86_64.v2" it is "linux.x86_64", which is why the same pattern that fails on the
    // shorter name matches there.
    const Case cases[] = {
        {"linux.x86_64", "linux", true},
        {"linux.x86_64", "lin", true},
        {"linux.x86_64", "windows", false},
        {"linux.x86_64", "linux.x86_64", false},
        {"linux.x86_64", "linux.x86", false},
        {"linux.x86_64.v2", "linux.x86_64", true},
        {"", "linux", false},
        {"linux.x86_64", "", false},
        {nullptr, "linux", false},
        {"windows.i386", "windows", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UIMarkupNodePlatformFilter::matchPlatform(c.current, c.pattern), c.matches)
            << (c.current ? c.current : "(null)") << " ~ " << c.pattern;
}

// Without a current container or node every platform pattern restricts; an
// element with neither attribute passes.
TEST(UIMarkupNodeFilters, PlatformWithoutCurrentEnvironment) {
    // Each attribute sits on an element of its own, so a filter that ignored one of the two would
    // be noticed.
    Doc markup("<s><b id='p' platform='linux'/><b id='hn' hn-platform='linux'/><b id='n'/></s>");
    boost::intrusive_ptr<TestManager> manager(new TestManager);
    ClientContext client(manager.get());
    UIMarkupNodePlatformFilter platform(&client);
    EXPECT_EQ(platform.applyTo(markup.byId("p")), FILTER_STOP);
    EXPECT_EQ(platform.applyTo(markup.byId("hn")), FILTER_STOP);
    EXPECT_EQ(platform.applyTo(markup.byId("n")), FILTER_CONTINUE);
    EXPECT_EQ(markup.marks("p"), "true/");
    EXPECT_EQ(markup.marks("hn"), "true/");
    EXPECT_EQ(markup.marks("n"), "/");
}

// Operation checks: only elements with both class and operator are
// recorded; without a current environment each is disabled in finalize,
// which never fails.
TEST(UIMarkupNodeFilters, OperationsWithoutEnvironmentAreDisabled) {
    // "half" names a class but no operator, which is the incomplete case; "none" has neither
    // attribute.
    Doc markup(
        "<s><b id='op' check-op-obj='ve.class' check-op-operator='start'/>"
        "<b id='half' check-op-obj='ve.class'/><b id='none'/></s>");
    boost::intrusive_ptr<TestManager> manager(new TestManager);
    ClientContext client(manager.get());
    UIMarkupNodeOpFilter operation(&client);
    // applyTo returns FILTER_CONTINUE whether or not it records the element, so its result says
    // nothing about the later decision.
    for (const char* id : {"op", "half", "none"})
        EXPECT_EQ(operation.applyTo(markup.byId(id)), FILTER_CONTINUE) << id;
    EXPECT_EQ(markup.marks("op"), "/");  // decided in finalize only
    // The marks are written here, into elements seen earlier by applyTo, so the document has to
    // stay alive until finalize is done.
    EXPECT_EQ(operation.finalize(), 0);
    EXPECT_EQ(markup.marks("op"), "/true");
    EXPECT_EQ(markup.marks("half"), "/");
    EXPECT_EQ(markup.marks("none"), "/");
}

// The operation decision against a fixed environment and a repository of
// object classes: the state and transition rules, the command falling back
// to the operator's entry, deny-disabled-ve on a disabled container, an
// operation nobody defines, and an environment without an OS.
TEST(UIMarkupNodeFilters, OperationDecisions) {
    // The first class gives the names their numbers: running 6, stopped 3, starting 2. "vz" maps a
    // Linux container of any architecture to the platform "linux", and "vz.ve" refers to it
    // through vt-kxa-type. Its operations sit in an "_any" block, so once the platform is found
    // they apply: start needs 3, stop needs 6 and tolerates transition 2, exec needs 6 and lists
    // no transition.
    const std::string classes =
        "<classes><class id='env.core.vt'><state><running>6</running><stopped>3</stopped>"
        "</state><trans><starting>2</starting></trans></class>"
        "<class id='vz' super-type='vt'><kxa-technology>vz</kxa-technology><platforms>"
        "<platform id='linux'><kxa-platform>linux</kxa-platform><kxa-arch>_any</kxa-arch>"
        "</platform></platforms></class>"
        "<class id='vz.ve' super-type='ve.vt'><operations-custom-states platform='_any'>"
        "<operation><operator>start</operator><env-state>stopped</env-state></operation>"
        "<operation><operator>stop</operator><env-state>running</env-state>"
        "<env-trans>starting</env-trans><deny-disabled-ve/></operation>"
        "<operation><operator>exec</operator><env-state>running</env-state></operation>"
        "</operations-custom-states><vt-kxa-type>vz</vt-kxa-type></class></classes>";
    Doc classesDoc(classes);
    ObjectClassRepositoryPrototype repository;
    // Without the repository each row would fail for the same reason, so the test ends here if the
    // fixture cannot be read.
    ASSERT_EQ(repository.parseObjectClasses(classesDoc.doc), 0);

    struct Case {
        const char* what;
        const char* config;  // the environment's configuration element
        // State and transition use the numbers of the class file above; a transition of 0 means
        // that none is going on.
        int state;
        int transition;
        const char* op;
        const char* command;
        const char* marks;
    };
    // Has no architecture element, which is enough because the technology's platform entry accepts
    // "_any".
    const char* const running =
        "<config><os><type>linux</type></os><disabled>0</disabled></config>";
    const char* const disabled =
        "<config><os><type>linux</type></os><architecture>x86_64</architecture>"
        "<disabled>1</disabled></config>";
    // Row by row: stop in state 6 is allowed, start wants 3 and is disabled. "exec" with command
    // "run" has no entry of its own, so the one for plain "exec" decides, and 6 fits. In
    // transition 2 stop lists it and exec does not. On the disabled container the same state 6
    // refuses stop because of its deny flag and still allows exec. The last row repeats the
    // allowed stop, so the missing OS alone explains the mark.
    const Case cases[] = {
        {"allowed in the state", running, 6, 0, "stop", "", "/"},
        {"not allowed in the state", running, 6, 0, "start", "", "/true"},
        {"command falls back to the operator", running, 6, 0, "exec", "run", "/"},
        {"an operation nobody defines", running, 6, 0, "reboot", "", "/true"},
        {"a listed transition", running, 6, 2, "stop", "", "/"},
        {"a transition it does not list", running, 6, 2, "exec", "", "/true"},
        {"deny-disabled-ve on a disabled container", disabled, 6, 0, "stop", "", "/true"},
        {"no deny flag: the state decides", disabled, 6, 0, "exec", "", "/"},
        {"no OS in the configuration", "<config/>", 6, 0, "stop", "", "/true"},
    };
    boost::intrusive_ptr<TestManager> manager(new TestManager);
    ClientContext client(manager.get());
    for (const Case& c : cases) {
        KXAXML config;
        ASSERT_EQ(config.parse(c.config), 0) << c.what;
        // The iterator walks the parsed configuration, so config has to stay in scope while the
        // environment is built from it.
        KXL::KXLIteratorPtr it(config.newIterator());
        KXL::eid_t eid;
        ASSERT_EQ(eid.fromString("2f6c0b1e-6d7a-4c55-9b1e-0a8f5c3d2e11"), 0);
        auto env = boost::make_shared<KXL::KXLEnv>(eid, KXL::KXLEnvConfig(*it));
        // The status is set apart from the configuration, so a row can pair one configuration with
        // different states and transitions.
        env->setStatus(KXL::KXLEnvStatus(c.state, c.transition));
        // Rows without a command still write check-op-cmd, with an empty value, and that counts as
        // no command.
        const std::string markup =
            std::string("<s><b id='x' check-op-obj='vz.ve' check-op-operator='") + c.op +
            "' check-op-cmd='" + c.command + "'/></s>";
        Doc doc(markup);
        // Environment and repository are handed in, so the decision rests on this row's data and
        // not on what the session holds.
        UIMarkupNodeOpFilter operation(&client, env, &repository);
        EXPECT_EQ(operation.applyTo(doc.byId("x")), FILTER_CONTINUE) << c.what;
        // A refused operation is a normal outcome: finalize returns 0 in the rows that end in
        // "/true" as well.
        EXPECT_EQ(operation.finalize(), 0) << c.what;
        EXPECT_EQ(doc.marks("x"), c.marks) << c.what;
    }
}

// --- credentials ---------------------------------------------------------------------------

TEST(Credentials, RepositoryFileCases) {
    // A credential that lacks a usable id or task is left out without an error, so each row
    // expects the result 0 and differs only in the list.
    struct Case {
        const char* what;
        const char* text;
        const char* expected;  // "id=task" items
    };
    // The id is read from the first child only if that is text, so "<x/>a" gives no credential. A
    // cred uses its direct children: the inner id and task do not fill up the outer one. Nested
    // creds are found inside another cred, but not inside an unrelated element such as "other".
    const Case cases[] = {
        {"one credential",
         "<credentials><cred><id>a</id><kxa-task>read</kxa-task></cred></credentials>", "a=read"},
        {"id without a text node first",
         "<credentials><cred><id><x/>a</id><kxa-task>read</kxa-task></cred></credentials>", ""},
        {"the first task of an ID stays",
         "<credentials><cred><id>a</id><kxa-task>one</kxa-task></cred>"
         "<cred><id>a</id><kxa-task>two</kxa-task></cred></credentials>",
         "a=one"},
        {"nested credentials are their own",
         "<credentials><cred><id>outer</id><cred><id>inner</id><kxa-task>in</kxa-task></cred>"
         "<kxa-task>out</kxa-task></cred></credentials>",
         "inner=in outer=out"},
        {"an inner pair does not complete the outer",
         "<credentials><cred><id>outer</id><cred><id>inner</id><kxa-task>in</kxa-task></cred>"
         "</cred></credentials>",
         "inner=in"},
        {"task before id",
         "<credentials><cred><kxa-task>t</kxa-task><id>b</id></cred></credentials>", "b=t"},
        {"empty cred and other elements",
         "<credentials><cred/><other><cred><id>x</id><kxa-task>y</kxa-task></cred></other>"
         "</credentials>",
         ""},
    };
    for (const Case& c : cases) {
        Doc doc(c.text);
        CredentialsList list;
        EXPECT_EQ(CredentialXMLDocParser(doc.doc).parseCredentials(list), 0) << c.what;
        std::vector<std::string> items;
        for (const Credential& credential : list)
            items.push_back(credential.getID() + "=" + credential.getTask());
        EXPECT_EQ(joined(items), c.expected) << c.what;
    }
    CredentialsList list;
    // Having no document is the failing case, in contrast to a document without any usable
    // credential, which gives an empty list and 0.
    EXPECT_EQ(CredentialXMLDocParser(nullptr).parseCredentials(list), -1);
}

// No "etc" directory, then an unreadable file: no set, and every call tries
// again; once the file is there it is loaded and kept.
TEST(Credentials, HolderRetriesUntilTheRepositoryLoads) {
    // The holder is shared by the whole process, so a set loaded by an earlier test has to be
    // dropped first.
    CredentialsHolder::reset();
    {
        transform_test::ScopedPaths none(Paths{{"xsl", "/tmp"}});
        EXPECT_EQ(CredentialsHolder::instance(), nullptr);
        // Asking twice covers the call that follows a failure, not just the first one.
        EXPECT_EQ(CredentialsHolder::instance(), nullptr);
    }
    test_support::TempDir etc;
    transform_test::ScopedPaths paths(Paths{{"etc", etc.path()}});
    // The directory is known now, but it has no credentials.xml yet.
    EXPECT_EQ(CredentialsHolder::instance(), nullptr);
    // The file exists but is cut off in the middle, so it is not well-formed XML.
    write(etc.file("credentials.xml"), "<credentials><cred>");
    EXPECT_EQ(CredentialsHolder::instance(), nullptr);
    write(etc.file("credentials.xml"),
          "<credentials><cred><id>a</id><kxa-task>read</kxa-task></cred></credentials>");
    // There is no reset between the failures and this call, so the load succeeds only because
    // earlier failures were not remembered.
    const CredentialsList* list = CredentialsHolder::instance();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->size(), 1u);
    // The new file would give an empty list. Getting the same pointer back shows that a loaded
    // repository is not read again.
    write(etc.file("credentials.xml"), "<credentials/>");
    EXPECT_EQ(CredentialsHolder::instance(), list);  // kept for the process
    CredentialsHolder::reset();
}

TEST(Credentials, SecurityObjectsOrderByTypeNameThenGUID) {
    KXL::KXLGUID low;
    KXL::KXLGUID high;
    ASSERT_EQ(low.fromString("00000000-0000-0000-0000-000000000001"), 0);
    ASSERT_EQ(high.fromString("ffffffff-0000-0000-0000-000000000000"), 0);
    // The list is written in the expected order. The first object has the high GUID and still
    // comes before the low ones, so the type decides first; the two UNIT entries at the end differ
    // only in the GUID, and there the low one leads.
    const std::vector<SecurityObject> sorted = {
        {high, SecurityObject::ENV},         {low, SecurityObject::GLOBAL},
        {low, SecurityObject::INVALID},      {low, SecurityObject::NODE},
        {low, SecurityObject::SERVER_GROUP}, {low, SecurityObject::UNIT},
        {high, SecurityObject::UNIT}};
    // Each pair of neighbours is compared in both directions, because a comparison that called two
    // different objects less than each other would break a sorted container.
    for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
        EXPECT_TRUE(sorted[i] < sorted[i + 1]) << i;
        EXPECT_FALSE(sorted[i + 1] < sorted[i]) << i;
    }
    EXPECT_EQ(SecurityObject(low, 1), SecurityObject(low, 1));
    EXPECT_NE(SecurityObject(low, 1), SecurityObject(high, 1));
    // 42 is not one of the known types; its name falls back to "invalid" instead of being empty or
    // null.
    EXPECT_EQ(SecurityObject(low, 42).getTypeName(), std::string("invalid"));
}

// --- the security filter -------------------------------------------------------------------

namespace {

// An object ID given in the markup. It sorts after the folder below, and the expected order of the
// checks depends on that.
const char* const kNode = "8c3e7755-d5d1-2b4f-ba73-e73f13c140d6";
// The folder the session reports; it is used when an element does not name its object.
const char* const kFolder = "00000000-0000-0000-0000-0000000000b2";

struct SecurityFixture : ::testing::Test {
    void SetUp() override {
        // "view" and "look" share the task "read", which lets a test tell credentials apart from
        // tasks.
        write(etc.file("credentials.xml"),
              "<credentials><cred><id>view</id><kxa-task>read</kxa-task></cred>"
              "<cred><id>look</id><kxa-task>read</kxa-task></cred>"
              "<cred><id>edit</id><kxa-task>write</kxa-task></cred></credentials>");
        // Drops a set left by another test, so the first filter of this test loads the file just
        // written.
        CredentialsHolder::reset();
        manager->set("core-folder-id", kFolder);
    }
    // A loaded set is kept for the process, so without this the credentials of this fixture would
    // reach later tests.
    void TearDown() override { CredentialsHolder::reset(); }

    // The order of these members matters: paths needs the directory of etc, and client takes the
    // pointer held by manager. Destruction runs the other way round, so the users go before what
    // they use.
    test_support::TempDir etc;
    transform_test::ScopedPaths paths{Paths{{"etc", etc.path()}}};
    boost::intrusive_ptr<TestManager> manager{new TestManager};
    ClientContext client{manager.get()};
};

// The checks of a request: "scope:task,task" per check, in order.
std::string checks_of(KXL::KXLMessage* request) {
    // Takes over the request and destroys it on return. The document read below belongs to it, so
    // nothing may point into that document after this function.
    KXL::auto_destroy<KXL::KXLMessage> owned(request);
    xmlDoc* doc = static_cast<KXAXML*>(request)->getDoc();
    xmlXPathContext* xpath = xmlXPathNewContext(doc);
    // The target is part of the path, so a request addressed to anything else yields an empty
    // string and fails the comparison.
    xmlXPathObject* found = xmlXPathEvalExpression(
        BAD_CAST "/packet[target='securitym']/data/access_check/checks/check", xpath);
    std::vector<std::string> out;
    for (int i = 0; found->nodesetval != nullptr && i < found->nodesetval->nodeNr; ++i) {
        std::string item;
        for (xmlNode* child = found->nodesetval->nodeTab[i]->children; child; child = child->next) {
            // Skips text nodes such as whitespace between the elements.
            if (child->type != XML_ELEMENT_NODE)
                continue;
            xmlChar* text = xmlNodeGetContent(child);
            const std::string name = reinterpret_cast<const char*>(child->name);
            if (name == "scope")
                item = reinterpret_cast<char*>(text) + item;
            else if (name == "names")
                for (xmlNode* n = child->children; n; n = n->next)
                    if (n->type == XML_ELEMENT_NODE) {
                        xmlChar* t = xmlNodeGetContent(n);
                        // A GUID has no colon, so the first task finds none and adds one, and
                        // later tasks add a comma: scope G with tasks read and write becomes
                        // "G:read,write".
                        item += std::string(item.find(':') == std::string::npos ? ":" : ",") +
                                reinterpret_cast<char*>(t);
                        xmlFree(t);
                    }
            // xmlNodeGetContent returns a new string that the caller has to free with xmlFree,
            // here and for the task names above.
            xmlFree(text);
        }
        out.push_back(item);
    }
    xmlXPathFreeObject(found);
    xmlXPathFreeContext(xpath);
    return joined(out);
}

}  // namespace

// One check per security object; a task once per object, however many
// elements and credentials ask for it.
TEST_F(SecurityFixture, OneCheckPerObjectAndEachTaskOnce) {
    const std::string node = kNode;
    // "v1" and "v2" repeat object and credential, "l" reaches the same task through another
    // credential, "e" gives no object ID, "g" gives no type, and "none" has no credential.
    Doc markup(
        "<s><b id='v1' cred='view' security-obj-type='folder.core' security-obj-id='" + node +
        "'/><b id='v2' cred='view' security-obj-type='folder.core' security-obj-id='" + node +
        "'/><b id='l' cred='look' security-obj-type='folder.core' security-obj-id='" + node +
        "'/><b id='e' cred='edit' security-obj-type='folder.core'/>"
        "<b id='g' cred='edit'/><b id='none'/></s>");
    UIMarkupNodeSecurityFilter security(&client);
    for (const char* id : {"v1", "v2", "l", "e", "g", "none"})
        EXPECT_EQ(security.applyTo(markup.byId(id)), FILTER_CONTINUE) << id;
    // global (nil GUID) sorts before unit; the folder comes from the session
    EXPECT_EQ(checks_of(security.buildCheckRequest()),
              "00000000-0000-0000-0000-000000000000:write " + std::string(kFolder) + ":write " +
                  node + ":read");
}

// Shows how type and ID attributes become a security object; it asks the utility directly, without
// credentials or requests.
TEST_F(SecurityFixture, SecurityObjectOfAnElement) {
    manager->set("eid", "not-a-guid");
    Doc markup("<s><b id='given' security-obj-type='folder.core' security-obj-id='" +
               std::string(kNode) +
               "'/><b id='default' security-obj-type='folder.core' security-obj-id='default'/>"
               "<b id='empty' security-obj-type='folder.core' security-obj-id=''/>"
               "<b id='cluster' security-obj-type='cluster' security-obj-id='" +
               std::string(kNode) +
               "'/><b id='global' security-obj-type='kxhb.kxcp'/>"
               "<b id='unknown' security-obj-type='no.such.class'/></s>");
    Utility utility(&client);
    struct Case {
        const char* id;
        int type;
        std::string guid;
    };
    const std::string nil = KXL::KXLGUID().toString();
    // "default" is replaced by the session's folder, but an empty ID is not: it stays the nil
    // GUID. The cluster and global objects have the nil GUID even where the markup gives an ID, as
    // "cluster" does. An unknown class gives the type INVALID and no error.
    const Case cases[] = {
        {"given", SecurityObject::UNIT, kNode},         {"default", SecurityObject::UNIT, kFolder},
        {"empty", SecurityObject::UNIT, nil},  // given, and not a GUID
        {"cluster", SecurityObject::SERVER_GROUP, nil}, {"global", SecurityObject::GLOBAL, nil},
        {"unknown", SecurityObject::INVALID, nil},
    };
    for (const Case& c : cases) {
        const SecurityObject object = utility.getSecurityObject(markup.byId(c.id));
        EXPECT_EQ(object.getType(), c.type) << c.id;
        EXPECT_EQ(object.getGUID().toString(), c.guid) << c.id;
    }
}

// An unknown credential is an error for its element; an element without
// "cred" is not the filter's business; nothing recorded sends nothing.
TEST_F(SecurityFixture, UnknownCredentialAndNothingToCheck) {
    Doc markup("<s><b id='odd' cred='no.such'/><b id='none' cred=''/></s>");
    UIMarkupNodeSecurityFilter security(&client);
    EXPECT_EQ(security.applyTo(markup.byId("odd")), FILTER_ERROR);
    EXPECT_EQ(security.applyTo(markup.byId("none")), FILTER_CONTINUE);
    // The fixture has no agent, so an attempt to send would give -1, as the next test shows. The 0
    // means that nothing was sent and that the earlier error is not reported again here.
    EXPECT_EQ(security.finalize(), 0);
    // The filter only reports the error and leaves the element unmarked; restricting it is up to
    // the pass that receives the FILTER_ERROR.
    EXPECT_EQ(markup.marks("odd"), "/");
}

// Fail closed: with no agent to ask, every recorded element is restricted
// and finalize reports the failure.
TEST_F(SecurityFixture, FailedExchangeRestrictsEveryRecordedElement) {
    Doc markup("<s><b id='a' cred='view'/><b id='b' cred='edit'/><b id='c'/></s>");
    // Two ways of having nobody to ask: a manager without an agent connection, and no manager at
    // all. The casts give both entries the same type, which the list in the loop needs.
    for (TransformationManager* owner : {static_cast<TransformationManager*>(manager.get()),
                                         static_cast<TransformationManager*>(nullptr)}) {
        ClientContext context(owner);
        UIMarkupNodeSecurityFilter security(&context);
        for (const char* id : {"a", "b", "c"})
            EXPECT_EQ(security.applyTo(markup.byId(id)), FILTER_CONTINUE);
        EXPECT_EQ(security.finalize(), -1);
        EXPECT_EQ(markup.marks("a"), "true/");
        EXPECT_EQ(markup.marks("b"), "true/");
        // "c" has no credential and was not recorded, so the failure does not touch it.
        EXPECT_EQ(markup.marks("c"), "/");
        // Both rounds use the same markup. Without removing the marks the second round would pass
        // on those left by the first.
        xmlUnsetProp(markup.byId("a"), BAD_CAST "restricted");
        xmlUnsetProp(markup.byId("b"), BAD_CAST "restricted");
    }
}

// An unreadable repository restricts every credential-guarded element; the
// next pass loads the repository again.
TEST_F(SecurityFixture, UnreadableRepositoryRestrictsAndIsTriedNextPass) {
    // Replaces the good file written by SetUp; the reset after it makes sure the next call reads
    // this one.
    write(etc.file("credentials.xml"), "not xml");
    CredentialsHolder::reset();
    Doc markup("<s><b id='a' cred='view'/><b id='b' cred='no.such'/><b id='c'/></s>");
    {
        UIMarkupNodeSecurityFilter security(&client);
        EXPECT_EQ(security.applyTo(markup.byId("a")), FILTER_STOP);
        // With a loaded repository an unknown credential is an error. Without one the filter
        // cannot tell known from unknown, so both elements are stopped alike.
        EXPECT_EQ(security.applyTo(markup.byId("b")), FILTER_STOP);
        EXPECT_EQ(security.applyTo(markup.byId("c")), FILTER_CONTINUE);
        // The elements were restricted in applyTo and nothing was recorded, so there is no request
        // that could fail.
        EXPECT_EQ(security.finalize(), 0);
    }
    EXPECT_EQ(markup.marks("a"), "true/");
    EXPECT_EQ(markup.marks("b"), "true/");
    EXPECT_EQ(markup.marks("c"), "/");
    // No reset follows this write: the filter below gets the repository because the failed load
    // was not kept.
    write(etc.file("credentials.xml"),
          "<credentials><cred><id>view</id><kxa-task>read</kxa-task></cred></credentials>");
    // A new document is used because the elements of the first one still carry their marks.
    Doc next("<s><b id='a' cred='view'/></s>");
    UIMarkupNodeSecurityFilter security(&client);
    EXPECT_EQ(security.applyTo(next.byId("a")), FILTER_CONTINUE);
    EXPECT_EQ(next.marks("a"), "/");
}
