// The document caches of levels 1 and 2 on an open store: documents live in
// the shared heap and are loaded once for all processes (a forked child
// finds the parent's document), a stylesheet and a document of one file are
// different entries, level 1 loads a file changed on disk again and level 2
// keeps the first version, a failed load is not remembered, concurrent
// first requests of many processes cost one load (at level 1 also after an
// edit), a request the store cannot serve in time is loaded for itself, and
// what a killed process held, loaded or was releasing comes back.
#include <gtest/gtest.h>
#include <libxml/tree.h>
#include <libxslt/imports.h>
#include <libxslt/transform.h>
#include <libexslt/exslt.h>
#include <libxslt/xsltutils.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "transform/DocumentCache.h"
#include "transform/LibxsltPrivate.h"
#include "transform/XDocArena.h"
#include "transform/XDocCache.h"
#include "KXLMessage/KXLMessage.h"  // test_support.h uses it
#include "KXL/thread_clock.h"
#include "support/resident_size.h"
#include "support/test_support.h"
#include "support/transform_support.h"

namespace {

constexpr unsigned kHeaps = 8;
const char* const kExitHelperDir = "QORHB_TEST_STORE_EXIT";

using namespace transform_test;  // the guards of forked children

void write_file(const std::string& path, const std::string& text, time_t mtime) {
    std::ofstream(path) << text;
    const timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

std::string root_name(xmlDoc* document) {
    const xmlNode* root = document != nullptr ? xmlDocGetRootElement(document) : nullptr;
    return root != nullptr ? reinterpret_cast<const char*>(root->name) : "";
}

class SharedCacheLevelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(cache_is_open());
        ASSERT_TRUE(InitCache(CacheOptions{m_store.path(), kHeaps}));
        write_file(m_docs.path() + "/a.xml", "<first/>", 1000000);
    }
    void TearDown() override { DoneCache(); }

    test_support::TempDir m_store{"qorhb-store"};
    test_support::TempDir m_docs{"qorhb-docs"};
};

template <class Policy>
using xml_cache = KXCPSharedDocumentCachePrototypeT<Policy, xmlDocumentTraits>;

// A span in whole milliseconds, as a failure tells it.
long long ms(std::chrono::nanoseconds span) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
}

TEST_F(SharedCacheLevelsTest, DocumentsAreLoadedOnceForAllProcesses) {
    boost::intrusive_ptr<xml_cache<KXCPSharedCacheTraits>> cache(
        new xml_cache<KXCPSharedCacheTraits>(m_docs.path()));
    EXPECT_TRUE(cache->isShared());
    auto first = cache->document("a.xml");
    ASSERT_TRUE(first);
    xmlDoc* document = first->get();
    EXPECT_TRUE(is_shared_address(document));
    EXPECT_EQ(root_name(document), "first");
    EXPECT_EQ(cache->document("a.xml")->get(), document);
    EXPECT_TRUE(in_child([&] {
        boost::intrusive_ptr<xml_cache<KXCPSharedCacheTraits>> own(
            new xml_cache<KXCPSharedCacheTraits>(m_docs.path()));
        auto found = own->document("a.xml");
        return found && found->get() == document;
    }));
    EXPECT_EQ(verify_shared_heap(), "");
}

TEST_F(SharedCacheLevelsTest, FailedLoadsAreNotRemembered) {
    boost::intrusive_ptr<xml_cache<KXCPSharedCacheTraits>> cache(
        new xml_cache<KXCPSharedCacheTraits>(m_docs.path()));
    EXPECT_FALSE(cache->document("missing.xml"));
    EXPECT_FALSE(cache->exists("missing.xml"));
    write_file(m_docs.path() + "/missing.xml", "<late/>", 1000000);
    auto late = cache->document("missing.xml");
    ASSERT_TRUE(late);
    EXPECT_EQ(root_name(late->get()), "late");
}

// A changed file: level 2 keeps answering the first version, level 1 (a
// daemon has one level for all its processes) answers the new one.
TEST_F(SharedCacheLevelsTest, ChangedFileReloadedAtLevelOneOnly) {
    boost::intrusive_ptr<xml_cache<KXCPSharedCacheTraits>> shared(
        new xml_cache<KXCPSharedCacheTraits>(m_docs.path()));
    EXPECT_EQ(root_name(shared->document("a.xml")->get()), "first");
    write_file(m_docs.path() + "/a.xml", "<second/>", 2000000);
    EXPECT_EQ(root_name(shared->document("a.xml")->get()), "first");
    EXPECT_TRUE(in_child([&] {
        boost::intrusive_ptr<xml_cache<KXCPSharedCacheTraits>> own(
            new xml_cache<KXCPSharedCacheTraits>(m_docs.path()));
        return root_name(own->document("a.xml")->get()) == "first";
    }));

    boost::intrusive_ptr<xml_cache<CacheCheckTraits>> check(
        new xml_cache<CacheCheckTraits>(m_docs.path()));
    auto held = check->document("a.xml");  // the second version, held on
    write_file(m_docs.path() + "/a.xml", "<third/>", 3000000);
    EXPECT_EQ(root_name(check->document("a.xml")->get()), "third");
    EXPECT_TRUE(in_child([&] {
        boost::intrusive_ptr<xml_cache<CacheCheckTraits>> own(
            new xml_cache<CacheCheckTraits>(m_docs.path()));
        return root_name(own->document("a.xml")->get()) == "third";
    }));
    EXPECT_EQ(verify_shared_heap(), "");
}

// Stylesheets at levels 1 and 2: compiled once into the store, handed out
// as a per-process copy made once per stylesheet and process (a child makes
// its own of the same stylesheet), a literal sort language dropped from the
// shared compile (its locale would be the compiling process's), a changed
// file compiled again at level 1 only, with a new copy.
template <class Policy>
using xsl_cache = KXCPSharedXSLDocumentCachePrototypeT<Policy>;

const char kSorted[] =
    "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
    "<xsl:output method='text'/><xsl:template match='/'>"
    "<xsl:for-each select='//i'><xsl:sort select='.' lang='de'/><xsl:value-of select='.'/>"
    "</xsl:for-each></xsl:template></xsl:stylesheet>";

std::string run(xsltStylesheet* style) {
    xmlDoc* input = xmlReadMemory("<r><i>b</i><i>a</i><i>c</i></r>", 32, "in.xml", nullptr, 0);
    xmlDoc* result = xsltApplyStylesheet(style, input, nullptr);
    xmlChar* text = nullptr;
    int length = 0;
    if (result != nullptr)
        xsltSaveResultToString(&text, &length, result, style);
    std::string out(text != nullptr ? reinterpret_cast<char*>(text) : "(none)");
    xmlFree(text);
    xmlFreeDoc(result);
    xmlFreeDoc(input);
    return out;
}

TEST_F(SharedCacheLevelsTest, StylesheetsAreCompiledOnceAndCopiedPerProcess) {
    write_file(m_docs.path() + "/s.xsl", kSorted, 1000000);
    boost::intrusive_ptr<xsl_cache<KXCPSharedCacheTraits>> cache(
        new xsl_cache<KXCPSharedCacheTraits>(m_docs.path()));
    EXPECT_TRUE(cache->isShared());
    xsl_document_sp first = cache->document("s.xsl");
    ASSERT_TRUE(first);
    xsltStylesheet* copy = first->get();
    EXPECT_FALSE(is_shared_address(copy));
    EXPECT_TRUE(is_shared_address(copy->doc));
    EXPECT_TRUE(is_shared_address(copy->templates));
    EXPECT_EQ(cache->document("s.xsl")->get(), copy);  // one copy per process
    const xsltStylePreComp* sort = nullptr;
    for (xsltElemPreComp* comp = copy->preComps; comp != nullptr; comp = comp->next)
        if (comp->type == XSLT_FUNC_SORT)
            sort = reinterpret_cast<xsltStylePreComp*>(comp);
    ASSERT_NE(sort, nullptr);
    EXPECT_EQ(sort->locale, nullptr);
    EXPECT_EQ(run(copy), "abc");
    EXPECT_TRUE(in_child([&] {
        boost::intrusive_ptr<xsl_cache<KXCPSharedCacheTraits>> own(
            new xsl_cache<KXCPSharedCacheTraits>(m_docs.path()));
        xsl_document_sp mine = own->document("s.xsl");
        return mine && mine->get() != copy && mine->get()->templates == copy->templates &&
               run(mine->get()) == "abc";
    }));
    EXPECT_EQ(run(copy), "abc");

    // A changed file: level 2 keeps the stylesheet, level 1 compiles anew.
    write_file(m_docs.path() + "/s.xsl",
               std::string(kSorted).replace(std::string(kSorted).find("lang='de'"), 9,
                                            "order='descending'"),
               2000000);
    EXPECT_EQ(run(cache->document("s.xsl")->get()), "abc");
    boost::intrusive_ptr<xsl_cache<CacheCheckTraits>> check(
        new xsl_cache<CacheCheckTraits>(m_docs.path()));
    xsl_document_sp checked = check->document("s.xsl");
    ASSERT_TRUE(checked);
    EXPECT_EQ(run(checked->get()), "cba");
    write_file(m_docs.path() + "/s.xsl", kSorted, 3000000);
    xsl_document_sp again = check->document("s.xsl");
    ASSERT_TRUE(again);
    EXPECT_NE(again->get(), checked->get());
    EXPECT_EQ(run(again->get()), "abc");
    EXPECT_EQ(run(checked->get()), "cba");  // the old copy stays usable for its holder
    EXPECT_EQ(verify_shared_heap(), "");
}

// A load's work for about ms milliseconds: a real load allocates as it
// goes, which marks its claim now and then (here every 10 ms), so that its
// waiters see it making progress however busy the machine is.
void work_for(int ms) {
    for (int step = 0; step < ms / 10; ++step) {
        usleep(10000);
        for (int i = 0; i < 1024; ++i) xmlFree(xmlMalloc(16));
    }
}

// What the processes of a herd (below) share: the loads counted, and the
// workers' pids.
struct HerdRecord {
    int loads;
    int workers;
    pid_t pids[8];
};

// A document kind whose loads are counted across processes and take a
// while, so that first requests of several processes overlap.
struct CountedTraits {
    typedef char* document_type;
    static inline HerdRecord* herd = nullptr;  // in memory shared with the children
    static char* null() { return nullptr; }
    // The loads counted so far, this one included.
    static int count_load() { return __atomic_add_fetch(&herd->loads, 1, __ATOMIC_SEQ_CST); }
    static char* load(const std::string& path) {
        count_load();
        work_for(200);
        return reinterpret_cast<char*>(xmlStrdup(reinterpret_cast<const xmlChar*>(path.c_str())));
    }
    static void free(char* text) { xmlFree(text); }
    static std::string path(char* text) { return text != nullptr ? text : ""; }
};

