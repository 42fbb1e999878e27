// Web sessions and log-ons.
//
// The session's value paths, its record for the agent's session store (saved,
// restored, the reserved keys winning over agent values of their names), its
// local data files (names that may not become paths refused, modes,
// temporary file and rename, anonymous sessions in memory), the time zone
// rule, the authentication method registry and its configuration entries,
// and KXACall's session calls against the stand-in agent: log-ons with a
// right and a wrong password and any client address, the log-in right, and
// a session saved and restored by its ticket.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <libxml/parser.h>

#include "web/AuthMethod.h"
#include "web/HttpRequest.h"
#include "agent/KXACall.h"
#include "KXAXML/KXAXML.h"
#include "application/KXCPApplication.h"
#include "application/KXCPConfiguration.h"
#include "KXLCache/KXLSharedCache.h"
#include "KXLCore/KXLEnv.h"
#include "KXLCore/KXLEnvConfig.h"
#include "KXLCore/KXLEnvRecords.h"
#include "KXLCore/KXLSID.h"
#include "agent/KXCPSyncAccess.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "agent/Session.h"
#include "utils/TimeZoneName.h"
#include "support/standin_suite.h"
#include "support/test_support.h"
#include "web/auth_entry.h"

namespace {

using test_support::readFile;
using test_support::TempDir;

// The expectation does not stop the test, because a helper that returns a value cannot use ASSERT.
// A bad literal is reported with its text and the caller goes on with whatever the parse left in
// sid.
KXL::KXLSID sidOf(const char* text) {
    KXL::KXLSID sid;
    EXPECT_EQ(sid.fromString(text), 0) << text;
    return sid;
}

// Gives "<missing>" both for an absent key and for a value that cannot be converted, so that a
// stored but empty value, which gives "", can be told apart from no value.
// UnparsablePrivateDocument depends on that difference.
std::string base64Item(const SessionValueMap& values, const std::string& key) {
    std::string text;
    const auto found = values.find(key);
    if (found == values.end() || found->second.any()->getValueBase64(text, 0) != 0)
        return "<missing>";
    return text;
}

// Takes the plain bytes, not base64 text: base64Value("fine") restored under "bl:ok" reads back as
// "fine". Used to build records by hand, without a session that saved them.
KXL::KXLSession::ValueData base64Value(const std::string& text) {
    KXL::KXLSession::ValueData value;
    EXPECT_EQ(value.any()->putValueBase64(text, 0), 0);
    return value;
}

// --- value paths -------------------------------------------------------------------------

TEST(SessionValues, PathsNameOneValue) {
    // The test compares addresses, not texts: two spellings name the same value when getValue
    // returns the same object. The pointers are held across later lookups, so it also needs
    // references that stay valid when more values are made.
    Session s;
    SessionValue* eid = &s.getValue("eid");
    SessionValue* colour = &s.getValue("/bl:colour");
    SessionValue* scratch = &s.getValue("");
    // Blanks around the path and around its segments are dropped, and a bare name means the same
    // as that name below /kxcp, so these three all lead to the "eid" value.
    for (const char* path : {" eid ", "/kxcp/eid", " / kxcp / eid "})
        EXPECT_EQ(&s.getValue(path), eid) << path;
    // For an agent value the first segment is the whole key; what follows it does not select
    // another value.
    EXPECT_EQ(&s.getValue("/bl:colour/rest"), colour);
    EXPECT_NE(colour, eid);
    // Without this text the emptiness check in the loop would hold trivially. Paths that name
    // nothing share one object, so the lookup itself has to clear what the last user left there.
    scratch->setText("left over");
    for (const char* path : {"", "   ", "/", "/kxcp", "/kxcp/"}) {
        SessionValue& value = s.getValue(path);
        EXPECT_EQ(&value, scratch) << path;
        EXPECT_EQ(value.getText(), "") << path << ": the scratch value is emptied";
    }
    // A name that cannot be an XML element gets a value without a node. Writing to it still works
    // and sets its flag, so callers need no special case, but it is not part of the document.
    for (const char* path : {"a/b", "1abc"}) {
        SessionValue& value = s.getValue(path);
        EXPECT_EQ(value.node, nullptr) << path << " is no XML name";
        value.setText("x");
        EXPECT_TRUE(value.modified);
    }
}

TEST(SessionValues, TextXmlAndNumbers) {
    Session s;
    SessionValue& v = s.getValue("v");
    // A value that was not written yet reads as -1 in number form, which callers can tell from a
    // stored 0.
    EXPECT_EQ(v.getInt(), -1);
    EXPECT_EQ(s.getLocale(), "C");
    v.setInt(42);
    EXPECT_EQ(v.getInt(), 42);
    // Holds both a tag and an entity reference: had the setter parsed its argument, the text would
    // come back without the tag and with "&amp;" turned into "&".
    v.setText("<not markup>&amp;");
    EXPECT_EQ(v.getText(), "<not markup>&amp;") << "text is taken literally";
    xmlDocPtr doc = xmlParseDoc(reinterpret_cast<const xmlChar*>("<a><b>1</b><c>2</c></a>"));
    // A document is passed where a node is expected, which libxml2 allows by cast since both
    // structures start with the same fields. The source is freed before the value is read, so
    // setXML must have made its own copy.
    v.setXML(reinterpret_cast<xmlNodePtr>(doc));
    xmlFreeDoc(doc);
    // The text of an XML value is the text of its descendants joined in document order: "1" from b
    // and "2" from c give "12".
    EXPECT_EQ(v.getText(), "12");
    xmlDocPtr copy = v.toDocument();
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(xmlDocGetRootElement(copy)->name), "a");
    xmlFreeDoc(copy);
    v.setXML(nullptr);
    EXPECT_EQ(v.toDocument(), nullptr);
}

// --- the record in the agent's session store ---------------------------------------------

