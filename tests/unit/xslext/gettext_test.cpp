// Translations with a real gettext catalog: the test compiles a small
// German catalog with msgfmt, installs it under the C library's default
// directory in a domain of its own (the configured text-domain-prefix makes
// it unique) and removes it at the end. It needs the locale de_DE.UTF-8
// (scripts/install-deps generates it) and a writable locale directory;
// without them it is skipped.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "KXAXML/KXAXML.h"
#include "transform/TransformationManager.h"
#include "application/KXCPApplication.h"
#include "transform/ClientContext.h"
#include "agent/Session.h"
#include "application/KXCPConfiguration.h"
#include "xslext/xslt_run_support.h"

using xslt_test::eval;
using xslt_test::run;

namespace {

const char* const kCatalog = R"(msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"
"Plural-Forms: nplurals=2; plural=(n != 1);\n"

msgid "Hello %user"
msgstr "Hallo %user"

msgid "Save"
msgstr "Speichern"

msgid "%num files"
msgid_plural "%num files"
msgstr[0] "%num Datei"
msgstr[1] "%num Dateien"
)";

class XslextGettext : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string prefix = "qorhb-test-" + std::to_string(::getpid()) + "-";
        m_dir = "/usr/share/locale/de/LC_MESSAGES";
        m_mo = m_dir + "/" + prefix + "cp.mo";
        if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
            std::setlocale(LC_ALL, "C");
            GTEST_SKIP() << "locale de_DE.UTF-8 is not generated";
        }
        std::setlocale(LC_ALL, "C");
        if (::access(m_dir.c_str(), W_OK) != 0 || std::system("command -v msgfmt >/dev/null") != 0)
            GTEST_SKIP() << "cannot install a catalog";
        const std::string po = std::filesystem::temp_directory_path() / (prefix + "de.po");
        std::ofstream(po) << kCatalog;
        const std::string command = "msgfmt -o '" + m_mo + "' '" + po + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::filesystem::remove(po);

        KXCPApplicationPrototype* app = KXCPApplicationPrototype::instance();
        m_saved = app->configuration();
        const std::string text =
            "<qorhb><director><service-name>qorhbd</service-name><listener><socket>"
            "/tmp/qorhb-test/q.sock</socket></listener></director><connection><local><socket>/tmp/"
            "qorhb-test/a.sock</socket></local></connection><paths><text-domain-prefix>" +
            prefix + "</text-domain-prefix></paths></qorhb>";
        KXAXML message;
        ASSERT_EQ(message.parse(text.c_str()), 0);
        KXCPConfiguration config;
        ASSERT_EQ(KXCPConfiguration::parse(message, config), 0);
        app->applyConfiguration(config);
        m_configured = true;
    }
    void TearDown() override {
        if (!m_mo.empty())
            std::filesystem::remove(m_mo);
        if (m_configured)
            KXCPApplicationPrototype::instance()->applyConfiguration(m_saved ? *m_saved
                                                                             : KXCPConfiguration());
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LANGUAGE");
    }

    std::string m_dir, m_mo;
    boost::shared_ptr<KXCPConfiguration> m_saved;
    bool m_configured = false;
};

// An operator serving a request of a web session.
struct SessionManager : TransformationManager {
    KXL::KXLMessage* getRequestDocument() override { return nullptr; }
    void serve(Session* session) { m_session = session; }
};

std::string value(const std::string& expression) {
    return "<xsl:value-of select=\"" + expression + "\"/>";
}

std::string plural(const std::string& num, const std::string& lang = "de_DE.UTF-8") {
    return "<qy:text-plural lang='" + lang +
           "'><qy:text-zero>no files</qy:text-zero><qy:text-single>one file</qy:text-single>"
           "<qy:text-multiple>%num files</qy:text-multiple>"
           "<xsl:with-param name='num' select='" +
           num + "'/></qy:text-plural>";
}

}  // namespace

TEST_F(XslextGettext, FunctionsTranslateInTheChosenLocale) {
    const std::string set = value("qy:setlocale('de_DE.UTF-8')");
    EXPECT_EQ(eval(set + value("qy:text('  Hello\n %user ')")), "Hallo %user");
    EXPECT_EQ(eval(set + value("qy:text('Save')")), "Speichern");
    EXPECT_EQ(eval(set + value("qy:text('Unknown')")), "Unknown");
    // Another transformation is not affected; "C" is not translated.
    EXPECT_EQ(eval(value("qy:text('Save')")), "Save");
    EXPECT_EQ(eval("<qy:text lang='de_DE.UTF-8'>Save</qy:text>"), "Speichern");
    EXPECT_EQ(eval("<qy:text lang='C'>Save</qy:text>"), "Save");
    // mended: a locale name of another form is never handed to setlocale.
    EXPECT_EQ(eval(value("qy:setlocale('de_DE.UTF-8/../x')") + value("qy:text('Save')")), "Save");
}

TEST_F(XslextGettext, PluralForms) {
    const struct {
        std::string num;
        std::string expected;
    } cases[] = {
        {"0", "0 Dateien"},
        {"1", "1 Datei"},
        {"2", "2 Dateien"},
        {"-1", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(eval(plural(c.num)), c.expected) << c.num;
    // Without a catalog (lang C): the stylesheet's own forms.
    EXPECT_EQ(eval(plural("0", "C")), "no files");
    EXPECT_EQ(eval(plural("1", "C")), "one file");
    EXPECT_EQ(eval(plural("7", "C")), "7 files");
}

TEST_F(XslextGettext, SessionLocaleAndPlaceholders) {
    boost::intrusive_ptr<SessionManager> manager(new SessionManager);
    Session session;
    manager->serve(&session);
    ClientContext client(manager.get());
    auto text = [&](const std::string& body) {
        auto result = run(xslt_test::sheet(body), "<r/>", &client);
        return result.ok ? result.output : "<failed: " + result.errors + ">";
    };
    session.getValue("user").setText("anna");
    // The session's locale applies; text-subst fills %user from the session.
    session.getValue("active_locale").setText("de_DE.UTF-8");
    EXPECT_EQ(text(value("qy:text('Save')")), "Speichern");
    EXPECT_EQ(text(value("qy:text-subst('Hello %user')")), "Hallo anna");
    EXPECT_EQ(text(value("qy:text('Hello %user')")), "Hallo %user");
    // Not in the catalog: untranslated, the session value filled in.
    EXPECT_EQ(text("<qy:text>Hello %{session:user}</qy:text>"), "Hello anna");
    // mended: a session locale of another form never reaches setlocale.
    session.getValue("active_locale").setText("de_DE.UTF-8/../../tmp");
    EXPECT_EQ(text(value("qy:text('Save')")), "Save");
    manager->serve(nullptr);
}