// Workers each ask for one new file at the same moment, once per round;
// before the second round the file is changed. Answers the loads counted
// after each round; every round's answers must be one document.
template <class Policy, class Traits = CountedTraits>
std::vector<int> herd(const std::string& directory, int rounds) {
    constexpr int kWorkers = 6;
    static_assert(kWorkers <= sizeof(HerdRecord::pids) / sizeof(pid_t));
    Pipe go, report;
    EXPECT_TRUE(go.ok() && report.ok());
    std::vector<ChildProcess> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.push_back(fork_child([&] {
            boost::intrusive_ptr<KXCPSharedDocumentCachePrototypeT<Policy, Traits>> cache(
                new KXCPSharedDocumentCachePrototypeT<Policy, Traits>(directory));
            for (int r = 0; r < rounds; ++r) {
                char c;
                if (!go.get(&c))
                    return false;
                auto found = cache->document("f.txt");
                if (!report.put(found ? found->get() : nullptr))
                    return false;
            }
            cache.detach();  // held until the process ends, as a worker holds its cache
            return true;
        }));
        EXPECT_TRUE(workers.back());
    }
    report.close_write();
    CountedTraits::herd->workers = 0;
    for (const ChildProcess& worker : workers)
        CountedTraits::herd->pids[CountedTraits::herd->workers++] = worker.pid();
    std::vector<int> loads;
    for (int r = 0; r < rounds; ++r) {
        if (r > 0)
            write_file(directory + "/f.txt", "changed", 2000000 + r);
        EXPECT_EQ(write(go.write_end(), std::string(kWorkers, 'g').data(), kWorkers), kWorkers);
        std::set<char*> answers;
        for (int w = 0; w < kWorkers; ++w) {
            char* document = nullptr;
            if (!report.get(&document)) {
                ADD_FAILURE() << "round " << r << ": a worker gave no answer";
                return loads;
            }
            answers.insert(document);
        }
        EXPECT_EQ(answers.size(), 1u) << "round " << r;
        EXPECT_TRUE(is_shared_address(*answers.begin())) << "round " << r;
        loads.push_back(CountedTraits::herd->loads);
    }
    for (ChildProcess& worker : workers) EXPECT_TRUE(exited_cleanly(worker.wait()));
    return loads;
}

// The record of CountedTraits's loads, shared with the children, while it
// lives.
class CountedLoads {
public:
    CountedLoads() { CountedTraits::herd = m_record.get(); }
    ~CountedLoads() { CountedTraits::herd = nullptr; }
    explicit operator bool() const { return static_cast<bool>(m_record); }

private:
    SharedObject<HerdRecord> m_record;
};

TEST_F(SharedCacheLevelsTest, ConcurrentFirstRequestsCostOneLoadAlsoAfterAnEdit) {
    CountedLoads counted;
    ASSERT_TRUE(counted);
    write_file(m_docs.path() + "/f.txt", "first", 1000000);
    CountedTraits::herd->loads = 0;
    EXPECT_EQ(herd<KXCPSharedCacheTraits>(m_docs.path(), 1), std::vector<int>({1}));
    // Level 1 on a store of its own: one load, and one more per edit.
    DoneCache();
    ASSERT_TRUE(InitCache(CacheOptions{m_store.path(), kHeaps}));
    CountedTraits::herd->loads = 0;
    EXPECT_EQ(herd<CacheCheckTraits>(m_docs.path(), 2), std::vector<int>({1, 2}));
    EXPECT_EQ(verify_shared_heap(), "");
}

// Whether every worker of the herd but this process waits for a load
// (asleep in the futex call, as a request waiting for a claim sleeps): its
// request has come.
bool other_workers_wait() {
    const HerdRecord& herd = *CountedTraits::herd;
    for (int w = 0; w < herd.workers; ++w)
        if (herd.pids[w] != getpid() && !blocked_in(herd.pids[w], SYS_futex))
            return false;
    return true;
}

// As CountedTraits, and the first load edits its file halfway through,
// once the requests of the other workers have all come (so they came
// before the edit, however busy the machine is); its load goes on
// meanwhile (two minutes at most).
struct EditingTraits : CountedTraits {
    static char* load(const std::string& path) {
        if (count_load() == 1) {
            work_for(100);
            for (int step = 0; step < 12000 && !other_workers_wait(); ++step) work_for(10);
            write_file(path, "edited during the load", 1000000);
        }
        work_for(100);
        return reinterpret_cast<char*>(xmlStrdup(reinterpret_cast<const xmlChar*>(path.c_str())));
    }
};

