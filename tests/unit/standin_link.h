// A synchronous link to the stand-in agent as a worker process holds it: a
// blocking local-socket pipe whose greeting has been read, an accesser over
// it named after the greeting, and a KXCPSyncAccess over that accesser.
// Tests that call the agent through KXACall open one per test.
#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "KXCPSyncAccess.h"
#include "KXLConnection/KXLAccesser.h"
#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLConnection/KXLHandle.h"
#include "KXLMessage/KXLMessage.h"
#include "standin_process.h"

namespace standin {

class SyncLink {
public:
    ~SyncLink() { close(); }

    ::testing::AssertionResult open(const std::string& socketPath) {
        const int fd = connectLocal(socketPath);
        if (fd < 0)
            return ::testing::AssertionFailure() << "cannot connect to " << socketPath;
        m_handle.reset(new KXL::KXLHandle(fd));
        m_pipe = new KXL::KXLNamedPipePrototype(m_handle);
        KXL::KXLMessage* greeting =
            m_pipe->receiveUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        if (greeting == nullptr)
            return ::testing::AssertionFailure() << "no greeting";
        const std::string name = greeting->getTarget();
        greeting->destroy();
        if (name.empty())
            return ::testing::AssertionFailure() << "greeting without target";
        KXL::KXLAccesserOnceSP accesser(new KXL::KXLAccesserOncePrototype(
            KXL::KXLTransportSP(m_pipe.get()), KXL::KXLOperatorSP()));
        accesser->setID(name);
        access = new KXCPSyncAccess(KXL::KXLAccesserSP(accesser.get()));
        access->setTimeLimit(std::chrono::seconds(10));
        return ::testing::AssertionSuccess();
    }

    void close() {
        access.reset();
        m_pipe.reset();
        if (m_handle)
            m_handle->close();
    }

    KXCPSyncAccessSP access;

private:
    KXL::KXLHandleSP m_handle;
    boost::intrusive_ptr<KXL::KXLNamedPipePrototype> m_pipe;
};

}  // namespace standin
