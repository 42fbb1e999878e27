// Request agents and manager agents against the stand-in agent.
//
// The agents talk to standins/agent/agent.py over a real link, set up as a
// worker process has it: a blocking local-socket pipe whose greeting has
// been read, an accesser over it named after the greeting, and a
// KXCPSyncAccess over that accesser, whose synchronous connections carry
// the requests. Every manager operation the program calls runs once the
// way the agent grants it and once the way the agent refuses it; a refusal
// must reach the caller as the agent's own code and text
// (KXL::getLastErrorData()) and leave the caller's outputs alone.
// Operations the agent never refuses of itself are refused through the
// stand-in's "error" fault switch; the infrastructure roots are refused by
// a second stand-in that has no infrastructure at all.
//
// Asynchronous requests go over a link bound to an event loop: the agent
// hands the request to the access's asynchronous connection with its task,
// and the request handler hears the outcome when the loop delivers it.
//
// Besides, a raw request (the stale-task finisher's pager query) goes out
// synchronously, and every form in which the stand-in can answer (chunks,
// progress reports, foreign and ID-less answers, late or missing answers,
// a dropped link, malformed bytes) must end a synchronous wait with the
// right outcome.
//
// The scenario is tests/data/standin/agents.json.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <libxml/parser.h>

#include "agent/KXCPFileUploadAgent.h"
#include "agent/KXCPSyncAccess.h"
#include "agent/KXCPSystemAgent.h"
#include "KXLAgents/KXLAuthM.h"
#include "KXLAgents/KXLInfrastructureM.h"
#include "KXLAgents/KXLLastError.h"
#include "KXLAgents/KXLOpLog.h"
#include "KXLAgents/KXLRawRequestAgent.h"
#include "KXLAgents/KXLSSO.h"
#include "KXLAgents/KXLSecurityM.h"
#include "KXLAgents/KXLServerGroupAgent.h"
#include "KXLAgents/KXLSessionM.h"
#include "KXLAgents/KXLSystemAgent.h"
#include "KXLAgents/KXLUserProfile.h"
#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLCore/KXLBase64.h"
#include "KXL/thread_clock.h"
#include "support/agent_test_transport.h"
#include "support/standin_link.h"
#include "support/standin_process.h"
#include "KXAXML/XmlTree.h"
#include "agent/agents_standin_support.h"

