// HttpRequest and the request document: the front end's packet read into
// fields, refused when it lacks what the road needs, and turned into the
// document the stylesheets see.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "web/AuthMethod.h"
#include "web/HttpRequest.h"
#include "web/HttpStatusAnswer.h"
#include "KXAXML/KXAXML.h"
#include "KXLCore/KXLBase64.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "web/RequestDocument.h"
#include "support/test_support.h"

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// A creator for the method names the tests need when the program's own
// methods are not linked in (the registry keeps the first one of an id).
class TestCreator : public KXCPAuthMethodCreatorPrototype {
public:
    using KXCPAuthMethodCreatorPrototype::KXCPAuthMethodCreatorPrototype;
    // An empty pointer is enough here, because the tests only look a creator up by name and read
    // its ID; none of them creates a method through it.
    boost::shared_ptr<KXCPAuthMethod> create(const AuthMethodConfig*) const override { return {}; }
};

// The type ID registered under a name, registering it with `id` when the
// registry has no such name.
int ensure_method(const std::string& name, int id) {
    AuthMethodRegistry& registry = AuthMethodRegistry::instance();
    // Adding only after a failed lookup leaves a creator that is already registered in place.
    if (!registry.findByName(name)) {
        registry.add(KXCPAuthMethodCreatorSP(new TestCreator(id, name, 3)));
    }
    // The second lookup reads the ID from the creator the registry really holds, so the result can
    // differ from `id` when the name was already there. If the name still cannot be found the
    // result is -1, which callers rule out with ASSERT_GE.
    const auto creator = registry.findByName(name);
    return creator ? creator->getID() : -1;
}

// Works character by character, so the ampersand of an entity it has just written is never escaped
// again. Quotes pass through unchanged, which is fine because the result is only placed in element
// content, not in attributes.
std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Items is a list of pairs and not a map, so order and repeated names reach the packet as given.
// The cases about which of two equal names wins depend on this.
std::string items(const Items& list) {
    std::string out;
    for (const auto& [name, value] : list) {
        out +=
            "<param><name>" + escape(name) + "</name><value>" + escape(value) + "</value></param>";
    }
    return out;
}

// The section name is written unescaped and must already be a valid element name; only the items
// inside are escaped.
std::string section(const std::string& name, const Items& list) {
    return "<" + name + ">" + items(list) + "</" + name + ">";
}

// The four values init insists on; RefusedPackets blanks each in turn and expects a refusal.
// REQUEST_METHOD must stay first, because FullPacketFillsEveryField overwrites it by index.
const Items kEnv = {{"REQUEST_METHOD", "GET"},
                    {"REQUEST_URI", "/cp/users?x=1"},
                    {"REMOTE_ADDR", "10.0.0.7"},
                    {"SERVER_ADDR", "10.0.0.1"}};

// A packet around the given http_request content.
std::string packet(const std::string& content) {
    // The content is inserted as raw XML, so callers must pass well-formed, already escaped
    // sections. The nesting gives the path data/webcp/http_request that the seeks below use.
    return "<packet version=\"4.5.0\" id=\"r1\" target=\"webcp\"><data><webcp><http_request>" +
           content + "</http_request></webcp></data></packet>";
}

// Puts the env first and the config last. The default is an empty config element and not an empty
// string, because a packet without any config is refused.
std::string full_content(const Items& env, const std::string& rest = "",
                         const std::string& config = "<config/>") {
    return section("env", env) + rest + config;
}

struct Parsed {
    int rc = 0;
    HttpRequest request;
    std::string log;
};

// Runs one packet text through the XML parser and then through HttpRequest::init, and returns the
// result code, the filled request and the log together. The capture is opened first so that it
// covers both steps, and its text is copied out before it goes out of scope.
Parsed parse(const std::string& text) {
    test_support::LogCapture log;
    Parsed out;
    KXL::auto_destroy<KXAXML> message(new KXAXML());
    // EXPECT and not ASSERT, since the fatal gtest macros can only be used in functions that
    // return void.
    EXPECT_EQ(message->parse(text.c_str()), 0) << text;
    // Declared after the message, so the iterator is destroyed before the tree it walks.
    KXL::KXLIteratorPtr it(message->newIterator());
    out.rc = out.request.init(it.get());
    out.log = log.text();
    return out;
}

