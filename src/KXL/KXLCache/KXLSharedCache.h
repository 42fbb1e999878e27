// The framework's shared vocabulary and environment caches.
//
// Every process of the daemon opens the same two cache files (the daemon
// creates them, the processes it forks re-open them without creating). A
// cache file is a store of our own format: the header line naming the kind
// and the format version, followed by the entries, each a key and a value
// (two 32-bit lengths, then the bytes).
//
// Many readers, more than one writer (the environment-cache maintainer for
// environments, any worker on a vocabulary miss), so a store is a snapshot
// that is replaced whole:
//   - a writer takes an exclusive flock on "<path>.lock" (released by the
//     kernel when the writer dies), reads the newest snapshot, changes its
//     own copy, writes it complete to a temporary file beside the store and
//     renames it over the store: writers exclude each other, and the rename
//     publishes the new state in one step;
//   - a reader keeps the snapshot it read (and its descriptor, so the file
//     cannot vanish under it) and reads again only when the path names
//     another file: it never sees a half-written store, and a writer that
//     died before its rename leaves the last complete state.
//
// The environment list of the environment cache is one flat array, sorted by
// environment ID, of pairs of an ID and a self-relative pointer to the
// environment's core record (KXLEnvCore), built once per snapshot. An
// EnvValuesList is a read-only view of such an array; a reader keeps the
// list it took, and with it the memory behind it, however the cache
// changes. setEnvList pins a list of the caller's in place of the store's.
//
// One store of each kind is open per process at a time; vocCache() and
// envCache() answer it (null while none is open).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "KXLCore/KXLEnv.h"
#include "KXLCore/KXLFlatSortedArray.h"
#include "KXLCore/KXLGUID.h"
#include "KXLCore/KXLRefCounter.h"
#include "KXLCore/KXLSharedMemoryPointer.h"
#include "KXLCore/KXLVocID.h"

namespace KXL {

class KXLMessage;
class KXLMessageIterator;

// Result codes of initVocCache / initEnvCache and of the writers.
enum KXLCacheResult : int {
    KXL_CACHE_OK = 0,
    KXL_CACHE_NO_DIRECTORY = -1,  // the cache directory cannot be made
    KXL_CACHE_NO_FILE = -2,       // the file cannot be opened or created
    KXL_CACHE_BAD_FORMAT = -3,    // the file is not a store of that kind
    KXL_CACHE_IO_ERROR = -4,      // reading or writing failed
    KXL_CACHE_UNCHANGED = -5,     // a write that found the entry as given
    KXL_CACHE_BUSY = -6,          // another writer held the lock too long
};

// One open store file.
class KXLCacheStore : public virtual KXLRefCounter {
public:
    typedef std::map<std::string, std::string> Entries;

    // One complete state of the store, as a reader holds it.
    class Snapshot : public KXLRefCounter {
    public:
        Snapshot() = default;
        ~Snapshot() override;
        Snapshot(const Snapshot&) = delete;
        Snapshot& operator=(const Snapshot&) = delete;

        Entries entries;
        // The file it was read from (kept open: the identity stays unique).
        int fd = -1;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    typedef boost::intrusive_ptr<const Snapshot> SnapshotSP;

    // What a change does: 0 changed (publish), KXL_CACHE_UNCHANGED nothing
    // to write, any other value aborts the write with that value.
    typedef std::function<int(Entries&)> Change;

    ~KXLCacheStore() override;

    const std::string& path() const { return m_path; }
    const std::string& kind() const { return m_kind; }

    // The newest complete state (read again only when the store was
    // replaced since); never null.
    SnapshotSP snapshot() const;
    // Applies change to the newest state under the writers' lock and
    // publishes the result; 0, or the change's or a KXLCacheResult value.
    int update(const Change& change);

    // How long a writer waits for the lock (milliseconds; 2000 by default).
    static void setLockWait(int milliseconds);

protected:
    KXLCacheStore(std::string kind, std::string path, int fd);

private:
    SnapshotSP readLocked(bool force) const;

    std::string m_kind;
    std::string m_path;
    mutable std::mutex m_mutex;
    mutable SnapshotSP m_snapshot;
};

// One agent vocabulary (object classes, their parameters and operations)
// as the vocabulary cache hands it out: its name, version, category and
// parameters. A parameter's own category (its element 1264 before the data
// element, by which readCategory finds it) is kept apart: readParameter
// exposes the parameter without it, so that the parameter's own 1264
// children (the environment types an "op_dict" applies to) are all that a
// reader of the subtree sees.
class KXLVocPrototype : public virtual KXLRefCounter {
public:
    // An empty vocabulary (message: null) or one read from a message's root
    // element (a vocabulary element).
    explicit KXLVocPrototype(const KXLMessage* message = nullptr);
    ~KXLVocPrototype() override;
    KXLVocPrototype(const KXLVocPrototype&) = delete;
    KXLVocPrototype& operator=(const KXLVocPrototype&) = delete;

    const KXLVocID& getVocID() const { return m_id; }
    const std::string& getCategory() const { return m_category; }
    // An iterator on the parameter's element without its category (the
    // iterator owns its message; null when there is no parameter of that
    // name).
    std::shared_ptr<KXLMessageIterator> readParameter(const std::string& name) const;
    // The parameter's category; empty when it has none or is not there.
    std::string parameterCategory(const std::string& name) const;
    // The names of the parameters of a category, in document order.
    std::vector<std::string> readCategory(const std::string& category) const;
    // The vocabulary element as text (what the shared cache stores).
    std::string toText() const;

