// The table of known settings: every configuration path the sources read
// is known to it, the log-on method types are the registered ones, and
// what a reload does with each changed setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "KXAXML/KXAXML.h"
#include "application/KXCPConfigurationCheck.h"
#include "application/KXCPConfigurationReload.h"
#include "web/AuthMethod.h"
#include "web/AuthMethodIDs.h"

namespace {

// Scans the source tree for the configuration paths it reads and holds them against the table of
// known settings, then checks what a reload plans for a changed setting. The scan gives two
// results, setting paths and directory names, each checked by its own lookup. The reload tests
// start from one shared text, kRunning: they replace one piece of it, parse the result and compare
// the plan with the expected one. The last tests fill a ReloadPlan by hand, so that listing,
// failing and describing are checked apart from the comparison of two documents.
std::string source_dir() {
    // The sources are looked up two levels above the test data directory, so the source tree must
    // be present where the test runs, not just the built binary.
    return std::string(QORHB_TEST_DATA_DIR) + "/../../src";
}

// The configuration paths the sources read: absolute seeks, sections
// sought from the root, the extension functions' settings and the named
// directories. Each found path maps to a file that reads it.
std::map<std::string, std::string> paths_read_by_sources(std::set<std::string>& directories) {
    // Group 1 of each pattern is the path without its leading slash, the form the table uses. The
    // first asks for no closing quote, so a path completed at run time gives its fixed front part.
    // The second allows up to 80 characters between the two calls, line breaks included, but no
    // closing brace, which keeps both calls in one block. The raw strings need the delimiter re
    // because the patterns themselves contain a parenthesis followed by a quote.
    const std::regex readers[] = {
        std::regex(R"re(\bseek(?:Presence)?\("/([A-Za-z0-9_/-]+))re"),
        std::regex(R"re(seekRoot\(\)[^}]{0,80}?seekChild\("([A-Za-z0-9_-]+)"\))re"),
        std::regex(R"re(\bxslext_(?:settings|number)\("([A-Za-z0-9_/-]+)")re"),
    };
    // The character before the name must not belong to an identifier, so path("etc") and
    // configured_path("etc") match while xpath("etc") does not. The argument has to be one
    // complete literal; a name built at run time is not seen.
    const std::regex named(R"re([^A-Za-z0-9_](?:configured_)?path\("([A-Za-z0-9_-]+)"\))re");
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source_dir())) {
        const std::string ext = entry.path().extension().string();
        // Headers are scanned as well, since inline functions and templates can read settings too.
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h"))
            continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        // The file is held as one string because a match may span several lines. It must also stay
        // alive while the regex iterators below run, as they point into it.
        const std::string source = text.str();
        for (const std::regex& reader : readers)
            for (std::sregex_iterator it(source.begin(), source.end(), reader), end; it != end;
                 ++it) {
                std::string path = (*it)[1];
                while (!path.empty() && path.back() == '/') path.pop_back();
                // The first file found for a path is kept. The directory walk has no fixed order,
                // so the file named in a failure is one reader of the path, not necessarily the
                // same one on each machine.
                found.emplace(path, entry.path().filename().string());
            }
        // Directory names are collected apart from the paths because they are looked up with
        // is_named_directory, without the "paths/" in front.
        for (std::sregex_iterator it(source.begin(), source.end(), named), end; it != end; ++it)
            directories.insert((*it)[1]);
    }
    return found;
}

// The roots of the messages the daemon reads (requests, replies, notices):
// no section of the configuration file has these names.
const std::set<std::string> kMessageRoots = {"data", "dst", "cookie"};

