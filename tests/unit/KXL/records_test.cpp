// Framework records: properties, identities, profiles, info and environment
// records, and their message layouts read back through real messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "KXAXML/KXAXML.h"
#include "KXAXML/KXAXMLIterator.h"
#include "KXLCore/KXLAccess.h"
#include "KXLCore/KXLAnyData.h"
#include "KXLCore/KXLAuthName.h"
#include "KXLCore/KXLEnvConfig.h"
#include "KXLCore/KXLEnvRecords.h"
#include "KXLCore/KXLGUID.h"
#include "KXLCore/KXLInfo.h"
#include "KXLCore/KXLProfile.h"
#include "KXLCore/KXLProperty.h"
#include "KXLCore/KXLRealm.h"
#include "KXLCore/KXLRecordIDs.h"
#include "KXLCore/KXLSID.h"
#include "KXLCore/KXLToken.h"
#include "KXLCore/KXLVocID.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLMessageIteratorT.h"

namespace {

using namespace KXL;

// One message with an iterator on its root "packet".
class RecordsInMessageTest : public ::testing::Test {
protected:
    // A failed ASSERT here stops the test before its body runs, so the bodies use m_it without
    // checking it.
    void SetUp() override {
        m_message.reset(new KXAXML);
        ASSERT_EQ(m_message->create("packet"), 0);
        m_it.reset(m_message->newIterator());
        ASSERT_NE(m_it, nullptr);
    }
    // The iterator goes before the message it was made from. The member order gives the same
    // sequence on destruction, because m_it is declared after m_message.
    void TearDown() override { m_it.reset(); }

    // The message as text, without the final NUL.
    std::string text() {
        char* out = nullptr;
        int length = 0;
        if (m_message->serialize(&out, &length) != 0) {
            return std::string();
        }
        // serialize counts the final NUL in length, so a 10-byte result holds 9 characters of
        // text. The check for a positive length keeps a zero length from turning into -1, which
        // would become a huge size_t.
        std::string s(out, length > 0 ? length - 1 : 0);
        // The buffer belongs to the caller and is released with free, not delete. The string above
        // has already copied the bytes.
        std::free(out);
        return s;
    }

    // Writes the record under id, reparses the message text and reads it
    // back, so the layout survives the wire.
    template <class T>
    void roundTrip(const T& in, T& out, int id) {
        // ASSERT returns from this helper alone, not from the test that called it. After a failure
        // here the caller still runs its own comparisons, on an out that was not read. The record
        // is also left in m_message, so a test can inspect it or add further records afterwards.
        ASSERT_EQ(m_it->putObj(in, id), 0);
        std::string wire = text();
        // The copy is built from the text alone and shares no nodes with m_message, so whatever
        // putObj wrote but serialize lost shows up as a failed read. The iterator is declared
        // after the copy and is therefore destroyed before it.
        auto_destroy<KXAXML> copy(new KXAXML);
        ASSERT_EQ(copy->parse(wire.c_str()), 0) << wire;
        KXL::KXLIteratorPtr it(copy->newIterator());
        ASSERT_EQ(it->getObj(out, id), 0) << wire;
    }

