// Authentication methods.
//
// The result names, the registered methods, the masked forms of tickets and
// window keys, and every method's log-on against the stand-in agent: each
// success with the session it makes, each refusal with its result and
// record, the methods that are only registered yet, and no ticket or agent
// session ID in the clear in any record.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AuthMethod.h"
#include "AuthMethods/VEuserAuth.h"
#include "HttpRequest.h"
#include "KXACall.h"
#include "KXAXML/KXAXML.h"
#include "KXCPApplication.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "Session.h"
#include "standin_link.h"
#include "standin_process.h"
#include "test_support.h"

namespace {

// The agent's own eid in the test configuration, and the scope on which the scenario grants the
// log-in right.
const char kMaster[] = "8c3e7755-d5d1-2b4f-ba73-e73f13c140d6";
const char kContainer[] = "2f6c0b1e-6d7a-4c55-9b1e-0a8f5c3d2e11";
// Three different realms, so that a session shows where its realm came from: the agent's
// configuration, the agent's answer for the user, or the argument that logOn passes to log_on.
const char kBuiltinRealm[] = "00000000-0000-0000-0000-0000000000c1";
const char kCorpRealm[] = "00000000-0000-0000-0000-0000000000c2";
const char kAutoRealm[] = "00000000-0000-0000-0000-0000000000c3";
// Goes into the requests made below, so that logOn can search the records for it.
const char kTicket[] = "s-bearer-0123456789abcdef";

// A text that does not parse fails the test but does not stop it, as the function has to return a
// value.
KXL::KXLEID eidOf(const char* text) {
    KXL::KXLEID eid;
    EXPECT_EQ(eid.fromString(text), 0) << text;
    return eid;
}

// --- without agent -----------------------------------------------------------------------

TEST(AuthResult, Names) {
    // Results 3 and 4 are the successes, and the negative ones are refusals with a reason of their
    // own. The gaps 2 and 0 and values beyond either end must all answer "unknown".
    const struct {
        AuthResult result;
        const char* name;
    } cases[] = {
        {4, "ok"},
        {3, "just logged"},
        {2, "unknown"},
        {1, "need login"},
        {0, "unknown"},
        {-1, "fatal"},
        {-2, "user is disabled"},
        {-3, "authm is unavailable"},
        {-4, "logon into HB on a slave node is prohibited"},
        {-5, "unauthorized login"},
        {-6, "unknown"},
        {99, "unknown"},
    };
    for (const auto& c : cases) EXPECT_STREQ(auth_result_name(c.result), c.name) << c.result;
}

TEST(AuthMethods, Registered) {
    const struct {
        int id;
        const char* name;
        int flags;
    } methods[] = {
        {0, "none", 3},
        {3, "tuvikadmin", 2},
        {4, "clusteruser", 1},
        {5, "restorepassword", 2},
        {6, "restoreauthmpassword", 1},
        {7, "registration", 1},
        {11, "veuser", 2},
        {12, "vmuser", 2},
        {13, "sso", 2},
    };
    AuthMethodRegistry& registry = AuthMethodRegistry::instance();
    for (const auto& m : methods) {
        const KXCPAuthMethodCreatorSP creator = registry.findByID(m.id);
        ASSERT_TRUE(creator) << m.name;
        EXPECT_EQ(creator->getName(), m.name);
        EXPECT_EQ(creator->getFlags(), m.flags) << m.name;
        // Both lookups must lead to the same creator object, not merely to equal ones.
        EXPECT_EQ(registry.findByName(m.name), creator);
    }
    // The gaps in the numbering must stay empty, so a new method that takes one of these IDs has
    // to change this list too.
    for (int unused : {1, 2, 8, 9, 10}) EXPECT_FALSE(registry.findByID(unused)) << unused;
    EXPECT_EQ(AuthMethodConfig().getType(), "none");
}

// Reads one "auth" entry.
int readEntry(const std::string& entry, AuthMethodConfig& config) {
    // The iterator walks the message, so the message has to live until init has returned. The -100
    // marks text that did not parse; otherwise init's own result comes through, with 0 for
    // success.
    KXAXML message;
    if (message.parse(entry.c_str()) != 0)
        return -100;
    std::unique_ptr<KXL::KXLMessageIterator> it(message.newIterator());
    return config.init(it.get());
}

TEST(AuthMethods, TypeIDsFollowTheConfiguredName) {
    for (const char* type : {"tuvikadmin", "veuser"}) {
        // The config is declared before the method made from it and so outlives it, since create
        // is given its address.
        AuthMethodConfig config;
        ASSERT_EQ(readEntry(std::string("<auth><type>") + type + "</type></auth>", config), 0);
        const boost::shared_ptr<KXCPAuthMethod> method =
            AuthMethodRegistry::instance().create(&config);
        ASSERT_TRUE(method);
        EXPECT_NE(dynamic_cast<VEuserAuth*>(method.get()), nullptr) << "one class, two names";
        // The ID has to come from the configured name, 3 for "tuvikadmin" and 11 for "veuser",
        // because the class is the same for both.
        EXPECT_EQ(method->getTypeID(), AuthMethodRegistry::instance().findByName(type)->getID());
    }
}

TEST(MaskedSecrets, TicketsAndWindowKeys) {
    // The expected digits are written out, so this check does not depend on mask_ticket itself.
    // The later ones, which call it to build their expectation, rest on this.
    EXPECT_EQ(mask_ticket("abc"), "ba7816bf") << "the first 8 hex digits of SHA-256";
    EXPECT_EQ(mask_ticket(""), "");
    EXPECT_NE(mask_ticket(kTicket), mask_ticket(std::string(kTicket) + "x"));
    EXPECT_EQ(mask_ticket(kTicket).size(), 8u);
    const std::string guid = "1f0c2d3e-0000-4000-8000-00000000abcd";
    const std::string key = "/wnd," + guid;
    // The "/wnd," part stays readable and only the GUID behind it is masked.
    EXPECT_EQ(mask_window_key(key), "/wnd," + mask_ticket(guid));

    // A window key is masked as a part of the path, whether or not more path follows. A ticket is
    // masked as the value of its query parameter, up to the next "&" or "#". The last row has
    // "wnd," in the query and in the fragment, where it is not a window key and has to stay.
    const struct {
        std::string url;
        std::string masked;
    } urls[] = {
        {"/cp/screens/list", "/cp/screens/list"},
        {"/cp" + key + "/screens/list?page=2",
         "/cp/wnd," + mask_ticket(guid) + "/screens/list?page=2"},
        {"/cp" + key, "/cp/wnd," + mask_ticket(guid)},
        {std::string("/cp/x?a=1&LoginTicket=") + kTicket + "&b=2#top",
         "/cp/x?a=1&LoginTicket=" + mask_ticket(kTicket) + "&b=2#top"},
        {std::string("/cp?kxcpSession=") + kTicket, "/cp?kxcpSession=" + mask_ticket(kTicket)},
        {"/cp?wnd,abc=1#wnd,x", "/cp?wnd,abc=1#wnd,x"},
    };
    for (const auto& u : urls) EXPECT_EQ(mask_url(u.url), u.masked) << u.url;
}

// --- against the stand-in agent ----------------------------------------------------------

const std::string kScenario = std::string(R"({
  "agent": {"login": "never"},
  "users": [
    {"name": "admin", "password": "secret", "sids": ["S-1-5-21-1-2-3-4-3-500"],
     "groups": ["administrators"], "realm_id": ")") +
                              kCorpRealm + R"("},
    {"name": "guest", "password": "guest", "sids": ["S-1-5-21-1-2-3-4-3-600"]},
    {"name": "bob@corp", "password": "bobpw", "sids": ["S-1-5-21-1-2-3-4-3-700"],
     "groups": ["administrators"]},
    {"name": "ctuser", "password": "x", "realm": ")" +
                              kContainer + R"(",
     "sids": ["S-1-5-21-1-2-3-4-3-800"]},
    {"name": "plain", "password": "x", "realm": ")" +
                              kContainer + R"(",
     "sids": ["S-1-5-21-1-2-3-4-3-801"]},
    {"name": "keeper", "password": "x", "sids": ["S-1-5-21-1-2-3-4-3-900"]}
  ],
  "groups": [{"name": "administrators", "sid": "S-1-5-32-10"}],
  "rights": [
    {"sid": "S-1-5-32-10", "scope": ")" +
                              kMaster + R"(",
     "names": ["Log in to RL Hubward"], "operations": []}
  ],
  "environments": [
    {"eid": ")" + kContainer + R"(", "name": "ct101", "type": "container",
     "status": {"state": 6, "transition": 0}}
  ],
  "profiles": [
    {"login_name": "ctuser", "realm": ")" +
                              kContainer + R"(",
     "personal_settings": {"email": "ct@example.com"}},
    {"login_name": "keeper", "personal_settings": {"email": "Keeper@example.com"}}
  ]
})";

