// The event watcher: its configuration (with the period and limit that
// take the defaults below 1), notifications turned into records by the
// configured stylesheets, the overflow refresh line, and the commands as far
// as they answer without the agent.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KXAXML/KXAXML.h"
#include "watcher/KXCPWatcher.h"
#include "KXLCache/KXLSharedCache.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "xslext/XSLRegister.h"
#include "support/test_support.h"
#include "KXLCore/vLog.h"

namespace {

// Each notification yields three numbered lines that begin with its category, such as
// "env_status,1" to "env_status,3". The tests read the number of records, their order and the
// category from them.
const char* const kLines =
    R"X(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="/">
    <lines>
      <result><xsl:value-of select="//category"/>,1</result>
      <result><xsl:value-of select="//category"/>,2</result>
      <result><xsl:value-of select="//category"/>,3</result>
    </lines>
  </xsl:template>
</xsl:stylesheet>)X";

// The first line carries the progress value and the second is constant, so a progress of 40 gives
// "p,40" and "q". Two lines instead of three also make it easy to tell this stylesheet from the
// one above.
const char* const kProgress =
    R"X(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="/">
    <lines><result>p,<xsl:value-of select="//progress"/></result><result>q</result></lines>
  </xsl:template>
</xsl:stylesheet>)X";

// The transformation itself succeeds, but the child is named line and not result, so no record can
// come from it.
const char* const kNoResult =
    R"X(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="/"><lines><line>x</line></lines></xsl:template>
</xsl:stylesheet>)X";

// By the XSLT standard, a message with terminate="yes" ends the transformation, which makes this a
// failure at run time and not while the stylesheet is compiled.
const char* const kTerminates =
    R"X(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="/"><xsl:message terminate="yes">stop</xsl:message></xsl:template>
</xsl:stylesheet>)X";

// The watcher's stylesheets run without a request, a session or a client
// context: functions that need none work; one that needs the operator
// reports, the transformation fails and the notification is dropped, and
// the watcher goes on.
const char* const kPlainExtension =
    R"X(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:qy="http://qorhb.net/xsl/cp">
  <xsl:template match="/">
    <lines><result>u,<xsl:value-of select="qy:super-user()"/></result></lines>
  </xsl:template>
</xsl:stylesheet>)X";

const char* const kOperatorExtension =
    R"X(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:qy="http://qorhb.net/xsl/cp">
  <xsl:template match="/">
    <lines><result>a<xsl:value-of select="count(qy:getreq())"/></result></lines>
  </xsl:template>
</xsl:stylesheet>)X";

// The text goes in below <config>, so an empty string gives a configuration without any watcher
// section. The caller owns the message and keeps it alive while the watcher reads from it.
std::unique_ptr<KXAXML> configuration(const std::string& watcher) {
    std::unique_ptr<KXAXML> message(new KXAXML);
    EXPECT_EQ(message->fromText("<config>" + watcher + "</config>"), 0);
    return message;
}

