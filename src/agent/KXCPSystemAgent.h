// KXCPSystemAgent: hands a new configuration to the agent's "system"
// service.
//
// sendConfiguration writes the whole document (XML declaration and tree) in
// Base64 as the value of the system group's command "configuration"
// (data/system/configuration, command flags 4) and waits for the ok mark.
// 0 when the agent accepted the configuration, else the failure code
// (KXL::getLastErrorData() has the agent's text).
#pragma once

#include <libxml/tree.h>

#include "KXLAgents/KXLRequestModificator.h"

class KXCPSystemAgent : public KXL::KXLRequestModificatorAgent<KXCPSystemAgent> {
public:
    explicit KXCPSystemAgent(const KXL::KXLAccessProviderSP& access);
    ~KXCPSystemAgent() override;

    KXCPSystemAgent* getThis() override { return this; }

    int sendConfiguration(xmlDoc* document);
};