// One agent serves the whole suite, so sessions and pending faults outlast a single test. Null
// means that it is not available, and the tests are then skipped.
standin::StandInAgent* g_agent = nullptr;
// Set when the agent is available but does not start. SetUp turns it into a failure of each test,
// instead of a skip.
std::string g_startFailure;

// The web operator as the methods see it: the link's access. Counts how
// often a method asked for it, which is how often it reached for the agent.
class TestOperator : public KXCPSyncAccessOwner {
public:
    KXCPSyncAccessSP getSyncAccess() const override {
        ++asked;
        return access;
    }
    KXCPSyncAccessSP access;
    mutable int asked = 0;
};

// What one log-on left behind: its result, the session if one was made, and its records without
// the traces of agent requests.
struct Outcome {
    AuthResult result = 0;
    std::unique_ptr<Session> session;
    std::string log;
};

// The one record expected ("" for none).
void expectRecord(const Outcome& out, const char* record, const char* what) {
    // An empty expectation is strict and allows no record at all, while any other text only has to
    // occur somewhere in the log.
    if (*record == '\0') {
        EXPECT_EQ(out.log, "") << what;
    } else {
        EXPECT_NE(out.log.find(record), std::string::npos) << what << ": " << out.log;
    }
}

class AuthMethodsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!standin::StandInAgent::available())
            return;
        // The pointer is set before start is tried, so an agent that fails to start is told apart
        // from one that is missing.
        g_agent = new standin::StandInAgent;
        if (!g_agent->start(kScenario))
            g_startFailure = "the stand-in did not start: " + g_agent->log();
    }
    static void TearDownTestSuite() {
        delete g_agent;
        g_agent = nullptr;
    }
    void SetUp() override {
        if (g_agent == nullptr)
            GTEST_SKIP() << "the stand-in agent or /usr/bin/python3 is missing";
        ASSERT_TRUE(g_startFailure.empty()) << g_startFailure;
        // Each test opens its own link to the shared agent, and op hands that link's access to the
        // methods.
        ASSERT_TRUE(link.open(g_agent->socketPath()));
        op.access = link.access;
        // The application object is shared by the whole process, so its configuration is kept here
        // and put back in TearDown.
        m_savedConfiguration = KXCPApplicationPrototype::instance()->agentConfiguration();
        setAgentConfiguration(std::string("<eid>") + kMaster + "</eid><builtin_realm_id>" +
                              kBuiltinRealm + "</builtin_realm_id>");
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when there is no agent to talk to. A fault
        // that was not used up would otherwise hit a request of the next test.
        if (g_agent != nullptr)
            g_agent->control("{\"cmd\": \"faults.clear\"}");
        KXCPApplicationPrototype::instance()->setAgentConfiguration(m_savedConfiguration);
    }

    // An assertion in this function ends only the function, so after text that does not parse the
    // former configuration stays in place and the test goes on.
    static void setAgentConfiguration(const std::string& members) {
        KXAXML message;
        const std::string text = "<configuration>" + members + "</configuration>";
        ASSERT_EQ(message.parseBuffer(text.c_str(), static_cast<int>(text.size())), 0);
        std::unique_ptr<KXL::KXLMessageIterator> it(message.newIterator());
        KXCPApplicationPrototype::instance()->setAgentConfiguration(KXL::KXLConfiguration(*it));
    }

    // The method configured by entry (an "auth" element's content).
    boost::shared_ptr<KXCPAuthMethod> method(const std::string& type,
                                             const std::string& more = std::string()) {
        // The entry is added to the fixture's list rather than kept in a local variable, because
        // the method is made from its address and is used after this function has returned.
        m_configs.emplace_back();
        EXPECT_EQ(readEntry("<auth><type>" + type + "</type>" + more + "</auth>", m_configs.back()),
                  0);
        return AuthMethodRegistry::instance().create(&m_configs.back());
    }

    // A request as the front end would send it for login (LoginUser as typed).
    static HttpRequest request(const std::string& login, const std::string& password = "") {
        // Splits the login in either spelling: "bob@corp" and "corp\bob" both give the name bob
        // with the realm corp. An "@" is looked at first, and a login without either sign is taken
        // whole with no realm. An empty login leaves the name as it was constructed.
        HttpRequest r;
        KXL::KXLAuthName& name = r.m_credentials.m_authName;
        const std::size_t at = login.find('@');
        const std::size_t slash = login.find('\\');
        if (at != std::string::npos) {
            name = KXL::KXLAuthName(login.substr(0, at), login.substr(at + 1));
        } else if (slash != std::string::npos) {
            name = KXL::KXLAuthName(login.substr(slash + 1), login.substr(0, slash));
        } else if (!login.empty()) {
            name.loginName() = login;
        }
        r.m_credentials.m_password = password;
        // The address is stored in both places; a test that changes the client has to change both.
        r.m_remoteAddr = r.m_credentials.m_clientAddress = "192.168.1.2";
        r.m_requestMethod = "POST";
        r.m_requestUri = "/cp/login";
        // Every request made here carries the ticket, so each log-on also tests that it stays out
        // of the records.
        r.m_loginTicket = kTicket;
        return r;
    }

    // Makes the method, runs one log-on against the agent and collects what came of it. The checks
    // for secrets at the end apply to every test that logs on through here, whatever its outcome.
    Outcome logOn(const std::string& type, const HttpRequest& r,
                  const KXL::KXLEID& eid = KXL::KXLEID(), const std::string& more = "") {
        Outcome out;
        const boost::shared_ptr<KXCPAuthMethod> m = method(type, more);
        if (!m) {
            ADD_FAILURE() << "no method " << type;
            return out;
        }
        // Capturing starts after the method has been made, so the records are those of the log-on
        // alone.
        test_support::LogCapture log;
        Session* made = nullptr;
        // Reset for each log-on, so that a test reads the requests of the last call and not a
        // running total.
        op.asked = 0;
        out.result = m->log_on(&op, r, eidOf(kAutoRealm), eid, &made);
        // The method hands the session over as a raw pointer. It is taken into a unique_ptr at
        // once, so it is freed even if a later check fails.
        out.session.reset(made);
        // The records of the log-on, without the traces of agent requests.
        std::istringstream lines(log.text());
        for (std::string line; std::getline(lines, line);) {
            // These traces appear whenever the agent is asked. Left in, they would break the tests
            // that expect an empty log after a successful log-on.
            if (line.rfind("agent request ", 0) != 0)
                out.log += line + "\n";
        }
        // No record holds a bearer secret in the clear.
        EXPECT_EQ(out.log.find(kTicket), std::string::npos) << out.log;
        // Searching for an empty text finds it at position 0, so without this condition a method
        // that has no session ID would look like a leak.
        if (!m->getSessionID().empty()) {
            EXPECT_EQ(out.log.find(m->getSessionID()), std::string::npos) << out.log;
        }
        return out;
    }

    ::testing::AssertionResult refuseNext(const char* service, const char* command, int code) {
        // Tells the agent to answer the next request for this service and command with an error.
        // The count of 1 uses the fault up, so later requests go through again. The result says
        // whether the agent accepted the order, not whether a request was refused.
        const std::string answer = g_agent->control(
            std::string("{\"cmd\": \"fault\", \"fault\": {\"kind\": \"error\", \"count\": 1, "
                        "\"code\": ") +
            std::to_string(code) + ", \"match\": {\"service\": \"" + service +
            "\", \"command\": \"" + command + "\"}}}");
        if (standin::StandInAgent::succeeded(answer))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << answer;
    }

    // One member of the agent's record of a session ("<none>" when missing):
    // its text without quotes.
    static std::string agentSession(const std::string& id, const std::string& member) {
        // Searches the agent's state as text instead of parsing it: first the session's ID, then
        // the first member of that name behind it. The member therefore has to follow the ID in
        // the agent's output.
        const std::string state = g_agent->control("{\"cmd\": \"scenario\"}");
        const std::size_t at = state.find("\"id\": \"" + id + "\"");
        const std::size_t found = state.find("\"" + member + "\": ", at);
        if (at == std::string::npos || found == std::string::npos)
            return "<none>";
        // The 4 stands for the two quotes, the colon and the space around the name: for "closed"
        // the value starts 6 + 4 = 10 characters after the opening quote.
        const std::size_t start = found + member.size() + 4;
        // The value ends at the next comma or brace, which suits plain words and addresses but
        // would cut a text that contains either.
        const std::size_t end = state.find_first_of(",}", start);
        std::string value = state.substr(start, end - start);
        if (!value.empty() && value.front() == '"')
            value = value.substr(1, value.size() - 2);
        return value;
    }

    standin::SyncLink link;
    TestOperator op;
    // A list, because its elements stay where they are when more are added, and methods are made
    // from their addresses. A vector could move earlier entries.
    std::list<AuthMethodConfig> m_configs;
    KXL::KXLConfiguration m_savedConfiguration;
};