// A setting newly read in the sources but not entered in the table fails here, with the path and a
// file that reads it. The opposite case, a table entry that nothing reads, is not checked.
TEST(ConfigurationCheck, KnowsEverySectionAndSettingTheSourcesRead) {
    std::set<std::string> directories;
    const auto found = paths_read_by_sources(directories);
    // The scan must see the readers it is meant for.
    ASSERT_TRUE(found.count("i18n/locale")) << "the scan no longer finds the readers";
    // These stop the test instead of letting it go on: with an empty scan the loops below would
    // pass without having checked anything.
    ASSERT_TRUE(found.count("limits"));
    ASSERT_TRUE(directories.count("local-data"));
    for (const auto& [path, file] : found) {
        // The first part of the path decides: "data/a/b" is cut at index 4 to "data". A path
        // without a slash gives npos, and substr then returns it whole, so "cookie" is compared as
        // it stands.
        if (kMessageRoots.count(path.substr(0, path.find('/'))))
            continue;
        EXPECT_TRUE(is_known_setting(path))
            << file << " reads /" << path << ", which the configuration check does not know";
    }
    for (const std::string& name : directories)
        EXPECT_TRUE(is_named_directory(name))
            << "paths/" << name << " is read but not known to the configuration check";
}

// A section is known as well as the settings in it, and spelling must match exactly: max_instances
// is known, max_instance is not. Below xsl even a made-up name is accepted.
TEST(ConfigurationCheck, KnownPaths) {
    const std::pair<const char*, bool> cases[] = {
        {"i18n", true},
        {"i18n/locale", true},
        {"operators/webcp/max_instances", true},
        {"operators/xslt/request_timeout", true},
        {"operators/webcp/max_instance", false},
        {"xsl/anything", true},
        {"defines/siteurl", true},
        {"access/auth/user", true},
        {"loging", false},
        {"director/listner", false},
    };
    for (const auto& [path, known] : cases) EXPECT_EQ(is_known_setting(path), known) << path;
}

// Checked in both directions: each name in the table must be registered, and each id listed below
// must have its name in the table. The id list is written by hand, so a new method is covered in
// the second direction once its id is added.
TEST(ConfigurationCheck, AuthTypesAreTheRegisteredMethods) {
    for (const std::string& type : known_auth_types())
        EXPECT_TRUE(AuthMethodRegistry::instance().findByName(type)) << type;
    for (int id : {kMethodNone, kMethodTuvikAdmin, kMethodClusterUser, kMethodRestorePassword,
                   kMethodRestoreAuthMPassword, kMethodRegistration, kMethodVEUser, kMethodVMUser,
                   kMethodSso}) {
        const std::string name = AuthMethodRegistry::instance().authTypeName(id);
        // Bound once so that begin and end below belong to the same container.
        const auto& types = known_auth_types();
        EXPECT_NE(std::find(types.begin(), types.end(), name), types.end()) << id << " " << name;
    }
}

// --- reload ----------------------------------------------------------------------------------

const char* const kRunning =
    "<qorhb><director><service-name>q</service-name><listener><socket>/r/a.sock</socket>"
    "</listener><input-timeout>30</input-timeout></director>"
    "<limits><request-items>10000</request-items></limits>"
    "<cache><level>1</level></cache><profile><time>false</time></profile>"
    "<paths><xsl>/x</xsl><ipc>/i</ipc></paths>"
    "<logging><level>3</level><agent_level>0</agent_level><path>/l</path></logging>"
    "<connection><local><socket>/r/k.sock</socket></local></connection>"
    "<operators><webcp><max_instances>4</max_instances></webcp></operators>"
    "<access><auth><type>clusteruser</type></auth></access>"
    "<watcher><period>10</period></watcher></qorhb>";

// How a changed setting takes effect: applied at once in the daemon's
// process, by moving the listener, by renewing the pooled workers (the log
// directory moving first), at the next start, or not at all.
enum class Way { now, listener, logs, workers, next_start, none };

