// The extension functions that talk to the agent or the network, through
// real transformations of an operator linked to the stand-in agent: paged
// queries and browse rows over the stand-in's canned tables
// (standins/agent/kxstandin/services/pager.py), the configuration update
// accepted and refused, and remote documents from a loopback HTTP server
// of the test's own.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "KXAXML/KXAXML.h"
#include "KXLConnection/KXLAccesser.h"
#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLConnection/KXLHandle.h"
#include "KXLMessage/KXLMessage.h"
#include "transform/TransformationManager.h"
#include "application/KXCPApplication.h"
#include "application/KXCPConfiguration.h"
#include "support/standin_process.h"
#include "support/test_support.h"
#include "transform/ClientContext.h"
#include "xslext/xslt_run_support.h"
#include "xslext/WhereReferences.h"

using xslt_test::run;

namespace {

// Just enough of a manager to run transformations. No web request stands behind these tests, so
// there is no request document to return.
struct TestManager : TransformationManager {
    KXL::KXLMessage* getRequestDocument() override { return nullptr; }
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The XSL_NS macros are joined with the text around them at compile time, so they must be string
// literals.
const char* const kNamespaces =
    " xmlns:qy='" XSL_NS_CP "' xmlns:browse='" XSL_NS_BROWSE "' xmlns:ui='" XSL_NS_UI "'";

// Puts body inside the out element of the root template and extra at the top level, where its
// variables are global and visible to body. Without the excluded prefixes and the omitted XML
// declaration, every expected string would have to repeat them.
std::string xml_sheet(const std::string& body, const std::string& extra = std::string()) {
    return std::string(
               "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'") +
           kNamespaces +
           " extension-element-prefixes='qy' exclude-result-prefixes='qy browse ui'><xsl:output "
           "method='xml' "
           "omit-xml-declaration='yes'/>" +
           extra + "<xsl:template match='/'><out>" + body +
           "</out></xsl:template></xsl:stylesheet>";
}

class XslextTreeAgent : public ::testing::Test {
protected:
    void SetUp() override {
        // TearDown() still runs after a skip or a failed ASSERT in here, so it must cope with
        // members that were not set yet.
        if (!standin::StandInAgent::available())
            GTEST_SKIP() << "no stand-in agent";
        ASSERT_TRUE(agent.start("{}")) << agent.log();
        manager = new TestManager;
        manager->setID("webcp");
        const int fd = standin::connectLocal(agent.socketPath());
        ASSERT_GE(fd, 0);
        KXL::KXLHandleSP handle(new KXL::KXLHandle(fd));
        pipe = new KXL::KXLNamedPipePrototype(handle);
        // The agent speaks first on a new connection, and the target of its greeting becomes the
        // ID of the accesser below. The time limit turns a silent agent into a failure instead of
        // a hang.
        KXL::KXLMessage* greeting =
            pipe->receiveUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        ASSERT_NE(greeting, nullptr);
        // Copied into a string before the greeting is destroyed.
        const std::string name = greeting->getTarget();
        greeting->destroy();
        // Joins the two ends: the pipe as transport to the agent, and the manager as the operator
        // that uses it.
        KXL::KXLAccesserOnceSP accesser(new KXL::KXLAccesserOncePrototype(
            KXL::KXLTransportSP(pipe.get()), KXL::KXLOperatorSP(manager.get())));
        manager->initAccesser(accesser);
        accesser->setID(name);
        // Limits how long a synchronous call from an extension function may wait for the agent. It
        // needs the accesser set by initAccesser() above.
        manager->getSyncAccess()->setTimeLimit(std::chrono::seconds(10));
        // Builds <qorhb><name>old</name></qorhb>, the configuration that qy:config() and the
        // update tests start from.
        KXAXML config;
        ASSERT_EQ(config.create("qorhb"), 0);
        xmlNewChild(xmlDocGetRootElement(config.getDoc()), nullptr, BAD_CAST "name",
                    BAD_CAST "old");
        manager->setConfiguration(&config);
    }
    void TearDown() override {
        // The accesser was made with the manager and then given to it, so each refers to the
        // other; passing an empty pointer cuts that link. manager is null when SetUp() stopped
        // before creating it.
        if (manager)
            manager->initAccesser(KXL::KXLAccesserSP());
    }