TEST(SessionRecord, SavedAndRestored) {
    Session a;
    // The ID has to be set before save(), since a session without one yields an empty record.
    a.setSessionID("s-1");
    a.setAuthType(3);
    a.setAuthName(KXL::KXLAuthName("admin", "panel"));
    KXL::KXLToken token;
    token.getUserSID() = sidOf("S-1-5-21-1-2-3-4-3-500");
    a.setToken(token);
    a.getValue("eid").setText("2f6c0b1e-6d7a-4c55-9b1e-0a8f5c3d2e11");
    a.getValue("active_tz");  // read, never written
    // Written and then emptied through the chained setter. It must vanish from the record just
    // like active_tz, which was only looked up.
    a.getValue("cleared").setText("x").setText("");
    a.getValue("/bl:colour").setText("red");
    // The setter keeps these five characters literally, but an agent value is read as XML text on
    // restore, so session b sees the single character "&".
    a.getValue("/bl:amp").setText("&amp;");
    a.getValue("/plain").setText("not read back");
    EXPECT_TRUE(a.isModified());

    const SessionValueMap record = a.save();
    std::vector<std::string> keys;
    for (const auto& entry : record) keys.push_back(entry.first);
    // The private values share the one key "kxcp", while agent values get a key each, without the
    // leading slash. The list is in key order, so the comparison also relies on the map iterating
    // in that order.
    EXPECT_EQ(keys, (std::vector<std::string>{"auth-type", "bl:amp", "bl:colour", "kxcp", "login",
                                              "plain", "token"}));
    const std::string kxcp = base64Item(record, "kxcp");
    // rfind with position 0 can match only at the very start, which makes it a prefix test. The
    // declaration must come first for the text to be a well-formed document.
    EXPECT_EQ(kxcp.rfind("<?xml version=\"1.0\" encoding=\"UTF8\"?>", 0), 0u) << kxcp;
    EXPECT_NE(kxcp.find("<eid>2f6c0b1e-6d7a-4c55-9b1e-0a8f5c3d2e11</eid>"), std::string::npos);
    EXPECT_EQ(kxcp.find("active_tz"), std::string::npos) << "empty values are dropped";
    EXPECT_EQ(kxcp.find("cleared"), std::string::npos);

    // A second session with the same ID stands for the next request: whatever it knows below must
    // have come out of the record.
    Session b;
    b.setSessionID("s-1");
    b.restore(record);
    // Filling a session from its record is not a change. If it counted as one, saveSession would
    // send the values back after a mere restore.
    EXPECT_FALSE(b.isModified());
    EXPECT_EQ(b.getAuthType(), 3);
    EXPECT_EQ(b.getAuthName(), KXL::KXLAuthName("admin", "panel"));
    EXPECT_EQ(b.getToken(), token);
    EXPECT_EQ(b.getEID().toString(), "2f6c0b1e-6d7a-4c55-9b1e-0a8f5c3d2e11");
    EXPECT_EQ(b.getValue("/bl:colour").getText(), "red");
    EXPECT_EQ(b.getValue("/bl:amp").getText(), "&") << "references resolve on restore";
    EXPECT_EQ(b.getValue("/plain").getText(), "") << "only bl: values come back";
}

TEST(SessionRecord, ReservedKeysAreTheSessionsOwn) {
    Session s;
    s.setSessionID("s-1");
    s.setAuthType(5);
    s.setAuthName(KXL::KXLAuthName("admin", ""));
    // These are the keys under which save() puts the session's own fields. The write of "forged"
    // goes to a value without a node, so it must not reach the record, whose entries are checked
    // below.
    for (const char* path : {"/login", "/token", "/auth-type"}) {
        SessionValue& value = s.getValue(path);
        EXPECT_EQ(value.node, nullptr) << path << " is refused as an agent value";
        value.setText("forged");
    }
    s.getValue("x").setText("1");
    const SessionValueMap record = s.save();
    // Starts at 0 so that the 5 can only come from the record and not from a failed read.
    int type = 0;
    ASSERT_EQ(record.at("auth-type").any()->getValue(type, 0), 0);
    EXPECT_EQ(type, 5);
    KXL::KXLAuthName name;
    ASSERT_EQ(record.at("login").any()->getObj(name, 0), 0);
    EXPECT_EQ(name.getLoginName(), "admin");

    // Keys a record lacks leave their fields as they were.
    Session t;
    t.setAuthType(9);
    t.setAuthName(KXL::KXLAuthName("kept", ""));
    // The record holds a single agent value and none of the reserved keys. The type 9 and the name
    // "kept" were set beforehand to show that restore does not reset fields it finds no key for.
    t.restore({{"bl:ok", base64Value("fine")}});
    EXPECT_EQ(t.getAuthType(), 9);
    EXPECT_EQ(t.getAuthName().getLoginName(), "kept");
    EXPECT_EQ(t.getValue("/bl:ok").getText(), "fine");
}

TEST(SessionRecord, ModifiedOnlyByPrivateWrites) {
    Session s;
    s.getValue("active_locale");
    s.getValue("/bl:colour").setText("red");
    EXPECT_FALSE(s.isModified()) << "reads and agent values do not count";
    // Without a slash this is the private value /kxcp/login, not the reserved key /login. It is
    // therefore an ordinary value, and writing it marks the session as modified.
    s.getValue("login").setText("admin");
    EXPECT_TRUE(s.isModified());
    EXPECT_TRUE(Session().save().empty()) << "a session without ID has no record";
}

TEST(SessionRecord, UnparsablePrivateDocument) {
    test_support::LogCapture log;
    Session s;
    s.setSessionID("s-1");
    // Neither element is closed, so the parse fails. The session has to stay usable: later lookups
    // still return a value, only without a node behind it.
    s.restore({{"kxcp", base64Value("<kxcp><eid>")}});
    EXPECT_NE(log.text().find("xmlParseMemory has failed."), std::string::npos);
    SessionValue& eid = s.getValue("eid");
    EXPECT_EQ(eid.node, nullptr);
    eid.setText("e");
    // An empty string and not "<missing>": the "kxcp" key is still saved, with nothing in it, and
    // the "e" written above is not part of it.
    EXPECT_EQ(base64Item(s.save(), "kxcp"), "");
}

// --- local data files --------------------------------------------------------------------

// Points the configuration's "local-data" at a fresh directory, with umask 0
// so that the modes the session asks for are the modes on disk.
class LocalDataTest : public ::testing::Test {
protected:
    // The current configuration is kept before useDirectory replaces it, as TearDown needs it. If
    // the first check fails, the rest is skipped but TearDown still runs; it then finds a null
    // m_saved and the default m_umask.
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        m_saved = KXCPApplicationPrototype::instance()->configuration();
        useDirectory(dir.path());
        m_umask = ::umask(0);
    }
    // Makes path the configuration's "local-data".
    static void useDirectory(const std::string& path) {
        // Goes through the real parser, so the document carries the other settings next to
        // "local-data". The path is inserted without escaping and must not contain markup
        // characters. A failed ASSERT here leaves this function only, not the test that called it.
        KXAXML message;
        const std::string text =
            "<qorhb><director><service-name>qorhbd</service-name><listener><socket>/tmp/q.sock"
            "</socket></listener></director><connection><local><socket>/tmp/a.sock</socket>"
            "</local></connection><paths><local-data>" +
            path + "</local-data></paths></qorhb>";
        ASSERT_EQ(message.parse(text.c_str()), 0);
        KXCPConfiguration config;
        ASSERT_EQ(KXCPConfiguration::parse(message, config), 0);
        KXCPApplicationPrototype::instance()->applyConfiguration(config);
    }
    void TearDown() override {
        ::umask(m_umask);
        // A null m_saved means that there was no configuration before the test, so a default one
        // takes the place of the test's, whose directory is about to go.
        KXCPApplicationPrototype::instance()->applyConfiguration(m_saved ? *m_saved
                                                                         : KXCPConfiguration());
    }

    // Spells out the layout on disk: the configured directory, one folder per session ID, a
    // "local-data" folder in it and one file per name.
    std::string file(const std::string& session, const std::string& name) const {
        return dir.path() + "/" + session + "/local-data/" + name;
    }
    // Every path below the directory, relative.
    std::vector<std::string> tree() const {
        std::vector<std::string> paths;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
            paths.push_back(std::filesystem::relative(entry.path(), dir.path()).string());
        // The order in which a directory is walked is unspecified; sorting lets the tests compare
        // with a fixed list.
        std::sort(paths.begin(), paths.end());
        return paths;
    }
    // The mask drops the file type bits, so a regular file with st_mode 0100600 gives 0600. A path
    // that cannot be examined gives 0, which none of the expected modes equals.
    static unsigned mode(const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    // A member of the fixture and so destroyed after the test body: sessions that write their
    // files when they end still find the directory.
    TempDir dir{"qorhb-local"};

private:
    boost::shared_ptr<KXCPConfiguration> m_saved;
    // The value TearDown puts back if SetUp stopped before it had read the real mask.
    mode_t m_umask = 022;
};