// --- packets that parse ------------------------------------------------------------

TEST(HttpRequest, MinimalPacketParsesWithNothingAllowed) {
    const Parsed p = parse(packet(full_content(kEnv)));
    ASSERT_EQ(p.rc, 0) << p.log;
    EXPECT_TRUE(p.request.isValid());
    EXPECT_EQ(p.request.m_scheme, "http");
    EXPECT_TRUE(p.request.m_allowedAuthTypes.none());
    EXPECT_FALSE(p.request.m_noSessionKeyCheck);
    EXPECT_FALSE(p.request.m_authOnly);
    // Restoring is off unless asked for: the flag starts as true, and a posted doRestore of 1
    // clears it in the full packet below.
    EXPECT_TRUE(p.request.m_noRestore);
    EXPECT_TRUE(p.request.m_loginTicket.empty());
    EXPECT_EQ(p.request.m_credentials.m_clientAddress, "10.0.0.7");
    // Without a LoginUser the name is unspecified, which is a different state from specified but
    // empty; the "@dom" case in the field table shows the latter.
    EXPECT_FALSE(p.request.m_credentials.m_authName.loginName().isSpecified());
    EXPECT_EQ(p.request.m_requestUri, "/cp/users?x=1");
    // -1 stands for no kxcpVEID cookie.
    EXPECT_EQ(p.request.m_veid, -1);
}

TEST(HttpRequest, FreshRequestAllowsNothing) {
    const HttpRequest request;
    EXPECT_FALSE(request.isValid());
    for (int type = 0; type < HttpRequest::kAuthTypeBits; ++type) {
        EXPECT_FALSE(request.isAuthTypeAllowed(type)) << type;
    }
    // The query takes a plain int, so numbers that name no method must get false as well. -1 is
    // also what ensure_method returns for a name it cannot find.
    EXPECT_FALSE(request.isAuthTypeAllowed(-1));
    EXPECT_FALSE(request.isAuthTypeAllowed(32));
}

TEST(HttpRequest, FullPacketFillsEveryField) {
    Items env = kEnv;
    // Mixed case on purpose: the post section must still be read, while m_requestMethod keeps the
    // spelling it was sent with.
    env[0].second = "Post";
    // This appends a second REQUEST_URI behind the one from kEnv, and the first must win. The
    // remote port carries a trailing letter to show that the leading digits are used, so 51234x
    // gives 51234.
    env.insert(env.end(), {{"SCRIPT_NAME", "/cp"},
                           {"HTTP_HOST", "panel:8443"},
                           {"PATH_INFO", "/users"},
                           {"SCRIPT_URI", "https://panel:8443/cp/users"},
                           {"HTTPS", "on"},
                           {"SERVER_PORT", "8443"},
                           {"REMOTE_PORT", "51234x"},
                           {"REQUEST_URI", "/second/is/ignored"}});
    // The login ticket is offered by get, post and cookie at once, and the posted one must win.
    // The field table adds that get beats the cookie, so the order is post, get, cookie.
    const std::string rest =
        section("get", {{"LoginTicket", "from-get"}}) +
        section("post", {{"LoginTicket", "from-post"},
                         {"LoginUser", "dom\\user@x"},
                         {"LoginPass", "s3cret&<"},
                         {"LoginEmail", "a@b.c"},
                         {"doRestore", "1"}}) +
        section("cookies", {{"kxcpVEID", "101"}, {"clickid", "c-7"}, {"kxcpSession", "cookie"}}) +
        "<mode>authonly</mode>";
    const Parsed p = parse(packet(full_content(
        env, rest, "<config>" + section("paths", {{"xsl", "/srv/xsl"}}) + "</config>")));
    ASSERT_EQ(p.rc, 0) << p.log;
    const HttpRequest& r = p.request;
    EXPECT_EQ(r.m_requestMethod, "Post");
    EXPECT_EQ(r.m_requestUri, "/cp/users?x=1");
    EXPECT_EQ(r.m_scriptName, "/cp");
    EXPECT_EQ(r.m_httpHost, "panel:8443");
    EXPECT_EQ(r.m_pathInfo, "/users");
    EXPECT_EQ(r.m_scriptUri, "https://panel:8443/cp/users");
    EXPECT_EQ(r.m_scheme, "https");
    EXPECT_EQ(r.m_serverPort, 8443);
    EXPECT_EQ(r.m_remotePort, 51234);
    EXPECT_EQ(r.m_loginTicket, "from-post");
    EXPECT_EQ(r.m_credentials.m_authName.getRealm(), "dom");
    EXPECT_EQ(r.m_credentials.m_authName.getLoginName(), "user@x");
    // The packet carries this value escaped, so the comparison also shows that entities are
    // decoded exactly once on the way in.
    EXPECT_EQ(r.m_credentials.m_password, "s3cret&<");
    EXPECT_EQ(r.m_loginEmail, "a@b.c");
    EXPECT_FALSE(r.m_noRestore);
    EXPECT_EQ(r.m_veid, 101);
    EXPECT_EQ(r.m_clickid, "c-7");
    EXPECT_TRUE(r.m_authOnly);
    EXPECT_EQ(r.m_xslDir, "/srv/xsl");

    const HttpRequest copy(r);
    EXPECT_EQ(copy.m_credentials.m_password, r.m_credentials.m_password);
    EXPECT_EQ(copy.m_serverPort, 8443);
    EXPECT_TRUE(copy.isValid());
}

