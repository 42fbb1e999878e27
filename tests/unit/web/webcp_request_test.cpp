// The web operator's request context and answer checks: URL to stylesheet
// mapping (with the strict segment rule), URLs with the window key, the
// names a request stylesheet may give, and what an answer may carry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "KXAXML/KXAXML.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "transform/StylesheetNames.h"
#include "web/RequestContext.h"
#include "agent/Session.h"
#include "web/WebCP.h"
#include "support/test_support.h"

namespace {

// A parsed request context for REQUEST_URI under SCRIPT_NAME.
struct Context {
    // Wraps the environment values in a complete request packet, parses it and builds the context
    // from it, so each test drives RequestContext through its normal input. extraEnv takes further
    // param() strings for variables that only some tests need.
    Context(const std::string& uri, const std::string& script, const std::string& extraEnv = "") {
        // The values are pasted in unescaped, so a URI holding & or < would break the XML and fail
        // the parse below.
        const std::string text =
            "<packet version=\"4.5.0\" id=\"r1\" target=\"webcp\"><data><webcp><http_request>"
            "<env>" +
            param("REQUEST_METHOD", "GET") + param("REQUEST_URI", uri) +
            param("REMOTE_ADDR", "10.0.0.7") + param("SERVER_ADDR", "10.0.0.1") +
            param("SCRIPT_NAME", script) + extraEnv +
            "</env><config/></http_request></webcp></data></packet>";
        message.reset(new KXAXML);
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow; the packet text is printed on failure.
        EXPECT_EQ(message->parse(text.c_str()), 0) << text;
        KXL::KXLIteratorPtr it(message->newIterator());
        context = std::make_unique<RequestContext>(it.get(), nullptr);
    }
    static std::string param(const std::string& name, const std::string& value) {
        return "<param><name>" + name + "</name><value>" + value + "</value></param>";
    }

