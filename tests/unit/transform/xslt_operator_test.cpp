// The transformation operator base and the xslt operator, in process: the
// outgoing hook (time-out limit, demo filter, dropped messages answered in
// place, progress records, log subscriptions), the XSLT parameters, the
// configuration, the per-request life cycle, the commands' edge cases and
// the hold a transformation keeps on the shared documents it read.
// The daemon road (workers, the failure table, sessions) is in
// tests/e2e/test_xslt_operator.py.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libxml/xpathInternals.h>
#include <libxslt/extensions.h>
#include <libxslt/xsltutils.h>
#include <sys/time.h>

#include <cstdio>
#include <fstream>

#include "agent/KXACall.h"
#include "KXAXML/KXAXML.h"
#include "KXLCore/KXLBase64.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "transform/TransformationManager.h"
#include "xslext/XSLRegister.h"
#include "transform/XSLTOperator/XSLTOperator.h"
#include "transform/XDocCache.h"
#include "transform/XSLNamespaces.h"
#include "support/kxl_test_support.h"
#include "support/transform_support.h"
#include "support/test_support.h"
#include "utils/FSUtils.h"
#include "KXLCore/vLog.h"
#include "KXL/thread_clock.h"

using kxl_test::makeMessage;
using kxl_test::MessagePtr;

namespace {

// The xslt operator with the platform's progress calls recorded.
class ProbeOperator : public XSLTOperator {
public:
    // The ID is the name this operator goes by in the tests: requests are addressed to "xslt", and
    // the configuration section <operators><xslt> is the one whose time-outs win over
    // default_pool.
    ProbeOperator() { setID("xslt"); }
    // The limit starts at -99 so that a getTimeoutLimit() that wrote nothing could not be mistaken
    // for -1, the value the tests expect for a request without a limit. The returned reportResult
    // lets a test make the report fail, which has the outgoing message dropped.
    int reportTimeout(KXL::KXLMessageIterator* packet, int timeout) override {
        int limit = -99;
        packet->getMessage()->getTimeoutLimit(limit);
        reported.push_back({timeout, limit});
        return reportResult;
    }
    // Only counted: the tests compare the running total over several requests, since the count is
    // not reset between them.
    int reportFinish(KXL::KXLMessageIterator*) override {
        ++finished;
        return 0;
    }
    // With xslDir empty the real lookup stays in force, so only a test that sets a directory
    // redirects relative stylesheet names.
    std::string getXSLDir() override { return xslDir.empty() ? XSLTOperator::getXSLDir() : xslDir; }

    std::string xslDir;  // where named stylesheets are looked up, when set

    std::vector<std::pair<int, int>> reported;  // (time-out, limit) told
    int reportResult = 0;
    int finished = 0;
};

// Cuts off the frame's last byte, which is not part of the message text. An empty frame, meaning
// nothing arrived, is returned as it is, because size() - 1 would wrap around to a huge number.
std::string frameText(const std::string& frame) {
    return frame.empty() ? frame : frame.substr(0, frame.size() - 1);
}

// Plays both neighbours of the operator: the requester, through beginRequest() and endRequest(),
// and the peer at the far end of its link, read with sent(). A test may run several requests on
// the one operator, but must end each before beginning the next; the last may be left to
// TearDown().
class XsltOperatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        xslRegisterExtensions();
        op = new ProbeOperator;
        MessagePtr config(makeMessage("", "", 0, ""));  // qy:config() needs one
        op->setConfiguration(config.get());
        peer = test_support::linkToPeer(op.get());
        ASSERT_GE(peer, 0);
        // Bounds how long a synchronous exchange may wait. It is well above the one second the
        // tests allow for an answer given in place, so a caller that really waited for the peer
        // shows up as a failed time check.
        op->getSyncAccess()->setTimeLimit(std::chrono::seconds(3));
    }
    void TearDown() override {
        // Does nothing if the test already ended its request, as command is null by then. A
        // request still open is finished here while the operator has its link, before the accesser
        // is taken away and the peer's descriptor closed.
        endRequest();
        op->initAccesser(KXL::KXLAccesserSP());
        ::close(peer);
    }

    // Starts serving a request whose header carries the limit (none for -1).
    void beginRequest(int limit = -1, const std::string& body = "<process/>") {
        // The header limit is written only when one is asked for, so "no limit" and an explicit
        // limit of 0 reach the operator as two different requests.
        request.reset(makeMessage("xslt", "webclient1", 2, "req-1"));
        if (limit != -1)
            request->setTimeoutLimit(limit);
        // A separate iterator inserts the body, so that command can be placed afterwards on the
        // element just created.
        KXL::KXLIteratorPtr data(request->newIterator());
        data->seek("/data");
        data->deserializeToChild(body.c_str());
        command.reset(request->newIterator());
        // Ends on the first child of /data, the command element itself. The command methods called
        // directly by the tests expect this position, with reply standing on /data of the answer.
        command->seek("/data");
        command->seekChild();
        // The answer swaps the request's target and sender and repeats its ID. It is built here
        // because the tests call the operator's methods without a dispatcher that would do it.
        answer.reset(makeMessage("webclient1", "xslt", 0, "req-1"));
        reply.reset(answer->newIterator());
        reply->seek("/data");
        op->preProcess(command.get(), reply.get());
    }
    void endRequest() {
        // The null check makes a second call harmless. The iterators are dropped afterwards, so
        // preProcess() and postProcess() stay paired, while the request and answer messages
        // themselves live on until the next request or the end of the test.
        if (command)
            op->postProcess(command.get(), reply.get());
        command.reset();
        reply.reset();
    }

    // An outgoing agent request with an ID, asking for a reply.
    KXL::KXLMessage* outgoing(const std::string& id, int timeout = -1) {
        // The raw pointer is handed on, to post() or exchangeMsg(), and callers do not free it
        // themselves. A time-out of -1 leaves the message without one of its own, which is a
        // separate case in the limit rules.
        KXL::KXLMessage* m = makeMessage("agent", "xslt", 3, id, "ask");
        if (timeout != -1)
            m->setTimeout(timeout);
        return m;
    }
    // An outgoing message carrying an operation-log progress record.
    KXL::KXLMessage* progress(const std::string& id, int status) {
        // Builds on outgoing(), so the message goes through the same limit and report steps as any
        // other request; the record is merely added below /data. Of the statuses tried here, 1
        // counts as a progress report and 2 does not.
        KXL::KXLMessage* m = outgoing(id);
        KXL::KXLIteratorPtr it(m->newIterator());
        it->seek("/data");
        const std::string record = "<op_log><put_ops><progress><status>" + std::to_string(status) +
                                   "</status></progress></put_ops></op_log>";
        it->deserializeToChild(record.c_str());
        return m;
    }
    // The next message the peer got, as text; empty when none came.
    std::string sent(int waitMs = 200) { return frameText(test_support::readFrame(peer, waitMs)); }

    boost::intrusive_ptr<ProbeOperator> op;
    // Descriptor of the far end of the operator's link; -1 until SetUp() has made it.
    int peer = -1;
    MessagePtr request;
    MessagePtr answer;
    // Both iterators walk messages owned by the members above. Being declared after them, they are
    // destroyed first; keep that order.
    KXL::KXLIteratorPtr command;
    KXL::KXLIteratorPtr reply;
};

