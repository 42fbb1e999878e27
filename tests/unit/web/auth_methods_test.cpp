// Authentication methods.
//
// The result names, the registered methods, the masked forms of tickets and
// window keys, and every method's log-on against the stand-in agent: each
// success with the session it makes, each refusal with its result and
// record, the methods that are only registered yet, and no ticket or agent
// session ID in the clear in any record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "web/AuthMethod.h"
#include "web/AuthMethods/SamlNameID.h"
#include "web/AuthMethods/VEuserAuth.h"
#include "web/HttpRequest.h"
#include "agent/KXACall.h"
#include "KXAXML/KXAXML.h"
#include "application/KXCPApplication.h"
#include "KXLCore/KXLSID.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "agent/Session.h"
#include "transform/AuthTypeNames.h"
#include "transform/TransformationManager.h"
#include "support/standin_suite.h"
#include "support/test_support.h"
#include "web/auth_entry.h"

namespace {

const char kMaster[] = "8c3e7755-d5d1-2b4f-ba73-e73f13c140d6";
const char kContainer[] = "2f6c0b1e-6d7a-4c55-9b1e-0a8f5c3d2e11";
const char kVM[] = "5a0d7c2b-1e3f-4a6b-8c9d-0e1f2a3b4c5d";
const char kBuiltinRealm[] = "00000000-0000-0000-0000-0000000000c1";
// The realm the scenario gives to admin; a cluster user's session must carry it although the
// request names no realm.
const char kCorpRealm[] = "00000000-0000-0000-0000-0000000000c2";
// logOn passes this as the realm of the attempt, and the sessions of environment users must show
// it as their realm ID.
const char kAutoRealm[] = "00000000-0000-0000-0000-0000000000c3";
// The request helpers send this as the login ticket, so that logOn can search the records for it.
const char kTicket[] = "s-bearer-0123456789abcdef";

// An ASSERT cannot be used in a function that returns a value, so a bad text is recorded as a
// failure and the caller goes on with what was parsed.
KXL::KXLEID eidOf(const char* text) {
    KXL::KXLEID eid;
    EXPECT_EQ(eid.fromString(text), 0) << text;
    return eid;
}

// --- without agent -----------------------------------------------------------------------

TEST(AuthResult, Names) {
    // 3 and 4 are the two successes. The values 0 and 2 lie inside the range but have no name of
    // their own, so they read like values outside it.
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
    // The IDs end up in sessions as their authentication type, and the later tests compare with
    // them: 7 for registration, 13 for sso.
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
        // Looking up by name must give the very creator found by ID, not an equal one.
        EXPECT_EQ(registry.findByName(m.name), creator);
    }
    // The numbering has gaps, and a lookup there gives null, which callers must expect.
    for (int unused : {1, 2, 8, 9, 10}) EXPECT_FALSE(registry.findByID(unused)) << unused;
    EXPECT_EQ(AuthMethodConfig().getType(), "none");
}

TEST(AuthMethods, TypeIDsFollowTheConfiguredName) {
    for (const char* type : {"tuvikadmin", "veuser"}) {
        AuthMethodConfig config;
        ASSERT_EQ(test_support::read_auth_entry(
                      std::string("<auth><type>") + type + "</type></auth>", config),
                  0);
        const boost::shared_ptr<KXCPAuthMethod> method =
            AuthMethodRegistry::instance().create(&config);
        ASSERT_TRUE(method);
        EXPECT_NE(dynamic_cast<VEuserAuth*>(method.get()), nullptr) << "one class, two names";
        // The class cannot tell the two apart, so the type ID has to come from the configured
        // name: 3 for tuvikadmin and 11 for veuser.
        EXPECT_EQ(method->getTypeID(), AuthMethodRegistry::instance().findByName(type)->getID());
    }
}

// The transformations name a session's authentication type through the
// registry, which installs itself for them when it is made: the "auth-type"
// parameter of any operator holding a session.
TEST(AuthMethods, TransformationsNameTheSessionsType) {
    // A minimal operator with just what the parameter needs: a session of the given type and no
    // request document.
    struct SessionOperator : TransformationManager {
        explicit SessionOperator(int type) {
            session.setAuthType(type);
            m_session = &session;
        }
        // The session member is destroyed before the base class's destructor runs, so the base's
        // pointer to it is cleared here first.
        ~SessionOperator() override { m_session = nullptr; }
        KXL::KXLMessage* getRequestDocument() override { return nullptr; }
        Session session;
    };
    const struct {
        int type;
        const char* name;
    } cases[] = {{4, "clusteruser"}, {12, "vmuser"}, {NullCreator::kID, ""}, {99, ""}, {-1, ""}};
    // The null creator's ID and numbers without a method give an empty name instead of an error.
    for (const auto& c : cases) {
        EXPECT_EQ(auth_type_name(c.type), c.name) << c.type;
        SessionOperator op(c.type);
        KXCPXSLTInputValues values;
        op.getXSLParams(values);
        // The parameters form a flat list in which the value follows its name, hence the look at
        // the next element and the check that there is one.
        const auto at = std::find(values.begin(), values.end(), "auth-type");
        ASSERT_TRUE(at != values.end() && at + 1 != values.end()) << c.type;
        // The value is an XPath string literal and so carries its own quotes: type 4 gives
        // 'clusteruser', an unnamed type gives ''.
        EXPECT_EQ(*(at + 1), "'" + std::string(c.name) + "'") << c.type;
    }
}

