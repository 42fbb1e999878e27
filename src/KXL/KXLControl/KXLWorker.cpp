// The worker process of an accesser pool (see KXLWorker.h).
#include "KXLControl/KXLWorker.h"

#include <unistd.h>

#include <cstdio>

#include <memory>

#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLConnection/KXLHandle.h"
#include "KXLControl/KXLOpFactory.h"
#include "KXLControl/KXLOperator.h"
#include "KXLControl/KXLSignalSet.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLCore/vLog.h"

namespace KXL {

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

    for (;;) {
        KXLMessage* request = accesser->receive();
        if (request == nullptr)
            break;
        op->handleIncoming(request, accesser);
        op->getEventLoop()->poll();
        if (!pipe->sendMark() || op->retiring())
            break;
    }
    std::fflush(nullptr);
    _exit(0);
}

}  // namespace KXL
