// The per-process vocabulary cache (see Vocabulary.h).
#include "agent/Vocabulary.h"

#include <algorithm>
#include <memory>

#include "KXLAgents/KXLServerGroupAgent.h"
#include "KXLAgents/KXLSystemAgent.h"
#include "KXLConnection/KXLAccessProvider.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLVocabulary.h"
#include "KXLCore/vLog.h"

namespace {

// map_record writes this string as the voc_type of each listed entry and cachedVocabularyMap asks
// readCategory for it, so the two sides must stay the same. If they differ, a record would still
// be found but list nothing, and the agent would not be asked.
const char* const kMapCategory = "node-vocabulary-map";

// The caller owns the message; null when no factory is set.
KXL::KXLMessage* new_message() {
    KXL::KXLMsgFactorySP factory = KXL::KXLMessage::getFactory();
    return factory ? factory->createNew() : nullptr;
}

// The map record of an environment: a vocabulary element named after the
// environment, a header parameter, then one parameter per vocabulary.
std::string map_record(const KXL::eid_t& eid,
                       const std::vector<std::pair<std::string, std::string>>& ids) {
    using namespace KXL;
    // The holder destroys the message on every early return below. An empty string is this
    // function's only failure signal.
    auto_destroy<KXLMessage> message(new_message());
    if (!message || message->create(getStringByElemIdDefault(elem::vocabulary).c_str()) != 0)
        return std::string();
    KXL::KXLIteratorPtr it(message->newIterator());
    if (!it || it->putValue(eid.toString(), elem::name) != 0 ||
        it->putValue(std::string(KXCPVocabularyCache::kMapVersion), elem::version) != 0)
        return std::string();
    // The header parameter has no name and a voc_type other than kMapCategory, which sets it apart
    // from the entries. It is written even when ids is empty, so an environment without
    // vocabularies still gets a record.
    if (it->newChild(elem::param) != 0)
        return std::string();
    it->putValue(std::string("vocversion"), elem::category);
    it->putValue(std::string("vocabulary"), elem::voc_type);
    it->putValue(std::string(KXCPVocabularyCache::kMapVersion), elem::data);
    // Steps back up to the vocabulary element; without this the next parameter would be nested
    // inside this one instead of following it.
    it->seekParent();
    for (const auto& id : ids) {
        if (it->newChild(elem::param) != 0)
            return std::string();
        it->putValue(std::string("single-node-vocabulary"), elem::category);
        it->putValue(std::string(kMapCategory), elem::voc_type);
        it->putValue(id.first, elem::name);
        it->putValue(id.second, elem::version);
        it->seekParent();
    }
    char* text = it->serializeFromChild();
    if (text == nullptr)
        return std::string();
    // Copied first, because the serialized buffer belongs to this function and is released with
    // free.
    std::string out(text);
    ::free(text);
    return out;
}

}  // namespace

// Part of the key of each map record as well as of its content. After a change, records stored
// under the old value are no longer found and the agent is asked again.
const char* const KXCPVocabularyCache::kMapVersion = "4.0.0-1";

int KXCPVocabularySet::Reader::operator()(const KXL::KXLMessageIterator& at,
                                          KXCPVocabularySet& value) const {
    // Moves a clone, so the caller's iterator stays where it was. Without a vocabulary child,
    // value is left unchanged and the result is still 0.
    KXL::KXLIteratorPtr it(at.clone(false));
    if (!it || it->seekChild(KXL::elem::vocabulary) != 0)
        return 0;
    do {
        boost::intrusive_ptr<KXL::KXLVocPrototype> vocabulary(new KXL::KXLVocPrototype());
        if (KXL::KXLVocPrototype::Reader()(*it, *vocabulary) == 0)
            value.vocabularies.push_back(vocabulary);
    } while (it->seekNext(KXL::elem::vocabulary) == 0);
    return 0;
}

KXCPVocabularyCache::KXCPVocabularyCache(boost::intrusive_ptr<KXL::KXLAccessPrototype> access,
                                         boost::intrusive_ptr<KXL::KXLVocCache> cache)
    : m_access(std::move(access)), m_cache(std::move(cache)) {}

KXCPVocabularyCache::~KXCPVocabularyCache() = default;

// Answers from m_index and m_seen when this object has already loaded the environment. A failed
// load is not indexed, so the next call tries again.
KXCPVocabularyCache::VocabularyMap KXCPVocabularyCache::envVocabularies(const KXL::eid_t& eid) {
    VocabularyMap result;
    auto known = m_index.find(eid);
    if (known != m_index.end()) {
        for (const KXL::KXLVocID& id : known->second) {
            auto seen = m_seen.find(id);
            if (seen != m_seen.end())
                result.insert(*seen);
        }
        return result;
    }
    if (loadEnvVocabularies(eid, result) != 0)
        return result;
    // Creates the index entry even when result is empty, so an environment whose listed
    // vocabularies were all unreadable is not loaded again by this object.
    auto& ids = m_index[eid];
    for (const auto& entry : result) {
        m_seen.insert(entry);
        ids.insert(entry.first);
    }
    return result;
}

