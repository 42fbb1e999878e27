// The operation-log agent ("op_log"): entries of the agent's operation log.
//
//   putOps  writes progress records: a record whose ID names an existing
//           entry updates it, a new ID adds one.
#pragma once

#include <vector>

#include "KXLAgents/KXLFunctional.h"
#include "KXLAgents/KXLRequestModificator.h"
#include "KXLCore/KXLInfo.h"

namespace KXL {

class KXLOpLogBase : public KXLFunctional {
public:
    virtual int putOps(const std::vector<KXLRequestProgressData>& ops) = 0;
};

class KXLOpLog : public virtual KXLRequestModificator<KXLOpLog>, public virtual KXLOpLogBase {};

class KXLOpLogAgent : public KXLRequestModificatorAgent<KXLOpLog>, public virtual KXLOpLog {
public:
    KXLOpLogAgent(const KXLEID& eid, const KXLAccessProviderSP& access);
    ~KXLOpLogAgent() override;

    KXLOpLog* getThis() override { return this; }

    int putOps(const std::vector<KXLRequestProgressData>& ops) override;
};

}  // namespace KXL