// One changed setting each: how it takes effect.
TEST(ConfigurationReload, EachChangedSettingIsAppliedOrNamed) {
    // The text from is looked up in kRunning and replaced by to; path is the one setting the plan
    // must then list. For Way::none the path stays empty and is not compared.
    struct Case {
        const char* from;
        const char* to;
        const char* path;
        Way way;
    };
    // The first occurrence of from is replaced, so each one carries enough text to hit the
    // intended element: level stands in both cache and logging. A closing tag as from inserts
    // something before or after it, and an empty to removes a section. Repeated elements are
    // numbered from 1 with the first left unnumbered, hence access/auth[2]/type for a second auth.
    const Case cases[] = {
        // held by every worker from its fork: renewed, as the rest
        {"<level>3</level>", "<level>5</level>", "logging/level", Way::workers},
        // the framework's level: one value every process shares
        {"<agent_level>0<", "<agent_level>2<", "logging/agent_level", Way::now},
        {"<time>false<", "<time>true<", "profile/time", Way::workers},
        {"<path>/l<", "<path>/l2<", "logging/path", Way::logs},
        {"<socket>/r/a.sock<", "<socket>/r/b.sock<", "director/listener/socket", Way::listener},
        {"<input-timeout>30<", "<input-timeout>5<", "director/input-timeout", Way::now},
        {"<request-items>10000<", "<request-items>100<", "limits/request-items", Way::workers},
        {"<type>clusteruser<", "<type>veuser<", "access/auth/type", Way::workers},
        {"<max_instances>4<", "<max_instances>8<", "operators/webcp/max_instances", Way::workers},
        {"<xsl>/x<", "<xsl>/y<", "paths/xsl", Way::workers},
        {"<level>1</level></cache>", "<level>2</level></cache>", "cache/level", Way::workers},
        {"<service-name>q<", "<service-name>r<", "director/service-name", Way::next_start},
        {"<socket>/r/k.sock<", "<socket>/r/k2.sock<", "connection/local/socket", Way::next_start},
        {"<ipc>/i<", "<ipc>/j<", "paths/ipc", Way::next_start},
        {"<period>10<", "<period>20<", "watcher/period", Way::next_start},
        {"</limits>", "<data-part-bytes>9</data-part-bytes></limits>", "limits/data-part-bytes",
         Way::workers},
        {"<limits><request-items>10000</request-items></limits>", "", "limits/request-items",
         Way::workers},
        {"</qorhb>", "<i18n><locale>de_DE</locale></i18n></qorhb>", "i18n/locale", Way::workers},
        {"</auth>", "</auth><auth><type>veuser</type></auth>", "access/auth[2]/type", Way::workers},
        {"</paths>", "<loacl-data>/d</loacl-data></paths>", "paths/loacl-data", Way::workers},
        // elements no reader takes: nothing is applied, nothing named
        {"</qorhb>", "<loging/></qorhb>", "", Way::none},
        {"</logging>", "<lvel>7</lvel></logging>", "", Way::none},
        {"</webcp>", "<max_instance>8</max_instance></webcp>", "", Way::none},
        {"</director>", "<listner>/x</listner></director>", "", Way::none},
    };
    KXAXML running;
    ASSERT_EQ(running.parse(kRunning), 0);
    const std::vector<std::string> none;
    for (const Case& c : cases) {
        // Each case edits a new copy, so changes do not add up and the plan can hold one path at
        // most.
        std::string text = kRunning;
        const std::size_t at = text.find(c.from);
        // If kRunning is edited and no longer contains the text, the test stops here with that
        // text; replace at npos would throw instead.
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, std::string(c.from).size(), c.to);
        KXAXML fresh;
        ASSERT_EQ(fresh.parse(text.c_str()), 0) << text;
        // The last argument decides about cache/level: with true its change renews the workers,
        // with false it waits for the next start, as a later test shows.
        const ReloadPlan plan = plan_reload(&running, fresh, true);
        const std::vector<std::string> one = {c.path};
        if (c.way == Way::none) {
            EXPECT_FALSE(plan.changed()) << c.to;
            continue;
        }
        // A moved listener is listed as applied and a moved log directory as renewed; the two
        // flags checked below come on top of the lists. For logging/path that means renew holds
        // the path, logs is true and applied is empty.
        const bool now = c.way == Way::now || c.way == Way::listener;
        const bool renewed = c.way == Way::workers || c.way == Way::logs;
        // The three lists are compared whole, so the path must stand in exactly one of them and
        // nothing else may be listed.
        EXPECT_EQ(plan.nextStart, c.way == Way::next_start ? one : none) << c.path;
        EXPECT_EQ(plan.applied, now ? one : none) << c.path;
        EXPECT_EQ(plan.renew, renewed ? one : none) << c.path;
        EXPECT_TRUE(plan.failed.empty()) << c.path;
        EXPECT_EQ(plan.listener, c.way == Way::listener) << c.path;
        EXPECT_EQ(plan.logs, c.way == Way::logs) << c.path;
    }
}

