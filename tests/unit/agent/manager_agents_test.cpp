// Manager agents and the program's own agents: every operation the program
// uses, its request, its reply, and its error path; asynchronous use; the
// file upload and the configuration command.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libxml/parser.h>

#include "agent/KXCPFileUploadAgent.h"
#include "agent/KXCPSystemAgent.h"
#include "KXLAgents/KXLAuthM.h"
#include "KXLAgents/KXLInfrastructureM.h"
#include "KXLAgents/KXLLastError.h"
#include "KXLAgents/KXLOpLog.h"
#include "KXLAgents/KXLSSO.h"
#include "KXLAgents/KXLSecurityM.h"
#include "KXLAgents/KXLServerGroupAgent.h"
#include "KXLAgents/KXLSessionM.h"
#include "KXLAgents/KXLSystemAgent.h"
#include "KXLAgents/KXLUserProfile.h"
#include "KXLAgents/KXLAgentIDs.h"
#include "KXLCore/KXLBase64.h"
#include "support/agent_test_transport.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXAXML/XmlTree.h"

using namespace agenttest;

namespace {

// An invalid id used as the first constructor argument of agents that are not tied to a node. The
// generatePass row also passes it as an ordinary argument and expects its text on the wire.
const KXL::KXLEID kNone = KXL::KXLEID::EID_INVALID;
const KXL::KXLGUID kRoot(0x0a0b0c0d01020304LL, 0x1112131415161718LL);
// Derived from kRoot, so it has to stay below it: constants of one source file are initialised
// from top to bottom.
const std::string kRootText = kRoot.toString();
// One user SID and one further SID in the sids list. The rows that read it rely on both:
// authenticate expects S-1-5-32-7 as the user, and login expects a list of exactly one SID.
const std::string kToken =
    "<token><user_sid>S-1-5-32-7</user_sid><sids><sid>S-1-5-32-10</sid></sids></token>";

// Every output an operation may fill.
struct Outputs {
    // Each row gets a fresh Outputs. Its default values must not satisfy the row's filled check
    // when the row has a result, because the error tests expect that check to be false on an
    // untouched object.
    KXL::KXLAuthName authName;
    // Starts as unknown so that the getAuthName row can tell a type read from the reply from one
    // that was never written.
    KXL::KXLAuthNameType nameType = KXL::KXL_AUTH_NAME_UNKNOWN;
    KXL::KXLSID sid;
    KXL::KXLToken token;
    std::string sessionID;
    KXL::KXLSessionMBase::ValueMap values;
    std::vector<KXL::KXLAce> aces;
    std::vector<KXL::KXLInfrastructureNode> nodes;
    KXL::KXLGUID guid;
    KXL::KXLProfile profile;
    KXL::KXLSSOServiceProviderConfig sso;
    std::vector<boost::shared_ptr<TestEnv>> envs;
    TestVocMap vocabulary;
};

// Reads the text stored under path inside a session value; an empty path means the value itself.
// The status of getValue is dropped, so a failed read shows up only as a text that does not match.
std::string anyText(const KXL::KXLSession::ValueData& value, const std::string& path) {
    std::string text;
    value.any()->getValue(text, path);
    return text;
}

// Gives two entries of different shape: login holds its text directly, while kxcp holds it one
// level down, under x. The setValues row checks both names on the wire, and the expired-session
// test relies on there being two entries.
KXL::KXLSessionMBase::ValueMap sampleValues() {
    KXL::KXLSessionMBase::ValueMap values;
    values["login"].any()->putValue(std::string("bob"), "");
    values["kxcp"].any()->putValue(std::string("1"), "x");
    return values;
}

// One row of the table that drives the three table tests. The same row is answered with success,
// with an error and, if it has a result, with a reply that lacks it, so call must work with any of
// those replies. Rows are built by position, so the order of the fields here is the order of the
// values in the table.
struct ManagerCase {
    // Labels failures through SCOPED_TRACE and also becomes part of the error text in the refusal
    // test, so it should differ from row to row.
    const char* name;
    const char* target;
    const char* command;
    // The content of the reply's data/<target>; empty: the ok mark.
    std::string result;
    // Builds its own agent, runs one synchronous operation and returns its code, 0 for success.
    // Whatever the reply delivers must go into Outputs, since the agent is gone when the lambda
    // returns.
    std::function<int(const FakeAccessSP&, Outputs&)> call;
    // Checks the request on the wire.
    std::function<void(const KXL::KXLMessage&)> request;
    // True when the outputs hold what the success reply gave.
    std::function<bool(const Outputs&)> filled;
};

// The table is a local static, built on the first call, when kRootText and kToken are already
// initialised. The tests share it by const reference. Its lambdas capture nothing, so a row keeps
// no state between tests and gets everything through its parameters.
const std::vector<ManagerCase>& managerCases() {
    static const std::vector<ManagerCase> cases = {
        {"authm getAuthName", "authm", "get_auth_name",
         "<auth_name><login_name>bob</login_name><realm>corp</realm></auth_name>"
         "<name_type>1</name_type>",
         [](const FakeAccessSP& a, Outputs& o) {
             // The last argument, the scope, is null here, which makes it optional; the request
             // check below covers what that does to the message.
             return KXL::KXLAuthMAgent(kNone, a).getAuthName(
                 &o.authName, &o.nameType,
                 KXL::KXLSID::createWellKnownSID(KXL::KXLSID::WellKnownContainerUsers), nullptr);
         },
         [](const KXL::KXLMessage& r) {
             EXPECT_EQ(valueAt(r, "/data/get_auth_name/sid"), "S-1-5-32-9");
             // A null scope must leave the element out altogether, not send an empty one.
             EXPECT_FALSE(hasPath(r, "/data/get_auth_name/scope"));
         },
         [](const Outputs& o) {
             // The 1 in the reply's name_type must come back as the enumerator for a user, which
             // differs from the starting value in Outputs.
             return o.authName.getLoginName() == "bob" && o.authName.getRealm() == "corp" &&
                    o.nameType == KXL::KXL_AUTH_NAME_USER;
         }},
        {"authm getSID", "authm", "get_sid", "<sid>S-1-5-32-9</sid>",
         [](const FakeAccessSP& a, Outputs& o) {
             return KXL::KXLAuthMAgent(kNone, a).getSID(&o.sid, KXL::KXLAuthName("bob", "corp"));
         },
         [](const KXL::KXLMessage& r) {
             EXPECT_EQ(valueAt(r, "/data/get_sid/auth_name/login_name"), "bob");
             EXPECT_EQ(valueAt(r, "/data/get_sid/auth_name/realm"), "corp");
         },
         [](const Outputs& o) { return o.sid.toString() == "S-1-5-32-9"; }},
        {"authm authenticate", "authm", "authenticate", kToken,
         [](const FakeAccessSP& a, Outputs& o) {
             // The password contains a markup character on purpose. It travels in Base64, so the
             // less-than sign cannot disturb the XML, and the check compares it with the encoded
             // form.
             return KXL::KXLAuthMAgent(kNone, a).authenticate(
                 &o.token, KXL::KXLAuthName("admin", kRootText), "p<ss>");
         },
         [](const KXL::KXLMessage& r) {
             EXPECT_EQ(valueAt(r, "/data/authenticate/auth_name/login_name"), "admin");
             EXPECT_EQ(valueAt(r, "/data/authenticate/password"), KXL::Base64::encode("p<ss>"));
         },
         [](const Outputs& o) { return o.token.getUserSID().toString() == "S-1-5-32-7"; }},
        {"sessionm login", "sessionm", "login", ("<session>S-42</session>" + kToken),
         [](const FakeAccessSP& a, Outputs& o) {
             // The client address is larger than 2147483647, the top of a signed 32-bit integer.
             // Sent as signed it would read -1062731519, so the check for 3232235777 shows that it
             // stays unsigned all the way to the wire.
             return KXL::KXLSessionMAgent(kNone, a).login(
                 &o.sessionID, &o.token, KXL::KXLAuthName("bob", ""), "secret", 0, 3232235777u);
         },
         [](const KXL::KXLMessage& r) {
             EXPECT_EQ(valueAt(r, "/data/login/auth_name/login_name"), "bob");
             EXPECT_EQ(valueAt(r, "/data/login/password"), KXL::Base64::encode("secret"));
             EXPECT_EQ(valueAt(r, "/data/login/flags"), "0");
             EXPECT_EQ(valueAt(r, "/data/login/client_address"), "3232235777");
         },
         [](const Outputs& o) { return o.sessionID == "S-42" && o.token.getSIDs().size() == 1; }},
        {"sessionm loginAs", "sessionm", "login_as", ("<session>S-43</session>" + kToken),
         [](const FakeAccessSP& a, Outputs& o) {
             KXL::KXLLocalSID local(0, 1, KXL::KXLEID(kRoot));
             return KXL::KXLSessionMAgent(kNone, a).loginAs(&o.sessionID, &o.token, local.getSID(),
                                                            0);
         },
         [](const KXL::KXLMessage& r) {
             // Built again from the same three arguments as in the call, because the two lambdas
             // share nothing. Equal inputs must give the same SID text.
             KXL::KXLLocalSID local(0, 1, KXL::KXLEID(kRoot));
             EXPECT_EQ(valueAt(r, "/data/login_as/sid"), local.getSID().toString());
         },
         [](const Outputs& o) { return o.sessionID == "S-43"; }},
        {"sessionm duplicateSession", "sessionm", "duplicate_session",
         ("<session>S-44</session>" + kToken),
         [](const FakeAccessSP& a, Outputs& o) {
             // The session passed in and the one returned are different: S-1 goes out as the
             // source and S-44 comes back as the new session, so an echo of the argument would
             // fail the check.
             return KXL::KXLSessionMAgent(kNone, a).duplicateSession(&o.sessionID, &o.token, "S-1",
                                                                     0);
         },
         [](const KXL::KXLMessage& r) {
             EXPECT_EQ(valueAt(r, "/data/duplicate_session/session"), "S-1");
         },
         [](const Outputs& o) { return o.sessionID == "S-44"; }},
        {"sessionm logout", "sessionm", "logout", "",
         [](const FakeAccessSP& a, Outputs&) {
             return KXL::KXLSessionMAgent(kNone, a).logout("S-1");
         },
         [](const KXL::KXLMessage& r) { EXPECT_EQ(valueAt(r, "/data/logout/session"), "S-1"); },
         [](const Outputs&) { return true; }},
        {"sessionm verify", "sessionm", "verify", "",
         [](const FakeAccessSP& a, Outputs&) {
             return KXL::KXLSessionMAgent(kNone, a).verify("S-2");
         },
         [](const KXL::KXLMessage& r) { EXPECT_EQ(valueAt(r, "/data/verify/session"), "S-2"); },
         [](const Outputs&) { return true; }},
        {"sessionm getValues", "sessionm", "get_values",
         "<session_values><session_value><name>kxcp</name><value><x>1</x></value>"
         "</session_value><session_value><name>login</name><value>bob</value></session_value>"
         "</session_values>",
         [](const FakeAccessSP& a, Outputs& o) {
             KXL::KXLSessionMAgent proxy(kNone, a);
             // The session id is given twice and lands in two places: session() puts it on the
             // message itself, and the argument of getValues goes into the body of the command.
             // The request check looks at both.
             return proxy.session("S-3")->getValues(&o.values, "S-3", {});
         },
         [](const KXL::KXLMessage& r) {
             EXPECT_EQ(r.getSessionID(), "S-3");
             EXPECT_EQ(valueAt(r, "/data/get_values/session"), "S-3");
             // An empty list of names is still sent as an element, so the agent can see that no
             // particular names were asked for.
             EXPECT_TRUE(hasPath(r, "/data/get_values/names"));
         },
         [](const Outputs& o) {
             // The size test must come first. In the error tests the map is empty, and at() throws
             // for a missing key; the && stops before it gets there.
             return o.values.size() == 2 && anyText(o.values.at("kxcp"), "x") == "1" &&
                    anyText(o.values.at("login"), "") == "bob";
         }},
        {"sessionm setValues", "sessionm", "set_values", "",
         [](const FakeAccessSP& a, Outputs&) {
             KXL::KXLSessionMAgent proxy(kNone, a);
             return proxy.session("S-4")->setValues("S-4", sampleValues());
         },
         [](const KXL::KXLMessage& r) {
             EXPECT_EQ(r.getSessionID(), "S-4");
             // sampleValues adds login before kxcp, yet the wire order is kxcp, login: the names
             // go out in the order of the map, not in the order they were added.
             EXPECT_EQ(valuesAt(r, "/data/set_values/session_values", "session_value", "name"),
                       (std::vector<std::string>{"kxcp", "login"}));
             // The kxcp value is nested under x in the map and must keep that nesting inside its
             // value element.
             EXPECT_EQ(valueAt(r, "/data/set_values/session_values/session_value/value/x"), "1");
         },
         [](const Outputs&) { return true; }},
        {"securitym accessCheck", "securitym", "access_check",
         ("<ace><scope>" + kRootText +
          "</scope><operations/><names><name>Log in to RL Hubward</name></names></ace>"),
         [](const FakeAccessSP& a, Outputs& o) {
             // Only the scope and one name are set; the operations stay at their default. The
             // reply mirrors this with an empty operations element, which the reader has to
             // accept.
             KXL::KXLCheck check;
             check.scope = kRoot;
             check.names.insert("Log in to RL Hubward");
             KXL::KXLToken token;
             token.getUserSID() = KXL::KXLSID::createWellKnownSID(KXL::KXLSID::WellKnownLocal);
             // The token is passed by address because it is optional; the asynchronous test
             // further down makes the same call with a null one.
             return KXL::KXLSecurityMAgent(kNone, a).accessCheck(&o.aces, {check}, &token);
         },
         [](const KXL::KXLMessage& r) {
             EXPECT_EQ(valueAt(r, "/data/access_check/checks/check/scope"), kRootText);
             EXPECT_EQ(valueAt(r, "/data/access_check/checks/check/names/name"),
                       "Log in to RL Hubward");
             EXPECT_EQ(valueAt(r, "/data/access_check/token/user_sid"), "S-1-5-32-2");
         },
         [](const Outputs& o) {
             // The size is tested before aces[0] is touched, since the refusal test runs this
             // check on an empty vector.
             return o.aces.size() == 1 && o.aces[0].scope == kRoot &&
                    o.aces[0].names.count("Log in to RL Hubward") == 1;
         }},
        {"infrastructurem list", "infrastructurem", "list_nodes",
         ("<infrastructure_node><id>" + kRootText +
          "</id><type>2</type><folder_attributes><title>Rack 1</title></folder_attributes>"
          "</infrastructure_node><infrastructure_node><id>" +
          kRootText + "</id><type>5</type></infrastructure_node>"),
         [](const FakeAccessSP& a, Outputs& o) {
             return KXL::KXLInfrastructureMAgent(kNone, a).list(&o.nodes, kRoot, 3);
         },
         [](const KXL::KXLMessage& r) {
             EXPECT_EQ(valueAt(r, "/data/list_nodes/parent"), kRootText);
             EXPECT_EQ(valueAt(r, "/data/list_nodes/depth"), "3");
         },
         [](const Outputs& o) {
             // The order of the conditions matters: first the count, then whether the folder
             // attributes were given, and only then their title.
             return o.nodes.size() == 2 && o.nodes[0].folderAttributes.isSpecified() &&
                    o.nodes[0].folderAttributes.get().title == "Rack 1" && o.nodes[1].type == 5;
         }},
        {"infrastructurem getPhysicalRoot", "infrastructurem", "get_physical_root",
         ("<id>" + kRootText + "</id>"),
         [](const FakeAccessSP& a, Outputs& o) {
             // This row and the next differ in nothing but the command name. The replies are
             // identical, so the request check and the command check are what tell the two
             // operations apart.
             return KXL::KXLInfrastructureMAgent(kNone, a).getPhysicalRoot(&o.guid);
         },
         [](const KXL::KXLMessage& r) { EXPECT_TRUE(hasPath(r, "/data/get_physical_root")); },
         [](const Outputs& o) { return o.guid == kRoot; }},
        {"infrastructurem getLogicalRoot", "infrastructurem", "get_logical_root",
         ("<id>" + kRootText + "</id>"),
         [](const FakeAccessSP& a, Outputs& o) {
             return KXL::KXLInfrastructureMAgent(kNone, a).getLogicalRoot(&o.guid);
         },
         [](const KXL::KXLMessage& r) { EXPECT_TRUE(hasPath(r, "/data/get_logical_root")); },
         [](const Outputs& o) { return o.guid == kRoot; }},
        {"userprofile get", "userprofile", "get_profile",
         "<profile><personal_settings><flags>0</flags><email>bob@example.org</email>"
         "<full_name>Bob</full_name></personal_settings></profile>",
         [](const FakeAccessSP& a, Outputs& o) {
             KXL::KXLProfile query(KXL::KXLAuthName("bob", ""));
             // Marks the section as wanted without filling it in. It then appears in the request
             // as an element, which is how the query says what part of the profile it asks for.
             query.personalSettings().specify(true);
             return KXL::KXLUserProfileAgent(kNone, a).get(query, &o.profile);
         },
         [](const KXL::KXLMessage& r) {
             EXPECT_EQ(valueAt(r, "/data/get_profile/profile/auth_name/login_name"), "bob");
             EXPECT_TRUE(hasPath(r, "/data/get_profile/profile/personal_settings"));
         },
         [](const Outputs& o) {
             // isSpecified guards get(): on an untouched profile the section is not given, and the
             // check ends there.
             return o.profile.personalSettings().isSpecified() &&
                    o.profile.personalSettings().get().email == "bob@example.org";
         }},
        {"op_log putOps", "op_log", "put_ops", "",
         [](const FakeAccessSP& a, Outputs&) {
             KXL::KXLRequestProgressData record;
             record.requestID = "op-9";
             record.info = KXL::KXLInfo("The kxcp service was restarted.", "", true);
             record.progress = 100;
             record.status = 4;
             // The same record is sent twice to show that a list is written entry by entry: two
             // request_progress elements with equal ids, not one merged entry.
             return KXL::KXLOpLogAgent(kNone, a).putOps({record, record});
         },
         [](const KXL::KXLMessage& r) {
             EXPECT_EQ(valuesAt(r, "/data/put_ops", "request_progress", "id"),
                       (std::vector<std::string>{"op-9", "op-9"}));
             EXPECT_EQ(valueAt(r, "/data/put_ops/request_progress/info/message"),
                       "The kxcp service was restarted.");
         },
         [](const Outputs&) { return true; }},
        {"sso login", "sso", "sso_login", ("<session>S-50</session>" + kToken),
         [](const FakeAccessSP& a, Outputs& o) {
             return KXL::KXLSSOAgent(kNone, a).login(&o.sessionID, &o.token, "<Response/>",
                                                     KXL::KXLEID(kRoot), "urn:sp");
         },
         [](const KXL::KXLMessage& r) {
             // The SSO response is itself XML, so it is carried in Base64 and does not become part
             // of the message's own element tree.
             EXPECT_EQ(valueAt(r, "/data/sso_login/sso_response"),
                       KXL::Base64::encode("<Response/>"));
             EXPECT_EQ(valueAt(r, "/data/sso_login/eid"), kRootText);
             EXPECT_EQ(valueAt(r, "/data/sso_login/sp_entity_id"), "urn:sp");
         },
         [](const Outputs& o) { return o.sessionID == "S-50"; }},
        {"sso getRegistered", "sso", "get_registered",
         "<sso_config><provider_id>p1</provider_id><enabled>1</enabled>"
         "<sp_entity_id>urn:sp</sp_entity_id></sso_config>",
         [](const FakeAccessSP& a, Outputs& o) {
             return KXL::KXLSSOAgent(kNone, a).getRegistered(KXL::KXLEID(kRoot), &o.sso);
         },
         [](const KXL::KXLMessage& r) {
             EXPECT_EQ(valueAt(r, "/data/get_registered/eid"), kRootText);
         },
         [](const Outputs& o) {
             return o.sso.providerID == "p1" && o.sso.enabled &&
                    o.sso.serviceProviderEntityID == "urn:sp";
         }},
        {"system generatePass", "system", "generate_pass",
         "<auth_name><login_name>tmp-7</login_name></auth_name>",
         [](const FakeAccessSP& a, Outputs& o) {
             // Two ids with different roles. The one given to the constructor picks the
             // destination host, so it must show up in dst/host; the one given to generatePass is
             // part of the command's body. Swapping them would fail both request checks.
             return KXL::KXLSystemAgent(KXL::KXLEID(kRoot), a).generatePass(&o.authName, kNone);
         },
         [](const KXL::KXLMessage& r) {
             EXPECT_EQ(valueAt(r, "/data/generate_pass/eid"), kNone.toString());
             EXPECT_EQ(valueAt(r, "/dst/host"), kRootText) << "served by the node's agent";
         },
         [](const Outputs& o) { return o.authName.getLoginName() == "tmp-7"; }},
        {"system getVocabulary", "system", "get_vocabulary",
         "<vocabularies><vocabulary><name>KXABasicFunctionality</name></vocabulary>"
         "</vocabularies>",
         [](const FakeAccessSP& a, Outputs& o) {
             return KXL::KXLSystemAgent(KXL::KXLEID(kRoot), a)
                 .getVocabulary(&o.vocabulary, {"KXABasicFunctionality"}, {}, {"tuvikadmin"});
         },
         [](const KXL::KXLMessage& r) {
             EXPECT_EQ(valueAt(r, "/data/get_vocabulary/names/name"), "KXABasicFunctionality");
             // The categories set is empty in the call, yet its element must still be present in
             // the request.
             EXPECT_TRUE(hasPath(r, "/data/get_vocabulary/categories"));
             EXPECT_EQ(valueAt(r, "/data/get_vocabulary/parameters/param"), "tuvikadmin");
         },
         [](const Outputs& o) {
             return o.vocabulary.names == std::vector<std::string>{"KXABasicFunctionality"};
         }},
        {"servergroup getInfo", "servergroup", "get_info",
         ("<environment><eid>" + kRootText + "</eid><name>node1</name></environment>"),
         [](const FakeAccessSP& a, Outputs& o) {
             KXL::KXLEIDList eids{KXL::KXLEID(kRoot)};
             // The mask has all 32 bits set. As an unsigned number that is 4294967295, the text
             // expected in the request; a signed conversion would send -1.
             return KXL::KXLServerGroupAgent(kNone, a).getInfo(eids, &o.envs, ~0u);
         },
         [](const KXL::KXLMessage& r) {
             EXPECT_EQ(valueAt(r, "/data/get_info/environments/eid"), kRootText);
             EXPECT_EQ(valueAt(r, "/data/get_info/mask"), "4294967295");
         },
         [](const Outputs& o) {
             // The count is tested first because envs[0] is a pointer that exists only after a
             // successful reply.
             return o.envs.size() == 1 && o.envs[0]->name == "node1" &&
                    o.envs[0]->eid == KXL::KXLEID(kRoot);
         }},
        {"servergroup getVocabulary", "servergroup", "get_vocabulary",
         "<vocabularies><vocabulary><name>a</name></vocabulary><vocabulary><name>b</name>"
         "</vocabulary></vocabularies>",
         [](const FakeAccessSP& a, Outputs& o) {
             return KXL::KXLServerGroupAgent(kNone, a).getVocabulary(&o.vocabulary, {});
         },
         [](const KXL::KXLMessage& r) {
             EXPECT_TRUE(hasPath(r, "/data/get_vocabulary/vocabularies"));
         },
         [](const Outputs& o) {
             // Compared as a vector, so the names must arrive complete and in the order of the
             // reply.
             return o.vocabulary.names == std::vector<std::string>{"a", "b"};
         }},
    };
    return cases;
}

// Scripts the good answer for a row. An empty result selects the ok mark, and any other text
// becomes the content of the reply, so a row needs no separate flag for the kind of answer it
// expects.
void answerSuccess(FakeAgent& agent, const ManagerCase& c) {
    if (c.result.empty()) {
        agent.onOK(c.target, c.command);
    } else {
        agent.onResult(c.target, c.command, c.result);
    }
}

}  // namespace

