// Document caches: parsed documents by file name within one directory,
// compiled stylesheets (xslDocumentTraits) and XML documents
// (xmlDocumentTraits).
//
// The caches are class templates over a cache policy and a document traits
// class. The policy decides where entries live and whether they are shared
// between the daemon's processes; the traits load, name and free documents.
//
//   KXCPDocumentPrototypeT<Traits>           one document (get)
//   KXCPDocumentCachePrototypeT<Traits>      the abstract cache (isShared,
//                                            exists, document)
//   KXCPSharedDocumentCachePrototypeT<P, T>  the cache of a directory
//   KXCPSharedXSLDocumentCachePrototypeT<P>  the stylesheet cache handed out
//
// Everything is reference counted (KXL::KXLRefCounter, boost::intrusive_ptr).
// A document stays valid while its document object is held.
//
// Policies. NoCacheTraits (level 0) loads a file at every request and frees
// it when its last holder lets go. create_xsl_cache and create_xml_cache pick
// the policy by the application's cache level: KXCPSharedCacheTraits (level
// 2: loaded once into the shared store, never again) and CacheCheckTraits
// (level 1: loaded again when the file changed) while the store is open,
// else the level-0 policy (a reload that raised the level finds no store).
//
// Misses at the shared levels. The first process that misses a file claims
// its load in the store and publishes it; the others wait for that entry
// while the loader makes progress (store_load_wait() after its last sign
// of it, store_load_limit() after the claim at most, so all waiters of a
// loader that makes no progress go on together). A request the store
// cannot serve in time or room (a wait for a lock or for another process's
// load ran out, the waiters' places were all taken, or the load did not
// fit in the store) is served on the process-local road: the file is
// loaded for this request alone, in the process's memory, and neither
// stored nor kept. A load that loses a race to publish is freed.
//
// Versions. A holder keeps the version it holds; at level 1 a request is
// served the first version as new as the file was when it came (loadShared)
// and a newer version replaces an older one in the store, whose memory goes
// back once its last holder lets go.
//
// Names. Every name is checked with PathGuard (the cache's directory is an
// allowed root) before a file is looked at; a refused name is logged and
// answers "no document". A load that failed is not remembered.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <type_traits>

#include <boost/intrusive_ptr.hpp>

#include "transform/KXAMsgDocument.h"
#include "KXLCore/KXLRefCounter.h"
#include "KXLCore/KXLUtility.h"
#include "transform/XDocCache.h"
#include "transform/XSLTransformation.h"
#include "transform/utils.h"

class KXCPApplicationPrototype;

// --- entries ---------------------------------------------------------------------------------

// One cached document's record: the modification time of its file (-1: no
// valid document), the file's stamp as it was before the file was read
// (level 1 compares it), the moment that stamp was taken (the load's start
// on the steady clock, which all processes share) and, for a record of the
// process heap, the count of document objects holding it (the store counts
// its own entries' holders in its ledger: cache_entry_references).
class KXCPSharedCacheEntry : private KXL::noncopyable_::noncopyable {
public:
    virtual ~KXCPSharedCacheEntry() = default;
    time_t getTime() const { return m_time; }
    void setTime(time_t time) { m_time = time; }
    const file_stamp& stamp() const { return m_stamp; }
    void setStamp(const file_stamp& stamp) { m_stamp = stamp; }
    std::int64_t loaded() const { return m_loaded; }
    void setLoaded(std::int64_t moment) { m_loaded = moment; }

    int m_refs = 1;
    time_t m_time = 0;
    file_stamp m_stamp;
    std::int64_t m_loaded = 0;
};

// Now on the steady clock, in nanoseconds: the moments of loads and requests.
inline std::int64_t cache_moment() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <class Traits>
class KXCPSharedCacheDocumentEntryT : public KXCPSharedCacheEntry {
public:
    typedef typename Traits::document_type document_type;

    ~KXCPSharedCacheDocumentEntryT() override {
        if (m_document != Traits::null())
            Traits::free(m_document);
    }
    document_type getDocument() const { return m_document; }
    // Stores the document; the time stamp becomes time, or -1 for null.
    // Answers the document held before.
    document_type setDocument(document_type document, time_t time) {
        const document_type before = m_document;
        m_document = document;
        setTime(document == Traits::null() ? -1 : time);
        return before;
    }
    std::string documentPath() const { return Traits::path(m_document); }

private:
    document_type m_document = Traits::null();
};