    // The copied output of body in a transformation of the operator.
    xslt_test::Result transform(const std::string& body, const std::string& extra = "") {
        // Lives on the stack for the whole run, and connects the extension functions to the
        // manager under test.
        ClientContext client(manager.get());
        // The input document is <r/>, which is why tests can pass /r wherever a function wants one
        // simple node.
        return run(xml_sheet(body, extra), "<r/>", &client);
    }
    // A failed run comes back as text with its errors, so that a plain comparison with the
    // expected XML fails and shows the reason.
    std::string output(const std::string& body, const std::string& extra = "") {
        auto result = transform(body, extra);
        return result.ok ? result.output : "<failed: " + result.errors + ">";
    }

    // Declared first and so destroyed last: the manager and the pipe are released while the agent
    // still exists.
    standin::StandInAgent agent;
    boost::intrusive_ptr<TestManager> manager;
    boost::intrusive_ptr<KXL::KXLNamedPipePrototype> pipe;
};

std::string query(const std::string& table) {
    return "<xsl:variable name='q'><table>" + table + "</table></xsl:variable>";
}

// Removes only line feeds at the end, which the serializer may add; all other white space still
// counts in a comparison.
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

TEST_F(XslextTreeAgent, XchgSqlAnswers) {
    // Column names become element names and values become escaped text: the note "a & b <c>" must
    // come out with entities. The table "extra" also shows that total and count appear only if the
    // agent sent them.
    const struct {
        std::string table;
        std::string expected;
    } cases[] = {
        {"hosts",
         "<out><pager><row_set><row><name>web1</name><state>6</state><note>a &amp; b "
         "&lt;c&gt;</note></row><row><name>db1</name><state>1</state><note>plain</note></row>"
         "<total>2</total><count>2</count></row_set></pager></out>"},
        {"empty", "<out><pager><row_set><total>0</total><count>0</count></row_set></pager></out>"},
        // More values than names: the first only; fewer: fewer columns.
        {"extra",
         "<out><pager><row_set><row><a>1</a><b>2</b></row><row><a>only</a></row></row_set>"
         "</pager></out>"},
        // mended: characters XML cannot hold are dropped.
        {"nonxml", "<out><pager><row_set><row><v>abc</v></row></row_set></pager></out>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trimmed(output("<xsl:copy-of select='qy:xchg-sql($q)'/>", query(c.table))),
                  c.expected)
            << c.table;
}

TEST_F(XslextTreeAgent, XchgSqlFailures) {
    const struct {
        std::string table;
        std::string report;
    } cases[] = {
        {"error", "error occured in pager2 operator."},
        {"norows", "xchg-sql() : empty response received from pager2 operator."},
        // mended: "a b" as an element name gave output that is not XML.
        {"badname", "cannot create output column."},
    };
    for (const auto& c : cases) {
        // Uses transform() instead of output(), because the test needs the success flag and the
        // error text separately.
        auto result = transform("<xsl:copy-of select='qy:xchg-sql($q)'/>", query(c.table));
        EXPECT_FALSE(result.ok) << c.table;
        EXPECT_TRUE(contains(result.errors, c.report)) << result.errors;
    }
}

TEST_F(XslextTreeAgent, BrowseRows) {
    // Each col maps a source column, kxa-id, to an output element, id. The source "nothing" does
    // not exist and gives an empty x element, while skip is not a col and gives no output even
    // though its kxa-id is valid.
    const std::string columns =
        "<xsl:variable name='c'><col id='n' kxa-id='name'/><col id='x' kxa-id='nothing'/>"
        "<skip kxa-id='state'/><col id='s' kxa-id='state'/></xsl:variable>";
    // Builds a packet whose target attribute and inner element both carry the operator name, then
    // calls the browse function on that packet and the column list.
    auto rows = [&](const char* function, const std::string& table, const char* target) {
        const std::string request = std::string("<xsl:variable name='m'><packet target='") +
                                    target + "'><data><" + target + "><select><table>" + table +
                                    "</table></select></" + target +
                                    "></data></packet></xsl:variable>";
        return trimmed(
            output(std::string("<xsl:copy-of select='browse:") + function + "($m, $c)'/>",
                   request + columns));
    };
    const std::string ui = "xmlns:ui=\"" XSL_NS_UI "\"";
    // state is renamed to s and note is left out, since no col asks for it. Both functions must
    // give the same rows for this table.
    EXPECT_EQ(rows("pager2-get-rows", "hosts", "pager2"),
              "<out><ui:browse-rows " + ui +
                  " count=\"2\" total=\"2\"><ui:row><n>web1</n><x/><s>6</s></ui:row>"
                  "<ui:row><n>db1</n><x/><s>1</s></ui:row></ui:browse-rows></out>");
    EXPECT_EQ(rows("pager-get-rows", "hosts", "pager"),
              "<out><ui:browse-rows " + ui +
                  " count=\"2\" total=\"2\"><ui:row><n>web1</n><x/><s>6</s></ui:row>"
                  "<ui:row><n>db1</n><x/><s>1</s></ui:row></ui:browse-rows></out>");
    // No records: count and total from pager2 only.
    EXPECT_EQ(rows("pager2-get-rows", "empty", "pager2"),
              "<out><ui:browse-rows " + ui + " count=\"0\" total=\"0\"/></out>");
    EXPECT_EQ(rows("pager-get-rows", "empty", "pager"), "<out><ui:browse-rows " + ui + "/></out>");
    // An error answer does not fail the transformation; it is returned as an error element that
    // the stylesheet can inspect.
    EXPECT_EQ(rows("pager2-get-rows", "error", "pager2"),
              "<out><error><code>500</code><message>pager2 failed</message></error></out>");
    EXPECT_EQ(rows("pager-get-rows", "error", "pager"),
              "<out><error><code>500</code><message>pager failed</message></error></out>");
}

TEST_F(XslextTreeAgent, MendedBrowseColumnPastTheColumnCount) {
    // One column fed by the fourth field: its value used to be read past the
    // end of a one-entry list.
    const std::string request =
        "<xsl:variable name='m'><packet target='pager2'><data><pager2><select><table>wide"
        "</table></select></pager2></data></packet></xsl:variable>"
        "<xsl:variable name='c'><col id='d' kxa-id='d'/></xsl:variable>";
    // The result is a document, so the first step selects ui:browse-rows and the second its rows.
    // That leaves the row alone for comparison, without count and total.
    EXPECT_EQ(
        trimmed(output("<xsl:copy-of select='browse:pager2-get-rows($m, $c)/*/*'/>", request)),
        "<out><ui:row xmlns:ui=\"" XSL_NS_UI "\"><d>4</d></ui:row></out>");
}

TEST_F(XslextTreeAgent, XchgSqlOld) {
    // The nesting of fields describes the wanted columns: ip and mask are to come back inside addr
    // in each row.
    const std::string fields =
        "<fields><name/><addr><ip/><mask/></addr></fields><count>5</count>"
        "<limit><offset>0</offset></limit>";
    // The table is chosen through the where clause here, so these cases also depend on the {table}
    // reference being rewritten before the query is sent.
    auto old = [&](const std::string& where) {
        return trimmed(output(
            "<xsl:copy-of select='qy:xchg-sql-old($q)'/>",
            "<xsl:variable name='q'>" + fields + "<where>" + where + "</where></xsl:variable>"));
    };
    EXPECT_EQ(old("{table} = 'addr'"),
              "<out><pager><row_set><row><name>web1</name><addr><ip>10.0.0.1</ip>"
              "<mask>255.0.0.0</mask></addr></row><total>1</total></row_set>"
              "<note>kept</note></pager></out>");
    // The answer lacks addr and a total, and neither is invented. The note after row_set is copied
    // along with the rest of pager.
    EXPECT_EQ(old("{table} = 'nested'"),
              "<out><pager><row_set><row><name>n1</name></row></row_set><note>kept</note>"
              "</pager></out>");
    // mended: a column that is no element name is skipped, the row goes on.
    EXPECT_EQ(old("{table} = 'badcol'"),
              "<out><pager><row_set><row><name>n</name><note>kept</note></row></row_set>"
              "<note>kept</note></pager></out>");
    // A brace inside a reference cannot be rewritten, so the call fails with a syntax error and
    // the transformation with it.
    auto result = transform("<xsl:copy-of select='qy:xchg-sql-old($q)'/>",
                            "<xsl:variable name='q'><where>{a{b}}</where></xsl:variable>");
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(contains(result.errors, "Syntax error in 'where' clause")) << result.errors;
    // An element that is not part of a request is refused by name. The report says xchg-sql() for
    // the old function as well.
    result = transform("<xsl:copy-of select='qy:xchg-sql-old($q)'/>",
                       "<xsl:variable name='q'><bogus/></xsl:variable>");
    EXPECT_TRUE(contains(result.errors, "xchg-sql() : Invalid request")) << result.errors;
    // An error answer of pager is one more child of "pager": copied.
    EXPECT_TRUE(contains(old("{table} = 'error'"), "<error><code>400</code>"));
}

TEST(WhereReferences, OnlyOutsideQuotedLiterals) {
    // A reference loses its braces, gets the prefix "pager." and has its slashes turned into dots:
    // {addr/ip} becomes pager.addr.ip. Nested, unmatched and empty braces outside a literal are
    // syntax errors, also when a literal comes before them.
    const struct {
        const char* clause;
        const char* sent;  // null: a syntax error
    } cases[] = {
        {"{name} = 'a'", "pager.name = 'a'"},
        {"{addr/ip} like '10.%'", "pager.addr.ip like '10.%'"},
        {"a = b", "a = b"},
        // mended: a value's braces are the value's
        {"{name} = 'x{table}y'", "pager.name = 'x{table}y'"},
        {"{name} = '}'", "pager.name = '}'"},
        {"{name} = '{'", "pager.name = '{'"},
        // a quote written twice (qy:sql-escape) stays inside the literal
        {"{n} = 'it''s {x}' and {m} = ''''", "pager.n = 'it''s {x}' and pager.m = ''''"},
        {"{n} = '' and {m} = 'b'", "pager.n = '' and pager.m = 'b'"},
        {"'{a}' = {b}", "'{a}' = pager.b"},
        // a literal that never closes runs to the end; the agent judges it
        {"{n} = 'x {y}", "pager.n = 'x {y}"},
        {"{a{b}}", nullptr},
        {"}a", nullptr},
        {"{}", nullptr},
        {"{a", nullptr},
        {"'x' = {a", nullptr},
    };
    for (const auto& c : cases) {
        // An empty optional means a syntax error. Below, value_or() puts a marker in its place, so
        // that a clause refused by mistake shows up as a mismatch instead of throwing.
        const std::optional<std::string> sent = rewrite_where_references(c.clause);
        if (c.sent == nullptr)
            EXPECT_FALSE(sent) << c.clause << " gave " << sent.value_or("");
        else
            EXPECT_EQ(sent.value_or("<syntax error>"), c.sent) << c.clause;
    }
}

TEST_F(XslextTreeAgent, UpdateConfigAcceptedKeepsConfigReadable) {
    // The order matters: before is bound first, then the update replaces the configuration, and
    // only then is before read. The old nodes must therefore stay alive while a transformation can
    // still hold them.
    const std::string body =
        "<xsl:variable name='before' select='qy:config()'/>"
        "<xsl:variable name='new'><name>new</name><extra>1</extra></xsl:variable>"
        "<ok><xsl:value-of select=\"qy:update-config('/qorhb/name', $new)\"/></ok>"
        // $before points into the configuration the operator held before.
        "<was><xsl:value-of select='$before/qorhb/name'/></was>"
        "<again><xsl:value-of select=\"qy:update-config('name', $new)\"/></again>";
    // The last update gives false because its path "name" is relative and does not start at the
    // root; the transformation goes on regardless.
    EXPECT_EQ(trimmed(output(body)), "<out><ok>true</ok><was>old</was><again>false</again></out>");
    // The operator now holds the new configuration; missing steps are made.
    EXPECT_EQ(trimmed(output("<xsl:copy-of select='qy:config()/qorhb/*'/>")),
              "<out><name>new</name><extra>1</extra></out>");
    // Missing steps are made; the new nodes take the innermost one's place.
    EXPECT_EQ(trimmed(output("<xsl:value-of select=\"qy:update-config('/qorhb/a/b/c', /r)\"/>")),
              "<out>true</out>");
    // The steps a and b did not exist and were created, and r stands where c would have been, so
    // no c element appears.
    EXPECT_EQ(trimmed(output("<xsl:copy-of select='qy:config()/qorhb/a'/>")),
              "<out><a><b><r/></b></a></out>");
    const std::string uploaded = agent.control("{\"cmd\": \"scenario\"}");
    EXPECT_TRUE(contains(uploaded, "<r/>")) << uploaded;
}

TEST_F(XslextTreeAgent, UpdateConfigRefused) {
    // Makes the agent answer the configuration command of its system service with error 403.
    ASSERT_TRUE(standin::StandInAgent::succeeded(
        agent.control("{\"cmd\": \"fault\", \"fault\": {\"kind\": \"error\", \"code\": 403, "
                      "\"match\": {\"service\": \"system\", \"command\": \"configuration\"}}}")));
    // The name is read after the refusal in the same run: the operator may take over a new
    // configuration only once the agent has accepted it.
    EXPECT_EQ(trimmed(output("<xsl:value-of select=\"qy:update-config('/qorhb/name', /r)\"/>"
                             "|<xsl:value-of select='qy:config()/qorhb/name'/>")),
              "<out>false|old</out>");
    EXPECT_EQ(trimmed(output("<xsl:value-of select=\"qy:update-config('/qorhb/x[1]/y', /r)\"/>")),
              "<out>false</out>");
}

// --- remote documents ---------------------------------------------------------------

namespace {

// A loopback HTTP server: answers each connection with the answer its
// handler picks for the request text, then closes.
class LoopbackServer {
public:
    // Binds, listens and starts the thread before returning, so a client can connect as soon as it
    // knows port().
    explicit LoopbackServer(std::function<std::string(const std::string&)> handler)
        : m_handler(std::move(handler)) {
        // Close-on-exec keeps the socket out of programs that this process starts.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // The address was left with port 0, so the kernel picked a free one; it has to be read
        // back here. This lets several servers run at once without a clash.
        socklen_t length = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &length);
        m_port = ntohs(addr.sin_port);
        ::listen(m_fd, 8);
        // Started last, when the socket is listening. m_thread is also the last member, so the
        // lock and the counters that the thread uses are already initialized.
        m_thread = std::thread([this] { serve(); });
    }
    // The flag is set before the socket is shut down: a thread blocked in accept() wakes with an
    // error and returns, and one busy with a client ends at the loop condition. Joining comes
    // last, so the members outlive the thread.
    ~LoopbackServer() {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    int port() const { return m_port; }
    // Returns a copy made under the lock, because the server thread replaces the text at each
    // connection.
    std::string lastRequest() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_last;
    }
    int requests() const { return m_count; }

private:
    // Serves one connection at a time, in the order of arrival, until accept() fails or the stop
    // flag is seen.
    void serve() {
        while (!m_stop) {
            const int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0)
                return;
            std::string request;
            char buffer[4096];
            // A request may arrive in several pieces, so reading goes on until the blank line and
            // the whole body are there.
            for (;;) {
                const size_t end = request.find("\r\n\r\n");
                if (end != std::string::npos) {
                    // The header is looked up in exactly this spelling; 16 is its length with the
                    // colon and the space. Without it the body counts as empty, so a GET is
                    // complete at its blank line.
                    const size_t at = request.find("Content-Length: ");
                    const size_t want =
                        at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
                    // The 4 is the blank line's own CR LF CR LF. For the body <r/>, also 4 bytes,
                    // the request is complete at end + 8.
                    if (request.size() >= end + 4 + want)
                        break;
                }
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                // The client closed or the read failed: what has arrived so far is recorded and
                // answered as it is.
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> hold(m_lock);
                m_last = request;
            }
            // Counted before the answer is sent, so a client that has its answer finds its own
            // request already in requests().
            ++m_count;
            // Runs on the server thread and without the lock held. Anything the handler captures
            // by reference must outlive the server.
            const std::string answer = m_handler(request);
            ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    std::function<std::string(const std::string&)> m_handler;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_count{0};
    std::mutex m_lock;
    std::string m_last;
    std::thread m_thread;
};

// Builds a complete answer with a Content-Length computed from body. Each line in headers must end
// with CR LF itself, as it is placed directly before the next header.
std::string http_answer(const std::string& body, const std::string& status = "200 OK",
                        const std::string& headers = "") {
    return "HTTP/1.0 " + status + "\r\nContent-Type: text/xml\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

// Two sibling elements, not a document of their own: remote() places them inside the qorhb root
// next to the list of allowed hosts.
const std::string kDirector =
    "<director><service-name>qorhbd</service-name>"
    "<listener><socket>/tmp/qorhb-test/q.sock</socket></listener></"
    "director><connection><local><socket>/tmp/qorhb-test/a.sock</socket></local></connection>";

// Changes the configuration of the application object, which all tests in the process share, so it
// must be put back after each test.
class XslextRemote : public XslextTreeAgent {
protected:
    // Runs body with the configuration allowing the given ports.
    xslt_test::Result remote(const std::string& body, std::initializer_list<int> ports) {
        // An empty port list leaves http-document without any allow entry, and then no host at all
        // may be contacted.
        std::string allow;
        for (int port : ports) allow += "<allow>127.0.0.1:" + std::to_string(port) + "</allow>";
        configure("<qorhb>" + kDirector + "<xslext><http-document>" + allow +
                  "</http-document></xslext></qorhb>");
        return transform(body);
    }
    void configure(const std::string& text) {
        KXCPApplicationPrototype* app = KXCPApplicationPrototype::instance();
        // Saved on the first call only. Tests may call remote() several times, and a later save
        // would keep the test's own configuration in place of the original.
        if (!configured)
            saved = app->configuration();
        // Set before the checks that can leave this function early, so that TearDown() restores
        // the configuration in that case too.
        configured = true;
        KXAXML message;
        ASSERT_EQ(message.parse(text.c_str()), 0);
        KXCPConfiguration config;
        ASSERT_EQ(KXCPConfiguration::parse(message, config), 0);
        app->applyConfiguration(config);
    }
    void TearDown() override {
        // saved may be null if the application had no configuration before; a default one is
        // applied then.
        if (configured)
            KXCPApplicationPrototype::instance()->applyConfiguration(saved ? *saved
                                                                           : KXCPConfiguration());
        XslextTreeAgent::TearDown();
    }
    boost::shared_ptr<KXCPConfiguration> saved;
    bool configured = false;
};

// method and url are put in quotes here, but headers and body are XPath expressions and go in as
// they are: pass "$h", "/r" or a literal with its own quotes. The default body is the string <q/>,
// escaped because it sits inside an attribute.
std::string document_call(const std::string& method, const std::string& url,
                          const std::string& headers = "''",
                          const std::string& body = "'&lt;q/&gt;'") {
    return "<xsl:copy-of select=\"qy:http-document('" + method + "', '" + url + "', " + headers +
           ", " + body + ")\"/>";
}

TEST_F(XslextRemote, PostWithHeaderLines) {
    LoopbackServer server([](const std::string&) { return http_answer("<answer>42</answer>"); });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/svc?x=1";
    // The variable is part of body and so local to the template; it has to come before the call
    // that uses it. Each h element gives one header line, and the body /r is sent as serialized
    // XML.
    auto result = remote(
        "<xsl:variable name='h'><h>SOAPAction: urn:a</h><h>X-B: 2</h>"
        "</xsl:variable>" +
            document_call("POST", url, "$h", "/r"),
        {server.port()});
    ASSERT_TRUE(result.ok) << result.errors;
    EXPECT_EQ(trimmed(result.output), "<out><answer>42</answer></out>");
    const std::string request = server.lastRequest();
    // 24 is the length of the request line including its CR LF, so this checks the line from start
    // to end.
    EXPECT_EQ(request.compare(0, 24, "POST /svc?x=1 HTTP/1.0\r\n"), 0) << request;
    EXPECT_TRUE(contains(request, "\r\nSOAPAction: urn:a\r\nX-B: 2\r\n")) << request;
    EXPECT_TRUE(contains(request, "Content-Type: text/xml; charset=utf-8\r\n")) << request;
    // The root element follows the blank line directly, so the body is sent without an XML
    // declaration.
    EXPECT_TRUE(contains(request, "\r\n\r\n<r/>")) << request;
    // An empty method is a GET; a second call makes its own exchange.
    result = remote(document_call("", url) + document_call("", url), {server.port()});
    EXPECT_TRUE(result.ok) << result.errors;
    // One POST and two GETs: the two calls in the second stylesheet are identical, yet each must
    // reach the server.
    EXPECT_EQ(server.requests(), 3);
    EXPECT_EQ(server.lastRequest().compare(0, 4, "GET "), 0);
}

TEST_F(XslextRemote, RefusedRequests) {
    LoopbackServer server([](const std::string&) { return http_answer("<a/>"); });
    // Sends every client on to the first server. That one is declared earlier, so it outlives the
    // reference captured here.
    LoopbackServer redirect([&server](const std::string&) {
        return http_answer("", "302 Found",
                           "Location: http://127.0.0.1:" + std::to_string(server.port()) + "/\r\n");
    });
    const std::string direct = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    const std::string moved = "http://127.0.0.1:" + std::to_string(redirect.port()) + "/";
    // ports is the allow list for the case and report a part of the expected error. In the header
    // case the line breaks are character references, so they survive attribute parsing and reach
    // the function as real CR and LF.
    const struct {
        std::string body;
        std::initializer_list<int> ports;
        std::string report;
    } cases[] = {
        // The host is not on the list (nothing configured: no host at all).
        {document_call("GET", direct), {}, "is not allowed"},
        // A redirect to a host that is not allowed.
        {document_call("GET", moved), {redirect.port()}, "is not allowed"},
        // CR LF inside a header line; a method that is not a token.
        {document_call("GET", direct, "'X-A: 1&#13;&#10;X-B: 2&#10;X-C: 3&#13;&#10;'"),
         {server.port()},
         "header line with CR or LF"},
        {document_call("GE T", direct), {server.port()}, "method is not a token"},
        {document_call("GET", "no-scheme"), {server.port()}, "unsupported URL format no-scheme"},
        {"<xsl:copy-of select=\"document('soap://127.0.0.1/')\"/>",
         {server.port()},
         "unsupported kind of call"},
    };
    for (const auto& c : cases) {
        auto result = remote(c.body, c.ports);
        EXPECT_FALSE(result.ok) << c.body;
        EXPECT_TRUE(contains(result.errors, c.report)) << c.body << "\n" << result.errors;
    }
    // The redirect case did contact the redirecting server, but nothing may have reached the
    // target: the allow list has to be applied again to the new address.
    EXPECT_EQ(server.requests(), 0);
    // Allowed both ways, the redirect is followed.
    auto result = remote(document_call("GET", moved), {redirect.port(), server.port()});
    EXPECT_TRUE(result.ok) << result.errors;
    // This is the first request the target has seen, so the count also shows that the redirect was
    // followed just once.
    EXPECT_EQ(server.requests(), 1);
}

TEST_F(XslextRemote, ExternalEntitiesOfTheAnswerAreNotExpanded) {
    LoopbackServer server([](const std::string&) {
        // The entity points at a local file. The brackets around it show that the rest of the
        // answer was parsed, so "[]" means the entity itself gave no text.
        return http_answer("<!DOCTYPE a [<!ENTITY e SYSTEM 'file:///etc/hostname'>]><a>[&e;]</a>");
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    auto result =
        remote("<xsl:value-of select=\"qy:http-document('GET', '" + url + "', '', '')/a\"/>",
               {server.port()});
    EXPECT_EQ(trimmed(result.output), "<out>[]</out>") << result.errors;
}

// An answer that is not XML fails the call with one record of where and
// why; no text of the answer (libxml2's context line would copy it) reaches
// a log or the error reports.
TEST_F(XslextRemote, AnAnswerThatIsNotXmlLeavesNoTextInTheLogs) {
    // A marker that occurs nowhere else, so finding it in a log or report proves that text of the
    // answer got there.
    const std::string outside = "OUTSIDE-2f9c-TEXT";
    const std::string answers[] = {
        "<a>" + outside + "<b></a>",            // end tag does not match
        "<a>" + outside + " &undefined; </a>",  // an entity without declaration
        "<a>" + outside + "\xff\xfe</a>",       // not UTF-8
        "<a x='1' x='2'>" + outside + "</a>",   // an attribute twice
        outside + " <a/>",                      // text before the root
    };
    for (const std::string& body : answers) {
        // A new server for each answer; the captured body lives as long as this turn of the loop,
        // and so longer than the server.
        LoopbackServer server([&body](const std::string&) { return http_answer(body); });
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/svc";
        // Created inside the loop so that the records belong to this one answer.
        test_support::LogCapture log;
        // The failed call yields an empty node set and the transformation goes on, which count()
        // makes visible as 0.
        const auto result = remote(
            "<xsl:value-of select=\"count(qy:http-document('GET', '" + url + "', '', ''))\"/>",
            {server.port()});
        EXPECT_EQ(trimmed(result.output), "<out>0</out>") << body << "\n" << result.errors;
        // One request shows that a bad answer is not fetched a second time.
        EXPECT_EQ(server.requests(), 1) << body;
        const std::string records = log.text();
        EXPECT_EQ(records.find(outside), std::string::npos) << records;
        EXPECT_EQ(result.errors.find(outside), std::string::npos) << result.errors;
        EXPECT_NE(records.find("is not a document: line 1"), std::string::npos) << records;
    }
}

TEST_F(XslextTreeAgent, UpdateConfigPutsNewNodesWhereTheTargetWas) {
    // Every call is a transformation of its own; the changes add up because the manager keeps the
    // configuration between them.
    auto update = [&](const std::string& path, const std::string& nodes) {
        return trimmed(output("<xsl:variable name='n'>" + nodes +
                              "</xsl:variable><xsl:value-of select=\"qy:update-config('" + path +
                              "', $n)\"/>"));
    };
    // One element is replaced by three, in order. The list contains a new name element, so the
    // next update still has its target.
    EXPECT_EQ(update("/qorhb/name", "<a><c/></a><name>old</name><z/>"), "<out>true</out>");
    // n1 and n2 take the place of name, between a and z, instead of being added at the end.
    EXPECT_EQ(update("/qorhb/name", "<n1/><n2/>"), "<out>true</out>");
    EXPECT_EQ(trimmed(output("<xsl:copy-of select='qy:config()/qorhb/*'/>")),
              "<out><a><c/></a><n1/><n2/><z/></out>");
    // mended: a path that selects an element and its child (the child was
    // freed twice) replaces the element once.
    EXPECT_EQ(update("/qorhb/a | /qorhb/a/c | /qorhb/z", "<b/>"), "<out>true</out>");
    // a and z are each replaced by their own copy of b, while c has already gone together with its
    // parent a. So two b elements remain, not three.
    EXPECT_EQ(trimmed(output("<xsl:copy-of select='qy:config()/qorhb/*'/>")),
              "<out><b/><n1/><n2/><b/></out>");
    // Without new nodes the targets go.
    EXPECT_EQ(update("/qorhb/n1", ""), "<out>true</out>");
    EXPECT_EQ(trimmed(output("<xsl:copy-of select='qy:config()/qorhb/*'/>")),
              "<out><b/><n2/><b/></out>");
}