class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The static makes the registration run once per process, while its result is still
        // checked before each test.
        static const int registered = xslRegisterExtensions();
        ASSERT_EQ(registered, 0);
        write("events.xsl", kLines);
        write("progress.xsl", kProgress);
        write("none.xsl", kNoResult);
        write("stop.xsl", kTerminates);
        write("ext.xsl", kPlainExtension);
        write("ext-op.xsl", kOperatorExtension);
        // Environment 20, of type ct with parent 10, is the only one the cache knows. Tests use 20
        // for a known environment and 21 or 99 for unknown ones.
        ASSERT_EQ(KXL::initEnvCache(dir.path() + "/env.cache", true), 0);
        KXL::KXLEnv ct(KXL::KXLEID(0, 20), KXL::KXLEnvConfig());
        ct.setParentEID(KXL::KXLEID(0, 10));
        ct.setType(KXL::KXLEnvType("ct"));
        ASSERT_EQ(KXL::envCache()->insert(ct), 0);
        watcher = new KXCPWatcher;
        watcher->setStylesheetDirectory(dir.path());
        // The clock stands still at 1000, so no cursor ages during a test.
        watcher->queue().setClock([] { return time_t(1000); });
    }
    void TearDown() override { KXL::finiEnvCache(); }

    // The temporary stream closes at the end of the statement, so the file is complete before the
    // watcher can read it. An existing file of that name is overwritten.
    void write(const std::string& name, const char* text) {
        std::ofstream(dir.path() + "/" + name) << text;
    }
    // The events stylesheet varies by test, the one for progress is fixed, and the text in more
    // goes after the transformers section, where period and queue_limit are read.
    void configure(const std::string& events, const std::string& more = "") {
        auto message = configuration("<watcher><transformers><events>" + events +
                                     "</events><request_progress>progress.xsl</request_progress>"
                                     "</transformers>" +
                                     more + "</watcher>");
        ASSERT_TRUE(watcher->readConfiguration(message.get()));
        // The limit just read is passed on to the queue, which is what refuses records; a
        // queue_limit of 5 in more thus governs the pushes of the test.
        watcher->queue().setQueueLimit(watcher->queueLimit());
    }
    // Reading under a key the queue does not know opens a cursor at its end. Without a cursor
    // handleEvent queues nothing, so tests that look into the queue call this first.
    void openCursor() {
        std::vector<KXCPWatcherEventSP> none;
        watcher->queue().fetchNew("s1", none);
    }
    // No category is set here. The "env_status" seen in the records comes with the status data.
    static KXL::KXLEvent statusEvent(const KXL::KXLEID& eid) {
        boost::shared_ptr<KXL::KXLEnvStatusEvent> data(new KXL::KXLEnvStatusEvent(
            eid, KXL::KXLEID(0, 10), KXL::KXLEnvStatus(3, 0), KXL::KXLEnvStatus(6, 0)));
        KXL::KXLEvent event("agent");
        event.setData(data);
        return event;
    }

    test_support::TempDir dir{"watcher-test"};
    boost::intrusive_ptr<KXCPWatcher> watcher;
};

TEST_F(WatcherTest, PeriodAndLimitBelowOneTakeTheDefaults) {
    struct Case {
        const char* more;
        int period, limit;
    } cases[] = {
        {"", 60, 600},
        {"<period>30</period><queue_limit>50</queue_limit>", 30, 50},
        {"<period>0</period><queue_limit>0</queue_limit>", 60, 600},
        {"<period>-5</period><queue_limit>-1</queue_limit>", 60, 600},
        {"<period>abc</period>", 60, 600},
    };
    for (const Case& c : cases) {
        // The same watcher is configured again for each case. The third row therefore also shows
        // that 0 brings back 60 and 600 instead of leaving the 30 and 50 of the row before.
        configure("events.xsl", c.more);
        EXPECT_EQ(watcher->period(), c.period) << c.more;
        EXPECT_EQ(watcher->queueLimit(), c.limit) << c.more;
    }
}

TEST_F(WatcherTest, MissingSectionsAreRefused) {
    // Each text goes one level deeper before something is missing: no watcher section, no
    // transformers, then transformers without any stylesheet. A null message is refused as well.
    for (const char* text : {"", "<watcher/>", "<watcher><transformers/></watcher>"}) {
        auto message = configuration(text);
        EXPECT_FALSE(watcher->readConfiguration(message.get())) << text;
    }
    EXPECT_FALSE(watcher->readConfiguration(nullptr));
}

TEST_F(WatcherTest, EnvironmentEventGivesOneRecordPerLineAboutTheEnvironment) {
    configure("events.xsl");
    // convertEvent returns the records without queueing them, so no cursor is needed here.
    auto records = watcher->convertEvent(statusEvent(KXL::KXLEID(0, 20)));
    ASSERT_EQ(records.size(), 3u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Kind 1 marks a record about an environment; records without one have kind 0.
        EXPECT_EQ(records[i]->kind, 1);
        EXPECT_EQ(records[i]->eid, KXL::KXLEID(0, 20));
        EXPECT_EQ(records[i]->parent, KXL::KXLEID(0, 10));
        EXPECT_EQ(std::string(records[i]->type.c_str()), "ct");
        EXPECT_EQ(records[i]->data, "env_status," + std::to_string(i + 1));
    }
    // An environment the cache does not know: built from its ID alone.
    auto unknown = watcher->convertEvent(statusEvent(KXL::KXLEID(0, 99)));
    ASSERT_EQ(unknown.size(), 3u);
    EXPECT_EQ(unknown[0]->eid, KXL::KXLEID(0, 99));
    // The event names 10 as the parent of 99 too, yet the record has none: parent and type are
    // taken from the cache entry and not from the event.
    EXPECT_FALSE(unknown[0]->parent.isValid());
    EXPECT_TRUE(watcher->convertEvent(statusEvent(KXL::KXLEID::EID_INVALID)).empty());
}