TEST_F(LocalDataTest, WrittenAtTheEndReadOnFirstUse) {
    {
        // The inner scope matters: setLocalDataText only changes the value in memory, and the file
        // appears when the session is destroyed at the closing brace.
        Session s;
        s.setSessionID("s-1");
        s.setLocalDataText("colour", "red");
    }
    const std::string path = file("s-1", "colour");
    EXPECT_EQ(readFile(path), "<?xml version=\"1.0\"?>\n<Brightloom>red</Brightloom>\n");
    // With umask 0 these are exactly the modes the session asked for: the file for its owner
    // alone, the folders for owner and group.
    EXPECT_EQ(mode(path), 0600u);
    EXPECT_EQ(mode(dir.path() + "/s-1"), 0770u);
    EXPECT_EQ(mode(dir.path() + "/s-1/local-data"), 0770u);

    // Written by hand with another root element, to show that the reader takes the text below the
    // root, whatever the root is called.
    std::ofstream(file("s-1", "xml")) << "<a>1</a>";
    Session s;
    s.setSessionID("s-1");
    EXPECT_EQ(s.getLocalData("colour").getText(), "red");
    EXPECT_EQ(s.getLocalData("xml").getText(), "1");
    EXPECT_EQ(s.getLocalData("missing").getText(), "");
    // Looking up a name that has no file must not mark the value as modified; otherwise the end of
    // the session would create an empty file for it.
    EXPECT_FALSE(s.getLocalData("missing").modified);
}

TEST_F(LocalDataTest, ReplacedThroughATemporaryFile) {
    std::filesystem::create_directories(dir.path() + "/s-1/local-data");
    const std::string path = file("s-1", "v");
    // Made under umask 0, so the old file is open to more than its owner. The 0600 expected at the
    // end therefore has to come from the new file and is not inherited.
    std::ofstream(path) << "<a>old</a>";
    // A second name for the old file: it keeps the old bytes only when the
    // file is replaced, not rewritten in place.
    std::filesystem::create_hard_link(path, dir.file("old"));
    {
        Session s;
        s.setSessionID("s-1");
        s.setLocalDataText("v", "new");
        s.restore({});  // a restore writes and forgets the local values
        // The file already holds "new" while the session is alive, so it was the restore that
        // wrote it. The next write starts again from a forgotten value and reaches the disk at the
        // end of the scope.
        EXPECT_NE(readFile(path).find("new"), std::string::npos);
        s.setLocalDataText("v", "newer");
    }
    // Both names first led to the same inode. A rename gives "v" a new inode and leaves "old" on
    // the first one; writing in place would have changed the text under both names.
    EXPECT_EQ(readFile(dir.file("old")), "<a>old</a>") << "renamed over, not rewritten in place";
    EXPECT_NE(readFile(path).find("newer"), std::string::npos);
    EXPECT_EQ(mode(path), 0600u);
    EXPECT_EQ(tree(),
              (std::vector<std::string>{"old", "s-1", "s-1/local-data", "s-1/local-data/v"}))
        << "no temporary file is left";
}

TEST_F(LocalDataTest, NamesThatMayNotBecomePathsAreRefused) {
    test_support::LogCapture log;
    // Parent and current directory, both kinds of separator, a blank and the empty name. Each is
    // tried in a session of its own, so that its end gives it the chance to write.
    for (const char* name : {"..", ".", "../x", "a/b", "a\\b", "x y", ""}) {
        Session s;
        s.setSessionID("s-1");
        s.setLocalDataText(name, "v");
        // A refused name still works within the session: the value stays in memory and reads back
        // as "v". The empty name is the exception and reads as empty.
        EXPECT_EQ(s.getLocalData(name).getText(), std::string(*name ? "v" : "")) << name;
    }
    // The session ID becomes a folder name, so it falls under the same rule. The data name "v" is
    // fine here, which leaves the ID as the reason that nothing is written.
    for (const char* id : {"..", ".", "../s", "s/1", "s 1"}) {
        Session s;
        s.setSessionID(id);
        s.setLocalDataText("v", "v");
    }
    EXPECT_TRUE(tree().empty()) << "nothing may be written for a refused name";
    EXPECT_NE(log.text().find("Refused local data name '../x'"), std::string::npos);

    // The opposite case: dot, colon, dash and underscore are allowed in both names. This session
    // writes its file when the test ends, so it has to come after the check that the tree is
    // empty.
    Session ok;
    ok.setSessionID("s-1.a:b_c");
    ok.setLocalDataText("n.a:m-e_1", "v");
    EXPECT_EQ(ok.getLocalData("n.a:m-e_1").getText(), "v");
}

// The session's folder is named by its ticket: a folder that cannot be made
// is reported with the ticket masked.
TEST_F(LocalDataTest, AFolderThatCannotBeMadeIsReportedWithTheTicketMasked) {
    const std::string ticket = "T-4f2a91c0e7";
    // A plain file under the ticket's name makes it impossible to create a folder below it. This
    // way the failure does not depend on permissions, which would not stop a test run as root.
    std::ofstream(dir.file(ticket)) << "a file where the folder belongs";
    test_support::LogCapture log;
    {
        Session s;
        s.setSessionID(ticket);
        s.setLocalDataText("colour", "red");
    }
    // The expected text is built with mask_ticket, so the test does not fix what a masked ticket
    // looks like. The check below then makes sure that the full ticket appears nowhere else in the
    // log.
    EXPECT_NE(log.text().find("KXL::mkDeepDir(" + dir.path() + "/" + mask_ticket(ticket) +
                              "/local-data) has failed."),
              std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find(ticket), std::string::npos) << log.text();
}

TEST_F(LocalDataTest, AnonymousSessionsKeepThemInMemory) {
    {
        // Without a session ID there is no folder name, so the values live in the object alone. A
        // restore drops them for good, while a session with an ID would write them out first.
        Session s;
        s.setLocalDataText("colour", "red");
        EXPECT_EQ(s.getLocalData("colour").getText(), "red");
        s.restore({});
        EXPECT_EQ(s.getLocalData("colour").getText(), "") << "a restore forgets them";
    }
    EXPECT_TRUE(tree().empty());
}

