// The daemon's SSH pipe and its registration (see KXCPSshPipe.h).
#include "agentlink/KXCPSshPipe.h"

#include <cstdlib>

#include "KXLConnection/KXLListener.h"
#include "KXLConnection/KXLPipeFactory.h"

namespace {

void unregister_ssh_pipe() {
    KXL::getPipeFactory().unregisterClass(KXCPSshPipePrototype::kPipeType);
}

struct KXCPSshPipeRegistration {
    KXCPSshPipeRegistration() {
        // parse_peer gives SSH links their pipe type from its own constant, kSshPipeType, so that
        // string and kPipeType must stay equal.
        KXL::getPipeFactory().registerClass(KXCPSshPipePrototype::kPipeType,
                                            &KXCPSshPipePrototype::createInstance,
                                            &KXL::KXLNamedPipeListenerPrototype::createInstance, 0);
        std::atexit(unregister_ssh_pipe);
    }
} g_sshPipeRegistration;

}  // namespace

KXCPSshPipePrototype::KXCPSshPipePrototype() = default;

KXCPSshPipePrototype::~KXCPSshPipePrototype() = default;

KXL::KXLEventLoopPipeSP KXCPSshPipePrototype::createInstance() {
    return KXL::KXLEventLoopPipeSP(new KXCPSshPipePrototype);
}

void KXCPSshPipePrototype::forceClose() {
    if (!isClosing()) {
        // Set before close(0), so that a forceClose arriving during or after that call takes the
        // forced branch below.
        setClosing(true);
        close(0);
        return;
    }
    // The qualified name makes this a non-virtual call, which cannot come back to this override.
    KXL::KXLEventLoopPipePrototype::forceClose();
}
