// The infrastructure manager agent ("infrastructurem"): the folder tree of
// nodes, containers and virtual machines.
//
//   list             the nodes below a parent, down to a depth
//   getPhysicalRoot  the root of the infrastructure tree
//   getLogicalRoot   the root of the logical folder tree
#pragma once

#include <vector>

#include "KXLAgents/KXLFunctional.h"
#include "KXLAgents/KXLRequestModificator.h"
#include "KXLCore/KXLEnvRecords.h"
#include "KXLCore/KXLGUID.h"

namespace KXL {

class KXLInfrastructureMBase : public KXLFunctional {
public:
    // The nodes replace the vector's content, in the agent's order.
    virtual int list(std::vector<KXLInfrastructureNode>* nodes, const KXLGUID& parent,
                     int depth) = 0;
    virtual int getPhysicalRoot(KXLGUID* root) = 0;
    virtual int getLogicalRoot(KXLGUID* root) = 0;
};

class KXLInfrastructureM : public virtual KXLRequestModificator<KXLInfrastructureM>,
                           public virtual KXLInfrastructureMBase {};

class KXLInfrastructureMAgent : public KXLRequestModificatorAgent<KXLInfrastructureM>,
                                public virtual KXLInfrastructureM {
public:
    KXLInfrastructureMAgent(const KXLEID& eid, const KXLAccessProviderSP& access);
    ~KXLInfrastructureMAgent() override;

    KXLInfrastructureM* getThis() override { return this; }

    int list(std::vector<KXLInfrastructureNode>* nodes, const KXLGUID& parent, int depth) override;
    int getPhysicalRoot(KXLGUID* root) override;
    int getLogicalRoot(KXLGUID* root) override;

private:
    int getRoot(int command, KXLGUID* root);
};

}  // namespace KXL