// --- the outgoing hook ---------------------------------------------------------------------

TEST_F(XsltOperatorTest, TimeoutLimitDecidesWhatIsSentAndWhatTheRequesterIsTold) {
    struct Case {
        int limit;
        int timeout;
        bool sent;
        // The (time-out, limit) pairs expected at reportTimeout(). An empty list does not mean the
        // message was held back: with limit 1 the computed time-out is 1 - 1 = 0, so the message
        // goes out and there is just nothing to tell. With limit 10 it is 10 - 1 = 9, whether the
        // message had no time-out or one of 3.
        std::vector<std::pair<int, int>> told;
    } cases[] = {
        {10, 10, false, {}},        // at the limit: not sent
        {10, 11, false, {}},        // above it
        {10, -1, true, {{9, 10}}},  // none of its own: one second under the limit
        {10, 3, true, {{9, 10}}},   // a smaller own time-out is replaced too
        {1, -1, true, {}},          // 0 left: nothing to tell
        {-1, 5, true, {{5, -1}}},   // no limit: the message's own
        {0, 5, true, {{5, 0}}},    {-1, -1, true, {}},
    };
    for (const Case& c : cases) {
        std::string name =
            "limit " + std::to_string(c.limit) + " timeout " + std::to_string(c.timeout);
        // The operator is shared by all the cases, so the list has to be emptied or a case would
        // see the pairs of those before it.
        op->reported.clear();
        beginRequest(c.limit);
        // post() returns 0 for a dropped message as well, so the result cannot tell whether it was
        // sent; only the peer can.
        EXPECT_EQ(op->post(outgoing("m1", c.timeout), 0), 0) << name;
        // Reading the message also empties the link for the next case. Where nothing is sent, the
        // call runs its full 200 ms.
        EXPECT_EQ(!sent().empty(), c.sent) << name;
        EXPECT_EQ(op->reported, c.told) << name;
        endRequest();
    }
}

TEST_F(XsltOperatorTest, AMessageOverTheLimitIsLoggedAndAnsweredSoTheWaitEnds) {
    test_support::LogCapture log;
    beginRequest(10);
    KXACall call(KXL::KXLOperatorSP(op.get()));
    // A time-out equal to the limit is the boundary: 10 against 10 is already refused, where 9
    // would be the largest one to fit under it.
    KXL::KXLMessage* message = outgoing("", 10);
    const kxl_test::ThreadClock start;  // a busy machine's delays do not count
    int result = call.exchangeMsg(message, std::string());
    auto waited = start.elapsed();

    // The synchronous limit set in SetUp() is three seconds, so anything under one second means
    // the exchange ended through the answer made in place and not by waiting it out.
    EXPECT_LT(waited, std::chrono::seconds(1)) << "the caller waited for a reply that never comes";
    EXPECT_TRUE(sent(50).empty());
    ASSERT_EQ(result, 0);
    // After exchangeMsg() the variable no longer stands for the request but for the reply, which
    // the test now owns.
    MessagePtr answer(message);
    EXPECT_EQ(kxl_test::intAt(answer.get(), "/data/error/code"), KXL::KXL_ERR_TIMEOUT);
    EXPECT_NE(log.text().find("message timeout 10 is greater than timeout limit 10 of the "
                              "original request."),
              std::string::npos);
}