namespace {

using namespace agents_standin_test;

// --- every manager operation, granted and refused ------------------------------------------

typedef std::function<int(const KXLAccessProviderSP&)> Call;

// How an operation is refused.
enum class Refusal {
    kScenario,  // the agent refuses the arguments of `refused` itself
    kBare,      // the bare agent refuses `refused`
    kFault,     // the agent's error fault switch refuses the next request
};

// A row is filled by position, so the order of these fields is fixed by the table in
// operationCases(). The service and command come last and have defaults, which lets rows without a
// fault switch leave them out.
struct OperationCase {
    const char* name;
    // The call the agent grants; it checks the outputs itself.
    Call granted;
    // The call the agent refuses; it checks that its outputs stayed as they
    // were.
    Call refused;
    Refusal how;
    // The refused call must return this code, and the last error's record must hold it together
    // with the text below. The two are compared as one record, so a changed word in the agent's
    // message fails the row.
    int code;
    std::string text;
    // For Refusal::kFault: the service and command the switch matches.
    const char* service = "";
    const char* command = "";
};

// Outputs that a refused call must leave as they were.
const std::string kUntouched = "untouched";

// Reads the text at a path inside a session value: an empty path reads the value itself, "items/i"
// an element nested in it. The result of getValue() is dropped, so a caller notices a failed read
// by comparing the text.
std::string anyText(const KXL::KXLSession::ValueData& value, const std::string& path) {
    std::string text;
    value.any()->getValue(text, path);
    return text;
}

// An empty set of names is a valid check too: it names no permission, and the agent answers with
// what is granted on the scope, as the session-based check in "securitym accessCheck" shows.
KXL::KXLCheck checkOf(const KXL::KXLGUID& scope, std::set<std::string> names) {
    KXL::KXLCheck check;
    check.scope = scope;
    check.names = std::move(names);
    return check;
}

// Builds the record of a finished operation. The putOps row searches the agent's scenario for this
// info text after the call, so the wording here and there must stay the same.
KXL::KXLRequestProgressData closedEntry(const std::string& id) {
    KXL::KXLRequestProgressData record;
    record.requestID = id;
    record.info = KXL::KXLInfo("The kxcp service was restarted.", "", true);
    record.progress = 100;
    record.status = 4;
    return record;
}

// A log-on the agent refuses: the session ID the caller holds stays as it
// was.
typedef std::function<int(const KXLAccessProviderSP&, std::string*, KXL::KXLToken*)> LogOn;

// Wraps a log-on so that its session output starts as the marker and must still be the marker
// after the refusal. The returned call holds its own copy of logOn, because it runs long after
// this function has ended. The code passes through to the test, which compares it with the row's.
Call refusedLogOn(LogOn logOn) {
    return [=](const KXLAccessProviderSP& a) {
        std::string session = kUntouched;
        KXL::KXLToken token;
        int rc = logOn(a, &session, &token);
        EXPECT_EQ(session, kUntouched);
        return rc;
    };
}

// A root query of the infrastructure manager: the root starts as `start`
// and must hold `expected` afterwards.
Call rootQuery(int (KXL::KXLInfrastructureMAgent::*query)(KXL::KXLGUID*), KXL::KXLGUID start,
               KXL::KXLGUID expected) {
    // The same lambda serves both halves of a row. Granted, an empty GUID must turn into the root;
    // refused, start and expected are both kRacks, so a call that cleared or replaced the output
    // would show. The captures are copies, as the call outlives the arguments.
    return [=](const KXLAccessProviderSP& a) {
        KXL::KXLGUID root = start;
        KXL::KXLInfrastructureMAgent proxy(kNone, a);
        int rc = (proxy.*query)(&root);
        EXPECT_EQ(root, expected);
        return rc;
    };
}

// The table is built at the first call, from inside a test, when the constants its texts use, such
// as kUnknownEnv, already exist. Building it sends nothing; the lambdas run when the test calls
// them. Rows share one agent whose scenario keeps their changes, so a row that ends or alters
// something works on a session of its own.
const std::vector<OperationCase>& operationCases() {
    static const std::vector<OperationCase> cases = {
        {"authm getAuthName",
         [](const KXLAccessProviderSP& a) {
             KXL::KXLAuthName name;
             KXL::KXLAuthNameType type = KXL::KXL_AUTH_NAME_UNKNOWN;
             int rc =
                 KXL::KXLAuthMAgent(kNone, a).getAuthName(&name, &type, sid(kServiceSID), nullptr);
             EXPECT_EQ(name.getLoginName(), "svc");
             EXPECT_EQ(name.getRealm(), "ops");
             EXPECT_EQ(type, KXL::KXL_AUTH_NAME_USER);
             // The second lookup writes to the same outputs, so the type has to change from user
             // to group. Its return code is not looked at; the name and type below stand for it.
             KXL::KXLAuthMAgent(kNone, a).getAuthName(&name, &type, sid(kAdministratorsSID),
                                                      nullptr);
             EXPECT_EQ(name.getLoginName(), "administrators");
             EXPECT_EQ(type, KXL::KXL_AUTH_NAME_GROUP);
             return rc;
         },
         [](const KXLAccessProviderSP& a) {
             KXL::KXLAuthName name(kUntouched, "");
             // Group, not the unknown type, is the starting value: a refused call that reset the
             // type to its default would otherwise go unnoticed.
             KXL::KXLAuthNameType type = KXL::KXL_AUTH_NAME_GROUP;
             int rc =
                 KXL::KXLAuthMAgent(kNone, a).getAuthName(&name, &type, sid(kUnknownSID), nullptr);
             EXPECT_EQ(name.getLoginName(), kUntouched);
             EXPECT_EQ(type, KXL::KXL_AUTH_NAME_GROUP);
             return rc;
         },
         Refusal::kScenario, 404, std::string("unknown sid ") + kUnknownSID},
        {"authm getSID",
         [](const KXLAccessProviderSP& a) {
             KXL::KXLSID found;
             int rc = KXL::KXLAuthMAgent(kNone, a).getSID(&found, KXL::KXLAuthName("admin", ""));
             EXPECT_EQ(found.toString(), kAdminSID);
             return rc;
         },
         [](const KXLAccessProviderSP& a) {
             // A real SID of another principal is the starting value, so both a cleared and an
             // overwritten output fail the comparison.
             KXL::KXLSID found = sid(kServiceSID);
             int rc = KXL::KXLAuthMAgent(kNone, a).getSID(&found, KXL::KXLAuthName("nobody", ""));
             EXPECT_EQ(found.toString(), kServiceSID);
             return rc;
         },
         Refusal::kScenario, 404, "unknown user nobody"},
        {"authm authenticate",
         [](const KXLAccessProviderSP& a) {
             KXL::KXLToken token;
             int rc = KXL::KXLAuthMAgent(kNone, a).authenticate(
                 &token, KXL::KXLAuthName("admin", ""), "secret");
             EXPECT_EQ(token.getUserSID().toString(), kAdminSID);
             EXPECT_TRUE(token.containsSID(sid(kAdministratorsSID)));
             return rc;
         },
         [](const KXLAccessProviderSP& a) {
             KXL::KXLToken token;
             // The token starts with the service's SID, and the log-on names admin: a token filled
             // in spite of the wrong password would carry a different SID.
             token.getUserSID() = sid(kServiceSID);
             int rc = KXL::KXLAuthMAgent(kNone, a).authenticate(
                 &token, KXL::KXLAuthName("admin", ""), "wrong");
             EXPECT_EQ(token.getUserSID().toString(), kServiceSID);
             return rc;
         },
         Refusal::kScenario, 403, "authentication failed"},
        {"sessionm login",
         [](const KXLAccessProviderSP& a) {
             std::string session;
             KXL::KXLToken token;
             // 192.168.1.1: an address with the top bit set stays unsigned.
             int rc = KXL::KXLSessionMAgent(kNone, a).login(
                 &session, &token, KXL::KXLAuthName("admin", ""), "secret", 0, 3232235777u);
             // The agent picks the ID, so the test can check no more than its beginning. rfind()
             // with position 0 looks at the start alone and works as a "starts with".
             EXPECT_EQ(session.rfind("s", 0), 0u) << session;
             EXPECT_EQ(token.getUserSID().toString(), kAdminSID);
             return rc;
         },
         refusedLogOn([](const KXLAccessProviderSP& a, std::string* session, KXL::KXLToken* token) {
             return KXL::KXLSessionMAgent(kNone, a).login(
                 session, token, KXL::KXLAuthName("locked", ""), "locked", 0, 0x7f000001u);
         }),
         Refusal::kScenario, 403, "authentication failed"},
        {"sessionm loginAs",
         [](const KXLAccessProviderSP& a) {
             std::string session;
             KXL::KXLToken token;
             int rc = KXL::KXLSessionMAgent(kNone, a).loginAs(&session, &token, sid(kAdminSID), 0);
             EXPECT_FALSE(session.empty());
             EXPECT_EQ(token.getUserSID().toString(), kAdminSID);
             // The container administrator's log-on: the environment's
             // local administrator SID.
             KXL::KXLLocalSID root(0, KXL::KXLLocalSID::PrincipalAdministrator, kContainer);
             // This log-on reuses session and token, so the checks of the first one have to come
             // before it. Its result is compared here, and rc keeps the first call's code for the
             // test.
             EXPECT_EQ(KXL::KXLSessionMAgent(kNone, a).loginAs(&session, &token, root.getSID(), 0),
                       0);
             EXPECT_EQ(token.getUserSID(), root.getSID());
             return rc;
         },
         refusedLogOn([](const KXLAccessProviderSP& a, std::string* session, KXL::KXLToken* token) {
             return KXL::KXLSessionMAgent(kNone, a).loginAs(session, token, sid(kUnknownSID), 0);
         }),
         Refusal::kScenario, 404, std::string("unknown sid ") + kUnknownSID},
        {"sessionm duplicateSession",
         [](const KXLAccessProviderSP& a) {
             std::string copy;
             KXL::KXLToken token;
             int rc =
                 KXL::KXLSessionMAgent(kNone, a).duplicateSession(&copy, &token, kLiveSession, 0);
             EXPECT_FALSE(copy.empty());
             // A duplicate has an ID of its own; getting the old ID back would mean that both
             // names lead to one session.
             EXPECT_NE(copy, kLiveSession);
             KXL::KXLSessionMBase::ValueMap values;
             KXL::KXLSessionMAgent proxy(kNone, a);
             // The empty list of names asks for the values without picking some out. The request
             // runs in the copy's own session, which also shows that the new ID can be used at
             // once.
             EXPECT_EQ(proxy.session(copy)->getValues(&values, copy, {}), 0);
             EXPECT_EQ(values.count("lang"), 1u) << "the copy has the values";
             return rc;
         },
         refusedLogOn([](const KXLAccessProviderSP& a, std::string* session, KXL::KXLToken* token) {
             return KXL::KXLSessionMAgent(kNone, a).duplicateSession(session, token, kNoSession, 0);
         }),
         Refusal::kScenario, 2701, "session not found"},
        {"sessionm logout",
         [](const KXLAccessProviderSP& a) {
             std::string session;
             KXL::KXLToken token;
             // Logs on afresh to have a session to end. Ending kLiveSession instead would break
             // the later rows and tests, which use it on the same agent.
             KXL::KXLSessionMAgent(kNone, a).loginAs(&session, &token, sid(kAdminSID), 0);
             int rc = KXL::KXLSessionMAgent(kNone, a).logout(session);
             // The code is 2702, expired, and not 2701, not found: the agent still knows the ID of
             // a session that has been ended.
             EXPECT_EQ(KXL::KXLSessionMAgent(kNone, a).verify(session), 2702)
                 << "the session has ended";
             return rc;
         },
         [](const KXLAccessProviderSP& a) {
             return KXL::KXLSessionMAgent(kNone, a).logout(kExpiredSession);
         },
         Refusal::kScenario, 2702, "session expired"},
        {"sessionm verify",
         [](const KXLAccessProviderSP& a) {
             return KXL::KXLSessionMAgent(kNone, a).verify(kLiveSession);
         },
         [](const KXLAccessProviderSP& a) {
             return KXL::KXLSessionMAgent(kNone, a).verify(kExpiredSession);
         },
         Refusal::kScenario, 2702, "session expired"},
        {"sessionm getValues",
         [](const KXLAccessProviderSP& a) {
             KXL::KXLSessionMBase::ValueMap values;
             KXL::KXLSessionMAgent proxy(kNone, a);
             int rc = proxy.session(kLiveSession)->getValues(&values, kLiveSession, {});
             EXPECT_EQ(values.count("lang"), 1u);
             EXPECT_EQ(values.count("items"), 1u);
             // The counts above are EXPECTs and do not stop the lambda. Without this guard, at()
             // would throw on a missing key and end the whole test instead of reporting one failed
             // row.
             if (values.count("lang") == 1 && values.count("items") == 1) {
                 EXPECT_EQ(anyText(values.at("lang"), ""), "en");
                 EXPECT_EQ(anyText(values.at("items"), "items/i"), "1") << "markup stays markup";
             }
             return rc;
         },
         [](const KXLAccessProviderSP& a) {
             KXL::KXLSessionMBase::ValueMap values;
             // Indexing the map creates an empty entry under the marker key. After the refusal the
             // size must be 1 with that key present, which rules out a cleared map as well as one
             // with values added.
             values[kUntouched];
             KXL::KXLSessionMAgent proxy(kNone, a);
             int rc = proxy.session(kNoSession)->getValues(&values, kNoSession, {});
             EXPECT_EQ(values.size(), 1u);
             EXPECT_EQ(values.count(kUntouched), 1u);
             return rc;
         },
         Refusal::kScenario, 2701, "session not found"},
        {"sessionm setValues",
         [](const KXLAccessProviderSP& a) {
             std::string session;
             KXL::KXLToken token;
             // The values are written to a duplicate, so kLiveSession keeps its own for the other
             // rows and tests. The duplicate also starts with values that setValues() must not
             // remove.
             KXL::KXLSessionMAgent(kNone, a).duplicateSession(&session, &token, kLiveSession, 0);
             KXL::KXLSessionMBase::ValueMap values;
             values["theme"].any()->putValue(std::string("dark"), "");
             // The path puts the text into nested elements, id below screen, within the value. The
             // same path has to find it again after the trip to the agent and back.
             values["kxcp"].any()->putValue(std::string("7"), "screen/id");
             KXL::KXLSessionMAgent proxy(kNone, a);
             int rc = proxy.session(session)->setValues(session, values);
             KXL::KXLSessionMBase::ValueMap stored;
             EXPECT_EQ(proxy.session(session)->getValues(&stored, session, {}), 0);
             // The copy brings lang and items, and the call adds theme and kxcp: 2 + 2 = 4. A call
             // that replaced the whole set would leave 2.
             EXPECT_EQ(stored.size(), 4u) << "values not named stay";
             if (stored.count("theme") == 1 && stored.count("kxcp") == 1) {
                 EXPECT_EQ(anyText(stored.at("theme"), ""), "dark");
                 EXPECT_EQ(anyText(stored.at("kxcp"), "screen/id"), "7");
             }
             return rc;
         },
         [](const KXLAccessProviderSP& a) {
             KXL::KXLSessionMBase::ValueMap values;
             values["theme"].any()->putValue(std::string("dark"), "");
             // No session() is set on this proxy and the ID argument is empty, so the request
             // names no session at all. The agent answers that with a code of its own, 414,
             // different from the one for an unknown ID.
             return KXL::KXLSessionMAgent(kNone, a).setValues("", values);
         },
         Refusal::kScenario, 414, "session id is missing"},
        {"securitym accessCheck",
         [](const KXLAccessProviderSP& a) {
             KXL::KXLToken token;
             token.getUserSID() = sid(kAdminSID);
             // The token is put together by hand, with the user and one group, and handed to the
             // check directly. No log-on and no session take part in this half of the row.
             token.getSIDs().insert(sid(kAdministratorsSID));
             std::vector<KXL::KXLAce> aces;
             int rc = KXL::KXLSecurityMAgent(kNone, a).accessCheck(
                 &aces, {checkOf(kMaster, {"read", "write"}), checkOf(kContainer, {"read"})},
                 &token);
             // The answers keep the order of the checks. For kMaster read and write are asked and
             // read comes back; for kContainer the entry is there but its set of names is empty,
             // so a denial is an empty entry and not a missing one.
             EXPECT_EQ(aces.size(), 2u) << "one entry per check";
             if (aces.size() == 2) {
                 EXPECT_EQ(aces[0].scope, kMaster);
                 EXPECT_EQ(aces[0].names, std::set<std::string>{"read"});
                 EXPECT_TRUE(aces[1].names.empty()) << "nothing granted there";
             }
             // Without a token: the principal of the request's session.
             aces.clear();
             // A null token makes the session decide whose rights are checked, so this proxy needs
             // session() while the one above did without. The check names no permission, and the
             // answer lists those granted on kMaster.
             KXL::KXLSecurityMAgent bySession(kNone, a);
             EXPECT_EQ(bySession.session(kLiveSession)
                           ->accessCheck(&aces, {checkOf(kMaster, {})}, nullptr),
                       0);
             EXPECT_EQ(aces.size(), 1u);
             if (aces.size() == 1) {
                 EXPECT_EQ(aces[0].names, (std::set<std::string>{"Log in to RL Hubward", "read"}));
             }
             return rc;
         },
         [](const KXLAccessProviderSP& a) {
             // One entry holding the marker name is the starting value, so a list that was
             // emptied, extended or replaced with a fresh entry fails one of the two checks below.
             std::vector<KXL::KXLAce> aces(1);
             aces[0].names.insert(kUntouched);
             KXL::KXLSecurityMAgent proxy(kNone, a);
             int rc = proxy.session(kExpiredSession)
                          ->accessCheck(&aces, {checkOf(kMaster, {"read"})}, nullptr);
             EXPECT_EQ(aces.size(), 1u);
             EXPECT_EQ(aces[0].names.count(kUntouched), 1u);
             return rc;
         },
         Refusal::kScenario, 2702, "session expired"},
        {"infrastructurem list",
         [](const KXLAccessProviderSP& a) {
             std::vector<KXL::KXLInfrastructureNode> nodes;
             int rc = KXL::KXLInfrastructureMAgent(kNone, a).list(&nodes, kPhysicalRoot, 3);
             // The queried root itself is not in the list. Depth counts from it: kMaster has depth
             // 1, and its single child kContainer has depth 2 and follows it directly.
             EXPECT_EQ(nodes.size(), 3u);
             if (nodes.size() == 3) {
                 EXPECT_EQ(nodes[0].id, kMaster);
                 EXPECT_EQ(nodes[0].depth, 1);
                 EXPECT_EQ(nodes[0].childCount, 1);
                 EXPECT_EQ(nodes[1].id, kContainer) << "depth first";
                 EXPECT_EQ(nodes[1].depth, 2);
                 EXPECT_EQ(nodes[2].id, kRacks);
                 EXPECT_TRUE(nodes[2].folderAttributes.isSpecified());
                 EXPECT_EQ(nodes[2].folderAttributes.get().title, "Racks");
             }
             return rc;
         },
         [](const KXLAccessProviderSP& a) {
             // Two blank nodes are the starting value. An empty vector could not tell a refused
             // call that cleared the list from one that left it alone.
             std::vector<KXL::KXLInfrastructureNode> nodes(2);
             int rc = KXL::KXLInfrastructureMAgent(kNone, a).list(&nodes, kUnknownEnv, 3);
             EXPECT_EQ(nodes.size(), 2u);
             return rc;
         },
         Refusal::kScenario, 404, "unknown node " + kUnknownEnv.toString()},
        {"infrastructurem getPhysicalRoot",
         rootQuery(&KXL::KXLInfrastructureMAgent::getPhysicalRoot, KXL::KXLGUID(), kPhysicalRoot),
         rootQuery(&KXL::KXLInfrastructureMAgent::getPhysicalRoot, kRacks, kRacks), Refusal::kBare,
         404, "no physical root"},
        {"infrastructurem getLogicalRoot",
         rootQuery(&KXL::KXLInfrastructureMAgent::getLogicalRoot, KXL::KXLGUID(), kLogicalRoot),
         rootQuery(&KXL::KXLInfrastructureMAgent::getLogicalRoot, kRacks, kRacks), Refusal::kBare,
         404, "no logical root"},
        {"userprofile get",
         [](const KXLAccessProviderSP& a) {
             // A profile doubles as the query: its name or SID says whose profile is wanted, and
             // each section marked with specify() is asked for. Interface settings are not marked
             // here and must therefore be missing from the answer.
             KXL::KXLProfile query(KXL::KXLAuthName("admin", ""));
             query.personalSettings().specify(true);
             KXL::KXLProfile profile;
             int rc = KXL::KXLUserProfileAgent(kNone, a).get(query, &profile);
             EXPECT_EQ(profile.getID(), 1);
             EXPECT_TRUE(profile.sid().isSpecified());
             EXPECT_EQ(profile.sid().get().toString(), kAdminSID);
             EXPECT_TRUE(profile.personalSettings().isSpecified());
             EXPECT_EQ(profile.personalSettings().get().email, "admin@localhost");
             EXPECT_FALSE(profile.interfaceSettings().isSpecified()) << "only what was asked";
             // The same profile found by the user's SID.
             KXL::KXLProfile bySID(sid(kAdminSID));
             bySID.personalSettings().specify(true);
             KXL::KXLProfile same;
             EXPECT_EQ(KXL::KXLUserProfileAgent(kNone, a).get(bySID, &same), 0);
             EXPECT_EQ(same.authName().get().getLoginName(), "admin");
             EXPECT_EQ(same.personalSettings().get().fullName, "Administrator");
             return rc;
         },
         [](const KXLAccessProviderSP& a) {
             KXL::KXLProfile query(KXL::KXLAuthName("nobody", ""));
             KXL::KXLProfile profile;
             // 77 is a marker that differs from the ID 1 the granted call gets, so a profile
             // filled or reset by the refused call would show.
             profile.setID(77);
             int rc = KXL::KXLUserProfileAgent(kNone, a).get(query, &profile);
             EXPECT_EQ(profile.getID(), 77);
             return rc;
         },
         Refusal::kScenario, 404, "unknown user nobody"},
        {"op_log putOps",
         [](const KXLAccessProviderSP& a) {
             // This record was never logged before, while closedEntry() gives a finished one. Both
             // go out in one call, so the row covers a list of records in different states.
             KXL::KXLRequestProgressData added("xslt.process");
             added.requestID = "standin-test-17";
             added.status = 1;
             // The progress report's form: synchronous, named by the record.
             KXL::KXLOpLogAgent proxy(kNone, a);
             int rc = proxy.sync(KXL::KXLRequestHandlerSP(), added.title)
                          ->putOps({closedEntry("stale-1"), added});
             // The return code does not say what was stored, so the agent's scenario is fetched
             // and searched for the new record's ID and for the closed record's text.
             const std::string now = scenarioNow();
             EXPECT_NE(now.find("standin-test-17"), std::string::npos) << "a new entry";
             EXPECT_NE(now.find("The kxcp service was restarted."), std::string::npos) << now;
             return rc;
         },
         [](const KXLAccessProviderSP& a) {
             return KXL::KXLOpLogAgent(kNone, a).putOps({closedEntry("stale-2")});
         },
         Refusal::kFault, 503, "operation log is busy", "op_log", "put_ops"},
        {"sso login",
         [](const KXLAccessProviderSP& a) {
             std::string session;
             KXL::KXLToken token;
             // The refused half sends the same response and environment and changes the entity ID
             // alone, so its 403 comes from the service provider's name and not from the response.
             int rc = KXL::KXLSSOAgent(kNone, a).login(&session, &token, kSSOResponse, kContainer,
                                                       kEntityID);
             EXPECT_FALSE(session.empty());
             EXPECT_EQ(token.getUserSID().toString(), kAdminSID);
             return rc;
         },
         refusedLogOn([](const KXLAccessProviderSP& a, std::string* session, KXL::KXLToken* token) {
             return KXL::KXLSSOAgent(kNone, a).login(session, token, kSSOResponse, kContainer,
                                                     "https://elsewhere/sp");
         }),
         Refusal::kScenario, 403, "unknown service provider"},
        {"sso getRegistered",
         [](const KXLAccessProviderSP& a) {
             KXL::KXLSSOServiceProviderConfig config;
             int rc = KXL::KXLSSOAgent(kNone, a).getRegistered(kContainer, &config);
             EXPECT_EQ(config.providerID, "local-idp");
             EXPECT_TRUE(config.enabled);
             EXPECT_EQ(config.serviceProviderEntityID, kEntityID);
             EXPECT_EQ(config.singleSignOnURL, "https://localhost/idp/sso");
             return rc;
         },
         [](const KXLAccessProviderSP& a) {
             KXL::KXLSSOServiceProviderConfig config;
             config.providerID = kUntouched;
             // kContainer has a registered provider and kMaster has none. The environment is known
             // to the agent, so this covers a missing registration and not an unknown ID.
             int rc = KXL::KXLSSOAgent(kNone, a).getRegistered(kMaster, &config);
             EXPECT_EQ(config.providerID, kUntouched);
             return rc;
         },
         Refusal::kScenario, 404, "no service provider is registered for " + kMaster.toString()},
        {"servergroup getInfo",
         [](const KXLAccessProviderSP& a) {
             std::vector<boost::shared_ptr<TestEnv>> envs;
             int rc = KXL::KXLServerGroupAgent(kNone, a).getInfo(
                 KXL::KXLEIDList{kContainer, kUnknownEnv}, &envs, 0xffffffffu);
             EXPECT_EQ(envs.size(), 1u) << "unknown environments are left out";
             if (envs.size() == 1) {
                 EXPECT_EQ(envs[0]->eid, kContainer);
                 EXPECT_EQ(envs[0]->name, "ct101");
             }
             return rc;
         },
         [](const KXLAccessProviderSP& a) {
             // The vector holds one null pointer as its starting value, and its size is all that
             // is compared. An empty list of IDs is no error to the agent, which is why this
             // refusal needs the fault switch.
             std::vector<boost::shared_ptr<TestEnv>> envs(1);
             int rc =
                 KXL::KXLServerGroupAgent(kNone, a).getInfo(KXL::KXLEIDList{}, &envs, 0xffffffffu);
             EXPECT_EQ(envs.size(), 1u);
             return rc;
         },
         Refusal::kFault, 503, "server group is busy", "servergroup", "get_info"},
        {"servergroup getVocabulary",
         [](const KXLAccessProviderSP& a) {
             TestVocMap map;
             int rc = KXL::KXLServerGroupAgent(kNone, a).getVocabulary(&map, {});
             EXPECT_EQ(map.names,
                       (std::vector<std::string>{"KXABasicFunctionality", "KXAStorage"}));
             // The first call, with no IDs, brought both vocabularies. This one names a single
             // vocabulary and writes to the same map, which must then hold that one alone: an
             // answer replaces the earlier names and is not added to them.
             int named = KXL::KXLServerGroupAgent(kNone, a).getVocabulary(
                 &map, {KXL::KXLVocID("KXAStorage", "2.1")});
             EXPECT_EQ(named, 0);
             EXPECT_EQ(map.names, std::vector<std::string>{"KXAStorage"});
             return rc;
         },
         [](const KXLAccessProviderSP& a) {
             TestVocMap map;
             map.names = {kUntouched};
             int rc = KXL::KXLServerGroupAgent(kNone, a).getVocabulary(&map, {});
             EXPECT_EQ(map.names, std::vector<std::string>{kUntouched});
             return rc;
         },
         Refusal::kFault, 503, "server group is busy", "servergroup", "get_vocabulary"},
        {"system generatePass",
         [](const KXLAccessProviderSP& a) {
             KXL::KXLAuthName login;
             // The agent makes up the login name, so its prefix is checked, while the realm must
             // be the ID of the environment the log-on was made for.
             int rc = KXL::KXLSystemAgent(kMaster, a).generatePass(&login, kMaster);
             EXPECT_EQ(login.getLoginName().rfind("onetime-", 0), 0u) << login.getLoginName();
             EXPECT_EQ(login.getRealm(), kMaster.toString());
             // The one-time log-on works once, with an empty password.
             std::string session;
             KXL::KXLToken token;
             // The first log-on uses the name up. The second repeats it with the same arguments
             // and gets 403, so the order of these two lines carries the check.
             EXPECT_EQ(KXL::KXLSessionMAgent(kNone, a).login(&session, &token, login, "", 0, 0), 0);
             EXPECT_EQ(KXL::KXLSessionMAgent(kNone, a).login(&session, &token, login, "", 0, 0),
                       403);
             return rc;
         },
         [](const KXLAccessProviderSP& a) {
             KXL::KXLAuthName login(kUntouched, "");
             int rc = KXL::KXLSystemAgent(kNone, a).generatePass(&login, kUnknownEnv);
             EXPECT_EQ(login.getLoginName(), kUntouched);
             return rc;
         },
         Refusal::kScenario, 404, "unknown environment " + kUnknownEnv.toString()},
        {"system getVocabulary",
         [](const KXLAccessProviderSP& a) {
             TestVocMap map;
             int rc = KXL::KXLSystemAgent(kNone, a).getVocabulary(&map, {"KXABasicFunctionality"},
                                                                  {}, {"tuvikadmin"});
             EXPECT_EQ(map.names, std::vector<std::string>{"KXABasicFunctionality"});
             // Here the first list is empty and the category list does the choosing. The result
             // goes into the map filled by the call above and must replace what it held.
             int byCategory =
                 KXL::KXLSystemAgent(kNone, a).getVocabulary(&map, {}, {"storage"}, {});
             EXPECT_EQ(byCategory, 0);
             EXPECT_EQ(map.names, std::vector<std::string>{"KXAStorage"});
             return rc;
         },
         [](const KXLAccessProviderSP& a) {
             TestVocMap map;
             map.names = {kUntouched};
             int rc = KXL::KXLSystemAgent(kNone, a).getVocabulary(&map, {}, {}, {});
             EXPECT_EQ(map.names, std::vector<std::string>{kUntouched});
             return rc;
         },
         Refusal::kFault, 503, "system is busy", "system", "get_vocabulary"},
        {"KXCPSystemAgent sendConfiguration",
         [](const KXLAccessProviderSP& a) {
             // An array, not a pointer, so that sizeof gives the length of the text. It counts the
             // closing zero byte too, which the parser must not see, hence the minus one below.
             const char text[] = "<config><xsl path=\"/standin-test\"/></config>";
             XmlDocPtr doc(xmlReadMemory(text, sizeof text - 1, nullptr, nullptr, XML_PARSE_NONET));
             int rc = KXCPSystemAgent(a).sendConfiguration(doc.get());
             // The path attribute serves as a marker: it is searched for in the agent's scenario,
             // which shows that the document arrived with its content and not just that the
             // request was granted.
             EXPECT_NE(scenarioNow().find("/standin-test"), std::string::npos)
                 << "the agent keeps the document";
             return rc;
         },
         [](const KXLAccessProviderSP& a) {
             XmlDocPtr doc(xmlNewDoc(BAD_CAST "1.0"));
             // Once it is the root, the node belongs to the document and is freed with it, so it
             // needs no release of its own.
             xmlDocSetRootElement(doc.get(), xmlNewNode(nullptr, BAD_CAST "config"));
             return KXCPSystemAgent(a).sendConfiguration(doc.get());
         },
         Refusal::kFault, 409, "configuration is locked", "system", "configuration"},
        {"KXCPFileUploadAgent upload",
         [](const KXLAccessProviderSP& a) {
             // A file larger than the first piece: the pieces the agent
             // puts together make up the file.
             std::string content;
             // The letters a to w repeat every 23 bytes, so equal positions in neighbouring blocks
             // differ: byte 0 is 'a', byte 4096 is 'c' (4096 % 23 = 2). A piece stored 4096 bytes
             // off its place would therefore change the content, which a constant filling would
             // hide.
             for (int i = 0; i < 20000; ++i) content.push_back(static_cast<char>('a' + i % 23));
             char path[] = "/tmp/qorhb-upload-XXXXXX";
             // mkstemp() writes the final name into path, so path has to be a writable array. The
             // same array then names the file to unlink.
             const int fd = ::mkstemp(path);
             EXPECT_GE(fd, 0);
             // Writing leaves the file position at the end. The seek that follows sets it back to
             // byte 0 before the descriptor goes to the upload.
             EXPECT_EQ(::write(fd, content.data(), content.size()),
                       static_cast<ssize_t>(content.size()));
             ::lseek(fd, 0, SEEK_SET);
             KXCPFileUploadAgent upload(kContainer, "/root/standin-test.bin", a);
             // The result is kept and checked later, so the file is closed and removed even when
             // the upload fails.
             int rc = upload.upload(fd);
             ::close(fd);
             ::unlink(path);
             EXPECT_EQ(upload.getError(), "");
             // The quotes on both sides make the search match a complete JSON string. The agent
             // must hold exactly these 20000 bytes; a longer file that merely contains them would
             // not match.
             EXPECT_NE(scenarioNow().find("\"" + KXL::Base64::encode(content) + "\""),
                       std::string::npos);
             return rc;
         },
         [](const KXLAccessProviderSP& a) {
             KXCPFileUploadAgent upload(kContainer, "/root/standin-test-gap.txt", a);
             // One byte is offered at offset 4096 of a file for which nothing was sent before,
             // which would leave a gap. The agent refuses the piece, and getError() returns the
             // agent's text behind a fixed lead-in.
             int rc = upload.putChunk("x", 1, 4096);
             EXPECT_EQ(upload.getError(),
                       "File uploading failed with error: offset 4096 is outside the file");
             // putChunk() reports a failure as 1 and not as the agent's code, so the code is taken
             // from the last error. Any other result becomes -100, which cannot equal the 400 this
             // row expects.
             return rc == 1 ? KXL::getLastErrorData().code : -100;
         },
         Refusal::kScenario, 400, "offset 4096 is outside the file"},
    };
    return cases;
}

// Both halves of a row run one after the other on the fixture's links. Failures inside the lambdas
// are EXPECTs, so one bad row does not keep the others from running, and the trace names the row.
TEST_F(AgentsStandInTest, EveryManagerOperationIsGrantedAndRefused) {
    for (const OperationCase& c : operationCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.granted(link.access), 0) << KXL::getLastErrorData().text;

        KXCPSyncAccessSP where = link.access;
        if (c.how == Refusal::kBare) {
            where = bareLink.access;
        } else if (c.how == Refusal::kFault) {
            // The switch must be armed after the granted call. It matches the same service and
            // command and works once, so arming it earlier would refuse the granted call and let
            // the refused one through.
            ASSERT_TRUE(refuseNext(c.service, c.command, c.code, c.text));
        }
        EXPECT_EQ(c.refused(where), c.code);
        // The last error belongs to the latest request, so no refused lambda may send another
        // request after the one under test. The comparison takes in code and text together.
        EXPECT_EQ(KXL::getLastErrorData(), KXLRequestErrorData(c.code, c.text));
    }
    // The link has carried the whole table by now. A reply left in the queue would mean that some
    // request ended without taking its answer, and a later request could meet it.
    EXPECT_EQ(link.access->queuedCount(kNone), 0u) << "every reply was taken by its request";
}

