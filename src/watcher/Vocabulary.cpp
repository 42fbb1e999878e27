// The per-process vocabulary cache (see Vocabulary.h).
#include "Vocabulary.h"

#include "KXLConnection/KXLAccessProvider.h"

KXCPVocabularyCache::KXCPVocabularyCache(boost::intrusive_ptr<KXL::KXLAccessPrototype> access,
                                         boost::intrusive_ptr<KXL::KXLVocCache> cache)
    : m_access(std::move(access)), m_cache(std::move(cache)) {}

KXCPVocabularyCache::~KXCPVocabularyCache() = default;

// An ID listed in m_index but not present in m_seen is skipped, so the answer can hold fewer
// vocabularies than the index names for the environment. The returned map holds counted pointers,
// which keep its vocabularies alive after this cache is gone.
KXCPVocabularyCache::VocabularyMap KXCPVocabularyCache::envVocabularies(const KXL::eid_t& eid) {
    VocabularyMap result;
    auto known = m_index.find(eid);
    if (known == m_index.end())
        return result;
    for (const KXL::KXLVocID& id : known->second) {
        auto seen = m_seen.find(id);
        if (seen != m_seen.end())
            result.insert(*seen);
    }
    return result;
}
