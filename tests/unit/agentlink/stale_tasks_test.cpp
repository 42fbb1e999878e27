// The stale-task finisher against a scripted agent: the paging query it
// sends, the close records built from the answer, and when the work counts
// as done (the operator's pending flag is cleared only then).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentlink/KXCPStaleTasks.h"
#include "KXLCore/KXLBase64.h"
#include "support/agent_test_transport.h"

namespace {

using agenttest::FakeAccessSP;
using agenttest::FakeAgent;
using agenttest::one;
using agenttest::Replies;
using agenttest::Request;

// Runs the stale-task finisher against a scripted agent and checks what it sends and when its
// callback fires. A typical test registers the pager's answer, starts the finisher and delivers
// until nothing is left. A usable answer with open entries leads to a single close request to
// op_log, and success raises the counter done. The sent requests are then read back from the
// agent.
const char* const kCloseMessage = "The kxcp service was restarted.";

// A row of the paging answer: one Base64 value per text.
std::string row(const std::vector<std::string>& values) {
    // An empty list gives a row without an id, and two texts give two value elements, so tests can
    // build rows of uneven length.
    std::string out = "<row>";
    for (const std::string& value : values)
        out += "<value>" + KXL::Base64::encode(value) + "</value>";
    return out + "</row>";
}

class StaleTasksTest : public ::testing::Test {
protected:
    void SetUp() override {
        access = agenttest::makeAccess(agent);
        agent.onOK("op_log", "put_ops");
    }

    // The pager answers with this data content.
    void answer(const std::string& data) {
        // The text is captured by value because the handler runs during delivery, when the
        // caller's temporary string is already gone.
        agent.on("pager2", "query", [data](const Request& r) { return one(r.reply(data)); });
    }

    // Starts the finisher and lets the agent's answers in.
    void run() {
        ASSERT_EQ(start_stale_task_finisher(access, [this] { ++done; }), 0);
        // Repeats until a pass delivers nothing: the answer to the query makes the finisher send
        // the close, whose own answer may need a further pass.
        while (access->transport().deliver() > 0) {
        }
    }

    // The pointers are borrowed from the agent's request list. That list spans the whole test, so
    // requests of earlier runs are found too.
    std::vector<const KXL::KXLMessage*> requestsTo(const std::string& target) const {
        std::vector<const KXL::KXLMessage*> found;
        for (const agenttest::MessagePtr& request : agent.requests())
            if (request->getTarget() == target)
                found.push_back(request.get());
        return found;
    }

