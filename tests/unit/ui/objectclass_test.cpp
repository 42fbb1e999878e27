// The object-class repository: reading classes.xml (state tables,
// technologies, merged operations, the warnings' skips), the lookups, the
// platform choice of getObjectOperations, merging and status matching of
// operations, and the load's retry rules.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include "KXLMessage/KXLMessage.h"
#include "ui/ObjectClass.h"
#include "support/test_support.h"

using ZUL::ObjectClass;
using ZUL::ObjectClassOperation;
using ZUL::ObjectClassRepositoryPrototype;

namespace {

// The state table every fixture starts with.
const char* const kStates =
    "<class id='env.core.vt'>"
    "<state><running>6</running><stopped>3</stopped><suspended>7</suspended></state>"
    "<trans><starting>1</starting><stopping>2</stopping></trans></class>";

// The return code of one parse, together with what was logged while it ran.
struct Parsed {
    int result;
    std::string log;
};

// Wraps the given classes in the root element, so a test passes only the class elements. The log
// is captured for the whole call and copied into the result before the capture ends.
Parsed parse(ObjectClassRepositoryPrototype& repository, const std::string& classes) {
    test_support::LogCapture log;
    const std::string text = "<classes>" + classes + "</classes>";
    xmlDoc* doc =
        xmlReadMemory(text.data(), static_cast<int>(text.size()), "classes.xml", nullptr, 0);
    // EXPECT and not ASSERT, because the ASSERT macros work only in functions that return void.
    EXPECT_NE(doc, nullptr) << text;
    const int result = repository.parseObjectClasses(doc);
    // The tests go on using the repository after this, so what it stores must not point into the
    // document.
    xmlFreeDoc(doc);
    return {result, log.text()};
}

std::string ops_of(const ObjectClassRepositoryPrototype& repository, const std::string& id) {
    ObjectClass found;
    if (repository.findClassByID(id, found) != 0)
        return "<none>";
    std::ostringstream out;
    for (const ObjectClassOperation& op : found.operations) out << op;
    return out.str();
}

// Built to exercise merging: "start" is defined three times in two blocks, and "exec" twice with
// different commands. The block names are compared with the platform ids of the technology below,
// not with the system's own platform name.
const char* const kContainer =
    "<class id='vz.ve' super-type='ve.vt' kxa-type='ct'>"
    "<operations-custom-states platform='_any'>"
    "<operation><operator>start</operator><env-state>stopped</env-state></operation>"
    "<operation><operator>start</operator><env-state>suspended</env-state>"
    "<custom-rule>kxve-show-ctl</custom-rule></operation>"
    "<operation><operator>stop</operator><env-state>running</env-state>"
    "<env-trans>starting</env-trans><deny-disabled-ve/></operation>"
    "</operations-custom-states>"
    "<operations-custom-states platform='linux'>"
    "<operation><operator>exec</operator><command>run</command></operation>"
    "<operation><operator>start</operator><env-state>running</env-state></operation>"
    "</operations-custom-states>"
    "<operations-custom-states platform='linux-x86_64'>"
    "<operation><operator>exec</operator><command>big</command></operation>"
    "</operations-custom-states>"
    "<vt-kxa-type>vz</vt-kxa-type></class>";

// The id and the architecture are separate things here: i386 leads to the id "linux-x86", x86_64
// to the plain "linux", and Windows on any architecture to "win".
const char* const kTechnology =
    "<class id='vz' super-type='vt'><kxa-technology>vz</kxa-technology><platforms>"
    "<platform "
    "id='linux-x86'><kxa-platform>linux</kxa-platform><kxa-arch>i386</kxa-arch></platform>"
    "<platform id='linux'><kxa-platform>linux</kxa-platform><kxa-arch>x86_64</kxa-arch></platform>"
    "<platform id='win'><kxa-platform>windows</kxa-platform><kxa-arch>_any</kxa-arch></platform>"
    "</platforms></class>";

}  // namespace