TEST_F(XsltOperatorTest, AFailedReportOrDemoFilterDropsTheMessageAndAnswersIt) {
    test_support::LogCapture log;
    struct Case {
        const char* name;
        bool demo;
        int reportResult;
        const char* record;
    } cases[] = {
        {"reportTimeout fails", false, -1, "TransformationManager->reportTimeout has failed."},
        {"demo mode without a filter", true, 0, "demo-filter stylesheet path is unknown"},
    };
    // The demo case has to come last: the configuration it sets stays on the operator, so a case
    // after it would run in demo mode too. The captured log also grows over the cases, which is
    // harmless because each looks for a different record.
    for (const Case& c : cases) {
        if (c.demo) {
            // Only the demo switch is configured and no demo-filter path, so the filter has no
            // stylesheet to run. init() must follow setConfiguration(), as it is the step that
            // reads the switch.
            MessagePtr config(makeMessage("", "", 0, ""));
            KXL::KXLIteratorPtr it(config->newIterator());
            it->deserializeToChild("<access><demo-mode/></access>");
            op->setConfiguration(config.get());
            op->init();
        }
        op->reportResult = c.reportResult;
        beginRequest(-1);
        KXACall call(KXL::KXLOperatorSP(op.get()));
        // Its own time-out of 5, in a request without a limit, makes sure reportTimeout() is
        // called at all; a message with neither is sent without a report.
        KXL::KXLMessage* message = outgoing("", 5);
        ASSERT_EQ(call.exchangeMsg(message, std::string()), 0) << c.name;
        MessagePtr answer(message);
        EXPECT_TRUE(kxl_test::hasElement(answer.get(), "/data/error")) << c.name;
        EXPECT_TRUE(sent(50).empty()) << c.name;
        EXPECT_NE(log.text().find(c.record), std::string::npos) << c.name;
        endRequest();
    }
}

// The demo filter's stylesheet sees each outgoing message: a message "pass"
// is let through (its result holds data/ok), anything else is answered with
// the result itself (its header copied, less the request's type).
TEST_F(XsltOperatorTest, TheDemoFilterLetsOkMessagesGoOnAndAnswersTheRest) {
    test_support::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(
        ZUL::FSUtils::writeFile(dir.file("demo.xsl"),
                                "<xsl:stylesheet version=\"1.0\" "
                                "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                                "<xsl:template match=\"/*\"><xsl:copy>"
                                "<xsl:copy-of select=\"@*[name() != 'type']\"/><data>"
                                "<xsl:choose><xsl:when test=\"data/pass\"><ok/></xsl:when>"
                                "<xsl:otherwise><answer>demo</answer></xsl:otherwise></xsl:choose>"
                                "</data></xsl:copy></xsl:template></xsl:stylesheet>"),
        0);
    // The configuration names the stylesheet just as demo.xsl, so the directory it is looked up in
    // must be the temporary one.
    op->xslDir = dir.path();
    MessagePtr config(makeMessage("", "", 0, ""));
    KXL::KXLIteratorPtr it(config->newIterator());
    it->deserializeToChild("<access><demo-mode/></access>");
    it->deserializeToChild("<xsl><demo-filter>demo.xsl</demo-filter></xsl>");
    it.reset();
    op->setConfiguration(config.get());
    op->init();
    // Checked first because without demo mode the "pass" message would go out as well, and the
    // first half of the test would prove nothing.
    ASSERT_TRUE(op->isDemoMode());

    beginRequest();
    // with the ok mark: the message itself goes to the agent, unanswered
    EXPECT_EQ(op->post(makeMessage("agent", "xslt", 3, "d1", "pass"), 0), 0);
    std::string text = sent();
    // The ID and the pass element show that the original was sent, and the lack of an ok element
    // shows that the filter's result served only to decide.
    EXPECT_NE(text.find("d1"), std::string::npos) << text;
    EXPECT_NE(text.find("<pass"), std::string::npos) << text;
    EXPECT_EQ(text.find("<ok"), std::string::npos) << "the filter's result went out: " << text;

    // without it: the sender reads the filter's result and nothing is sent
    KXACall call(KXL::KXLOperatorSP(op.get()));
    // This message has no pass element, so the stylesheet takes its otherwise branch and the
    // result holds an answer element in place of ok.
    KXL::KXLMessage* message = makeMessage("agent", "xslt", 3, "", "ask");
    message->setTimeout(5);
    const kxl_test::ThreadClock start;  // a busy machine's delays do not count
    ASSERT_EQ(call.exchangeMsg(message, std::string()), 0);
    EXPECT_LT(start.elapsed(), std::chrono::seconds(1)) << "answered at once by the filter";
    MessagePtr answer(message);
    // The value comes from the stylesheet, and no error element is present: this is an ordinary
    // reply, unlike the error a dropped message is answered with.
    EXPECT_EQ(kxl_test::valueAt(answer.get(), "/data/answer"), "demo");
    EXPECT_FALSE(kxl_test::hasElement(answer.get(), "/data/error"));
    EXPECT_TRUE(sent(50).empty());
    endRequest();
}

TEST_F(XsltOperatorTest, OutsideARequestMessagesPassUntouched) {
    beginRequest(10);
    endRequest();
    // A time-out of 50 is far above the ended request's limit of 10. That it still goes out, with
    // nothing reported, shows that the limit ended with its request.
    EXPECT_EQ(op->post(outgoing("m2", 50), 0), 0);
    std::string text = sent();
    EXPECT_NE(text.find("m2"), std::string::npos);
    EXPECT_EQ(text.find("<session"), std::string::npos);
    EXPECT_TRUE(op->reported.empty());
}