    // Declared before m_it so that the message outlives its iterator.
    auto_destroy<KXAXML> m_message;
    KXL::KXLIteratorPtr m_it;
};

// --- properties -------------------------------------------------------------------

TEST(KXLProperty, OptionalPropertyStates) {
    KXLOptionalProperty<std::string> p;
    EXPECT_FALSE(p.isSpecified());
    EXPECT_TRUE(p.get().empty());
    p.get() = "filled";
    EXPECT_FALSE(p.isSpecified()) << "get() never changes the flag";
    // specify returns the state just set, not the previous one: the flag was false before this
    // call and true before the next, yet the results are true and then false.
    EXPECT_TRUE(p.specify(true));
    EXPECT_FALSE(p.specify(false));
    EXPECT_EQ(p.get(), "filled") << "specify keeps the value";
    // Assigning a plain value sets the flag as well, unlike writing through get().
    p = std::string("assigned");
    EXPECT_TRUE(p.isSpecified());
    KXLOptionalProperty<std::string> fromValue(std::string("v"));
    EXPECT_TRUE(fromValue.isSpecified());
    fromValue.set("w");
    // The property converts to a const reference to its value, and the arrow operator on the next
    // line reaches the members of that same value.
    EXPECT_EQ(static_cast<const std::string&>(fromValue), "w");
    EXPECT_EQ(fromValue->size(), 1u);
}

TEST(KXLProperty, AssignmentCopiesAnUnspecifiedFlag) {
    KXLOptionalProperty<std::string> target(std::string("was specified"));
    KXLOptionalProperty<std::string> source;
    // Copying from another property takes over both flag and value, so the old text is gone too.
    // This differs from specify(false), which would have left the text in place.
    target = source;
    EXPECT_FALSE(target.isSpecified());
    EXPECT_TRUE(target.get().empty());
}

// --- identities -------------------------------------------------------------------

TEST(KXLAuthName, RealmOnlyWhenGiven) {
    // An empty realm string counts as no realm, so the property stays unspecified instead of being
    // specified and empty. getRealm still gives an empty string in that case.
    KXLAuthName noRealm("alice", "");
    EXPECT_TRUE(noRealm.loginName().isSpecified());
    EXPECT_FALSE(noRealm.realm().isSpecified());
    EXPECT_TRUE(noRealm.getRealm().empty());
    KXLAuthName both("alice", "realm");
    EXPECT_TRUE(both.realm().isSpecified());
    EXPECT_EQ(both.getRealm(), "realm");
    KXLAuthName def;
    EXPECT_FALSE(def.loginName().isSpecified());
    EXPECT_FALSE(def.realmID().isValid());
    KXLAuthName copy = both;
    EXPECT_EQ(copy, both);
    EXPECT_FALSE(copy == noRealm);
}

TEST(KXLGUID, TextForm) {
    // The first argument supplies the leading 16 hex digits (8c3e7755, d5d1, 2b4f) and the second
    // the trailing 16 (ba73, e73f13c140d6). Both constants have the top bit set and exceed the
    // signed range, hence the unsigned literals and the casts.
    KXLGUID global(static_cast<long long>(0x8c3e7755d5d12b4fULL),
                   static_cast<long long>(0xba73e73f13c140d6ULL));
    EXPECT_EQ(global.toString(), "8c3e7755-d5d1-2b4f-ba73-e73f13c140d6");
    EXPECT_EQ(KXLGUID().toString(), "00000000-0000-0000-0000-000000000000");
    EXPECT_FALSE(KXLGUID().isValid());
    EXPECT_TRUE(global.isValid());

    KXLGUID parsed;
    // Parsing accepts upper-case digits although toString writes lower case, so text may change
    // case on its way through a KXLGUID while the value stays equal.
    EXPECT_EQ(parsed.fromString("8C3E7755-D5D1-2B4F-BA73-E73F13C140D6"), 0);
    EXPECT_EQ(parsed, global);
}

TEST(KXLGUID, RefusesMalformedTextAndKeepsValue) {
    // Several entries have the correct length of 36, so a length check alone would let them
    // through: the one with an underscore for a dash, the one ending in g, and the last, where a
    // leading space makes up for a missing digit and shifts the dashes.
    const char* bad[] = {
        "",
        "8c3e7755-d5d1-2b4f-ba73-e73f13c140d",    // short
        "8c3e7755-d5d1-2b4f-ba73-e73f13c140d6a",  // long
        "8c3e7755d5d12b4fba73e73f13c140d6",       // no dashes
        "{8c3e7755-d5d1-2b4f-ba73-e73f13c140d6}",
        "8c3e7755-d5d1-2b4f-ba73_e73f13c140d6",
        "8c3e7755-d5d1-2b4f-ba73-e73f13c140dg",
        " 8c3e7755-d5d1-2b4f-ba73-e73f13c140d",
    };
    // One object serves all the entries, so its value has to survive every refused parse, not just
    // the first.
    KXLGUID keep(1, 2);
    for (const char* text : bad) {
        EXPECT_EQ(keep.fromString(text), -1) << text;
        EXPECT_EQ(keep, KXLGUID(1, 2)) << text;
    }
    // The cast gives the null a definite pointer type. Null is reported as -1 like any other bad
    // text.
    EXPECT_EQ(keep.fromString(static_cast<const char*>(nullptr)), -1);
}

TEST(KXLGUID, GeneratesDistinctVersion4Ids) {
    KXLGUID a, b;
    ASSERT_EQ(a.generate(), 0);
    ASSERT_EQ(b.generate(), 0);
    EXPECT_NE(a, b);
    // Characters 0-7 and 9-12 are the first two groups with dashes at 8 and 13, so index 14 is the
    // first digit of the third group, the version.
    EXPECT_EQ(a.toString()[14], '4');
    // Index 19 starts the fourth group. Its top two bits are fixed at binary 10, which leaves 8,
    // 9, a or b as the possible digits.
    EXPECT_NE(std::string("89ab").find(a.toString()[19]), std::string::npos);
}

TEST(KXLEID, InvalidIsNilAndOrderingIsBytewise) {
    EXPECT_FALSE(KXLEID::EID_INVALID.isValid());
    EXPECT_EQ(KXLEID(), KXLEID::EID_INVALID);
    // The list behaves as an ordered set: the repeated (1, 5) is folded, so four inserts leave
    // three entries. The first half decides before the second, which puts (1, 5) ahead of (2, 0)
    // and the nil ID in front of both.
    KXLEIDList list;
    list.insert(KXLEID(2, 0));
    list.insert(KXLEID(1, 5));
    list.insert(KXLEID(1, 5));
    list.insert(KXLEID::EID_INVALID);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(*list.begin(), KXLEID::EID_INVALID);
    EXPECT_EQ(*list.rbegin(), KXLEID(2, 0));
}

TEST(KXLSID, WellKnownAndTextForms) {
    KXLSID nine = KXLSID::createWellKnownSID(KXLSID::WellKnownContainerUsers);
    EXPECT_EQ(nine.toString(), "S-1-5-32-9");
    EXPECT_TRUE(nine.isValid());
    KXLSID parsed;
    ASSERT_EQ(parsed.fromString("S-1-5-32-9"), 0);
    EXPECT_EQ(parsed, nine);
    EXPECT_NE(nine, KXLSID::createWellKnownSID(KXLSID::WellKnownContainerAdministrators));
    // A SID with an authority and no sub-authorities is valid input and prints back unchanged.
    ASSERT_EQ(parsed.fromString("S-1-0"), 0);
    EXPECT_EQ(parsed.toString(), "S-1-0");
    // A default SID prints as an empty string, yet fromString refuses empty text, so this form
    // cannot be parsed back.
    EXPECT_EQ(KXLSID().toString(), "");
}

TEST(KXLSID, RefusesMalformedText) {
    // The numeric entries sit just past a limit: 4294967296 is 2^32, one more than a 32-bit
    // sub-authority holds, and 281474976710656 is 2^48, one more than the 48-bit authority holds.
    // The long entry has 16 sub-authorities where a SID allows 15. The last one shows that the
    // leading S is case-sensitive.
    const char* bad[] = {"",
                         "S-1",
                         "S-1-",
                         "S-2-5",
                         "S-1-5-",
                         "S-1-5--1",
                         "S-1-x",
                         "S-1-5-4294967296",
                         "S-1-281474976710656",
                         "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",
                         "s-1-5"};
    for (const char* text : bad) {
        // Each pass starts from a fresh valid SID, so a value damaged by one entry cannot affect
        // the check of the next.
        KXLSID sid = KXLSID::createWellKnownSID(KXLSID::WellKnownEveryone);
        EXPECT_EQ(sid.fromString(text), -1) << text;
        EXPECT_EQ(sid.toString(), "S-1-5-32-1") << text;
    }
}

TEST(KXLLocalSID, ReadsBackItsParts) {
    KXLEID eid;
    ASSERT_EQ(eid.fromString("0123abcd-4567-89ef-0011-223344556677"), 0);
    KXLLocalSID local(7, KXLLocalSID::PrincipalPanelAdministrator, eid);
    // After the fixed 21 come the four 32-bit words of the EID in decimal: 0123abcd is 19114957,
    // 456789ef is 1164413423, 00112233 is 1122867 and 44556677 is 1146447479. The principal type 3
    // and the local ID 7 follow, the reverse of their order in the constructor. Stored SIDs depend
    // on this layout.
    EXPECT_EQ(local.getSID().toString(), "S-1-5-21-19114957-1164413423-1122867-1146447479-3-7");
    KXLLocalSID back(local.getSID());
    EXPECT_TRUE(back.isValid());
    EXPECT_EQ(back.getLocalID(), 7u);
    EXPECT_EQ(back.getPrincipalType(), 3);
    EXPECT_EQ(back.getEID(), eid);

    // S-1-5-32-9 is a valid SID but lacks the layout above, so the object is invalid and its
    // principal type reads 0.
    KXLLocalSID other(KXLSID::createWellKnownSID(KXLSID::WellKnownContainerUsers));
    EXPECT_FALSE(other.isValid());
    EXPECT_EQ(other.getPrincipalType(), 0);
    EXPECT_EQ(KXLLocalSID(0, 2, eid).getSID(), KXLLocalSID(0, 2, eid).getSID());
    // The principal type is part of the SID, so the same EID and local ID under types 2 and 1 give
    // different SIDs.
    EXPECT_NE(KXLLocalSID(0, 2, eid).getSID(), KXLLocalSID(0, 1, eid).getSID());
}

TEST(KXLToken, CopiesAreIndependentValues) {
    KXLToken token;
    token.getUserSID() = KXLSID::createWellKnownSID(KXLSID::WellKnownEveryone);
    token.getSIDs().insert(KXLSID::createWellKnownSID(KXLSID::WellKnownContainerUsers));
    // The copy owns its SID set: the insert below brings the copy to two entries while the
    // original stays at one.
    KXLToken copy = token;
    copy.getSIDs().insert(KXLSID::createWellKnownSID(KXLSID::WellKnownContainerAdministrators));
    EXPECT_EQ(token.getSIDs().size(), 1u);
    EXPECT_TRUE(copy.containsSID(KXLSID::createWellKnownSID(KXLSID::WellKnownContainerUsers)));
    EXPECT_FALSE(token.authName().isSpecified());
}

TEST(KXLRealm, DefaultsAndAutoRealm) {
    KXLRealm realm;
    EXPECT_EQ(realm.getKind(), 0);
    EXPECT_EQ(realm.getFlags(), 0);
    EXPECT_FALSE(realm.getID().isValid());
    EXPECT_TRUE(KXLRealm::autoRealmID.isValid());
}

// --- profile, info, environment records ---------------------------------------------

TEST(KXLProfile, ConstructorsSpecifyOnlyTheIdentityGiven) {
    KXLProfile empty;
    // A profile without an ID reports -1, not 0.
    EXPECT_EQ(empty.getID(), -1);
    EXPECT_FALSE(empty.sid().isSpecified());
    EXPECT_FALSE(empty.authName().isSpecified());
    EXPECT_FALSE(empty.personalSettings().isSpecified());

    KXLProfile byName(KXLAuthName("bob", ""));
    EXPECT_EQ(byName.getID(), -1);
    EXPECT_TRUE(byName.authName().isSpecified());
    EXPECT_FALSE(byName.sid().isSpecified());
    // Settings that were not touched stay unspecified, which lets a reader tell "not sent" from
    // "sent empty".
    EXPECT_FALSE(byName.interfaceSettings().isSpecified());

    KXLProfile bySid(KXLSID::createWellKnownSID(KXLSID::WellKnownEveryone));
    EXPECT_TRUE(bySid.sid().isSpecified());
    EXPECT_FALSE(bySid.authName().isSpecified());
}

TEST(KXLInfo, MessageComesFirstInTheConstructor) {
    // Both leading arguments are strings, so swapping message and name would compile without
    // complaint.
    KXLInfo info("A", "B", true);
    EXPECT_EQ(info.getName(), "B");
    EXPECT_EQ(info.getMessage(), "A");
    info.addToMessage("C");
    EXPECT_EQ(info.getMessage(), "AC");
    info.setName("N");
    EXPECT_EQ(info.getName(), "N");
    // Parameters are kept by name and a name may repeat: the second "p" is added beside the first
    // instead of replacing it.
    info.addParameter(KXLInfo("m1", "p"));
    info.addParameter(KXLInfo("m2", "p"));
    EXPECT_EQ(info.getParameters().count("p"), 2u);
    KXLEnvInfo env(info);
    EXPECT_EQ(env.getName(), "N");
}

TEST(KXLEnvStatus, RunningAndAbsent) {
    EXPECT_TRUE(KXLEnvStatus(6, 0).isRunning());
    EXPECT_FALSE(KXLEnvStatus(5, 0).isRunning());
    EXPECT_TRUE(KXLEnvStatus(1, 0).isAbsent());
    // A first value of 1 is not enough for absent: with 3 as the second value the status no longer
    // counts. The default status is absent, like (1, 0).
    EXPECT_FALSE(KXLEnvStatus(1, 3).isAbsent());
    EXPECT_TRUE(KXLEnvStatus().isAbsent());
}

TEST(KXLOS, NullPointersLeaveMembersUnspecified) {
    // A null pointer means "not given" for that one member, independently of the others, as the
    // mixed case below shows.
    KXLOS empty(nullptr, nullptr, nullptr, nullptr);
    EXPECT_FALSE(empty.type.isSpecified());
    EXPECT_FALSE(empty.distribution.isSpecified());
    EXPECT_FALSE(empty.version.isSpecified());
    EXPECT_FALSE(empty.kernel.isSpecified());
    KXLOS linux("Linux", nullptr, "12", nullptr);
    EXPECT_TRUE(linux.isLinux());
    EXPECT_TRUE(linux.version.isSpecified());
    EXPECT_FALSE(linux.distribution.isSpecified());
    EXPECT_FALSE(KXLOS("windows", "", "", "").isLinux());
}

TEST(KXLIPv6, TextRoundTrip) {
    KXLIPv6 address;
    ASSERT_EQ(address.fromString("2001:db8::1"), 0);
    EXPECT_EQ(address.toString(), "2001:db8::1");
    EXPECT_EQ(address.fromString("not an address"), -1);
    // A refused parse leaves the earlier address in place, the same rule the GUID and SID parsers
    // follow.
    EXPECT_EQ(address.toString(), "2001:db8::1");
}

// --- message layouts ----------------------------------------------------------------

TEST_F(RecordsInMessageTest, AuthNameIsTypedAndRoundTrips) {
    KXLAuthName in("alice", "dom");
    in.realmID() = KXLGUID(3, 4);
    KXLAuthName out;
    roundTrip(in, out, 1630);
    EXPECT_EQ(out, in);
    // The search starts at the colon because the namespace prefix in front of it is not fixed by
    // the test. getXsiType below gives the full URN in place of the prefix.
    EXPECT_NE(text().find(":auth_name\""), std::string::npos) << text();

    // roundTrip read from a separate copy, so m_it is still on the root and has to step into the
    // record before its type can be asked.
    ASSERT_EQ(m_it->seek(1630), 0);
    EXPECT_EQ(m_it->getXsiType(), "urn:qorhb:kxl:auth_name");
}

TEST_F(RecordsInMessageTest, AuthNameWithoutRealmStaysUnspecified) {
    // The target begins with a realm filled in, so the read has to clear it. A reader that skipped
    // missing elements would leave "y" behind.
    KXLAuthName out("x", "y");
    roundTrip(KXLAuthName("alice", ""), out, 1630);
    EXPECT_TRUE(out.loginName().isSpecified());
    EXPECT_FALSE(out.realm().isSpecified());
    EXPECT_FALSE(out.realmID().isValid());
}

TEST_F(RecordsInMessageTest, TokenRoundTrips) {
    KXLToken in;
    // The SIDs in this token mix the two layouts, well-known and EID-based, so both have to
    // survive as text.
    in.getUserSID() = KXLLocalSID(3, 1, KXLEID(9, 9)).getSID();
    in.getSIDs().insert(KXLSID::createWellKnownSID(KXLSID::WellKnownContainerUsers));
    in.getSIDs().insert(KXLLocalSID(0, 2, KXLEID(9, 9)).getSID());
    in.getRestrictedSIDs().insert(KXLSID::createWellKnownSID(KXLSID::WellKnownNetwork));
    in.getPrivileges().insert("backup");
    in.authName() = KXLAuthName("root", "r");
    KXLToken out;
    roundTrip(in, out, 1399);
    EXPECT_EQ(out, in);
}

TEST_F(RecordsInMessageTest, TokenWithoutUserSidIsRefused) {
    ASSERT_EQ(m_it->newChild(1399), 0);
    // newChild leaves the iterator inside the new element. Without the return to the root, getObj
    // would look for 1399 beneath the empty record itself and fail for the wrong reason.
    m_it->seekRoot();
    KXLToken out;
    out.getPrivileges().insert("keep");
    EXPECT_EQ(m_it->getObj(out, 1399), -1);
    EXPECT_EQ(out.getPrivileges().count("keep"), 1u) << "a failed read changes nothing";
}

TEST_F(RecordsInMessageTest, ProfileKeepsWhichPartsWereSent) {
    KXLProfile in(KXLAuthName("carol", ""));
    // Assigning a value marks the part as specified. Interface and screen settings are left alone
    // on purpose for the checks on the reading side.
    in.personalSettings() = KXLPersonalSettings{1, "carol@example.org", "Carol"};
    KXLDesktopSettings desktop;
    desktop.wallpaper = "w.png";
    desktop.actions.push_back(KXLDesktopAction{1, 2, "open"});
    desktop.actions.push_back(KXLDesktopAction{3, 4, "close"});
    in.desktopSettings() = desktop;
    KXLBrowseSettings browse;
    KXLBrowseInfo info;
    info.id = 5;
    info.name = "vms";
    // Visible and sort columns share one type but are separate lists, so each gets a different
    // entry to expose a reader that mixes them up.
    info.visibleColumns.push_back(KXLBrowseColumn{1, "name", "Name", 100, 0});
    info.sortColumns.push_back(KXLBrowseColumn{2, "state", "State", 50, 1});
    browse.browses.insert(info);
    in.browseSettings() = browse;

    KXLProfile out;
    roundTrip(in, out, 3060);
    EXPECT_EQ(out.getID(), -1);
    EXPECT_TRUE(out.authName().isSpecified());
    EXPECT_FALSE(out.sid().isSpecified());
    EXPECT_FALSE(out.interfaceSettings().isSpecified());
    EXPECT_FALSE(out.screenSettings().isSpecified());
    ASSERT_TRUE(out.personalSettings().isSpecified());
    EXPECT_EQ(out.personalSettings().get().email, "carol@example.org");
    ASSERT_TRUE(out.desktopSettings().isSpecified());
    EXPECT_EQ(out.desktopSettings().get(), desktop);
    ASSERT_TRUE(out.browseSettings().isSpecified());
    EXPECT_EQ(out.browseSettings().get(), browse);
}

TEST_F(RecordsInMessageTest, ProfileQueryWritesTheAskedSettingsEmpty) {
    KXLProfile query(KXLAuthName("dave", ""));
    // The flag is set with no value behind it: this is how a query names the settings it wants.
    // The writer has to emit an empty element for it, or the receiver could not tell an asked part
    // from one not asked.
    query.personalSettings().specify(true);
    KXLProfile seen;
    roundTrip(query, seen, 3060);
    EXPECT_TRUE(seen.personalSettings().isSpecified());
    EXPECT_TRUE(seen.personalSettings().get().email.empty());
}

TEST_F(RecordsInMessageTest, InfoWithNestedParametersRoundTrips) {
    // The angle brackets and the ampersand have to be escaped when the message becomes text, or
    // the parse in roundTrip would fail or change the string.
    KXLInfo in("message with <markup> & more", "op", true);
    KXLInfo operand("env description", "operand");
    operand.addParameter(KXLInfo("inner", "source_env"));
    in.addParameter(operand);
    // This shares the name "operand" with the parameter above, so both have to come through under
    // one name, the first with its own nested parameter.
    in.addParameter(KXLInfo("second", "operand"));
    KXLInfo out;
    roundTrip(in, out, 3016);
    EXPECT_EQ(out, in);
}

TEST_F(RecordsInMessageTest, ProgressDataRoundTrips) {
    KXLRequestProgressData in("title");
    in.requestID = "req-1";
    // The name is empty here while the message is not, so the record has to come back equal with a
    // blank name.
    in.info = KXLInfo("The kxcp service was restarted.", "", true);
    in.operation = "xslt.backup";
    in.progress = 100;
    in.status = 4;
    in.environments.insert(KXLEID(1, 2));
    in.environments.insert(KXLEID(0, 7));
    in.sessionID = KXLSessionID("s-1");
    in.flags = 9;
    KXLRequestProgressData out;
    roundTrip(in, out, 1612);
    EXPECT_EQ(out, in);
}

TEST_F(RecordsInMessageTest, AccessCheckAndAnswer) {
    KXLCheck check;
    check.scope = KXLGUID(8, 8);
    check.names.insert("Log in to RL Hubward");
    KXLCheck checkOut;
    roundTrip(check, checkOut, 1456);
    EXPECT_EQ(checkOut, check);

    KXLAce ace;
    ace.scope = KXLGUID(8, 8);
    ace.operations = {3, 1, 2};
    ace.names = {"a", "b"};
    KXLAce aceOut;
    // This record goes into the message that already holds the check, and is read back through the
    // same iterator. It tests the layout in memory, not the trip through text.
    ASSERT_EQ(m_it->putObj(ace, 2027), 0);
    ASSERT_EQ(m_it->getObj(aceOut, 2027), 0);
    EXPECT_EQ(aceOut, ace);
}

TEST_F(RecordsInMessageTest, EnvironmentRecordsRoundTrip) {
    KXLSSOServiceProviderConfig sso;
    sso.providerID = "p";
    sso.enabled = true;
    sso.serviceProviderEntityID = "sp";
    sso.metadataURL = "https://idp/metadata";
    KXLSSOServiceProviderConfig ssoOut;
    roundTrip(sso, ssoOut, 3040);
    EXPECT_EQ(ssoOut, sso);

    KXLInfrastructureNode node;
    node.id = KXLGUID(5, 6);
    node.depth = 2;
    // The empty braces leave the description unspecified inside a part that is itself specified.
    // The reader has to keep the two levels apart, as the last check on nodeOut confirms.
    node.folderAttributes = KXLInfrastructureFolderAttributes{"Folder", 1, {}};
    KXLInfrastructureNode nodeOut;
    ASSERT_EQ(m_it->putObj(node, 3033), 0);
    ASSERT_EQ(m_it->getObj(nodeOut, 3033), 0);
    EXPECT_EQ(nodeOut.id, node.id);
    EXPECT_EQ(nodeOut.depth, 2);
    ASSERT_TRUE(nodeOut.folderAttributes.isSpecified());
    EXPECT_EQ(nodeOut.folderAttributes.get().title, "Folder");
    EXPECT_FALSE(nodeOut.folderAttributes.get().description.isSpecified());

    // The null members are not written as empty elements, so the distribution comes back
    // unspecified rather than specified and blank.
    KXLOS os("linux", nullptr, "6.1", nullptr);
    KXLOS osOut;
    ASSERT_EQ(m_it->putObj(os, 3097), 0);
    ASSERT_EQ(m_it->getObj(osOut, 3097), 0);
    EXPECT_EQ(osOut.type.get(), "linux");
    EXPECT_FALSE(osOut.distribution.isSpecified());
    EXPECT_TRUE(osOut.version.isSpecified());
}

TEST_F(RecordsInMessageTest, VocabularyIdRoundTrips) {
    KXLVocID in("0123abcd-4567-89ef-0011-223344556677", "4.0.0-1");
    KXLVocID out;
    roundTrip(in, out, 1871);
    EXPECT_EQ(out, in);
}

// A vocabulary name from the agent that does not fit is refused with an
// error record; the process goes on.
TEST_F(RecordsInMessageTest, OverlongVocabularyNameIsRefusedNotFatal) {
    // The name is written by path as a plain value, so no KXLVocID has to hold 300 characters on
    // the sending side.
    ASSERT_EQ(m_it->putValue(std::string(300, 'n'), std::string("vocabulary/name")), 0);
    KXLVocID out("kept", "1");
    ::testing::internal::CaptureStderr();
    // The result is stored and checked after capturing ends, so the captured text comes from this
    // one read.
    int result = m_it->getObj(out, 1871);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    // The refused read leaves the old name whole, with no truncated part of the long one.
    EXPECT_STREQ(out.name().c_str(), "kept");
    EXPECT_NE(err.find("does not fit"), std::string::npos) << err;
}

TEST_F(RecordsInMessageTest, GuidReaderRefusesBadText) {
    // Plain text goes in under the ID that the EID is read from, so the element exists and the
    // failure comes from its content.
    ASSERT_EQ(m_it->putValue(std::string("not-a-guid"), 1866), 0);
    KXLEID eid(1, 1);
    EXPECT_EQ(m_it->getObj(eid, 1866), -1);
    EXPECT_EQ(eid, KXLEID(1, 1));
}

// --- environment configuration and any-data ------------------------------------------

class RecordsEnvConfigTest : public RecordsInMessageTest {
protected:
    KXLEnvConfig configFrom(const std::string& xml) {
        auto_destroy<KXAXML> message(new KXAXML);
        // EXPECT is used because ASSERT returns without a value and does not compile in a function
        // that returns one.
        EXPECT_EQ(message->parse(xml.c_str()), 0) << xml;
        KXL::KXLIteratorPtr it(message->newIterator());
        // The message and iterator are destroyed on return, so the KXLEnvConfig must keep its own
        // copy of the data and not refer back to them.
        return KXLEnvConfig(*it);
    }
};

TEST_F(RecordsEnvConfigTest, ListAttributes) {
    struct Case {
        const char* xml;
        bool specified;
        std::set<std::string> items;
    };
    // An empty element means a list that is given but has no items, while a missing element means
    // a list that is not given. Repeated items are folded: ct, vm, ct reads as two.
    const Case cases[] = {
        {"<config><child_types/></config>", true, {}},
        {"<config><x/></config>", false, {}},
        {"<config><child_types>ct</child_types><child_types>vm</child_types>"
         "<child_types>ct</child_types></config>",
         true,
         {"ct", "vm"}},
        {"<config><child_types>only</child_types></config>", true, {"only"}},
    };
    for (const Case& c : cases) {
        KXLEnvConfig config = configFrom(c.xml);
        // The property starts specified with a stale item, so the reader has to replace the
        // content and not add to it, and has to clear both flag and items when the element is
        // missing.
        KXLOptionalProperty<std::set<std::string>> property(std::set<std::string>{"stale"});
        // A missing list is still a successful read with result 0; the flag alone tells the caller
        // that it was absent.
        EXPECT_EQ(config.getChildTypes(property), 0) << c.xml;
        EXPECT_EQ(property.isSpecified(), c.specified) << c.xml;
        EXPECT_EQ(property.get(), c.items) << c.xml;
    }
}

TEST_F(RecordsEnvConfigTest, EmptyConfigurationReadsNothing) {
    KXLEnvConfig none;
    KXLOptionalProperty<std::set<std::string>> property(std::set<std::string>{"stale"});
    // A configuration with no content at all fails with -1 and leaves the property as it was.
    // Callers therefore must check the result before trusting the flag, which here still belongs
    // to the old value.
    EXPECT_EQ(none.getStringListAttr(property, 2153), -1);
    EXPECT_TRUE(property.isSpecified());
    EXPECT_EQ(property.get().count("stale"), 1u);
    KXLOS os;
    EXPECT_EQ(none.getOS(os), -1);
}

TEST_F(RecordsEnvConfigTest, ScalarAttributesAndCopies) {
    KXLVEnvConfig config(
        configFrom("<config><os><type>Linux</type><version>12</version></os>"
                   "<architecture>x86_64</architecture><disabled>1</disabled></config>"));
    KXLOS os;
    ASSERT_EQ(config.getOS(os), 0);
    EXPECT_TRUE(os.isLinux());
    KXLOptionalProperty<std::string> arch;
    ASSERT_EQ(config.getArchitecture(arch), 0);
    EXPECT_TRUE(arch.isSpecified());
    EXPECT_EQ(arch.get(), "x86_64");
    bool disabled = false;
    ASSERT_EQ(config.getDisabled(disabled), 0);
    EXPECT_TRUE(disabled);

    KXLVEnvConfig copy = config;
    // Default construction followed by assignment covers a different path from the copy
    // construction above it.
    KXLVEnvConfig other;
    other = copy;
    EXPECT_EQ(other.getArchitecture(arch), 0);
    // A missing scalar gives -1, unlike a missing list, which gives 0 with the flag cleared.
    EXPECT_EQ(KXLVEnvConfig(configFrom("<config/>")).getDisabled(disabled), -1);
}

TEST_F(RecordsInMessageTest, SessionValueCarriesAnyContent) {
    KXLSession::ValueData value;
    ASSERT_NE(value.any(), nullptr);
    EXPECT_EQ(value.any()->getName(), "value");
    // ID 0 addresses the value element itself rather than a child. Base64 is needed because the
    // byte 0x01 is not allowed in XML 1.0 text, even escaped.
    ASSERT_EQ(value.any()->putValueBase64(std::string("secret\x01"), 0), 0);

    KXLSession::ValueData copy = value;
    // Overwriting the copy must not reach the original, which is decoded right after this. A
    // shared node would make that read see "changed".
    ASSERT_EQ(copy.any()->putValue(std::string("changed"), 0), 0);
    std::string decoded;
    ASSERT_EQ(value.any()->getValueBase64(decoded, 0), 0);
    EXPECT_EQ(decoded, std::string("secret\x01")) << "copies are deep";

    KXLSession::ValueData token;
    KXLToken t;
    t.getUserSID() = KXLSID::createWellKnownSID(KXLSID::WellKnownEveryone);
    // The same holder takes a whole record as well as plain text, again written into the element
    // itself.
    ASSERT_EQ(token.any()->putObj(t, 0), 0);

    KXLSession::ValueData readBack;
    ASSERT_EQ(m_it->putObj(value, 1018), 0);
    ASSERT_EQ(m_it->putObj(token, 1748), 0);
    ASSERT_EQ(m_it->getObj(readBack, 1018), 0);
    ASSERT_EQ(readBack.any()->getValueBase64(decoded, 0), 0);
    EXPECT_EQ(decoded, std::string("secret\x01"));
    // readBack is used a second time: this read has to replace the earlier base64 content with the
    // token, or the getObj below would not find it.
    ASSERT_EQ(m_it->getObj(readBack, 1748), 0);
    KXLToken tOut;
    ASSERT_EQ(readBack.any()->getObj(tOut, 0), 0);
    EXPECT_EQ(tOut, t);
}

}  // namespace