// --- policies --------------------------------------------------------------------------------

// Cache level 0: nothing is shared or kept; each request loads the file.
struct NoCacheTraits {
    static constexpr bool kShared = false;

    static bool isShared() { return false; }
    static bool setAllocation(bool) { return false; }
    static bool openArena(std::size_t) { return true; }
    static bool arenaWhole() { return true; }
    static void closeArena(bool) {}
    static void* allocate(std::size_t n) { return ::operator new(n, std::nothrow); }
    static file_stamp stampOf(const std::string&) { return {}; }
    static KXCPSharedCacheEntry* lookup(const std::string&) { return nullptr; }
    static int store(const std::string&, KXCPSharedCacheEntry*) { return 0; }
    static int release(const std::string&, KXCPSharedCacheEntry*, bool) { return 0; }
    static void drop(const std::string&, KXCPSharedCacheEntry*) {}
    static void destroy(KXCPSharedCacheEntry* entry) { delete entry; }
    static bool isStale(const std::string&, const file_stamp&) { return false; }
};

// The shared policies compile into the store (levels 1 and 2 alike: one
// compile for all processes, a per-process copy in each).
template <>
struct xslDocumentTraitsT<KXCPSharedCacheTraits> : xslSharedDocumentTraits {};
template <>
struct xslDocumentTraitsT<CacheCheckTraits> : xslSharedDocumentTraits {};

// --- documents and caches --------------------------------------------------------------------

template <class Traits>
class KXCPDocumentPrototypeT : public KXL::KXLRefCounter {
public:
    typedef typename Traits::document_type document_type;
    virtual document_type get() const = 0;
};

template <class Traits>
class KXCPDocumentCachePrototypeT : public KXL::KXLRefCounter {
public:
    typedef KXCPDocumentPrototypeT<Traits> document_object;
    typedef boost::intrusive_ptr<document_object> document_sp;

    // True when documents live in the shared store (never copy or free them).
    virtual bool isShared() const = 0;
    // Whether the cache has or can read name.
    virtual bool exists(const std::string& name) const = 0;
    // The document object of name; null when it cannot be had.
    virtual document_sp document(const std::string& name) = 0;
};

typedef KXCPDocumentPrototypeT<xslDocumentTraits> xsl_document_type;
typedef boost::intrusive_ptr<xsl_document_type> xsl_document_sp;
typedef KXCPDocumentCachePrototypeT<xslDocumentTraits> xsl_cache_type;
typedef boost::intrusive_ptr<xsl_cache_type> xsl_cache_sp;
typedef boost::intrusive_ptr<xml_cache_type> xml_cache_sp;

// The internal operations of the caches of one policy and traits.
template <class Policy, class Traits>
class KXCPSharedDocumentCacheBasePrototypeT : public KXCPDocumentCachePrototypeT<Traits> {
public:
    typedef KXCPSharedCacheDocumentEntryT<Traits> entry_type;
    typedef typename Traits::document_type document_type;

    // A document object owning one reference of its entry.
    class KXCPSharedDocumentPrototype : public KXCPDocumentPrototypeT<Traits> {
    public:
        KXCPSharedDocumentPrototype(std::string key, entry_type* entry)
            : m_key(std::move(key)), m_entry(entry) {}
        ~KXCPSharedDocumentPrototype() override {
            if (m_entry != nullptr)
                releaseEntry(m_key, m_entry, false);
        }
        document_type get() const override {
            return m_entry != nullptr ? m_entry->getDocument() : Traits::null();
        }

        std::string m_key;  // the entry's table key
        entry_type* m_entry;
    };

    // directory + name with one "/" between them, unless the directory
    // ends with one or the name begins with one (a leading "/" of the name
    // means the directory, not the file-system root).
    static std::string makePath(const std::string& name, const std::string& directory) {
        if (directory.empty())
            return name;
        if (directory.back() == '/' || (!name.empty() && name.front() == '/'))
            return directory + name;
        return directory + "/" + name;
    }
    // The joined path when PathGuard accepts it; empty (logged) otherwise.
    static std::string checkedPath(const std::string& name, const std::string& directory);
    static bool fileExists(const std::string& name, const std::string& directory);

