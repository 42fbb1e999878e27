// The element-ID table and the vocabulary compiled from it.
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLVocabulary.h"

// The numbers are written out here on purpose. The other tests compare the table, the header and
// the compiled vocabulary with one another, so they would accept an element renumbered in all
// three; this one would not.
TEST(Vocabulary, PinnedElementNames) {
    struct Case {
        int id;
        const char* name;
    } cases[] = {
        {1307, "data"},      {1396, "error"},  {1044, "system"},       {1460, "ping"},
        {1428, "subscribe"}, {1898, "op_log"}, {2042, "put_ops"},      {1017, "param"},
        {1026, "name"},      {1018, "value"},  {1651, "id"},           {1739, "row"},
        {1744, "row_set"},   {1750, "webcp"},  {1751, "http_request"}, {1752, "http_response"},
        {1652, "dst"},       {1068, "host"},   {1192, "status"},       {1748, "session"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KXL::getStringByElemIdDefault(c.id), c.name) << c.id;
        EXPECT_EQ(KXL::getElemIdByStringDefault(c.name), c.id) << c.name;
    }
}

TEST(Vocabulary, DefaultMapForms) {
    // ID 0 gives an empty name, while an unknown element ID gives a marker text. Namespaces and
    // types have no such marker: their unknown IDs give an empty string.
    EXPECT_EQ(KXL::KXLDefaultMap::findElemID(0), "");
    EXPECT_EQ(KXL::KXLDefaultMap::findElemID(1307), "data");
    EXPECT_EQ(KXL::KXLDefaultMap::findElemID(99999), "INVALID_XML_TAG");
    EXPECT_EQ(KXL::KXLDefaultMap::findNSID(292), "urn:qorhb:kxl");
    EXPECT_EQ(KXL::KXLDefaultMap::findNSID(0), "");
    EXPECT_EQ(KXL::KXLDefaultMap::findNSID(77), "");
    struct Case {
        int id;
        const char* name;
    } types[] = {{122, "env"}, {147, "token"}, {148, "auth_name"}, {160, "event"}};
    for (const Case& c : types) {
        EXPECT_EQ(KXL::KXLDefaultMap::findTypeID(c.id), c.name);
        EXPECT_EQ(KXL::getTypeIdByStringDefault(c.name), c.id);
    }
    EXPECT_EQ(KXL::KXLDefaultMap::findTypeID(99999), "");
    // A name that is not found gives 0, the ID whose own name is empty.
    EXPECT_EQ(KXL::getElemIdByStringDefault("no-such-element"), 0);
    EXPECT_EQ(KXL::getNSIdByStringDefault("urn:qorhb:kxl"), 292);
}

// The table file itself: well formed, no ID or name twice within a kind,
// element names usable as XML names, record IDs only in their section.
TEST(Vocabulary, TableIsConsistent) {
    std::ifstream file(QORHB_ELEMENT_TABLE_PATH);
    ASSERT_TRUE(file) << QORHB_ELEMENT_TABLE_PATH;
    // Kept per kind, so an element and a type may share a name without being reported.
    std::map<std::string, std::set<int>> ids;
    std::map<std::string, std::set<std::string>> names;
    bool inRecords = false;
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        ++number;
        // Tested before comments are skipped, because the heading is itself a comment line. The
        // flag is not cleared again, so the section runs to the end of the file.
        if (line.rfind("# records", 0) == 0)
            inRecords = true;
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string kind;
        int id = 0;
        std::string name;
        std::string extra;
        // Ends the test at the first malformed line, since the checks below need all three fields.
        ASSERT_TRUE(static_cast<bool>(fields >> kind >> id >> name)) << "line " << number;
        // A fourth field is an error, which also means that a name cannot contain a blank.
        EXPECT_FALSE(static_cast<bool>(fields >> extra)) << "line " << number;
        ASSERT_TRUE(kind == "elem" || kind == "ns" || kind == "type") << "line " << number;
        EXPECT_TRUE(ids[kind].insert(id).second) << kind << " " << id << " twice";
        EXPECT_TRUE(names[kind].insert(name).second) << kind << " " << name << " twice";
        if (kind == "elem") {
            EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"),
                      std::string::npos)
                << name;
            // 3000-3999 belong to the record members below "# records".
            if (id >= 3000 && id <= 3999) {
                // Works in one direction only: an ID outside the range may still stand below the
                // heading.
                EXPECT_TRUE(inRecords) << "line " << number;
            }
        }
        // An element ID must give a name and any other ID none. For the namespace ID 292 the
        // result has to be empty, so a namespace or type cannot reuse the number of an element.
        EXPECT_EQ(KXL::getStringByElemIdDefault(id).empty(), kind != "elem") << id;
    }
}