// Small cases, each one field against one packet.
struct FieldCase {
    const char* what;
    Items env;
    std::string rest;
    // Turns the field under test into text, so that strings, flags and the split login name can
    // share one table and one comparison.
    std::function<std::string(const HttpRequest&)> field;
    std::string expected;
};

// Takes the list by value, so the shared kEnv is not changed. An existing name is overwritten in
// its place and a new one is appended. Passing an empty value keeps the item, so the refused cases
// send the name with nothing in it.
Items with(Items env, const std::string& name, const std::string& value) {
    for (auto& item : env) {
        if (item.first == name) {
            item.second = value;
            return env;
        }
    }
    env.emplace_back(name, value);
    return env;
}

// Renders the login as name|realm, with a dash for a part that is not specified. An empty name
// with realm dom therefore reads "|dom", while a user without a realm reads "admin|-".
const auto kLogin = [](const HttpRequest& r) {
    const auto& name = r.m_credentials.m_authName;
    return (name.loginName().isSpecified() ? name.getLoginName() : "-") + "|" +
           (name.realm().isSpecified() ? name.getRealm() : "-");
};
const auto kTicket = [](const HttpRequest& r) { return r.m_loginTicket; };
const auto kScheme = [](const HttpRequest& r) { return r.m_scheme; };
const auto kAuthOnly = [](const HttpRequest& r) { return std::string(r.m_authOnly ? "1" : "0"); };
const auto kPassword = [](const HttpRequest& r) { return r.m_credentials.m_password; };
const auto kSaml = [](const HttpRequest& r) { return r.m_samlResponse; };

// Must stay below kEnv and with(): objects in one source file are initialised in order of
// definition, and this one copies kEnv at start-up.
const Items kPostEnv = with(kEnv, "REQUEST_METHOD", "POST");