    // The table key of a path: stylesheets and XML documents of one file
    // are different entries.
    static std::string keyOf(const std::string& path) {
        return cache_key(
            std::is_base_of_v<xslDocumentTraits, Traits> ? CacheKind::xsl : CacheKind::xml, path);
    }
    // The entry of key with a reference of this process, not yet seen
    // through a private view (Policy::view, once it is taken).
    static entry_type* findEntry(const std::string& key) {
        return dynamic_cast<entry_type*>(Policy::peek(key));
    }
    // Whether entry serves a request that came at moment arrival, when its
    // file's stamp was seen: a version whose stamp is that one, or whose
    // load began after the request came, is as new as the file was then,
    // although the file may have changed again since (a file edited faster
    // than it compiles would otherwise never be served); else only a
    // version of the file as it is now.
    static bool newEnough(const entry_type* entry, const file_stamp& seen, std::int64_t arrival) {
        if (entry == nullptr || entry->getDocument() == Traits::null())
            return false;
        if (entry->loaded() >= arrival || (seen.mtime != -1 && entry->stamp() == seen))
            return true;
        return !needsReload(entry);
    }
    // written: what the written blocks of the version it replaces took
    // (Policy::writtenLength), 0 when none.
    static entry_type* loadEntry(const std::string& path, const std::string& key,
                                 std::size_t written = 0);
    static entry_type* loadLocal(const std::string& path);
    static bool needsReload(const entry_type* entry) {
        if (entry == nullptr || entry->getDocument() == Traits::null() || entry->getTime() == -1)
            return true;
        return Policy::isStale(entry->documentPath(), entry->stamp());
    }
    static void releaseEntry(const std::string& key, entry_type* entry, bool invalidate) {
        if (entry == nullptr)
            return;
        // Marked while this process still holds its reference: once it is
        // released, another process may free the entry at any moment.
        if (invalidate)
            entry->setDocument(entry->getDocument(), -1);
        if (Policy::release(key, entry, invalidate) == 0)
            Policy::destroy(entry);
    }
};

// The cache of one directory.
template <class Policy, class Traits>
class KXCPSharedDocumentCachePrototypeT
    : public KXCPSharedDocumentCacheBasePrototypeT<Policy, Traits> {
    typedef KXCPSharedDocumentCacheBasePrototypeT<Policy, Traits> base;

public:
    typedef typename base::KXCPSharedDocumentPrototype shared_document;
    typedef typename KXCPDocumentCachePrototypeT<Traits>::document_sp document_sp;

    explicit KXCPSharedDocumentCachePrototypeT(std::string directory)
        : m_directory(std::move(directory)) {}

    const std::string& directory() const { return m_directory; }
    bool isShared() const override { return Policy::isShared(); }
    bool exists(const std::string& name) const override;
    document_sp document(const std::string& name) override;

private:
    boost::intrusive_ptr<shared_document> loadShared(const std::string& name);

    std::string m_directory;
    std::map<std::string, boost::intrusive_ptr<shared_document> > m_documents;
};

// The stylesheet cache handed to the rest of the program: every policy's
// stylesheets reach the transformation code as xsl_document_type.
//
// A stylesheet of the store is never handed to libxslt itself: each
// process transforms with its own copy of the record (build_fake_style:
// its own dictionary header, which every transformation counts on, and
// its own merged pattern lists). The copy is made once per stylesheet and
// process and kept with the process's document object; a stylesheet loaded
// again (level 1, a changed file) gets a new copy, while callers that still
// hold the old one keep it, and the old stylesheet, which the store keeps.
template <class Policy>
class KXCPSharedXSLDocumentCachePrototypeT : public xsl_cache_type {
public:
    typedef KXCPSharedDocumentCachePrototypeT<Policy, xslDocumentTraitsT<Policy> > inner_cache;

    class xsl_document : public xsl_document_type {
    public:
        // copy: the per-process copy of inner's stylesheet this object
        // owns, or null when inner's stylesheet is handed out as it is.
        xsl_document(typename inner_cache::document_sp inner, xsltStylesheet* copy)
            : m_inner(std::move(inner)), m_source(m_inner->get()), m_copy(copy) {}
        ~xsl_document() override { free_fake_style(m_copy, m_source); }
        xsltStylesheet* get() const override { return m_copy != nullptr ? m_copy : m_source; }
        const typename inner_cache::document_sp& inner() const { return m_inner; }