// The common step: one-time credentials, a duplicated agent session, the
// web session named after the request's login.
TEST_F(AuthMethodsTest, CommonStepMakesTheSession) {
    HttpRequest r = request("visitor@corp");
    // Registration works on this one page; without the path the method would answer 1 before it
    // asks the agent.
    r.m_pathInfo = "/core/register/index";
    const KXL::KXLEID container = eidOf(kContainer);
    const Outcome out = logOn("registration", r, container);
    ASSERT_EQ(out.result, 3) << out.log;
    ASSERT_TRUE(out.session);
    const Session& s = *out.session;
    // The session's "login" value is the name without its domain, while getAuthName keeps the
    // complete name from the request.
    EXPECT_EQ(out.session->getValue("login").getText(), "visitor");
    EXPECT_EQ(out.session->getEID(), container);
    EXPECT_EQ(s.getAuthType(), 7);
    EXPECT_EQ(s.getAuthName(), r.m_credentials.m_authName);
    // The agent session belongs to the generated log-on, not to "visitor", whom the agent's
    // scenario does not know.
    EXPECT_EQ(s.getToken().getUserSID().toString(), "S-1-5-18") << "the generated log-on's user";
    ASSERT_FALSE(s.getSessionID().empty());
    // The session ID in the web session must name an agent session that is still open after the
    // method has finished.
    EXPECT_EQ(agentSession(s.getSessionID(), "closed"), "false");
    EXPECT_EQ(out.log, "");

    // "none" answers 4 for the same step.
    const Outcome none = logOn("none", request(""));
    EXPECT_EQ(none.result, 4) << none.log;
    ASSERT_TRUE(none.session);
    EXPECT_EQ(none.session->getAuthType(), 0);
    EXPECT_EQ(none.session->getEID(), KXL::KXLEID::EID_INVALID);
}

