// The worker process of an accesser pool.
//
// runWorkerProcess runs in the child right after the pool's fork (the fork
// hooks registered with pthread_atfork, such as the daemon's, have run
// already). It never returns: it gives caught signals their default action
// again, closes every bus descriptor it inherited but its own socket, makes a
// new operator instance with the factory (configured like the parent's
// instance), and serves requests one at a time: a blocking read of the next
// request, the operator's handleIncoming, whose replies and agent requests go
// out through blocking writes on the same socket, then the end of the
// request, told to the pool by a mark on the link (an empty frame, see
// KXLMessageFramer.h): it costs the pool no parse, and it often reaches
// the director in the same read as the reply before it. After a request
// whose operator asked for an idle turn, a worker that then waits a second
// for the next one gives the operator its turn (tidying up, giving memory
// back); when the operator asks to end, the worker sends the pool a message
// of the kind KXL_TYPE_LEAVING and serves on until the pool closes the
// socket (a request that crossed the message is still served). When the
// director's end of the socket closes, the worker ends with _exit: none of
// the inherited objects (the director, the other operators) is destroyed in
// the child, and nothing returns into main.
#pragma once

#include "KXLConnection/KXLAccesser.h"

namespace KXL {

[[noreturn]] void runWorkerProcess(const KXLOpFactorySP& factory,
                                   const KXLOperatorPrototype* parentInstance, int fd);

}  // namespace KXL