// Each row gives a label, the env, the extra sections, the field reader and the expected text.
// Rows that read the post section need kPostEnv, because with GET or PUT the posted fields are
// ignored, as two of the rows check.
std::vector<FieldCase> field_cases() {
    return {
        {"https ON is not on", with(kEnv, "HTTPS", "ON"), "", kScheme, "http"},
        {"https 1 is not on", with(kEnv, "HTTPS", "1"), "", kScheme, "http"},
        {"user@dom", kPostEnv, section("post", {{"LoginUser", "user@dom\\x"}}), kLogin,
         "user|dom\\x"},
        {"@dom", kPostEnv, section("post", {{"LoginUser", "@dom"}}), kLogin, "|dom"},
        {"plain user", kPostEnv, section("post", {{"LoginUser", "admin"}}), kLogin, "admin|-"},
        {"GET ignores post", kEnv, section("post", {{"LoginPass", "p"}}), kPassword, ""},
        {"PUT ignores post", with(kEnv, "REQUEST_METHOD", "PUT"),
         section("post", {{"LoginPass", "p"}}), kPassword, ""},
        {"cookie ticket", kEnv, section("cookies", {{"kxcpSession", "c1"}}), kTicket, "c1"},
        {"get ticket beats cookie", kEnv,
         section("get", {{"LoginTicket", "g1"}}) + section("cookies", {{"kxcpSession", "c1"}}),
         kTicket, "g1"},
        {"first item of a name wins", kEnv,
         section("get", {{"LoginTicket", "first"}, {"LoginTicket", "second"}}), kTicket, "first"},
        {"an item without value consumes its name", kEnv,
         "<get><param><name>LoginTicket</name></param>" + items({{"LoginTicket", "late"}}) +
             "</get>",
         kTicket, ""},
        {"mode is exact", kEnv, "<mode>AuthOnly</mode>", kAuthOnly, "0"},
        {"SAML is decoded", kPostEnv,
         section("post", {{"SAMLResponse", KXL::Base64::encode(std::string("<Response/>"))}}),
         kSaml, "<Response/>"},
        {"bad SAML is dropped", kPostEnv, section("post", {{"SAMLResponse", "not base64!"}}), kSaml,
         ""},
    };
}

TEST(HttpRequest, FieldTable) {
    for (const FieldCase& c : field_cases()) {
        const Parsed p = parse(packet(full_content(c.env, c.rest)));
        // A packet that fails to parse ends the whole table, since its fields would mean nothing;
        // a wrong field value below only marks its own row.
        ASSERT_EQ(p.rc, 0) << c.what << "\n" << p.log;
        EXPECT_EQ(c.field(p.request), c.expected) << c.what;
    }
}

TEST(HttpRequest, BadSamlIsLoggedAndParsingGoesOn) {
    // The broken token stands before LoginUser, so finding the login name afterwards shows that
    // init carried on past it.
    const Parsed p = parse(packet(
        full_content(kPostEnv, section("post", {{"SAMLResponse", "%%%"}, {"LoginUser", "u"}}))));
    ASSERT_EQ(p.rc, 0);
    EXPECT_NE(p.log.find("http request packet contains wrongly encoded SAML token"),
              std::string::npos)
        << p.log;
    EXPECT_EQ(p.request.m_credentials.m_authName.getLoginName(), "u");
}

// --- packets the road refuses -----------------------------------------------------------

struct RefusedCase {
    const char* what;
    std::string text;
    // Part of a log message, searched for as a substring, so each refusal is tied to its reason
    // and not just to the code -1.
    const char* record;
};

TEST(HttpRequest, RefusedPackets) {
    const std::vector<RefusedCase> cases = {
        {"not a web request",
         "<packet><data><other><http_request>" + full_content(kEnv) +
             "</http_request></other></data></packet>",
         "Invalid request message."},
        {"http_request at the root", "<http_request>" + full_content(kEnv) + "</http_request>",
         "Invalid request message."},
        {"no env", packet("<config/>"), "failed to parse env section of the http request."},
        {"no REQUEST_URI", packet(full_content(with(kEnv, "REQUEST_URI", ""))),
         "some mandatory parameters were missed"},
        {"no SERVER_ADDR", packet(full_content(with(kEnv, "SERVER_ADDR", ""))),
         "some mandatory parameters were missed"},
        {"no REMOTE_ADDR", packet(full_content(with(kEnv, "REMOTE_ADDR", ""))),
         "some mandatory parameters were missed"},
        {"no REQUEST_METHOD", packet(full_content(with(kEnv, "REQUEST_METHOD", ""))),
         "some mandatory parameters were missed"},
        {"no config", packet(section("env", kEnv)),
         "there is no config section inside http request packet."},
        {"paths and access outside config",
         packet(section("env", kEnv) + section("paths", {{"xsl", "/x"}}) +
                "<access><token><method>none</method></token></access>"),
         "there is no config section inside http request packet."},
    };
    // The last case names the method "none" outside the config. It has to be a registered name,
    // otherwise the allowed set would stay empty merely because the method was unknown.
    ensure_method("none", 0);
    for (const RefusedCase& c : cases) {
        const Parsed p = parse(c.text);
        EXPECT_EQ(p.rc, -1) << c.what;
        EXPECT_FALSE(p.request.isValid()) << c.what;
        // A refused request must not allow any method, even when the packet names one.
        EXPECT_TRUE(p.request.m_allowedAuthTypes.none()) << c.what;
        EXPECT_NE(p.log.find(c.record), std::string::npos) << c.what << "\n" << p.log;
    }
}

