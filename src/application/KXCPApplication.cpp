// The application object's state (see KXCPApplication.h); its start-up is
// in server/KXCPApplicationStart.cpp.
//
// The object lives in KXCPApplicationHolder, built on first use during the
// single-threaded start-up and deleted by an exit handler, so that every
// unit can reach it from anywhere after main has begun.
#include "application/KXCPApplication.h"

#include <libxml/globals.h>

#include <cstdlib>
#include <mutex>

#include "KXLCore/vLog.h"

const char* const KXCPApplicationPrototype::kIpcDirectory = "/var/opt/qor/hb/ipc";

namespace {

struct KXCPApplicationHolder {
    KXCPApplicationPrototype* object = nullptr;
    KXL::KXLLock* lock = nullptr;
};

KXCPApplicationHolder g_holder;

void delete_application() {
    delete g_holder.lock;
    g_holder.lock = nullptr;
    delete g_holder.object;
    // Cleared so that a call of instance() later in the exit does not return the deleted object.
    g_holder.object = nullptr;
}

}  // namespace

void set_log_levels(int level) {
    if (level < 0)
        return;
    // Switched on here but not off: going from level 3 down to 1 leaves the indentation as it was.
    if (level > 1)
        xmlIndentTreeOutput = 1;
    agentLog.level(level);
    mainLog.level(level);
    transformationLog.level(level);
}

// Starts with a default configuration, so configuration() is not null before the first
// applyConfiguration.
KXCPApplicationPrototype::KXCPApplicationPrototype()
    : m_configuration(boost::shared_ptr<KXCPConfiguration>(new KXCPConfiguration)) {}

KXCPApplicationPrototype::~KXCPApplicationPrototype() = default;

KXCPApplicationPrototype* KXCPApplicationPrototype::instance() {
    if (g_holder.object != nullptr)
        return g_holder.object;
    if (g_holder.lock != nullptr)
        g_holder.lock->lock();
    // With a lock in place, another caller may have built the object between the first test and
    // this one.
    if (g_holder.object == nullptr) {
        static std::once_flag registered;
        std::call_once(registered, [] { std::atexit(delete_application); });
        g_holder.object = new KXCPApplicationPrototype;
    }
    if (g_holder.lock != nullptr)
        g_holder.lock->unlock();
    return g_holder.object;
}

boost::shared_ptr<KXCPConfiguration> KXCPApplicationPrototype::configuration() const {
    KXL::KXLGuard guard(m_lock1);
    return m_configuration;
}

// Lock 1 is held to the end, so overlapping calls cannot leave m_logLevel from one configuration
// and the channel levels from the other. With level -1, logLevel() returns -1 while the channels
// keep, say, 3.
void KXCPApplicationPrototype::applyConfiguration(const KXCPConfiguration& configuration) {
    KXL::KXLGuard guard(m_lock1);
    m_logLevel = configuration.logLevel();
    m_cacheLevel = configuration.cacheLevel();
    // A new object rather than an assignment: callers of configuration() may still be reading the
    // old one without the lock.
    m_configuration.reset(new KXCPConfiguration(configuration));
    // The limit is process-wide and in bytes: parse turns an input-buffer-limit of 64 into 64 <<
    // 20 = 67108864.
    KXL::KXLMessageFramer::setTotalLimit(configuration.inputBufferLimit());
    set_log_levels(m_logLevel);
}

KXL::KXLConfiguration KXCPApplicationPrototype::agentConfiguration() const {
    KXL::KXLGuard guard(m_lock2);
    return m_agentConfiguration;
}

void KXCPApplicationPrototype::setAgentConfiguration(const KXL::KXLConfiguration& configuration) {
    KXL::KXLGuard guard(m_lock2);
    m_agentConfiguration = configuration;
}

boost::intrusive_ptr<KXL::KXLEnvCache::EnvValuesList> KXCPApplicationPrototype::getEnvList() const {
    // The counted reference keeps the cache object alive until getEnvList has returned.
    boost::intrusive_ptr<KXL::KXLEnvCache> cache = KXL::envCache();
    if (!cache)
        return {};
    return cache->getEnvList();
}

int KXCPApplicationPrototype::logLevel() const {
    KXL::KXLGuard guard(m_lock1);
    return m_logLevel;
}

int KXCPApplicationPrototype::cacheLevel() const {
    KXL::KXLGuard guard(m_lock1);
    return m_cacheLevel;
}