    // Declared before context, so the context is destroyed first and its message is still there
    // while that happens.
    KXL::auto_destroy<KXAXML> message;
    std::unique_ptr<RequestContext> context;
};

// One mapping case. key is stored in m_sessionKey and includes its leading slash, as in "/wnd,K".
struct PathCase {
    const char* uri;
    const char* script;
    const char* key;
    const char* expected;  // "" = refused
};

TEST(WebcpRequestContext, MapsUrlsToStylesheetsAndRefusesUnsafeOnes) {
    // The query, the script prefix and the session's own window segment are removed before
    // mapping: "/cp/users/list?sort=1" under "/cp/" leaves users/list and gives
    // req/users/list.xsl. A window segment with another key is not removed: "/cp/wnd,K1/users"
    // with K2 gives req/wnd.xsl, without the part after the comma and without users.
    const PathCase cases[] = {
        {"/cp", "/cp/", "", "req/index.xsl"},
        {"/cp/", "/cp", "", "req/index.xsl"},
        {"/cp/users/list?sort=1", "/cp/", "", "req/users/list.xsl"},
        {"/cp/users/", "/cp", "", "req/users.xsl"},
        {"/cp/wnd,K/users", "/cp", "/wnd,K", "req/users.xsl"},
        {"/cp/wnd,K1/users", "/cp", "/wnd,K2", "req/wnd.xsl"},
        {"/cp/my-page_2", "/cp", "", "req/my-page_2.xsl"},
        // outside SCRIPT_NAME, or another location sharing its prefix
        {"/other", "/cp", "", ""},
        {"?x", "/cp", "", ""},
        {"/cpx", "/cp", "", ""},
        {"/cp../../../tmp/x", "/cp", "", ""},
        {"/cp/wnd,K../../x", "/cp", "/wnd,K", ""},
        // dots, escapes, empty segments, backslashes
        {"/cp/a.b", "/cp", "", ""},
        {"/cp/../etc/passwd", "/cp", "", ""},
        {"/cp/a/../../x", "/cp", "", ""},
        {"/cp//etc/passwd", "/cp", "", ""},
        {"/cp/a//b", "/cp", "", ""},
        {"/cp/%2e%2e/x", "/cp", "", ""},
        {"/cp/a\\b", "/cp", "", ""},
        {"/cp/login.inc", "/cp", "", ""},
        // nothing to map
        {"", "/cp", "", ""},
        {"/cp/x", "", "", ""},
    };
    test_support::LogCapture log;
    for (const PathCase& c : cases) {
        Context ctx(c.uri, c.script);
        // Set after construction, so xsl_file_path() has to read the key at the time of the call.
        ctx.context->m_sessionKey = c.key;
        EXPECT_EQ(ctx.context->xsl_file_path("req"), c.expected) << c.uri << " under " << c.script;
    }
}

TEST(WebcpRequestContext, RequestUrlCarriesTheSessionsWindowKey) {
    // In order: no key leaves the URL alone; a foreign window segment is replaced and the query
    // kept; without a window segment the key goes in right after the script name. A URL that ends
    // at its window segment, or is shorter than the script name, comes back unchanged.
    struct {
        const char* uri;
        const char* key;
        const char* expected;
    } cases[] = {
        {"/cp/users?x=1", "", "/cp/users?x=1"},
        {"/cp/wnd,K1/users?x=1", "/wnd,K2", "/cp/wnd,K2/users?x=1"},
        {"/cp/users", "/wnd,K2", "/cp/wnd,K2/users"},
        {"/cp/wnd,K1", "/wnd,K2", "/cp/wnd,K1"},
        {"/c", "/wnd,K2", "/c"},
    };
    for (const auto& c : cases) {
        Context ctx(c.uri, "/cp");
        ctx.context->m_sessionKey = c.key;
        EXPECT_EQ(ctx.context->getRequestURL(), c.expected) << c.uri;
    }
}

TEST(WebcpRequestContext, SiteUrlTakesSchemeFromScriptUriAndHostFromHttpHost) {
    // The two variables disagree on purpose: only "https" may come from SCRIPT_URI, while host and
    // port 8443 must come from HTTP_HOST and not from inner:1.
    Context ctx("/cp/users", "/cp",
                Context::param("HTTP_HOST", "panel.example:8443") +
                    Context::param("SCRIPT_URI", "https://inner:1/cp/users"));
    EXPECT_EQ(ctx.context->getSiteURL(), "https://panel.example:8443");
    ctx.context->m_sessionKey = "/wnd,K";
    // The base URL is the site URL, the script name and the window key joined in that order.
    EXPECT_EQ(ctx.context->getBaseURL(), "https://panel.example:8443/cp/wnd,K");

    // With neither variable set the site URL is empty, and the base URL shrinks to the plain path
    // /cp.
    Context bare("/cp/users", "/cp");
    EXPECT_EQ(bare.context->getSiteURL(), "");
    EXPECT_EQ(bare.context->getBaseURL(), "/cp");
}

TEST(WebcpRequestContext, DescriptionMasksTheWindowKeyAndTicket) {
    Context ctx("/cp/wnd,0123456789abcdef/users?LoginTicket=secret-ticket", "/cp");
    const std::string d = ctx.context->describe();
    EXPECT_EQ(d.find("0123456789abcdef"), std::string::npos) << d;
    EXPECT_EQ(d.find("secret-ticket"), std::string::npos) << d;
    // rfind with position 0 can match only at the start, so this is a prefix check: method,
    // addresses and path stay readable up to the masked key.
    EXPECT_EQ(d.rfind("http GET 10.0.0.7 -> 10.0.0.1 /cp/wnd,", 0), 0u) << d;
}

TEST(WebcpRequestContext, UnparsablePacketGivesContextWithoutDocument) {
    test_support::LogCapture log;
    KXL::auto_destroy<KXAXML> message(new KXAXML);
    // The packet is well-formed XML and parses with 0. It is the missing env that the context has
    // to notice, and it reports this through its state and the log.
    ASSERT_EQ(message->parse("<packet><data><webcp><http_request/></webcp></data></packet>"), 0);
    KXL::KXLIteratorPtr it(message->newIterator());
    RequestContext context(it.get(), nullptr);
    EXPECT_FALSE(context.isValid());
    EXPECT_EQ(context.getRequestDocument(), nullptr);
    EXPECT_EQ(context.getAuthResult(), 1);
    EXPECT_NE(log.text().find("invalid request packet"), std::string::npos);
}

TEST(WebcpRequestContext, ClearRequestsEmptiesTheFlowFields) {
    Context ctx("/cp", "/cp");
    RequestContext& c = *ctx.context;
    // All four fields get non-default values first; otherwise the checks below could pass on a
    // fresh context even if clearRequests() did nothing.
    c.m_nextRequest = "req/a.xsl";
    c.m_responseXsl = "screens/b.xsl";
    c.m_waitFor = "id";
    c.m_async = true;
    c.clearRequests();
    EXPECT_TRUE(c.m_nextRequest.empty() && c.m_responseXsl.empty() && c.m_waitFor.empty());
    EXPECT_FALSE(c.m_async);
}

TEST(WebcpNames, StylesheetNamesFromRequestStylesheets) {
    for (const char* good : {"req/index.xsl", "screens/access-denied.xsl", "req/a/b_c.xsl"})
        EXPECT_TRUE(is_safe_stylesheet_name(good)) << good;
    // Each name breaks one rule: no name before the suffix, a climbing or empty segment, an
    // absolute path, a missing suffix, a second dot, text after the suffix, a backslash, a percent
    // escape.
    for (const char* bad : {"", ".xsl", "req/../x.xsl", "req//x.xsl", "/etc/x.xsl", "req/x",
                            "req/x.inc.xsl", "req/x.xsl/", "req\\x.xsl", "req/%2e.xsl"})
        EXPECT_FALSE(is_safe_stylesheet_name(bad)) << bad;
}

TEST(WebcpNames, ResolvedPathsStayUnderTheStylesheetDirectory) {
    test_support::TempDir dir("webcp-xsl");
    std::filesystem::create_directories(dir.path() + "/req");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // checks run.
    std::ofstream(dir.path() + "/req/a.xsl") << "<x/>";
    // The path req/out/passwd looks as if it lies inside the directory, but the link leads to
    // /etc. Only a check on the resolved path can refuse it.
    std::filesystem::create_symlink("/etc", dir.path() + "/req/out");
    EXPECT_TRUE(is_under_directory(dir.path(), "req/a.xsl"));
    // A missing file is accepted: the function answers where a path leads, not whether something
    // exists there.
    EXPECT_TRUE(is_under_directory(dir.path(), "req/missing.xsl"));
    EXPECT_FALSE(is_under_directory(dir.path(), "req/out/passwd"));
    EXPECT_FALSE(is_under_directory(dir.path(), "../x.xsl"));
    EXPECT_FALSE(is_under_directory("", "req/a.xsl"));
}

// --- what an answer may carry ------------------------------------------------------------

TEST(WebcpAnswer, HeadersMustBeTokensWithCleanValues) {
    EXPECT_TRUE(is_valid_header("X-Frame-Options", "DENY"));
    EXPECT_TRUE(is_valid_header("Set-Cookie", "a=b; Path=/"));
    // The length is needed: without it the string would end at the NUL and hold just "a", a valid
    // value.
    const std::string nul("a\0b", 3);
    // CR or LF in a name or value would start another header line, and a space or colon cannot be
    // part of a token. The first pair spells out its type because the loop cannot deduce one from
    // nested braces alone.
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"X-A", "v\r\nSet-Cookie: x=y"},
          {"X-A", "v\nw"},
          {"X-A", nul},
          {"X A", "v"},
          {"X:A", "v"},
          {"", "v"},
          {"X-\r\nA", "v"}})
        EXPECT_FALSE(is_valid_header(name, value)) << name;
}