    // Reads a vocabulary element at the current element; 0, or -1 when it
    // is not one (no name).
    struct Reader {
        int operator()(const KXLMessageIterator& it, KXLVocPrototype& value) const;
    };

private:
    struct Parameter {
        std::string name;
        std::string category;
        std::string element;  // the parameter element's text, without category
    };

    int read(const KXLMessageIterator& it);

    KXLVocID m_id;
    std::string m_category;
    std::vector<Parameter> m_parameters;
    std::string m_text;
};

// The keys of the shared vocabulary cache: 16 bytes made of a vocabulary ID
// (the MD5 digest of name, a NUL and version), whatever the lengths of the
// name and the version.
struct KXLVocBasic {
    static constexpr std::size_t kKeySize = 16;
    static std::string generateID(const KXLVocID& id);
    static std::string generateID(const std::string& name, const std::string& version);
};

// The shared vocabulary cache: vocabularies by the 16-byte key of their ID,
// as the text of their vocabulary element.
class KXLVocCache : public KXLCacheStore {
public:
    KXLVocCache(const std::string& path, int fd) : KXLCacheStore("vocabulary", path, fd) {}

    // Stores the vocabulary; 0, KXL_CACHE_UNCHANGED when it was there as
    // given, or another KXLCacheResult.
    int insert(const KXLVocID& id, const std::string& text);
    // Stores several in one write; 0, KXL_CACHE_UNCHANGED or a failure.
    int insertAll(const std::vector<std::pair<KXLVocID, std::string>>& vocabularies);
    // Drops the vocabulary; 0 (also when it was not there) or a failure.
    int remove(const std::string& name, const std::string& version);
    // The stored text; false when the cache has no such vocabulary.
    bool find(const KXLVocID& id, std::string& text) const;
    // The stored vocabulary, read; null when absent or unreadable.
    boost::intrusive_ptr<KXLVocPrototype> get(const KXLVocID& id) const;

    static std::string key(const std::string& name, const std::string& version);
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
            explicit const_iterator(const Array::Record* entry, const EnvValuesList* list = nullptr)
                : m_entry(entry), m_list(list) {}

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
            const EnvValuesList* m_list;
            mutable boost::shared_ptr<KXLEnv> m_env;
        };

        // A view of array, which lies in memory that memory keeps alive
        // (null when the array outlives every list).
        EnvValuesList(const Array& array, boost::intrusive_ptr<const KXLRefCounter> memory)
            : m_array(array), m_memory(std::move(memory)) {}

        const_iterator begin() const { return const_iterator(m_array.records(), this); }
        const_iterator end() const {
            return const_iterator(m_array.records() + m_array.size(), this);
        }
        std::size_t size() const { return m_array.size(); }
        bool empty() const { return m_array.empty(); }
        // The environment with that ID; null when the list has none.
        boost::shared_ptr<const KXLEnv> getEnv(const KXLEID& eid) const;

    protected:
        // The configuration text of a core record of this list ("" when
        // none is kept).
        virtual const std::string& configText(const KXLEnvCore* core) const;

    private:
        friend class const_iterator;
        boost::shared_ptr<KXLEnv> makeEnv(const KXLEnvCore& core) const;

        const Array& m_array;
        boost::intrusive_ptr<const KXLRefCounter> m_memory;
    };

    // One environment as a writer changes it.
    struct Record {
        KXLEnvCore core;
        std::string config;  // the configuration element's text ("" none)
    };
    typedef std::map<KXLEID, Record, KXLEnvIDComparator> Records;
    // What a transaction does: 0 changed, KXL_CACHE_UNCHANGED nothing.
    typedef std::function<int(Records&)> Transaction;

    KXLEnvCache(const std::string& path, int fd) : KXLCacheStore("environment", path, fd) {}

    // The environment list; null while the cache holds no environments.
    boost::intrusive_ptr<EnvValuesList> getEnvList() const;
    // Pins list (complete, never changed afterwards) as the one getEnvList
    // answers in this process; null unpins (the store's list again).
    void setEnvList(boost::intrusive_ptr<EnvValuesList> list);

    // Writers (see the file comment): one transaction is one publish.
    // Transactions deferred before it are published first.
    int apply(const Transaction& transaction);
    // A burst of writes in one publish: defer queues a transaction, flush
    // applies every queued one in order in one write (0, or the failure; the
    // queued ones are gone either way). getEnvList flushes first, so this
    // process reads what it wrote.
    void defer(Transaction transaction);
    int flush();
    // Inserts or replaces the environment; 0 or a KXLCacheResult.
    int insert(const KXLEnv& env);
    // Removes the environment; 0 (also when it was not there) or a failure.
    int remove(const KXLEID& eid);

    static Record recordOf(const KXLEnv& env);

private:
    int write(const Transaction& transaction);

    std::mutex m_deferMutex;
    std::vector<Transaction> m_deferred;
    mutable std::mutex m_listMutex;
    mutable SnapshotSP m_listSnapshot;
    mutable boost::intrusive_ptr<EnvValuesList> m_envList;
    boost::intrusive_ptr<EnvValuesList> m_pinned;
    bool m_isPinned = false;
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
