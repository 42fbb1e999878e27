// The daemon's start-up: daemonising with a status pipe to the waiting
// parent, the new session and standard descriptors, resource limits, the
// pid file, the shared caches, the worker routine that runs the director,
// and the handler that the framework's fork runs in child processes.
//
// Start-up order in the daemon: SIGPIPE ignored, new session, limits,
// application initialisation, the log directory and the listener's
// directory checked, pid file, process ID, vocabulary cache, environment
// cache, signal handlers, director, fork handler, director run; once the
// director listens and its workers run, status 0 to the parent and the
// announcement. With -F the same steps run in the process itself, without
// the fork, the new session, the descriptor changes and the status pipe.
//
// A start that fails says why on the operator's standard error: in the
// foreground the error records reach it until the announcement moves
// standard error into the main log; daemonised, the child's standard error
// is a second pipe that the waiting parent copies to its own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "application/KXCPCommandLine.h"

class KXCPDirectorPrototype;

// The process-wide director reference: empty until the worker routine fills
// it, emptied at shut-down and in forked children.
boost::intrusive_ptr<KXCPDirectorPrototype>& kxcp_director();

// The pid file of a service: "/var/run/" + service + ".pid".
std::string pid_file_path(const std::string& serviceName);

// Sets both limits of a resource to unlimited; 0 or -1.
int set_unlimited_resource(int resource);
// Opens and locks the current configuration's pid file; the descriptor, or
// -1 (another instance holds it, or the file cannot be opened).
int lock_pid_file();
// Replaces the pid file whole (a reader sees it with the process ID or not
// at all): writes the ID to a locked file beside it, renames that over it,
// and makes fd hold the new file (and so its lock); 0 or -1.
int write_pid(int fd);
// Unlocks and closes the pid file (which stays on disk); 0.
int unlock_pid_file(int fd);
// Opens the shared vocabulary / environment cache (creating it when
// create); 0 or -1.
int initVocabularyCache(bool create);
int initEnvironmentsCache(bool create);
// Clears the main channel's syslog flag and moves standard error into the
// main channel's file (when it has one).
void move_stderr_into_log();
// move_stderr_into_log, then logs the start.
void announce_start();
// The listener socket's directory must exist: else "Cannot listen to "
// with the reason, and -1 (checked before any worker is started).
int check_listener_directory();

// Installs the signal handlers, creates and runs the director; returns when
// the director's loop has ended (0), 1 when the set-up failed, -1 when the
// director could not start. ready runs once the director listens and its
// workers have started, as the loop takes its first event.
int worker_thread(const std::function<void()>& ready = {});
// The fork handler for child processes: drops the inherited director
// without destroying it, re-opens the shared caches, ignores SIGHUP.
void child_atfork();

// Start-up in the foreground or through Daemonize.
int startWorkerThread(const KXCPCommandLine& cmd);
int Daemonize(const KXCPCommandLine& cmd);
// The parent's side of Daemonize: waits for the child's status and exits
// with it; -1 when the child ended without a status. Until then, what the
// child writes to textFd's pipe (its standard error; -1: none) is copied to
// the parent's standard error.
int doParent(pid_t child, int readFd, int textFd = -1);
// The child's side of Daemonize; errorFd becomes its standard error until
// the start is announced.
void doChild(int writeFd, int errorFd, const KXCPCommandLine& cmd);
// New session, working directory "/", /dev/null on descriptors 0 to 2.
int doChildReady();
