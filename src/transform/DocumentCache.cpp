// The level-0 cache instances and the name check of every cache (see
// DocumentCache.h).
#include "transform/DocumentCache.h"

#include "application/KXCPApplication.h"
#include "transform/PathGuard.h"
#include "KXLCore/vLog.h"

// The accepted path comes back exactly as passed in, not in a resolved form, and loadShared builds
// the store's table key from that text. Callers test for the empty string before they touch the
// file.
std::string checked_cache_path(const std::string& path, const std::string& directory) {
    const path_verdict verdict = check_path(path, directory);
    if (verdict == path_verdict::accepted)
        return path;
    // A missing file is not a refusal: the caller just finds nothing.
    if (verdict != path_verdict::unresolvable)
        KXCP_ERROR() << "refused document name '" << path << "': " << describe(verdict) << "."
                     << std::endl;
    return std::string();
}

// loadShared sets stalled when the claim's end came before the request's own deadline: with a
// deadline 30 s after arrival, a claim that ended after 5 s is stalled, one cut off at 30 s is
// not. Either way the caller goes on to loadLocal.
void log_load_wait_over(const std::string& path, pid_t loader, bool stalled) {
    if (stalled)
        KXCP_ERROR() << "process " << loader << " made no progress loading " << path << " for "
                     << store_load_wait() << " ms; it is loaded for this request alone."
                     << std::endl;
    else
        KXCP_ERROR() << "process " << loader << " did not load " << path << " within "
                     << store_load_limit() << " ms; it is loaded for this request alone."
                     << std::endl;
}

void log_load_crowded(const std::string& path, pid_t loader) {
    KXCP_LOG(1, mainLog) << "process " << loader << " loads " << path
                         << " and enough processes wait for loads already; it is loaded for "
                            "this request alone."
                         << std::endl;
}

// Level 1 (check file times) and level 2 (shared, never reloaded) select
// the shared store's policies while the store is open; without it (a
// reload raised the level from 0) caching stays at level 0.
namespace {
// The cache policies are template arguments, fixed at compile time, so the run-time level is first
// turned into one of these values and each factory's switch picks the matching instantiation.
enum class cache_policy { none, check, shared };

// The open store is tested first, so level 2 without a store gives none. A null application counts
// as level 0, and a level outside 1 and 2, such as 3, also gives none.
cache_policy policy_of(const KXCPApplicationPrototype* application) {
    if (!cache_is_open())
        return cache_policy::none;
    switch (application != nullptr ? application->cacheLevel() : 0) {
        case 1:
            return cache_policy::check;
        case 2:
            return cache_policy::shared;
        default:
            return cache_policy::none;
    }
}
}  // namespace

// The policy becomes part of the returned object's type: a later change of level reaches only
// caches created after it.
xsl_cache_sp create_xsl_cache(KXCPApplicationPrototype* application, const std::string& directory) {
    switch (policy_of(application)) {
        case cache_policy::check:
            return new KXCPSharedXSLDocumentCachePrototypeT<CacheCheckTraits>(directory);
        case cache_policy::shared:
            return new KXCPSharedXSLDocumentCachePrototypeT<KXCPSharedCacheTraits>(directory);
        case cache_policy::none:
            break;
    }
    return new KXCPSharedXSLDocumentCachePrototypeT<NoCacheTraits>(directory);
}

// XML documents need no per-process copy object as stylesheets do, so the directory cache itself
// is returned.
xml_cache_sp create_xml_cache(KXCPApplicationPrototype* application, const std::string& directory) {
    switch (policy_of(application)) {
        case cache_policy::check:
            return new KXCPSharedDocumentCachePrototypeT<CacheCheckTraits, xmlDocumentTraits>(
                directory);
        case cache_policy::shared:
            return new KXCPSharedDocumentCachePrototypeT<KXCPSharedCacheTraits, xmlDocumentTraits>(
                directory);
        case cache_policy::none:
            break;
    }
    return new KXCPSharedDocumentCachePrototypeT<NoCacheTraits, xmlDocumentTraits>(directory);
}