TEST_F(WatcherTest, OtherCategoriesGiveGenericRecords) {
    configure("events.xsl");
    KXL::KXLEvent event("agent");
    // Only a category is set and no data, so there is no environment to tie the records to. They
    // come out with kind 0 and an invalid ID, and answer the global scope as their object.
    event.setCategory("backup_done");
    auto records = watcher->convertEvent(event);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]->kind, 0);
    EXPECT_FALSE(records[0]->eid.isValid());
    EXPECT_EQ(records[0]->accessTypeId(), 54);
    EXPECT_EQ(records[0]->objectGuid(), watcher_global_scope_id());
    EXPECT_EQ(records[0]->data, "backup_done,1");
}

TEST_F(WatcherTest, NothingIsQueuedWhileNoSessionReads) {
    configure("events.xsl");
    watcher->handleEvent(statusEvent(KXL::KXLEID(0, 20)));
    // The first event is gone for good: a cursor opened later does not bring it back, and the
    // three records counted next all belong to the second event.
    EXPECT_EQ(watcher->queue().size(), 0u);
    openCursor();
    watcher->handleEvent(statusEvent(KXL::KXLEID(0, 20)));
    EXPECT_EQ(watcher->queue().size(), 3u);
}

TEST_F(WatcherTest, ProgressForTwoEnvironmentsGivesARecordPerLineAndEnvironment) {
    configure("events.xsl");
    openCursor();
    KXL::KXLRequestProgressData progress("backup");
    progress.progress = 40;
    // The IDs go in as 21, 20 and are expected as 20, 21, so the order comes from the container
    // and not from the insertion.
    progress.environments.insert(KXL::KXLEID(0, 21));
    progress.environments.insert(KXL::KXLEID(0, 20));
    watcher->handleProgress(progress);
    const auto& queued = watcher->queue().objects();
    // Two lines for two environments make four records, line by line and within a line by
    // environment: "p,40" for 20 and 21, then "q" for 20 and 21. Environment 21 gets its records
    // although the cache does not know it.
    ASSERT_EQ(queued.size(), 4u);
    const char* lines[] = {"p,40", "p,40", "q", "q"};
    const KXL::KXLEID eids[] = {KXL::KXLEID(0, 20), KXL::KXLEID(0, 21), KXL::KXLEID(0, 20),
                                KXL::KXLEID(0, 21)};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(queued[i]->data, lines[i]) << i;
        EXPECT_EQ(queued[i]->eid, eids[i]) << i;
    }
    KXL::KXLRequestProgressData generic("plain");
    // Progress without environments gives one generic record per line. The name queued is a
    // reference to the queue's own list, so the two new records appear in it as entries 4 and 5.
    watcher->handleProgress(generic);
    ASSERT_EQ(queued.size(), 6u);
    EXPECT_EQ(queued[4]->kind, 0);
}

TEST_F(WatcherTest, OverflowLeavesOnlyTheRefreshLine) {
    configure("events.xsl", "<queue_limit>5</queue_limit>");
    // The cursor has to exist before the first event, or both events would be skipped and the
    // queue would never reach its limit.
    openCursor();
    watcher->handleEvent(statusEvent(KXL::KXLEID(0, 20)));
    EXPECT_EQ(watcher->queue().size(), 3u);
    watcher->handleEvent(statusEvent(KXL::KXLEID(0, 20)));
    // 3 + 2 fill the queue; the 6th overflows: reset, refresh line; the
    // overflowing record is lost.
    ASSERT_EQ(watcher->queue().size(), 1u);
    // The stylesheet yields only lines of the form "env_status,1", so this one is the watcher's
    // own. It names no environment and therefore has kind 0.
    EXPECT_EQ(watcher->queue().objects()[0]->data, "0,refresh,generic,refresh,,0,0,");
    EXPECT_EQ(watcher->queue().objects()[0]->kind, 0);
}

TEST_F(WatcherTest, StylesheetsThatYieldNoLinesDropTheNotification) {
    struct Case {
        const char* what;
        const char* file;
        std::size_t lines;
    } cases[] = {
        {"no result children", "none.xsl", 0},
        {"the stylesheet terminates", "stop.xsl", 0},
        {"no stylesheet named", "", 0},
        {"a file that is not there", "missing.xsl", 0},
        {"an extension call that needs no request", "ext.xsl", 1},
        {"an extension call that needs the operator", "ext-op.xsl", 0},
        {"and the next notification goes on", "events.xsl", 3},
    };
    for (const Case& c : cases) {
        // A new watcher for each case keeps one stylesheet from serving the next. The last row
        // then shows that the failures before it left nothing behind in the process that would
        // stop a later transformation.
        watcher = new KXCPWatcher;
        watcher->setStylesheetDirectory(dir.path());
        // The configuration is accepted even with an empty or unknown file name, as configure
        // asserts; what is wrong with the file shows only when a notification is converted.
        configure(c.file);
        EXPECT_EQ(watcher->convertEvent(statusEvent(KXL::KXLEID(0, 20))).size(), c.lines) << c.what;
    }
}

