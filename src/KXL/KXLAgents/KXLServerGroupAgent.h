// The server-group agent ("servergroup"): what the server group knows of its
// environments, and its vocabularies.
//
//   getInfo        the records of the given environments (every environment
//                  when the set is empty); mask selects the parts wanted
//   getVocabulary  the given vocabularies (every one when the set is empty)
//
// The environment record and the vocabulary map belong to the environment
// and vocabulary caches, so both operations take their types as template
// arguments: Env needs a default constructor and a nested Reader (as the
// records of KXLRecordIO.h have); VocMap needs a nested Reader that takes
// the reply's "vocabularies" element and leaves the map unchanged when it
// fails. Asynchronously (async, usually with progress(false)) the outputs
// are filled when the reply arrives, so they must outlive the call.
#pragma once

#include <set>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "KXLAgents/KXLAgentIDs.h"
#include "KXLAgents/KXLManagerCall.h"
#include "KXLAgents/KXLRequestModificator.h"
#include "KXLCore/KXLGUID.h"
#include "KXLCore/KXLVocID.h"
#include "KXLMessage/KXLElementIDs.h"

namespace KXL {

class KXLServerGroupAgent : public KXLRequestModificatorAgent<KXLServerGroupAgent> {
public:
    KXLServerGroupAgent(const KXLEID& eid, const KXLAccessProviderSP& access);
    ~KXLServerGroupAgent() override;

    KXLServerGroupAgent* getThis() override { return this; }

    template <class Env>
    int getInfo(const KXLEIDList& eids, std::vector<boost::shared_ptr<Env>>* envs,
                unsigned int mask);

    template <class VocMap>
    int getVocabulary(VocMap* map, const std::set<KXLVocID>& ids);
};

template <class Env>
int KXLServerGroupAgent::getInfo(const KXLEIDList& eids, std::vector<boost::shared_ptr<Env>>* envs,
                                 unsigned int mask) {
    if (envs == nullptr) {
        return refuseArgument("getInfo");
    }
    return runManagerCommand(
        requestAgent(), elem::get_info,
        [&](KXLMessageIterator& it) {
            int result = KXLWriterID(KXLWriterList(KXLGUID::Writer(), elem::eid),
                                     elem::environments)(it, eids);
            return result != 0 ? result : it.putValue(static_cast<long long>(mask), elem::mask);
        },
        makeManagerReader(AgentTarget::kServerGroup, [envs](const KXLMessageIterator& it) {
            std::vector<boost::shared_ptr<Env>> found;
            if (it.seekChild(elem::environment) == 0) {
                do {
                    boost::shared_ptr<Env> env = boost::make_shared<Env>();
                    if (typename Env::Reader()(it, *env) != 0) {
                        it.seekParent();
                        return static_cast<int>(KXL_REQUEST_BAD_REPLY);
                    }
                    found.push_back(env);
                } while (it.seekNext(elem::environment) == 0);
                it.seekParent();
            }
            envs->swap(found);
            return 0;
        }));
}

template <class VocMap>
int KXLServerGroupAgent::getVocabulary(VocMap* map, const std::set<KXLVocID>& ids) {
    if (map == nullptr) {
        return refuseArgument("getVocabulary");
    }
    return runManagerCommand(
        requestAgent(), elem::get_vocabulary,
        [&](KXLMessageIterator& it) {
            return KXLWriterID(KXLWriterList(KXLVocID::Writer(), elem::vocabulary),
                               elem::vocabularies)(it, ids);
        },
        makeManagerReader(AgentTarget::kServerGroup, [map](const KXLMessageIterator& it) {
            if (it.getObject(*map, typename VocMap::Reader(), elem::vocabularies) != 0) {
                return static_cast<int>(KXL_REQUEST_BAD_REPLY);
            }
            return 0;
        }));
}

}  // namespace KXL