TEST(ObjectClassRepository, ReadsClassesOperationsAndTables) {
    ObjectClassRepositoryPrototype repository;
    const Parsed parsed = parse(repository, std::string(kStates) + kTechnology + kContainer);
    ASSERT_EQ(parsed.result, 0) << parsed.log;
    // The numbers come from the text of the state table; later env-state names are translated
    // through them.
    EXPECT_EQ(repository.getStates().at("running"), 6);
    EXPECT_EQ(repository.getTransitions().at("stopping"), 2);
    ASSERT_EQ(repository.getTechnologies().at("vz").size(), 3u);

    ObjectClass found;
    // The attributes and the vt-kxa-type, which stands after the operation blocks, all end up in
    // the copy that is filled in here.
    ASSERT_EQ(repository.findClassByID("vz.ve", found), 0);
    EXPECT_EQ(found.superType, "ve.vt");
    EXPECT_EQ(found.kxaType, "ct");
    EXPECT_EQ(found.vtType, "vz");
    // Two definitions of "start" in the first block and one in the second
    // merge into the first: states of all three, the first block's
    // platform, the custom rule of the one that had it.
    EXPECT_EQ(ops_of(repository, "vz.ve"),
              "op:start( platform: _any//), states - 3 6 7 \n"
              "op:stop( platform: _any//), states - 6 , trans - 1 \n"
              "op:exec/run( platform: linux//)\n"
              "op:exec/big( platform: linux-x86_64//)\n");
    // Operations keep the order in which they first appear, so index 0 is "start" and index 1 is
    // "stop".
    EXPECT_EQ(found.operations[0].getCustomRule(), "kxve-show-ctl");
    EXPECT_TRUE(found.operations[1].isDenyDisabled());
    // A technology class without operations is not a class.
    EXPECT_EQ(repository.findClassByID("vz", found), -1);
}

// "z" stands before "a" in the file and both have the same types, so finding "a" shows that the
// order of the ids counts and not the order of the file. "m" has no types.
TEST(ObjectClassRepository, LookupsByTypeWalkClassesInIdOrder) {
    ObjectClassRepositoryPrototype repository;
    const std::string op =
        "<operations-custom-states platform='_any'><operation><operator>o</operator>"
        "</operation></operations-custom-states>";
    ASSERT_EQ(parse(repository, std::string(kStates) + "<class id='z' kxa-type='ct'>" + op +
                                    "<vt-kxa-type>vz</vt-kxa-type></class><class id='a' "
                                    "kxa-type='ct'>" +
                                    op +
                                    "<vt-kxa-type>vz</vt-kxa-type></class>"
                                    "<class id='m'>" +
                                    op + "</class>")
                  .result,
              0);
    ObjectClass found;
    ASSERT_EQ(repository.findClassByVTType("vz", found), 0);
    EXPECT_EQ(found.id, "a");
    ASSERT_EQ(repository.findClassByKXAType("ct", found), 0);
    EXPECT_EQ(found.id, "a");
    // Empty types match an empty argument.
    ASSERT_EQ(repository.findClassByKXAType("", found), 0);
    EXPECT_EQ(found.id, "m");
    // Sets a marker to show that a failed lookup leaves the caller's object as it was.
    found.id = "kept";
    EXPECT_EQ(repository.findClassByVTType("xen", found), -1);
    EXPECT_EQ(found.id, "kept");
}