TEST_F(LocalDataTest, MendedADirectoryOthersCanListIsRefused) {
    // Its folders are named by session IDs, which are tickets.
    std::filesystem::create_directories(dir.path() + "/s-1/local-data");
    std::ofstream(file("s-1", "kept")) << "<a>1</a>";
    // These modes give others read or write permission: 0755 & 06 is 4, 0702 & 06 is 2 and 0777 &
    // 06 is 6. The accepted 0751 further down gives 0, as passing through does not reveal the
    // names.
    for (const mode_t open : {0755, 0702, 0777}) {
        ASSERT_EQ(::chmod(dir.path().c_str(), open), 0);
        test_support::LogCapture log;
        {
            // The scope ends before the file is looked for, because the write would happen at the
            // session's end. Reading and writing are refused alike, and the caller sees an empty
            // value instead of an error.
            Session s;
            s.setSessionID("s-1");
            EXPECT_EQ(s.getLocalData("kept").getText(), "") << "not read";
            s.setLocalDataText("colour", "red");
        }
        EXPECT_FALSE(std::filesystem::exists(file("s-1", "colour"))) << "not written";
        char mode[8];
        // The message shows four octal digits with a leading zero, such as "0755", so the expected
        // text is formatted the same way.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(open));
        EXPECT_NE(log.text().find("local data directory '" + dir.path() +
                                  "' is open to other users (mode " + mode + ")"),
                  std::string::npos)
            << log.text();
    }
    // Owner and group alone (and others passing through): used again.
    for (const mode_t closed : {0700, 0770, 0751}) {
        ASSERT_EQ(::chmod(dir.path().c_str(), closed), 0);
        // A new session for each mode shows that the refusal is decided from the directory's
        // present mode and is not remembered.
        Session s;
        s.setSessionID("s-1");
        EXPECT_EQ(s.getLocalData("kept").getText(), "1") << std::oct << closed;
    }
}

TEST_F(LocalDataTest, AMissingDirectoryIsMadeWithoutAccessForOthers) {
    // umask 0 (the fixture's): the mode asked for is the mode on disk
    const std::string root = dir.path() + "/made/local";
    // Replaces the directory set by SetUp, before a session is made. Both "made" and "local" are
    // missing, so the path has to be created over several levels.
    useDirectory(root);
    {
        Session s;
        s.setSessionID("s-1");
        s.setLocalDataText("colour", "red");
    }
    EXPECT_EQ(mode(root), 0770u);
    EXPECT_EQ(mode(root + "/s-1"), 0770u);
    EXPECT_NE(readFile(root + "/s-1/local-data/colour").find("red"), std::string::npos);
}

// --- time zones --------------------------------------------------------------------------

