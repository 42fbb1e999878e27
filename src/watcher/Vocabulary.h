// KXCPVocabularyCache: the agent vocabularies that apply to one environment.
//
// A short-lived object: a caller builds it from an agent access and the
// process's handle on the shared vocabulary cache, asks envVocabularies for
// one environment and drops it. The shared cache holds no vocabularies yet,
// so every lookup answers an empty map; loading from the agent comes with
// the environment caches.
#pragma once

#include <map>
#include <set>

#include <boost/intrusive_ptr.hpp>

#include "KXL/KXLCache/KXLSharedCache.h"
#include "KXLCore/KXLGUID.h"
#include "KXLCore/KXLVocID.h"

namespace KXL {
class KXLAccessPrototype;
}

class KXCPVocabularyCache {
public:
    typedef std::map<KXL::KXLVocID, boost::intrusive_ptr<KXL::KXLVocPrototype>> VocabularyMap;

    KXCPVocabularyCache(boost::intrusive_ptr<KXL::KXLAccessPrototype> access,
                        boost::intrusive_ptr<KXL::KXLVocCache> cache);
    virtual ~KXCPVocabularyCache();

    KXCPVocabularyCache(const KXCPVocabularyCache&) = delete;
    KXCPVocabularyCache& operator=(const KXCPVocabularyCache&) = delete;

    // The vocabularies of one environment; empty when none are known.
    VocabularyMap envVocabularies(const KXL::eid_t& eid);

private:
    VocabularyMap m_seen;
    std::map<KXL::KXLEID, std::set<KXL::KXLVocID, KXL::KXLVocIDSortUniqueName>,
             KXL::KXLEnvIDComparator>
        m_index;
    boost::intrusive_ptr<KXL::KXLAccessPrototype> m_access;
    boost::intrusive_ptr<KXL::KXLVocCache> m_cache;
};