// --- one synchronous and one asynchronous request --------------------------------------------

// Reads the pager's rows: data/row_set/row, each value Base64.
class RowReader : public KXL::KXLMsgReader {
public:
    explicit RowReader(std::vector<std::vector<std::string>>* rows) : m_rows(rows) {}

    // Walks the answer with one iterator that goes down to a row, through its values and up again.
    // The rows are gathered in a local vector and handed over at the end, so an answer without a
    // row_set leaves the caller's rows as they were.
    int read(const KXL::KXLMessageIterator& it) override {
        if (it.seekChild("row_set") != 0)
            return KXL::KXL_REQUEST_BAD_REPLY;
        std::vector<std::vector<std::string>> rows;
        for (int at = it.seekChild("row"); at == 0; at = it.seekNext("row")) {
            std::vector<std::string> row;
            for (int v = it.seekChild("value"); v == 0; v = it.seekNext("value")) {
                std::string text, decoded;
                it.getValue(text, "");
                KXL::Base64::decode(text, &decoded);
                row.push_back(decoded);
            }
            // The iterator went down from the row only if a value was found. Climbing after a row
            // without values would leave the row level, and the search for the next row would look
            // in the wrong place.
            if (!row.empty())
                it.seekParent();
            // A row without values is kept as an empty one, so the caller's check of one value per
            // row can notice it.
            rows.push_back(row);
        }
        *m_rows = rows;
        return 0;
    }

private:
    // Points to the caller's vector, which must live until the answer has been read. For an
    // asynchronous request that is after endCommandWithAnswer() has returned.
    std::vector<std::vector<std::string>>* m_rows;
};