TEST(WebcpAnswer, SessionCookieGetsWhatItLacks) {
    EXPECT_EQ(harden_session_cookie("kxcpSession=T", "/cp", false),
              "kxcpSession=T; Path=/cp; HttpOnly; SameSite=Lax");
    EXPECT_EQ(harden_session_cookie("kxcpSession=T", "/cp", true),
              "kxcpSession=T; Path=/cp; HttpOnly; SameSite=Lax; Secure");
    // Attribute names match in any letter case, and present values win: path=/x is not changed to
    // /cp, nor Strict to Lax. Nothing is added here because all three attributes exist and Secure
    // was not asked for.
    EXPECT_EQ(
        harden_session_cookie("kxcpSession=T; path=/x; httponly; SameSite=Strict", "/cp", false),
        "kxcpSession=T; path=/x; httponly; SameSite=Strict");
    // A cookie with another name passes through untouched, even when Secure is asked for.
    EXPECT_EQ(harden_session_cookie("other=1", "/cp", true), "other=1");
}

TEST(WebcpAnswer, DownloadPathsAreCanonicalAndNeverClimb) {
    // Null and "" differ here: null expects a refusal, while "" expects success with an empty
    // result. Any ".." segment refuses the path, even in "a/..", which would not leave the start.
    struct {
        const char* path;
        const char* canonical;  // null = refused
    } cases[] = {
        {"readme.txt", "readme.txt"},
        {"a/./b//c", "a/b/c"},
        {"/", "/"},
        {"/srv//x/", "/srv/x"},
        {"", ""},
        {"../x", nullptr},
        {"a/../../x", nullptr},
        {"a/..", nullptr},
        {"a\\b", nullptr},
    };
    for (const auto& c : cases) {
        std::string out;
        const bool ok = canonical_download_path(c.path, out);
        EXPECT_EQ(ok, c.canonical != nullptr) << c.path;
        // EXPECT_EQ does not end the test, so the null check keeps a wrongly accepted path from
        // being compared with a null pointer.
        if (ok && c.canonical != nullptr) {
            EXPECT_EQ(out, c.canonical) << c.path;
        }
    }
}

