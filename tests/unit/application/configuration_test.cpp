// The configuration file: required director values, defaults of absent
// sections, the named directories, the agent connection and the exact error
// records.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "KXAXML/KXAXML.h"
#include "application/KXCPConfiguration.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"

namespace {

// Feeds small configuration texts and some files to KXCPConfiguration::parse and checks the
// values, the warnings and the records written to stderr. Most tests go through parse_text, which
// adds the root element and captures stderr. A parse needs a director and a connection section, so
// kDirector and kLocal supply valid ones and a case adds just the part it is about. The remaining
// tests cover taking over levels on a reload, parse_peer called directly, the document shared
// between copies, and the command line built for ssh.
const std::string kDirector =
    "<director><service-name>qorhbd</service-name>"
    "<listener><socket>/tmp/qorhb-test/q.sock</socket></listener></director>";
// The smallest connection section that is accepted. Tests that bring their own connection leave it
// out, so that the document does not hold two.
const std::string kLocal =
    "<connection><local><socket>/tmp/qorhb-test/a.sock</socket></local></connection>";

// Records name the function with its full signature, so a changed parameter list has to be
// followed here. The text ends at the colon; what the record holds between it and the message is
// not compared.
const char* const kParseFunction =
    "static int KXCPConfiguration::parse(KXL::KXLMessage&, KXCPConfiguration&) at "
    "KXCPConfiguration.cpp:";
// A helper of parse in the same file.
const char* const kHelperFunction = "at KXCPConfiguration.cpp:";
// The agent connection is read by a function of its own, so mistakes in it are expected under this
// signature and not under that of parse.
const char* const kPeerFunction =
    "int parse_peer(KXL::KXLMessage&, KXL::KXLConnectionInfo&) at KXCPConfiguration.cpp:";

std::string data_path(const std::string& name) {
    return std::string(QORHB_TEST_DATA_DIR) + "/config/" + name;
}

// Parses a configuration text; the error records are collected in *errors.
int parse_text(const std::string& body, KXCPConfiguration& out, std::string* errors = nullptr) {
    KXAXML message;
    const std::string text = "<qorhb>" + body + "</qorhb>";
    // This code differs from the 0 and -1 the tests expect, so a case with malformed XML is not
    // taken for a refused configuration. The return comes before the capture starts: Google Test
    // allows one stderr capture at a time, and one left open would break the next test.
    if (message.parse(text.c_str()) != 0)
        return -100;
    testing::internal::CaptureStderr();
    const int rc = KXCPConfiguration::parse(message, out);
    const std::string err = testing::internal::GetCapturedStderr();
    if (errors != nullptr)
        *errors = err;
    return rc;
}

// These are the values before anything is parsed. They are not all the same as those of a parsed
// file without the setting: the cache level is 0 here but -1 after a parse that finds none.
TEST(ConfigurationFile, NewConfigurationDefaults) {
    const KXCPConfiguration config;
    EXPECT_EQ(config.logLevel(), -1);
    EXPECT_EQ(config.agentLogLevel(), 0);
    EXPECT_EQ(config.logPath(), "");
    EXPECT_EQ(config.cacheLevel(), 0);
    EXPECT_FALSE(config.profileTime());
    EXPECT_EQ(config.serviceName(), "");
    EXPECT_EQ(config.listenerSocket(), "");
    // There is no document until a parse has succeeded, so message() has to be checked before an
    // iterator is taken from it.
    EXPECT_FALSE(config.message());
    EXPECT_EQ(config.connectionInfo().getAuthName().getLoginName(), "kxagent0");
    EXPECT_FALSE(config.connectionInfo().getAuthName().realm().isSpecified());
    EXPECT_EQ(config.connectionInfo().getPipeType(), "");
    EXPECT_EQ(config.connectionInfo().getPort(), 0);
}

// Checks one file that sets every value the accessors below return, including a directory given
// twice and an empty one.
TEST(ConfigurationFile, FullFile) {
    KXAXML message;
    ASSERT_EQ(message.readFile(data_path("full.conf")), 0);
    KXCPConfiguration config;
    ASSERT_EQ(KXCPConfiguration::parse(message, config), 0);

    EXPECT_EQ(config.serviceName(), "qorhbd-test");
    EXPECT_EQ(config.listenerSocket(), "/tmp/qorhb-test/run/qorhb.sock");
    EXPECT_EQ(config.cacheLevel(), 2);
    EXPECT_TRUE(config.profileTime());
    EXPECT_EQ(config.logLevel(), 5);
    EXPECT_EQ(config.agentLogLevel(), 2);
    EXPECT_EQ(config.logPath(), "/tmp/qorhb-test/log");

    EXPECT_EQ(config.path("xsl"), "/tmp/qorhb-test/xsl");
    EXPECT_EQ(config.path("etc"), "/tmp/qorhb-test/etc");  // the later one wins
    EXPECT_EQ(config.path("local-data"), "");              // empty: ignored
    EXPECT_EQ(config.path("text-domain-prefix"), "/tmp/qorhb-test/locale");
    EXPECT_EQ(config.path("never"), "");
    EXPECT_EQ(config.paths().size(), 3u);  // the comment and text nodes are no directories

    const KXL::KXLConnectionInfo& peer = config.connectionInfo();
    // The pipe type follows from the kind of connection: a local socket is reached as NamedPipe,
    // with the socket's path as the address and port 0.
    EXPECT_EQ(peer.getPipeType(), "NamedPipe");
    EXPECT_EQ(peer.getAddress(), "/tmp/qorhb-test/run/kxagent.sock");
    EXPECT_EQ(peer.getPort(), 0);
    // A parsed local connection has no login name, although a new configuration starts with
    // kxagent0. The default name is used for remote connections.
    EXPECT_FALSE(peer.getAuthName().loginName().isSpecified());
    EXPECT_EQ(peer.getPassword(), "");

    // Other sections are read from the kept document.
    ASSERT_TRUE(config.message());
    // The iterator comes from the document the configuration kept, not from the local message.
    // Absolute paths let one iterator read from different sections one after the other.
    KXL::KXLIteratorPtr it(config.message()->newIterator());
    ASSERT_TRUE(it);
    std::string value;
    ASSERT_EQ(it->getValue(value, "/access/enable_session_key_check"), 0);
    EXPECT_EQ(value, "true");
    ASSERT_EQ(it->getValue(value, "/cache/preload"), 0);
    EXPECT_EQ(value, "login.xsl");
}

// Leaving out the optional sections is no mistake: the parse succeeds and each absent value gets
// its fixed default.
TEST(ConfigurationFile, MinimalFileDefaults) {
    KXAXML message;
    ASSERT_EQ(message.readFile(data_path("minimal.conf")), 0);
    KXCPConfiguration config;
    ASSERT_EQ(KXCPConfiguration::parse(message, config), 0);
    EXPECT_EQ(config.serviceName(), "qorhbd");
    EXPECT_EQ(config.cacheLevel(), -1);  // absent: -1, not 0
    EXPECT_FALSE(config.profileTime());
    EXPECT_EQ(config.logLevel(), -1);
    EXPECT_EQ(config.agentLogLevel(), 0);
    EXPECT_EQ(config.logPath(), "");
    EXPECT_TRUE(config.paths().empty());
}

// Parses the configuration that comes with the sources, so an edit there that breaks parsing or
// points outside /tmp/qorhb/ is noticed here.
TEST(ConfigurationFile, BundledConfigurationIsValid) {
    KXAXML message;
    ASSERT_EQ(message.readFile(std::string(QORHB_TEST_DATA_DIR) + "/../../conf/qorhb.conf"), 0);
    KXCPConfiguration config;
    ASSERT_EQ(KXCPConfiguration::parse(message, config), 0);
    EXPECT_EQ(config.serviceName(), "qorhbd");
    // With start position 0, rfind can match at index 0 and nowhere else, so the comparison with 0
    // means "starts with". Any other text gives npos.
    EXPECT_EQ(config.listenerSocket().rfind("/tmp/qorhb/", 0), 0u);
    EXPECT_EQ(config.logPath().rfind("/tmp/qorhb/", 0), 0u);
    EXPECT_EQ(config.connectionInfo().getPipeType(), "NamedPipe");
    EXPECT_EQ(config.connectionInfo().getAddress().rfind("/tmp/qorhb/", 0), 0u);
    for (const auto& [name, dir] : config.paths())
        EXPECT_EQ(dir.rfind("/tmp/qorhb/", 0), 0u) << name;
}

TEST(ConfigurationFile, CacheLevel) {
    struct Case {
        const char* section;
        int expected;
    };
    // An absent level reads as -1 whether the whole section is missing, is empty or holds
    // something else, which keeps it apart from a level of 0 that was written down. The unreadable
    // "many" does not fail the parse either.
    const Case cases[] = {
        {"", -1},
        {"<cache/>", -1},
        {"<cache><preload>a.xsl</preload></cache>", -1},
        {"<cache><level>0</level></cache>", 0},
        {"<cache><level>2</level></cache>", 2},
        {"<cache><level>many</level></cache>", -1},  // refused: left as a new one has it
    };
    for (const Case& c : cases) {
        KXCPConfiguration config;
        ASSERT_EQ(parse_text(kDirector + c.section + kLocal, config), 0) << c.section;
        EXPECT_EQ(config.cacheLevel(), c.expected) << c.section;
    }
}

// The setting is written in MiB and returned in bytes. Zero, negative and unreadable limits fail
// the whole parse, unlike an unreadable level.
TEST(ConfigurationFile, InputBufferLimitIsMiBAndPositive) {
    struct Case {
        const char* limit;  // null: absent
        int rc;
        std::size_t expected;
    };
    // A shift by 20 turns MiB into bytes: 16 becomes 16777216 and the default of 256 becomes
    // 268435456. The expected value of the refused rows is not looked at.
    const Case cases[] = {
        {nullptr, 0, std::size_t{256} << 20},
        {"16", 0, std::size_t{16} << 20},
        {"0", -1, 0},
        {"-5", -1, 0},
        {"lots", -1, 0},
    };
    for (const Case& c : cases) {
        std::string director = kDirector;
        // The element is put just before the closing tag of kDirector, inside the section;
        // appended to the text it would land next to it under the root.
        if (c.limit != nullptr)
            director.insert(director.find("</director>"), std::string("<input-buffer-limit>") +
                                                              c.limit + "</input-buffer-limit>");
        KXCPConfiguration config;
        ASSERT_EQ(parse_text(director + kLocal, config), c.rc) << (c.limit ? c.limit : "absent");
        if (c.rc == 0) {
            EXPECT_EQ(config.inputBufferLimit(), c.expected) << (c.limit ? c.limit : "absent");
        }
    }
}

TEST(ConfigurationFile, ProfileOnlyForExactTrue) {
    struct Case {
        const char* section;
        bool expected;
    };
    // The text is compared as it stands, with letter case and blanks: "true " with a trailing
    // blank counts as false. None of these values fails the parse.
    const Case cases[] = {
        {"<profile><time>true</time></profile>", true},
        {"<profile><time>True</time></profile>", false},
        {"<profile><time>TRUE</time></profile>", false},
        {"<profile><time>1</time></profile>", false},
        {"<profile><time> true</time></profile>", false},
        {"<profile><time>true </time></profile>", false},
        {"<profile><time>yes</time></profile>", false},
        {"<profile/>", false},
        {"", false},
    };
    for (const Case& c : cases) {
        KXCPConfiguration config;
        ASSERT_EQ(parse_text(kDirector + c.section + kLocal, config), 0) << c.section;
        EXPECT_EQ(config.profileTime(), c.expected) << c.section;
    }
}

// The three logging values do not depend on each other: a missing or refused one leaves its own
// default and does not stop the others from being read.
TEST(ConfigurationFile, LoggingValuesReadSeparately) {
    KXCPConfiguration config;
    ASSERT_EQ(parse_text(kDirector + kLocal + "<logging><path>/tmp/l</path></logging>", config), 0);
    EXPECT_EQ(config.logLevel(), -1);
    EXPECT_EQ(config.agentLogLevel(), 0);
    EXPECT_EQ(config.logPath(), "/tmp/l");

    KXCPConfiguration other;
    ASSERT_EQ(parse_text(kDirector + kLocal +
                             "<logging><level>7</level><agent_level>x</agent_level></logging>",
                         other),
              0);
    // The agent level "x" is refused and stays 0, while the level beside it is still taken and the
    // parse succeeds.
    EXPECT_EQ(other.logLevel(), 7);
    EXPECT_EQ(other.agentLogLevel(), 0);
    EXPECT_EQ(other.logPath(), "");
}

// A level whose text cannot be read is refused: the configuration in force
// keeps its level (a reload takes it over), one read as a number replaces it.
TEST(ConfigurationFile, UnreadableLevelsKeepTheLevelInForce) {
    // Stands for the configuration in force, with three levels that differ (cache 1, logs 5, agent
    // 4), so a level taken from the wrong place shows up.
    KXCPConfiguration running;
    ASSERT_EQ(parse_text(kDirector + kLocal +
                             "<cache><level>1</level></cache><logging><level>5</level>"
                             "<agent_level>4</agent_level></logging>",
                         running),
              0);
    struct Case {
        const char* logging;
        int level;
        int agentLevel;
        int cacheLevel;
    };
    // Unreadable covers letters, a number with a tail, an empty element and a number too large for
    // an int. An absent level is a different matter: the rows without a cache section keep -1 and
    // do not take the running 1, while "many" does take it. The last row shows that readable
    // levels win, including an agent level of 0.
    const Case cases[] = {
        {"<logging><level>abc</level><agent_level>4</agent_level></logging>", 5, 4, -1},
        {"<logging><level>5</level><agent_level>abc</agent_level></logging>", 5, 4, -1},
        {"<logging><level>5</level><agent_level>2x</agent_level></logging>", 5, 4, -1},
        {"<logging><level></level><agent_level>4</agent_level></logging>", 5, 4, -1},
        {"<logging><level>99999999999</level><agent_level>4</agent_level></logging>", 5, 4, -1},
        {"<cache><level>many</level></cache><logging><level>5</level>"
         "<agent_level>4</agent_level></logging>",
         5, 4, 1},
        {"<logging><level>2</level><agent_level>0</agent_level></logging>", 2, 0, -1},
    };
    for (const Case& c : cases) {
        KXCPConfiguration fresh;
        ASSERT_EQ(parse_text(kDirector + kLocal + c.logging, fresh), 0) << c.logging;
        // Has to follow the parse, which is what finds out which levels could not be read. Before
        // this call an unreadable log level would still be -1, not the 5 in force.
        fresh.keepUnreadFrom(running);
        EXPECT_EQ(fresh.logLevel(), c.level) << c.logging;
        EXPECT_EQ(fresh.agentLogLevel(), c.agentLevel) << c.logging;
        EXPECT_EQ(fresh.cacheLevel(), c.cacheLevel) << c.logging;
    }
}

// Every mistake gives exactly one text naming the setting and the value:
// a warning kept for the caller when the daemon can live with it (the value
// then has the effect it always had), an error record and a failed parse
// when the value cannot be used.
TEST(ConfigurationFile, MistakesGiveOneMessageEach) {
    // Left open on purpose: each case that uses it adds a port and then closes remote and
    // connection itself.
    const std::string kTcp =
        "<connection><remote><protocol>TCP</protocol>"
        "<address>agent.example.net</address>";
    // The message may be just the beginning or a part of the full text, as it is searched for and
    // not compared whole.
    struct Case {
        std::string body;
        int rc;
        const char* message;
    };
    // Result 0 stands for a warning, -1 for a refused file. The line between them runs by setting,
    // not by kind of mistake: "yes" is a warning for profile/time but fails the parse for
    // access/enable_session_key_check. The limit of 2147483647 is tested one above it, with
    // 2147483648, and with a number too long even for 64 bits. A written port of 0 is refused,
    // although an absent port reads as 0.
    const Case cases[] = {
        {"<loging><level>3</level></loging>", 0,
         "unknown configuration element /loging: it is no setting and is ignored."},
        {"<director_/>", 0, "unknown configuration element /director_:"},
        {"<logging><levle>3</levle></logging>", 0, "unknown configuration element /logging/levle:"},
        {"<logging><level>abc</level></logging>", 0,
         "configuration value of logging/level is 'abc': not a whole number; the level is left as "
         "it was."},
        {"<logging><agent_level>2x</agent_level></logging>", 0,
         "configuration value of logging/agent_level is '2x': not a whole number; the level is "
         "left as it was."},
        {"<cache><level>7</level></cache>", 0,
         "configuration value of cache/level is '7': not 0, 1 or 2; nothing is cached"},
        {"<cache><level>many</level></cache>", 0,
         "configuration value of cache/level is 'many': not a whole number; the level is left as "
         "it was."},
        {"<profile><time>yes</time></profile>", 0,
         "configuration value of profile/time is 'yes': neither 'true' nor 'false'"},
        {kTcp + "<port>abc</port></remote></connection>", -1,
         "configuration value of connection/remote/port is 'abc': not a port number (1 to 65535)."},
        {kTcp + "<port>70000</port></remote></connection>", -1,
         "configuration value of connection/remote/port is '70000'"},
        {kTcp + "<port>0</port></remote></connection>", -1,
         "configuration value of connection/remote/port is '0'"},
        {"<connection><local><socket>/a</socket><timeout>abc</timeout></local></connection>", -1,
         "connection timeout must be a whole number of seconds above 0, not 'abc'."},
        {"<logging><level>99</level></logging>", 0,
         "configuration value of logging/level is '99': above 7, the highest level"},
        {"<logging><level>-5</level></logging>", 0,
         "configuration value of logging/level is '-5': below 0: the levels of the logs are left "
         "as they are."},
        // -1 is what an absent level reads as: the levels stay too
        {"<logging><level>-1</level></logging>", 0,
         "configuration value of logging/level is '-1': below 0: the levels of the logs are left "
         "as they are."},
        {"<logging><agent_level>-2</agent_level></logging>", 0,
         "configuration value of logging/agent_level is '-2': below 0: the framework traces "
         "nothing beyond errors."},
        {"<limits><request-bytes>99999999999</request-bytes></limits>", -1,
         "configuration value of limits/request-bytes is '99999999999': above 2147483647, the "
         "largest."},
        {"<limits><request-bytes>2147483648</request-bytes></limits>", -1,
         "configuration value of limits/request-bytes is '2147483648': above 2147483647, the "
         "largest."},
        {"<operators><webcp><queue_length>999999999999999999999</queue_length></webcp>"
         "</operators>",
         -1,
         "configuration value of operators/webcp/queue_length is '999999999999999999999': above "
         "2147483647, the largest."},
        {"<operators><webcp><max_instances>3000000000</max_instances></webcp></operators>", -1,
         "configuration value of operators/webcp/max_instances is '3000000000': above "
         "2147483647, the largest."},
        {"<connection><local><socket>/a</socket><timeout>99999999999</timeout></local>"
         "</connection>",
         -1,
         "connection timeout must be a whole number of seconds above 0, not '99999999999' (above "
         "2147483647, the largest)."},
        {"<limits><request-items>ten</request-items></limits>", -1,
         "configuration value of limits/request-items is 'ten': not a whole number above 0."},
        {"<limits><request-items>0</request-items></limits>", -1,
         "configuration value of limits/request-items is '0': not a whole number above 0."},
        {"<limits><data-part-bytes>16MB</data-part-bytes></limits>", -1,
         "configuration value of limits/data-part-bytes is '16MB': not a whole number above 0."},
        {"<operators><webcp><queue_length>-5</queue_length></webcp></operators>", -1,
         "configuration value of operators/webcp/queue_length is '-5': not a whole number from 0."},
        {"<operators><webcp><request_timeout>abc</request_timeout></webcp></operators>", -1,
         "configuration value of operators/webcp/request_timeout is 'abc': not a whole number "
         "above 0."},
        {"<operators><xslt><max_instances>many</max_instances></xslt></operators>", -1,
         "configuration value of operators/xslt/max_instances is 'many': neither a whole number "
         "above 0 nor 'auto'."},
        {"<operators><default_pool><timeout>1m</timeout></default_pool></operators>", -1,
         "configuration value of operators/default_pool/timeout is '1m': not a whole number "
         "from 0."},
        {"<operators><webcp><max_instance>4</max_instance></webcp></operators>", 0,
         "unknown configuration element /operators/webcp/max_instance: it is no setting and is "
         "ignored."},
        {"<paths><loacl-data>/tmp/l</loacl-data></paths>", 0,
         "unknown configuration element /paths/loacl-data: no directory the daemon reads (did "
         "you mean local-data?); it is only an alias."},
        {"<access><auth><type>nosuch</type></auth></access>", -1,
         "configuration value of access/auth/type is 'nosuch': no log-on method (one of none, "},
        {"<access><enable_session_key_check>yes</enable_session_key_check></access>", -1,
         "configuration value of access/enable_session_key_check is 'yes': neither 'true' nor "
         "'false'."},
        {"<xslext><regex-max-text>1M</regex-max-text></xslext>", -1,
         "configuration value of xslext/regex-max-text is '1M': not a whole number above 0."},
        {"<watcher><period>0</period></watcher>", -1,
         "configuration value of watcher/period is '0': not a whole number above 0."},
        {"<i18n><locales>de</locales></i18n>", 0,
         "unknown configuration element /i18n/locales: it is no setting and is ignored."},
    };
    for (const Case& c : cases) {
        // A case with a connection of its own must not get kLocal as well, or it would no longer
        // be the one being read for certain.
        const bool ownConnection = c.body.find("<connection>") != std::string::npos;
        KXCPConfiguration config;
        std::string errors;
        ASSERT_EQ(parse_text(kDirector + c.body + (ownConnection ? "" : kLocal), config, &errors),
                  c.rc)
            << c.body << "\n"
            << errors;
        // Errors arrive on stderr and warnings in the configuration, so both are joined into one
        // text. Each warning gets a line break, which makes one message one line in either case.
        std::string said = errors;
        for (const std::string& warning : config.warnings()) said += warning + "\n";
        EXPECT_NE(said.find(c.message), std::string::npos) << c.body << "\n" << said;
        const std::size_t lines =
            static_cast<std::size_t>(std::count(said.begin(), said.end(), '\n'));
        // One line in total means that a mistake is not reported twice, neither as two records nor
        // as a warning and a record together.
        EXPECT_EQ(lines, 1u) << c.body << "\n" << said;
    }
}

// Guards against false alarms: a table of known settings that lacks an entry used by one of these
// two files would produce a warning here.
TEST(ConfigurationFile, CleanFilesGiveNoWarnings) {
    KXAXML full;
    ASSERT_EQ(full.readFile(data_path("full.conf")), 0);
    KXCPConfiguration config;
    ASSERT_EQ(KXCPConfiguration::parse(full, config), 0);
    // The part after << is evaluated just when the check fails, and then the list has an entry.
    // That is why front() is not reached on an empty list.
    EXPECT_TRUE(config.warnings().empty()) << config.warnings().front();
    KXAXML bundled;
    ASSERT_EQ(bundled.readFile(std::string(QORHB_TEST_DATA_DIR) + "/../../conf/qorhb.conf"), 0);
    KXCPConfiguration shipped;
    ASSERT_EQ(KXCPConfiguration::parse(bundled, shipped), 0);
    EXPECT_TRUE(shipped.warnings().empty()) << shipped.warnings().front();
}

TEST(ConfigurationFile, ErrorsAreLoggedWithExactTexts) {
    // The column function says which record prefix is expected, and so which function has to
    // notice the mistake.
    struct Case {
        const char* what;
        std::string body;
        const char* function;
        std::string message;
    };
    // The second piece closes remote and adds a complete local connection. The remote cases fail
    // all the same, which shows that a faulty remote section is not replaced by the local one
    // beside it.
    const std::string remote = "<connection><remote>";
    const std::string localToo = "</remote><local><socket>/s</socket></local></connection>";
    // An empty element is treated like a missing one for the service name and the listener socket.
    // Protocol names are matched with letter case, so ssh2 is unknown where SSH2 is accepted.
    // Numbers must stand without a unit: "10s" and "256MB" are refused, not cut down to their
    // digits.
    const Case cases[] = {
        {"no director", kLocal, kParseFunction, "Failed to get director data from config."},
        {"no service name",
         "<director><listener><socket>/s</socket></listener></director>" + kLocal, kParseFunction,
         "Failed to get director service name from config."},
        {"empty service name",
         "<director><service-name/><listener><socket>/s</socket></listener></director>" + kLocal,
         kParseFunction, "Failed to get director service name from config."},
        {"no listener", "<director><service-name>q</service-name></director>" + kLocal,
         kParseFunction, "Failed to get director listener socket name from config."},
        {"empty listener socket",
         "<director><service-name>q</service-name><listener><socket></socket></listener>"
         "</director>" +
             kLocal,
         kParseFunction, "Failed to get director listener socket name from config."},
        {"service name with a slash",
         "<director><service-name>a/b</service-name><listener><socket>/s</socket></listener>"
         "</director>" +
             kLocal,
         kHelperFunction,
         "configuration value of director/service-name is 'a/b': it names the pid file and the "
         "shared cache files, so it must be one file name (no '/')."},
        {"shutdown grace with a unit",
         "<director><service-name>q</service-name><listener><socket>/s</socket></listener>"
         "<shutdown-grace>10s</shutdown-grace></director>" +
             kLocal,
         kHelperFunction,
         "configuration value of director/shutdown-grace is '10s': not a whole number of seconds "
         "above 0."},
        {"input timeout with a unit",
         "<director><service-name>q</service-name><listener><socket>/s</socket></listener>"
         "<input-timeout>30s</input-timeout></director>" +
             kLocal,
         kHelperFunction,
         "configuration value of director/input-timeout is '30s': not a whole number of seconds "
         "above 0."},
        {"input timeout too large",
         "<director><service-name>q</service-name><listener><socket>/s</socket></listener>"
         "<input-timeout>99999999999</input-timeout></director>" +
             kLocal,
         kHelperFunction,
         "configuration value of director/input-timeout is '99999999999': above 2147483647, the "
         "largest."},
        {"buffer limit with a unit",
         "<director><service-name>q</service-name><listener><socket>/s</socket></listener>"
         "<input-buffer-limit>256MB</input-buffer-limit></director>" +
             kLocal,
         kHelperFunction,
         "configuration value of director/input-buffer-limit is '256MB': not a whole number of "
         "MiB above 0."},
        {"no connection", kDirector, kPeerFunction, "failed to determine connection method."},
        {"empty connection", kDirector + "<connection/>", kPeerFunction,
         "failed to determine connection method."},
        {"local without socket", kDirector + "<connection><local/></connection>", kPeerFunction,
         "Failed to read Agent local socket address from configuration file."},
        {"remote without address", kDirector + remote + "<protocol>TCP</protocol>" + localToo,
         kPeerFunction, "unspecified remote connection protocol or address."},
        {"remote without protocol", kDirector + remote + "<address>h</address>" + localToo,
         kPeerFunction, "unspecified remote connection protocol or address."},
        {"protocol letter case",
         kDirector + remote + "<protocol>ssh2</protocol><address>h</address>" + localToo,
         kPeerFunction, "unknown remote connection protocol was specified 'ssh2'."},
        {"unknown protocol",
         kDirector + remote + "<protocol>HTTP</protocol><address>h</address>" + localToo,
         kPeerFunction, "unknown remote connection protocol was specified 'HTTP'."},
        {"ssh without password or key",
         kDirector + remote + "<protocol>SSH2</protocol><address>h</address>" + localToo,
         kPeerFunction, "either password or key_file must be not empty for remote SSH connection."},
        {"zero timeout",
         kDirector + "<connection><local><socket>/s</socket><timeout>0</timeout></local>"
                     "</connection>",
         kPeerFunction, "connection timeout must be a whole number of seconds above 0, not '0'."},
        {"timeout with a unit",
         kDirector + remote +
             "<protocol>TCP</protocol><address>h</address>"
             "<timeout>5s</timeout>" +
             localToo,
         kPeerFunction, "connection timeout must be a whole number of seconds above 0, not '5s'."},
    };
    for (const Case& c : cases) {
        KXCPConfiguration config;
        std::string errors;
        EXPECT_EQ(parse_text(c.body, config, &errors), -1) << c.what;
        EXPECT_NE(errors.find(c.function), std::string::npos) << c.what << ": " << errors;
        // The separator in front and the line break behind pin both ends of the message, so
        // additional words at either end would fail the check.
        EXPECT_NE(errors.find(" : " + c.message + "\n"), std::string::npos)
            << c.what << ": " << errors;
        // A refused file leaves the configuration without a document, so nothing can be read from
        // it by way of message().
        EXPECT_FALSE(config.message()) << c.what;
    }
}

// A file with several values that cannot be used is refused with one
// record for each of them, wherever they are, not only for the first.
TEST(ConfigurationFile, EveryUnusableValueIsTold) {
    // The mistakes are spread over four sections and, within director and connection, over
    // neighbouring values. A parse that returned at the first refusal would leave the later ones
    // untold.
    const std::string body =
        "<director><service-name>a/b</service-name><listener><socket>/s</socket></listener>"
        "<shutdown-grace>10s</shutdown-grace><input-timeout>99999999999</input-timeout>"
        "</director>"
        "<connection><remote><protocol>TCP</protocol><address>h</address><port>abc</port>"
        "<timeout>5s</timeout></remote></connection>"
        "<limits><request-items>ten</request-items></limits>"
        "<operators><webcp><queue_length>-5</queue_length></webcp></operators>";
    // One entry for each mistake in the body. The length of this list is also the number of
    // records expected, so a mistake added above needs its text here.
    const char* const told[] = {
        "configuration value of director/service-name is 'a/b'",
        "configuration value of director/shutdown-grace is '10s'",
        "configuration value of director/input-timeout is '99999999999': above 2147483647",
        "configuration value of connection/remote/port is 'abc'",
        "connection timeout must be a whole number of seconds above 0, not '5s'.",
        "configuration value of limits/request-items is 'ten'",
        "configuration value of operators/webcp/queue_length is '-5'",
    };
    KXCPConfiguration config;
    std::string errors;
    ASSERT_EQ(parse_text(body, config, &errors), -1);
    for (const char* text : told) EXPECT_NE(errors.find(text), std::string::npos) << text;
    // Each record ends in one line break, so seven breaks for the seven texts rule out repeated
    // and additional records.
    EXPECT_EQ(static_cast<std::size_t>(std::count(errors.begin(), errors.end(), '\n')),
              std::size(told))
        << errors;
    EXPECT_FALSE(config.message());
}

// Covers how a remote section becomes pipe type, address, port, login and password. With SSH the
// address is no longer the host but the whole command to run.
TEST(ConfigurationFile, RemoteConnections) {
    struct Case {
        const char* what;
        std::string remote;
        const char* pipeType;
        const char* address;
        int port;
        const char* login;
        const char* password;
    };
    // Without a user element the login is kxagent0. TCP and SSL keep the host as the address, and
    // a missing port gives 0. Both SSH versions share the pipe type KXCPSSH and differ by -1 or -2
    // in the command. The port 22 of the third row is not taken over: the result is 0. The
    // password is returned separately and does not appear in the command.
    const Case cases[] = {
        {"tcp with port", "<protocol>TCP</protocol><address>10.0.0.1</address><port>4433</port>",
         "TCP", "10.0.0.1", 4433, "kxagent0", ""},
        {"ssl with user",
         "<protocol>SSL</protocol><address>agent</address><user>admin</user>"
         "<password>pw</password>",
         "SSL", "agent", 0, "admin", "pw"},
        {"ssh2 with password",
         "<protocol>SSH2</protocol><address>host</address><password>pw</password>"
         "<port>22</port>",
         "KXCPSSH", "ssh -2 -l kxagent0 -- host", 0, "kxagent0", "pw"},
        {"ssh1 with key",
         "<protocol>SSH1</protocol><address>host</address><user>u</user>"
         "<key_file>/k/id</key_file>",
         "KXCPSSH", "ssh -1 -i /k/id -l u -- host", 0, "u", ""},
    };
    for (const Case& c : cases) {
        KXCPConfiguration config;
        // A usable local connection follows each remote one, so the checks below also show that
        // remote is preferred when both are present.
        const std::string body = kDirector + "<connection><remote>" + c.remote +
                                 "</remote><local><socket>/s</socket></local></connection>";
        ASSERT_EQ(parse_text(body, config), 0) << c.what;
        const KXL::KXLConnectionInfo& peer = config.connectionInfo();
        EXPECT_EQ(peer.getPipeType(), c.pipeType) << c.what;
        EXPECT_EQ(peer.getAddress(), c.address) << c.what;
        EXPECT_EQ(peer.getPort(), c.port) << c.what;
        EXPECT_EQ(peer.getAuthName().getLoginName(), c.login) << c.what;
        EXPECT_FALSE(peer.getAuthName().realm().isSpecified()) << c.what;
        EXPECT_EQ(peer.getPassword(), c.password) << c.what;
    }
}

// The time limit applies to local and remote connections alike. Without one the link's own default
// constant is expected, so the test does not repeat its number.
TEST(ConfigurationFile, TrustAnchorsAndTimeLimitOfTheAgentLink) {
    struct Case {
        const char* what;
        std::string connection;
        const char* caFile;
        int timeout;
    };
    // An SSL connection without a CA file is accepted and leaves the name empty; that is no
    // mistake to be reported.
    const Case cases[] = {
        {"tls with a CA file and a time limit",
         "<remote><protocol>SSL</protocol><address>agent</address><port>4433</port>"
         "<ca_file>/etc/qorhb/agent-ca.pem</ca_file><timeout>7</timeout></remote>",
         "/etc/qorhb/agent-ca.pem", 7},
        {"tls with the system's trust store",
         "<remote><protocol>SSL</protocol><address>agent</address></remote>", "",
         KXL::KXLConnectionInfo::kDefaultTimeout},
        {"local socket with a time limit", "<local><socket>/s</socket><timeout>3</timeout></local>",
         "", 3},
    };
    for (const Case& c : cases) {
        KXCPConfiguration config;
        ASSERT_EQ(parse_text(kDirector + "<connection>" + c.connection + "</connection>", config),
                  0)
            << c.what;
        EXPECT_EQ(config.connectionInfo().getCaFile(), c.caFile) << c.what;
        EXPECT_EQ(config.connectionInfo().getTimeout(), c.timeout) << c.what;
    }
}

// Goes through a file instead of an inline text, and compares the whole command, so a password
// added anywhere in it would be noticed.
TEST(ConfigurationFile, SshFileKeepsPasswordOffTheCommandLine) {
    KXAXML message;
    ASSERT_EQ(message.readFile(data_path("remote_ssh.conf")), 0);
    KXCPConfiguration config;
    ASSERT_EQ(KXCPConfiguration::parse(message, config), 0);
    EXPECT_EQ(config.connectionInfo().getPipeType(), "KXCPSSH");
    // The key file's path contains a blank and is therefore put in single quotes, which keeps it
    // one argument for the shell. The plain user and host stay unquoted.
    EXPECT_EQ(config.connectionInfo().getAddress(),
              "ssh -2 -i '/tmp/qorhb-test/id rsa' -l panel -- agent.example.net");
    EXPECT_EQ(config.connectionInfo().getPort(), 0);  // not read for SSH
}

// The caller's connection data must stay untouched when reading fails, so parse_peer may write to
// it just after everything has been accepted.
TEST(ConfigurationFile, ParsePeerLeavesRecordOnFailure) {
    KXAXML message;
    // There is no connection section under this root, which makes parse_peer fail at its first
    // step, the choice of the connection method.
    const std::string text = "<c>" + kDirector + "</c>";
    ASSERT_EQ(message.parse(text.c_str()), 0);
    KXL::KXLConnectionInfo info;
    // Values that differ from those of a new object, so that a reset on failure would be noticed
    // as well as a partial overwrite.
    info.setPipeType("TCP");
    info.setAddress("keep");
    info.setPort(7);
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_peer(message, info), -1);
    // Ends the capture and drops the expected record. Without this call the next test that
    // captures stderr could not start its own.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(info.getPipeType(), "TCP");
    EXPECT_EQ(info.getAddress(), "keep");
    EXPECT_EQ(info.getPort(), 7);
}