TEST_F(AuthMethodsTest, CommonStepFailures) {
    // The rows follow the order of the step: generate the credentials, log on with them, duplicate
    // the session. A refusal of the first two is fatal, -1, while a failed duplication answers 1,
    // need login.
    const struct {
        const char* service;
        const char* command;
        AuthResult result;
        const char* record;
    } cases[] = {
        {"system", "generate_pass", -1, "KXLSystemAgent::generatePass has failed. error is '"},
        {"sessionm", "login", -1, "kxa.ticketLogin has failed. error is '"},
        {"sessionm", "duplicate_session", 1, "failed to create session for user onetime-"},
    };
    for (const auto& c : cases) {
        // The fault is used up by the log-on that follows, so the rows do not disturb one another.
        ASSERT_TRUE(refuseNext(c.service, c.command, 503));
        const Outcome out = logOn("none", request("visitor"));
        EXPECT_EQ(out.result, c.result) << c.command << " (passed through by none)";
        // A failure at any of the three points must leave the caller without a session.
        EXPECT_FALSE(out.session) << c.command;
        EXPECT_NE(out.log.find(c.record), std::string::npos) << c.command << ": " << out.log;
    }
}

TEST_F(AuthMethodsTest, RegistrationOnlyOnItsPage) {
    // Near misses of "/core/register/index": nothing, a shorter path, a trailing slash and one
    // more letter. The page has to match exactly, not just by its beginning.
    for (const char* path :
         {"", "/core/register", "/core/register/index/", "/core/register/indexx"}) {
        HttpRequest r = request("visitor");
        r.m_pathInfo = path;
        const Outcome out = logOn("registration", r);
        EXPECT_EQ(out.result, 1) << path;
        EXPECT_FALSE(out.session);
        // The page is checked before anything else is done, so a wrong one costs no request.
        EXPECT_EQ(op.asked, 0) << path << ": no agent call";
        EXPECT_EQ(out.log, "");
    }
}