TEST(TimeZoneName, Rules) {
    // The rule takes the zone directory as an argument, so a small tree of its own makes the
    // result independent of the zones installed on the machine.
    TempDir zoneinfo("qorhb-zoneinfo");
    std::filesystem::create_directories(zoneinfo.path() + "/Area");
    std::filesystem::create_directories(zoneinfo.path() + "/Etc");
    std::ofstream(zoneinfo.file("Area/City")) << "TZif";
    std::ofstream(zoneinfo.file("Etc/GMT+5")) << "TZif";
    std::ofstream(zoneinfo.file("UTC")) << "TZif";
    // Two ways to be valid: a name that leads to a file in the tree, or GMT with a sign, two-digit
    // hours up to 24 and minutes below 60. "GMT+02:00" has no file here and passes by its form,
    // and "Area" fails because it is a directory. "Area/../UTC" would lead to an existing file and
    // is refused all the same.
    const struct {
        const char* zone;
        bool valid;
    } cases[] = {
        {"Area/City", true},
        {"UTC", true},
        {"Etc/GMT+5", true},
        {"GMT+02:00", true},
        {"GMT-11:30", true},
        {"GMT+24:00", true},
        {"GMT+2", false},
        {"GMT+25:00", false},
        {"GMT+02:60", false},
        {"GMT 02:00", false},
        {"Area", false},
        {"Area/Nowhere", false},
        {"", false},
        {"/Area/City", false},
        {"Area/City/", false},
        {"Area//City", false},
        {"../Area/City", false},
        {"Area/../UTC", false},
        {"Area/./City", false},
        {"Area\\City", false},
        {"UTC;rm", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_timezone_name(c.zone, zoneinfo.path()), c.valid) << c.zone;
    // The length of 5 keeps the zero byte and the "x" in the string. Code that went on with
    // c_str() would see just "UTC", which exists, so the zero byte itself has to be refused.
    EXPECT_FALSE(is_valid_timezone_name(std::string("UTC\0x", 5), zoneinfo.path()));
}

TEST(TimeZoneName, SessionSetsOnlyValidZones) {
    const char* old = std::getenv("TZ");
    // Copied at once, since the pointer from getenv may become invalid when the variable is
    // changed. The optional keeps an unset TZ apart from an empty one.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    Session s;
    s.getValue("active_tz").setText("GMT+02:00");
    s.restoreTimezone();
    ASSERT_NE(std::getenv("TZ"), nullptr);
    EXPECT_STREQ(std::getenv("TZ"), "GMT+02:00");
    // Set while TZ still holds the zone from above, so the test shows that a refused zone also
    // clears the earlier one and does not leave it in force.
    s.getValue("active_tz").setText("../../../etc/passwd");
    s.restoreTimezone();
    EXPECT_EQ(std::getenv("TZ"), nullptr) << "a refused zone leaves the default zone";
    // If TZ was unset at the start there is nothing to put back, as the refused zone has just
    // unset it.
    if (saved)
        ::setenv("TZ", saved->c_str(), 1);
}

// --- authentication method registry ------------------------------------------------------

class TestCreator : public KXCPAuthMethodCreatorPrototype {
public:
    using KXCPAuthMethodCreatorPrototype::KXCPAuthMethodCreatorPrototype;
    // Makes no method but counts the calls, so a test can see that the registry reached this
    // creator although the result is null. The counter is mutable because create is const.
    boost::shared_ptr<KXCPAuthMethod> create(const AuthMethodConfig*) const override {
        ++made;
        return boost::shared_ptr<KXCPAuthMethod>();
    }
    mutable int made = 0;
};

// Test-only methods under ids and names no real method uses.
const int kTestID = 9001;
const char kTestName[] = "unit-test-method";

// The registry is one object for the whole process and refuses an ID it already knows. The static
// runs add once, on the first call, and later callers check its kept result, so the tests can use
// this in whatever order they run.
AuthMethodRegistry& registryWithTestMethod() {
    AuthMethodRegistry& registry = AuthMethodRegistry::instance();
    static const int added =
        registry.add(KXCPAuthMethodCreatorSP(new TestCreator(kTestID, kTestName, 1)));
    EXPECT_EQ(added, 1);
    return registry;
}

TEST(AuthMethodRegistry, NamesAndIDs) {
    AuthMethodRegistry& registry = registryWithTestMethod();
    // The null creator stands for "no method": it is found by its ID as well as by the empty name
    // and counts as both an HB and a DM method.
    const KXCPAuthMethodCreatorSP null = registry.findByID(NullCreator::kID);
    ASSERT_TRUE(null);
    EXPECT_EQ(registry.creators().front(), null) << "the null creator is the first";
    EXPECT_EQ(null->getName(), "");
    EXPECT_TRUE(null->isHBMethod() && null->isDMMethod());
    EXPECT_EQ(registry.findByName(""), null);

    const KXCPAuthMethodCreatorSP test = registry.findByName(kTestName);
    ASSERT_TRUE(test);
    EXPECT_EQ(test->getID(), kTestID);
    // The creator was made with 1 as its last argument, which has to show as an HB method and not
    // as a DM method.
    EXPECT_TRUE(test->isHBMethod());
    EXPECT_FALSE(test->isDMMethod());
    EXPECT_EQ(registry.findByID(kTestID), test);
    EXPECT_FALSE(registry.findByName("no-such-method"));
    EXPECT_FALSE(registry.findByID(-77));

    // add returns 1 for a creator it took and 0 for one it refused. A null pointer is refused too,
    // and a refusal leaves neither a new name nor a changed entry behind.
    EXPECT_EQ(registry.add(KXCPAuthMethodCreatorSP()), 0);
    EXPECT_EQ(registry.add(KXCPAuthMethodCreatorSP(new TestCreator(kTestID, "other-name", 3))), 0)
        << "a known id is refused";
    EXPECT_FALSE(registry.findByName("other-name"));
    EXPECT_EQ(registry.findByID(kTestID)->getName(), kTestName);

    // A known name under a new id takes the name over; the first stays
    // reachable by its id.
    const KXCPAuthMethodCreatorSP taker(new TestCreator(kTestID + 1, "unit-test-shared", 2));
    ASSERT_EQ(
        registry.add(KXCPAuthMethodCreatorSP(new TestCreator(kTestID + 2, "unit-test-shared", 1))),
        1);
    ASSERT_EQ(registry.add(taker), 1);
    EXPECT_EQ(registry.findByName("unit-test-shared"), taker);
    EXPECT_EQ(registry.findByID(kTestID + 2)->getName(), "unit-test-shared");
    EXPECT_FALSE(registry.create(nullptr));
}

TEST(AuthMethodConfig, Entries) {
    // The method must be registered before an entry is read, because a type name the registry does
    // not know is refused.
    registryWithTestMethod();
    test_support::LogCapture log;
    // The first entry shows that the type is matched without regard to case and then reported in
    // the registered spelling. An empty type is valid and names the null method; a missing type
    // element is an error.
    const struct {
        const char* entry;
        int result;
        const char* type;
    } cases[] = {
        {"<auth><type>Unit-Test-METHOD</type></auth>", 0, kTestName},
        {"<auth><type/></auth>", 0, ""},
        {"<auth><type>unit-test-method</type><disabled/></auth>", -1, ""},
        {"<auth><user>admin</user></auth>", -1, ""},
        {"<auth><type>no-such-method</type></auth>", -1, ""},
    };
    for (const auto& c : cases) {
        AuthMethodConfig config;
        EXPECT_EQ(test_support::read_auth_entry(c.entry, config), c.result) << c.entry;
        if (c.result == 0) {
            EXPECT_EQ(config.getType(), c.type) << c.entry;
            EXPECT_NE(config.getNode(), nullptr);
        }
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("Invalid auth type name 'no-such-method'."), std::string::npos) << text;
    EXPECT_EQ(text.find("Invalid auth type name 'unit-test-method'"), std::string::npos)
        << "a disabled entry is refused without a record";

    AuthMethodConfig config;
    ASSERT_EQ(test_support::read_auth_entry(
                  "<auth><type>unit-test-method</type><user>admin</user><user/>"
                  "<user>admin</user><roles><role>ops</role><role>dev</role></roles></auth>",
                  config),
              0);
    // Users are kept as a list with order, duplicates and the empty name, while roles form a set,
    // so "ops" and "dev" come back sorted.
    EXPECT_EQ(config.getUsers(), (std::list<std::string>{"admin", "", "admin"}));
    EXPECT_EQ(config.getRoles(), (std::set<std::string>{"dev", "ops"}));
    // A configuration can be filled once. The failed second attempt must leave the first content
    // alone, since the copy and the user checks below still rely on it.
    EXPECT_EQ(test_support::read_auth_entry("<auth><type>unit-test-method</type></auth>", config),
              -1)
        << "a second init is refused";
    EXPECT_EQ(config.init(nullptr), -1);

    const AuthMethodConfig copy(config);
    EXPECT_EQ(copy.getType(), kTestName);
    ASSERT_NE(copy.getNode(), nullptr);
    EXPECT_NE(copy.getNode(), config.getNode()) << "the copy has its own node";
    EXPECT_EQ(copy.getUsers(), config.getUsers());

    AuthMethodConfig anyone;
    ASSERT_EQ(test_support::read_auth_entry("<auth><type>unit-test-method</type></auth>", anyone),
              0);
    // With no users listed the second argument decides: if it is empty everybody is allowed,
    // otherwise only the user of that name.
    EXPECT_TRUE(anyone.allowsUser("whoever", ""));
    EXPECT_TRUE(anyone.allowsUser("admin", "admin"));
    EXPECT_FALSE(anyone.allowsUser("other", "admin"));
    EXPECT_TRUE(config.allowsUser("admin", ""));
    EXPECT_FALSE(config.allowsUser("Admin", "")) << "case-sensitive";
    // Once users are listed, the list decides: "" is allowed because of the empty user element,
    // although the second argument is "x".
    EXPECT_TRUE(config.allowsUser("", "x")) << "the empty user was listed";
}

TEST(AuthMethodConfig, CreateThroughTheRegistry) {
    AuthMethodRegistry& registry = registryWithTestMethod();
    // The raw pointer stays valid after the temporary shared pointer is gone, because the registry
    // keeps its own reference to the creator.
    auto* creator = dynamic_cast<TestCreator*>(registry.findByID(kTestID).get());
    ASSERT_NE(creator, nullptr);
    AuthMethodConfig config;
    ASSERT_EQ(test_support::read_auth_entry("<auth><type>unit-test-method</type></auth>", config),
              0);
    // The creator lives as long as the process and other tests may have used it, so the test
    // checks the difference and not a fixed count.
    const int before = creator->made;
    registry.create(&config);
    EXPECT_EQ(creator->made, before + 1);
    AuthMethodConfig none;
    ASSERT_EQ(test_support::read_auth_entry("<auth><type></type></auth>", none), 0);
    EXPECT_FALSE(registry.create(&none)) << "the null creator makes nothing";
}

// --- KXACall against the stand-in agent --------------------------------------------------

const char kScenario[] = R"({
  "agent": {"login": "never"},
  "users": [
    {"name": "admin", "password": "secret", "sids": ["S-1-5-21-1-2-3-4-3-500"],
     "groups": ["administrators"]},
    {"name": "guest", "password": "guest", "sids": ["S-1-5-21-1-2-3-4-3-600"]}
  ],
  "groups": [{"name": "administrators", "sid": "S-1-5-32-10"}],
  "rights": [
    {"sid": "S-1-5-32-10", "scope": "8c3e7755-d5d1-2b4f-ba73-e73f13c140d6",
     "names": ["Log in to RL Hubward"], "operations": []},
    {"sid": "S-1-5-21-1-2-3-4-3-600", "scope": "00000000-0000-0000-0000-0000000000b2",
     "names": ["Log in to RL Hubward"], "operations": []}
  ],
  "environments": [
    {"eid": "2f6c0b1e-6d7a-4c55-9b1e-0a8f5c3d2e11", "name": "ct101", "type": "container",
     "status": {"state": 6, "transition": 0}}
  ],
  "sso": {
    "providers": [{"eid": "2f6c0b1e-6d7a-4c55-9b1e-0a8f5c3d2e11", "provider_id": "idp",
                   "enabled": true, "sp_entity_id": "https://localhost/sp"}],
    "tickets": [{"eid": "2f6c0b1e-6d7a-4c55-9b1e-0a8f5c3d2e11",
                 "response": "<Response>admin</Response>", "user": "admin",
                 "single_use": true}]
  }
})";

