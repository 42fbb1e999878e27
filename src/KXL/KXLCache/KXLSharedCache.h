// The framework's shared vocabulary and environment caches.
//
// Every process of the daemon opens the same two cache files (the daemon
// creates them, the processes it forks re-open them without creating). A
// cache file is a store of our own format: a header line naming the kind
// and the format version, followed by the entries. The daemon only creates,
// opens and closes the stores for now; no entries are written into them
// yet, so vocabulary lookups find nothing.
//
// The environment list of the environment cache is one flat array, sorted by
// environment ID, of pairs of an ID and a self-relative pointer to the
// environment's core record (KXLEnvCore), so that it can lie in memory that
// every process maps at an address of its own. An EnvValuesList is a
// read-only view of such an array; the cache answers the list last handed
// to it (setEnvList), null while it has none. A reader keeps the list it
// took, and with it the memory behind it, however the cache changes.
//
// One store of each kind is open per process at a time; vocCache() and
// envCache() answer it (null while none is open).
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "KXLCore/KXLEnv.h"
#include "KXLCore/KXLFlatSortedArray.h"
#include "KXLCore/KXLGUID.h"
#include "KXLCore/KXLRefCounter.h"
#include "KXLCore/KXLSharedMemoryPointer.h"

namespace KXL {

// Result codes of initVocCache / initEnvCache.
enum KXLCacheResult : int {
    KXL_CACHE_OK = 0,
    KXL_CACHE_NO_DIRECTORY = -1,  // the cache directory cannot be made
    KXL_CACHE_NO_FILE = -2,       // the file cannot be opened or created
    KXL_CACHE_BAD_FORMAT = -3,    // the file is not a store of that kind
    KXL_CACHE_IO_ERROR = -4,      // reading or writing the header failed
};

// One open store file (the descriptor is closed with the last reference).
class KXLCacheStore : public virtual KXLRefCounter {
public:
    ~KXLCacheStore() override;

    const std::string& path() const { return m_path; }
    const std::string& kind() const { return m_kind; }

protected:
    KXLCacheStore(std::string kind, std::string path, int fd);

private:
    std::string m_kind;
    std::string m_path;
    int m_fd;
};

// One agent vocabulary (object classes, their parameters and operations)
// as the vocabulary cache hands it out. The cache stores none yet, so the
// class carries nothing more than its identity.
class KXLVocPrototype : public virtual KXLRefCounter {};

// The shared vocabulary cache.
class KXLVocCache : public KXLCacheStore {
public:
    KXLVocCache(const std::string& path, int fd) : KXLCacheStore("vocabulary", path, fd) {}
};

// The shared environment cache.
class KXLEnvCache : public KXLCacheStore {
public:
    // The cached environments, in environment ID order.
    class EnvValuesList : public virtual KXLRefCounter {
    public:
        typedef KXLSharedMemoryManager::pointer_type<KXLEnvCore> CorePointer;
        typedef KXLFlatSortedArray<KXLEID, CorePointer, KXLEnvIDComparator> Array;

        class const_iterator {
        public:
            explicit const_iterator(const Array::Record* entry) : m_entry(entry) {}

            const_iterator& operator++() {
                ++m_entry;
                m_env.reset();
                return *this;
            }
            bool operator==(const const_iterator& other) const { return m_entry == other.m_entry; }
            bool operator!=(const const_iterator& other) const { return m_entry != other.m_entry; }
            // The entry's environment, made on first use (null for an entry
            // without a core record).
            boost::shared_ptr<KXLEnv> operator*() const;
            const KXLEnv* operator->() const { return (**this).get(); }

        private:
            const Array::Record* m_entry;
            mutable boost::shared_ptr<KXLEnv> m_env;
        };

        // A view of array, which lies in memory that memory keeps alive
        // (null when the array outlives every list).
        EnvValuesList(const Array& array, boost::intrusive_ptr<const KXLRefCounter> memory)
            : m_array(array), m_memory(std::move(memory)) {}

        const_iterator begin() const { return const_iterator(m_array.records()); }
        const_iterator end() const { return const_iterator(m_array.records() + m_array.size()); }
        std::size_t size() const { return m_array.size(); }
        bool empty() const { return m_array.empty(); }
        // The environment with that ID; null when the list has none.
        boost::shared_ptr<const KXLEnv> getEnv(const KXLEID& eid) const;

    private:
        const Array& m_array;
        boost::intrusive_ptr<const KXLRefCounter> m_memory;
    };

    KXLEnvCache(const std::string& path, int fd) : KXLCacheStore("environment", path, fd) {}

    // The environment list; null while the cache holds no environments.
    boost::intrusive_ptr<EnvValuesList> getEnvList() const { return m_envList; }
    // Makes list (complete, never changed afterwards) the one getEnvList
    // answers; null takes the list away.
    void setEnvList(boost::intrusive_ptr<EnvValuesList> list) { m_envList = std::move(list); }

private:
    boost::intrusive_ptr<EnvValuesList> m_envList;
};

// Opens (create: creates when missing, with its directory, mode 0750) the
// process's vocabulary cache at path. 0, or a negative KXLCacheResult.
int initVocCache(const std::string& path, bool create);
// The open vocabulary cache, null when none is open.
boost::intrusive_ptr<KXLVocCache> vocCache();
// Closes this process's vocabulary cache (the file stays).
void finiVocCache();

int initEnvCache(const std::string& path, bool create);
boost::intrusive_ptr<KXLEnvCache> envCache();
void finiEnvCache();

}  // namespace KXL