TEST(MaskedSecrets, TicketsAndWindowKeys) {
    EXPECT_EQ(mask_ticket("abc"), "ba7816bf") << "the first 8 hex digits of SHA-256";
    EXPECT_EQ(mask_ticket(""), "");
    // One more character must change the mask, so that records of different tickets can be told
    // apart while equal tickets stay recognisable.
    EXPECT_NE(mask_ticket(kTicket), mask_ticket(std::string(kTicket) + "x"));
    EXPECT_EQ(mask_ticket(kTicket).size(), 8u);
    const std::string guid = "1f0c2d3e-0000-4000-8000-00000000abcd";
    const std::string key = "/wnd," + guid;
    // The "/wnd," prefix stays readable and the part after the comma alone is masked, in the same
    // form as a ticket.
    EXPECT_EQ(mask_window_key(key), "/wnd," + mask_ticket(guid));

    // Masking replaces values and keeps the rest of the URL as it was spelled, escapes in names
    // included. Tickets and window keys become their hash prefix, other credentials become ***,
    // and an empty value stays empty. The hash is taken of the decoded value: a ticket sent with
    // %2E at its end is masked as the ticket followed by a dot.
    const struct {
        std::string url;
        std::string masked;
    } urls[] = {
        {"/cp/screens/list", "/cp/screens/list"},
        {"/cp" + key + "/screens/list?page=2",
         "/cp/wnd," + mask_ticket(guid) + "/screens/list?page=2"},
        {"/cp" + key, "/cp/wnd," + mask_ticket(guid)},
        // a piece of the fragment without a name may be a bare ticket: masked
        // as one (an anchor too: the two cannot be told apart)
        {std::string("/cp/x?a=1&LoginTicket=") + kTicket + "&b=2#top",
         "/cp/x?a=1&LoginTicket=" + mask_ticket(kTicket) + "&b=2#" + mask_ticket("top")},
        {std::string("/cp?kxcpSession=") + kTicket, "/cp?kxcpSession=" + mask_ticket(kTicket)},
        // a name and the fragment are texts too: a window key there is masked
        {"/cp?wnd,abc=1#wnd,x", "/cp?wnd," + mask_ticket("abc") + "=1#wnd," + mask_ticket("x")},
        // every credential parameter, also with its name URL-escaped
        {"/cp/?LoginUser=bob&LoginPass=pw&x=1", "/cp/?LoginUser=bob&LoginPass=***&x=1"},
        {"/cp/?Login%50ass=pw&password=pw&token=t", "/cp/?Login%50ass=***&password=***&token=***"},
        {"/cp/?LoginPass=&LoginPass", "/cp/?LoginPass=&LoginPass"},
        // names are read URL-decoded, as the front end reads them
        {std::string("/cp/?Login%54icket=") + kTicket,
         "/cp/?Login%54icket=" + mask_ticket(kTicket)},
        {std::string("/cp/?kxcp%53ession=") + kTicket,
         "/cp/?kxcp%53ession=" + mask_ticket(kTicket)},
        {std::string("/cp/?LoginTicket=") + kTicket + "%2E",
         "/cp/?LoginTicket=" + mask_ticket(kTicket + std::string("."))},
        // every name holding pass, secret, token, ticket or session
        {"/cp/?pass=a&LoginPassword=b&user_password=c&Login%20Pass=d&Login+Pass=e",
         "/cp/?pass=***&LoginPassword=***&user_password=***&Login%20Pass=***&Login+Pass=***"},
        {"/cp/?client_SECRET=a&csrfToken=b&SessionKey=c&myTicket=d&user=e",
         "/cp/?client_SECRET=***&csrfToken=***&SessionKey=***&myTicket=***&user=e"},
        // the ticket under the names clients send it as
        {std::string("/cp/?sid=") + kTicket + "&t=" + kTicket + "&access_token=" + kTicket,
         "/cp/?sid=" + mask_ticket(kTicket) + "&t=" + mask_ticket(kTicket) +
             "&access_token=" + mask_ticket(kTicket)},
        // window keys found after decoding
        {"/cp/?next=%2Fcp%2Fwnd%2C" + guid + "%2Flist",
         "/cp/?next=%2Fcp%2Fwnd%2C" + mask_ticket(guid) + "%2Flist"},
        {"/cp/?next=%77nd%2C" + guid, "/cp/?next=%77nd%2C" + mask_ticket(guid)},
        {"/cp/%77nd%2c" + guid + "/x", "/cp/%77nd%2c" + mask_ticket(guid) + "/x"},
    };
    for (const auto& u : urls) EXPECT_EQ(mask_url(u.url), u.masked) << u.url;
}

// --- against the stand-in agent ----------------------------------------------------------

// The test identity provider (saml_idp.py): its key and certificate in a
// directory of their own, made once; responses are written on demand.
class IdentityProvider {
public:
    // Made on first use and kept for the whole run, so that the certificate placed in the agent's
    // scenario belongs to the key that signs the responses later.
    static IdentityProvider& instance() {
        static IdentityProvider idp;
        return idp;
    }
    // The certificate stays empty when there is no interpreter or the keys could not be made.
    bool ready() const { return !m_certificate.empty(); }
    const std::string& certificate() const { return m_certificate; }
    // A response for the arguments of "saml_idp.py response DIR ..."
    // ("login:NAME" is the panel's NameID of NAME); "" when it failed.
    std::string response(const std::string& arguments) const {
        return run("response " + m_dir.path() + " " + arguments);
    }

private:
    IdentityProvider() {
        if (::access("/usr/bin/python3", X_OK) != 0)
            return;
        // run returns after the script has ended, so the certificate file is complete when it is
        // read next.
        run("keygen " + m_dir.path());
        m_certificate = test_support::readFile(m_dir.file("idp.crt"));
    }
    // The command passes through the shell unquoted: spaces in arguments separate words, so
    // callers may give several options in one string, but no text with shell characters.
    static std::string run(const std::string& arguments) {
        const std::string command = std::string("/usr/bin/python3 ") + QORHB_TEST_DATA_DIR +
                                    "/../../standins/agent/saml_idp.py " + arguments;
        // pclose waits for the script on every way out, and unique_ptr does not call it when popen
        // gave null.
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
        std::string out;
        char buffer[4096];
        std::size_t n;
        // Reads until the end of the output. The script's exit status is dropped, so a failure
        // shows merely as missing output.
        while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0)
            out.append(buffer, n);
        return out;
    }

    // Declared before the certificate and alive as long as the provider, because each response
    // needs the key kept in this directory.
    test_support::TempDir m_dir{"qorhb-idp"};
    std::string m_certificate;
};

// A text as a JSON string literal.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out + "\"";
}