// Under quick edits a file is loaded once for each version requests saw:
// a request waits for a load under way that will serve it (of the file as
// the request saw it, or begun after the request came) and claims a load of
// its own beside one that will not; the requests after it that saw the
// same file wait for that load, not the older one.
TEST_F(SharedCacheLevelsTest, ARequestWaitsOnlyForALoadThatWillServeIt) {
    const std::string key = cache_key(CacheKind::xsl, m_docs.path() + "/q.xsl");
    constexpr std::uint64_t kOld = 11, kNew = 23;
    const std::int64_t before = cache_moment();
    Pipe ready, go;
    ASSERT_TRUE(ready.ok() && go.ok());
    ChildProcess loading = fork_child([&] {
        const ClaimWant want{cache_moment(), kOld};
        const char ok =
            claimCacheLoad(key, nullptr, nullptr, -1, &want) == LoadClaimResult::claimed;
        char c = 0;
        if (!ready.put(ok) || !go.get(&c))
            return false;
        endCacheLoad(key);
        return true;
    });
    ASSERT_TRUE(loading);
    ready.close_write();
    const pid_t first = loading.pid();
    char ok = 0;
    ASSERT_TRUE(ready.get(&ok));
    ASSERT_TRUE(ok);
    const std::int64_t after = cache_moment();
    auto asks = [&](std::int64_t arrival, std::uint64_t seen, LoadClaimResult expected,
                    pid_t awaited) {
        return in_child([&] {
            pid_t loader = 0;
            const ClaimWant want{arrival, seen};
            const LoadClaimResult got = claimCacheLoad(key, &loader, nullptr, -1, &want);
            if (got == LoadClaimResult::claimed)
                endCacheLoad(key);
            endCacheWait();
            return got == expected && (got != LoadClaimResult::busy || loader == awaited);
        });
    };
    const struct {
        const char* request;
        std::int64_t arrival;
        std::uint64_t seen;
        LoadClaimResult result;
    } cases[] = {
        {"saw the file as the loading request did", after, kOld, LoadClaimResult::busy},
        {"came before the load began", before, kNew, LoadClaimResult::busy},
        {"does not follow files", after, 0, LoadClaimResult::busy},
        {"saw a newer file after the load began", after, kNew, LoadClaimResult::claimed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_TRUE(asks(c.arrival, c.seen, c.result, first));
    }
    // This process loads the newer file beside the first load: requests
    // that saw it wait for this load, those that saw the older file for
    // the first.
    const ClaimWant newer{after, kNew};
    ASSERT_EQ(claimCacheLoad(key, nullptr, nullptr, -1, &newer), LoadClaimResult::claimed);
    EXPECT_TRUE(asks(cache_moment(), kNew, LoadClaimResult::busy, getpid()));
    EXPECT_TRUE(asks(cache_moment(), kOld, LoadClaimResult::busy, first));
    endCacheLoad(key);
    EXPECT_TRUE(asks(cache_moment(), kNew, LoadClaimResult::claimed, 0));
    ASSERT_TRUE(go.put('g'));
    EXPECT_TRUE(exited_cleanly(loading.wait()));
}

// A waiter sleeps until the load it waits for ends, not until its look at
// the claim comes round: it is found asleep in the futex call (a waiter
// that looks now and then sleeps between looks elsewhere, and never shows
// there), and the loader wakes it as it gives the claim up; a claim another
// process takes over wakes it too. (The waits' bound is a minute; each
// ends at once.)
TEST_F(SharedCacheLevelsTest, AWaiterWakesWhenTheClaimItAwaitsEnds) {
    const std::string key = cache_key(CacheKind::xsl, m_docs.path() + "/w.xsl");
    using Clock = std::chrono::steady_clock;
    for (const bool takeOver : {false, true}) {
        SCOPED_TRACE(takeOver ? "taken over" : "given up");
        Pipe ready, go;
        ASSERT_TRUE(ready.ok() && go.ok());
        ChildProcess loader = fork_child([&] {
            const char ok = claimCacheLoad(key, nullptr, nullptr) == LoadClaimResult::claimed;
            char c = 0;
            if (!ready.put(ok) || !go.get(&c))
                return false;
            if (!takeOver)
                endCacheLoad(key);
            else
                pause();  // its claim stays until another process takes it
            return true;
        });
        ASSERT_TRUE(loader);
        ready.close_write();
        char ok = 0;
        ASSERT_TRUE(ready.get(&ok));
        ASSERT_TRUE(ok);
        const pid_t loaderPid = loader.pid();
        ChildProcess waiter = fork_child([&] {
            const Clock::time_point start = Clock::now();
            awaitCacheLoad(key, loaderPid, start + std::chrono::minutes(1));
            return Clock::now() - start < std::chrono::seconds(30);
        });
        ASSERT_TRUE(waiter);
        ASSERT_TRUE(wait_until([&] { return blocked_in(waiter.pid(), SYS_futex); }))
            << "the waiter does not sleep on the claim";
        if (takeOver) {
            // A stopped loader's claim is taken over at once (the stop is
            // waited for: the signal takes effect after kill returns).
            int stopped = 0;
            kill(loader.pid(), SIGSTOP);
            ASSERT_EQ(waitpid(loader.pid(), &stopped, WUNTRACED), loader.pid());
            ASSERT_TRUE(WIFSTOPPED(stopped));
            ASSERT_EQ(claimCacheLoad(key, nullptr, nullptr), LoadClaimResult::claimed);
        }
        ASSERT_TRUE(go.put('g'));
        EXPECT_TRUE(exited_cleanly(waiter.wait()));
        if (takeOver) {
            endCacheLoad(key);
            loader.end();
        } else {
            EXPECT_TRUE(exited_cleanly(loader.wait()));
        }
    }
}

// Level 1: requests that came before an edit are all served the version
// whose load was under way when the file changed (it is as new as the file
// was when they came): one load, although that version is out of date when
// it is published; a request that comes after the edit loads the file
// again, and the first version stays with its holders.
TEST_F(SharedCacheLevelsTest, AVersionLoadedAfterARequestCameServesItDespiteALaterEdit) {
    CountedLoads counted;
    ASSERT_TRUE(counted);
    write_file(m_docs.path() + "/f.txt", "first", 1000000);
    boost::intrusive_ptr<KXCPSharedDocumentCachePrototypeT<CacheCheckTraits, EditingTraits>> cache(
        new KXCPSharedDocumentCachePrototypeT<CacheCheckTraits, EditingTraits>(m_docs.path()));
    EXPECT_EQ((herd<CacheCheckTraits, EditingTraits>(m_docs.path(), 1)), std::vector<int>({1}));
    auto fresh = cache->document("f.txt");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(CountedTraits::herd->loads, 2);
    EXPECT_TRUE(is_shared_address(fresh->get()));
    EXPECT_EQ(cache->document("f.txt"), fresh);  // and the file stays as it is now
    EXPECT_EQ(CountedTraits::herd->loads, 2);
    fresh.reset();
    cache.reset();
    EXPECT_EQ(verify_shared_heap(), "");
}

// A process stopped inside the heap's, the table's or the reference-count
// critical section (the last inside the table's): a request of another
// process does not wait the lock's bound for a holder that is stopped, and a
// file the store lacks is served from a load of its own, kept neither in
// the store nor in the cache; a document or stylesheet the store holds is
// served from the store meanwhile, also to a process that does not hold it
// yet (finding it and taking its reference need no lock). Once the holder
// goes on, the store serves again.
TEST_F(SharedCacheLevelsTest, RequestsPastAStoppedLockHolderAreServedLocally) {
    DoneCache();
    // Never waited out: the holder is stopped. A request that waited for it
    // would take this long, or the default bound were this one not taken;
    // one that does not wait takes next to none (a look at the holder), so
    // it is answered within half the shorter of the two.
    constexpr int kLockWaitMs = 10000;
    const std::chrono::milliseconds ceiling(std::min(kLockWaitMs, CacheOptions{}.lockWait) / 2);
    ASSERT_TRUE(InitCache(CacheOptions{m_store.path(), kHeaps, kLockWaitMs, 1000}));
    write_file(m_docs.path() + "/b.xml", "<stored/>", 1000000);
    write_file(m_docs.path() + "/s.xsl", kSorted, 1000000);
    for (StoreLock lock : {StoreLock::heap, StoreLock::table, StoreLock::references}) {
        SCOPED_TRACE(lock == StoreLock::heap    ? "heap lock"
                     : lock == StoreLock::table ? "table lock"
                                                : "table and reference-count locks");
        Pipe ready;
        ASSERT_TRUE(ready.ok());
        // b.xml stays in the store while a cache holds it; another cache
        // (as of another worker) asks for it during the stop.
        boost::intrusive_ptr<xml_cache<KXCPSharedCacheTraits>> holding(
            new xml_cache<KXCPSharedCacheTraits>(m_docs.path()));
        ASSERT_TRUE(holding->document("b.xml"));
        boost::intrusive_ptr<xml_cache<KXCPSharedCacheTraits>> fresh(
            new xml_cache<KXCPSharedCacheTraits>(m_docs.path()));
        boost::intrusive_ptr<xsl_cache<KXCPSharedCacheTraits>> holdingSheets(
            new xsl_cache<KXCPSharedCacheTraits>(m_docs.path()));
        ASSERT_TRUE(holdingSheets->document("s.xsl"));
        boost::intrusive_ptr<xsl_cache<KXCPSharedCacheTraits>> freshSheets(
            new xsl_cache<KXCPSharedCacheTraits>(m_docs.path()));
        ChildProcess holder = fork_child([&] {
            int fd = ready.write_end();
            run_inside_store_lock(
                lock,
                [](void* fd) {
                    (void)!write(*static_cast<int*>(fd), "h", 1);
                    raise(SIGSTOP);
                },
                &fd);
        });
        ASSERT_TRUE(holder);
        ready.close_write();
        char c;
        ASSERT_TRUE(ready.get(&c));
        // The holder has stopped (the signal takes effect after raise
        // returns to the kernel): waited for, so that each request below
        // meets a stopped holder.
        int stopped = 0;
        ASSERT_EQ(waitpid(holder.pid(), &stopped, WUNTRACED), holder.pid());
        ASSERT_TRUE(WIFSTOPPED(stopped));
        boost::intrusive_ptr<xml_cache<KXCPSharedCacheTraits>> cache(
            new xml_cache<KXCPSharedCacheTraits>(m_docs.path()));
        kxl_test::ThreadClock start;  // a busy machine's delays do not count
        auto local = cache->document("a.xml");
        auto waited = start.elapsed();
        ASSERT_TRUE(local);
        EXPECT_EQ(root_name(local->get()), "first");
        EXPECT_FALSE(is_shared_address(local->get()));
        EXPECT_TRUE(store_cut_off());
        EXPECT_LT(waited, ceiling) << "a file the store lacks took " << ms(waited) << " ms";
        local.reset();
        // A document of the store, asked for by a process that does not
        // hold it yet.
        start.restart();
        auto stored = fresh->document("b.xml");
        waited = start.elapsed();
        ASSERT_TRUE(stored);
        EXPECT_EQ(root_name(stored->get()), "stored");
        EXPECT_TRUE(is_shared_address(stored->get()));
        EXPECT_LT(waited, ceiling) << "a stored document took " << ms(waited) << " ms";
        stored.reset();
        fresh.reset();
        start.restart();
        xsl_document_sp sheet = freshSheets->document("s.xsl");
        waited = start.elapsed();
        ASSERT_TRUE(sheet);
        EXPECT_TRUE(is_shared_address(sheet->get()->doc));
        EXPECT_EQ(run(sheet->get()), "abc");
        EXPECT_LT(waited, ceiling) << "a stored stylesheet took " << ms(waited) << " ms";
        sheet.reset();
        freshSheets.reset();

        kill(holder.pid(), SIGCONT);
        EXPECT_TRUE(exited_cleanly(holder.wait()));
        auto shared = cache->document("a.xml");
        ASSERT_TRUE(shared);
        EXPECT_TRUE(is_shared_address(shared->get()));
        EXPECT_FALSE(store_cut_off());
        EXPECT_EQ(verify_shared_heap(), "");
        EXPECT_EQ(shared_heap_generation(), 0u);
        shared.reset();
        cache.reset();
        holding.reset();
        holdingSheets.reset();
        write_file(m_docs.path() + "/a.xml", "<first/>", 1000000);
        DoneCache();
        ASSERT_TRUE(InitCache(CacheOptions{m_store.path(), kHeaps, kLockWaitMs, 1000}));
    }
}

// An XML file of about n bytes (many small nodes, as a stylesheet has).
void write_large_file(const std::string& path, std::size_t n, const char* root, time_t mtime) {
    std::string text = std::string("<") + root + ">";
    while (text.size() < n) text += "<e a='" + std::to_string(text.size()) + "'>text</e>";
    write_file(path, text + "</" + root + ">", mtime);
}

// A store with no room (not even for a load's first chunk), and one with
// room for part of a load: each request is served from a load of its own,
// in the process's memory, cut off from the store; nothing of the failed
// load stays in the heap, and once room comes back the store serves again.
TEST_F(SharedCacheLevelsTest, AFullStoreServesEveryRequestLocally) {
    write_large_file(m_docs.path() + "/big.xml", 500000, "big", 1000000);
    DoneCache();
    ASSERT_TRUE(InitCache(CacheOptions{m_store.path(), 1}));
    for (std::size_t room : {std::size_t{0}, std::size_t{3} << 19}) {
        SCOPED_TRACE(room);
        test_support::TempDir logs("qorhb-log");
        test_support::MainLogFile log;
        ASSERT_EQ(log.open(logs.path()), 0);
        void* filler = allocateShared(xdoc::kTopSize - 64 - shared_heap_used() - room);
        ASSERT_NE(filler, nullptr);
        const std::uint64_t used = shared_heap_used();
        boost::intrusive_ptr<xml_cache<CacheCheckTraits>> cache(
            new xml_cache<CacheCheckTraits>(m_docs.path()));
        auto local = cache->document("big.xml");
        ASSERT_TRUE(local);
        EXPECT_EQ(root_name(local->get()), "big");
        EXPECT_FALSE(is_shared_address(local->get()));
        EXPECT_TRUE(store_cut_off());
        const std::string records = log.text();
        EXPECT_EQ(records.find("has no room"), records.rfind("has no room")) << records;
        EXPECT_NE(records.find("has no room"), std::string::npos) << records;
        begin_store_request();  // as the next request does
        EXPECT_EQ(shared_heap_used(), used);
        EXPECT_EQ(shared_heap_count(), 1u);
        local.reset();
        {
            SharedAllocationGuard shared;
            xmlFree(filler);
        }
        auto stored = cache->document("big.xml");
        ASSERT_TRUE(stored);
        EXPECT_TRUE(is_shared_address(stored->get())) << log.text();
        EXPECT_EQ(verify_shared_heap(), "");
    }
}

// A stylesheet of many templates (a few hundred KiB compiled) whose output
// names it.
std::string large_stylesheet(int number) {
    std::string text =
        "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
        "<xsl:output method='text'/><xsl:template match='/'>sheet " +
        std::to_string(number) + "</xsl:template>";
    for (int t = 0; t < 1500; ++t)
        text += "<xsl:template match='e" + std::to_string(t) + "[@a]'><out n='" +
                std::to_string(t) + "'><xsl:value-of select='concat(@a, \"-\", @b)'/></out>" +
                "</xsl:template>";
    return text + "</xsl:stylesheet>";
}

// Once the store is full, each new stylesheet is compiled for its request
// alone: it and its per-process copy go when the request lets them go, so
// a worker asked for many such stylesheets keeps about what four of them
// held at once take, not one of each.
TEST_F(SharedCacheLevelsTest, StylesheetsOfAFullStoreAreNotKeptByTheWorker) {
    constexpr int kSheets = 48;
    for (int n = 0; n < kSheets; ++n)
        write_file(m_docs.path() + "/s" + std::to_string(n) + ".xsl", large_stylesheet(n), 1000000);
    DoneCache();
    ASSERT_TRUE(InitCache(CacheOptions{m_store.path(), 1}));
    test_support::TempDir logs("qorhb-log");
    test_support::MainLogFile log;
    ASSERT_EQ(log.open(logs.path()), 0);
    void* filler = allocateShared(xdoc::kTopSize - 64 - shared_heap_used());
    ASSERT_NE(filler, nullptr);
    boost::intrusive_ptr<xsl_cache<KXCPSharedCacheTraits>> cache(
        new xsl_cache<KXCPSharedCacheTraits>(m_docs.path()));
    const auto serve = [&](int n) {
        xsl_document_sp sheet = cache->document("s" + std::to_string(n) + ".xsl");
        EXPECT_TRUE(sheet);
        if (!sheet)
            return sheet;
        EXPECT_FALSE(is_shared_address(sheet->get()->doc));
        EXPECT_EQ(run(sheet->get()), "sheet " + std::to_string(n));
        return sheet;
    };
    serve(0);  // what the first transformation sets up once
    const long before = resident_bytes();
    std::vector<xsl_document_sp> held;
    for (int n = 1; n <= 4; ++n) held.push_back(serve(n));
    const long four = resident_bytes() - before;
    held.clear();
    for (int round = 0; round < 2; ++round)
        for (int n = 0; n < kSheets; ++n) serve(n);
    const long grown = resident_bytes() - before;
    if (kResidentSizeTells) {
        EXPECT_GT(four, 1L << 20);  // the sheets are large enough to tell
        EXPECT_LT(grown, four) << "four sheets held: " << four << " bytes";
    }
    EXPECT_NE(log.text().find("has no room"), std::string::npos);
    SharedAllocationGuard shared;
    xmlFree(filler);
}

// Level 1: an edited file's old version gives its memory back to the heap
// once its last holder lets go, so edits after edits stay in the room the
// first version took.
TEST_F(SharedCacheLevelsTest, ASupersededVersionGivesItsMemoryBackOnceReleased) {
    const std::string path = m_docs.path() + "/v.xml";
    write_large_file(path, 200000, "v", 1000000);
    boost::intrusive_ptr<xml_cache<CacheCheckTraits>> cache(
        new xml_cache<CacheCheckTraits>(m_docs.path()));
    auto first = cache->document("v.xml");
    ASSERT_TRUE(first && is_shared_address(first->get()));
    const std::uint64_t one = shared_heap_used();
    write_large_file(path, 200000, "w", 1000001);
    auto second = cache->document("v.xml");
    ASSERT_TRUE(second);
    EXPECT_EQ(root_name(second->get()), "w");
    EXPECT_EQ(root_name(first->get()), "v");  // held: still there
    EXPECT_GT(shared_heap_used(), one + 100000);
    first.reset();
    EXPECT_LE(shared_heap_used(), one + 4096);
    second.reset();
    for (int edit = 2; edit <= 1000; ++edit) {  // a thousand edits, each one served
        write_large_file(path, 20000, edit % 2 ? "w" : "v", 1000000 + edit);
        ASSERT_EQ(root_name(cache->document("v.xml")->get()), edit % 2 ? "w" : "v");
    }
    EXPECT_LE(shared_heap_used(), one + 4096);
    EXPECT_EQ(shared_heap_count(), 1u);
    EXPECT_EQ(verify_shared_heap(), "");
}

// The last text of a document: far into its load's memory.
xmlChar* last_text(xmlDoc* document) {
    xmlNode* last = xmlDocGetRootElement(document)->last;
    while (last != nullptr && last->type != XML_TEXT_NODE) last = last->children;
    return last != nullptr ? last->content : nullptr;
}

// The places of a document's data a running stylesheet may write to, in
// every chunk of its load: the first and last byte of the chunk's data
// (its first data page, the end of the page its last block ends on, also
// in the last chunk, trimmed at the load's end) and one in the middle.
std::vector<char*> data_positions(const void* document) {
    std::vector<char*> positions;
    const xdoc::Arena* arena = xdoc::LoadArena::arena_of(document);
    if (arena == nullptr)
        return positions;
    for (const xdoc::ArenaChunk* chunk = arena->chunks.next; chunk != &arena->chunks;
         chunk = chunk->next) {
        char* const data = xdoc::data_of(chunk);
        for (std::size_t at : {std::size_t{0}, chunk->length / 2, chunk->length - 1})
            positions.push_back(data + at);
    }
    return positions;
}

// What a process writes into a document it holds (libxml2 and libxslt
// cache things in compiled stylesheets while they run them), at any byte
// of the document's data, stays its own: another holder of the same
// version reads it as it was published. What holders write into the entry
// (its time stamp, when a holder finds its version bad) is seen by all.
// Once they let go, the memory is shared again: a new version loaded into
// it by one process reads right in every other.
TEST_F(SharedCacheLevelsTest, WhatAHolderWritesIntoADocumentStaysItsOwn) {
    const std::string path = m_docs.path() + "/v.xml";
    const std::string key = cache_key(CacheKind::xml, path);
    write_large_file(path, 300000, "v", 1000000);
    boost::intrusive_ptr<xml_cache<CacheCheckTraits>> cache(
        new xml_cache<CacheCheckTraits>(m_docs.path()));
    auto held = cache->document("v.xml");
    ASSERT_TRUE(held && is_shared_address(held->get()));
    const std::vector<char*> positions = data_positions(held->get());
    ASSERT_GE(positions.size(), 3u * 4) << "a load of several chunks";
    std::string original;
    for (char* at : positions) original += *at;
    KXCPSharedCacheEntry* entry = lookupCacheEntry(key);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(in_child([&] {
        boost::intrusive_ptr<xml_cache<CacheCheckTraits>> own(
            new xml_cache<CacheCheckTraits>(m_docs.path()));
        auto mine = own->document("v.xml");
        if (!mine || mine->get() != held->get())
            return false;
        bool written = true;
        for (std::size_t i = 0; i < positions.size(); ++i) {
            *positions[i] = static_cast<char>(original[i] + 1);  // as a stylesheet's caches
            written = written && *positions[i] == static_cast<char>(original[i] + 1);
        }
        entry->setTime(-1);  // as a holder that finds its version bad
        return written;
    }));
    for (std::size_t i = 0; i < positions.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(*positions[i], original[i]);
    }
    EXPECT_EQ(entry->getTime(), -1);
    EXPECT_EQ(releaseCacheEntry(key, entry, false), 1);
    held.reset();
    cache.reset();

    // Every version goes; later loads reuse the memory and read right
    // everywhere, whoever loaded them.
    for (int edit = 1; edit <= 6; ++edit) {
        SCOPED_TRACE(edit);
        const char* root = edit % 2 ? "w" : "v";
        write_large_file(path, 300000, root, 1000000 + edit);
        auto read = [&](bool keep) {
            boost::intrusive_ptr<xml_cache<CacheCheckTraits>> own(
                new xml_cache<CacheCheckTraits>(m_docs.path()));
            auto version = own->document("v.xml");
            const bool right =
                version && root_name(version->get()) == root && last_text(version->get())[0] == 't';
            if (keep) {  // held until the process ends: the version stays published
                version.detach();
                own.detach();
            }
            return right;
        };
        if (edit % 2) {  // a child loads (and keeps), the parent reads its load
            EXPECT_TRUE(in_child([&] { return read(true); }));
        }
        EXPECT_TRUE(read(false));
        EXPECT_TRUE(in_child([&] { return read(false); }));
    }
    EXPECT_EQ(verify_shared_heap(), "");
}

// A large stylesheet importing another: named templates that call each
// other, tests with functions and (with unions) unions, so that running it
// writes what libxslt and libxml2 write into a compiled stylesheet.
std::string large_stylesheet(int first, int count, const std::string& imports, bool unions = true) {
    const std::string test = unions ? "(//i | //r)[last()]" : "count(//i) &gt; 0";
    std::string text =
        "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>" + imports;
    for (int i = first; i < first + count; ++i) {
        const std::string n = std::to_string(i);
        const std::string next = std::to_string(i + 1 == 2 * count ? 0 : i + 1);
        text += "<xsl:template name='t" + n +
                "'><xsl:param name='d'/><xsl:value-of select=\"concat(substring('xyz', 2), " + n +
                ")\"/><xsl:if test='$d &gt; 0 and " + test + "'><xsl:call-template name='t" + next +
                "'><xsl:with-param name='d' select='$d - 1'/></xsl:call-template></xsl:if>" +
                "</xsl:template><xsl:template match='i[. = \"" + n + "\"]' mode='m" + n +
                "'><xsl:value-of select='count(//i)'/></xsl:template>";
    }
    if (first == 0)
        text +=
            "<xsl:output method='text'/><xsl:template match='/'><xsl:call-template name='t0'>"
            "<xsl:with-param name='d' select='40'/></xsl:call-template></xsl:template>";
    return text + "</xsl:stylesheet>";
}

// The chunk of document's arena holding p, or null.
const xdoc::ArenaChunk* arena_chunk(const void* document, const void* p) {
    const xdoc::Arena* arena = xdoc::LoadArena::arena_of(document);
    const char* at = static_cast<const char*>(p);
    for (const xdoc::ArenaChunk* c = arena->chunks.next; c != &arena->chunks; c = c->next)
        if (at >= xdoc::data_of(c) && at < xdoc::data_of(c) + c->length)
            return c;
    return nullptr;
}

// libxml2's compiled XPath expression, as far as its steps (2.9).
struct XPathCompHead {
    int nbStep;
    int maxStep;
    void* steps;
};

// A new version of a large stylesheet starts its written blocks in one
// chunk of the length the version it replaces took, and its first chunk
// holds none: a holder's private view of it maps that one range where the
// first version's, grown step by step, maps several. The new version runs
// right.
TEST_F(SharedCacheLevelsTest, ANewVersionTakesItsWrittenBlocksInOneChunk) {
    exsltRegisterAll();                                           // as the daemon does
    transform_test::ScopedPaths paths({{"xsl", m_docs.path()}});  // the import is read
    write_file(m_docs.path() + "/lower.xsl", large_stylesheet(400, 400, ""), 1000000);
    const std::string big = large_stylesheet(0, 400, "<xsl:import href='lower.xsl'/>");
    write_file(m_docs.path() + "/big.xsl", big, 1000000);
    boost::intrusive_ptr<xsl_cache<CacheCheckTraits>> sheets(
        new xsl_cache<CacheCheckTraits>(m_docs.path()));
    auto written_chunks = [](const xsltStylesheet* source) {
        const xdoc::Arena* arena = xdoc::LoadArena::arena_of(source);
        const xdoc::ArenaChunk* first = reinterpret_cast<const xdoc::ArenaChunk*>(arena) - 1;
        std::size_t chunks = 0;
        for (const xdoc::ArenaChunk* c = arena->chunks.next; c != &arena->chunks; c = c->next)
            chunks += c != first && (c->flags & xdoc::kWrittenChunk) != 0;
        return chunks;
    };
    xsl_document_sp first = sheets->document("big.xsl");
    ASSERT_TRUE(first);
    auto* before = static_cast<const xsltStylesheet*>(first->get()->_private);
    ASSERT_TRUE(before != nullptr && is_shared_address(before));
    EXPECT_GE(written_chunks(before), 3u);
    const std::string expected = run(first->get());

    write_file(m_docs.path() + "/big.xsl", big, 1000001);
    xsl_document_sp second = sheets->document("big.xsl");
    ASSERT_TRUE(second);
    auto* after = static_cast<const xsltStylesheet*>(second->get()->_private);
    ASSERT_TRUE(after != nullptr && is_shared_address(after));
    ASSERT_NE(after, before);
    EXPECT_EQ(written_chunks(after), 1u);
    const xdoc::Arena* arena = xdoc::LoadArena::arena_of(after);
    EXPECT_EQ((reinterpret_cast<const xdoc::ArenaChunk*>(arena) - 1)->flags & xdoc::kWrittenChunk,
              0u);
    EXPECT_EQ(run(second->get()), expected);
}

// A large stylesheet of the store keeps what running it writes (its
// stylesheet records, the records of instructions such as xsl:number, the
// steps of XPath expressions with a union) in written chunks, apart from a
// plain rest that holds the other instruction and template records and
// expressions (their calls resolved by the load); a holder's private view covers
// those chunks, so what one process writes there another never sees, and
// both run the stylesheet right. A stylesheet that imports others carries
// a model copy whose merged pattern lists every process's copy shares.
TEST_F(SharedCacheLevelsTest, WhatRunningAStylesheetWritesLiesInItsPrivateChunks) {
    exsltRegisterAll();                                           // as the daemon does
    transform_test::ScopedPaths paths({{"xsl", m_docs.path()}});  // the import is read
    write_file(m_docs.path() + "/lower.xsl", large_stylesheet(1500, 1500, ""), 1000000);
    write_file(m_docs.path() + "/big.xsl",
               large_stylesheet(0, 1500, "<xsl:import href='lower.xsl'/>"), 1000000);
    boost::intrusive_ptr<xsl_cache<CacheCheckTraits>> sheets(
        new xsl_cache<CacheCheckTraits>(m_docs.path()));
    xsl_document_sp held = sheets->document("big.xsl");
    ASSERT_TRUE(held);
    xsltStylesheet* copy = held->get();
    auto* source = static_cast<xsltStylesheet*>(copy->_private);
    ASSERT_TRUE(source != nullptr && is_shared_address(source));
    const std::string expected = run(copy);
    ASSERT_NE(expected.find("yz0yz1yz2"), std::string::npos) << expected.substr(0, 200);

    const xdoc::Arena* arena = xdoc::LoadArena::arena_of(source);
    ASSERT_NE(arena, nullptr);
    EXPECT_NE(arena->flags & xdoc::kSplitArena, 0u);
    std::size_t writtenBytes = 0, plainBytes = 0;
    std::vector<char*> positions;  // in every written chunk
    for (const xdoc::ArenaChunk* c = arena->chunks.next; c != &arena->chunks; c = c->next) {
        if ((c->flags & xdoc::kWrittenChunk) == 0) {
            plainBytes += c->length;
            continue;
        }
        writtenBytes += c->length;
        for (std::size_t at : {std::size_t{0}, c->length / 2, c->length - 1})
            positions.push_back(xdoc::data_of(c) + at);
    }
    EXPECT_GT(writtenBytes, 0u);
    EXPECT_GT(plainBytes, 0u);
    auto written = [&](const void* p) {
        const xdoc::ArenaChunk* c = arena_chunk(source, p);
        return c != nullptr && (c->flags & xdoc::kWrittenChunk) != 0;
    };
    std::size_t checked = 0, writtenSteps = 0;
    for (xsltStylesheet* style : {source, source->imports}) {
        ASSERT_NE(style, nullptr);
        EXPECT_TRUE(written(style));
        for (xsltElemPreComp* e = style->preComps; e != nullptr; e = e->next, ++checked) {
            ASSERT_EQ(written(e), e->type == XSLT_FUNC_NUMBER) << e->type;
            auto* comp = reinterpret_cast<xsltStylePreComp*>(e);
            ASSERT_EQ(e->inst->psvi, e);
            if (comp->comp == nullptr)
                continue;
            const xslpriv::XPathCompExpr* expression = xslpriv::xpath_of(comp->comp);
            const bool hasUnion =
                std::any_of(expression->steps, expression->steps + expression->nbStep,
                            [](const auto& step) { return step.op == xslpriv::XPATH_OP_UNION; });
            ASSERT_EQ(written(expression->steps), hasUnion);
            writtenSteps += hasUnion;
        }
        for (xsltTemplate* t = style->templates; t != nullptr; t = t->next)
            ASSERT_FALSE(written(t));
    }
    EXPECT_GT(checked, 6000u);
    EXPECT_EQ(writtenSteps, 3000u);  // each template's test

    // Each process's copy shares the model's merged lists.
    const auto* model = static_cast<const xsltStylesheet*>(source->_private);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->_private, source);
    EXPECT_EQ(copy->templatesHash, model->templatesHash);
    EXPECT_NE(copy->dict, model->dict);

    std::string original;
    for (char* at : positions) original += *at;
    EXPECT_TRUE(in_child([&] {
        boost::intrusive_ptr<xsl_cache<CacheCheckTraits>> own(
            new xsl_cache<CacheCheckTraits>(m_docs.path()));
        xsl_document_sp mine = own->document("big.xsl");
        if (!mine || mine->get()->_private != source || mine->get() == copy ||
            mine->get()->templatesHash != model->templatesHash)
            return false;
        if (run(mine->get()) != expected)
            return false;
        for (std::size_t i = 0; i < positions.size(); ++i) *positions[i] = original[i] ^ 0x5a;
        return true;
    }));
    for (std::size_t i = 0; i < positions.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(*positions[i], original[i]);
    }
    EXPECT_EQ(run(copy), expected);
    EXPECT_EQ(verify_shared_heap(), "");
}

