// KXLRawRequestAgent: a request agent without a fixed target or command.
//
// The caller names the target and writes the command itself:
//
//   KXL::KXLRawRequestAgent agent(KXL::KXLEID::EID_INVALID, access);
//   agent.setTarget("servconn");
//   KXL::KXLIteratorPtr it(agent.beginCommand("ping", 0, "servconn"));
//   int rc = agent.async(handler, "")->endCommand();
//
// Options return the request builder (KXLRequestAgent*), so a chain of
// options ends in endCommand or endCommandWithAnswer on the same agent.
#pragma once

#include "KXLAgents/KXLRequestModificator.h"

namespace KXL {

// (Inside the class the builder is named with its full name: the short name
// would be the private base's injected name.)
class KXLRawRequestAgent : public KXLRequestModificatorAgent<::KXL::KXLRequestAgent> {
public:
    KXLRawRequestAgent(const KXLEID& eid, const KXLAccessProviderSP& access);
    ~KXLRawRequestAgent() override;

    ::KXL::KXLRequestAgent* getThis() override { return &requestAgent(); }

    using KXLRequestModificatorAgent<::KXL::KXLRequestAgent>::beginCommand;
    using KXLRequestModificatorAgent<::KXL::KXLRequestAgent>::endCommand;
    using KXLRequestModificatorAgent<::KXL::KXLRequestAgent>::endCommandWithAnswer;
    using KXLRequestModificatorAgent<::KXL::KXLRequestAgent>::getRequestID;
    using KXLRequestModificatorAgent<::KXL::KXLRequestAgent>::getTarget;
    using KXLRequestModificatorAgent<::KXL::KXLRequestAgent>::setTarget;
};

}  // namespace KXL