TEST(ManagerAgents, EveryOperationSendsItsRequestAndReadsItsReply) {
    for (const ManagerCase& c : managerCases()) {
        SCOPED_TRACE(c.name);
        // A new agent and access for each row, so the count of one request and the last request
        // below belong to this row alone.
        FakeAgent agent;
        FakeAccessSP access = makeAccess(agent);
        answerSuccess(agent, c);
        Outputs outputs;
        // Plants an old error before the call. A success must reset the last error to code 0;
        // without this line the check below could pass simply because nothing had failed yet.
        KXL::setLastErrorData(5, "stale");
        EXPECT_EQ(c.call(access, outputs), 0) << KXL::getLastErrorData().text;
        EXPECT_EQ(KXL::getLastErrorData().code, 0);
        // Fatal, because the lines after it look at the last request, which must exist. Being
        // fatal it ends the whole test, so the rows after a failing one are not tried.
        ASSERT_EQ(agent.count(), 1u);
        const KXL::KXLMessage& request = agent.last();
        EXPECT_EQ(request.getTarget(), c.target);
        EXPECT_EQ(FakeAgent::commandName(request), c.command);
        c.request(request);
        EXPECT_TRUE(c.filled(outputs));
    }
}

TEST(ManagerAgents, AgentErrorReachesTheCallerAndLeavesOutputsAlone) {
    for (const ManagerCase& c : managerCases()) {
        SCOPED_TRACE(c.name);
        FakeAgent agent;
        FakeAccessSP access = makeAccess(agent);
        // The text includes the row's name, so an error left over from an earlier row cannot pass
        // for this one.
        agent.onError(c.target, c.command, 2702, std::string(c.name) + " refused");
        Outputs outputs;
        EXPECT_EQ(c.call(access, outputs), 2702);
        EXPECT_EQ(KXL::getLastErrorData(),
                  KXL::KXLRequestErrorData(2702, std::string(c.name) + " refused"));
        // Rows without a result have a filled check that is true from the start, so it proves
        // nothing about them.
        if (!c.result.empty()) {
            EXPECT_FALSE(c.filled(outputs)) << "outputs are read only after a success";
        }
    }
}