// A stylesheet with an extension element that keeps a record of its own
// (EXSLT's func:result keeps its compiled select there) may hold
// expressions the load cannot see: its instruction records and step arrays
// all lie in written chunks, as a run may write into any of them. Without
// one, an instruction whose run writes nothing lies in a plain chunk.
TEST_F(SharedCacheLevelsTest, AnExtensionElementsOwnRecordKeepsItsTreeWritten) {
    exsltRegisterAll();  // as the daemon does
    std::string templates;
    for (int i = 0; i < 800; ++i)
        templates += "<xsl:template match='e" + std::to_string(i) +
                     "'><xsl:value-of select='concat(@a, \"-\", @b)'/></xsl:template>";
    const std::string function =
        "<func:function name='my:f'><func:result select='concat(\"f\", 1)'/></func:function>";
    for (const bool extension : {false, true}) {
        SCOPED_TRACE(extension);
        const std::string name = extension ? "ext.xsl" : "plain.xsl";
        write_file(m_docs.path() + "/" + name,
                   "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'"
                   " xmlns:func='http://exslt.org/functions' xmlns:my='urn:my'"
                   " extension-element-prefixes='func'><xsl:output method='text'/>"
                   "<xsl:template match='/'><xsl:value-of select='count(//i)'/></xsl:template>" +
                       (extension ? function : "") + templates + "</xsl:stylesheet>",
                   1000000);
        boost::intrusive_ptr<xsl_cache<CacheCheckTraits>> sheets(
            new xsl_cache<CacheCheckTraits>(m_docs.path()));
        xsl_document_sp held = sheets->document(name);
        ASSERT_TRUE(held);
        auto* source = static_cast<const xsltStylesheet*>(held->get()->_private);
        ASSERT_TRUE(source != nullptr && is_shared_address(source));
        std::size_t values = 0, written = 0, records = 0;
        for (const xsltElemPreComp* e = source->preComps; e != nullptr; e = e->next) {
            records += e->type == XSLT_FUNC_EXTENSION;
            if (e->type != XSLT_FUNC_VALUEOF)
                continue;
            const xdoc::ArenaChunk* c = arena_chunk(source, e);
            ASSERT_NE(c, nullptr);
            ++values;
            written += (c->flags & xdoc::kWrittenChunk) != 0;
        }
        EXPECT_EQ(records, extension ? 1u : 0u);
        EXPECT_EQ(values, 801u);
        if (extension)
            EXPECT_EQ(written, values);
        else
            EXPECT_LT(written, values / 2);  // (the first chunk counts as written whole)
        EXPECT_EQ(run(held->get()), "3");
    }
    EXPECT_EQ(verify_shared_heap(), "");
}