TEST_F(XsltOperatorTest, ProgressRecordsAreNoticedAndOneLogSubscriptionTargetIsDropped) {
    beginRequest();
    // The message starts with the target "agent", so after the two calls it has three targets; the
    // header sent must list two.
    KXL::KXLMessage* m = progress("p1", 1);
    m->addTarget("log_subscription");
    m->addTarget("log_subscription");
    op->post(m, 0);
    std::string text = sent();
    EXPECT_TRUE(op->isProgressReported());
    EXPECT_NE(text.find("target=\"agent log_subscription\""), std::string::npos)
        << "only the first one goes: " << text;
}

TEST_F(XsltOperatorTest, AProgressRecordWithAnotherStatusIsNotAReport) {
    beginRequest();
    KXL::KXLMessage* m = progress("p2", 2);
    op->post(m, 0);
    // The mark depends on the status in the record, not on the mere presence of a progress
    // element; the message is otherwise built like the one with status 1.
    EXPECT_FALSE(op->isProgressReported());
}

// --- commands --------------------------------------------------------------------------------

const char* const kTerminating =
    "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
    "<xsl:template match='/'><xsl:message terminate='yes'>stop</xsl:message></xsl:template>"
    "</xsl:stylesheet>";
// Shows in its output what reached the transformation: the parameters as attributes of r, with an
// empty string for one that was not passed, and the input document's root element as its content.
const char* const kIdentity =
    "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
    "<xsl:output method='xml' omit-xml-declaration='yes'/>"
    "<xsl:param name='a'/><xsl:param name='b'/><xsl:param name='request-id'/>"
    "<xsl:template match='/'><r a='{$a}' b='{$b}' id='{$request-id}'><xsl:copy-of select='*'/>"
    "</r></xsl:template></xsl:stylesheet>";

// The stylesheet travels as Base64 text inside the command, so its own markup does not become part
// of the message tree. The extra text goes after the stylesheet element and still inside the
// command, which is where param and input elements are read.
std::string sourceCommand(const char* name, const char* stylesheet, const std::string& extra = "") {
    return std::string("<") + name + "><stylesheet><source>" + KXL::Base64::encode(stylesheet) +
           "</source></stylesheet>" + extra + "</" + name + ">";
}

TEST_F(XsltOperatorTest, ReportFinishKeepsFiringAfterAFailedTransformationOnceProgressWasReported) {
    test_support::LogCapture log;
    beginRequest(-1, sourceCommand("process", kTerminating));
    KXL::KXLMessage* m = progress("p3", 1);
    // Posting the record sets the progress mark. The rest of the test follows that one mark over
    // three requests: a failed run and a compile each report the finish and leave it set, and the
    // first run with a result clears it.
    op->post(m, 0);
    EXPECT_EQ(op->methodProcess(command.get(), reply.get()), -1);
    EXPECT_EQ(op->finished, 1) << "a transformation without result";
    EXPECT_EQ(kxl_test::intAt(answer.get(), "/data/error/code"), 10000);
    endRequest();

    beginRequest(-1, sourceCommand("compile", kIdentity));
    EXPECT_EQ(op->methodCompile(command.get(), reply.get()), 0);
    EXPECT_EQ(op->finished, 2) << "a later compile still reports";
    endRequest();

    beginRequest(-1, sourceCommand("process", kIdentity));
    EXPECT_EQ(op->methodProcess(command.get(), reply.get()), 0);
    EXPECT_FALSE(op->isProgressReported()) << "a result clears the mark";
    // Still 2: the successful run clears the mark without a call to reportFinish().
    EXPECT_EQ(op->finished, 2);
    endRequest();
}

TEST_F(XsltOperatorTest, ProcessPassesParametersAsLiteralsUntilAnItemCannotBeRead) {
    // The value of "a" holds both kinds of quotes, the hard case, as an XPath 1.0 literal can
    // contain only one kind. "b" has no value element and stops the reading, so "c" is never
    // reached although it is well formed.
    std::string params = "<param><name>a</name><value>" + KXL::Base64::encode("it's \"x\"") +
                         "</value></param><param><name>b</name></param>"
                         "<param><name>c</name><value>eg==</value></param>";
    beginRequest(-1, sourceCommand("process", kIdentity, params));
    KXCPXSLTInputValues values;
    EXPECT_EQ(op->getXSLParams(values), -1);
    // The list is flat, name then value: ten parameters the operator supplies itself plus "a" make
    // 11 pairs, or 22 strings. What was read before the failing item is kept.
    ASSERT_EQ(values.size(), 2u * 11);
    const char* names[] = {"ClientID", "platform", "config",    "request",    "super-user", "login",
                           "ticket",   "ticketid", "auth-type", "request-id", "a"};
    for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(values[2 * i], names[i]);
    // Index 5 is 2 * 2 + 1, the value of names[2], "config". Values are XPath expressions, so this
    // one is a function call to be evaluated and not a quoted string.
    EXPECT_EQ(values[5], "qy:config()");
    // Covers login, ticket, ticketid and auth-type, at value indexes 11, 13, 15 and 17. With
    // nothing known they must still be the literal '' because an empty expression would not be
    // valid XPath.
    for (std::size_t i = 5; i < 9; ++i) EXPECT_EQ(values[2 * i + 1], "''") << names[i];

    // The command succeeds although getXSLParams() returned -1 for the same input: the run goes on
    // with the parameters collected so far.
    ASSERT_EQ(op->methodProcess(command.get(), reply.get()), 0);
    std::string output;
    ASSERT_EQ(reply->getValueBase64(output, "output"), 0);
    // "b" is empty since it was never passed, and the empty element is the input document used
    // when the command carries none.
    EXPECT_EQ(output, "<r a=\"it's &quot;x&quot;\" b=\"\" id=\"req-1\"><empty/></r>\n");
}