TEST(ManagerAgents, UnreadableReplyIsABadReply) {
    for (const ManagerCase& c : managerCases()) {
        // For these rows the ok mark is the proper reply, so it cannot serve as an unreadable one.
        if (c.result.empty()) {
            continue;
        }
        SCOPED_TRACE(c.name);
        FakeAgent agent;
        FakeAccessSP access = makeAccess(agent);
        // Answers with a bare ok where the operation needs content. The exchange itself succeeds,
        // so the failure has to come from reading the reply, and it must give the bad-reply code
        // instead of 0 with empty outputs.
        agent.on(c.target, c.command, [](const Request& r) { return one(r.ok()); });
        Outputs outputs;
        EXPECT_EQ(c.call(access, outputs), KXL::KXL_REQUEST_BAD_REPLY);
        EXPECT_FALSE(c.filled(outputs));
    }
}

TEST(ManagerAgents, MissingOutputIsRefusedWithoutARequest) {
    FakeAgent agent;
    FakeAccessSP access = makeAccess(agent);
    KXL::KXLToken token;
    // The missing output is found before anything is sent, and the error text names the operation.
    // No answer is scripted on the agent, and the count at the end confirms that none of the three
    // calls reached it.
    EXPECT_EQ(KXL::KXLAuthMAgent(kNone, access).getSID(nullptr, KXL::KXLAuthName("a", "")),
              KXL::KXL_REQUEST_NOT_SENT);
    EXPECT_EQ(KXL::getLastErrorData().text, "invalid argument to getSID");
    EXPECT_EQ(KXL::KXLSessionMAgent(kNone, access)
                  .login(nullptr, &token, KXL::KXLAuthName("a", ""), "", 0, 0),
              KXL::KXL_REQUEST_NOT_SENT);
    // The first null, the output list, is what gets refused here. The null token at the end is
    // allowed, as the asynchronous access check shows.
    EXPECT_EQ(KXL::KXLSecurityMAgent(kNone, access).accessCheck(nullptr, {}, nullptr),
              KXL::KXL_REQUEST_NOT_SENT);
    EXPECT_EQ(agent.count(), 0u);
}