// Starts the stale-task finisher's kind of query on the agent: the op-log
// entries of one status, their IDs. The caller ends the command.
KXL::KXLIteratorPtr beginOpLogQuery(KXL::KXLRawRequestAgent& agent, const std::string& status) {
    // The same query serves the synchronous and the asynchronous test, which differ in how they
    // end the command. A null iterator from beginCommand() is passed on unchanged, and callers
    // must test for it before they go on.
    agent.remote("master", false);
    KXL::KXLIteratorPtr it(agent.beginCommand(1740, 0, "pager2"));
    if (!it)
        return it;
    it->putValue(std::string("vOpLogs"), "source");
    it->putValue(std::string("id"), "column");
    // The two filter paths share the filter/equal element: one names the column, the other the
    // text it must equal. With "1" the query asks for the IDs of entries whose status is 1.
    it->putValue(std::string("status"), "filter/equal/column");
    it->putValue(status, "filter/equal/value");
    return it;
}

TEST_F(AgentsStandInTest, SynchronousRawRequestReadsItsAnswer) {
    std::vector<std::vector<std::string>> rows;
    KXL::KXLRawRequestAgent agent(kNone, link.access);
    KXL::KXLIteratorPtr it = beginOpLogQuery(agent, "1");
    ASSERT_TRUE(it);
    ASSERT_EQ(agent.endCommandWithAnswer(new RowReader(&rows)), 0) << KXL::getLastErrorData().text;
    EXPECT_FALSE(rows.empty());
    // The query asks for the id column alone, so a second value in a row would mean that columns
    // or rows got mixed up while reading.
    for (const auto& row : rows) EXPECT_EQ(row.size(), 1u) << "one value per column asked";
    EXPECT_EQ(agent.getRequestID().size(), 32u);

    // A query the pager cannot run: its error, not the rows.
    it.reset(agent.beginCommand(1740, 0, "pager2"));
    ASSERT_TRUE(it);
    it->putValue(std::string("vNothing"), "source");
    // The rows of the first query are replaced with a marker. The error answer must not reach the
    // reader, so the marker has to be there afterwards.
    rows = {{"kept"}};
    EXPECT_EQ(agent.endCommandWithAnswer(new RowReader(&rows)), 400);
    EXPECT_EQ(KXL::getLastErrorData(), KXLRequestErrorData(400, "unknown view vNothing"));
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"kept"}}));
}