TEST_F(XsltOperatorTest, UndecodableInputCountsAsAbsent) {
    beginRequest(-1, sourceCommand("process", kIdentity, "<input>%%%not base64</input>"));
    // Bad Base64 in the input does not fail the command: the transformation runs on the same empty
    // document as a command without an input element.
    ASSERT_EQ(op->methodProcess(command.get(), reply.get()), 0);
    std::string output;
    ASSERT_EQ(reply->getValueBase64(output, "output"), 0);
    EXPECT_NE(output.find("<empty/>"), std::string::npos) << output;
}

TEST_F(XsltOperatorTest, AnEmptyResultAnswersAnEmptyOutputElement) {
    const char* empty =
        "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
        "<xsl:output method='text'/><xsl:template match='/'/></xsl:stylesheet>";
    beginRequest(-1, sourceCommand("process", empty));
    // A run that produces no text is a success, unlike one that yields no result document: the
    // reply gets an output element with nothing in it and no error.
    ASSERT_EQ(op->methodProcess(command.get(), reply.get()), 0);
    EXPECT_TRUE(kxl_test::hasElement(answer.get(), "/data/output"));
    EXPECT_FALSE(kxl_test::hasElement(answer.get(), "/data/error"));
}

TEST_F(XsltOperatorTest, AResultOutlivesItsStylesheet) {
    beginRequest();
    MessagePtr input(new KXAXML);
    input->fromText("<list><item>a</item><item>b</item></list>");
    KXAXML* result = nullptr;
    {
        // The inner block holds the only reference the test has to the stylesheet, so leaving it
        // gives that up before the result is read. Names in a libxslt result can be shared with
        // the stylesheet, which is why the order matters.
        xsl_document_sp sheet(new KXCPStringParsedXSLDocumentPrototype(kIdentity));
        ASSERT_NE(sheet->get(), nullptr);
        result = op->apply_stylesheet(sheet, input.get());
    }
    ASSERT_NE(result, nullptr);
    // apply_stylesheet() returns a raw pointer that belongs to the caller; from here the message
    // pointer frees it.
    MessagePtr owned(result);
    // Read after the stylesheet is gone (AddressSanitizer watches the names).
    std::string text = result->toText();
    EXPECT_NE(text.find("<r a=\"\" b=\"\" id=\"req-1\"><list><item>a</item><item>b</item>"),
              std::string::npos)
        << text;
}

// The xslt operator serialises libxslt's own result; the web road a copy
// of it. Both must give the same bytes, for every output method, and the
// raw result must keep its stylesheet alive on its own.
TEST_F(XsltOperatorTest, ARawResultHoldsItsStylesheetAndSerialisesLikeTheCopy) {
    const std::string body =
        "<xsl:param name='login'/><xsl:template match='/'><html><head><title>"
        "<xsl:value-of select='$login'/></title></head><body><p class='x'>&#233; &amp; "
        "<br/><xsl:value-of select='count(//item)'/></p></body></html></xsl:template>";
    const char* outputs[] = {
        "<xsl:output method='html' doctype-public='-//W3C//DTD HTML 4.01//EN'/>",
        "<xsl:output method='xml' encoding='ISO-8859-1' indent='yes' "
        "doctype-system='page.dtd'/>",
        "<xsl:output method='text'/>",
    };
    beginRequest();
    MessagePtr input(new KXAXML);
    input->fromText("<list><item>a</item><item>b</item></list>");
    for (const char* output : outputs) {
        const std::string source =
            "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>" +
            std::string(output) + body + "</xsl:stylesheet>";
        // Declared outside the block so that both outlive the local stylesheet pointer. The copy
        // is serialised inside the block, while sheet is at hand; the raw result only after it.
        xsl_result raw;
        std::string copied;
        {
            xsl_document_sp sheet(new KXCPStringParsedXSLDocumentPrototype(source));
            ASSERT_NE(sheet->get(), nullptr) << output;
            raw = op->transform(sheet, input.get());
            MessagePtr copy(op->apply_stylesheet(sheet, input.get()));
            ASSERT_NE(copy.get(), nullptr) << output;
            xmlChar* text = nullptr;
            int length = 0;
            ASSERT_EQ(xsltSaveResultToString(
                          &text, &length, static_cast<KXAXML*>(copy.get())->getDoc(), sheet->get()),
                      0);
            copied.assign(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
            // libxslt allocates the buffer, so it has to be released with xmlFree() after its
            // bytes are copied.
            xmlFree(text);
        }
        // The caller's hold is gone (AddressSanitizer watches the names).
        ASSERT_NE(raw.get(), nullptr) << output;
        xmlChar* text = nullptr;
        int length = 0;
        // The output method, encoding and doctype come from the stylesheet, not from the result
        // tree. raw.sheet() must therefore still supply a live one now that the local pointer is
        // gone.
        ASSERT_EQ(xsltSaveResultToString(&text, &length, raw.get(), raw.sheet()->get()), 0);
        const std::string serialised(reinterpret_cast<char*>(text),
                                     static_cast<std::size_t>(length));
        xmlFree(text);
        EXPECT_EQ(serialised, copied) << output;
        // The input has two items, so count(//item) prints 2. This keeps two equally empty outputs
        // from passing the comparison.
        EXPECT_NE(serialised.find('2'), std::string::npos) << serialised;
    }

    xsl_document_sp stopping(new KXCPStringParsedXSLDocumentPrototype(kTerminating));
    test_support::LogCapture log;
    // A stylesheet that terminates itself and a null stylesheet both come back as an empty result,
    // so callers have to test get() before using one.
    EXPECT_EQ(op->transform(stopping, input.get()).get(), nullptr);
    EXPECT_NE(log.text().find("XSLT processor error state"), std::string::npos) << log.text();
    EXPECT_EQ(op->transform(xsl_document_sp(), input.get()).get(), nullptr);
}

// --- documents of the shared store ------------------------------------------------------------

// A document of many small nodes with the given root element, about 200 KB,
// put in place by rename (as an editor or a deployment replaces a file).
void replace_file(const std::string& path, const char* root, time_t mtime) {
    std::string text = std::string("<") + root + ">";
    while (text.size() < 200000) text += "<e a='" + std::to_string(text.size()) + "'>text</e>";
    // The new text is completed and dated under another name first, so a reader opening the path
    // finds either the whole old file or the whole new one.
    const std::string fresh = path + ".new";
    // The stream is a temporary, closed at the end of this statement. That has to happen before
    // utimes(), since a later flush would change the modification time again.
    std::ofstream(fresh) << text << "</" << root << ">";
    // A fixed time makes the versions differ even when both are written within the same second:
    // "v" gets 1000000 and "w" gets 2000000.
    const timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimes(fresh.c_str(), times), 0);
    ASSERT_EQ(std::rename(fresh.c_str(), path.c_str()), 0);
}