// Uses one HttpRequest for two packets: the first allows a method, the second has a valid env but
// no config. The failed init must leave nothing behind from the successful one.
TEST(HttpRequest, ReinitWithBadPacketDropsAllowedMethods) {
    const int none = ensure_method("none", 0);
    ASSERT_GE(none, 0);
    KXL::auto_destroy<KXAXML> good(new KXAXML());
    ASSERT_EQ(good->parse(packet(full_content(kEnv, "",
                                              "<config><access><token><method>none</method>"
                                              "</token></access></config>"))
                              .c_str()),
              0);
    KXL::auto_destroy<KXAXML> bad(new KXAXML());
    ASSERT_EQ(bad->parse(packet(section("env", kEnv)).c_str()), 0);

    test_support::LogCapture log;
    HttpRequest request;
    KXL::KXLIteratorPtr it(good->newIterator());
    ASSERT_EQ(request.init(it.get()), 0);
    EXPECT_TRUE(request.isAuthTypeAllowed(none));
    // Only the iterator is replaced; both messages are declared before it and outlive it.
    it.reset(bad->newIterator());
    EXPECT_EQ(request.init(it.get()), -1);
    EXPECT_FALSE(request.isValid());
    EXPECT_FALSE(request.isAuthTypeAllowed(none));
}

TEST(HttpRequest, PositionOfTheIteratorDoesNotMatter) {
    KXL::auto_destroy<KXAXML> message(new KXAXML());
    ASSERT_EQ(message->parse(packet(full_content(kEnv)).c_str()), 0);
    KXL::KXLIteratorPtr it(message->newIterator());
    // Leaves the iterator inside the env, below the element init needs, so init has to find
    // http_request by itself and not relative to the current position.
    ASSERT_EQ(it->seek("data/webcp/http_request/env"), 0);
    HttpRequest request;
    EXPECT_EQ(request.init(it.get()), 0);
    EXPECT_EQ(request.m_remoteAddr, "10.0.0.7");
}

// --- allowed authentication methods ----------------------------------------------------

std::string access(const std::vector<std::string>& methods) {
    // Method names are inserted unescaped, so they must be plain words.
    std::string out = "<config><access>";
    for (const auto& m : methods) {
        out += "<token><method>" + m + "</method></token>";
    }
    // The closing empty token has no method in it. It must neither fail the packet nor add to the
    // allowed set, which the count of 2 in the next test confirms.
    return out + "<token/></access></config>";
}