// A problem costs only the part it is in: the parse still returns 0, except when the state table
// is missing, without which no state name can be translated.
TEST(ObjectClassRepository, ProblemsInTheFileAreSkippedWithWarnings) {
    struct Case {
        const char* what;
        std::string classes;
        int result;
        const char* ops;  // operations of class "c", "<none>" when not stored
        // Looked for as a part of the log. An empty string is found in any text, so those rows
        // make no statement about warnings.
        const char* log;
    };
    const std::string block = "<operations-custom-states platform='_any'>";
    // An unknown state is dropped but its operation stays, here without states. An operation
    // without an operator is dropped, and as it was the only one, the class is not stored either.
    // In the row with the missing platform, "o" from the block before it is kept and "p" is not.
    const Case cases[] = {
        {"no state table",
         "<class id='c'>" + block +
             "<operation><operator>o</operator></operation>"
             "</operations-custom-states></class>",
         -1, "<none>", "Failed to get state/transition mapping."},
        {"only the state class", kStates, 0, "<none>", ""},
        {"class without id",
         std::string(kStates) + "<class>" + block +
             "<operation><operator>o</operator></operation>"
             "</operations-custom-states></class>",
         0, "<none>", "Warning: class definition without ID attribute."},
        {"block without platform stops the class",
         std::string(kStates) + "<class id='c'>" + block +
             "<operation><operator>o</operator></operation></operations-custom-states>"
             "<operations-custom-states><operation><operator>p</operator></operation>"
             "</operations-custom-states><vt-kxa-type>late</vt-kxa-type></class>",
         0, "op:o( platform: _any//)\n",
         "Warning: class \"c\" has no platform attribute in operations custom states "
         "definition, operations skipped."},
        {"unknown state name",
         std::string(kStates) + "<class id='c'>" + block +
             "<operation><operator>o</operator><env-state>flying"
             "</env-state></operation></operations-custom-states></class>",
         0, "op:o( platform: _any//)\n", "Warning: unknown state node found - flying"},
        {"operation without operator",
         std::string(kStates) + "<class id='c'>" + block +
             "<operation><command>x</command></operation>"
             "</operations-custom-states></class>",
         0, "<none>", "Warning: operation in class \"c\" without operator ID."},
        {"the first of two classes with one id stays",
         std::string(kStates) + "<class id='c'>" + block +
             "<operation><operator>first</operator></operation></operations-custom-states>"
             "</class><class id='c'>" +
             block +
             "<operation><operator>second</operator></operation></operations-custom-states>"
             "</class>",
         0, "op:first( platform: _any//)\n", ""},
    };
    for (const Case& c : cases) {
        ObjectClassRepositoryPrototype repository;
        const Parsed parsed = parse(repository, c.classes);
        EXPECT_EQ(parsed.result, c.result) << c.what;
        EXPECT_EQ(ops_of(repository, "c"), c.ops) << c.what;
        EXPECT_NE(parsed.log.find(c.log), std::string::npos) << c.what << "\n" << parsed.log;
    }
}

// The choice has two steps. Platform and architecture select an entry of the technology, and then
// the blocks apply that are "_any" or whose name is a prefix of that entry's id.
TEST(ObjectClassRepository, OperationsForAPlatform) {
    ObjectClassRepositoryPrototype repository;
    ASSERT_EQ(parse(repository, std::string(kStates) + kTechnology + kContainer).result, 0);
    struct Case {
        const char* platform;
        const char* arch;
        const char* operators;  // the operations returned, "op/cmd" joined by blanks
    };
    // linux on i386 gives the id "linux-x86": "linux" is a prefix of it, "linux-x86_64" is not, so
    // "exec/big" is missing. Windows gives "win", which leaves the "_any" block. Where no
    // technology entry fits, as for solaris or "I386", the list is empty and even the "_any" block
    // is not used.
    const Case cases[] = {
        // The technology platform "linux-x86": blocks "_any" and "linux".
        {"linux", "i386", "start stop exec/run"},
        // The platform is compared in lower case, the architecture exactly.
        {"Linux", "i386", "start stop exec/run"},
        {"linux", "I386", ""},
        // "linux" (x86_64): the "linux-x86_64" block does not prefix "linux".
        {"linux", "x86_64", "start stop exec/run"},
        // "_any" architecture.
        {"windows", "ia64", "start stop"},
        {"solaris", "sparc", ""},
    };
    for (const Case& c : cases) {
        std::string got;
        for (const ObjectClassOperation& op :
             repository.getObjectOperations("vz.ve", c.platform, c.arch)) {
            got += (got.empty() ? "" : " ") + op.getOperator();
            if (!op.getCommand().empty())
                got += "/" + op.getCommand();
        }
        EXPECT_EQ(got, c.operators) << c.platform << "/" << c.arch;
    }
    // Captures only the lookup below. An unknown class is logged and gives an empty list, so the
    // list alone does not tell it from an unsupported platform.
    test_support::LogCapture log;
    EXPECT_TRUE(repository.getObjectOperations("nope", "linux", "i386").empty());
    EXPECT_NE(log.text().find("Failed to find object class by ID \"nope"), std::string::npos);
}