// The test's extension functions: t:replace() puts a new version of the
// document in place, t:probe(n) notes the store's bytes in use as probe n.
const char* const kProbeNs = "urn:qorhb-test:probe";
// Globals, because libxslt calls extension functions through a fixed signature that has no
// argument for the test's own data.
std::string g_replaced;
std::uint64_t g_probed[2] = {0, 0};

void replace_function(xmlXPathParserContext* ctxt, int) {
    replace_file(g_replaced, "w", 2000000);
    // An XPath function has to leave one value on the stack. The empty string adds nothing to the
    // attribute that later joins the three results.
    valuePush(ctxt, xmlXPathNewCString(""));
}

void probe_function(xmlXPathParserContext* ctxt, int nargs) {
    const int n = nargs == 1 ? static_cast<int>(xmlXPathPopNumber(ctxt)) : -1;
    // Other numbers, and a call without exactly one argument, are ignored, so the two-element
    // array is never indexed outside its bounds.
    if (n == 0 || n == 1)
        g_probed[n] = shared_heap_used();
    valuePush(ctxt, xmlXPathNewCString(""));
}

// At cache level 1 a transformation reads a document, the file is replaced,
// and it reads the document again: the second read gets the new version,
// while the nodes of the first stay in use until the transformation ends
// (the store frees a superseded version with its last holder). Both roads
// of a transformation: transform() and a prepared context, whose hold ends
// when the context is freed.
TEST(SharedDocumentHold, ASharedDocumentIsHeldUntilTheTransformationEnds) {
    xslRegisterExtensions();
    test_support::TempDir store("qorhb-store");
    test_support::TempDir docs("qorhb-docs");
    ASSERT_FALSE(cache_is_open());
    ASSERT_TRUE(InitCache(CacheOptions{store.path(), 8}));
    // Closes the store on every way out, including a failed ASSERT. Local objects are destroyed in
    // reverse order, so this must stay above the operator.
    struct StoreEnd {
        ~StoreEnd() { DoneCache(); }
    } storeEnd;
    // Made after the store is open and ended before it is: the operator's
    // caches hold entries of the store.
    boost::intrusive_ptr<ProbeOperator> op(new ProbeOperator);
    MessagePtr config(makeMessage("", "", 0, ""));
    op->setConfiguration(config.get());
    transform_test::ScopedPaths paths({{"etc", docs.path()}}, 1);
    g_replaced = docs.file("v.xml");
    ASSERT_EQ(
        xsltRegisterExtModuleFunction(BAD_CAST "replace", BAD_CAST kProbeNs, replace_function), 0);
    ASSERT_EQ(xsltRegisterExtModuleFunction(BAD_CAST "probe", BAD_CAST kProbeNs, probe_function),
              0);
    // Registered module functions are global to the process; without this guard they would stay
    // known to the tests that run afterwards.
    struct Unregister {
        ~Unregister() {
            xsltUnregisterExtModuleFunction(BAD_CAST "replace", BAD_CAST kProbeNs);
            xsltUnregisterExtModuleFunction(BAD_CAST "probe", BAD_CAST kProbeNs);
        }
    } unregister;

    // The variables are evaluated in the order written: read, probe 0, replace, read again, probe
    // 1. The node counts come after the replacement, and a-nodes looks at attributes and text too,
    // so it really walks the first version's memory once a newer one exists.
    const std::string source =
        std::string(
            "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/"
            "Transform' xmlns:qy='" XSL_NS_CP "' xmlns:t='") +
        kProbeNs +
        "' extension-element-prefixes='qy'><xsl:template match='/'>"
        "<xsl:variable name='a' select=\"qy:document('v.xml')\"/>"
        "<xsl:variable name='first' select='t:probe(0)'/>"
        "<xsl:variable name='replaced' select='t:replace()'/>"
        "<xsl:variable name='b' select=\"qy:document('v.xml')\"/>"
        "<xsl:variable name='second' select='t:probe(1)'/>"
        "<r a='{name($a/*)}' a-nodes='{count($a/*/e[@a and . = \"text\"])}' b='{name($b/*)}'"
        " b-nodes='{count($b/*/e)}' done='{$first}{$replaced}{$second}'/>"
        "</xsl:template></xsl:stylesheet>";
    xsl_document_sp sheet(new KXCPStringParsedXSLDocumentPrototype(source));
    ASSERT_NE(sheet->get(), nullptr);
    MessagePtr input(new KXAXML);
    input->fromText("<in/>");

    enum class Road { transform, preparedContext };
    for (const Road road : {Road::transform, Road::preparedContext}) {
        SCOPED_TRACE(road == Road::transform ? "transform" : "prepared context");
        // Puts version "v" back with its older time, since the run before has left "w" in the
        // file.
        replace_file(g_replaced, "v", 1000000);
        // Cleared so that a run whose probes are never called fails the comparison below (0 is not
        // above 0) and cannot pass on the numbers of the road before.
        g_probed[0] = g_probed[1] = 0;
        std::uint64_t after = 0;
        std::string a, aNodes, b, bNodes;
        // Accepts a null document and fails on it. xmlGetProp() returns a copy that must be freed,
        // and an attribute that is not there becomes an empty string.
        auto read = [&](xmlDoc* result) {
            xmlNode* root = result != nullptr ? xmlDocGetRootElement(result) : nullptr;
            ASSERT_NE(root, nullptr);
            for (auto [name, value] : {std::pair{"a", &a}, std::pair{"a-nodes", &aNodes},
                                       std::pair{"b", &b}, std::pair{"b-nodes", &bNodes}}) {
                xmlChar* text = xmlGetProp(root, BAD_CAST name);
                *value = text != nullptr ? reinterpret_cast<char*>(text) : "";
                xmlFree(text);
            }
        };
        if (road == Road::transform) {
            xsl_result result = op->transform(sheet, input.get());
            // Measured while the result is still alive, so the check below also shows that keeping
            // a result does not keep the documents it was made from.
            after = shared_heap_used();
            read(result.get());
        } else {
            // On this road the caller owns the context and the result, and the documents are held
            // by the context. It must therefore be freed through the operator, after the last use
            // of what it holds.
            xsltTransformContext* context = op->prepareTransformContext(sheet, input.get());
            ASSERT_NE(context, nullptr);
            xmlDoc* result =
                xsltApplyStylesheetUser(sheet->get(), static_cast<KXAXML*>(input.get())->getDoc(),
                                        nullptr, nullptr, nullptr, context);
            read(result);
            xmlFreeDoc(result);
            // Equal to probe 1 means that neither the end of the run nor freeing the result
            // released anything from the store; only the next call does.
            EXPECT_EQ(shared_heap_used(), g_probed[1]) << "let go before the context was freed";
            op->freeTransformContext(context);
            after = shared_heap_used();
        }
        EXPECT_EQ(a, "v");
        EXPECT_EQ(b, "w");
        // Both files are filled up to the same length and their root names are one letter each, so
        // they contain the same number of e elements. The check against "0" rules out two empty
        // counts.
        EXPECT_EQ(aNodes, bNodes);
        EXPECT_NE(aNodes, "0");
        // The second read added the second version to the first (probes 0
        // and 1); once the run ended only the cache's hold on the second is
        // left, and the first version's memory went back.
        ASSERT_GT(g_probed[1], g_probed[0]) << "the first version was let go early";
        // The assertion above guarantees that this unsigned difference does not wrap. As an
        // example, if each version took 100 units on an empty store, the probes would be 100 and
        // 200 and the final use 100: 200 is above 100 + 50. Had the first version stayed, the
        // final use would be 200, and 200 is not above 250.
        const std::uint64_t second = g_probed[1] - g_probed[0];
        EXPECT_GT(g_probed[1], after + second / 2) << "the first version was not let go";
        EXPECT_EQ(verify_shared_heap(), "");
    }
}