// The forms in which an answer can reach a synchronous request, as the
// stand-in's fault switches make them, each on a link of its own; the
// request is the session restore's getValues. A request's own time limit
// (1 s) lies far below the link's (kLinkPatience) and below the late answer's
// delay, so a wait that a limit ends shows which one by its length.
constexpr std::chrono::seconds kLinkPatience{60};

// The last three fields are the expected outcome. A success reads the values, and a failure leaves
// the map alone, so code and read have to agree in each row.
struct AnswerCase {
    const char* name;
    // Must be a JSON object that ends with its closing brace, as the test inserts the count and
    // the match just before that last character.
    const char* fault;  // the switch, matched to sessionm get_values
    int timeout;        // the request's time limit in seconds (0: none)
    // Negative codes arise on this side of the link: -6 for chunks that do not fit together, -2
    // for a passed time limit, -4 for a link that ended or an answer that cannot be parsed. 2701
    // is the agent's own.
    int code;
    bool read;      // the values were read
    bool progress;  // the handler heard a progress report
};

// The forms differ in whether the wait goes on. An echo, another request's answer and a progress
// report are passed over until the real answer comes, while an error without an ID ends the wait,
// as it could not be matched to a request later. The echo is not reported as progress.
const AnswerCase kAnswers[] = {
    {"in chunks", "{\"kind\": \"chunked\", \"size\": 48}", 0, 0, true, false},
    {"one chunk flagged first and last", "{\"kind\": \"chunk_first_last\"}", 0, 0, true, false},
    {"a chunk left out", "{\"kind\": \"chunk_gap\", \"size\": 48}", 0, -6, false, false},
    {"first chunk not flagged", "{\"kind\": \"chunk_no_first\", \"size\": 48}", 0, -6, false,
     false},
    {"the request echoed first", "{\"kind\": \"progress_first\"}", 0, 0, true, false},
    {"another ID's answer first", "{\"kind\": \"foreign_id\"}", 0, 0, true, false},
    {"a progress report first", "{\"kind\": \"progress_report\", \"percent\": 40}", 0, 0, true,
     true},
    {"an error without ID",
     "{\"kind\": \"idless_error\", \"code\": 2701, \"text\": \"session not found\"}", 0, 2701,
     false, false},
    {"an answer later than the limit", "{\"kind\": \"delay\", \"seconds\": 60}", 1, -2, false,
     false},
    {"no answer", "{\"kind\": \"no_reply\"}", 1, -2, false, false},
    {"the link dropped", "{\"kind\": \"drop\"}", 0, -4, false, false},
    {"half an answer, then the link dropped", "{\"kind\": \"drop\", \"partial\": true}", 0, -4,
     false, false},
    {"a malformed answer", "{\"kind\": \"malformed\"}", 0, -4, false, false},
};