TEST(ManagerAgents, SessionCallsOfAnExpiredSessionReportTheAgentCode) {
    // restoreSession tells 414, 2701 and 2702 apart from other failures.
    for (int code : {414, 2701, 2702, 500}) {
        FakeAgent agent;
        FakeAccessSP access = makeAccess(agent);
        agent.onError("sessionm", "get_values", code, "no session");
        // Filled beforehand so that a map cleared or overwritten on failure would be noticed; an
        // empty one could not show the difference.
        KXL::KXLSessionMBase::ValueMap values = sampleValues();
        KXL::KXLSessionMAgent proxy(kNone, access);
        EXPECT_EQ(proxy.session("gone")->getValues(&values, "gone", {}), code);
        EXPECT_EQ(KXL::getLastErrorData().code, code);
        EXPECT_EQ(values.size(), 2u) << "the caller's map is kept";
    }
}

// --- asynchronous manager calls --------------------------------------------------------

TEST(ManagerAgents, AsynchronousVerifyReportsToItsHandler) {
    FakeAgent agent;
    FakeAccessSP access = makeAccess(agent);
    agent.onError("sessionm", "verify", 2701, "session expired");
    boost::intrusive_ptr<RecordingHandler> handler(new RecordingHandler);
    {
        // The agent lives only inside this block, so it is already destroyed when the reply is
        // delivered. The pending request must therefore hold all it needs itself, including the
        // handler.
        KXL::KXLSessionMAgent proxy(kNone, access);
        EXPECT_EQ(proxy.session("S-9")->progress(false)->async(handler, "")->verify("S-9"), 0)
            << "0: the request was handed over";
    }
    // The request is already out, but the handler has heard nothing. Replies wait in the test
    // transport until deliver() is called, which makes the order of events predictable.
    EXPECT_TRUE(handler->events.empty());
    // Set to the opposite of the expected value, so that the false below can only have come from
    // the message.
    bool progress = true;
    ASSERT_EQ(agent.last().getProgress(progress), 0);
    EXPECT_FALSE(progress);
    EXPECT_EQ(agent.last().getSessionID(), "S-9");

    access->transport().deliver();
    // A failed request still ends with finish, after the error. The 0 returned earlier spoke only
    // of the handover; the agent's code reaches the caller through the handler alone.
    EXPECT_EQ(handler->events, (std::vector<std::string>{"start", "error 2701", "finish"}));
    EXPECT_EQ(handler->lastError, KXL::KXLRequestErrorData(2701, "session expired"));
}

