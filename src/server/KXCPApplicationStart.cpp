// The application object's start-up (KXCPApplicationPrototype::initialize,
// declared in application/KXCPApplication.h).
//
// Start-up needs the layers above the application object: it registers the
// XSLT extensions, runs the XSLT engine self-test, routes libxml2/libxslt
// errors to the main log, reads the configuration file, opens the log
// channels, installs the access checker and the profile flag reader and
// opens the shared document store. Only the programs call it.
#include "application/KXCPApplication.h"

#include <libxml/xmlerror.h>
#include <libxslt/xsltutils.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "KXAXML/KXAXML.h"
#include "KXAXML/XmlFirstError.h"
#include "KXLConnection/KXLAccessChecker.h"
#include "KXLCore/KXLProcess.h"
#include "KXLControl/KXLAccesserPool.h"
#include "application/KXCPTimeProfile.h"
#include "transform/XDocCache.h"
#include "transform/EngineSelfTest.h"
#include "utils/FSUtils.h"
#include "KXLCore/vLog.h"
#include "xslext/XSLRegister.h"

namespace {

// Writes one libxml2/libxslt message to the channel given as context: the
// prefix and the format, with the format's trailing white space (the line
// break libxml2 puts there) removed, at level -1.
void log_libxml_error(void* context, const char* prefix, const char* format, va_list args) {
    vLog* channel = static_cast<vLog*>(context);
    if (channel == nullptr || format == nullptr)
        return;
    std::string text = std::string(prefix) + format;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    channel->vwrite(-1, text.c_str(), args);
}

void log_xml_error(void* context, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_libxml_error(context, "XML: ", format, args);
    va_end(args);
}

void log_xslt_error(void* context, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_libxml_error(context, "XSLT: ", format, args);
    va_end(args);
}

// Why the configuration file at path cannot be read.
std::string read_failure(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return "it is a directory";
    if (::access(path.c_str(), R_OK) != 0)
        return std::strerror(errno);
    return "a read error";
}

// Opens a channel in the log directory; nothing to do without a directory
// or a name.
int open_log(vLog& channel, const std::string& directory, const std::string& name) {
    if (directory.empty() || name.empty())
        return 0;
    return channel.open(directory, name) == 0 ? 0 : -1;
}

// The daemon decides access itself (the web operator asks the agent's
// security manager); the framework's own checks grant everything.
class fake_access_checker : public KXL::KXLAccessChecker {
public:
    int accessCheckInternal(const KXL::KXLEIDList&, const std::vector<int>&) override { return 0; }
};

class fake_access_checker_factory : public KXL::KXLAccessCheckerDataFactory {
public:
    boost::shared_ptr<KXL::KXLAccessChecker> createNew() override {
        return boost::shared_ptr<KXL::KXLAccessChecker>(new fake_access_checker);
    }
};

void reset_access_checker_factory() {
    KXL::KXLAccessCheckerDataFactory::m_factory.reset();
}

bool read_profile_flag() {
    KXCPApplicationPrototype* app = KXCPApplicationPrototype::instance();
    boost::shared_ptr<KXCPConfiguration> cfg = app->configuration();
    return cfg && cfg->profileTime();
}

// The xslt workers that may wait at once for another's load in the shared
// store: half the pool's maximum (the operator's own is 30), so waiting
// never holds every worker.
unsigned store_waiters(const KXCPConfiguration& configuration) {
    constexpr int kXsltWorkers = 30;
    const int workers = KXL::KXLAccesserPoolPrototype::configured_max_instances(
        configuration.message().get(), "xslt", kXsltWorkers);
    return static_cast<unsigned>(std::max(1, workers / 2));
}

}  // namespace

int KXCPApplicationPrototype::initialize(const KXCPCommandLine& cmd) {
    if (xslRegisterExtensions() != 0) {
        KXCP_ERROR() << "Fail to register XSLT extensions." << std::endl;
        return -1;
    }
    // Stylesheet copies rely on private library layouts: check them first
    // (the self-test writes its own record).
    if (engine_self_test() != 0)
        return -1;
    xmlSetGenericErrorFunc(&mainLog, log_xml_error);
    xsltSetGenericErrorFunc(&mainLog, log_xslt_error);

    std::unique_ptr<KXAXML, void (*)(KXAXML*)> message(new (std::nothrow) KXAXML,
                                                       [](KXAXML* m) { KXL::ifDestroy(m); });
    if (!message) {
        KXCP_FAILED("new KXAXML");
        return -1;
    }
    const std::string path = cmd.configPath.empty() ? m_configPath : cmd.configPath;
    std::string text;
    if (ZUL::FSUtils::loadFile(path, text) != 0) {
        KXCP_ERROR() << "Fail to read config file  " << path << ": " << read_failure(path)
                     << std::endl;
        return -1;
    }
    {
        XmlFirstError error;
        if (message->parseBuffer(text.c_str(), static_cast<int>(text.size()) + 1) != 0) {
            KXCP_ERROR() << "Invalid syntax in config file " << path << ": " << error.text()
                         << std::endl;
            return -1;
        }
    }
    boost::shared_ptr<KXCPConfiguration> parsed(new KXCPConfiguration);
    if (KXCPConfiguration::parse(*message, *parsed) != 0)
        return -1;

    if (open_log(mainLog, parsed->logPath(), "zaded") != 0 ||
        open_log(agentLog, parsed->logPath(), "agent") != 0 ||
        open_log(transformationLog, parsed->logPath(), "transformation") != 0)
        return -1;
    parsed->logWarnings();

    KXL::debug_level = parsed->agentLogLevel();
    KXL::Logger::setLogFolder(parsed->logPath());

    // The shared files (the vocabulary and environment caches, the shared
    // document store) lie in the "ipc" named path when the configuration
    // gives one (tests, a second instance), else in kIpcDirectory.
    const std::string configuredIpc = parsed->path("ipc");
    const std::string ipcDirectory = configuredIpc.empty() ? kIpcDirectory : configuredIpc;
    m_vocCachePath = ipcDirectory + "/" + parsed->serviceName() + ".voc.cache";
    m_envCachePath = ipcDirectory + "/" + parsed->serviceName() + ".env.cache";

    KXL::KXLGuard guard(m_lock1);
    m_configPath = path;
    m_logLevel = cmd.debugLevel >= 0 ? cmd.debugLevel : parsed->logLevel();
    m_cacheLevel = cmd.cacheLevel >= 0 ? cmd.cacheLevel : parsed->cacheLevel();
    set_log_levels(m_logLevel);
    mainLog.setFlags(vLog::kPrefix);
    agentLog.setFlags(vLog::kPrefix);
    transformationLog.setFlags(vLog::kPrefix);

    static std::once_flag access_checking;
    std::call_once(access_checking, [] {
        KXL::KXLAccessCheckerDataFactory::m_factory.reset(new fake_access_checker_factory);
        std::atexit(reset_access_checker_factory);
    });

    static std::once_flag profile_source;
    std::call_once(profile_source, [] { set_profile_flag_source(read_profile_flag); });

    CacheOptions store;
    store.directory = ipcDirectory;
    store.waiters = store_waiters(*parsed);
    const bool started = m_cacheLevel == 0 || InitCache(store);
    KXL::KXLMessageFramer::setTotalLimit(parsed->inputBufferLimit());
    m_configuration = parsed;
    return started ? 0 : -1;
}