TEST(WebcpAnswer, AuthOnlyAnswerCarries299AndReferrerPolicy) {
    KXL::auto_destroy<KXAXML> reply(new KXAXML);
    ASSERT_EQ(reply->create("packet"), 0);
    KXL::KXLIteratorPtr it(reply->newIterator());
    ASSERT_EQ(save_299_auth_status(it.get()), 0);
    const std::string text = reply->toText();
    EXPECT_NE(text.find("299 TicketAuthOK"), std::string::npos) << text;
    EXPECT_NE(text.find("Referrer-Policy"), std::string::npos) << text;
    EXPECT_STREQ(http_reason(404), "Not Found");
}

TEST(WebcpOperator, MalformedPacketIsAnswered400AtOnce) {
    test_support::LogCapture log;
    WebCP op;
    KXL::auto_destroy<KXAXML> request(new KXAXML);
    // The env element is present but empty, so the packet parses and the failure arises while the
    // request is handled.
    ASSERT_EQ(request->parse("<packet><data><webcp><http_request><env/></http_request></webcp>"
                             "</data></packet>"),
              0);
    KXL::auto_destroy<KXAXML> reply(new KXAXML);
    ASSERT_EQ(reply->create("packet"), 0);
    KXL::KXLIteratorPtr in(request->newIterator());
    KXL::KXLIteratorPtr out(reply->newIterator());
    op.handleRequest(in.get(), out.get());
    const std::string text = reply->toText();
    EXPECT_NE(text.find("400 Bad Request"), std::string::npos) << text;
    EXPECT_NE(text.find("same-origin"), std::string::npos) << text;
    // A refused request must leave nothing current behind in the operator.
    EXPECT_EQ(op.getSession(), nullptr);
    EXPECT_EQ(op.getRequestContext(), nullptr);
    EXPECT_EQ(op.getRequestDocument(), nullptr);
}

