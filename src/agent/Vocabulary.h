// KXCPVocabularyCache: the agent vocabularies that apply to one environment.
//
// A short-lived object: a caller builds it from an agent access and the
// process's handle on the shared vocabulary cache, asks envVocabularies for
// one environment and drops it. The answer comes from the shared cache,
// which every process of the daemon reads: the environment's vocabulary map
// record (a vocabulary named after the environment ID, version "4.0.0-1",
// listing the names and versions of its vocabularies as parameters of the
// category "node-vocabulary-map") and the vocabularies it lists. Only when
// the record is missing does the object ask the agent (the node's system
// service, or the server group for the invalid ID), store what came back
// for everybody and read the record back.
//
// The shared cache's writers exclude each other and publish whole states
// (KXLSharedCache.h), so workers that miss at the same time each store a
// complete record and the last one wins.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "KXLCache/KXLSharedCache.h"
#include "KXLCore/KXLGUID.h"
#include "KXLCore/KXLVocID.h"

namespace KXL {
class KXLAccessPrototype;
class KXLMessageIterator;
}  // namespace KXL

// The vocabularies of an agent reply ("vocabularies" element), in order.
struct KXCPVocabularySet {
    std::vector<boost::intrusive_ptr<KXL::KXLVocPrototype>> vocabularies;

    // Reads every vocabulary child; a child that is not a vocabulary is
    // skipped. 0.
    struct Reader {
        int operator()(const KXL::KXLMessageIterator& it, KXCPVocabularySet& value) const;
    };
};

class KXCPVocabularyCache {
public:
    typedef std::map<KXL::KXLVocID, boost::intrusive_ptr<KXL::KXLVocPrototype>> VocabularyMap;

    // The version under which vocabulary map records are stored.
    static const char* const kMapVersion;

    KXCPVocabularyCache(boost::intrusive_ptr<KXL::KXLAccessPrototype> access,
                        boost::intrusive_ptr<KXL::KXLVocCache> cache);
    virtual ~KXCPVocabularyCache();

    KXCPVocabularyCache(const KXCPVocabularyCache&) = delete;
    KXCPVocabularyCache& operator=(const KXCPVocabularyCache&) = delete;

    // The vocabularies of one environment (the server group's for the
    // invalid ID); empty when none can be had.
    VocabularyMap envVocabularies(const KXL::eid_t& eid);
    // Stores the vocabularies in the shared cache and the environment's map
    // record listing those stored; 0, or -1.
    int fillEnvVocabulary(const KXL::eid_t& eid, const KXCPVocabularySet& vocabularies);
    // Drops the environment's map record (the vocabularies stay) and
    // forgets the environment here.
    void removeEnvVocabulary(const KXL::eid_t& eid);

    // How many agent requests this object made (for tests).
    int agentRequests() const { return m_agentRequests; }

private:
    // (name, version) of each vocabulary the record lists; false without
    // a record.
    typedef std::vector<std::pair<std::string, std::string>> IDList;

    int loadEnvVocabularies(const KXL::eid_t& eid, VocabularyMap& out);
    bool cachedVocabularyMap(const KXL::eid_t& eid, IDList& ids) const;
    bool envVocabularyIDsFromNode(const KXL::eid_t& eid, IDList& ids);
    bool envVocabularyIDsFromServerGroup(IDList& ids);

    VocabularyMap m_seen;
    std::map<KXL::KXLEID, std::set<KXL::KXLVocID, KXL::KXLVocIDSortUniqueName>,
             KXL::KXLEnvIDComparator>
        m_index;
    boost::intrusive_ptr<KXL::KXLAccessPrototype> m_access;
    boost::intrusive_ptr<KXL::KXLVocCache> m_cache;
    int m_agentRequests = 0;
};