namespace {

// The element-ID table's "elem" entries, ID by name.
std::map<std::string, int> tableElements() {
    // Stays empty when the table cannot be read, which the caller has to check.
    std::map<std::string, int> elements;
    std::ifstream file(QORHB_ELEMENT_TABLE_PATH);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string kind;
        int id = 0;
        std::string name;
        // Comment and blank lines drop out here, as they do not yield the three fields with "elem"
        // in front.
        if (fields >> kind >> id >> name && kind == "elem")
            elements[name] = id;
    }
    return elements;
}

// KXLElementIDs.h lies next to the table, under KXLMessage/.
std::string elementIdsHeaderPath() {
    std::string table = QORHB_ELEMENT_TABLE_PATH;
    // Keeps the path up to and including the last slash. Without a slash rfind returns npos,
    // adding 1 wraps to 0, and the result is a plain relative path.
    return table.substr(0, table.rfind('/') + 1) + "KXLMessage/KXLElementIDs.h";
}

}  // namespace

// Every constant of KXLElementIDs.h names its element in the compiled
// vocabulary (a trailing underscore marks a C++ keyword), and every element
// of the table has its constant.
TEST(ElementIDs, HeaderAgreesWithVocabulary) {
    std::ifstream header(elementIdsHeaderPath());
    ASSERT_TRUE(header) << elementIdsHeaderPath();
    const std::regex constant(R"(constexpr int ([a-z0-9_]+) = ([0-9]+);)");
    std::map<std::string, int> constants;
    std::string line;
    while (std::getline(header, line)) {
        // Only lines that begin with "constexpr" in the first column are looked at; an indented
        // constant would be reported below as having none.
        if (line.rfind("constexpr", 0) != 0)
            continue;
        std::smatch m;
        // The whole line has to match, so an expression or a trailing comment on a constant fails
        // the test instead of being passed over.
        ASSERT_TRUE(std::regex_match(line, m, constant)) << "not a plain constant: " << line;
        std::string name = m[1];
        // "and_" is looked up as "and". The pattern demands at least one character, so the name is
        // not empty here.
        if (name.back() == '_')
            name.pop_back();
        const int id = std::stoi(m[2]);
        EXPECT_EQ(KXL::getStringByElemIdDefault(id), name) << line;
        // Names are compared without the underscore, so "or" and "or_" together count as a
        // duplicate.
        EXPECT_TRUE(constants.emplace(name, id).second) << name << " twice";
    }
    const std::map<std::string, int> table = tableElements();
    ASSERT_FALSE(table.empty());
    for (const auto& [name, id] : table) {
        const auto found = constants.find(name);
        if (found == constants.end())
            ADD_FAILURE() << "no constant for element " << name << " (" << id << ")";
        else
            EXPECT_EQ(found->second, id) << name;
    }
    // The loop finds table entries without a constant; equal sizes also rule out constants without
    // a table entry.
    EXPECT_EQ(constants.size(), table.size());
}

// The compiled constants are the ones the header text shows, keyword
// names included.
TEST(ElementIDs, CompiledConstants) {
    namespace elem = KXL::elem;
    // The test above reads the header as text, whereas here the compiler resolves the names:
    // elem::and_ has to carry the ID whose element is "and".
    struct Case {
        int id;
        const char* name;
    } cases[] = {
        {elem::data, "data"}, {elem::error, "error"},   {elem::code, "code"}, {elem::text, "text"},
        {elem::ok, "ok"},     {elem::system, "system"}, {elem::ping, "ping"}, {elem::and_, "and"},
        {elem::or_, "or"},    {elem::offset, "offset"},
    };
    for (const Case& c : cases) EXPECT_EQ(KXL::getStringByElemIdDefault(c.id), c.name) << c.id;
}