// A local SID of an environment, as text.
std::string localSID(const char* eid, int type, unsigned rid = 0) {
    // The constructor takes the relative ID first and the type second, the reverse of this helper.
    // The tests use type 1 for the administrator's session, 2 for ctmember and vmguy, and 3 for
    // ctadmin.
    return KXL::KXLLocalSID(rid, type, eidOf(eid)).getSID().toString();
}

// The data is shaped to the tests. The log-in right hangs on the administrators group, so guest
// has a valid password but no right. The user "bob@corp" has the domain inside its name and no
// realm. ctuser, plain, ctadmin and ctmember have kContainer as their realm, vmguy has kVM. The
// container's sign-on provider is enabled, the virtual machine's is not. The capital K in keeper's
// e-mail serves the test of letter case, and plain and guest have no profile at all.
std::string scenario() {
    // The raw literal is closed and opened again around each inserted value; the quotes next to a
    // break belong to the JSON text, except around the certificate, which jsonString quotes
    // itself.
    return std::string(R"({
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
    {"name": "ctadmin", "password": "x", "realm": ")" +
           kContainer + R"(", "sids": [")" + localSID(kContainer, 3, 7) + R"("]},
    {"name": "ctmember", "password": "x", "realm": ")" +
           kContainer + R"(", "sids": [")" + localSID(kContainer, 2, 8) + R"("]},
    {"name": "vmguy", "password": "x", "realm": ")" +
           kVM + R"(", "sids": [")" + localSID(kVM, 2, 9) + R"("]},
    {"name": "keeper", "password": "x", "sids": ["S-1-5-21-1-2-3-4-3-900"]}
  ],
  "groups": [{"name": "administrators", "sid": "S-1-5-32-10"}],
  "rights": [
    {"sid": "S-1-5-32-10", "scope": ")" +
           kMaster + R"(",
     "names": ["Log in to RL Hubward"], "operations": []}
  ],
  "environments": [
    {"eid": ")" +
           kContainer + R"(", "name": "ct101", "type": "container",
     "status": {"state": 6, "transition": 0}},
    {"eid": ")" +
           kVM + R"(", "name": "vm7", "type": "vm",
     "status": {"state": 6, "transition": 0}}
  ],
  "sso": {"providers": [
    {"eid": ")" +
           kContainer + R"(", "provider_id": "idp", "enabled": true,
     "sp_entity_id": "https://panel/sp", "certificate": )" +
           jsonString(IdentityProvider::instance().certificate()) + R"(},
    {"eid": ")" +
           kVM + R"(", "provider_id": "idp", "enabled": false,
     "sp_entity_id": "https://panel/sp"}
  ]},
  "profiles": [
    {"login_name": "ctuser", "realm": ")" +
           kContainer + R"(",
     "personal_settings": {"email": "ct@example.com"}},
    {"login_name": "keeper", "personal_settings": {"email": "Keeper@example.com"}}
  ]
})";
}

// The web operator as the methods see it: the link's access. Counts how
// often a method asked for it, which is how often it reached for the agent.
class TestOperator : public KXCPSyncAccessOwner {
public:
    KXCPSyncAccessSP getSyncAccess() const override {
        // Counted even in this const method, hence the mutable member: a count of 0 proves that a
        // method refused before reaching for the agent.
        ++asked;
        return access;
    }
    KXCPSyncAccessSP access;
    mutable int asked = 0;
};

struct Outcome {
    // Starts at 0, which no case here expects, so an Outcome returned early because there was no
    // method cannot pass for a result.
    AuthResult result = 0;
    // Owns the session that log_on hands out through a raw pointer; null after a refusal.
    std::unique_ptr<Session> session;
    std::string log;
};

// The records of a log-on, without the traces of agent requests.
std::string records(const test_support::LogCapture& log) {
    // The traces depend on how many agent calls a method makes, so they are dropped to let tests
    // demand an empty log. Each kept line gets its newline back, which lets an expected record
    // ending in a newline also pin down where the message ends.
    std::string out;
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("agent request ", 0) != 0)
            out += line + "\n";
    return out;
}

// The one record expected ("" for none).
void expectRecord(const Outcome& out, const char* record, const char* what) {
    // An empty expectation demands that nothing at all was logged; any other is searched for as a
    // part and tolerates further records.
    if (*record == '\0') {
        EXPECT_EQ(out.log, "") << what;
    } else {
        EXPECT_NE(out.log.find(record), std::string::npos) << what << ": " << out.log;
    }
}

class AuthMethodsTest : public standin::StandInSuite<AuthMethodsTest> {
public:
    // The leading colons pick the free function above; without them the member would call itself.
    static std::string scenario() { return ::scenario(); }

protected:
    void SetUp() override {
        StandInSuite::SetUp();
        // After a skip or a failure in the base set-up there may be no link to use, so the steps
        // below are left out.
        if (IsSkipped() || HasFatalFailure())
            return;
        op.access = link.access;
        // The application instance is shared by the whole process; its configuration is kept here
        // and put back in TearDown, so that other tests do not see the realm and ID set below.
        m_savedConfiguration = KXCPApplicationPrototype::instance()->agentConfiguration();
        // The ID is the scope on which the scenario grants the log-in right, and
        // restoreauthmpassword needs the built-in realm.
        setAgentConfiguration(std::string("<eid>") + kMaster + "</eid><builtin_realm_id>" +
                              kBuiltinRealm + "</builtin_realm_id>");
    }
    void TearDown() override {
        StandInSuite::TearDown();
        KXCPApplicationPrototype::instance()->setAgentConfiguration(m_savedConfiguration);
    }

    static void setAgentConfiguration(const std::string& members) {
        KXAXML message;
        const std::string text = "<configuration>" + members + "</configuration>";
        // ASSERT returns from this helper alone; the calling test goes on with the configuration
        // that was set before.
        ASSERT_EQ(message.parseBuffer(text.c_str(), static_cast<int>(text.size())), 0);
        KXL::KXLIteratorPtr it(message.newIterator());
        KXCPApplicationPrototype::instance()->setAgentConfiguration(KXL::KXLConfiguration(*it));
    }