// --- configuration and life cycle -------------------------------------------------------------

TEST_F(XsltOperatorTest, InitReadsDemoModeStylesheetsAndTimeouts) {
    MessagePtr config(makeMessage("", "", 0, ""));
    KXL::KXLIteratorPtr it(config->newIterator());
    it->deserializeToChild("<access><demo-mode/></access>");
    it->deserializeToChild(
        "<xsl><demo-filter>demo.xsl</demo-filter><login></login><layouter>l.xsl</layouter></xsl>");
    // default_pool gives the general values and the xslt section overrides them by name, so
    // read_timeout becomes 11 and not 7, while timeout_run keeps its 5.
    it->deserializeToChild(
        "<operators><default_pool><timeout_run>5</timeout_run><read_timeout>7</read_timeout>"
        "<sometimeout>9</sometimeout></default_pool>"
        "<xslt><read_timeout>11x</read_timeout><timeout_other>abc</timeout_other></xslt>"
        "</operators>");
    it.reset();
    op->setConfiguration(config.get());
    op->init();
    EXPECT_TRUE(op->isDemoMode());
    EXPECT_EQ(op->getXSLPaths().at("demo-filter"), "demo.xsl");
    EXPECT_EQ(op->getXSLPaths().count("login"), 0u) << "empty entries are skipped";
    EXPECT_EQ(op->getTimeouts().at("timeout_run"), 5);
    EXPECT_EQ(op->getTimeouts().at("read_timeout"), 11) << "the operator's own section wins";
    // Numbers are read from their leading digits: "11x" gives 11, and "abc", which has none, gives
    // 0 but still makes an entry.
    EXPECT_EQ(op->getTimeouts().at("timeout_other"), 0);
    // Ending in "timeout" is not enough for an element to be taken: the three accepted names set
    // the word apart with an underscore.
    EXPECT_EQ(op->getTimeouts().count("sometimeout"), 0u);
}