TEST(ConfigurationFile, DocumentOutlivesParsedMessageAndIsShared) {
    // Created on the heap and held by its base class, so that the test can release it with
    // ifDestroy at a moment of its choosing.
    KXL::KXLMessage* message = new KXAXML;
    const std::string text =
        "<qorhb>" + kDirector + kLocal + "<watcher><period>5</period></watcher></qorhb>";
    ASSERT_EQ(message->parse(text.c_str()), 0);
    KXCPConfiguration config;
    ASSERT_EQ(KXCPConfiguration::parse(*message, config), 0);
    // The message is gone before anything is read from the configuration. What follows works
    // because the configuration holds a document that does not depend on it.
    KXL::ifDestroy(message);

    const KXCPConfiguration copy = config;
    // Equal pointers show that a copy shares the document with the original. Copying a
    // configuration therefore does not duplicate the parsed file.
    EXPECT_EQ(copy.message().get(), config.message().get());
    EXPECT_EQ(copy.serviceName(), "qorhbd");
    // Read through the copy, after the first message has been released: the value must come from
    // the shared document.
    KXL::KXLIteratorPtr it(copy.message()->newIterator());
    ASSERT_TRUE(it);
    int period = 0;
    ASSERT_EQ(it->getValue(period, "/watcher/period"), 0);
    EXPECT_EQ(period, 5);
}

