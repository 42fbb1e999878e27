// KXCPApplicationPrototype: the one process-wide application object.
//
// It owns the current configuration and the effective log and cache levels,
// knows the paths of the configuration file and of the two shared cache
// files, and performs the daemon's start-up initialisation (XSLT extension
// registration, libxml2/libxslt error routing, configuration, log channels,
// levels, access checking, shared document store). Every subsystem reaches
// it through instance().
//
// It also keeps the agent's own configuration (KXL::KXLConfiguration), which
// the director stores whenever the agent link comes up (the agent's answer)
// or goes down (an empty one), and which the web and event operators read.
//
// Two members need the layers above this one and are defined there:
// initialize (server/KXCPApplicationStart.cpp) and connect_agent
// (agentlink/KXCPAgentConnection.cpp). Only the programs and the agent link
// call them; nothing at or below the application layer does.
//
// Lock 1 guards the levels and the current configuration reference, lock 2
// the agent configuration; each is held for one short operation and never
// together with the other.
#pragma once

#include <string>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "application/KXCPCommandLine.h"
#include "application/KXCPConfiguration.h"
#include "KXLCache/KXLSharedCache.h"
#include "KXLCore/KXLConfiguration.h"
#include "KXLCore/KXLLock.h"
#include "KXLCore/KXLUtility.h"

namespace KXL {
class KXLOperatorPrototype;
typedef boost::intrusive_ptr<KXLOperatorPrototype> KXLOperatorSP;
}  // namespace KXL

class KXCPApplicationPrototype : private KXL::noncopyable_::noncopyable {
public:
    // The object, built on first use.
    static KXCPApplicationPrototype* instance();

    // The start-up initialisation; 0, or -1 at the first failing step (each
    // failure is an error record on mainLog). Defined by the server.
    int initialize(const KXCPCommandLine& cmd);

    // The current configuration; callers keep the one they got even if a
    // reload replaces it meanwhile.
    boost::shared_ptr<KXCPConfiguration> configuration() const;
    // Makes a copy of the given configuration current and applies its log
    // and cache levels (levels from the command line are not applied again).
    void applyConfiguration(const KXCPConfiguration& configuration);

    // A copy of the agent's configuration (empty while the agent link is
    // down or before the agent has sent one).
    KXL::KXLConfiguration agentConfiguration() const;
    // Replaces the agent's configuration with a copy of the given one.
    void setAgentConfiguration(const KXL::KXLConfiguration& configuration);

    // Opens the configured agent link and attaches its accesser to the
    // operator (agentlink/KXCPAgentConnection.cpp); 0, or non-zero on
    // failure.
    int connect_agent(const KXL::KXLOperatorSP& op) const;

    // The environment list of the shared environment cache; null when the
    // cache is not open or holds none.
    boost::intrusive_ptr<KXL::KXLEnvCache::EnvValuesList> getEnvList() const;

    int logLevel() const;
    int cacheLevel() const;
    const std::string& configPath() const { return m_configPath; }
    const std::string& vocCachePath() const { return m_vocCachePath; }
    const std::string& envCachePath() const { return m_envCachePath; }

    // The directory of the shared cache files.
    static const char* const kIpcDirectory;

    KXCPApplicationPrototype();
    ~KXCPApplicationPrototype();

private:
    int m_logLevel = -1;
    int m_cacheLevel = 0;
    boost::shared_ptr<KXCPConfiguration> m_configuration;
    KXL::KXLConfiguration m_agentConfiguration;
    mutable KXL::KXLLock m_lock1;
    mutable KXL::KXLLock m_lock2;
    std::string m_configPath = "/etc/opt/qor/hb/qorhb.conf";
    std::string m_vocCachePath;
    std::string m_envCachePath;
};

// Applies a log level to the three channels (a negative level changes
// nothing; above 1 libxml2 output indentation is turned on).
void set_log_levels(int level);
