// A qorhbd process that a benchmark runs: its start in the foreground on a
// configuration file, its stop, and what it leaves behind under its service
// name (the pid file, and the shared vocabulary and environment caches,
// each with its lock file, in the daemon's IPC folder, which every start
// creates whatever the configuration says) and their removal.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "application/KXCPApplication.h"

namespace bench {

// qorhbd -F in a session of its own, its output in dir/qorhbd.out.
inline pid_t start_daemon(const std::string& binary, const std::string& config,
                          const std::string& dir) {
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    setsid();
    const int out = open((dir + "/qorhbd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (out >= 0 && in >= 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
    }
    execl(binary.c_str(), binary.c_str(), "-F", "-f", config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

// Sends sig and waits up to 2 s for the process to end; then kills it.
inline void stop_process(pid_t pid, int sig) {
    if (pid <= 0)
        return;
    kill(pid, sig);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

inline void remove_daemon_files(const std::string& service) {
    const std::string ipc = std::string(KXCPApplicationPrototype::kIpcDirectory) + "/" + service;
    for (const std::string& path :
         {"/var/run/" + service + ".pid", ipc + ".voc.cache", ipc + ".voc.cache.lock",
          ipc + ".env.cache", ipc + ".env.cache.lock"})
        std::remove(path.c_str());
}

}  // namespace bench