TEST_F(AgentsStandInTest, EveryFormOfAnswerEndsTheWaitRightly) {
    for (const AnswerCase& c : kAnswers) {
        SCOPED_TRACE(c.name);
        // Several forms end the link or leave an answer outstanding, so a link shared between the
        // cases would carry one case's trouble into the next.
        WorkerLink own;
        ASSERT_TRUE(own.open(g_agent->socketPath()));
        own.access->setTimeLimit(kLinkPatience);
        std::string fault = c.fault;
        // Inserting before the closing brace extends the switch: {"kind": "drop"} becomes {"kind":
        // "drop", "count": 1, "match": {...}}. The connection name in the match ties the switch to
        // this link, so requests on other links cannot use it up.
        fault.insert(fault.size() - 1,
                     ", \"count\": 1, \"match\": {\"service\": \"sessionm\", \"command\": "
                     "\"get_values\", \"connection\": \"" +
                         own.name + "\"}");
        ASSERT_TRUE(armFault(fault));

        boost::intrusive_ptr<RecordingHandler> handler(new RecordingHandler);
        KXL::KXLSessionMBase::ValueMap values;
        values[kUntouched];
        KXL::KXLSessionMAgent proxy(kNone, own.access);
        // With 0 no limit is set on the request, and the link's patience of 60 s is what bounds
        // the wait.
        if (c.timeout > 0)
            proxy.timeout(c.timeout, false);
        const kxl_test::ThreadClock clock;  // a busy machine's delays do not count
        EXPECT_EQ(
            proxy.session(kLiveSession)->sync(handler, "")->getValues(&values, kLiveSession, {}),
            c.code)
            << KXL::getLastErrorData().text;
        const long long took = clock.elapsedMs();
        if (c.timeout > 0) {
            // 20000 ms lies between the request's limit of 1 s and the link's 60 s. A wait ended
            // by the wrong limit fails here, while a slow machine has room to spare.
            EXPECT_LT(took, 20000) << "a limit of " << c.timeout << " s: took " << took << " ms";
        }
        EXPECT_EQ(KXL::getLastErrorData().code, c.code);
        EXPECT_EQ(values.count("lang") == 1, c.read);
        // On success the marker is gone, so the values read replace the map's content and do not
        // merge into it. On failure the marker must still be there.
        EXPECT_EQ(values.count(kUntouched) == 1, !c.read) << "a failed call leaves the map";
        // A progress event carries details after the word, so its beginning is compared and the
        // rest is left open.
        const bool heard =
            std::any_of(handler->events.begin(), handler->events.end(),
                        [](const std::string& e) { return e.rfind("progress ", 0) == 0; });
        EXPECT_EQ(heard, c.progress);
        // Stops the test if the handler heard nothing, because back() on an empty vector is
        // undefined. The finish must come last in the failed cases as well.
        ASSERT_FALSE(handler->events.empty());
        EXPECT_EQ(handler->events.back(), "finish");
    }
}