// A password-restore request: login, e-mail, doRestore.
HttpRequest restoreRequest(const std::string& login, const std::string& email,
                           bool doRestore = true) {
    HttpRequest r;
    r.m_credentials.m_authName.loginName() = login;
    r.m_loginEmail = email;
    // The request stores the opposite of doRestore, so true here means that the restore is
    // allowed.
    r.m_noRestore = !doRestore;
    r.m_credentials.m_clientAddress = r.m_remoteAddr = "::1";
    r.m_loginTicket = kTicket;
    return r;
}

TEST_F(AuthMethodsTest, RestorePassword) {
    const KXL::KXLEID container = eidOf(kContainer);
    const struct {
        const char* what;
        HttpRequest request;
        KXL::KXLEID eid;
        AuthResult result;
        const char* record;  // "" for none
        bool asksAgent;
    } cases[] = {
        {"invalid eid", restoreRequest("ctuser", "ct@example.com"), KXL::KXLEID(), 1, "", false},
        {"no doRestore", restoreRequest("ctuser", "ct@example.com", false), container, 1, "",
         false},
        {"no login", restoreRequest("", "ct@example.com"), container, 1, "", false},
        {"no e-mail", restoreRequest("ctuser", ""), container, 1, "", false},
        {"unknown user", restoreRequest("nobody", "ct@example.com"), container, 1,
         "RestorePasswordAuth::log_on has failed. error is '", true},
        {"other case", restoreRequest("ctuser", "CT@example.com"), container, 1, "", true},
        {"no personal settings", restoreRequest("plain", "ct@example.com"), container, 1, "", true},
        {"match", restoreRequest("ctuser", "ct@example.com"), container, 3, "", true},
    };
    for (const auto& c : cases) {
        const Outcome out = logOn("restorepassword", c.request, c.eid);
        EXPECT_EQ(out.result, c.result) << c.what << ": " << out.log;
        // A session exists exactly when the result is 3, so no refusal may hand one out.
        EXPECT_EQ(out.session != nullptr, c.result == 3) << c.what;
        // Whether the agent was asked shows where the refusal happened, which the result 1 alone
        // does not tell.
        EXPECT_EQ(op.asked != 0, c.asksAgent) << c.what;
        expectRecord(out, c.record, c.what);
        if (out.session) {
            EXPECT_EQ(out.session->getAuthType(), 5);
            EXPECT_EQ(out.session->getEID(), container);
            EXPECT_EQ(out.session->getValue("login").getText(), "ctuser");
        }
    }
}