TEST_F(WatcherTest, CompiledStylesheetIsKeptUntilItsFileChanges) {
    configure("events.xsl");
    auto first = watcher->convertEvent(statusEvent(KXL::KXLEID(0, 20)));
    ASSERT_EQ(first.size(), 3u);
    // Another stylesheet under the same name (a new file, as an editor or a
    // deployment writes it) is the one used from the next notification on.
    const std::string path = dir.path() + "/events.xsl";
    write("events.xsl.new", kProgress);
    // The rename swaps in a finished file in one step, so the path never names a half-written
    // stylesheet. Two records instead of three then prove that the compiled copy was not used
    // again.
    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
    auto second = watcher->convertEvent(statusEvent(KXL::KXLEID(0, 20)));
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[1]->data, "q");
    // Gone: the notification is dropped, and a file put back is read again.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // The compiled copy must not outlive its file: with the path gone, the event gives no records
    // at all.
    EXPECT_TRUE(watcher->convertEvent(statusEvent(KXL::KXLEID(0, 20))).empty());
    write("events.xsl", kLines);
    EXPECT_EQ(watcher->convertEvent(statusEvent(KXL::KXLEID(0, 20))).size(), 3u);
}

// Every trace of the watcher is one record that begins with the full
// signature of the function that writes it and ": ".
TEST_F(WatcherTest, TracesBeginWithTheFunctionSignature) {
    test_support::TempDir logs{"watcher-log"};
    // The log is shared by the whole process, so its flags and level are noted here and put back
    // once the traces are written.
    const int flags = mainLog.flags();
    const int threshold = mainLog.level(-1);
    mainLog.clearFlags(vLog::kStderr | vLog::kPrefix);
    mainLog.level(7);
    ASSERT_EQ(mainLog.open(logs.path(), "zaded"), 0);
    // This stylesheet yields no result, and the calls below are ordered to reach each expected
    // trace. The first event finds no cursor; the second is logged as data, then as an invalid
    // result, then with its count for the queue; the timer call cleans up.
    configure("none.xsl");
    watcher->handleEvent(statusEvent(KXL::KXLEID(0, 20)));  // no cursor
    openCursor();
    watcher->handleEvent(statusEvent(KXL::KXLEID(0, 20)));
    watcher->timeoutEvent(0, 0);
    mainLog.reset();
    // Clearing all flags first makes sure that only the saved ones are set afterwards.
    mainLog.clearFlags(~0).setFlags(flags);
    mainLog.level(threshold);

    std::vector<std::string> lines;
    std::ifstream in(logs.path() + "/zaded.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const struct {
        const char* function;
        const char* text;
    } traces[] = {
        {"KXCPWatcher::handleEvent(", ": no cursors found, skip event."},
        {"KXCPWatcher::eventRawData(", "event data:"},
        {"KXCPWatcher::eventRawData(", "invalid result from event transformation"},
        {"KXCPWatcher::handleEvent(", "events for events subscription into queue."},
        {"KXCPWatcher::timeoutEvent(", "cleanup event queue."},
    };
    for (const auto& trace : traces) {
        bool found = false;
        for (const std::string& line : lines) {
            // Lines are picked by their text, and each line that has it is checked, not just the
            // first. A text that no line contains leaves found false and fails below.
            const std::size_t at = line.find(trace.text);
            if (at == std::string::npos)
                continue;
            found = true;
            const std::size_t name = line.find(trace.function);
            ASSERT_TRUE(name != std::string::npos && name < at) << line;
            // The signature ends with its parameter list (and, for a
            // template, the arguments), then ": ".
            const std::size_t end = line.find_first_of(")]", name);
            // The search for ": " passes over the "::" of the class name, as no space follows
            // there. The character right before the colon found must be a closing bracket, as in
            // "timeoutEvent(...): cleanup event queue."
            const std::size_t colon = line.find(": ", name);
            EXPECT_TRUE(end != std::string::npos && colon != std::string::npos &&
                        line.find_last_of(")]", colon) == colon - 1)
                << line;
        }
        EXPECT_TRUE(found) << trace.text;
    }
}