// The pages of the address range [from, from + length) this process
// copied for its own: written through its private view.
std::size_t pages_copied(const char* from, std::size_t length) {
    const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return SIZE_MAX;
    std::vector<std::uint64_t> entries(length / xdoc::kPage);
    const auto at = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(from) / xdoc::kPage * 8);
    const ssize_t got = pread(fd, entries.data(), entries.size() * 8, at);
    close(fd);
    if (got != static_cast<ssize_t>(entries.size() * 8))
        return SIZE_MAX;
    // A page present (bit 63) and neither of a file nor shared (bit 61).
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](auto e) {
        return (e >> 63 & 1) != 0 && (e >> 61 & 1) == 0;
    }));
}

// The load resolves each xsl:call-template to the template of that name
// with the highest import precedence in the whole tree, wherever the call
// lies, as a run would: the later of two imports wins, the importer wins
// over both, and a name the importer lacks comes from an import.
TEST_F(SharedCacheLevelsTest, ALoadResolvesNamedTemplatesByImportPrecedence) {
    transform_test::ScopedPaths paths({{"xsl", m_docs.path()}});
    auto sheet = [](const std::string& body) {
        return "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'"
               " xmlns:p='urn:p'>" +
               body + "</xsl:stylesheet>";
    };
    auto named = [](const std::string& name, const std::string& text) {
        return "<xsl:template name='" + name + "'>" + text + "</xsl:template>";
    };
    write_file(m_docs.path() + "/a.xsl",
               sheet(named("dup", "a") + named("p:dup", "pa") + named("only-a", "A") +
                     "<xsl:template name='from-a'><xsl:call-template name='dup'/>"
                     "<xsl:call-template name='top'/><xsl:call-template name='p:dup'/>"
                     "</xsl:template>"),
               1000000);
    write_file(m_docs.path() + "/b.xsl", sheet(named("dup", "b") + named("top", "tb")), 1000000);
    write_file(m_docs.path() + "/top.xsl",
               sheet("<xsl:import href='a.xsl'/><xsl:import href='b.xsl'/>" + named("top", "T") +
                     "<xsl:output method='text'/><xsl:template match='/'>"
                     "<xsl:call-template name='from-a'/>|<xsl:call-template name='only-a'/>|"
                     "<xsl:call-template name='dup'/></xsl:template>"),
               1000000);
    xsltStylesheet* plain = xsltParseStylesheetFile(BAD_CAST(m_docs.path() + "/top.xsl").c_str());
    ASSERT_NE(plain, nullptr);
    const std::string expected = run(plain);
    xsltFreeStylesheet(plain);
    EXPECT_EQ(expected, "bTpa|A|b");
    boost::intrusive_ptr<xsl_cache<CacheCheckTraits>> sheets(
        new xsl_cache<CacheCheckTraits>(m_docs.path()));
    xsl_document_sp held = sheets->document("top.xsl");
    ASSERT_TRUE(held);
    auto* source = static_cast<xsltStylesheet*>(held->get()->_private);
    ASSERT_TRUE(source != nullptr && is_shared_address(source));
    // Every call was resolved by the load, and runs as libxslt's own
    // stylesheet of the same files does.
    for (xsltStylesheet* s = source; s != nullptr; s = xsltNextImport(s))
        for (xsltElemPreComp* e = s->preComps; e != nullptr; e = e->next) {
            const auto* comp = reinterpret_cast<const xsltStylePreComp*>(e);
            EXPECT_TRUE(e->type != XSLT_FUNC_CALLTEMPLATE || comp->templ != nullptr);
        }
    EXPECT_EQ(run(held->get()), expected);
}