// The class passes itself to its base, which lets StandInSuite get at the static scenario() of the
// suite and start the agent with it.
class KXACallSessionTest : public standin::StandInSuite<KXACallSessionTest> {
public:
    static std::string scenario() { return kScenario; }

protected:
    void SetUp() override {
        StandInSuite::SetUp();
        // A skip or fatal failure in the base's SetUp only ends that function, so it has to be
        // asked for here. Without the check, the call object would be built on a link that may not
        // be there.
        if (IsSkipped() || HasFatalFailure())
            return;
        call.reset(new KXACall(link.access));
    }

    // Logs admin on; the session ID, or "" on failure.
    std::string logOn(const std::string& address, KXL::KXLToken* token) {
        std::string id;
        // Failure is reported here with the address, and the empty string lets the caller stop
        // with an ASSERT of its own instead of going on with a useless ID.
        const int rc = call->login(KXL::KXLAuthName("admin", ""), "secret", address, &id, token);
        EXPECT_EQ(rc, 0) << address;
        return rc == 0 ? id : std::string();
    }

    // The client address the agent recorded for a session.
    static std::string clientOf(const std::string& id) { return agentSession(id, "client"); }

    std::unique_ptr<KXACall> call;
};

TEST(KXACallAddress, IPv4Number) {
    // The first part of the address is the highest byte: 192, 168, 1 and 2 are C0, A8, 01 and 02,
    // which gives 0xC0A80102.
    EXPECT_EQ(KXACall::ipv4Number("192.168.1.2"), 0xC0A80102u);
    EXPECT_EQ(KXACall::ipv4Number("127.0.0.1"), 0x7F000001u);
    // Zero means "not an IPv4 address". The parse is strict: an address with three parts, a
    // trailing blank, a part above 255 or a mapped IPv6 form does not count.
    for (const char* other :
         {"", "::1", "fe80::1", "::ffff:10.0.0.1", "1.2.3", "localhost", "1.2.3.4 ", "256.1.1.1"})
        EXPECT_EQ(KXACall::ipv4Number(other), 0u) << other;
}

TEST_F(KXACallSessionTest, LogOnWithRightAndWrongPassword) {
    KXL::KXLToken token;
    const std::string id = logOn("192.168.1.2", &token);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(token.getUserSID(), sidOf("S-1-5-21-1-2-3-4-3-500"));
    EXPECT_EQ(clientOf(id), "192.168.1.2");

    // Filled in beforehand so that the checks can tell an untouched output from one that was
    // cleared. A failed log-on must not write the ID, whether the password or the user is wrong.
    std::string untouched = "untouched";
    KXL::KXLToken none;
    EXPECT_NE(call->login(KXL::KXLAuthName("admin", ""), "wrong", "192.168.1.2", &untouched, &none),
              0);
    EXPECT_EQ(untouched, "untouched");
    EXPECT_NE(call->login(KXL::KXLAuthName("nobody", ""), "secret", "", &untouched, &none), 0);
    EXPECT_EQ(untouched, "untouched");

    // The same log-on through the overload that takes the values in one structure; the recorded
    // address shows that m_clientAddress is passed on too.
    LoginCredentials credentials;
    credentials.m_authName = KXL::KXLAuthName("guest", "");
    credentials.m_password = "guest";
    credentials.m_clientAddress = "10.0.0.7";
    std::string guest;
    ASSERT_EQ(call->login(credentials, &guest, &token), 0);
    EXPECT_EQ(clientOf(guest), "10.0.0.7");
}

TEST_F(KXACallSessionTest, OtherAddressesAreZeroAndNeverFailTheLogOn) {
    for (const char* address : {"::1", "2001:db8::7", ""}) {
        KXL::KXLToken token;
        const std::string id = logOn(address, &token);
        ASSERT_FALSE(id.empty()) << address;
        EXPECT_EQ(clientOf(id), "0.0.0.0") << address;
    }
}

TEST_F(KXACallSessionTest, LoginRightAndAuthName) {
    KXL::KXLToken admin;
    ASSERT_FALSE(logOn("127.0.0.1", &admin).empty());
    // In the scenario admin has no right under the user's own SID. It belongs to the SID of the
    // group administrators, so the check has to take the token's groups into account.
    EXPECT_EQ(call->checkLoginAccess(admin), 0);

    // guest holds the right, but not on the global scope.
    KXL::KXLToken guest;
    std::string id;
    // The log-on itself succeeds: holding the log-in right is a separate question, which
    // checkLoginAccess answers, here with -5.
    ASSERT_EQ(call->login(KXL::KXLAuthName("guest", ""), "guest", "", &id, &guest), 0);
    EXPECT_EQ(call->checkLoginAccess(guest), -5);

    KXL::KXLAuthName name;
    ASSERT_EQ(call->getAuthName(&name, sidOf("S-1-5-21-1-2-3-4-3-500")), 0);
    EXPECT_EQ(name.getLoginName(), "admin");
    EXPECT_NE(call->getAuthName(&name, sidOf("S-1-5-21-9-9-9")), 0);
}

