// The director of the routing benchmarks in a forked process, as the
// daemon runs it: listener, web clients, the test operator "echo" pooled
// with `workers` workers, and servconn linked to the bench's echo agent at
// dir/agent.sock (bench_socket.h starts it). Including this registers the
// echo operator (in one translation unit of a benchmark).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "../tests/support/EchoOperator.h"
#include "KXAXML/KXAXML.h"
#include "application/KXCPApplication.h"
#include "application/KXCPConfiguration.h"
#include "server/KXCPCONDirector.h"
#include "KXLCore/vLog.h"

namespace bench {

inline const bool echo_registered = (kxcp_register_echo_operator(), true);

// Forks the director listening on socketPath; runs until killed.
inline pid_t start_director(const std::string& service, const std::string& socketPath,
                            const std::string& dir, int workers) {
    const std::string text = "<qorhb><director><service-name>" + service +
                             "</service-name><listener><socket>" + socketPath +
                             "</socket></listener></director><cache><level>0</level></cache>"
                             "<connection><local><socket>" +
                             dir +
                             "/agent.sock</socket></local></connection>"
                             "<operators><echo><max_instances>" +
                             std::to_string(workers) + "</max_instances><start_instances>" +
                             std::to_string(workers) +
                             "</start_instances></echo></operators>"
                             // the web link takes the largest requests whole
                             "<limits><request-bytes>67108864</request-bytes></limits></qorhb>";
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    mainLog.clearFlags(vLog::kStderr);
    KXAXML message;
    KXCPConfiguration cfg;
    if (message.parseBuffer(text.c_str(), static_cast<int>(text.size())) != 0 ||
        KXCPConfiguration::parse(message, cfg) != 0)
        _exit(2);
    KXCPApplicationPrototype::instance()->applyConfiguration(cfg);
    boost::intrusive_ptr<KXCPDirectorPrototype> director(new KXCPDirectorPrototype(service));
    director->run(&message);
    _exit(0);
}

}  // namespace bench