    private:
        typename inner_cache::document_sp m_inner;
        xsltStylesheet* m_source;  // fixed: a detached inner object answers null
        xsltStylesheet* m_copy;
    };

    explicit KXCPSharedXSLDocumentCachePrototypeT(const std::string& directory)
        : m_inner(new inner_cache(directory)) {}

    bool isShared() const override { return m_inner->isShared(); }
    bool exists(const std::string& name) const override { return m_inner->exists(name); }
    document_sp document(const std::string& name) override {
        typename inner_cache::document_sp inner = m_inner->document(name);
        if (!inner || inner->get() == nullptr)
            return nullptr;
        if constexpr (!Policy::kShared) {
            return new xsl_document(inner, nullptr);  // load() made the copy
        } else {
            // A stylesheet loaded for this request alone (the store had no
            // room, or could not be had) is not kept: it and its copy go
            // when the request lets them go.
            if (!is_shared_address(inner->get())) {
                xsltStylesheet* copy = build_fake_style(inner->get());
                return copy != nullptr ? new xsl_document(inner, copy) : nullptr;
            }
            boost::intrusive_ptr<xsl_document>& held = m_copies[name];
            if (held && held->inner() == inner)
                return held;
            xsltStylesheet* copy = build_fake_style(inner->get());
            if (copy == nullptr) {
                m_copies.erase(name);
                return nullptr;
            }
            held = new xsl_document(inner, copy);
            return held;
        }
    }

private:
    boost::intrusive_ptr<inner_cache> m_inner;
    std::map<std::string, boost::intrusive_ptr<xsl_document> > m_copies;
};

// The stylesheet and XML document caches of a directory for the
// application's cache level; never null.
xsl_cache_sp create_xsl_cache(KXCPApplicationPrototype* application, const std::string& directory);
xml_cache_sp create_xml_cache(KXCPApplicationPrototype* application, const std::string& directory);

// --- results ---------------------------------------------------------------------------------

// A transformation result together with the stylesheet that produced it:
// the result's names and dictionary live in the stylesheet, so the result
// is freed first, then the stylesheet is let go. Hold one while a result is
// used after the transformation; release() hands the document out to a
// caller that keeps the stylesheet itself.
class xsl_result {
public:
    xsl_result() = default;
    xsl_result(xmlDoc* document, xsl_document_sp sheet)
        : m_document(document), m_sheet(std::move(sheet)) {}
    ~xsl_result() { reset(); }
    xsl_result(xsl_result&& other) noexcept
        : m_document(other.m_document), m_sheet(std::move(other.m_sheet)) {
        other.m_document = nullptr;
    }
    xsl_result& operator=(xsl_result&& other) noexcept {
        if (this != &other) {
            reset();
            m_document = other.m_document;
            m_sheet = std::move(other.m_sheet);
            other.m_document = nullptr;
        }
        return *this;
    }

    xmlDoc* get() const { return m_document; }
    const xsl_document_sp& sheet() const { return m_sheet; }
    void reset() {
        if (m_document != nullptr)
            xmlFreeDoc(m_document);
        m_document = nullptr;
        m_sheet.reset();
    }

private:
    xmlDoc* m_document = nullptr;
    xsl_document_sp m_sheet;
};

// --- template bodies -------------------------------------------------------------------------

// The path of name in directory when PathGuard accepts it (the directory is
// an allowed root); empty, with an error record, when it refuses it.
std::string checked_cache_path(const std::string& path, const std::string& directory);
// The record of a wait for another process's load that ran out: its
// loader showed no progress for wait ms, or it was not done within the
// limit (stalled false).
void log_load_wait_over(const std::string& path, pid_t loader, bool stalled);
// The record of a request that found every waiter's place taken.
void log_load_crowded(const std::string& path, pid_t loader);

template <class Policy, class Traits>
std::string KXCPSharedDocumentCacheBasePrototypeT<Policy, Traits>::checkedPath(
    const std::string& name, const std::string& directory) {
    return checked_cache_path(makePath(name, directory), directory);
}