TEST_F(AuthMethodsTest, RestoreAuthMPassword) {
    const struct {
        const char* what;
        HttpRequest request;
        const char* fault;  // a userprofile refusal before the try, or ""
        AuthResult result;
        const char* record;
    } cases[] = {
        {"no doRestore", restoreRequest("keeper", "Keeper@example.com", false), "", 1, ""},
        {"no login", restoreRequest("", "Keeper@example.com"), "", 1, ""},
        {"no e-mail", restoreRequest("keeper", ""), "", 1, ""},
        {"unknown user", restoreRequest("nobody", "Keeper@example.com"), "", 1,
         "KXL::KXLAuthMAgent::getSID has failed."},
        {"profile refused", restoreRequest("keeper", "Keeper@example.com"), "get_profile", -1,
         "KXL::KXLUserProfileAgent::get has failed. error is '"},
        {"other case", restoreRequest("keeper", "keeper@example.com"), "", 1, ""},
        {"no personal settings", restoreRequest("guest", "Keeper@example.com"), "", 1, ""},
        {"match", restoreRequest("keeper", "Keeper@example.com"), "", 3, ""},
    };
    for (const auto& c : cases) {
        // The fault is set right before the log-on it is meant for, and only in the row that names
        // one.
        if (*c.fault != '\0') {
            ASSERT_TRUE(refuseNext("userprofile", c.fault, 503));
        }
        const Outcome out = logOn("restoreauthmpassword", c.request, eidOf(kContainer));
        EXPECT_EQ(out.result, c.result) << c.what << ": " << out.log;
        EXPECT_EQ(out.session != nullptr, c.result == 3) << c.what;
        expectRecord(out, c.record, c.what);
        if (out.session) {
            EXPECT_EQ(out.session->getAuthType(), 6);
            // The request names no realm. The session still carries the one that SetUp put into
            // the agent's configuration.
            EXPECT_EQ(out.session->getAuthName().realmID(), eidOf(kBuiltinRealm))
                << "the built-in realm";
            EXPECT_EQ(out.session->getEID(), eidOf(kContainer));
        }
    }

    // Without the built-in realm in the agent's configuration.
    setAgentConfiguration(std::string("<eid>") + kMaster + "</eid>");
    // Login and e-mail are those of the matching row above, so the missing realm is the one thing
    // that can make this fail. TearDown puts the application's configuration back.
    const Outcome out =
        logOn("restoreauthmpassword", restoreRequest("keeper", "Keeper@example.com"));
    EXPECT_EQ(out.result, -1);
    EXPECT_NE(out.log.find("KXLConfiguration::getBuiltinRealmId has failed."), std::string::npos)
        << out.log;
}