TEST(ManagerAgents, AsynchronousOutputsAreFilledWhenTheReplyArrives) {
    FakeAgent agent;
    FakeAccessSP access = makeAccess(agent);
    agent.onResult("securitym", "access_check",
                   "<ace><scope>" + kRootText + "</scope><names><name>r</name></names></ace>");
    agent.onResult("servergroup", "get_vocabulary",
                   "<vocabularies><vocabulary><name>v</name></vocabulary></vocabularies>");
    boost::intrusive_ptr<RecordingHandler> handler(new RecordingHandler);
    // Both outputs are declared outside the block because they are written when the reply arrives,
    // after the agents are gone. With asynchronous use the caller must keep them alive until then.
    std::vector<KXL::KXLAce> aces;
    TestVocMap vocabulary;
    {
        KXL::KXLSecurityMAgent security(kNone, access);
        EXPECT_EQ(security.session("S-1")
                      ->progress(false)
                      ->async(handler, "")
                      ->accessCheck(&aces, {KXL::KXLCheck()}, nullptr),
                  0);
        KXL::KXLServerGroupAgent group(kNone, access);
        // Set in a statement of its own, while the call follows in the next one. The option is
        // stored in the agent and still holds there, so chaining is a convenience and not a
        // requirement.
        group.async(handler, "");
        EXPECT_EQ(group.progress(false)->getVocabulary(&vocabulary, {}), 0);
    }
    EXPECT_TRUE(aces.empty());
    EXPECT_TRUE(vocabulary.names.empty());
    // Delivers both waiting replies and returns how many there were. Before this line both outputs
    // are empty, after it both are filled.
    EXPECT_EQ(access->transport().deliver(), 2u);
    ASSERT_EQ(aces.size(), 1u);
    EXPECT_EQ(aces[0].scope, kRoot);
    EXPECT_EQ(vocabulary.names, std::vector<std::string>{"v"});
    // One handler serves both requests. The events show that each request runs through to its
    // finish before the next one starts, in the order in which they were sent.
    EXPECT_EQ(handler->events, (std::vector<std::string>{"start", "success", "finish", "start",
                                                         "success", "finish"}));
}