template <class Policy, class Traits>
bool KXCPSharedDocumentCacheBasePrototypeT<Policy, Traits>::fileExists(
    const std::string& name, const std::string& directory) {
    const std::string path = checkedPath(name, directory);
    return !path.empty() && ::access(path.c_str(), F_OK) == 0;
}

// The file's stamp is taken before it is read: an edit made while it loads
// gives a newer stamp than the entry's, so the next request loads it again.
// At the shared levels the entry is made first, in the load's arena, and
// everything the load allocates follows it there; a load that did not fit
// whole is freed (the arena with it) and the request goes on without the
// store (store_cut_off).
template <class Policy, class Traits>
typename KXCPSharedDocumentCacheBasePrototypeT<Policy, Traits>::entry_type*
KXCPSharedDocumentCacheBasePrototypeT<Policy, Traits>::loadEntry(const std::string& path,
                                                                 const std::string& key,
                                                                 std::size_t written) {
    const std::int64_t moment = cache_moment();
    const file_stamp stamp = get_file_stamp(path);
    if (!Policy::openArena(written))
        return nullptr;
    entry_type* entry = create_cache_entry<entry_type, Policy>();
    const bool before = Policy::setAllocation(true);
    const document_type document = entry != nullptr ? Traits::load(path) : Traits::null();
    Policy::setAllocation(before);
    if (document == Traits::null() || !Policy::arenaWhole()) {
        if (document != Traits::null()) {
            const bool again = Policy::setAllocation(true);
            Traits::free(document);
            Policy::setAllocation(again);
        }
        Policy::closeArena(false);  // an entry in the arena goes with it
        if (entry != nullptr && !is_shared_address(entry))
            Policy::destroy(entry);
        return nullptr;
    }
    Policy::closeArena(true);
    entry->setDocument(document, stamp.mtime);
    entry->setStamp(stamp);
    entry->setLoaded(moment);
    if (Policy::store(key, entry) != 0) {
        // Never published: nobody else can hold the document. Its arena,
        // or at level 0 the entry's destructor, frees it.
        Policy::destroy(entry);
        return nullptr;
    }
    return entry;
}

template <class Policy, class Traits>
typename KXCPSharedDocumentCacheBasePrototypeT<Policy, Traits>::entry_type*
KXCPSharedDocumentCacheBasePrototypeT<Policy, Traits>::loadLocal(const std::string& path) {
    const std::int64_t moment = cache_moment();
    const file_stamp stamp = get_file_stamp(path);
    const bool before = setSharedAllocation(false);
    const document_type document = Traits::load(path);
    setSharedAllocation(before);
    if (document == Traits::null())
        return nullptr;
    auto* entry = new (std::nothrow) entry_type;
    if (entry == nullptr) {
        Traits::free(document);
        return nullptr;
    }
    entry->setDocument(document, stamp.mtime);
    entry->setStamp(stamp);
    entry->setLoaded(moment);
    return entry;
}

template <class Policy, class Traits>
bool KXCPSharedDocumentCachePrototypeT<Policy, Traits>::exists(const std::string& name) const {
    if (Policy::kShared && m_documents.count(name) != 0)
        return true;
    return base::fileExists(name, m_directory);
}

template <class Policy, class Traits>
typename KXCPSharedDocumentCachePrototypeT<Policy, Traits>::document_sp
KXCPSharedDocumentCachePrototypeT<Policy, Traits>::document(const std::string& name) {
    if constexpr (!Policy::kShared) {
        if (!base::fileExists(name, m_directory))
            return nullptr;
        const std::string path = base::makePath(name, m_directory);
        typename base::entry_type* entry = base::loadEntry(path, std::string());
        if (entry == nullptr)
            return nullptr;
        return new shared_document(std::string(), entry);
    } else {
        auto found = m_documents.find(name);
        if (found != m_documents.end()) {
            shared_document* held = found->second.get();
            if (!base::needsReload(held->m_entry))
                return held;
            // This process's holders of the old version keep it (and its
            // memory) until they let go. It stays in the store for requests
            // of other processes that came before the file changed, until
            // a newer version replaces it (loadShared).
            m_documents.erase(found);
        }
        boost::intrusive_ptr<shared_document> loaded = loadShared(name);
        // A failed load is not remembered: the next request tries again and
        // exists() keeps following the file. Nor is one of the local road.
        if (loaded && is_shared_address(loaded->m_entry))
            m_documents[name] = loaded;
        return loaded;
    }
}