TEST(WebcpOperator, OutsideARequestNothingIsCurrent) {
    WebCP op;
    // With no request context there is nowhere to keep these names; the calls must simply be
    // harmless.
    op.setNextRequest("req/a.xsl");
    op.setResponse("screens/a.xsl");
    EXPECT_EQ(op.getRequestDocument(), nullptr);
    KXCPXSLTInputValues values;
    op.getXSLParams(values);
    // The parameters are still given when they have no value, so a stylesheet can refer to them.
    // The list is flat, name then value, hence the step of two.
    for (const char* name : {"siteurl", "baseurl", "requesturl", "auth-result"}) {
        bool found = false;
        for (std::size_t i = 0; i + 1 < values.size(); i += 2)
            if (values[i] == name) {
                found = true;
                // Parameter values are XPath expressions, so an empty string is written as a pair
                // of quotes.
                EXPECT_EQ(values[i + 1], "''") << name;
            }
        EXPECT_TRUE(found) << name;
    }
}

}  // namespace

// --- the environment status of one request -----------------------------------------------

class SessionWebCP : public WebCP {
public:
    // Deletes the session and leaves m_session null before the base destructor runs.
    ~SessionWebCP() override { setSession(nullptr); }
    // Takes ownership and deletes the session held before, so the argument must be a new session
    // or null, not the one already held.
    void setSession(Session* session) {
        delete m_session;
        m_session = session;
    }
};

// Returns a new session bound to the given environment ID; the caller owns it and here hands it on
// to setSession().
Session* session_in(const char* eid) {
    Session* session = new Session;
    KXL::KXLEID id;
    EXPECT_EQ(id.fromString(eid), 0);
    session->setEID(id);
    return session;
}

TEST(WebcpOperator, EnvironmentStatusIsKeptPerEnvironmentAndPerRequest) {
    test_support::LogCapture log;
    // Held as the director holds operators: agent calls take references.
    boost::intrusive_ptr<SessionWebCP> held(new SessionWebCP);
    SessionWebCP& op = *held;
    op.setSession(session_in("11111111-2222-3333-4444-555555555555"));
    // Stored while the first environment is current, so the values belong to its ID.
    op.setVEState("3");
    op.setVETransition("7");
    std::string state, transition;
    EXPECT_EQ(op.getVEStatus(state, transition, false), 0);
    EXPECT_EQ(state, "3");
    EXPECT_EQ(transition, "7");

    // another user's environment is not served from the first one's state
    op.setSession(session_in("66666666-7777-8888-9999-000000000000"));
    // The marker shows whether a call wrote anything. Its return value is not checked, since all
    // that matters is that 3 and 7 do not come back.
    state = transition = "unset";
    op.getVEStatus(state, transition, false);
    EXPECT_NE(state, "3");
    EXPECT_NE(transition, "7");

    // the next request starts without any cached state
    op.setSession(session_in("11111111-2222-3333-4444-555555555555"));
    op.preProcess(nullptr, nullptr);
    state = transition = "unset";
    op.getVEStatus(state, transition, false);
    EXPECT_NE(state, "3");
    EXPECT_NE(transition, "7");
    op.postProcess(nullptr, nullptr);
}

// --- writing the response ----------------------------------------------------------------

TEST(WebcpResponse, AStatusPageWithoutATableEntryIsAnError) {
    test_support::LogCapture log;
    boost::intrusive_ptr<WebCP> op(new WebCP);
    // No page is configured for 418, so the call must return -1 and name the code in the log.
    EXPECT_EQ(op->httpSendCode(418), -1);
    EXPECT_NE(log.text().find("Can't get HTTP 418 XSL filename from config"), std::string::npos)
        << log.text();
}
