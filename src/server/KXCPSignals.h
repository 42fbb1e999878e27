// SIGHUP (reload the configuration) and SIGTERM (shut the daemon down).
//
// The handlers that the kernel calls only record the signal and wake the
// event loop through a self-pipe; the work runs from the loop, one event at
// a time, in the order and with the records below:
//
//   SIGHUP   reconfigure_sig_handler: re-read the configuration file, make
//            it current, hand it to the director and let it reconfigure.
//   SIGTERM  background_sig_handler drains the director (it takes no new
//            work and stops its loop once the work in flight is answered,
//            within the configured grace, 10 s by default; what still runs
//            then is answered with an error); once the loop has returned,
//            finish_shutdown drops the director (never under its own
//            running loop), sends SIGTERM to every other process of the
//            daemon's session, reaps the children and releases the shared
//            document store.
//
// In the foreground (-F) SIGINT (Ctrl-C) does what SIGTERM does.
//
// Only the daemon's own process (the one that installed the handlers) does
// that. In any other process (the workers that the accesser pools fork)
// SIGTERM takes its default action at once, right in the handler, SIGINT is
// ignored (Ctrl-C reaches the whole job: the daemon ends its workers in
// order), and SIGHUP is ignored there. A daemon that does not lead its
// session (-F from a shell) ends only its own children, not the session.
#pragma once

#include <sys/procfs.h>

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

// Installs the SIGTERM and then the SIGHUP handler, and in the foreground
// the SIGINT handler; 0, or -1 with errno.
int install_signal_handlers();

// The loop-side work of SIGHUP.
void reconfigure_sig_handler(int sig);
// The loop-side work of SIGTERM: drains the director (which then stops its
// event loop) and remembers the signal for finish_shutdown.
void background_sig_handler(int sig);
// The signal that asked for shut-down (0 while none did).
int shutdown_signal();
// Completes the shut-down after the director's loop has returned: drops
// the director, signals the other processes of the session, reaps the
// children, releases the shared document store.
void finish_shutdown(int sig);

// Sends sig to every process of this process's session but itself (to its
// children only when it does not lead its session), then reaps this
// process's children. procRoot is "/proc" but for tests.
void signal_session(int sig, const std::string& procRoot = "/proc");

// Reads one process's "stat" file; 0, or -1 when it cannot be read.
int parse_proc_psinfo(const std::string& path, prpsinfo_t& info);

// Dispatches recorded signals from an event loop: while it lives, every
// recorded SIGHUP and SIGTERM runs its loop-side work on that loop.
class KXCPSignalWatcher {
public:
    explicit KXCPSignalWatcher(boost::asio::io_context& loop);
    ~KXCPSignalWatcher();

    KXCPSignalWatcher(const KXCPSignalWatcher&) = delete;
    KXCPSignalWatcher& operator=(const KXCPSignalWatcher&) = delete;

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

// Runs the loop-side work of every signal recorded so far (what the watcher
// does when it wakes up).
void dispatch_recorded_signals();