TEST(HttpRequest, AccessNamesTheAllowedMethods) {
    // The IDs come from the registry and not from the literals, as a creator registered earlier
    // may carry another number.
    const int none = ensure_method("none", 0);
    const int cluster = ensure_method("clusteruser", 4);
    ASSERT_GE(none, 0);
    ASSERT_GE(cluster, 0);

    // The names are registered in lower case, so this shows that methods are matched without
    // regard to case.
    Parsed p = parse(packet(full_content(kEnv, "", access({"NONE", "ClusterUser"}))));
    ASSERT_EQ(p.rc, 0);
    EXPECT_TRUE(p.request.isAuthTypeAllowed(none));
    EXPECT_TRUE(p.request.isAuthTypeAllowed(cluster));
    EXPECT_EQ(p.request.m_allowedAuthTypes.count(), 2u);
    EXPECT_FALSE(p.request.m_noSessionKeyCheck);

    // nosessionkeycheck sits among the methods but sets a flag of its own and takes no place in
    // the allowed set.
    p = parse(packet(full_content(kEnv, "", access({"clusteruser", "nosessionkeycheck"}))));
    ASSERT_EQ(p.rc, 0);
    EXPECT_FALSE(p.request.isAuthTypeAllowed(none));
    EXPECT_TRUE(p.request.isAuthTypeAllowed(cluster));
    EXPECT_TRUE(p.request.m_noSessionKeyCheck);

    // Unlike method names, the flag word is matched exactly: in mixed case it is logged as an
    // unknown type and the flag stays off. Unknown names are skipped with a log record, and init
    // still returns 0.
    p = parse(packet(full_content(kEnv, "", access({"NoSessionKeyCheck", "nosuchmethod"}))));
    ASSERT_EQ(p.rc, 0);
    EXPECT_TRUE(p.request.m_allowedAuthTypes.none());
    EXPECT_FALSE(p.request.m_noSessionKeyCheck);
    EXPECT_NE(p.log.find("unknown auth type \"NoSessionKeyCheck\"."), std::string::npos) << p.log;
    EXPECT_NE(p.log.find("unknown auth type \"nosuchmethod\"."), std::string::npos) << p.log;
}

// --- the request document ----------------------------------------------------------------

struct Document {
    bool message = false;  // a document was built
    std::string text;      // its serialised root
};

// Builds the request document from a packet, with the iterator first moved to `start` if one is
// given, and returns plain copies, because the document itself is destroyed on return.
Document document_of(const std::string& text, const std::string& start = "") {
    Document out;
    KXL::auto_destroy<KXAXML> message(new KXAXML());
    EXPECT_EQ(message->parse(text.c_str()), 0);
    KXL::KXLIteratorPtr it(message->newIterator());
    if (!start.empty()) {
        EXPECT_EQ(it->seek(start), 0);
    }
    KXL::auto_destroy<KXAXML> document(build_request_document(it.get()));
    out.message = static_cast<bool>(document);
    if (document) {
        KXL::KXLIteratorPtr root(document->newIterator());
        char* serialised = root->serializeFromChild();
        // A null result becomes an empty string, since a std::string must not be built from a null
        // pointer. The buffer belongs to the caller and is released with free, which accepts null
        // too.
        out.text = serialised != nullptr ? serialised : "";
        std::free(serialised);
    }
    return out;
}

TEST(RequestDocument, PostBecomesParametersAndThePasswordStaysOut) {
    const Document d = document_of(
        packet(section("env", kEnv) +
               section("post", {{"a", "1"}, {"LoginPass", "s3cret"}, {"b", "x&y"}}) + "<config/>"));
    ASSERT_TRUE(d.message);
    // Searches the whole document, so the password may not turn up in any section, not only in
    // post.
    EXPECT_EQ(d.text.find("s3cret"), std::string::npos) << d.text;
    EXPECT_NE(d.text.find("<http_request version=\"1.0\"><env><param><name>REQUEST_METHOD"),
              std::string::npos)
        << d.text;
    // Posted items change from param to parameter, while the env above keeps param. LoginPass was
    // sent between a and b, so their standing side by side shows that its whole element is gone
    // and not just its value.
    EXPECT_NE(d.text.find("<post><parameter><name>a</name><value>1</value></parameter>"
                          "<parameter><name>b</name><value>x&amp;y</value></parameter></post>"
                          "<config/></http_request>"),
              std::string::npos)
        << d.text;
}