TEST_F(AuthMethodsTest, ClusterUserLogsOn) {
    const Outcome out = logOn("clusteruser", request("admin", "secret"));
    ASSERT_EQ(out.result, 3) << out.log;
    ASSERT_TRUE(out.session);
    const Session& s = *out.session;
    EXPECT_EQ(s.getAuthType(), 4);
    EXPECT_EQ(out.session->getValue("login").getText(), "admin");
    EXPECT_EQ(out.session->getEID(), KXL::KXLEID::EID_INVALID);
    EXPECT_EQ(s.getAuthName().getLoginName(), "admin");
    // The realm was not typed. It comes from the agent's entry for admin and must not be the
    // built-in one or the one passed to log_on.
    EXPECT_EQ(s.getAuthName().realmID(), eidOf(kCorpRealm)) << "the realm the agent names";
    EXPECT_EQ(s.getToken().getUserSID().toString(), "S-1-5-21-1-2-3-4-3-500");
    // The client's address has to reach the agent's own session record, which is read back here.
    EXPECT_EQ(agentSession(s.getSessionID(), "client"), "192.168.1.2");
    EXPECT_EQ(out.log, "");

    // An IPv6 client is address 0 and does not fail the log-on.
    HttpRequest v6 = request("admin", "secret");
    // Both address fields are replaced, since request fills both with the IPv4 address.
    v6.m_remoteAddr = v6.m_credentials.m_clientAddress = "2001:db8::7";
    const Outcome six = logOn("clusteruser", v6);
    ASSERT_EQ(six.result, 3) << six.log;
    EXPECT_EQ(agentSession(six.session->getSessionID(), "client"), "0.0.0.0");

    // A user filter that lists the login.
    EXPECT_EQ(logOn("clusteruser", request("admin", "secret"), KXL::KXLEID(),
                    "<user>other</user><user>admin</user>")
                  .result,
              3);
}

TEST_F(AuthMethodsTest, ClusterUserRetriesWithTheDomainJoined) {
    // The scenario's user is literally named "bob@corp". Both spellings are split into bob and
    // corp first, which the agent does not know, and the second try joins them again as
    // "bob@corp".
    for (const char* typed : {"bob@corp", "corp\\bob"}) {
        const Outcome out = logOn("clusteruser", request(typed, "bobpw"));
        ASSERT_EQ(out.result, 3) << typed << ": " << out.log;
        EXPECT_EQ(out.session->getAuthName().getLoginName(), "bob@corp") << typed;
        // After the retry the domain is part of the login name, so the session must not name it a
        // second time as the realm.
        EXPECT_FALSE(out.session->getAuthName().realm().isSpecified()) << typed;
        EXPECT_EQ(out.session->getValue("login").getText(), "bob@corp") << typed;
    }
}

