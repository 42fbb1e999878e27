// What a daemon that a benchmark ran leaves behind under its service name,
// and its removal: the pid file, and the shared vocabulary and environment
// caches (each with its lock file) in the daemon's IPC folder, which every
// start creates whatever the configuration says.
#pragma once

#include <cstdio>
#include <string>

#include "application/KXCPApplication.h"

namespace bench {

inline void remove_daemon_files(const std::string& service) {
    const std::string ipc = std::string(KXCPApplicationPrototype::kIpcDirectory) + "/" + service;
    for (const std::string& path :
         {"/var/run/" + service + ".pid", ipc + ".voc.cache", ipc + ".voc.cache.lock",
          ipc + ".env.cache", ipc + ".env.cache.lock"})
        std::remove(path.c_str());
}

}  // namespace bench