    // The method configured by entry (an "auth" element's content).
    boost::shared_ptr<KXCPAuthMethod> method(const std::string& type,
                                             const std::string& more = std::string()) {
        // create receives a pointer to the configuration, so it is kept in the fixture. A list
        // does not move its elements when later calls add more.
        m_configs.emplace_back();
        EXPECT_EQ(test_support::read_auth_entry(
                      "<auth><type>" + type + "</type>" + more + "</auth>", m_configs.back()),
                  0);
        return AuthMethodRegistry::instance().create(&m_configs.back());
    }

    // A request as the front end would send it for login (LoginUser as typed).
    static HttpRequest request(const std::string& login, const std::string& password = "") {
        // Splits the login as typed: "bob@corp" and "corp\bob" both become the name bob with the
        // realm corp. The @ is looked for first, and an empty login leaves the name untouched.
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
        r.m_remoteAddr = r.m_credentials.m_clientAddress = "192.168.1.2";
        r.m_requestMethod = "POST";
        r.m_requestUri = "/cp/login";
        r.m_loginTicket = kTicket;
        return r;
    }

    Outcome logOn(const std::string& type, const HttpRequest& r,
                  const KXL::KXLEID& eid = KXL::KXLEID(), const std::string& more = "") {
        Outcome out;
        const boost::shared_ptr<KXCPAuthMethod> m = method(type, more);
        if (!m) {
            ADD_FAILURE() << "no method " << type;
            return out;
        }
        // The capture begins after the method has been created, so whatever its creation logs does
        // not count as a record of the log-on.
        test_support::LogCapture log;
        Session* made = nullptr;
        // Reset for each attempt, because the tables run many log-ons on the one operator of the
        // fixture.
        op.asked = 0;
        out.result = m->log_on(&op, r, eidOf(kAutoRealm), eid, &made);
        // Ownership passes to the Outcome before any check can fail, so a session made alongside
        // an unexpected result is freed as well.
        out.session.reset(made);
        out.log = records(log);
        // No record holds a bearer secret in the clear.
        EXPECT_EQ(out.log.find(kTicket), std::string::npos) << out.log;
        // An empty ID is skipped because searching for an empty string succeeds at position 0 and
        // would fail the check for no reason.
        if (!m->getSessionID().empty()) {
            EXPECT_EQ(out.log.find(m->getSessionID()), std::string::npos) << out.log;
        }
        return out;
    }

    TestOperator op;
    std::list<AuthMethodConfig> m_configs;
    KXL::KXLConfiguration m_savedConfiguration;
};

// The common step: one-time credentials, a duplicated agent session, the
// web session named after the request's login.
TEST_F(AuthMethodsTest, CommonStepMakesTheSession) {
    HttpRequest r = request("visitor@corp");
    // Registration answers on this page alone; with any other path it would refuse before the step
    // tested here.
    r.m_pathInfo = "/core/register/index";
    const KXL::KXLEID container = eidOf(kContainer);
    const Outcome out = logOn("registration", r, container);
    ASSERT_EQ(out.result, 3) << out.log;
    ASSERT_TRUE(out.session);
    const Session& s = *out.session;
    EXPECT_EQ(out.session->getValue("login").getText(), "visitor");
    EXPECT_EQ(out.session->getEID(), container);
    EXPECT_EQ(s.getAuthType(), 7);
    // The web session keeps the name from the request although the agent session behind it belongs
    // to the generated one-time user, as the token's SID shows.
    EXPECT_EQ(s.getAuthName(), r.m_credentials.m_authName);
    EXPECT_EQ(s.getToken().getUserSID().toString(), "S-1-5-18") << "the generated log-on's user";
    ASSERT_FALSE(s.getSessionID().empty());
    // The duplicated agent session must outlive the log-on, since the web session goes on using
    // its ID.
    EXPECT_EQ(agentSession(s.getSessionID(), "closed"), "false");
    EXPECT_EQ(out.log, "");

    // "none" answers 4 for the same step.
    const Outcome none = logOn("none", request(""));
    // Here the login is empty: "none" asks for no name and needs no particular page.
    EXPECT_EQ(none.result, 4) << none.log;
    ASSERT_TRUE(none.session);
    EXPECT_EQ(none.session->getAuthType(), 0);
    EXPECT_EQ(none.session->getEID(), KXL::KXLEID::EID_INVALID);
}

TEST_F(AuthMethodsTest, CommonStepFailures) {
    // Each row breaks another part of the common step: making the password, logging on with it,
    // duplicating the session. The first two are fatal (-1), while the last leads back to the
    // login page (1).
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
        // Arms a refusal of one coming call with code 503. It has to stand right before the log-on
        // that is meant to meet it.
        ASSERT_TRUE(refuseNext(c.service, c.command, 503));
        const Outcome out = logOn("none", request("visitor"));
        EXPECT_EQ(out.result, c.result) << c.command << " (passed through by none)";
        EXPECT_FALSE(out.session) << c.command;
        EXPECT_NE(out.log.find(c.record), std::string::npos) << c.command << ": " << out.log;
    }
}

TEST_F(AuthMethodsTest, RegistrationOnlyOnItsPage) {
    // The path is compared as a whole: a shorter path, a trailing slash and a longer last part are
    // all refused.
    for (const char* path :
         {"", "/core/register", "/core/register/index/", "/core/register/indexx"}) {
        HttpRequest r = request("visitor");
        r.m_pathInfo = path;
        const Outcome out = logOn("registration", r);
        EXPECT_EQ(out.result, 1) << path;
        EXPECT_FALSE(out.session);
        EXPECT_EQ(op.asked, 0) << path << ": no agent call";
        EXPECT_EQ(out.log, "");
    }
}