// The counterpart to the prefix rule above: here the id "linux-x86_64" is the longer name and the
// block "linux" is a prefix of it, so the block applies. The "_any" entries let the made-up
// platform and architecture through.
TEST(ObjectClassRepository, ALongerPlatformBlockApplies) {
    ObjectClassRepositoryPrototype repository;
    ASSERT_EQ(parse(repository,
                    std::string(kStates) +
                        "<class id='t' super-type='vt'><kxa-technology>t</kxa-technology>"
                        "<platforms><platform id='linux-x86_64'><kxa-platform>_any</kxa-platform>"
                        "<kxa-arch>_any</kxa-arch></platform></platforms></class>"
                        "<class id='c'><operations-custom-states platform='linux'><operation>"
                        "<operator>o</operator></operation></operations-custom-states>"
                        "<vt-kxa-type>t</vt-kxa-type></class>")
                  .result,
              0);
    EXPECT_EQ(repository.getObjectOperations("c", "anything", "any").size(), 1u);
}

// An empty state set accepts any state, but an empty transition set accepts only 0, that is, no
// transition.
TEST(ObjectClassOperation, MatchesStatesAndTransitions) {
    ObjectClassOperation any("o");
    ObjectClassOperation running("o");
    running.getStates() = {6};
    ObjectClassOperation starting("o");
    starting.getStates() = {6};
    starting.getTransitions() = {1};
    struct Case {
        // A reference, so the operations must be declared before the table and outlive it.
        const ObjectClassOperation& op;
        int state, transition;
        bool allowed;
    };
    // "starting" needs both parts to fit: 6 with 1 passes, 6 with 2 fails on the transition, and 3
    // with 1 fails on the state although the transition is listed.
    const Case cases[] = {
        {any, 3, 0, true},       {any, 3, 1, false},      {running, 6, 0, true},
        {running, 3, 0, false},  {running, 6, 1, false},  {starting, 6, 1, true},
        {starting, 6, 2, false}, {starting, 3, 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.op.matches({c.state, c.transition}), c.allowed)
            << c.op << c.state << "/" << c.transition;
}

// The sets are united, {3} and {6} giving {3, 6}, and the deny flag is taken over. The platform
// stays that of the operation merged into, so merging does not move an operation to another block.
TEST(ObjectClassOperation, MergeFoldsFlagsRulesAndSets) {
    ObjectClassOperation first("o", "c");
    first.getPlatform().id = "linux";
    first.getStates() = {3};
    first.setCustomRule("keep");
    ObjectClassOperation second("o", "c");
    second.getPlatform().id = "win";
    second.getStates() = {6};
    second.getTransitions() = {1};
    second.setDenyDisabled(true);
    first.merge(second);
    EXPECT_EQ(first.getStates(), (std::set<int>{3, 6}));
    EXPECT_EQ(first.getTransitions(), std::set<int>{1});
    EXPECT_TRUE(first.isDenyDisabled());
    // The second operation has no rule at this point, and an empty rule does not overwrite an
    // existing one. Once it has one, the second merge replaces "keep" with "new".
    EXPECT_EQ(first.getCustomRule(), "keep");
    EXPECT_EQ(first.getPlatform().id, "linux");
    second.setCustomRule("new");
    first.merge(second);
    EXPECT_EQ(first.getCustomRule(), "new");
}

// Separates two kinds of failure: a file that cannot be loaded is tried again, while one that was
// loaded but has unusable content is not.
TEST(ObjectClassRepository, InitializeRetriesUntilTheFileParses) {
    test_support::TempDir dir("objectclass");
    ObjectClassRepositoryPrototype repository;
    {
        test_support::LogCapture log;
        EXPECT_EQ(repository.initializeFrom(dir.path()), -1);
        EXPECT_NE(log.text().find("Failed to load classes repository"), std::string::npos);
    }
    // This flag decides whether the next call reads the file, so it must stay false after a failed
    // load.
    EXPECT_FALSE(repository.isInitialized());
    // A file without states: parsed once, failed, and not read again.
    std::ofstream(dir.file("classes.xml")) << "<classes><class id='c'/></classes>";
    // The XML is well-formed but has no state table, so the call fails and still counts as the one
    // read.
    EXPECT_EQ(repository.initializeFrom(dir.path()), -1);
    EXPECT_TRUE(repository.isInitialized());
    std::ofstream(dir.file("classes.xml")) << "<classes>" << kStates << "</classes>";
    // The file is good by now, but it is not opened: the call returns 0 at once and the state
    // table stays empty. A caller therefore cannot take 0 as a sign that there is data.
    EXPECT_EQ(repository.initializeFrom(dir.path()), 0);
    EXPECT_TRUE(repository.getStates().empty());
}
