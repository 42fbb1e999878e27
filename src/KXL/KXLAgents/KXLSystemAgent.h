// The system agent of an environment ("system").
//
//   generatePass   one-time log-on credentials for an environment
//   getVocabulary  the environment's vocabularies, filtered by vocabulary
//                  names, categories and parameter names (each list empty:
//                  no filter)
//
// VocMap as for KXLServerGroupAgent::getVocabulary.
#pragma once

#include <string>
#include <vector>

#include "KXLAgents/KXLAgentIDs.h"
#include "KXLAgents/KXLManagerCall.h"
#include "KXLAgents/KXLRequestModificator.h"
#include "KXLCore/KXLAuthName.h"
#include "KXLCore/KXLGUID.h"
#include "KXLMessage/KXLElementIDs.h"

namespace KXL {

// Reaches the kSystem target with one plain operation and one template. The template's body stands
// here because it must be visible wherever a VocMap is chosen. getVocabulary writes three filter
// lists into one request and leaves the reply to VocMap's own Reader, so no vocabulary type has to
// be known here.
class KXLSystemAgent : public KXLRequestModificatorAgent<KXLSystemAgent> {
public:
    KXLSystemAgent(const KXLEID& eid, const KXLAccessProviderSP& access);
    ~KXLSystemAgent() override;

    KXLSystemAgent* getThis() override { return this; }

    int generatePass(KXLAuthName* name, const KXLEID& eid);

    template <class VocMap>
    int getVocabulary(VocMap* map, const std::vector<std::string>& names,
                      const std::vector<std::string>& categories,
                      const std::vector<std::string>& parameters);
};

template <class VocMap>
int KXLSystemAgent::getVocabulary(VocMap* map, const std::vector<std::string>& names,
                                  const std::vector<std::string>& categories,
                                  const std::vector<std::string>& parameters) {
    if (map == nullptr) {
        return refuseArgument("getVocabulary");
    }
    return runManagerCommand(
        requestAgent(), elem::get_vocabulary,
        [&](KXLMessageIterator& it) {
            // The filters are written in the order names, categories, parameters; an empty one
            // goes through its writer too, and the first failure stops the rest.
            int result =
                KXLWriterID(KXLWriterList(KXLStringWriter(), elem::name), elem::names)(it, names);
            if (result == 0) {
                result = KXLWriterID(KXLWriterList(KXLStringWriter(), elem::category),
                                     elem::categories)(it, categories);
            }
            if (result == 0) {
                result = KXLWriterID(KXLWriterList(KXLStringWriter(), elem::param),
                                     elem::parameters)(it, parameters);
            }
            return result;
        },
        makeManagerReader(AgentTarget::kSystem, [map](const KXLMessageIterator& it) {
            // Reads straight into the caller's map, so its state after a failure is up to VocMap's
            // Reader. Any failure becomes KXL_REQUEST_BAD_REPLY; the cast makes both returns int,
            // which a lambda without a declared return type needs.
            if (it.getObject(*map, typename VocMap::Reader(), elem::vocabularies) != 0) {
                return static_cast<int>(KXL_REQUEST_BAD_REPLY);
            }
            return 0;
        }));
}

}  // namespace KXL