TEST(ManagerAgents, ChainOfOptionsEndsOnTheSameAgent) {
    FakeAgent agent;
    FakeAccessSP access = makeAccess(agent);
    KXL::KXLSessionMAgent proxy(kNone, access);
    KXL::KXLSessionM* self = proxy.getThis();
    // Compared with the pointer from getThis(), so each option must hand back the agent itself and
    // not a copy; otherwise settings made in a chain would be lost to later calls on the agent.
    EXPECT_EQ(proxy.session("S")->progress(false)->log(true), self);
    EXPECT_EQ(proxy.getContext()->session, "S");
    EXPECT_TRUE(proxy.getContext()->log);
}

TEST(ManagerAgents, OperationLogReportNamesItsRequest) {
    FakeAgent agent;
    FakeAccessSP access = makeAccess(agent);
    agent.onOK("op_log", "put_ops");
    KXL::KXLOpLogAgent proxy(kNone, access);
    KXL::KXLRequestProgressData record("Stylesheet applied");
    // The handler is empty, so the outcome is simply the returned code. The record's title is
    // passed as the name of the request and must be found in the agent's context afterwards.
    EXPECT_EQ(proxy.sync(KXL::KXLRequestHandlerSP(), record.title)->putOps({record}), 0);
    EXPECT_EQ(proxy.getContext()->handlerName, "Stylesheet applied");
    EXPECT_TRUE(proxy.getContext()->synchronous);
}