// Builds the command directly from an address object with awkward values in each field, without a
// configuration around it.
TEST(ConfigurationSshAddress, CommandLineQuotesAndNeverHoldsPassword) {
    KXL::KXLSshAddress address;
    // The host begins with a dash. In the command it comes after "--", which ends the options, so
    // ssh reads it as a host name and not as another option.
    address.setHost("-oProxyCommand=evil");
    address.setUser("o'brien");
    address.setPassword("topsecret");
    // An empty key file means none: the command below has no -i, instead of one with an empty
    // argument.
    address.setKeyFile("");
    address.setProtocolVersion(KXL::KXLSshAddress::kSsh2);
    // The argument is put in front of the command unchanged, so it has to bring its own trailing
    // blank.
    const std::string command = address.getCommand("exec ");
    // Within single quotes the shell has no escape, so the quote in o'brien is written by closing
    // the quotes, adding \' and opening them again: 'o'\''brien'. The backslash is doubled here
    // for the C++ literal.
    EXPECT_EQ(command, "exec ssh -2 -l 'o'\\''brien' -- -oProxyCommand=evil");
    EXPECT_EQ(command.find("topsecret"), std::string::npos);
    // An empty word has to become a pair of quotes; left empty it would vanish from the command
    // line and the next word would take its place.
    EXPECT_EQ(KXL::shell_quote(""), "''");
    EXPECT_EQ(KXL::shell_quote("a b;c"), "'a b;c'");
    // Words made of letters, digits and the characters in this example need no quotes and come
    // back unchanged, which keeps ordinary commands readable. A blank or a semicolon, as in the
    // line before, makes the whole word quoted.
    EXPECT_EQ(KXL::shell_quote("user@host:/p_1.2-3"), "user@host:/p_1.2-3");
}

}  // namespace