// What a run would resolve and keep in a stylesheet of the store (the
// template each xsl:call-template calls, the core function each unprefixed
// XPath call calls) its load resolves: a process running a new version
// copies next to none of its pages for its own, however many templates and
// calls it runs (each copy costs a fault and a flush), and runs it right.
// A call whose template is missing is left to the run, which reports it.
TEST_F(SharedCacheLevelsTest, ARunCopiesNextToNoneOfAStoredStylesheet) {
    exsltRegisterAll();  // as the daemon does
    transform_test::ScopedPaths paths({{"xsl", m_docs.path()}});
    write_file(m_docs.path() + "/lower.xsl", large_stylesheet(1500, 1500, "", false), 1000000);
    write_file(m_docs.path() + "/big.xsl",
               large_stylesheet(0, 1500, "<xsl:import href='lower.xsl'/>", false), 1000000);
    write_file(m_docs.path() + "/missing.xsl",
               "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
               "<xsl:template match='/'><xsl:call-template name='nowhere'/></xsl:template>"
               "</xsl:stylesheet>",
               1000000);
    boost::intrusive_ptr<xsl_cache<CacheCheckTraits>> sheets(
        new xsl_cache<CacheCheckTraits>(m_docs.path()));
    auto calls_of = [](const xsltStylesheet* style) {
        std::vector<const xsltStylePreComp*> calls;
        for (; style != nullptr; style = style->imports)
            for (xsltElemPreComp* e = style->preComps; e != nullptr; e = e->next)
                if (e->type == XSLT_FUNC_CALLTEMPLATE)
                    calls.push_back(reinterpret_cast<const xsltStylePreComp*>(e));
        return calls;
    };
    xsl_document_sp held = sheets->document("big.xsl");
    ASSERT_TRUE(held);
    auto* source = static_cast<xsltStylesheet*>(held->get()->_private);
    ASSERT_TRUE(source != nullptr && is_shared_address(source));
    const auto calls = calls_of(source);
    EXPECT_EQ(calls.size(), 3001u);  // t0..t2999 and the root template's
    for (const xsltStylePreComp* call : calls) {
        ASSERT_NE(call->templ, nullptr);
        ASSERT_TRUE(xmlStrEqual(call->templ->name, call->name));
    }
    const xdoc::Arena* arena = xdoc::LoadArena::arena_of(source);
    ASSERT_NE(arena, nullptr);
    std::size_t writtenPages = 0;
    for (const xdoc::ArenaChunk* c = arena->chunks.next; c != &arena->chunks; c = c->next)
        if ((c->flags & xdoc::kWrittenChunk) != 0)
            writtenPages += c->length / xdoc::kPage;
    EXPECT_GT(writtenPages, 0u);
    const std::string expected = run(held->get());
    ASSERT_NE(expected.find("yz0yz1yz2"), std::string::npos) << expected.substr(0, 200);
    EXPECT_TRUE(in_child([&] {
        boost::intrusive_ptr<xsl_cache<CacheCheckTraits>> own(
            new xsl_cache<CacheCheckTraits>(m_docs.path()));
        xsl_document_sp mine = own->document("big.xsl");
        if (!mine || mine->get()->_private != source || run(mine->get()) != expected)
            return false;
        auto copied = [&] {
            std::size_t pages = 0;
            for (const xdoc::ArenaChunk* c = arena->chunks.next; c != &arena->chunks; c = c->next)
                if ((c->flags & xdoc::kWrittenChunk) != 0)
                    pages += pages_copied(xdoc::data_of(c), c->length);
            return pages;
        };
        const std::size_t byRun = copied();
        // The count sees a write: the written chunks are this process's
        // private view (a shared mapping would count none, whatever ran).
        const xdoc::ArenaChunk* last = arena->chunks.prev;
        while ((last->flags & xdoc::kWrittenChunk) == 0) last = last->prev;
        char* at = xdoc::data_of(last) + last->length - xdoc::kPage;
        while (at > xdoc::data_of(last) && pages_copied(at, xdoc::kPage) != 0) at -= xdoc::kPage;
        *at = static_cast<char>(*at ^ 1);
        const bool seen = pages_copied(at, xdoc::kPage) == 1 && copied() == byRun + 1;
        *at = static_cast<char>(*at ^ 1);
        return byRun <= 4 && seen;
    }));
    xsl_document_sp missing = sheets->document("missing.xsl");
    ASSERT_TRUE(missing);
    const auto unresolved = calls_of(static_cast<xsltStylesheet*>(missing->get()->_private));
    ASSERT_EQ(unresolved.size(), 1u);
    EXPECT_EQ(unresolved[0]->templ, nullptr);
    EXPECT_EQ(verify_shared_heap(), "");
}

// A stylesheet's unprefixed XPath calls hold after its load what their first
// run would write into them: the core function, and no namespace, also in
// the steps an expression grew by (which libxml2 leaves as the memory was:
// here the kept memory of a version let go). A prefixed call is left to
// the run, whose context resolves its namespace.
TEST_F(SharedCacheLevelsTest, ALoadResolvesCallsAsTheirFirstRunWould) {
    exsltRegisterAll();  // as the daemon does
    transform_test::ScopedPaths paths({{"xsl", m_docs.path()}});
    write_file(m_docs.path() + "/dirty.xsl", large_stylesheet(0, 300, ""), 1000000);
    {
        boost::intrusive_ptr<xsl_cache<CacheCheckTraits>> sheets(
            new xsl_cache<CacheCheckTraits>(m_docs.path()));
        xsl_document_sp dirty = sheets->document("dirty.xsl");
        ASSERT_TRUE(dirty);
        ASSERT_NE(run(dirty->get()), "(none)");
    }
    std::string calls;  // long expressions: their steps outgrow the first ten
    for (int i = 0; i < 40; ++i)
        calls += "<xsl:value-of select=\"concat(string(" + std::to_string(i) +
                 "), substring('abc', 2), normalize-space(' x '), string-length('yz'), "
                 "count(//i), exsl:object-type(1))\"/>";
    write_file(m_docs.path() + "/calls.xsl",
               "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'"
               " xmlns:exsl='http://exslt.org/common' extension-element-prefixes='exsl'>"
               "<xsl:output method='text'/><xsl:template match='/'>" +
                   calls + "</xsl:template></xsl:stylesheet>",
               1000000);
    boost::intrusive_ptr<xsl_cache<CacheCheckTraits>> sheets(
        new xsl_cache<CacheCheckTraits>(m_docs.path()));
    xsl_document_sp held = sheets->document("calls.xsl");
    ASSERT_TRUE(held);
    auto* source = static_cast<xsltStylesheet*>(held->get()->_private);
    ASSERT_TRUE(source != nullptr && is_shared_address(source));
    std::size_t core = 0, prefixed = 0;
    for (xsltElemPreComp* e = source->preComps; e != nullptr; e = e->next) {
        const auto* comp = reinterpret_cast<const xsltStylePreComp*>(e);
        const xslpriv::XPathCompExpr* expression = xslpriv::xpath_of(comp->comp);
        if (e->type != XSLT_FUNC_VALUEOF || expression == nullptr)
            continue;
        ASSERT_GT(expression->nbStep, 10);
        for (int i = 0; i < expression->nbStep; ++i) {
            const xslpriv::XPathStepOp& step = expression->steps[i];
            if (step.op != xslpriv::XPATH_OP_FUNCTION)
                continue;
            if (step.value5 != nullptr) {
                ++prefixed;
                EXPECT_EQ(step.cache, nullptr);
                continue;
            }
            ++core;
            EXPECT_NE(step.cache, nullptr) << static_cast<const char*>(step.value4);
            EXPECT_EQ(step.cacheURI, nullptr) << static_cast<const char*>(step.value4);
        }
    }
    EXPECT_EQ(core, 40u * 6);
    EXPECT_EQ(prefixed, 40u);
    std::string expected;
    for (int i = 0; i < 40; ++i) expected += std::to_string(i) + "bcx23number";
    EXPECT_EQ(run(held->get()), expected);
    EXPECT_EQ(verify_shared_heap(), "");
}

// A process killed while it holds a version of a file, while it lets the
// version go (its last reference released, the memory not yet given back),
// while it loads into the store, or inside the table's critical section
// with a version held: once the file is edited and loaded again (the load,
// or the new table, sweeps the holders that ended), that memory is back in
// the heap: the room of one version is in use, in one heap.
TEST_F(SharedCacheLevelsTest, WhatAKilledProcessHeldComesBackAtTheNextLoad) {
    enum Step { kHold, kRelease, kLoad, kTableLock };
    const std::string path = m_docs.path() + "/v.xml";
    const std::string key = cache_key(CacheKind::xml, path);
    for (Step step : {kHold, kRelease, kLoad, kTableLock}) {
        SCOPED_TRACE(step);
        write_large_file(path, 200000, "v", 1000000 + 10 * step);
        boost::intrusive_ptr<xml_cache<CacheCheckTraits>> cache(
            new xml_cache<CacheCheckTraits>(m_docs.path()));
        ASSERT_TRUE(cache->document("v.xml"));
        const std::uint64_t one = shared_heap_used();
        Pipe ready, go;
        ASSERT_TRUE(ready.ok() && go.ok());
        ChildProcess child = fork_child([&] {
            KXCPSharedCacheEntry* held = step == kLoad ? nullptr : lookupCacheEntry(key);
            if (step == kLoad && open_load_arena()) {
                SharedAllocationGuard shared;
                for (int i = 0; i < 3000; ++i) xmlStrdup(BAD_CAST std::string(1000, 'x').c_str());
            }
            char c = step == kLoad || held != nullptr ? '+' : '-';
            (void)!ready.put(c);
            (void)!go.get(&c);
            c = '+';
            if (step == kRelease && releaseCacheEntry(key, held, false) != 0)
                c = '-';  // this process must be the last holder
            int fd = ready.write_end();
            if (step == kTableLock)
                run_inside_store_lock(
                    StoreLock::table,
                    [](void* fd) {
                        (void)!write(*static_cast<int*>(fd), "+", 1);
                        pause();
                    },
                    &fd);
            (void)!ready.put(c);
            pause();
        });
        ASSERT_TRUE(child);
        ready.close_write();
        char c = 0;
        ASSERT_TRUE(ready.get(&c));
        EXPECT_EQ(c, '+');
        cache.reset();  // this process lets the version go: the child holds it, or loads
        ASSERT_TRUE(go.put('g'));
        ASSERT_TRUE(ready.get(&c));
        EXPECT_EQ(c, '+');
        child.end();

        write_large_file(path, 200000, "w", 1000000 + 10 * step + 1);
        cache = new xml_cache<CacheCheckTraits>(m_docs.path());
        auto second = cache->document("v.xml");
        ASSERT_TRUE(second);
        EXPECT_EQ(root_name(second->get()), "w");
        EXPECT_TRUE(is_shared_address(second->get()));
        EXPECT_LE(shared_heap_used(), one + 4096);
        EXPECT_EQ(shared_heap_count(), 1u);
        EXPECT_EQ(verify_shared_heap(), "");
    }
}

// Level-1 edits, each one served, with a process that holds the version of
// the moment killed between them (once it holds it, or at some moment of
// its lookup): the store stays in the room of the first version.
TEST_F(SharedCacheLevelsTest, EditsWithHoldersKilledBetweenThemStayInTheRoomOfTheFirstVersion) {
    const std::string path = m_docs.path() + "/k.xml";
    write_large_file(path, 20000, "v", 1000000);
    boost::intrusive_ptr<xml_cache<CacheCheckTraits>> cache(
        new xml_cache<CacheCheckTraits>(m_docs.path()));
    ASSERT_TRUE(cache->document("k.xml"));
    const std::uint64_t one = shared_heap_used();
    for (int edit = 1; edit <= 60; ++edit) {
        Pipe ready;
        ASSERT_TRUE(ready.ok());
        ChildProcess child = fork_child([&] {
            boost::intrusive_ptr<xml_cache<CacheCheckTraits>> own(
                new xml_cache<CacheCheckTraits>(m_docs.path()));
            auto held = own->document("k.xml");
            (void)!ready.put(held ? '+' : '-');
            pause();
        });
        ASSERT_TRUE(child);
        ready.close_write();
        char c = 0;
        if (edit % 2 == 0) {
            ASSERT_TRUE(ready.get(&c));
            EXPECT_EQ(c, '+');
        } else {
            usleep(edit * 97 % 2000);  // a kill at some moment of the lookup
        }
        child.end();
        write_large_file(path, 20000, edit % 2 ? "w" : "v", 1000000 + edit);
        auto current = cache->document("k.xml");
        ASSERT_TRUE(current);
        ASSERT_EQ(root_name(current->get()), edit % 2 ? "w" : "v");
    }
    EXPECT_LE(shared_heap_used(), one + 4096);
    EXPECT_EQ(shared_heap_count(), 1u);
    EXPECT_EQ(verify_shared_heap(), "");
}

// Text documents whose load can change the file right after reading it,
// as an editor saving during a compile would (same second, another size).
struct EditedTraits {
    typedef char* document_type;
    static inline std::string edit;  // written over the file by the next load
    static inline std::string file;  // the file every document comes from
    static char* null() { return nullptr; }
    static char* load(const std::string& path) {
        std::ifstream in(path);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        if (!edit.empty()) {
            write_file(path, edit, 1000000);
            edit.clear();
        }
        return reinterpret_cast<char*>(xmlStrdup(reinterpret_cast<const xmlChar*>(text.c_str())));
    }
    static void free(char* text) { xmlFree(text); }
    static std::string path(char*) { return file; }
};