// --- the configuration command ---------------------------------------------------------

TEST(SystemAgentConfiguration, SendsTheDocumentInBase64AndAwaitsTheOKMark) {
    FakeAgent agent;
    FakeAccessSP access = makeAccess(agent);
    agent.onOK("system", "configuration");
    const char text[] = "<config><xsl path=\"/x\"/></config>";
    // The length leaves out the terminating zero byte, which sizeof counts and which is not part
    // of the XML. XML_PARSE_NONET keeps the parser from using the network.
    XmlDocPtr doc(xmlReadMemory(text, sizeof text - 1, nullptr, nullptr, XML_PARSE_NONET));
    ASSERT_TRUE(doc);
    KXCPSystemAgent proxy(access);
    EXPECT_EQ(proxy.sendConfiguration(doc.get()), 0);

    const KXL::KXLMessage& request = agent.last();
    EXPECT_EQ(request.getTarget(), "system");
    std::string decoded;
    ASSERT_EQ(KXL::Base64::decode(valueAt(request, "/data/system/configuration"), &decoded), 0);
    // The source text has no XML declaration, so finding one at position 0 shows that the document
    // was serialised as a whole, not just its root element.
    EXPECT_EQ(decoded.rfind("<?xml", 0), 0u) << "the whole document, declaration first";
    EXPECT_NE(decoded.find("<xsl path=\"/x\"/>"), std::string::npos);
}

TEST(SystemAgentConfiguration, RefusalAndMissingDocument) {
    FakeAgent agent;
    FakeAccessSP access = makeAccess(agent);
    agent.onError("system", "configuration", 400, "bad configuration");
    KXCPSystemAgent proxy(access);
    // A null document is refused locally. The count has to be checked before the second call,
    // which does reach the agent.
    EXPECT_EQ(proxy.sendConfiguration(nullptr), KXL::KXL_REQUEST_NOT_SENT);
    EXPECT_EQ(agent.count(), 0u);
    XmlDocPtr doc(xmlNewDoc(BAD_CAST "1.0"));
    // The document takes over the new node and releases it together with itself, so the node needs
    // no owner of its own.
    xmlDocSetRootElement(doc.get(), xmlNewNode(nullptr, BAD_CAST "config"));
    EXPECT_EQ(proxy.sendConfiguration(doc.get()), 400);
    EXPECT_EQ(KXL::getLastErrorData().text, "bad configuration");
}

// --- the file upload -------------------------------------------------------------------

TEST(FileUploadRecords, UploadPieceKeepsItsOwnSourceAndDestination) {
    KXL::KXLFileUploadInfo info("", "/root/f", 3, -2, "abc");
    EXPECT_EQ(info.getSrc(), "");
    EXPECT_EQ(info.getDst(), "/root/f");
    // The piece is created with offset -2, but start() reports 0. The negative value marks the
    // first piece, and the position of its data is still the beginning of the file.
    EXPECT_EQ(info.start(), 0);
    // Same as above except that the bytes are null, although the size says 3. Writing it must
    // fail, since a piece that announces bytes it does not carry would be wrong for the receiver.
    KXL::KXLFileUploadInfo missing("", "/root/f", 3, -2, nullptr);
    MessagePtr message(KXL::KXLMessage::getFactory()->createNew());
    ASSERT_EQ(message->create("packet"), 0);
    KXL::KXLIteratorPtr it(message->newIterator());
    EXPECT_NE(it->putObject(missing, KXL::KXLFileInfo::Writer(), KXL::elem::file_info), 0)
        << "a piece without its bytes is not written";
}

TEST(FileUploadRecords, PieceSizeFollowsTheRateWithinBounds) {
    // The rate is used directly as the next size and is held between the two bounds: 50000 lies
    // between them and is returned as it is, while 0 and -5 are raised to the minimum and 2 to the
    // power 40 is cut to the maximum.
    struct {
        std::int64_t rate;
        std::size_t size;
    } const cases[] = {
        {0, KXCPFileUploadAgent::kMinChunk},  // a clock that did not move
        {-5, KXCPFileUploadAgent::kMinChunk},
        {50000, 50000},
        {std::int64_t(1) << 40, KXCPFileUploadAgent::kMaxChunk},  // a very fast link
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KXCPFileUploadAgent::nextChunkSize(c.rate), c.size) << c.rate;
    }
}