// A move that failed is named as not applied; the same path added again
// (the next reload tries the move again) is listed once.
TEST(ConfigurationReload, FailedMovesAreNamedAndTriedAgain) {
    ReloadPlan plan;
    add_to_plan("logging/path", true, plan);
    add_to_plan("logging/path", true, plan);
    add_to_plan("director/listener/socket", true, plan);
    EXPECT_EQ(plan.renew, std::vector<std::string>{"logging/path"});
    EXPECT_EQ(plan.applied, std::vector<std::string>{"director/listener/socket"});
    EXPECT_TRUE(plan.logs && plan.listener);
    // The path is taken out of whichever list holds it: logging/path leaves renew, the socket
    // leaves applied.
    mark_failed("logging/path", plan);
    mark_failed("director/listener/socket", plan);
    EXPECT_TRUE(plan.renew.empty());
    EXPECT_TRUE(plan.applied.empty());
    // The failed list does not follow the order of the calls: logging/path was marked first and
    // comes second.
    EXPECT_EQ(plan.failed, (std::vector<std::string>{"director/listener/socket", "logging/path"}));
    EXPECT_EQ(describe_reload(plan, "/etc/q.conf"),
              "configuration reloaded from /etc/q.conf: not applied: director/listener/socket, "
              "logging/path (tried again at the next reload).");
}

// The same edit as the cache/level case above, planned with false as the last argument: the path
// moves from the renewed settings to those of the next start.
TEST(ConfigurationReload, CacheLevelWithoutTheStoreWaitsForAStart) {
    KXAXML running;
    ASSERT_EQ(running.parse(kRunning), 0);
    std::string text = kRunning;
    // 24 is the length of the text searched for: 7 for the opening tag, 1 for the digit and 8 for
    // each of the two closing tags. It must change together with that text.
    text.replace(text.find("<level>1</level></cache>"), 24, "<level>2</level></cache>");
    KXAXML fresh;
    ASSERT_EQ(fresh.parse(text.c_str()), 0);
    const ReloadPlan plan = plan_reload(&running, fresh, false);
    EXPECT_EQ(plan.nextStart, std::vector<std::string>{"cache/level"});
}

TEST(ConfigurationReload, OneRecordNamesEach) {
    ReloadPlan plan;
    // A plan with nothing in it gives an empty text, not a record with empty parts.
    EXPECT_EQ(describe_reload(plan, "/etc/q.conf"), "");
    plan.applied = {"director/input-timeout"};
    plan.renew = {"limits/request-items", "logging/level"};
    plan.nextStart = {"connection/local/socket"};
    EXPECT_EQ(describe_reload(plan, "/etc/q.conf"),
              "configuration reloaded from /etc/q.conf: applied director/input-timeout; renewing "
              "the pooled workers for limits/request-items, logging/level; taking effect at the "
              "next start: connection/local/socket.");
    // The workers' settings appear in two records: as being renewed in the reload's own, and as
    // applied in this one about the finished renewal.
    EXPECT_EQ(describe_renewed(plan.renew, "/etc/q.conf"),
              "pooled workers renewed for the configuration from /etc/q.conf: applied "
              "limits/request-items, logging/level.");
}

}  // namespace