    // Declared before access, which is built on it, so that it is destroyed later.
    FakeAgent agent;
    FakeAccessSP access;
    int done = 0;
};

TEST_F(StaleTasksTest, QueryAsksThePagerOfTheMasterForOpenXsltEntries) {
    answer("<row_set/>");
    run();
    std::vector<const KXL::KXLMessage*> queries = requestsTo("pager2");
    ASSERT_EQ(queries.size(), 1u);
    const KXL::KXLMessage& query = *queries.front();
    EXPECT_EQ(agenttest::valueAt(query, "/dst/host"), "master");
    EXPECT_EQ(agenttest::valueAt(query, "/data/query/source"), "vOpLogs");
    EXPECT_EQ(agenttest::valueAt(query, "/data/query/column"), "id");
    EXPECT_EQ(agenttest::valueAt(query, "/data/query/filter/and/like/column"), "op");
    EXPECT_EQ(agenttest::valueAt(query, "/data/query/filter/and/like/value"), "xslt.%");
    // Both equal conditions sit under one or inside the and, so the filter reads: op like xslt.%
    // and (status = 1 or status = 2).
    EXPECT_EQ(agenttest::valuesAt(query, "/data/query/filter/and/or", "equal", "column"),
              (std::vector<std::string>{"status", "status"}));
    EXPECT_EQ(agenttest::valuesAt(query, "/data/query/filter/and/or", "equal", "value"),
              (std::vector<std::string>{"1", "2"}));
}

TEST_F(StaleTasksTest, OpenEntriesAreClosedInAnswerOrder) {
    // Four rows give three ids: the empty row yields none, and of op-1 and extra only the first
    // value counts. With op-3 in front, a finisher that sorted its ids would fail here.
    answer("<row_set>" + row({"op-3"}) + row({}) + row({"op-1", "extra"}) + row({"op-2"}) +
           "</row_set>");
    run();
    std::vector<const KXL::KXLMessage*> closes = requestsTo("op_log");
    ASSERT_EQ(closes.size(), 1u) << "one put_ops for all the entries";
    const std::string records = "/data/put_ops";
    EXPECT_EQ(agenttest::valuesAt(*closes[0], records, "request_progress", "id"),
              (std::vector<std::string>{"op-3", "op-1", "op-2"}))
        << "the row without values is skipped";
    const struct {
        const char* field;
        const char* value;
    } expected[] = {{"progress", "100"},
                    {"status", "4"},
                    {"code", "0"},
                    {"info/message", kCloseMessage},
                    {"info/flag", "1"}};
    for (const auto& e : expected)
        EXPECT_EQ(agenttest::valuesAt(*closes[0], records, "request_progress", e.field),
                  std::vector<std::string>(3, e.value))
            << e.field;
    EXPECT_EQ(done, 1);
}

TEST_F(StaleTasksTest, NothingOpenSendsNoCloseAndCountsAsDone) {
    const char* answers[] = {"<row_set/>", "<row_set><row/></row_set>"};
    for (const char* data : answers) {
        // The counter starts again for each answer, while the agent's requests pile up over both
        // rounds.
        done = 0;
        answer(data);
        run();
        EXPECT_TRUE(requestsTo("op_log").empty()) << data;
        EXPECT_EQ(done, 1) << data;
    }
}

// Every way the work can fail leaves it undone (the operator tries again
// at its next connection) and closes nothing.
TEST_F(StaleTasksTest, FailuresLeaveTheWorkUndone) {
    const struct {
        const char* name;
        const char* data;  // the pager's answer; null: an error answer
        bool refuseClose;
    } cases[] = {
        {"answer without row_set", "<ok/>", false},
        {"value that is not Base64", "<row_set><row><value>@@@</value></row></row_set>", false},
        {"query refused", nullptr, false},
        {"close cannot be sent", "<row_set><row><value>b3AtMQ==</value></row></row_set>", true},
    };
    for (const auto& c : cases) {
        SetUp();
        done = 0;
        if (c.data != nullptr)
            answer(c.data);
        else
            agent.onError("pager2", "query", 500, "no pager today");
        ASSERT_EQ(start_stale_task_finisher(access, [this] { ++done; }), 0) << c.name;
        // Set between start and delivery, which run() leaves no room for: the query has gone out
        // by then, so the refusal hits the close that the pager's answer sets off.
        access->transport().refuse = c.refuseClose;
        while (access->transport().deliver() > 0) {
        }
        EXPECT_EQ(done, 0) << c.name;
        EXPECT_TRUE(requestsTo("op_log").empty()) << c.name;
    }
}

TEST_F(StaleTasksTest, QueryThatCannotBeSentLeavesTheWorkUndone) {
    answer("<row_set/>");
    access->asyncAvailable = false;
    // The start returns 0 even though the query cannot be sent; the failure shows only in the
    // callback that does not come.
    ASSERT_EQ(start_stale_task_finisher(access, [this] { ++done; }), 0);
    EXPECT_TRUE(agent.requests().empty());
    EXPECT_EQ(done, 0);
}

TEST_F(StaleTasksTest, WithoutAgentNothingIsSentAndNothingIsDone) {
    ASSERT_EQ(start_stale_task_finisher(KXL::KXLAccessProviderSP(), [this] { ++done; }), 0);
    ASSERT_EQ(finish_stale_tasks(KXL::KXLAccesserOnceSP(), [this] { ++done; }), 0);
    EXPECT_EQ(done, 0);
}

TEST_F(StaleTasksTest, AFinisherThatFailedCanRunAgain) {
    agent.onError("pager2", "query", 500, "not yet");
    run();
    EXPECT_EQ(done, 0);
    // Takes the place of the error answer, so the second run gets a row. Both runs together make
    // two queries but one close, since the first run never got that far.
    answer("<row_set>" + row({"op-1"}) + "</row_set>");
    run();
    EXPECT_EQ(done, 1);
    ASSERT_EQ(requestsTo("op_log").size(), 1u);
    EXPECT_EQ(requestsTo("pager2").size(), 2u);
}

}  // namespace