TEST_F(XsltOperatorTest, TheRequestStateEndsWithTheRequest) {
    ::unsetenv("TZ");
    // TZ was removed before the request starts, so "not set" is the state to return to, and the
    // zone set during the request has to be undone by endRequest().
    beginRequest(10);
    EXPECT_TRUE(op->isInRequest());
    EXPECT_EQ(op->getTimeoutLimit(), 10);
    ASSERT_NE(op->getSession(), nullptr);
    ::setenv("TZ", "Europe/Berlin", 1);  // as a restored session sets it
    endRequest();
    EXPECT_FALSE(op->isInRequest());
    EXPECT_EQ(op->getSession(), nullptr);
    EXPECT_EQ(std::getenv("TZ"), nullptr) << "the session's zone reached the next request";
    EXPECT_EQ(op->getRequestDocument(), nullptr);
}

TEST_F(XsltOperatorTest, TheAgentDownMarkOfARequestReachesTheAccess) {
    beginRequest();
    EXPECT_TRUE(op->getSyncAccess()->isConnected());
    endRequest();
    // Built by hand because beginRequest() always uses the plain type 2, and the mark is the extra
    // bit 0x400 in that argument. No reply iterator exists here, so preProcess() and later
    // postProcess() are both given null.
    request.reset(makeMessage("xslt", "webclient1", 2 | 0x400, "req-2"));
    command.reset(request->newIterator());
    op->preProcess(command.get(), nullptr);
    EXPECT_FALSE(op->getSyncAccess()->isConnected());
    endRequest();
    // An unmarked request afterwards finds the access connected again: the mark is set anew by
    // each request and does not stick.
    beginRequest();
    EXPECT_TRUE(op->getSyncAccess()->isConnected());
}

// --- small helpers -----------------------------------------------------------------------------

TEST(TicketID, IsThePartAfterTheLastDot) {
    // Text without a dot is returned whole, and empty text stays empty.
    EXPECT_EQ(get_ticket_id("abc"), "abc");
    EXPECT_EQ(get_ticket_id("S.1.abc"), "abc");
    EXPECT_EQ(get_ticket_id(""), "");
}

TEST(DumpXmlToLog, MasksSecretsAndKeepsTheText) {
    test_support::TempDir dir;
    // The log object is shared by the process, so the level found here is kept and put back at the
    // end of the test.
    int level = transformationLog.level(-1);
    transformationLog.clearFlags(vLog::kStderr | vLog::kPrefix);
    ASSERT_EQ(transformationLog.open(dir.path(), "transformation"), 0);
    transformationLog.level(4);
    // Holds the two kinds of masked text: a value recognised by the name in the element beside it,
    // and a ticket recognised by its own element name. The name LoginPass itself must remain
    // readable.
    const std::string xml =
        "<r><item><name>LoginPass</name><value>hunter2</value></item><ticket>T-1</ticket></r>";
    xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, 0);
    ASSERT_NE(doc, nullptr);
    dump_xml_to_log("XSLT processor input message", "s.xsl", doc);
    xmlFreeDoc(doc);
    // Read back through the log's own path, and before reset() gives up the file that was opened.
    std::string text = test_support::readFile(transformationLog.filePath());
    transformationLog.reset();
    transformationLog.level(level);
    EXPECT_NE(text.find("XSLT processor input message (stylesheet s.xsl): "), std::string::npos);
    EXPECT_NE(text.find("<name>LoginPass</name>"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("T-1"), std::string::npos) << text;
}

TEST(XsltInputValues, AnEmptyNameAddsNothingAndNoItemsAreFine) {
    MessagePtr m(makeMessage("xslt", "", 0, "x"));
    KXL::KXLIteratorPtr it(m->newIterator());
    it->seek("/data");
    it->deserializeToChild(
        "<process><param><name></name><value>eA==</value></param>"
        "<param><name>n</name><value>eA==</value></param></process>");
    it->seekChild("process");
    KXCPXSLTInputValues values;
    // The item with the empty name is skipped without an error, and reading goes on to the next
    // one, whose decoded value comes back quoted as an XPath literal, 'x'.
    EXPECT_EQ(read_xslt_input_values(*it, values), 0);
    EXPECT_EQ(values, (KXCPXSLTInputValues{"n", "'x'"}));
    // The iterator is passed by reference, so the function has to put it back on the command after
    // walking the param elements; callers go on using it from there.
    EXPECT_EQ(it->getName(), "process");
    it->seekParent();
    it->deserializeToChild("<compile/>");
    it->seekChild("compile");
    // Emptied first, or the pair from the command before could hide what this call adds. A command
    // without param elements is a success that adds nothing.
    values.clear();
    EXPECT_EQ(read_xslt_input_values(*it, values), 0);
    EXPECT_TRUE(values.empty());
}

}  // namespace