TEST_F(SharedCacheLevelsTest, AnEditMadeDuringALoadIsServedNext) {
    const std::string path = m_docs.path() + "/t.txt";
    write_file(path, "old", 1000000);
    EditedTraits::file = path;
    boost::intrusive_ptr<KXCPSharedDocumentCachePrototypeT<CacheCheckTraits, EditedTraits>> cache(
        new KXCPSharedDocumentCachePrototypeT<CacheCheckTraits, EditedTraits>(m_docs.path()));
    EditedTraits::edit = "new text";
    EXPECT_STREQ(cache->document("t.txt")->get(), "old");
    EXPECT_STREQ(cache->document("t.txt")->get(), "new text");
    EXPECT_STREQ(cache->document("t.txt")->get(), "new text");
}

// A process that claims the load of key and holds the claim without ending
// its load, killed and reaped with the object: stopped (SIGSTOP, as by a
// debugger) at once, or going on with its load (it marks its claim every
// few milliseconds, as a load's allocations do) until it is told to get
// stuck (it runs on but shows no progress) or to give its claim up.
class ClaimingLoader {
public:
    enum Mode { kStopped, kProgressing };
    // The moments (cache_moment) just before and just after a step of the
    // loader: its last mark of progress, or the end of its claim.
    struct Moments {
        std::int64_t from = 0;
        std::int64_t to = 0;
    };

    ClaimingLoader(const std::string& key, Mode mode) {
        if (!m_command.ok() || !m_report.ok())
            return;
        m_child = fork_child([&] { return run(key, mode); });
        m_report.close_write();
        char claimed = 0;
        m_holds = m_child && m_report.get(&claimed) && claimed == 'c';
        int status = 0;
        if (m_holds && mode == kStopped)  // the stop takes effect after raise returns
            m_holds =
                waitpid(m_child.pid(), &status, WUNTRACED) == m_child.pid() && WIFSTOPPED(status);
    }

    // Whether it holds the claim (in the mode asked for).
    bool holds() const { return m_holds; }
    pid_t pid() const { return m_child.pid(); }
    ChildProcess& process() { return m_child; }
    // A progressing loader makes no progress from now on: when it made its
    // last mark, or false.
    bool get_stuck(Moments* last) { return step('s', last); }
    // A progressing loader gives its claim up (its load failed): when, or
    // false.
    bool give_up(Moments* end) { return step('e', end); }

private:
    bool step(char command, Moments* moments) {
        return m_holds && m_command.put(command) && m_report.get(moments);
    }

    // Marks the claim: a load marks it at each chunk it takes and every
    // 1024 blocks.
    static void mark_progress() {
        SharedAllocationGuard shared;
        for (int i = 0; i < 1024; ++i) (void)xmlMalloc(16);
    }

    // The loader's side; it never returns while it holds the claim.
    bool run(const std::string& key, Mode mode) {
        if (claimCacheLoad(key, nullptr, nullptr) != LoadClaimResult::claimed) {
            (void)m_report.put('-');
            return false;
        }
        if (mode == kStopped) {
            (void)m_report.put('c');
            raise(SIGSTOP);
            return true;  // let go on: it ends without harm
        }
        if (!open_load_arena() || !m_report.put('c'))
            return false;
        bool progressing = true;
        for (;;) {
            struct pollfd p = {m_command.read_end(), POLLIN, 0};
            const int ready = poll(&p, 1, progressing ? 50 : -1);
            if (ready == 0)
                mark_progress();
            if (ready <= 0)
                continue;
            char command = 0;
            if (read(m_command.read_end(), &command, 1) != 1)
                return false;  // the test is gone
            Moments moments{cache_moment(), 0};
            if (command == 's') {
                mark_progress();
                progressing = false;
            } else {
                close_load_arena(false);
                endCacheLoad(key);
            }
            moments.to = cache_moment();
            if (!m_report.put(moments))
                return false;
        }
    }

    Pipe m_command;
    Pipe m_report;
    ChildProcess m_child;  // ended before the pipes close
    bool m_holds = false;
};

// What a request of another process reports: when it came and when it was
// answered (cache_moment), and whether from the store.
struct RequestReport {
    std::int64_t came = 0;
    std::int64_t answered = 0;
    bool stored = false;
};

// Forks a process that makes a request of name at the shared level when
// it reads a byte from go (at once when go is null): it reports when it
// came on report, and then the request's report, and lives on (as a worker
// does after its request) until it is ended.
ChildProcess fork_request(const std::string& directory, const std::string& name, const Pipe* go,
                          const Pipe& report) {
    return fork_child([&] {
        char c = 0;
        if (go != nullptr && !go->get(&c))
            return false;
        RequestReport request{cache_moment(), 0, false};
        if (!report.put(request.came))
            return false;
        boost::intrusive_ptr<xml_cache<KXCPSharedCacheTraits>> own(
            new xml_cache<KXCPSharedCacheTraits>(directory));
        auto found = own->document(name);
        request.answered = cache_moment();
        request.stored = found && is_shared_address(found->get());
        if (!found || !report.put(request))
            return false;
        for (;;) pause();
    });
}

// Occurrences of text in records.
std::size_t count_of(const std::string& records, const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = records.find(text); at != std::string::npos;
         at = records.find(text, at + 1))
        ++count;
    return count;
}

// A loader stuck while it holds a load claim (it runs, but shows no
// progress): the requests that wait for it, whenever they came, are all
// answered as the claim's one bound runs out after its last mark of
// progress, each from a load of its own that it tells of in a record (or,
// where a waiter finds the claim run out as it looks again, from the
// store, loaded by the waiter that took the load over); a document already
// in the store is served at once meanwhile. One waiter
// comes while the loader still makes progress (which it goes on making for
// half a bound: a wait counted from the waiter's coming would end that much
// early), one as it gets stuck, one once its mark is older than the half
// second after which waiters need places; each lives on after its answer,
// as a worker does. What the code promises is checked as it is: no answer
// before the bound ran out, and none after a second bound (a waiter that
// waited again, or for another waiter's bound); between the two lies a
// whole bound for a busy machine's delays.
TEST_F(SharedCacheLevelsTest, EveryWaiterOfAStuckLoaderIsAnsweredWithinOneBound) {
    // Three times the default load wait: a waiter that went by the default
    // instead would be answered a whole default before the bound ran out,
    // and its record would name the default.
    const int kBoundMs = 3 * CacheOptions{}.loadWait;
    const std::int64_t kBound = std::int64_t{kBoundMs} * 1000000;  // in ns
    constexpr std::int64_t kSteadySpan = 500 * 1000000LL;          // waiters need places past it
    DoneCache();
    CacheOptions options{m_store.path(), kHeaps};
    options.loadWait = kBoundMs;
    options.loadLimit = 20 * kBoundMs;  // far off: no wait here runs into it
    ASSERT_TRUE(InitCache(options));
    test_support::TempDir logs("qorhb-log");
    test_support::MainLogFile log;
    ASSERT_EQ(log.open(logs.path()), 0);
    write_file(m_docs.path() + "/b.xml", "<other/>", 1000000);
    boost::intrusive_ptr<xml_cache<KXCPSharedCacheTraits>> holding(
        new xml_cache<KXCPSharedCacheTraits>(m_docs.path()));
    auto other = holding->document("b.xml");  // stays in the store while it is held
    ASSERT_TRUE(other && is_shared_address(other->get()));
    const std::string path = m_docs.path() + "/a.xml";
    ClaimingLoader loader(cache_key(CacheKind::xml, path), ClaimingLoader::kProgressing);
    ASSERT_TRUE(loader.holds());
    constexpr int kWaiters = 3;
    Pipe go[kWaiters], report[kWaiters];
    std::vector<ChildProcess> waiters;
    for (int w = 0; w < kWaiters; ++w) {
        ASSERT_TRUE(go[w].ok() && report[w].ok());
        waiters.push_back(fork_request(m_docs.path(), "a.xml", &go[w], report[w]));
        ASSERT_TRUE(waiters.back());
        report[w].close_write();
    }
    // A waiter comes when it is let (the moment it reports), and waits
    // (asleep on the claim) soon after.
    auto let_come = [&](int w, std::int64_t* came) {
        return go[w].put('g') && report[w].get(came) &&
               wait_until([&] { return blocked_in(waiters[w].pid(), SYS_futex); });
    };

    std::int64_t came = 0;
    ASSERT_TRUE(let_come(0, &came)) << "waiter 0 does not wait for the claim";
    // The time under test: the loader goes on while waiter 0 waits.
    ASSERT_TRUE(wait_until([&] { return cache_moment() >= came + kBound / 2; }));
    ClaimingLoader::Moments last;
    ASSERT_TRUE(loader.get_stuck(&last));
    ASSERT_TRUE(let_come(1, &came)) << "waiter 1 does not wait for the claim";
    {
        boost::intrusive_ptr<xml_cache<KXCPSharedCacheTraits>> fresh(
            new xml_cache<KXCPSharedCacheTraits>(m_docs.path()));
        auto stored = fresh->document("b.xml");
        const std::int64_t served = cache_moment();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->get(), other->get());
        EXPECT_LT(served, last.from + kBound) << "a stored document waited for the claim";
    }
    ASSERT_TRUE(wait_until([&] { return cache_moment() >= last.to + kSteadySpan; }));
    ASSERT_TRUE(let_come(2, &came)) << "waiter 2 does not wait for the claim";

    std::size_t own_loads = 0;
    for (int w = 0; w < kWaiters; ++w) {
        SCOPED_TRACE("waiter " + std::to_string(w));
        RequestReport answer;
        ASSERT_TRUE(report[w].get(&answer)) << "no answer";
        const std::string moments =
            "it came " + std::to_string((answer.came - last.from) / 1000000) +
            " ms and was answered " + std::to_string((answer.answered - last.from) / 1000000) +
            " ms after the loader's last mark began, " +
            (answer.stored ? "from the store" : "from a load of its own");
        own_loads += !answer.stored;
        EXPECT_GE(answer.answered, last.from + kBound)
            << "answered before the bound ran out; " << moments;
        EXPECT_LT(answer.answered, last.from + 2 * kBound)
            << "answered after a second bound; " << moments;
    }
    // Each waiter that gave up on the loader loaded for itself and said so.
    // One that looked at the claim again just as its end passed found it
    // run out and took the load over into the store, as the next request
    // does (and the waiters after it waited for that load): no record.
    EXPECT_EQ(count_of(log.text(), "process " + std::to_string(loader.pid()) +
                                       " made no progress loading " + path + " for " +
                                       std::to_string(kBoundMs) + " ms"),
              own_loads)
        << log.text();

    // The claim of the stuck loader ran out: the next request loads.
    boost::intrusive_ptr<xml_cache<KXCPSharedCacheTraits>> cache(
        new xml_cache<KXCPSharedCacheTraits>(m_docs.path()));
    auto stored = cache->document("a.xml");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(is_shared_address(stored->get()));
}

// A request of a forked process (a worker) for name at the shared level:
// how long it took on the process's thread (less its waits for a
// processor), and what it was served.
struct TimedRequest {
    bool answered = false;
    long long ms = 0;
    bool stored = false;
    bool first = false;  // the document of a.xml as SetUp wrote it
};