// A password-restore request: login, e-mail, doRestore.
HttpRequest restoreRequest(const std::string& login, const std::string& email,
                           bool doRestore = true) {
    // The request has no password; the e-mail stands in for it. The flag is stored the other way
    // round, as m_noRestore.
    HttpRequest r;
    r.m_credentials.m_authName.loginName() = login;
    r.m_loginEmail = email;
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
    // An unknown user, a profile without e-mail and a wrong e-mail all give 1. A refused profile
    // request gives -1, since then nothing is known about the user.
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
        if (*c.fault != '\0') {
            // Armed just before its own row, so that the single refusal cannot hit the profile
            // request of another one.
            ASSERT_TRUE(refuseNext("userprofile", c.fault, 503));
        }
        const Outcome out = logOn("restoreauthmpassword", c.request, eidOf(kContainer));
        EXPECT_EQ(out.result, c.result) << c.what << ": " << out.log;
        EXPECT_EQ(out.session != nullptr, c.result == 3) << c.what;
        expectRecord(out, c.record, c.what);
        if (out.session) {
            EXPECT_EQ(out.session->getAuthType(), 6);
            // The request names no realm; the ID comes from the agent configuration that SetUp
            // installed.
            EXPECT_EQ(out.session->getAuthName().realmID(), eidOf(kBuiltinRealm))
                << "the built-in realm";
            EXPECT_EQ(out.session->getEID(), eidOf(kContainer));
        }
    }

    // Without the built-in realm in the agent's configuration.
    setAgentConfiguration(std::string("<eid>") + kMaster + "</eid>");
    const Outcome out =
        logOn("restoreauthmpassword", restoreRequest("keeper", "Keeper@example.com"));
    // Login and e-mail would match, yet without a built-in realm the attempt ends as fatal rather
    // than going on with an empty realm.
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
    // No environment was given, so the session has the invalid ID: a cluster user does not belong
    // to one.
    EXPECT_EQ(out.session->getEID(), KXL::KXLEID::EID_INVALID);
    EXPECT_EQ(s.getAuthName().getLoginName(), "admin");
    EXPECT_EQ(s.getAuthName().realmID(), eidOf(kCorpRealm)) << "the realm the agent names";
    EXPECT_EQ(s.getToken().getUserSID().toString(), "S-1-5-21-1-2-3-4-3-500");
    // The agent is told the browser's address, not that of the panel.
    EXPECT_EQ(agentSession(s.getSessionID(), "client"), "192.168.1.2");
    EXPECT_EQ(out.log, "");

    // An IPv6 client is address 0 and does not fail the log-on.
    HttpRequest v6 = request("admin", "secret");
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
    // Both spellings become the name bob with the realm corp, which the agent refuses. The second
    // try uses the joined name "bob@corp", which is how the scenario knows this user.
    for (const char* typed : {"bob@corp", "corp\\bob"}) {
        const Outcome out = logOn("clusteruser", request(typed, "bobpw"));
        ASSERT_EQ(out.result, 3) << typed << ": " << out.log;
        EXPECT_EQ(out.session->getAuthName().getLoginName(), "bob@corp") << typed;
        // The session takes the name that worked, so corp is now part of the login and no longer a
        // realm. Even "corp\bob" shows up as "bob@corp".
        EXPECT_FALSE(out.session->getAuthName().realm().isSpecified()) << typed;
        EXPECT_EQ(out.session->getValue("login").getText(), "bob@corp") << typed;
    }
}

TEST_F(AuthMethodsTest, ClusterUserRefusals) {
    // A missing login and a login outside the filter are refused without an agent call. Records
    // ending in a newline make sure that the refused name stops there: nobody without a domain is
    // tried as it is, while nobody@corp is reported in its joined form. guest passes the password
    // check but lacks the right and gets -5.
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
            // Splits for example "authm/get_auth_name" into the service authm and its command
            // get_auth_name.
            const std::string fault = c.fault;
            const std::size_t slash = fault.find('/');
            ASSERT_TRUE(
                refuseNext(fault.substr(0, slash).c_str(), fault.substr(slash + 1).c_str(), 503));
        }
        // The count is taken per row, so that sessions left by earlier rows do not disturb the
        // comparison.
        const std::size_t before = openSessions();
        const Outcome out = logOn("clusteruser", c.request, KXL::KXLEID(), c.users);
        EXPECT_EQ(out.result, c.result) << c.what << ": " << out.log;
        EXPECT_FALSE(out.session) << c.what;
        EXPECT_EQ(op.asked != 0, c.asksAgent) << c.what;
        expectRecord(out, c.record, c.what);
        // Matters most for the last two rows: there the password was right and the agent had
        // opened a session, which the method must end itself.
        EXPECT_EQ(openSessions(), before) << c.what << ": a refused user keeps no agent session";
    }
}

// --- environment users ---------------------------------------------------------------------