TEST_F(AuthMethodsTest, ClusterUserRefusals) {
    // The rows run from early to late refusals. A missing login and the user filter are checked
    // before the agent is asked. A wrong password answers 1, a user without the log-in right -5,
    // and an agent error after a good password -1. The line break at the end of some records fixes
    // where the name stops: "nobody" must not be followed by "@corp" in the row without a domain.
    const struct {
        const char* what;
        HttpRequest request;
        const char* users;  // the entry's user filter
        const char* fault;  // service/command refused once, or ""
        AuthResult result;
        const char* record;
        bool asksAgent;
    } cases[] = {
        {"no login", request("", "secret"), "", "", 1, "", false},
        {"filtered out", request("admin", "secret"), "<user>other</user>", "", 1, "", false},
        {"wrong password", request("admin", "wrong"), "", "", 1,
         "failed to log on directory user admin\n", true},
        {"no retry without domain", request("nobody", "x"), "", "", 1,
         "failed to log on directory user nobody\n", true},
        {"retry refused too", request("nobody@corp", "x"), "", "", 1,
         "failed to log on directory user nobody@corp\n", true},
        {"no log-in right", request("guest", "guest"), "", "", -5,
         "user guest is not authorized to log in.", true},
        {"auth name unreadable", request("admin", "secret"), "", "authm/get_auth_name", -1,
         "failed to get auth. name for user admin", true},
    };
    for (const auto& c : cases) {
        if (*c.fault != '\0') {
            const std::string fault = c.fault;
            // The fault is written as service and command in one text: "authm/get_auth_name" is
            // split into "authm" and "get_auth_name".
            const std::size_t slash = fault.find('/');
            ASSERT_TRUE(
                refuseNext(fault.substr(0, slash).c_str(), fault.substr(slash + 1).c_str(), 503));
        }
        // The agent is shared, so sessions from earlier log-ons may still be open. The open ones
        // are therefore counted before and after, and not expected to be none.
        const std::string before = g_agent->control("{\"cmd\": \"scenario\"}");
        const Outcome out = logOn("clusteruser", c.request, KXL::KXLEID(), c.users);
        EXPECT_EQ(out.result, c.result) << c.what << ": " << out.log;
        EXPECT_FALSE(out.session) << c.what;
        EXPECT_EQ(op.asked != 0, c.asksAgent) << c.what;
        expectRecord(out, c.record, c.what);
        // A refused user keeps no open agent session.
        const std::string after = g_agent->control("{\"cmd\": \"scenario\"}");
        auto open = [](const std::string& state) {
            std::size_t n = 0;
            // Counts the places where the state says that a session is not closed. Searching on
            // from at + 1 keeps the same place from being found again.
            for (std::size_t at = state.find("\"closed\": false"); at != std::string::npos;
                 at = state.find("\"closed\": false", at + 1))
                ++n;
            return n;
        };
        // The last two rows have the right password, so the agent may already have opened a
        // session when the method refuses. The method must close it, or the count would be higher
        // afterwards.
        EXPECT_EQ(open(after), open(before)) << c.what;
    }
}

TEST_F(AuthMethodsTest, NotYetBuiltMethodsAnswerNeedLogin) {
    HttpRequest r = request("ctuser", "x");
    // Filled in for the "sso" row, so that its answer is not due to a missing response.
    r.m_samlResponse = "<samlp:Response/>";
    // These four can be created from the registry like the others, but they answer 1 and write a
    // record that names the configured type.
    for (const char* type : {"tuvikadmin", "veuser", "vmuser", "sso"}) {
        const Outcome out = logOn(type, r, eidOf(kContainer));
        EXPECT_EQ(out.result, 1) << type;
        EXPECT_FALSE(out.session) << type;
        EXPECT_NE(
            out.log.find(std::string("authentication method '") + type + "' is not available"),
            std::string::npos)
            << out.log;
    }
    const boost::shared_ptr<KXCPAuthMethod> m = method("veuser");
    // The log_on with a current session is reached through VEuserAuth here, so the method has to
    // be cast first.
    auto* ve = dynamic_cast<VEuserAuth*>(m.get());
    ASSERT_NE(ve, nullptr);
    // This call does not go through logOn, so it needs its own capture, started before the call.
    test_support::LogCapture log;
    Session current;
    Session* made = nullptr;
    EXPECT_EQ(ve->log_on(&op, r, eidOf(kContainer), &current, &made), 1);
    // A refusal must leave the caller's pointer as it was, because nothing here would free a
    // session.
    EXPECT_EQ(made, nullptr);
    EXPECT_NE(log.text().find("failed to re-login as container administrator."), std::string::npos);
}

}  // namespace