// How long a wait for another process's load goes between looks at its
// claim under the table lock.
constexpr std::chrono::milliseconds kLoadLook{20};

// A miss, or a version too old for this request, at the shared levels.
// The version the store holds serves the request when it is new enough
// (newEnough: as new as the file was when the request came); an older one
// stays in the store for the requests it serves, and this request claims
// the load of the file over it (its holders keep it until a newer version
// replaces it in the table). A request that finds another process loading
// waits for the load's end (its loader wakes it as it publishes, no
// lock) and then takes the version published, unless that version is
// still too old for it: then it claims the next load itself, or waits for
// the one another waiter claimed. A load under way that will not serve
// the request (of the file as it was before the request saw it, begun
// before the request came) is not waited for: the request claims a load
// beside it (claimCacheLoad), which the requests after it that saw the
// same file wait for. So under quick edits a file is loaded once for each
// version requests saw, and a request waits for one load at most.
template <class Policy, class Traits>
boost::intrusive_ptr<typename KXCPSharedDocumentCachePrototypeT<Policy, Traits>::shared_document>
KXCPSharedDocumentCachePrototypeT<Policy, Traits>::loadShared(const std::string& name) {
    const std::string path = base::checkedPath(name, m_directory);
    if (path.empty())
        return nullptr;
    const std::string key = base::keyOf(path);
    using Clock = std::chrono::steady_clock;
    const std::int64_t arrival = cache_moment();
    const file_stamp seen = Policy::stampOf(path);
    const ClaimWant want{arrival, stamp_key(seen)};
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(store_load_limit());
    begin_store_request();
    // However the request goes on, it gives its waiter's place up.
    struct WaiterPlace {
        ~WaiterPlace() { Policy::endWait(); }
    } place;
    bool published = false;  // the last claim found an entry
    // While another process's claim is waited for: the moment this request
    // stops waiting (the claim's end, at most the request's own deadline).
    Clock::time_point waitEnd = Clock::time_point::max();
    pid_t loader = 0;
    // What the written blocks of the version this request replaces took: its
    // load starts them in one chunk of that length (a private view of it
    // maps one range where a chunk grown step by step gives a dozen).
    std::size_t written = 0;
    const auto serve = [&](typename base::entry_type* entry) {
        Policy::view(entry);
        return boost::intrusive_ptr<shared_document>(new shared_document(key, entry));
    };
    for (;;) {
        // The load moment of a version too old for this request that the
        // store holds: the load claimed next replaces it.
        std::int64_t superseded = -1;
        if (typename base::entry_type* entry = base::findEntry(key)) {
            if (base::newEnough(entry, seen, arrival))
                return serve(entry);
            superseded = entry->loaded();
            written = Policy::writtenLength(entry);
            base::releaseEntry(key, entry, false);
        }
        if (store_cut_off())
            break;
        if (Clock::now() >= waitEnd) {
            // The loader made no progress in its time: every waiter goes on
            // now, each with a load of its own.
            log_load_wait_over(path, loader, waitEnd < deadline);
            break;
        }
        Clock::time_point until{};
        const LoadClaimResult claim = Policy::claim(key, superseded, want, &loader, &until);
        if (claim == LoadClaimResult::published && !published) {
            published = true;
            continue;
        }
        if (claim == LoadClaimResult::claimed) {
            typename base::entry_type* entry = base::loadEntry(path, key, written);
            Policy::endLoad(key);
            if (entry == nullptr)
                entry = base::findEntry(key);  // lost the race to a newer one
            if (entry != nullptr)
                return serve(entry);
            if (!store_cut_off())
                return nullptr;  // the load failed (logged)
            break;
        }
        if (claim == LoadClaimResult::crowded) {
            log_load_crowded(path, loader);
            break;
        }
        if (claim != LoadClaimResult::busy)
            break;  // unavailable, or an entry of another kind
        published = false;
        waitEnd = std::min(until, deadline);
        // The claim is looked at again under the lock now and then: its
        // end moves with the loader's progress.
        const Clock::time_point look = std::min(Clock::now() + kLoadLook, waitEnd);
        Policy::await(key, loader, look);
    }
    typename base::entry_type* local = base::loadLocal(path);
    return local != nullptr ? new shared_document(std::string(), local) : nullptr;
}
