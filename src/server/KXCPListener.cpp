// The director's listener for the web front end and its clients.
//
// The front end talks to the daemon over one local stream socket. Every
// connection it opens becomes a bus client: an accesser named "webclient"
// followed by a process-wide number (never reused while the daemon lives),
// entered in the routing map, so that its requests reach the director's
// handleIncoming as web-client messages and replies addressed to its name
// go back over the same connection. The first thing a client reads is its
// greeting: a packet whose target is its name.
//
// Started as root, the socket is made readable and writable for the group
// "apache" only (mode 060). A reload that names another socket path moves
// the listener: the new socket first, then the old one retires, accepting
// the connections its queue holds before it closes (a close would reset
// them). The start-up checks the socket's directory
// before any worker is started (check_listener_directory), so the commonest
// mistake is told before the daemon has done anything.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "application/KXCPApplication.h"
#include "server/KXCPCONDirector.h"
#include "server/KXCPDaemon.h"
#include "application/KXCPConfiguration.h"
#include "KXLConnection/KXLAccesser.h"
#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLConnection/KXLListener.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLCore/vLog.h"

namespace {

int web_clients = 0;

int new_client_stub(void* object, KXL::KXLEventLoopPipeSP pipe) {
    if (object == nullptr)
        return 0;
    return static_cast<KXCPDirectorPrototype*>(object)->newClient(pipe);
}

// A socket file at path left by a daemon that died without closing it. The
// pid file is locked by this process, so no other daemon of this service
// can own it: it is removed. Anything that is not a socket is left alone
// (listening then fails with a clear record).
void remove_stale_socket(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return;
    if (unlink(path.c_str()) != 0)
        KXCP_FAILED("unlink");
    else
        KXCP_LOG(1, mainLog) << "removed the stale socket " << path << std::endl;
}

}  // namespace

int check_listener_directory() {
    boost::shared_ptr<KXCPConfiguration> cfg =
        KXCPApplicationPrototype::instance()->configuration();
    const std::string path = cfg ? cfg->listenerSocket() : std::string();
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return 0;
    struct stat st;
    if (stat(path.substr(0, slash).c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return 0;
        errno = ENOTDIR;
    }
    KXCP_ERROR() << "Cannot listen to " << path << ": %m" << std::endl;
    return -1;
}

int KXCPDirectorPrototype::webClientCount() {
    return web_clients;
}

int KXCPDirectorPrototype::initListeners() {
    if (!m_listenerMap.empty())
        return 0;
    boost::shared_ptr<KXCPConfiguration> cfg =
        KXCPApplicationPrototype::instance()->configuration();
    return listen_at(cfg ? cfg->listenerSocket() : std::string());
}

int KXCPDirectorPrototype::moveListener(const std::string& path) {
    const std::string key = KXL::KXLNamedPipePrototype::getClassName();
    const auto current = m_listenerMap.find(key);
    if (m_draining || current == m_listenerMap.end() ||
        current->second.connectivity.getAddress() == path)
        return 0;
    const listener_t old = current->second;
    m_listenerMap.erase(current);
    if (listen_at(path) != 0) {
        m_listenerMap[key] = old;
        KXCP_ERROR() << "the listener stays at " << old.connectivity.getAddress() << "."
                     << std::endl;
        return -1;
    }
    // Clients the old socket had queued are taken, not reset.
    old.listener->retire();
    KXCP_LOG(1, mainLog) << "the listener moved from " << old.connectivity.getAddress() << " to "
                         << path << "." << std::endl;
    return 0;
}

std::string KXCPDirectorPrototype::listenerPath() const {
    const auto current = m_listenerMap.find(KXL::KXLNamedPipePrototype::getClassName());
    return current == m_listenerMap.end() ? std::string()
                                          : current->second.connectivity.getAddress();
}

int KXCPDirectorPrototype::listen_at(const std::string& path) {
    KXL::KXLConnectivityInfo info(KXL::KXLNamedPipePrototype::getClassName(), path, 0);
    KXL::KXLListenerSP listener(new KXL::KXLNamedPipeListenerPrototype);
    listener->advice(
        KXL::KXLGenericListenerPrototype::NewClientDelegate::fromStub(this, new_client_stub));
    remove_stale_socket(path);
    if (listener->listen(info, m_eventLoop) != 0) {
        KXCP_ERROR() << "Cannot listen to " << path << ": %m" << std::endl;
        return -1;
    }
    m_listenerMap[KXL::KXLNamedPipePrototype::getClassName()] =
        listener_t(listener, info, KXL::KXLConnectivityInfo());
    if (getuid() != 0)
        return 0;
    errno = 0;
    struct group* apache = getgrnam("apache");
    if (apache == nullptr) {
        if (errno == 0)
            errno = ENOENT;
        KXCP_FAILED("getgrnam");
        return -1;
    }
    if (chmod(path.c_str(), 060) != 0) {
        KXCP_FAILED("chmod");
        return -1;
    }
    if (chown(path.c_str(), static_cast<uid_t>(-1), apache->gr_gid) != 0) {
        KXCP_FAILED("chown");
        return -1;
    }
    return 0;
}

int KXCPDirectorPrototype::newClient(KXL::KXLEventLoopPipeSP pipe) {
    if (!pipe)
        return 0;
    // The accesser does not hold the director (which holds it in the
    // routing map): it is bound to the director's loop and delivers to the
    // director as its director.
    KXL::KXLAccesserOnceSP accesser(new KXL::KXLAccesserOncePrototype(
        pipe->getReadHandle(), pipe->getWriteHandle(), KXL::KXLOperatorSP(), 0));
    auto* link = dynamic_cast<KXL::KXLEventLoopPipePrototype*>(accesser->getTransport().get());
    if (link != nullptr) {
        link->initialize(m_eventLoop);
        // A client that sends part of a message and stops must not hold
        // its buffer for ever.
        boost::shared_ptr<KXCPConfiguration> configuration =
            KXCPApplicationPrototype::instance()->configuration();
        const int seconds =
            configuration ? configuration->inputTimeout() : KXCPConfiguration::kDefaultInputTimeout;
        link->setUnfinishedInputTimeout(std::chrono::seconds(seconds));
    }
    pipe->detach();

    const std::string name = "webclient" + std::to_string(++web_clients);
    if (link != nullptr)
        refuseLargeRequests(*link, name);
    KXL::KXLMessage* greeting = genPacket(name, 0, "0", KXL::KXL_PROTOCOL_VERSION);
    if (greeting != nullptr)
        accesser->send(greeting, -1);
    accesser->setID(name);
    addAccesser(name, accesser);
    return 0;
}

void KXCPDirectorPrototype::broadcastDisconnect(KXL::KXLAccesserSP accesser, const std::string& id,
                                                const std::string& a, const std::string& b,
                                                const std::string& c, const std::string& d) {
    KXL::KXLAccesserSP agent = m_Accesser;
    m_Accesser.reset();
    KXL::KXLDirectorPrototype::broadcastDisconnect(accesser, id, a, b, c, d);
    m_Accesser = agent;
}