TimedRequest timed_request(const std::string& directory, const std::string& name) {
    Pipe report;
    TimedRequest request;
    if (!report.ok())
        return request;
    ChildProcess child = fork_child([&] {
        boost::intrusive_ptr<xml_cache<KXCPSharedCacheTraits>> own(
            new xml_cache<KXCPSharedCacheTraits>(directory));
        const kxl_test::ThreadClock start;
        auto found = own->document(name);
        const TimedRequest answer{true, start.elapsedMs(), found && is_shared_address(found->get()),
                                  found && root_name(found->get()) == "first"};
        return report.put(answer);
    });
    report.close_write();
    if (!child || !report.get(&request) || !exited_cleanly(child.wait()))
        request.answered = false;
    return request;
}

// A loader stopped while it holds a load claim (SIGSTOP, a debugger) may
// never go on: its claim is not waited for at all (a request that waited
// for it would take the load wait at least: the configured one, or the
// default were that not taken, so a request is answered within half the
// shorter of the two). The next request takes the load over into the
// store, and the requests after it are served from there (or wait for
// that load); the stopped loader, once it goes on, ends its load without
// harm.
TEST_F(SharedCacheLevelsTest, AStoppedLoadersClaimIsTakenOverAtOnce) {
    DoneCache();
    constexpr int kWaitMs = 10000;
    const long long ceilingMs = std::min(kWaitMs, CacheOptions{}.loadWait) / 2;
    ASSERT_TRUE(InitCache(CacheOptions{m_store.path(), kHeaps, 2000, kWaitMs}));
    const std::string key = cache_key(CacheKind::xml, m_docs.path() + "/a.xml");
    ClaimingLoader loader(key, ClaimingLoader::kStopped);
    ASSERT_TRUE(loader.holds());
    for (int request = 0; request < 3; ++request) {
        SCOPED_TRACE(request);
        const TimedRequest answer = timed_request(m_docs.path(), "a.xml");
        ASSERT_TRUE(answer.answered) << "the request's process gave no answer";
        EXPECT_TRUE(answer.stored && answer.first) << "not the stored document";
        EXPECT_LT(answer.ms, ceilingMs) << "the request took " << answer.ms << " ms";
    }
    kill(loader.pid(), SIGCONT);
    EXPECT_TRUE(exited_cleanly(loader.process().wait()));
    boost::intrusive_ptr<xml_cache<KXCPSharedCacheTraits>> cache(
        new xml_cache<KXCPSharedCacheTraits>(m_docs.path()));
    auto stored = cache->document("a.xml");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(is_shared_address(stored->get()));
    EXPECT_EQ(verify_shared_heap(), "");
}

// A loader that goes on taking memory for its load is waited for beyond
// the load wait (which bounds a wait for a loader that shows no progress):
// the waiter is not answered from a load of its own after one bound, but
// takes the load over from the store once the loader gave its claim up,
// here twice the longer of the bound and the default load wait after the
// request came (a waiter that went by the default would have given up by
// then too).
TEST_F(SharedCacheLevelsTest, ALoaderThatMakesProgressIsWaitedForBeyondTheBound) {
    DoneCache();
    constexpr int kBoundMs = 1000;
    const std::int64_t loading = 2 * std::int64_t{std::max(kBoundMs, CacheOptions{}.loadWait)};
    CacheOptions options{m_store.path(), kHeaps};
    options.loadWait = kBoundMs;
    ASSERT_TRUE(InitCache(options));
    ClaimingLoader loader(cache_key(CacheKind::xml, m_docs.path() + "/a.xml"),
                          ClaimingLoader::kProgressing);
    ASSERT_TRUE(loader.holds());
    Pipe report;
    ASSERT_TRUE(report.ok());
    ChildProcess waiter = fork_request(m_docs.path(), "a.xml", nullptr, report);
    ASSERT_TRUE(waiter);
    report.close_write();
    std::int64_t came = 0;
    ASSERT_TRUE(report.get(&came));
    while (cache_moment() < came + loading * 1000000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ClaimingLoader::Moments end;
    ASSERT_TRUE(loader.give_up(&end));
    RequestReport answer;
    ASSERT_TRUE(report.get(&answer));
    const std::string moments = "it came " + std::to_string((end.from - answer.came) / 1000000) +
                                " ms before the loader gave up and was answered " +
                                std::to_string((answer.answered - answer.came) / 1000000) +
                                " ms after it came";
    EXPECT_TRUE(answer.stored) << "loaded into the store after the loader; " << moments;
    EXPECT_GE(answer.answered, end.from) << "answered while the loader went on; " << moments;
    EXPECT_LT(answer.answered - answer.came, std::int64_t{store_load_limit()} * 1000000 / 2)
        << "waited until the request's limit; " << moments;
}

// Waiting for another's load holds a worker, so once the loader has shown
// no progress for half a second only so many processes wait: with one
// waiter's place, a second process that misses the same key is told to
// load it for itself at once (and does, quickly); a place given up, or
// left by a process that ended, is taken again. (The claim's bound is
// far off: no wait here runs into it.)
TEST_F(SharedCacheLevelsTest, OnlySoManyProcessesWaitForLoadsAtOnce) {
    DoneCache();
    constexpr int kBoundMs = 60000;
    CacheOptions options{m_store.path(), kHeaps};
    options.loadWait = kBoundMs;
    options.loadLimit = 2 * kBoundMs;
    options.waiters = 1;
    ASSERT_TRUE(InitCache(options));
    const std::string key = cache_key(CacheKind::xml, m_docs.path() + "/a.xml");
    ClaimingLoader loader(key, ClaimingLoader::kProgressing);
    ASSERT_TRUE(loader.holds());
    auto claim = [&] { return claimCacheLoad(key, nullptr, nullptr); };
    EXPECT_TRUE(in_child([&] { return claim() == LoadClaimResult::busy; }))
        << "a loader that makes progress is waited for without a place";
    ClaimingLoader::Moments last;
    ASSERT_TRUE(loader.get_stuck(&last));
    // The time under test: the loader's last sign of progress grows old.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(claim(), LoadClaimResult::busy) << "this process takes the one place";
    EXPECT_EQ(claim(), LoadClaimResult::busy) << "and keeps it while it waits";
    EXPECT_TRUE(in_child([&] { return claim() == LoadClaimResult::crowded; }));
    // At once: within half the shorter of the claim's bound and the
    // default load wait (a process that waited would take one of them).
    const TimedRequest crowded = timed_request(m_docs.path(), "a.xml");
    ASSERT_TRUE(crowded.answered) << "the request's process gave no answer";
    EXPECT_TRUE(crowded.first && !crowded.stored) << "not a load of its own";
    EXPECT_LT(crowded.ms, std::min(kBoundMs, CacheOptions{}.loadWait) / 2)
        << "a process without a place took " << crowded.ms << " ms to load for itself";
    endCacheWait();
    EXPECT_TRUE(in_child([&] { return claim() == LoadClaimResult::busy; }))
        << "the place given up is taken; the child ends holding it";
    EXPECT_EQ(claim(), LoadClaimResult::busy) << "the place of an ended process is free";
    endCacheWait();
}

// Memory is committed where a load writes and no further: a small
// stylesheet costs the store about what it holds (the rest of its arena
// goes back at the load's end), and a released document's pages are kept
// for the loads that follow until an idle worker gives them back.
TEST_F(SharedCacheLevelsTest, LoadsCommitOnlyTheMemoryTheyHold) {
    exsltRegisterAll();  // as the daemon does: a stylesheet keeps the EXSLT functions data
    const std::uint64_t empty = shared_heap_resident();
    ASSERT_GT(empty, 0u);
    boost::intrusive_ptr<xsl_cache<KXCPSharedCacheTraits>> sheets(
        new xsl_cache<KXCPSharedCacheTraits>(m_docs.path()));
    std::vector<xsl_document_sp> held;
    for (int i = 0; i < 120; ++i) {
        const std::string name = "small" + std::to_string(i) + ".xsl";
        write_file(m_docs.path() + "/" + name,
                   "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/"
                   "Transform'><xsl:template match='/'><p>" +
                       std::to_string(i) + "</p></xsl:template></xsl:stylesheet>",
                   1000000);
        held.push_back(sheets->document(name));
        ASSERT_TRUE(held.back() && is_shared_address(held.back()->get()->doc));
    }
    const std::uint64_t small = shared_heap_resident() - empty;
    RecordProperty("bytes_of_120_small_stylesheets", std::to_string(small));
    EXPECT_LT(small, std::uint64_t{4} << 20);  // about 32 KiB each

    // Their XPath contexts keep a smaller function table: such a
    // stylesheet still compiles and runs right.
    write_file(m_docs.path() + "/fn.xsl",
               "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
               "<xsl:output method='text'/><xsl:template match='/'><xsl:value-of "
               "select='concat(count(//i), substring(\"xyz\", 2), boolean(1))'/>"
               "</xsl:template></xsl:stylesheet>",
               1000000);
    xsl_document_sp functions = sheets->document("fn.xsl");
    ASSERT_TRUE(functions && is_shared_address(functions->get()->doc));
    EXPECT_EQ(run(functions->get()), "3yztrue");

    write_large_file(m_docs.path() + "/big.xml", 1000000, "v", 1000000);
    boost::intrusive_ptr<xml_cache<CacheCheckTraits>> documents(
        new xml_cache<CacheCheckTraits>(m_docs.path()));
    auto big = documents->document("big.xml");
    ASSERT_TRUE(big && is_shared_address(big->get()));
    const std::uint64_t loaded = shared_heap_resident();
    EXPECT_GT(loaded, empty + small + (std::uint64_t{4} << 20));
    big.reset();
    documents.reset();  // its last holder: the version goes back
    EXPECT_GT(shared_heap_resident(), empty + small + (std::uint64_t{4} << 20));
    EXPECT_GT(give_free_store_pages(), std::uint64_t{4} << 20);
    EXPECT_LT(shared_heap_resident(), empty + small + (std::uint64_t{1} << 20));
    EXPECT_EQ(give_free_store_pages(), 0u);
    EXPECT_EQ(verify_shared_heap(), "");
}

// Run by ProcessExitsCleanlyAfterTheStoreEnded in a fresh process of this
// program: the first file the process ever reads is a missing one, during
// a shared load, so libxml2 builds its catalog tables right then. They are
// the process's own and must not lie in the shared heap, or libxml2 frees
// them at exit, after DoneCache gave the heap back.
TEST(SharedCacheExit, Helper) {
    const char* dir = std::getenv(kExitHelperDir);
    if (dir == nullptr)
        GTEST_SKIP() << "runs only inside ProcessExitsCleanlyAfterTheStoreEnded";
    ASSERT_TRUE(InitCache(CacheOptions{dir, kHeaps}));
    {
        SharedAllocationGuard shared;
        EXPECT_EQ(xmlDocumentTraits::load(std::string(dir) + "/missing.xml"), nullptr);
    }
    DoneCache();
}

TEST(SharedCacheExit, ProcessExitsCleanlyAfterTheStoreEnded) {
    ASSERT_FALSE(cache_is_open());
    test_support::TempDir store("qorhb-store");
    EXPECT_TRUE(transform_test::run_test_in_new_process("SharedCacheExit.Helper", kExitHelperDir,
                                                        store.path()));
}

}  // namespace
