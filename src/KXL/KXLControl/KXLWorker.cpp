// The worker process of an accesser pool (see KXLWorker.h).
#include "KXLControl/KXLWorker.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <memory>

#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLConnection/KXLHandle.h"
#include "KXLControl/KXLOpFactory.h"
#include "KXLControl/KXLOperator.h"
#include "KXLControl/KXLSignalSet.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLTypeFlags.h"
#include "KXLCore/vLog.h"

namespace KXL {

namespace {

constexpr std::chrono::seconds kIdleTurnAfter{1};

// Whether no request came within kIdleTurnAfter: the worker is idle.
bool stays_idle(KXLEventLoopPipePrototype& pipe) {
    return pipe.awaitMessage(std::chrono::steady_clock::now() + kIdleTurnAfter) == -2;
}

// Asks the pool to end this worker: a message of its own kind, which the
// pool takes in order with the marks, so a request it sent meanwhile is
// still served first.
bool send_leaving(KXLEventLoopPipePrototype& pipe) {
    KXLMsgFactorySP factory = KXLMessage::getFactory();
    KXLMessage* message = factory ? factory->createNew() : nullptr;
    if (message == nullptr || message->create() != 0 || message->setType(KXL_TYPE_LEAVING) != 0) {
        ifDestroy(message);
        return false;
    }
    return pipe.send(message, -1);
}

}  // namespace

void runWorkerProcess(const KXLOpFactorySP& factory, const KXLOperatorPrototype* parentInstance,
                      int fd) {
    KXLSignalSet::resetInChild();
    KXLHandle::closeAllExcept({fd});

    KXLOperatorSP op = factory ? factory->createOperator() : KXLOperatorSP();
    if (!op) {
        KXCP_ERROR() << "cannot create the operator of a worker process" << std::endl;
        _exit(1);
    }
    if (parentInstance != nullptr && parentInstance->getConfiguration() != nullptr)
        op->setConfiguration(parentInstance->getConfiguration());

    // The socket is not bound to any loop: reads and writes block. The loop
    // only serves the operator's own timers between requests.
    KXLHandleSP handle(new KXLHandle(fd));
    KXLEventLoopPipeSP pipe(new KXLEventLoopPipePrototype(handle, handle));
    KXLAccesserOnceSP accesser(new KXLAccesserOncePrototype(pipe, op));
    accesser->setID(op->getID());
    op->setEventLoop(KXLEventLoopSP(new KXLEventLoopPrototype));
    op->initAccesser(accesser);
    op->init();

    bool leaving = false;
    for (;;) {
        if (op->takeIdleTurn() && !leaving && stays_idle(*pipe) && op->idleTurn())
            leaving = send_leaving(*pipe);
        KXLMessage* request = accesser->receive();
        if (request == nullptr)
            break;
        op->handleIncoming(request, accesser);
        op->getEventLoop()->poll();
        if (!pipe->sendMark())
            break;
    }
    std::fflush(nullptr);
    _exit(0);
}

}  // namespace KXL