TEST_F(AuthMethodsTest, EnvironmentUsers) {
    const KXL::KXLEID container = eidOf(kContainer);
    const KXL::KXLEID vm = eidOf(kVM);
    // The realm alone is not enough. ctmember is a user of the container, but its local SID is of
    // type 2 where tuvikadmin wants 3, and vmguy is refused by veuser even on its own machine. An
    // invalid environment stops veuser and tuvikadmin before the agent is asked, whereas vmuser
    // does ask and is refused then.
    const struct {
        const char* what;
        const char* type;
        HttpRequest request;
        KXL::KXLEID eid;
        AuthResult result;
        bool asksAgent;
    } cases[] = {
        {"container user", "veuser", request("ctuser", "x"), container, 3, true},
        {"panel administrator", "tuvikadmin", request("ctadmin", "x"), container, 3, true},
        {"member without the administrator's SID", "tuvikadmin", request("ctmember", "x"),
         container, 1, true},
        {"virtual machine's user", "vmuser", request("vmguy", "x"), vm, 3, true},
        {"no container users' SID", "veuser", request("vmguy", "x"), vm, 1, true},
        {"not a member", "veuser", request("admin", "secret"), container, 1, true},
        {"not a member (vmuser)", "vmuser", request("admin", "secret"), vm, 1, true},
        {"wrong password", "veuser", request("ctuser", "wrong"), container, 1, true},
        {"no login", "veuser", request("", "x"), container, 1, false},
        {"invalid eid", "veuser", request("ctuser", "x"), KXL::KXLEID(), 1, false},
        {"invalid eid (tuvikadmin)", "tuvikadmin", request("ctadmin", "x"), KXL::KXLEID(), 1,
         false},
        {"invalid eid still asks (vmuser)", "vmuser", request("vmguy", "x"), KXL::KXLEID(), 1,
         true},
    };
    for (const auto& c : cases) {
        const std::size_t before = openSessions();
        const Outcome out = logOn(c.type, c.request, c.eid);
        EXPECT_EQ(out.result, c.result) << c.what << ": " << out.log;
        EXPECT_EQ(op.asked != 0, c.asksAgent) << c.what;
        // Checked for refusals as well as successes: unlike clusteruser, these methods do not log
        // a wrong password.
        EXPECT_EQ(out.log, "") << c.what << ": these log-ons keep no records";
        if (c.result != 3) {
            EXPECT_FALSE(out.session) << c.what;
            EXPECT_EQ(openSessions(), before) << c.what << ": the refused agent session ended";
            // The checks below look into the session, which a refused attempt does not have.
            continue;
        }
        ASSERT_TRUE(out.session) << c.what;
        const Session& s = *out.session;
        // veuser, tuvikadmin and vmuser must each leave their own type in the session.
        EXPECT_EQ(s.getAuthType(), AuthMethodRegistry::instance().findByName(c.type)->getID());
        EXPECT_EQ(out.session->getEID(), c.eid) << c.what;
        EXPECT_EQ(out.session->getValue("login").getText(),
                  c.request.m_credentials.m_authName.getLoginName());
        // The name carries the environment's ID as the text of its realm, while the realm ID
        // beside it is the one handed to log_on; the two are set from different sources.
        EXPECT_EQ(s.getAuthName().getRealm(), c.eid.toString()) << "the environment's realm";
        EXPECT_EQ(s.getAuthName().realmID(), eidOf(kAutoRealm)) << "the attempt's realm";
        EXPECT_EQ(agentSession(s.getSessionID(), "closed"), "false") << c.what;
        EXPECT_EQ(agentSession(s.getSessionID(), "client"), "192.168.1.2") << c.what;
    }
}

// --- the environment's administrator -----------------------------------------------------

class ContainerAdministratorTest : public AuthMethodsTest {
protected:
    // The administrator's log-on on a method of type, for current.
    Outcome adminLogOn(const std::string& type, const KXL::KXLEID& eid, const Session& current) {
        // Works like logOn but calls the other log_on, which takes the current session as proof
        // instead of a name and password.
        Outcome out;
        const boost::shared_ptr<KXCPAuthMethod> m = method(type);
        // That overload belongs to VEuserAuth and not to the base class, so the method has to be
        // cast; null means the type has no such log-on.
        auto* ve = dynamic_cast<VEuserAuth*>(m.get());
        if (ve == nullptr) {
            ADD_FAILURE() << type << " has no administrator's log-on";
            return out;
        }
        test_support::LogCapture log;
        Session* made = nullptr;
        op.asked = 0;
        // The login "ignored" must not turn up in the new session, which gets its name from the
        // agent.
        out.result = ve->log_on(&op, request("ignored"), eid, &current, &made);
        out.session.reset(made);
        out.log = records(log);
        return out;
    }

    // A live agent session of a logged-on user, as the current session.
    void logOnCurrent(Session& current) {
        // Logs on at the agent itself and copies the ID and token over, so the current session is
        // one the agent knows.
        KXACall call(link.access);
        std::string id;
        KXL::KXLToken token;
        ASSERT_EQ(call.login(KXL::KXLAuthName("admin", ""), "secret", "", &id, &token), 0);
        current.setSessionID(id);
        current.setToken(token);
    }
};

TEST_F(ContainerAdministratorTest, OpensTheAdministratorsSession) {
    Session current;
    logOnCurrent(current);
    // The container is used for both types: the log-on follows the given environment, and the type
    // changes just the session's type ID.
    for (const char* type : {"veuser", "vmuser"}) {
        const Outcome out = adminLogOn(type, eidOf(kContainer), current);
        ASSERT_EQ(out.result, 3) << type << ": " << out.log;
        ASSERT_TRUE(out.session);
        const Session& s = *out.session;
        EXPECT_EQ(s.getAuthName().getLoginName(), "root") << "the agent's name for it";
        EXPECT_EQ(s.getAuthName().getRealm(), kContainer);
        EXPECT_EQ(out.session->getValue("login").getText(), "root");
        EXPECT_EQ(s.getAuthType(), AuthMethodRegistry::instance().findByName(type)->getID());
        EXPECT_EQ(out.session->getEID(), eidOf(kContainer));
        // Type 1 with the default relative ID 0 is the administrator of this environment, not the
        // user admin whose session opened it.
        EXPECT_EQ(s.getToken().getUserSID().toString(), localSID(kContainer, 1));
        // The agent made a session of its own kind for this; the current one is not reused.
        EXPECT_EQ(agentSession(s.getSessionID(), "kind"), "login_as");
        EXPECT_EQ(out.log, "");
    }
}

TEST_F(ContainerAdministratorTest, Refusals) {
    Session live;
    logOnCurrent(live);
    Session ended;
    logOnCurrent(ended);
    // The logout is done at the agent alone, so this session still has an ID and a token. The
    // method can learn that it is over just by asking.
    ASSERT_EQ(KXACall(link.access).logout(ended.getSessionID()), 0);
    // Has neither ID nor token, which is enough to refuse it without an agent call.
    Session anonymous;

    const struct {
        const char* what;
        const Session* current;
        const char* eid;
        const char* fault;  // authm command refused once, or ""
        AuthResult result;
        const char* record;
        bool asksAgent;
    } cases[] = {
        {"anonymous current session", &anonymous, kContainer, "", 1,
         "the current session is not authenticated; failed to re-login as container "
         "administrator.",
         false},
        {"current session ended", &ended, kContainer, "", 1,
         "failed to re-login as container administrator.", true},
        {"unknown environment", &live, "0badf00d-0000-4000-8000-000000000001", "", 1,
         "failed to re-login as container administrator.", true},
        {"name unreadable", &live, kContainer, "get_auth_name", -1,
         "failed to get auth. name for container administrator.", true},
    };
    for (const auto& c : cases) {
        if (*c.fault != '\0') {
            ASSERT_TRUE(refuseNext("authm", c.fault, 503));
        }
        // Taken after the current sessions were opened, so those do not count as left over.
        const std::size_t before = openSessions();
        const Outcome out = adminLogOn("veuser", eidOf(c.eid), *c.current);
        EXPECT_EQ(out.result, c.result) << c.what << ": " << out.log;
        EXPECT_FALSE(out.session) << c.what;
        EXPECT_EQ(op.asked != 0, c.asksAgent) << c.what;
        expectRecord(out, c.record, c.what);
        // In the last row the administrator's session was already open when its name could not be
        // read, so the method has to close it.
        EXPECT_EQ(openSessions(), before) << c.what << ": no agent session left open";
    }
}