TEST(RequestDocument, EmptyPostStaysAndLaterSectionsAreKept) {
    const Document d =
        document_of(packet(section("env", kEnv) + "<post/>" +
                           section("cookies", {{"clickid", "7"}}) + "<mode>x</mode><config/>"));
    ASSERT_TRUE(d.message);
    // An empty post section is kept as an empty element, and the cookies after it keep their param
    // items.
    EXPECT_NE(d.text.find("<post/><cookies><param><name>clickid</name>"), std::string::npos)
        << d.text;
    EXPECT_NE(d.text.find("<mode>x</mode><config/></http_request>"), std::string::npos) << d.text;
}

TEST(RequestDocument, BuiltFromTheHttpRequestElementWhateverThePosition) {
    const std::string text = packet(section("env", kEnv) + "<config/>");
    for (const std::string start : {"", "data", "data/webcp/http_request/env"}) {
        const Document d = document_of(text, start);
        ASSERT_TRUE(d.message) << start;
        // rfind with position 0 can only match at the very start, so this is a prefix test: the
        // root must be http_request itself.
        EXPECT_EQ(d.text.rfind("<http_request version=\"1.0\"><env>", 0), 0u) << d.text;
        // The surrounding packet element must not be carried into the document.
        EXPECT_EQ(d.text.find("packet"), std::string::npos) << d.text;
    }
}

// The builder accepts http_request as the root element, whereas HttpRequest::init refuses the same
// shape as an invalid request message.
TEST(RequestDocument, BareHttpRequestAtTheIterator) {
    const Document d =
        document_of("<http_request>" + section("get", {{"q", "1"}}) + "</http_request>");
    ASSERT_TRUE(d.message);
    EXPECT_NE(d.text.find("<get><param><name>q</name>"), std::string::npos) << d.text;
}

TEST(RequestDocument, NoHttpRequestNoDocument) {
    test_support::LogCapture log;
    const Document d = document_of("<packet><data><other/></data></packet>");
    EXPECT_FALSE(d.message);
    // A null iterator gives a null document, the same outcome as a packet without http_request.
    EXPECT_EQ(build_request_document(nullptr), nullptr);
}

}  // namespace

namespace {

// --- the bare status answer -----------------------------------------------------------

TEST(HttpStatusAnswer, WritesOnlyTheStatusAndReturns) {
    KXL::auto_destroy<KXAXML> reply(new KXAXML());
    ASSERT_EQ(reply->parse("<packet><data><webcp/></data></packet>"), 0);
    KXL::KXLIteratorPtr it(reply->newIterator());
    ASSERT_EQ(it->seek("data/webcp"), 0);
    ASSERT_EQ(write_http_status(it.get(), 400, "400 Bad Request"), 0);
    // The write must leave the iterator where it was; the relative paths read below depend on it
    // still standing on webcp.
    EXPECT_EQ(it->getName(), "webcp");
    int code = 0;
    std::string line;
    EXPECT_EQ(it->getValue(code, "http_response/status/code"), 0);
    EXPECT_EQ(it->getValue(line, "http_response/status/text"), 0);
    EXPECT_EQ(code, 400);
    EXPECT_EQ(line, "400 Bad Request");
    // seekPresence returns non-zero for a missing element, so this asserts that no body was
    // written.
    EXPECT_NE(it->seekPresence("http_response/body"), 0);
}

TEST(HttpStatusAnswer, RefusesCodesOutsideHttp) {
    test_support::LogCapture log;
    KXL::auto_destroy<KXAXML> reply(new KXAXML());
    ASSERT_EQ(reply->parse("<packet><data/></packet>"), 0);
    KXL::KXLIteratorPtr it(reply->newIterator());
    // 99 and 600 lie directly outside the range 100 to 599, so they test both edges of the check.
    EXPECT_EQ(write_http_status(it.get(), 99, "99 Odd"), -1);
    EXPECT_EQ(write_http_status(it.get(), 600, "600 Odd"), -1);
    EXPECT_EQ(write_http_status(nullptr, 400, "400 Bad Request"), -1);
    // The refused calls must not leave a half-written answer in the reply.
    EXPECT_NE(it->seekPresence("http_response"), 0);
}

}  // namespace
