// The daemon's start-up: daemonising with a status pipe to the waiting
// parent, the new session and standard descriptors, resource limits, the
// pid file, the shared caches, the worker routine that runs the director,
// and the handler that the framework's fork runs in child processes.
//
// Start-up order in the daemon: SIGPIPE ignored, new session, limits,
// application initialisation, pid file, process ID, vocabulary cache,
// environment cache, status 0 to the parent, announcement, signal handlers,
// director, fork handler, director run. With -F the same steps run in the
// process itself, without the fork, the new session, the descriptor changes
// and the status pipe.
#pragma once

#include <sys/types.h>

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
// Truncates the pid file and writes the process ID; 0 or -1.
int write_pid(int fd);
// Unlocks and closes the pid file (which stays on disk); 0.
int unlock_pid_file(int fd);
// Opens the shared vocabulary / environment cache (creating it when
// create); 0 or -1.
int initVocabularyCache(bool create);
int initEnvironmentsCache(bool create);
// Clears the main channel's syslog flag, moves standard error into the
// main channel's file and logs the start.
void announce_start();

// Installs the signal handlers, creates and runs the director; returns when
// the director's loop has ended (0), 1 when the set-up failed.
int worker_thread();
// The fork handler for child processes: drops the inherited director
// without destroying it, re-opens the shared caches, ignores SIGHUP.
void child_atfork();

// Start-up in the foreground or through Daemonize.
int startWorkerThread(const KXCPCommandLine& cmd);
int Daemonize(const KXCPCommandLine& cmd);
// The parent's side of Daemonize: waits for the child's status and exits
// with it; -1 when the child ended without a status.
int doParent(pid_t child, int readFd);
// The child's side of Daemonize.
void doChild(int writeFd, const KXCPCommandLine& cmd);
// New session, working directory "/", /dev/null on descriptors 0 to 2.
int doChildReady();
