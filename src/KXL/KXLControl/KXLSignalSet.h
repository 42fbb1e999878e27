// KXLSignalSet: signals recorded by their handler, handled by the loop.
//
// A signal handler can do next to nothing safely, so the signals of the
// daemon (SIGTERM, SIGHUP ...) are caught by boost::asio::signal_set: the
// handler only records the signal and the loop runs the registered function
// later, in order, like any other event. A signal that arrives twice before
// the loop gets to it is handled once per arrival asio counts.
//
// A process forked from one that catches signals this way would share the
// parent's notification channel; resetInChild() gives every signal caught
// through a set its default action again in the child (signals the child
// ignores, such as SIGHUP after the daemon's fork hook, stay ignored).
#pragma once

#include <functional>
#include <map>
#include <memory>

#include <boost/asio/signal_set.hpp>

#include "KXLControl/KXLEventLoop.h"

namespace KXL {

class KXLSignalSet {
public:
    typedef std::function<void(int signo)> Handler;

    explicit KXLSignalSet(const KXLEventLoopSP& loop);
    ~KXLSignalSet();

    KXLSignalSet(const KXLSignalSet&) = delete;
    KXLSignalSet& operator=(const KXLSignalSet&) = delete;

    // Catches signo and runs handler from the loop after each arrival; 0, or
    // -1 (logged) when the signal cannot be caught.
    int add(int signo, Handler handler);
    // Stops catching signo (its default action is back); 0, or -1.
    int remove(int signo);

    // In a forked child: SIG_DFL for every signal a set of this process
    // catches, unless the child ignores it.
    static void resetInChild();

private:
    void waitNext();

    KXLEventLoopSP m_loop;
    boost::asio::signal_set m_set;
    std::map<int, Handler> m_handlers;
    // Lets a pending wait find out that the set is gone.
    std::shared_ptr<bool> m_alive;
};

}  // namespace KXL