// --- single sign-on ----------------------------------------------------------------------

class SingleSignOnTest : public AuthMethodsTest {
protected:
    void SetUp() override {
        AuthMethodsTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // Without the certificate the agent could not check any signature, and the refusals below
        // would pass for the wrong reason.
        ASSERT_TRUE(IdentityProvider::instance().ready()) << "no test identity provider";
    }

    static HttpRequest ssoRequest(const std::string& saml) {
        // The typed login and password belong to nobody; a session under the name intruder would
        // mean that they were used instead of the response.
        HttpRequest r = request("intruder", "nothing");
        r.m_samlResponse = saml;
        return r;
    }
    static std::string idp(const std::string& arguments) {
        const std::string response = IdentityProvider::instance().response(arguments);
        // A script that failed gives an empty text, which the method would refuse just like a bad
        // response. This check keeps such a failure from looking like a passed test.
        EXPECT_NE(response.find("Response"), std::string::npos) << arguments;
        return response;
    }
};

TEST_F(SingleSignOnTest, SignedResponseLogsTheAssertionsUserOn) {
    // The login is the part of the NameID before the first underscore, so further underscores do
    // no harm. With two NameIDs the first one counts, and admin must not be logged on.
    const struct {
        const char* what;
        std::string arguments;
    } cases[] = {
        {"one NameID", "login:ctuser"},
        {"several underscores", "Y3R1c2Vy_a_b_c"},
        {"two NameIDs, the first names the user", "login:ctuser login:admin"},
    };
    for (const auto& c : cases) {
        const Outcome out = logOn("sso", ssoRequest(idp(c.arguments)), eidOf(kContainer));
        ASSERT_EQ(out.result, 3) << c.what << ": " << out.log;
        ASSERT_TRUE(out.session);
        const Session& s = *out.session;
        EXPECT_EQ(out.session->getValue("login").getText(), "ctuser")
            << c.what << ": the NameID's login, not LoginUser";
        EXPECT_EQ(s.getAuthName().getLoginName(), "ctuser");
        // The name comes without a realm, unlike that of an environment user, and the attempt's
        // realm is not taken over either, as the default ID below shows.
        EXPECT_FALSE(s.getAuthName().realm().isSpecified());
        EXPECT_EQ(s.getAuthName().realmID(), KXL::KXLGUID());
        EXPECT_EQ(s.getAuthType(), 13);
        EXPECT_EQ(out.session->getEID(), eidOf(kContainer));
        EXPECT_EQ(s.getToken().getUserSID().toString(), "S-1-5-21-1-2-3-4-3-800");
        EXPECT_EQ(agentSession(s.getSessionID(), "kind"), "sso");
        // Single sign-on also logs its successes, so the log is searched rather than expected to
        // be empty.
        EXPECT_NE(out.log.find("(SSO) Request contains SAML token and SSO is enabled - proceed "
                               "with authentication."),
                  std::string::npos)
            << out.log;
    }
}

TEST_F(SingleSignOnTest, Refusals) {
    // One valid response serves the disabled and the missing provider, so there the environment
    // alone is the cause of the refusal.
    const std::string signedUser = idp("login:ctuser");
    const struct {
        const char* what;
        std::string saml;
        const char* eid;
        // Up to two records are expected; null marks an unused place.
        const char* records[2];
    } cases[] = {
        {"no SAML token",
         "",
         kContainer,
         {"(SSO) No SAML token in request - user is not authenticated.", nullptr}},
        {"provider disabled",
         signedUser,
         kVM,
         {"(SSO) SSO is not enabled in current environment.", nullptr}},
        {"no provider",
         signedUser,
         kMaster,
         {"(SSO) SSO is not enabled in current environment.", nullptr}},
        {"unsigned",
         idp("login:ctuser --unsigned"),
         kContainer,
         {"(SSO) Authentication failed with agent code 403", nullptr}},
        {"tampered",
         idp("login:ctuser --tamper login:admin"),
         kContainer,
         {"(SSO) Authentication failed with agent code 403", nullptr}},
        {"a response without assertion",
         "<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\"/>",
         kContainer,
         {"(SSO) Authentication failed with agent code 403", nullptr}},
        {"wrapped: an unsigned assertion placed first",
         idp("login:ctuser --wrap login:admin"),
         kContainer,
         {"(SSO) SAML token names user 'admin' but the agent logged on 'ctuser'", nullptr}},
        {"NameID without underscore",
         idp("ctuser"),
         kContainer,
         {"(SSO) NameID is in unexpected format",
          "(SSO) Can not obtain login of user with SID 'S-1-5-21-1-2-3-4-3-800', agent failed "
          "with code 0"}},
    };
    for (const auto& c : cases) {
        const std::size_t before = openSessions();
        const Outcome out = logOn("sso", ssoRequest(c.saml), eidOf(c.eid));
        EXPECT_EQ(out.result, 1) << c.what << ": " << out.log;
        EXPECT_FALSE(out.session) << c.what;
        for (const char* record : c.records)
            if (record != nullptr)
                expectRecord(out, record, c.what);
        // In the last two rows the agent had already logged the user on, so the method must end
        // that session before it refuses.
        EXPECT_EQ(openSessions(), before) << c.what << ": no agent session left open";
    }
}