// --- commands ---------------------------------------------------------------------------

struct Command {
    explicit Command(const std::string& text) {
        EXPECT_EQ(request.fromText("<packet><data>" + text + "</data></packet>"), 0);
        EXPECT_EQ(reply.fromText("<packet><data/></packet>"), 0);
        // The input iterator goes to /data and then to its first child, the command element
        // itself; the output iterator stays on /data of the reply, where the answer is added.
        in.reset(request.newIterator());
        in->seek("/data");
        in->seekChild();
        out.reset(reply.newIterator());
        out->seek("/data");
    }
    std::string answer() { return reply.toText(); }

    // Members are destroyed in reverse order, so the iterators below go before the messages they
    // point into. Keep the messages declared first.
    KXAXML request;
    KXAXML reply;
    KXL::KXLIteratorPtr in;
    KXL::KXLIteratorPtr out;
};

TEST_F(WatcherTest, CommandsRefuseAMissingOrEmptySession) {
    for (const char* text :
         {"<get/>", "<get><session/></get>", "<drop/>", "<drop><session></session></drop>"}) {
        Command c(text);
        if (std::string(text).find("get") != std::string::npos)
            watcher->getEvents(c.in.get(), c.out.get());
        else
            watcher->dropCursor(c.in.get(), c.out.get());
        EXPECT_NE(c.answer().find("<code>400</code>"), std::string::npos) << text;
        EXPECT_NE(c.answer().find("session not specified or empty"), std::string::npos) << text;
    }
    // A refused get must not open a cursor either, or the queue would start to collect records for
    // a session that does not exist.
    EXPECT_FALSE(watcher->queue().hasCursors());
}

TEST_F(WatcherTest, GetWithNothingNewAnswersAtOnce) {
    // The cursor has to be there beforehand: a session without one is verified with the agent
    // first, which cannot be done here.
    openCursor();
    Command c("<get><session>s1</session></get>");
    watcher->getEvents(c.in.get(), c.out.get());
    EXPECT_EQ(c.answer().find("error"), std::string::npos) << c.answer();
    EXPECT_TRUE(watcher->queue().hasCursor("s1"));
}

TEST_F(WatcherTest, SessionThatCannotBeVerifiedKeepsNoCursor) {
    // No agent access: the verification cannot be sent.
    Command c("<get><session>s2</session></get>");
    watcher->getEvents(c.in.get(), c.out.get());
    EXPECT_FALSE(watcher->queue().hasCursor("s2"));
}

TEST_F(WatcherTest, DropRemovesTheCursorAndAnswersOk) {
    openCursor();
    // A session without a cursor gets the same answer as one that has it, so a drop can be
    // repeated without an error.
    for (const char* session : {"s1", "nobody"}) {
        Command c(std::string("<drop><session>") + session + "</session></drop>");
        watcher->dropCursor(c.in.get(), c.out.get());
        EXPECT_NE(c.answer().find("<ok"), std::string::npos) << session;
    }
    EXPECT_FALSE(watcher->queue().hasCursor("s1"));
}

TEST_F(WatcherTest, RecordWriterPutsTheFieldsInOrder) {
    KXCPWatcherEvent record;
    record.id = 2;
    record.eid = KXL::KXLEID(0, 20);
    record.type = KXL::KXLEnvType("ct");
    record.data = "1,ct,state";
    KXAXML message;
    ASSERT_EQ(message.fromText("<packet><event/></packet>"), 0);
    KXL::KXLIteratorPtr it(message.newIterator());
    ASSERT_EQ(it->seek("/event"), 0);
    ASSERT_EQ(KXCPWatcherEvent::Writer()(*it, record), 0);
    const std::string text = message.toText();
    const auto id = text.find("<id>2</id>");
    const auto eid = text.find("<eid>");
    const auto parent = text.find("<parent>");
    const auto type = text.find("<type>ct</type>");
    const auto data = text.find("<data>1,ct,state</data>");
    ASSERT_NE(data, std::string::npos) << text;
    // The parent was never set, but its element is still expected in its place. The check of data
    // also covers the others: npos is the largest value, so an element not found breaks the chain
    // of comparisons.
    EXPECT_TRUE(id < eid && eid < parent && parent < type && type < data) << text;
}

}  // namespace
