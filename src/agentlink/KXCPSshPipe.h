// KXCPSshPipePrototype: the daemon's SSH link to the agent, pipe type
// "KXCPSSH".
//
// It is the framework's SSH pipe (KXL::KXLSshPipePrototype: ssh run from an
// argument vector, the password through the askpass helper, SSH1 refused)
// with a two-step close: the first forceClose asks the command pipe for a
// graceful close (ssh's input ends and the link ends when ssh has finished),
// a second one, while that is still under way, forces the close.
//
// The unit registers the type with the pipe factory during static
// initialisation and removes it again at exit.
#pragma once

#include <string>

#include "KXLConnection/KXLLocalCommandPipe.h"

class KXCPSshPipePrototype : public KXL::KXLSshPipePrototype {
public:
    static constexpr const char* kPipeType = "KXCPSSH";

    KXCPSshPipePrototype();
    ~KXCPSshPipePrototype() override;

    void forceClose() override;
    std::string getPipeType() const override { return kPipeType; }

    static KXL::KXLEventLoopPipeSP createInstance();
};