// What an asynchronous request leaves to the loop: the handler has heard
// the end of the request.
bool finished(const RecordingHandler& handler) {
    // The empty check comes first, since the loop asks this before any event has arrived.
    return !handler.events.empty() && handler.events.back() == "finish";
}

TEST_F(AgentsStandInTest, AsynchronousRequestsReachTheirHandlerThroughTheLoop) {
    KXL::KXLEventLoopSP loop(new KXL::KXLEventLoopPrototype);
    WorkerLink bound;
    // The loop given here makes this link asynchronous in its delivery: replies are handed on
    // while runUntil() runs, so the test decides when the handler hears them.
    ASSERT_TRUE(bound.open(g_agent->socketPath(), loop));

    // The agent sends a progress report before every verify answer, when
    // the request lets it.
    ASSERT_TRUE(armFault(
        "{\"kind\": \"progress_report\", \"match\": {\"service\": \"sessionm\", \"command\": "
        "\"verify\"}}"));
    // The switch armed above has no count, so it stays in force for all three cases. Whether a
    // report is heard then depends on the request's own progress flag, which is what the first and
    // the last case differ in.
    struct Case {
        const char* session;
        bool progress;
        std::vector<std::string> events;  // "progress" for a progress report
        KXLRequestErrorData error;
    };
    const Case cases[] = {
        {kLiveSession, false, {"start", "success", "finish"}, KXLRequestErrorData()},
        {kExpiredSession,
         false,
         {"start", "error 2702", "finish"},
         KXLRequestErrorData(2702, "session expired")},
        {kLiveSession, true, {"start", "progress", "success", "finish"}, KXLRequestErrorData()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.session) + (c.progress ? ", progress on" : ""));
        boost::intrusive_ptr<RecordingHandler> handler(new RecordingHandler);
        {
            // The watcher's form of the call (progress off).
            KXL::KXLSessionMAgent proxy(kNone, bound.access);
            // The return value says that the request was accepted, not how it ended: the expired
            // session gets 0 here as well, and its 2702 arrives through the handler. The proxy is
            // gone before the loop runs, so the request must not depend on it.
            ASSERT_EQ(proxy.session(c.session)
                          ->progress(c.progress)
                          ->async(handler, "")
                          ->verify(c.session),
                      0)
                << "0: handed over";
        }
        EXPECT_TRUE(handler->events.empty()) << "the outcome comes through the loop";
        ASSERT_TRUE(loop->runUntil([&] { return finished(*handler); }, std::chrono::seconds(30)));
        // A report's details are cut off, so that the whole sequence can be compared with the
        // expected list, order included.
        for (std::string& event : handler->events) {
            if (event.rfind("progress ", 0) == 0)
                event = "progress";
        }
        EXPECT_EQ(handler->events, c.events);
        EXPECT_EQ(handler->lastError, c.error);
    }

    // Outputs are filled when the reply arrives; a raw request reads its
    // answer the same way.
    boost::intrusive_ptr<RecordingHandler> envHandler(new RecordingHandler);
    // Two requests are under way on one link at the same time. Separate handlers show that each
    // reply finds its own request.
    boost::intrusive_ptr<RecordingHandler> rowHandler(new RecordingHandler);
    // The outputs are declared outside the block below because they are filled when the replies
    // come, after the agents that sent the requests are gone.
    std::vector<boost::shared_ptr<TestEnv>> envs;
    std::vector<std::vector<std::string>> rows;
    {
        KXL::KXLServerGroupAgent group(kNone, bound.access);
        group.async(envHandler, "");
        // An empty list of IDs asks for the environments without naming any, and two come back.
        // The asynchronous mode was set on the agent in the statement before and holds for this
        // call.
        ASSERT_EQ(group.progress(false)->getInfo(KXL::KXLEIDList{}, &envs, 0xffffffffu), 0);
        KXL::KXLRawRequestAgent raw(kNone, bound.access);
        KXL::KXLIteratorPtr it = beginOpLogQuery(raw, "1");
        ASSERT_TRUE(it);
        ASSERT_EQ(raw.async(rowHandler, "")->endCommandWithAnswer(new RowReader(&rows)), 0);
    }
    // Nothing may be written before the loop runs, or the outputs would change while the caller
    // still takes them as untouched.
    EXPECT_TRUE(envs.empty());
    // Waits for both requests in one run, so the order in which the two replies arrive does not
    // matter.
    ASSERT_TRUE(loop->runUntil([&] { return finished(*envHandler) && finished(*rowHandler); },
                               std::chrono::seconds(30)));
    EXPECT_EQ(envHandler->events, (std::vector<std::string>{"start", "success", "finish"}));
    EXPECT_EQ(rowHandler->events, (std::vector<std::string>{"start", "success", "finish"}));
    // Ends the test on a wrong count, because the next line reads the first element.
    ASSERT_EQ(envs.size(), 2u);
    EXPECT_EQ(envs[0]->name, "hw-master");
    EXPECT_FALSE(rows.empty());
}

// The fixture opens a new link for each test, so ending it here does no harm to the others. The
// two calls show two different failures: a request that was sent and lost its reply, and one that
// was never sent.
TEST_F(AgentsStandInTest, LinkEndedBeforeTheReplyIsADisconnection) {
    // The agent drops the link instead of answering.
    ASSERT_TRUE(
        armFault("{\"kind\": \"drop\", \"count\": 1, "
                 "\"match\": {\"service\": \"sessionm\", \"command\": \"verify\"}}"));
    EXPECT_EQ(KXL::KXLSessionMAgent(kNone, link.access).verify(kLiveSession), -4);
    EXPECT_EQ(KXL::getLastErrorData().code, -4);
    // The switch worked once and is used up, so this second failure comes from the state of the
    // link and not from the agent. Its code tells the caller that the agent never saw the request.
    EXPECT_EQ(KXL::KXLSessionMAgent(kNone, link.access).verify(kLiveSession),
              KXL::KXL_REQUEST_NOT_SENT)
        << "nothing goes out on an ended link";
}

}  // namespace
