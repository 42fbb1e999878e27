// Signals recorded by asio and handled from the loop (see KXLSignalSet.h).
#include "KXLControl/KXLSignalSet.h"

#include <csignal>
#include <set>

#include "KXLCore/vLog.h"

namespace KXL {

namespace {

// Every signal some set of this process catches.
std::set<int>& caught_signals() {
    // One set of numbers for the whole process, built on first use. It is static because
    // resetInChild has no KXLSignalSet object to ask.
    static std::set<int> signals;
    return signals;
}

}  // namespace

KXLSignalSet::KXLSignalSet(const KXLEventLoopSP& loop)
    : m_loop(loop), m_set(loop->context()), m_alive(std::make_shared<bool>(true)) {}

KXLSignalSet::~KXLSignalSet() {
    *m_alive = false;
    // The error_code overloads keep cancel and clear from throwing out of the destructor.
    boost::system::error_code ec;
    m_set.cancel(ec);
    for (const auto& entry : m_handlers) caught_signals().erase(entry.first);
    m_set.clear(ec);
}

int KXLSignalSet::add(int signo, Handler handler) {
    boost::system::error_code ec;
    // Read before the insertion below, which makes the map non-empty. A later add finds handlers
    // present and relies on the wait already started.
    bool first = m_handlers.empty();
    m_set.add(signo, ec);
    if (ec) {
        KXCP_ERROR() << "signal_set::add has failed for signal " << signo << ": " << ec.message()
                     << std::endl;
        return -1;
    }
    // Adding a signal again replaces its handler.
    m_handlers[signo] = std::move(handler);
    caught_signals().insert(signo);
    if (first)
        waitNext();
    return 0;
}

int KXLSignalSet::remove(int signo) {
    if (m_handlers.erase(signo) == 0)
        return -1;
    boost::system::error_code ec;
    m_set.remove(signo, ec);
    caught_signals().erase(signo);
    return ec ? -1 : 0;
}

void KXLSignalSet::waitNext() {
    // The lambda holds its own reference to the flag, so it can still read it after the set is
    // destroyed. It must do so before it touches any member.
    std::shared_ptr<bool> alive = m_alive;
    m_set.async_wait([this, alive](const boost::system::error_code& ec, int signo) {
        if (ec || !*alive)
            return;
        auto it = m_handlers.find(signo);
        if (it != m_handlers.end()) {
            // Runs a copy, because the handler may call remove(signo) or destroy the set, and
            // either would destroy the stored function while it runs.
            Handler handler = it->second;
            handler(signo);
        }
        // The flag is tested again since the handler may have destroyed the set. One async_wait
        // delivers one signal, so the wait has to be renewed.
        if (*alive && !m_handlers.empty())
            waitNext();
    });
}

void KXLSignalSet::resetInChild() {
    for (int signo : caught_signals()) {
        struct sigaction current;
        if (sigaction(signo, nullptr, &current) != 0)
            continue;
        // sa_handler is meaningful only without SA_SIGINFO, so the flag is tested first.
        if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN)
            continue;
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(signo, &dfl, nullptr);
    }
}

}  // namespace KXL