TEST_F(KXACallSessionTest, SessionSavedAndRestoredByTicket) {
    KXL::KXLToken token;
    const std::string id = logOn("127.0.0.1", &token);
    ASSERT_FALSE(id.empty());
    {
        Session s;
        s.setSessionID(id);
        s.setAuthType(3);
        s.setAuthName(KXL::KXLAuthName("admin", ""));
        s.setToken(token);
        s.getValue("session_unique_key").setText("/wnd,42");
        s.getValue("/bl:colour").setText("red");
        // Goes to a value without a node and must not get into the record; the restored session
        // below still has the login name "admin".
        s.getValue("/login").setText("forged");
        ASSERT_EQ(call->saveSession(&s), 0);
    }
    Session r;
    r.setSessionID(id);
    // 0 means restored. The fields checked next can only come from the agent, because r was given
    // nothing but the ID.
    ASSERT_EQ(call->restoreSession(r), 0);
    EXPECT_EQ(r.getAuthType(), 3);
    EXPECT_EQ(r.getAuthName().getLoginName(), "admin");
    EXPECT_EQ(r.getToken(), token);
    EXPECT_EQ(r.getValue("session_unique_key").getText(), "/wnd,42");
    EXPECT_EQ(r.getValue("/bl:colour").getText(), "red");

    // Unmodified: no call (an armed refusal stays unused).
    ASSERT_TRUE(refuseNext("sessionm", "set_values", 500));
    // If the session were sent, this would return the armed 500 and use it up. The refusal then
    // meets the next save, which does make the call because a private value was written.
    EXPECT_EQ(call->saveSession(&r), 0);
    r.getValue("x").setText("1");
    EXPECT_EQ(call->saveSession(&r), 500) << "the agent's result is passed on";
    // No session and a session without an ID both give -1, even though the anonymous one is
    // modified and would have something to save.
    EXPECT_EQ(call->saveSession(nullptr), -1);
    Session anonymous;
    anonymous.getValue("x").setText("1");
    EXPECT_EQ(call->saveSession(&anonymous), -1);

    std::string copy;
    KXL::KXLToken copyToken;
    // The copy is a session of its own with its own ID and starts with the values stored so far.
    // It is made before the logout below, which ends the original.
    ASSERT_EQ(call->duplicateSession(id, &copy, &copyToken), 0);
    Session d;
    d.setSessionID(copy);
    ASSERT_EQ(call->restoreSession(d), 0);
    EXPECT_EQ(d.getValue("session_unique_key").getText(), "/wnd,42");

    ASSERT_EQ(call->logout(id), 0);
    Session gone;
    gone.setSessionID(id);
    // Set to a value the record did not hold, to show that a failed restore leaves the object's
    // fields alone.
    gone.setAuthType(7);
    EXPECT_EQ(call->restoreSession(gone), 1) << "logged out";
    EXPECT_EQ(gone.getAuthType(), 7) << "untouched";
}

TEST_F(KXACallSessionTest, RestoreResults) {
    // restoreSession has three kinds of results: 0 for restored, 1 for a session that is not there
    // and -1 for other failures. A caller can thus tell a user who must log on again from an agent
    // in trouble.
    Session s;
    s.setSessionID("s-nobody-has-this");
    EXPECT_EQ(call->restoreSession(s), 1);
    Session empty;
    EXPECT_EQ(call->restoreSession(empty), 1) << "no session ID: 414";
    KXL::KXLToken token;
    const std::string id = logOn("", &token);
    Session t;
    t.setSessionID(id);
    // An armed refusal serves one call. The 500 becomes -1, the 2702 is treated as a missing
    // session and becomes 1, and the last call is answered normally, which shows that the session
    // was there all along.
    ASSERT_TRUE(refuseNext("sessionm", "get_values", 500));
    EXPECT_EQ(call->restoreSession(t), -1);
    ASSERT_TRUE(refuseNext("sessionm", "get_values", 2702));
    EXPECT_EQ(call->restoreSession(t), 1);
    EXPECT_EQ(call->restoreSession(t), 0);
}

TEST_F(KXACallSessionTest, ContainerAdministrator) {
    KXL::KXLEID container;
    ASSERT_EQ(container.fromString("2f6c0b1e-6d7a-4c55-9b1e-0a8f5c3d2e11"), 0);
    std::string id;
    KXL::KXLToken token;
    // This form needs no user session; it names the container alone, and an ID the agent does not
    // know is refused.
    ASSERT_EQ(call->containerAdminLogin(container, &id, &token), 0);
    EXPECT_FALSE(id.empty());
    KXL::KXLEID unknown;
    ASSERT_EQ(unknown.fromString("0badf00d-0000-4000-8000-000000000001"), 0);
    std::string none;
    EXPECT_NE(call->containerAdminLogin(unknown, &none, &token), 0);

    // Asked in the name of a user's agent session: only while it lives.
    KXL::KXLToken user;
    const std::string asking = logOn("", &user);
    ASSERT_FALSE(asking.empty());
    std::string admin;
    ASSERT_EQ(call->containerAdminLogin(container, asking, &admin, &token), 0);
    // The agent notes that this session was made on behalf of another one, which distinguishes it
    // from an ordinary log-on.
    EXPECT_EQ(agentSession(admin, "kind"), "login_as");
    ASSERT_EQ(call->logout(asking), 0);
    std::string refused = "untouched";
    // The same request that worked a moment ago fails once the asking session is logged out, and
    // the output keeps its old text.
    EXPECT_NE(call->containerAdminLogin(container, asking, &refused, &token), 0);
    EXPECT_EQ(refused, "untouched");
}

TEST_F(KXACallSessionTest, SingleSignOn) {
    KXL::KXLEID container;
    ASSERT_EQ(container.fromString("2f6c0b1e-6d7a-4c55-9b1e-0a8f5c3d2e11"), 0);
    KXL::KXLSSOServiceProviderConfig config;
    // The three fields checked next are those of the provider entry in the scenario, which belongs
    // to this container.
    ASSERT_EQ(call->getSSOServiceProviderConfig(container, &config), 0);
    EXPECT_EQ(config.providerID, "idp");
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ(config.serviceProviderEntityID, "https://localhost/sp");

    std::string id;
    KXL::KXLToken token;
    ASSERT_EQ(call->ssoLogin(container, "<Response>admin</Response>", "https://localhost/sp", &id,
                             &token),
              0);
    // The caller names no user: the response is matched with a ticket of the scenario, whose user
    // is admin, and the token carries that user's SID.
    EXPECT_EQ(token.getUserSID(), sidOf("S-1-5-21-1-2-3-4-3-500"));
    std::string again = "untouched";
    EXPECT_NE(call->ssoLogin(container, "<Response>admin</Response>", "https://localhost/sp",
                             &again, &token),
              0)
        << "the ticket was for one use";
    EXPECT_EQ(again, "untouched");
}

TEST_F(KXACallSessionTest, EnvironmentStatusWithoutTheSharedCache) {
    // Both start with a text, so the checks show that they are cleared even when the call fails
    // with -1.
    std::string state = "x", transition = "y";
    EXPECT_EQ(call->getEnvStatus(KXL::KXLEID(), state, transition), -1);
    EXPECT_EQ(state, "");
    EXPECT_EQ(transition, "");
}