// Gets the ID list from the map record, or through the agent when there is none, then reads each
// vocabulary from the shared cache. 0 means the list had entries, not that all were read: with
// three listed and one gone, out gains two and the result is 0.
int KXCPVocabularyCache::loadEnvVocabularies(const KXL::eid_t& eid, VocabularyMap& out) {
    // Without the shared cache nothing fetched could be kept or read back:
    // no agent round trip for an answer that is empty in any case.
    if (!m_cache)
        return -1;
    IDList ids;
    if (!cachedVocabularyMap(eid, ids)) {
        const bool fetched = eid.isValid() ? envVocabularyIDsFromNode(eid, ids)
                                           : envVocabularyIDsFromServerGroup(ids);
        if (!fetched)
            return -1;
    }
    if (ids.empty())
        return -1;
    for (const auto& id : ids) {
        // A listed vocabulary that is gone or unreadable is left out.
        KXL::KXLVocID vocID(id.first.c_str(), id.second);
        boost::intrusive_ptr<KXL::KXLVocPrototype> vocabulary = m_cache->get(vocID);
        if (vocabulary)
            out.emplace(vocID, vocabulary);
    }
    return 0;
}

// True means a record exists, even if it lists nothing; that keeps an environment known to be
// empty from causing an agent request each time. Entries without a readable version are skipped.
bool KXCPVocabularyCache::cachedVocabularyMap(const KXL::eid_t& eid, IDList& ids) const {
    if (!m_cache)
        return false;
    boost::intrusive_ptr<KXL::KXLVocPrototype> record =
        m_cache->get(KXL::KXLVocID(eid.toString().c_str(), kMapVersion));
    if (!record)
        return false;
    ids.clear();
    for (const std::string& name : record->readCategory(kMapCategory)) {
        std::shared_ptr<KXL::KXLMessageIterator> parameter = record->readParameter(name);
        std::string version;
        if (parameter && parameter->getValue(version, KXL::elem::version) == 0)
            ids.emplace_back(name, version);
    }
    return true;
}

bool KXCPVocabularyCache::envVocabularyIDsFromNode(const KXL::eid_t& eid, IDList& ids) {
    KXCPVocabularySet vocabularies;
    KXL::KXLSystemAgent agent(eid, m_access);
    // Counted before the call, so failed requests count too.
    ++m_agentRequests;
    if (agent.getVocabulary(&vocabularies, {}, {}, {}) != 0) {
        KXCP_ERROR() << "failed to get vocabulary from node " << eid.toString() << std::endl;
        return false;
    }
    if (fillEnvVocabulary(eid, vocabularies) != 0)
        return false;
    // The list is read back from the cache rather than taken from the reply, so it matches the
    // record that is stored now, which another process may have replaced.
    return cachedVocabularyMap(eid, ids);
}

// Same path as for a node, with the record kept under the invalid ID.
bool KXCPVocabularyCache::envVocabularyIDsFromServerGroup(IDList& ids) {
    KXCPVocabularySet vocabularies;
    KXL::KXLServerGroupAgent agent(KXL::KXLEID::EID_INVALID, m_access);
    ++m_agentRequests;
    if (agent.getVocabulary(&vocabularies, std::set<KXL::KXLVocID>()) != 0) {
        KXCP_ERROR() << "failed to get server group vocabulary" << std::endl;
        return false;
    }
    if (fillEnvVocabulary(KXL::KXLEID::EID_INVALID, vocabularies) != 0)
        return false;
    return cachedVocabularyMap(KXL::KXLEID::EID_INVALID, ids);
}

// Does not touch m_index, so an environment already loaded by this object keeps its earlier answer
// until removeEnvVocabulary.
int KXCPVocabularyCache::fillEnvVocabulary(const KXL::eid_t& eid,
                                           const KXCPVocabularySet& vocabularies) {
    if (!m_cache) {
        KXCP_ERROR() << "vocabulary cache not initialized" << std::endl;
        return -1;
    }
    std::vector<std::pair<KXL::KXLVocID, std::string>> entries;
    IDList listed;
    for (const auto& vocabulary : vocabularies.vocabularies) {
        const KXL::KXLVocID& id = vocabulary->getVocID();
        entries.emplace_back(id, vocabulary->toText());
        listed.emplace_back(id.name().c_str(), id.version().c_str());
    }
    // Composed before anything is written, so a failure here leaves the cache as it was.
    const std::string record = map_record(eid, listed);
    if (record.empty()) {
        KXCP_ERROR() << "failed to compose message with vocabulary cache map" << std::endl;
        return -1;
    }
    // The vocabularies and the record go out in one write: a reader finds
    // either the old state or the new one whole.
    entries.emplace_back(KXL::KXLVocID(eid.toString().c_str(), kMapVersion), record);
    // Two vocabularies make three entries here, the map record being the last. KXL_CACHE_UNCHANGED
    // counts as success.
    const int rc = m_cache->insertAll(entries);
    if (rc != 0 && rc != KXL::KXL_CACHE_UNCHANGED) {
        KXCP_ERROR() << "failed to put vocabularies from Node " << eid.toString()
                     << " into cache : error code " << rc << std::endl;
        return -1;
    }
    for (const auto& id : listed)
        KXCP_LOG(6, mainLog) << "vocabulary " << id.first << "/" << id.second << " from "
                             << eid.toString() << " updated" << std::endl;
    return 0;
}

void KXCPVocabularyCache::removeEnvVocabulary(const KXL::eid_t& eid) {
    if (!m_cache)
        return;
    m_cache->remove(eid.toString(), kMapVersion);
    // Both steps are needed for a fresh fetch: with the index entry left, this object would answer
    // from memory; with the record left, it would reload the old list. m_seen is kept, as other
    // environments may index the same vocabularies.
    m_index.erase(eid);
}