TEST_F(SingleSignOnTest, MendedRefusedWhenTheAgentCannotNameItsUser) {
    // The response's NameID was trusted whenever the agent's name of the
    // user it logged on could not be read.
    const std::string wrapped = idp("login:ctuser --wrap login:admin");
    // Both the honest and the wrapped response are refused: as long as the agent does not name its
    // user, there is nothing to compare the NameID with.
    for (const std::string& saml : {idp("login:ctuser"), wrapped}) {
        // A refusal is used up by one call, so it is armed again for each response.
        ASSERT_TRUE(refuseNext("authm", "get_auth_name", 503));
        const std::size_t before = openSessions();
        const Outcome out = logOn("sso", ssoRequest(saml), eidOf(kContainer));
        EXPECT_EQ(out.result, 1) << out.log;
        EXPECT_FALSE(out.session);
        expectRecord(out, "(SSO) Can not compare SAML login '", "unreadable auth name");
        // The record names the SID from the agent's token, which is known even when the name is
        // not, and the agent's code.
        EXPECT_NE(out.log.find("with the agent's user of SID 'S-1-5-21-1-2-3-4-3-800', agent "
                               "failed with code 503 - user is not authenticated."),
                  std::string::npos)
            << out.log;
        EXPECT_EQ(openSessions(), before) << "no agent session left open";
    }
}

// --- the NameID of a SAML response -------------------------------------------------------

TEST(SamlNameID, Extraction) {
    const std::string ns =
        " xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\""
        " xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\"";
    // Puts a subject's content into a response with both namespaces declared, so the rows show
    // just what differs.
    auto response = [&ns](const std::string& subject) {
        return "<samlp:Response" + ns + "><saml:Assertion><saml:Subject>" + subject +
               "</saml:Subject></saml:Assertion></samlp:Response>";
    };
    // Elements are matched by namespace, not by prefix: the same samlp and saml prefixes bound to
    // another URI find nothing. The text of nested elements is joined, so "a" and "c" give "ac". A
    // document that declares entities is refused as malformed, even if the entity is a harmless
    // internal one.
    const struct {
        const char* what;
        std::string saml;
        const char* nameID;  // null: refused
        const char* record;
    } cases[] = {
        {"one", response("<saml:NameID>YWRtaW4=_x</saml:NameID>"), "YWRtaW4=_x", ""},
        {"the first of two", response("<saml:NameID>a</saml:NameID><saml:NameID>b</saml:NameID>"),
         "a", ""},
        {"nested text counts", response("<saml:NameID>a<b>c</b></saml:NameID>"), "ac", ""},
        {"other protocol namespace",
         "<samlp:Response xmlns:samlp=\"urn:other\" xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:"
         "assertion\"><saml:Assertion><saml:Subject><saml:NameID>a</saml:NameID></saml:Subject>"
         "</saml:Assertion></samlp:Response>",
         nullptr, "(SSO) No valid saml:NameID in SAML token"},
        {"other assertion namespace",
         "<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
         "xmlns:saml=\"urn:other\"><saml:Assertion><saml:Subject><saml:NameID>a</saml:NameID>"
         "</saml:Subject></saml:Assertion></samlp:Response>",
         nullptr, "(SSO) No valid saml:NameID in SAML token"},
        {"no NameID", response(""), nullptr, "(SSO) No valid saml:NameID in SAML token"},
        {"not XML", "<samlp:Response", nullptr, "(SSO) Malformed XML in SAML token"},
        {"empty", "", nullptr, "(SSO) Malformed XML in SAML token"},
        {"internal entity",
         "<!DOCTYPE r [<!ENTITY e \"YWRtaW4=\">]>" + response("<saml:NameID>&e;_x</saml:NameID>"),
         nullptr, "(SSO) Malformed XML in SAML token"},
        {"external entity",
         "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" +
             response("<saml:NameID>&e;</saml:NameID>"),
         nullptr, "(SSO) Malformed XML in SAML token"},
    };
    for (const auto& c : cases) {
        test_support::LogCapture log;
        // The marker shows whether a refusal leaves the caller's variable alone, as it must.
        std::string nameID = "untouched";
        const int rc = extractNameID(c.saml, nameID);
        EXPECT_EQ(rc, c.nameID != nullptr ? 0 : 1) << c.what;
        EXPECT_EQ(nameID, c.nameID != nullptr ? c.nameID : "untouched") << c.what;
        if (*c.record != '\0') {
            EXPECT_NE(log.text().find(c.record), std::string::npos) << c.what << ": " << log.text();
        }
    }
}

TEST(SamlNameID, Login) {
    // The part before the first underscore is decoded as base64, so "Ym9iQGNvcnA=_a_b" gives
    // bob@corp and the rest is ignored, even if empty. Decoding is strict: missing padding and a
    // space inside are refused. So are a missing underscore, an empty login and a login holding a
    // NUL byte.
    const struct {
        const char* nameID;
        const char* login;  // null: "NameID is in unexpected format"
    } cases[] = {
        {"YWRtaW4=_x", "admin"},
        {"YWRtaW4=_", "admin"},
        {"Ym9iQGNvcnA=_a_b", "bob@corp"},
        {"YWRtaW4=", nullptr},
        {"admin_x", nullptr},
        {"YWRtaW4_x", nullptr},
        {"YWRt aW4=_x", nullptr},
        {"_x", nullptr},
        {"AA==_x", nullptr},  // a NUL byte
        {"", nullptr},
    };
    for (const auto& c : cases) {
        test_support::LogCapture log;
        std::string login = "untouched";
        EXPECT_EQ(extractLogin(c.nameID, login), c.login != nullptr ? 0 : 1) << c.nameID;
        EXPECT_EQ(login, c.login != nullptr ? c.login : "untouched") << c.nameID;
        // The record must appear exactly when the login is refused, so a success that logs it
        // fails here as well.
        EXPECT_EQ(log.text().find("(SSO) NameID is in unexpected format") != std::string::npos,
                  c.login == nullptr)
            << c.nameID;
    }
}

}  // namespace
