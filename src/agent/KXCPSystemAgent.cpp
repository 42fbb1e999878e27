// KXCPSystemAgent: the configuration command of the agent's "system"
// service (see the header).
#include "agent/KXCPSystemAgent.h"

#include <memory>

#include <libxml/globals.h>

#include "KXLAgents/KXLAgentIDs.h"
#include "KXLAgents/KXLManagerCall.h"
#include "KXAXML/XmlTree.h"

// Dumps an XML document to text and sends it in Base64 as one command, using the base class's
// request calls in a fixed order: beginCommand, the value, then endCommandWithAnswer, which also
// yields the result.
KXCPSystemAgent::KXCPSystemAgent(const KXL::KXLAccessProviderSP& access)
    : KXL::KXLRequestModificatorAgent<KXCPSystemAgent>(KXL::KXLEID(), access) {
    setTarget(KXL::AgentTarget::kSystem);
}

KXCPSystemAgent::~KXCPSystemAgent() = default;

int KXCPSystemAgent::sendConfiguration(xmlDoc* document) {
    if (document == nullptr) {
        return KXL::refuseArgument("sendConfiguration");
    }
    xmlChar* dumped = nullptr;
    int size = 0;
    xmlDocDumpMemory(document, &dumped, &size);
    // Takes over the buffer libxml2 allocated before anything is checked, so it is freed on every
    // return below.
    XmlCharPtr text(dumped);
    if (!text || size <= 0) {
        return KXL::refuseArgument("sendConfiguration");
    }

    KXL::KXLIteratorPtr it(beginCommand("configuration", KXL::KXL_COMMAND_IN_GROUP));
    if (!it) {
        return KXL::getLastErrorData().code;
    }
    if (it->putValueBase64(reinterpret_cast<const char*>(text.get()), size, 0) != 0) {
        // The command was begun but cannot be completed, so it is given up before the error is
        // set.
        abandonRequest();
        KXL::setLastErrorData(KXL::KXL_REQUEST_NOT_SENT,
                              "cannot write the request to " + getTarget());
        return KXL::KXL_REQUEST_NOT_SENT;
    }
    return endCommandWithAnswer(new KXL::KXLOKReader(false));
}
