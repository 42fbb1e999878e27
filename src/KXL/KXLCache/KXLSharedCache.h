// The framework's shared vocabulary and environment caches.
//
// Every process of the daemon opens the same two cache files (the daemon
// creates them, the processes it forks re-open them without creating). A
// cache file is a store of our own format: a header line naming the kind
// and the format version, followed by the entries. The daemon only creates,
// opens and closes the stores for now; no entries are written into them
// yet, so the environment list of a store is empty (null) and vocabulary
// lookups find nothing.
//
// One store of each kind is open per process at a time; vocCache() and
// envCache() answer it (null while none is open).
#pragma once

#include <cstddef>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "KXLCore/KXLRefCounter.h"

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
        std::size_t size() const { return 0; }
        bool empty() const { return true; }
    };

    KXLEnvCache(const std::string& path, int fd) : KXLCacheStore("environment", path, fd) {}

    // The environment list; null while the cache holds no environments.
    boost::intrusive_ptr<EnvValuesList> getEnvList() const { return {}; }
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