namespace {

// Runs uploads against a scripted agent that records each piece it receives. Tests create a source
// file with fileOf, run the upload, close the descriptor and then inspect pieces. Each test has
// its own directory, removed in TearDown.
class FileUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "upload-test-XXXXXX";
        // mkdtemp replaces the trailing X characters in place, so it needs the string's own
        // writable buffer. The name is copied to m_dir only after it has been changed.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
        m_dir = pattern;
        // The lambda holds a pointer to the fixture and reads refuseAfter at the time of each
        // request, so a test may still change it after SetUp.
        agent.on("filer", "upload", [this](const Request& r) {
            Piece piece;
            piece.offset = valueAt(r.message(), "/data/upload/file_info/offset");
            piece.size = valueAt(r.message(), "/data/upload/file_info/size");
            piece.flags = valueAt(r.message(), "/data/upload/flags");
            piece.destination = valueAt(r.message(), "/data/upload/file_info/destination_path");
            KXL::Base64::decode(valueAt(r.message(), "/data/upload/file_info/content"),
                                &piece.bytes);
            // Recorded before the decision to refuse, so a refused piece counts as well. With
            // refuseAfter at 1, the first piece gives 1 > 1 and is accepted; the second gives 2 >
            // 1 and is refused, leaving two entries.
            pieces.push_back(piece);
            if (refuseAfter >= 0 && static_cast<int>(pieces.size()) > refuseAfter) {
                return one(r.error(28, "No space left on device"));
            }
            return one(r.ok());
        });
    }
    void TearDown() override {
        std::string command = "rm -rf " + m_dir;
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // A file of `size` bytes with a recognisable pattern; an open descriptor.
    int fileOf(std::size_t size, std::string* content) {
        content->clear();
        for (std::size_t i = 0; i < size; ++i) {
            // The letters run a, h, o, v, c and repeat only after 26 bytes, as 7 and 26 have no
            // common factor. 16384 is 630 times 26 plus 4, so the data after the first piece
            // starts at another letter, and a piece sent twice or from the wrong place changes the
            // joined content.
            content->push_back(static_cast<char>('a' + (i * 7) % 26));
        }
        std::string path = m_dir + "/f";
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        // Writing leaves the file offset at the end. The rewind that follows puts it back to the
        // start, where a reader of the descriptor is expected to begin.
        EXPECT_EQ(::write(fd, content->data(), content->size()),
                  static_cast<ssize_t>(content->size()));
        ::lseek(fd, 0, SEEK_SET);
        // The descriptor now belongs to the test, which closes it once the upload has returned.
        return fd;
    }

    // Holds one request as it was received. The numbers stay as text so that tests compare exactly
    // what was on the wire; the content is already decoded from Base64.
    struct Piece {
        std::string offset, size, flags, destination, bytes;
    };

    // Must be declared before access, which is made from it: members are initialised in order of
    // declaration and destroyed in reverse, so the agent exists for as long as access does.
    FakeAgent agent;
    FakeAccessSP access = makeAccess(agent);
    std::vector<Piece> pieces;
    // A negative value means that no piece is refused; otherwise it is the number of pieces
    // accepted before the refusals begin.
    int refuseAfter = -1;
    std::string m_dir;
};

}  // namespace

TEST_F(FileUploadTest, EmptyFileIsOneEmptyPieceAtOffsetMinusTwo) {
    std::string content;
    int fd = fileOf(0, &content);
    KXCPFileUploadAgent upload(KXL::KXLEID(kRoot), "/root/empty", access);
    EXPECT_EQ(upload.upload(fd), 0);
    ::close(fd);
    // A file with no data still causes one request, so the agent learns about the destination. It
    // is a first piece like any other, with offset -2, but has size 0.
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].offset, "-2");
    EXPECT_EQ(pieces[0].size, "0");
    EXPECT_EQ(pieces[0].flags, "1");
    EXPECT_EQ(pieces[0].destination, "/root/empty");
    EXPECT_EQ(upload.getError(), "");
    // The id given to the constructor selects the host, as for the other agents that are bound to
    // a node.
    EXPECT_EQ(valueAt(agent.last(), "/dst/host"), kRootText);
    EXPECT_EQ(agent.last().getTarget(), "filer");
}

TEST_F(FileUploadTest, LargeFileGoesInPiecesThatAddUpToTheFile) {
    std::string content;
    int fd = fileOf(40000, &content);
    KXCPFileUploadAgent upload(KXL::KXLEID(kRoot), "/root/big", access);
    EXPECT_EQ(upload.upload(fd), 0);
    ::close(fd);
    // Only the first size is fixed. Later sizes follow the measured rate and can differ from run
    // to run, so the test checks that the pieces fit together and not how many there are.
    ASSERT_GE(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].offset, "-2");
    EXPECT_EQ(pieces[0].bytes.size(), KXCPFileUploadAgent::kFirstChunk);
    // The second piece gives a real position, the 16384 bytes already sent. That leaves 23616 of
    // the 40000 bytes for this piece and any that follow.
    EXPECT_EQ(pieces[1].offset, "16384");
    std::string joined;
    std::size_t expectedOffset = 0;
    for (const Piece& piece : pieces) {
        // Zero only for the first piece, whose offset is the special -2. From then on each offset
        // must equal the sum of the sizes before it, which rules out gaps and overlaps.
        if (expectedOffset != 0) {
            EXPECT_EQ(piece.offset, std::to_string(expectedOffset));
        }
        EXPECT_EQ(piece.size, std::to_string(piece.bytes.size()));
        EXPECT_GE(piece.bytes.size(), 1u) << "no empty piece after the first";
        joined += piece.bytes;
        expectedOffset += piece.bytes.size();
    }
    EXPECT_EQ(joined, content);
}

TEST_F(FileUploadTest, RefusedPieceStopsTheUploadWithTheAgentText) {
    refuseAfter = 1;
    std::string content;
    int fd = fileOf(40000, &content);
    KXCPFileUploadAgent upload(KXL::KXLEID(kRoot), "/root/big", access);
    // The upload returns its own failure value 1, not the agent's code 28; the agent's reason is
    // found in getError().
    EXPECT_EQ(upload.upload(fd), 1);
    ::close(fd);
    // One accepted and one refused piece. The file has more data than the first piece holds, and
    // nothing is sent after the refusal, not even a retry.
    EXPECT_EQ(pieces.size(), 2u);
    EXPECT_EQ(upload.getError(), "File uploading failed with error: No space left on device");
}

TEST_F(FileUploadTest, ReadErrorIsReportedWithTheSystemText) {
    // A directory can be opened for reading, but read() on it fails with EISDIR. That gives a
    // dependable read error that does not hinge on file permissions.
    int fd = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    KXCPFileUploadAgent upload(KXL::KXLEID(kRoot), "/root/dir", access);
    EXPECT_EQ(upload.upload(fd), 1);
    ::close(fd);
    EXPECT_EQ(upload.getError(), "Cannot read file : Is a directory");
    // The read fails before there is a first piece to send, so the agent receives nothing. This
    // differs from an empty file, where the read succeeds and one piece goes out.
    EXPECT_TRUE(pieces.empty());
}
