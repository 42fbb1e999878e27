// A synchronous link to the stand-in agent as a worker process holds it: a
// blocking local-socket pipe whose greeting (from "kxagent") has been read,
// an accesser over it named after the greeting, and a KXCPSyncAccess over
// that accesser. Tests that call the agent through KXACall open one per
// test; given an event loop, the pipe is bound to it after the greeting, for
// the access's asynchronous connection.
#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "agent/KXCPSyncAccess.h"
#include "KXLConnection/KXLAccesser.h"
#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLControl/KXLEventLoop.h"
#include "KXLConnection/KXLHandle.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLMessage.h"
#include "support/standin_process.h"

namespace standin {

class SyncLink {
public:
    ~SyncLink() { close(); }

    ::testing::AssertionResult open(const std::string& socketPath,
                                    const KXL::KXLEventLoopSP& loop = KXL::KXLEventLoopSP()) {
        const int fd = connectLocal(socketPath);
        if (fd < 0)
            return ::testing::AssertionFailure() << "cannot connect to " << socketPath;
        m_handle.reset(new KXL::KXLHandle(fd));
        m_pipe = new KXL::KXLNamedPipePrototype(m_handle);
        KXL::auto_destroy<KXL::KXLMessage> greeting(
            m_pipe->receiveUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
        if (!greeting)
            return ::testing::AssertionFailure() << "no greeting";
        if (greeting->getOrigin() != "kxagent" || greeting->getTarget().empty())
            return ::testing::AssertionFailure() << "greeting " << greeting->toText();
        name = greeting->getTarget();
        if (loop && m_pipe->initialize(loop) != 0)
            return ::testing::AssertionFailure() << "cannot bind the pipe";
        KXL::KXLAccesserOnceSP accesser(new KXL::KXLAccesserOncePrototype(
            KXL::KXLTransportSP(m_pipe.get()), KXL::KXLOperatorSP()));
        accesser->setID(name);
        access = new KXCPSyncAccess(KXL::KXLAccesserSP(accesser.get()));
        access->setTimeLimit(std::chrono::seconds(10));
        return ::testing::AssertionSuccess();
    }

    void close() {
        access.reset();
        if (m_pipe) {
            m_pipe->initialize(KXL::KXLEventLoopSP());  // unbound from a loop, if it was
            m_pipe.reset();
        }
        if (m_handle)
            m_handle->close();
    }

    std::string name;  // the agent's name for the link (the greeting's target)
    KXCPSyncAccessSP access;

private:
    KXL::KXLHandleSP m_handle;
    boost::intrusive_ptr<KXL::KXLNamedPipePrototype> m_pipe;
};

}  // namespace standin