TEST_F(KXACallSessionTest, AdministratorRealm) {
    // Starts at 0, which is not a result, so the 1 must have been written by the call. An empty
    // realm and the invalid ID are both refused although the password is right.
    int kind = 0;
    EXPECT_EQ(call->authenticateAdmin(KXL::KXLAuthName("admin", ""), "secret", &kind), -1);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(call->authenticateAdmin(
                  KXL::KXLAuthName("admin", KXL::KXLEID::EID_INVALID.toString()), "secret", &kind),
              -1);
    EXPECT_EQ(kind, 1);
}

// --- the panel administrator's log-on and environment states -----------------------------

constexpr const char* kAdminRealm = "2f6c0b1e-6d7a-4c55-9b1e-0a8f5c3d2e11";

// Like sidOf, reports a bad literal without stopping the test.
KXL::KXLEID eid_of(const char* text) {
    KXL::KXLEID eid;
    EXPECT_EQ(eid.fromString(text), 0) << text;
    return eid;
}

// A member of the container (its members' SID), one that is also the
// administrator the server group's vocabulary names, and a user of the
// container without the members' SID.
class KXACallAdminTest : public standin::StandInSuite<KXACallAdminTest> {
public:
    static std::string scenario() {
        // The members' SID is derived from the container's ID, so it is computed here and put into
        // the text instead of being written out. "panel" and "member" get it next to their own
        // SID; "outsider" has only its own.
        const std::string members =
            KXL::KXLLocalSID(0, KXL::KXLLocalSID::PrincipalMembers, eid_of(kAdminRealm))
                .getSID()
                .toString();
        const std::string realm = kAdminRealm;
        return R"({"agent": {"login": "never"}, "users": [
  {"name": "panel", "password": "p", "realm": ")" +
               realm + R"(",
   "sids": ["S-1-5-21-1-2-3-4-3-810", ")" +
               members + R"("]},
  {"name": "member", "password": "m", "realm": ")" +
               realm + R"(",
   "sids": ["S-1-5-21-1-2-3-4-3-811", ")" +
               members + R"("]},
  {"name": "outsider", "password": "o", "realm": ")" +
               realm + R"(",
   "sids": ["S-1-5-21-1-2-3-4-3-801"]}],
 "environments": [{"eid": ")" +
               realm + R"(", "name": "ct101", "type": "container"}],
 "vocabularies": [{"name": "KXABasicFunctionality", "version": "1.0",
                   "parameters": {"tuvikadmin": "panel", "platform": "linux"}}]})";
    }

protected:
    void SetUp() override {
        StandInSuite::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The vocabulary cache has to be open before the tests run, because authenticateAdmin
        // reads the administrator's name from there. It lives in a file of the fixture's own
        // directory.
        ASSERT_EQ(KXL::initVocCache(dir.file("voc.cache"), true), 0);
        call.reset(new KXACall(link.access));
    }
    void TearDown() override {
        // Closed before the base tears down and before the directory goes. After the test that
        // closes the cache itself this is a second call.
        KXL::finiVocCache();
        StandInSuite::TearDown();
    }

    test_support::TempDir dir{"kxacall-admin"};
    std::unique_ptr<KXACall> call;
};

TEST_F(KXACallAdminTest, KindFollowsTheMembersSIDAndTheVocabulary) {
    // Kind 3 is a member of the container whose login the vocabulary names, kind 2 another member,
    // and kind 1 anybody else. The outsider shows that kind 1 can go with a successful log-on, so
    // callers must look at the result as well.
    const struct {
        const char* login;
        const char* password;
        int result;  // 0, or non-zero: refused
        int kind;
    } cases[] = {
        {"panel", "p", 0, 3},
        {"member", "m", 0, 2},
        {"outsider", "o", 0, 1},
        {"member", "wrong", 1, 1},
    };
    for (const auto& c : cases) {
        int kind = 0;
        const int rc =
            call->authenticateAdmin(KXL::KXLAuthName(c.login, kAdminRealm), c.password, &kind);
        // Only success or refusal is compared, since the exact code of a refusal is the agent's
        // affair. The codes are shown if the check fails.
        EXPECT_EQ(rc != 0, c.result != 0) << c.login << " " << rc;
        EXPECT_EQ(kind, c.kind) << c.login;
    }
}

TEST_F(KXACallAdminTest, WithoutTheSharedVocabularyCacheTheKindStaysOne) {
    // No vocabulary can be read, so the administrator cannot be told from
    // other members: the kind stays 1.
    KXL::finiVocCache();
    int kind = 0;
    // The same log-on gives kind 3 when the cache is there. Its absence does not turn the log-on
    // into an error, but leaves the caller with the lowest kind.
    EXPECT_EQ(call->authenticateAdmin(KXL::KXLAuthName("panel", kAdminRealm), "p", &kind), 0);
    EXPECT_EQ(kind, 1) << "without the shared vocabulary cache nothing is asked";
}

TEST(KXACallEnvironmentStatus, StatesComeFromTheSharedEnvironmentList) {
    test_support::TempDir dir("kxacall-env");
    // This test makes its own list in a temporary file and needs no agent.
    ASSERT_EQ(KXL::initEnvCache(dir.file("env.cache"), true), 0);
    const struct {
        const char* eid;
        int state;
        int transition;
    } environments[] = {
        {"8c3e7755-0000-0000-0000-0000000000a1", 6, 0},
        {"8c3e7755-0000-0000-0000-00000000c001", 3, 5},
    };
    for (const auto& e : environments) {
        KXL::KXLEnv env(eid_of(e.eid), KXL::KXLEnvConfig());
        env.setType("container");
        env.setStatus(KXL::KXLEnvStatus(e.state, e.transition));
        ASSERT_EQ(KXL::envCache()->insert(env), 0);
    }
    // Built on a null accesser: the answers below come from the shared list alone, without a
    // connection.
    KXACall call(KXCPSyncAccessSP(new KXCPSyncAccess(KXL::KXLAccesserSP())));
    const struct {
        const char* eid;
        const char* state;
        const char* transition;
    } cases[] = {
        {"8c3e7755-0000-0000-0000-0000000000a1", "6", "0"},
        {"8c3e7755-0000-0000-0000-00000000c001", "3", "5"},
        {"8c3e7755-0000-0000-0000-00000000dead", "1", "0"},  // not in the list
    };
    for (const auto& c : cases) {
        std::string state = "x", transition = "y";
        // An environment that is not listed is no error: the call returns 0 with state "1" and
        // transition "0". The -1 is for the case that there is no shared list.
        EXPECT_EQ(call.getEnvStatus(eid_of(c.eid), state, transition), 0) << c.eid;
        // Joining both parts, as in "3/5", puts them in one expectation, so a failure shows the
        // whole pair.
        EXPECT_EQ(state + "/" + transition, std::string(c.state) + "/" + c.transition) << c.eid;
    }
    // Closed so that the list does not outlive its file, and because
    // EnvironmentStatusWithoutTheSharedCache expects to find no list in the same process.
    KXL::finiEnvCache();
}

}  // namespace
