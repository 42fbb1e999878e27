// The shared document store across processes: what it leaves behind, the
// memory functions (allocation by flag, release by address), libxml2 trees
// in the heap read by a forked child, blocks freed by another process, the
// document table's rules, forked workers racing the first publish of the
// same keys, a second daemon on the same files, a process killed inside a
// critical section, and the policies' fallback while no store is open. Each test opens a store of
// its own in a temporary directory and closes it again.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "transform/DocumentCache.h"
#include "transform/XDocArena.h"
#include "transform/XDocCache.h"
#include "KXLMessage/KXLMessage.h"  // test_support.h uses it
#include "support/test_support.h"
#include "support/transform_support.h"

namespace {

constexpr unsigned kHeaps = 8;
const char* const kSecondDaemonDir = "QORHB_TEST_STORE_SECOND";

// A document kind for table tests: a string in the heap of its allocation.
struct TextTraits {
    typedef char* document_type;
    static char* null() { return nullptr; }
    static char* load(const std::string& path) {
        return reinterpret_cast<char*>(xmlStrdup(reinterpret_cast<const xmlChar*>(path.c_str())));
    }
    static void free(char* text) { xmlFree(text); }
    static std::string path(char* text) { return text != nullptr ? text : ""; }
};
using TextEntry = KXCPSharedCacheDocumentEntryT<TextTraits>;

// A published-ready entry in the shared heap holding text.
TextEntry* make_entry(const std::string& text, time_t time) {
    TextEntry* entry = create_cache_entry<TextEntry, KXCPSharedCacheTraits>();
    if (entry == nullptr)
        return nullptr;
    SharedAllocationGuard shared;
    entry->setDocument(TextTraits::load(text), time);
    return entry;
}

// An entry made as a load makes one: in an arena of its own, which goes
// back whole with it.
TextEntry* load_entry(const std::string& text, time_t time) {
    begin_store_request();
    if (!open_load_arena())
        return nullptr;
    TextEntry* entry = make_entry(text, time);
    close_load_arena(entry != nullptr);
    return entry;
}

// The sweep that starts every load.
void sweep() {
    begin_store_request();
    ASSERT_TRUE(open_load_arena());
    close_load_arena(false);
}

// After a sweep, key is gone and the store is as it was before (rows of the
// ledger, bytes of the heap in use), with a sound heap.
void expect_store_back(const std::string& key, int rows, std::uint64_t used) {
    sweep();
    EXPECT_EQ(lookupCacheEntry(key), nullptr);
    EXPECT_EQ(store_ledger_rows(), rows);
    EXPECT_EQ(shared_heap_used(), used);
    EXPECT_EQ(verify_shared_heap(), "");
}

// Rows of /proc/sysvipc/<kind> as whitespace-separated fields.
std::vector<std::vector<std::string>> sysvipc_rows(const char* kind) {
    std::ifstream in(std::string("/proc/sysvipc/") + kind);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> row;
        for (std::string f; fields >> f;) row.push_back(f);
        rows.push_back(row);
    }
    return rows;
}

// Mappings of this process inside the store's address range.
int mappings_in_range() {
    std::ifstream in("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(in, line);) {
        const std::uintptr_t from = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
        if (from >= xdoc::kHeapBase && from < xdoc::range_end(kHeaps))
            ++count;
    }
    return count;
}

using namespace transform_test;  // the guards of forked children

class XDocCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.path().empty());
        ASSERT_FALSE(cache_is_open());
        ASSERT_TRUE(InitCache(CacheOptions{m_dir.path(), kHeaps}));
    }
    void TearDown() override {
        DoneCache();
        EXPECT_FALSE(cache_is_open());
    }

    test_support::TempDir m_dir{"qorhb-store"};
};

TEST_F(XDocCacheTest, PrivateFilesAndNothingLeftAfterDone) {
    struct stat st;
    for (const char* suffix : {"shm", "mutex"}) {
        ASSERT_EQ(stat(cache_file_path(suffix).c_str(), &st), 0) << suffix;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
        EXPECT_EQ(st.st_uid, geteuid());
    }
    const key_t semKey = ftok(cache_file_path("mutex").c_str(), 0);
    const std::string pid = std::to_string(getpid());
    auto our_segments = [&] {
        int n = 0;
        for (const auto& row : sysvipc_rows("shm"))  // key shmid perms size cpid ...
            if (row.size() > 4 && row[4] == pid) {
                EXPECT_EQ(std::stoi(row[2], nullptr, 8) & 0777, 0600);  // (marked for removal)
                ++n;
            }
        return n;
    };
    auto our_semaphores = [&] {
        int n = 0;
        for (const auto& row : sysvipc_rows("sem"))  // key semid perms nsems ...
            if (row.size() > 2 && std::stoll(row[0]) == semKey) {
                EXPECT_EQ(row[2], "600");
                ++n;
            }
        return n;
    };
    EXPECT_EQ(our_segments(), 1);
    EXPECT_EQ(our_semaphores(), 1);
    EXPECT_GE(mappings_in_range(), 1);
    EXPECT_EQ(verify_shared_heap(), "");

    DoneCache();
    EXPECT_EQ(our_segments(), 0);
    EXPECT_EQ(our_semaphores(), 0);
    EXPECT_EQ(mappings_in_range(), 0);
    // The store opens again on the same files.
    ASSERT_TRUE(InitCache(CacheOptions{m_dir.path(), kHeaps}));
    EXPECT_EQ(our_segments(), 1);
}

TEST_F(XDocCacheTest, AllocationFollowsTheFlagReleaseTheAddress) {
    void* process = xmlMalloc(40);
    EXPECT_FALSE(is_shared_address(process));
    void* shared;
    {
        SharedAllocationGuard guard;
        shared = xmlMalloc(40);
        EXPECT_TRUE(is_shared_address(shared));
        // Process blocks stay process blocks while the flag is set.
        process = xmlRealloc(process, 4000);
        ASSERT_NE(process, nullptr);
        EXPECT_FALSE(is_shared_address(process));
        EXPECT_EQ(xmlMemStrdup(nullptr), nullptr);
        char* text = xmlMemStrdup("shared text");
        EXPECT_TRUE(is_shared_address(text));
        EXPECT_STREQ(text, "shared text");
        xmlFree(text);
        xmlFree(process);  // a C library block freed with the flag set
    }
    EXPECT_FALSE(sharedAllocation());
    // Shared blocks grow and go back to the shared heap with the flag clear.
    shared = xmlRealloc(shared, 2000);
    EXPECT_TRUE(is_shared_address(shared));
    xmlFree(shared);
    EXPECT_EQ(verify_shared_heap(), "");
}

TEST_F(XDocCacheTest, DocumentBuiltInTheHeapIsReadInAForkedChild) {
    const char text[] = "<page title=\"t\"><item n=\"1\">one</item><item n=\"2\">two</item></page>";
    xmlDoc* doc;
    {
        SharedAllocationGuard guard;
        doc = xmlReadMemory(text, sizeof text - 1, "page.xml", nullptr, XML_PARSE_NONET);
    }
    ASSERT_NE(doc, nullptr);
    EXPECT_TRUE(is_shared_address(doc));
    EXPECT_TRUE(is_shared_address(xmlDocGetRootElement(doc)));
    EXPECT_TRUE(is_shared_address(xmlDocGetRootElement(doc)->children->children->content));
    EXPECT_TRUE(in_child([doc] {
        // Serialising allocates in the child's own heap: the flag is clear.
        xmlChar* out = nullptr;
        int size = 0;
        xmlDocDumpMemory(doc, &out, &size);
        const bool same = out != nullptr && std::strstr(reinterpret_cast<char*>(out),
                                                        "<item n=\"2\">two</item>") != nullptr;
        xmlFree(out);
        return same && !is_shared_address(out);
    }));
    {
        SharedAllocationGuard guard;
        xmlFreeDoc(doc);
    }
    EXPECT_EQ(verify_shared_heap(), "");
}

TEST_F(XDocCacheTest, BlockOfAnotherProcessIsFreedHere) {
    Pipe report;
    ASSERT_TRUE(report.ok());
    const bool ok = in_child([&] {
        // Heap 1, which this process has not mapped yet, and a block in it.
        void* blocks[3] = {allocateShared(20u << 20), allocateShared(20u << 20),
                           allocateShared(100)};
        const bool written = report.put(blocks);
        return blocks[0] != nullptr && blocks[1] != nullptr && blocks[2] != nullptr && written;
    });
    ASSERT_TRUE(ok);
    void* blocks[3] = {};
    ASSERT_TRUE(report.get(&blocks));
    EXPECT_EQ((reinterpret_cast<std::uintptr_t>(blocks[1]) - xdoc::kHeapBase) / xdoc::kHeapLength,
              1u);
    for (void* p : blocks) xmlFree(p);
    EXPECT_EQ(verify_shared_heap(), "");
    // The space is free again: the same requests are met without a third heap.
    void* first = allocateShared(20u << 20);
    void* again = allocateShared(20u << 20);
    EXPECT_EQ((std::set<void*>{first, again}), (std::set<void*>{blocks[0], blocks[1]}));
    xmlFree(first);
    xmlFree(again);
}

TEST_F(XDocCacheTest, TableRules) {
    const std::string key = cache_key(CacheKind::xml, "/srv/a.xml");
    EXPECT_EQ(key, "xml:/srv/a.xml");
    EXPECT_EQ(lookupCacheEntry(key), nullptr);
    TextEntry* first = make_entry("v1", 100);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(is_shared_address(first));
    EXPECT_TRUE(is_shared_address(first->getDocument()));
    ASSERT_EQ(storeCacheEntry(key, first), 0);
    // The stylesheet of the same file is another key.
    EXPECT_EQ(lookupCacheEntry(cache_key(CacheKind::xsl, "/srv/a.xml")), nullptr);

    TextEntry* same = make_entry("v1 again", 100);
    EXPECT_EQ(storeCacheEntry(key, same), -1);  // not newer
    freeCacheEntry(same);

    KXCPSharedCacheEntry* found = lookupCacheEntry(key);
    EXPECT_EQ(found, first);
    EXPECT_EQ(cache_entry_references(first), 2);

    TextEntry* newer = make_entry("v2", 200);
    ASSERT_EQ(storeCacheEntry(key, newer), 0);
    // The old entry stays valid for its holders; its last release leaves
    // the newer one in the table.
    EXPECT_STREQ(first->getDocument(), "v1");
    EXPECT_EQ(releaseCacheEntry(key, first, false), 1);
    EXPECT_EQ(releaseCacheEntry(key, first, false), 0);
    freeCacheEntry(first);
    KXCPSharedCacheEntry* current = lookupCacheEntry(key);
    EXPECT_EQ(current, newer);

    // Drop with holders left: nobody finds it any more, and any new entry
    // is accepted.
    EXPECT_EQ(releaseCacheEntry(key, current, true), 1);
    EXPECT_EQ(current->getTime(), -1);  // the remaining holder reloads
    EXPECT_EQ(lookupCacheEntry(key), nullptr);
    TextEntry* older = make_entry("v0", 50);
    EXPECT_EQ(storeCacheEntry(key, older), 0);
    EXPECT_EQ(releaseCacheEntry(key, newer, false), 0);
    freeCacheEntry(newer);
    EXPECT_EQ(releaseCacheEntry(key, older, false), 0);
    freeCacheEntry(older);
    EXPECT_EQ(lookupCacheEntry(key), nullptr);
    EXPECT_EQ(releaseCacheEntry(key, nullptr, false), -1);
    EXPECT_EQ(storeCacheEntry(key, nullptr), -1);
    EXPECT_EQ(verify_shared_heap(), "");
}

// Workers race to publish the same keys; each ends up holding the one
// published entry, and the counts go back to zero when all let go.
TEST_F(XDocCacheTest, WorkersRacingTheFirstPublishShareOneEntry) {
    constexpr int kWorkers = 6;
    constexpr int kKeys = 12;
    auto key_of = [](int k) { return cache_key(CacheKind::xsl, "/srv/s" + std::to_string(k)); };
    Pipe report, barrier;
    ASSERT_TRUE(report.ok() && barrier.ok());
    std::vector<ChildProcess> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.push_back(fork_child([&] {
            barrier.close_write();
            KXCPSharedCacheEntry* held[kKeys] = {};
            for (int k = 0; k < kKeys; ++k) {
                const std::string key = key_of((k + w) % kKeys);
                KXCPSharedCacheEntry* entry = lookupCacheEntry(key);
                if (entry == nullptr) {
                    TextEntry* fresh = make_entry(key, 10);
                    if (fresh != nullptr && storeCacheEntry(key, fresh) == 0)
                        entry = fresh;
                    else {
                        freeCacheEntry(fresh);  // another worker was first
                        entry = lookupCacheEntry(key);
                    }
                }
                held[(k + w) % kKeys] = entry;
            }
            const bool reported = report.put(held);
            char c;
            (void)barrier.get(&c);  // waits for the parent's check (its end)
            for (int k = 0; k < kKeys; ++k) {
                if (releaseCacheEntry(key_of(k), held[k], false) == 0)
                    freeCacheEntry(held[k]);
            }
            return reported;
        }));
        ASSERT_TRUE(workers.back());
    }
    barrier.close_read();
    report.close_write();
    std::vector<std::set<KXCPSharedCacheEntry*>> seen(kKeys);
    for (int w = 0; w < kWorkers; ++w) {
        KXCPSharedCacheEntry* held[kKeys] = {};
        ASSERT_TRUE(report.get(&held));
        for (int k = 0; k < kKeys; ++k) seen[k].insert(held[k]);
    }
    std::vector<KXCPSharedCacheEntry*> mine(kKeys);
    for (int k = 0; k < kKeys; ++k) {
        ASSERT_EQ(seen[k].size(), 1u) << "key " << k;
        mine[k] = lookupCacheEntry(key_of(k));
        ASSERT_NE(mine[k], nullptr);
        EXPECT_EQ(mine[k], *seen[k].begin());
        EXPECT_EQ(cache_entry_references(mine[k]), kWorkers + 1);
        EXPECT_STREQ(static_cast<TextEntry*>(mine[k])->getDocument(), key_of(k).c_str());
    }
    barrier.close_write();  // the workers let go
    for (ChildProcess& worker : workers) EXPECT_TRUE(exited_cleanly(worker.wait()));
    for (int k = 0; k < kKeys; ++k) {
        EXPECT_EQ(cache_entry_references(mine[k]), 1);
        EXPECT_EQ(releaseCacheEntry(key_of(k), mine[k], false), 0);
        freeCacheEntry(mine[k]);
        EXPECT_EQ(lookupCacheEntry(key_of(k)), nullptr);
    }
    EXPECT_EQ(verify_shared_heap(), "");
}

// Lookups of several processes (without the lock, as the key index serves
// them) race another process that publishes newer versions of the same
// keys (some as loads do: each starting with a sweep), releases and frees the
// old ones, and publishes and drops many other keys (the table grows and
// rehashes, the index shifts its slots): every entry a lookup gets is an
// entry of its key, and stays that entry, unfreed, while it is held. Once
// all have ended, the next sweep leaves no row and no entry behind.
TEST_F(XDocCacheTest, LookupsRacingTableChangesGetOnlyLiveEntriesOfTheirKey) {
    constexpr int kKeys = 6;
    constexpr int kRounds = 800;
    constexpr int kReaders = 3;  // this process and two children
    auto key_of = [](int k) { return cache_key(CacheKind::xml, "/srv/r" + std::to_string(k)); };
    auto filler_of = [](int round) {
        return cache_key(CacheKind::xsl, "/srv/f" + std::to_string(round));
    };
    auto release = [](const std::string& key, KXCPSharedCacheEntry* entry) {
        if (releaseCacheEntry(key, entry, false) == 0)
            freeCacheEntry(entry);
    };
    sweep();
    const std::uint64_t used = shared_heap_used();
    // The writer's verdict ('y' or 'n'; 0 while it runs), and each
    // reader's counts of entries found and wrong ones.
    struct Shared {
        char verdict;
        long found[kReaders];
        long wrong[kReaders];
    };
    SharedObject<Shared> memory;
    ASSERT_TRUE(memory);
    Shared* const shared = memory.get();
    ChildProcess writer = fork_child([&] {
        std::vector<KXCPSharedCacheEntry*> held(kKeys, nullptr);
        std::vector<std::string> fillers;
        bool ok = true;
        for (int round = 1; round <= kRounds && ok; ++round) {
            for (int k = 0; k < kKeys; ++k) {
                const std::string key = key_of(k);
                const std::string text = key + "#" + std::to_string(round);
                // Some as loads (an arena each, and a sweep first), most as
                // bare entries (quicker: more rounds race).
                TextEntry* fresh =
                    round % 8 == k ? load_entry(text, round) : make_entry(text, round);
                ok = ok && fresh != nullptr && storeCacheEntry(key, fresh) == 0;
                if (held[k] != nullptr)
                    release(key, held[k]);
                held[k] = fresh;
            }
            if (round % 3 == 0 && held[round % kKeys] != nullptr) {
                dropCacheEntry(key_of(round % kKeys), held[round % kKeys]);
            }
            const std::string filler = filler_of(round);
            TextEntry* extra = make_entry(filler, 1);
            ok = ok && extra != nullptr && storeCacheEntry(filler, extra) == 0;
            fillers.push_back(filler);
            if (fillers.size() == 400) {  // the table has grown: empty it again
                for (const std::string& name : fillers) {
                    KXCPSharedCacheEntry* found = lookupCacheEntry(name);
                    ok = ok && found != nullptr;
                    release(name, found);
                    release(name, found);
                }
                fillers.clear();
            }
        }
        __atomic_store_n(&shared->verdict, ok ? 'y' : 'n', __ATOMIC_RELEASE);
        return ok;  // what it holds goes back at the next sweep
    });
    ASSERT_TRUE(writer);
    const pid_t writerPid = writer.pid();
    // Whether the writer has ended, seen without collecting it. A writer
    // that ended without a verdict (it crashed) gives one, so that the
    // readers stop.
    auto writer_ended = [&] {
        siginfo_t info{};
        if (waitid(P_PID, writerPid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
            return false;
        char none = 0;
        __atomic_compare_exchange_n(&shared->verdict, &none, 'x', false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
        return true;
    };
    auto read_while_written = [&](int reader) {
        long found = 0, wrong = 0;
        for (unsigned i = 0; __atomic_load_n(&shared->verdict, __ATOMIC_ACQUIRE) == 0; ++i) {
            if (reader == 0 && i % 4096 == 0 && writer_ended())
                break;
            // A versioned key, or a filler (published for a while, then freed).
            const bool filler = i % 2 != 0;
            const std::string key =
                filler ? filler_of(static_cast<int>(i / 2 % kRounds) + 1) : key_of(i / 2 % kKeys);
            KXCPSharedCacheEntry* entry = lookupCacheEntry(key);
            if (entry == nullptr)
                continue;
            ++found;
            const char* text = static_cast<TextEntry*>(entry)->getDocument();
            const std::string seen = text != nullptr ? text : "";
            if (filler ? seen != key : seen.rfind(key + "#", 0) != 0)
                ++wrong;
            for (int spin = 0; spin < 200; ++spin) {  // while the writer goes on
                if (static_cast<TextEntry*>(entry)->getDocument() != text || seen != text) {
                    ++wrong;
                    break;
                }
            }
            if (cache_entry_references(entry) < 1)
                ++wrong;
            release(key, entry);
        }
        shared->found[reader] = found;
        shared->wrong[reader] = wrong;
    };
    std::vector<ChildProcess> readers;
    for (int reader = 1; reader < kReaders; ++reader) {
        readers.push_back(fork_child([&] {
            // One reader dawdles between its first read of the index and
            // its claim: the writer often ends the entry found meanwhile.
            if (reader == 1)
                set_store_lookup_pause([](LookupStep step) {
                    if (step == LookupStep::found)
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                });
            read_while_written(reader);
        }));
        ASSERT_TRUE(readers.back());
    }
    read_while_written(0);
    EXPECT_TRUE(exited_cleanly(writer.wait()));
    EXPECT_EQ(shared->verdict, 'y');
    for (ChildProcess& reader : readers) EXPECT_TRUE(exited_cleanly(reader.wait()));
    for (int reader = 0; reader < kReaders; ++reader) {
        SCOPED_TRACE(reader);
        EXPECT_GT(shared->found[reader], 100);
        EXPECT_EQ(shared->wrong[reader], 0);
    }
    sweep();
    EXPECT_EQ(store_ledger_rows(), 0);
    for (int k = 0; k < kKeys; ++k) EXPECT_EQ(lookupCacheEntry(key_of(k)), nullptr);
    EXPECT_LT(shared_heap_used(), used + (std::uint64_t{1} << 20));  // the table may have grown
    EXPECT_EQ(verify_shared_heap(), "");
}

// Lock waits that signals interrupt are taken up again: a worker hit by
// signals while it waits for the heap lock never loses an allocation. This
// process holds the lock most of the time (checking a heap of many blocks).
TEST_F(XDocCacheTest, SignalsDoNotBreakLockWaits) {
    std::vector<void*> blocks;
    for (int i = 0; i < 60000; ++i) blocks.push_back(allocateShared(16 + i % 200));
    for (std::size_t i = 0; i < blocks.size(); i += 2) xmlFree(blocks[i]);
    // The worker inherits a handler without SA_RESTART.
    struct sigaction action = {};
    struct sigaction saved = {};
    action.sa_handler = [](int) {};
    sigaction(SIGUSR1, &action, &saved);
    ChildProcess worker = fork_child([] {
        int lost = 0;
        for (int i = 0; i < 3000; ++i) {
            void* p = allocateShared(64);
            lost += p == nullptr;
            xmlFree(p);
        }
        return lost == 0;
    });
    sigaction(SIGUSR1, &saved, nullptr);
    ASSERT_TRUE(worker);
    const pid_t workerPid = worker.pid();
    ChildProcess signaller = fork_child([workerPid] {
        for (;;) {
            kill(workerPid, SIGUSR1);
            usleep(100);
        }
    });
    ASSERT_TRUE(signaller);
    // A pause between checks lets the worker have the lock now and then: a
    // process taking it again at once could starve it past its wait on a
    // loaded machine, which is not what this test is about.
    const auto limit = std::chrono::steady_clock::now() + kChildLimit;
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < limit) {
        EXPECT_EQ(verify_shared_heap(), "");
        usleep(200);
        siginfo_t ended{};
        done = waitid(P_PID, workerPid, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               ended.si_pid == workerPid;
    }
    signaller.end();
    if (!done)
        worker.end();  // it did not end in time
    const int status = worker.wait();
    EXPECT_TRUE(exited_cleanly(status)) << "status " << status;
    for (std::size_t i = 1; i < blocks.size(); i += 2) xmlFree(blocks[i]);
    EXPECT_EQ(verify_shared_heap(), "");
}

// A process killed inside the heap's or the table's critical section, after
// it broke a free list: the next process in finds it out and does not
// trust what the lock guards. The heap's lists are rebuilt from its blocks
// (no heap retired or added, the table kept, also after four such deaths);
// the table, which it was not changing, is kept (its documents do not load
// again). What was published stays readable and the store goes on serving.
TEST_F(XDocCacheTest, HolderKilledInsideACriticalSectionIsNotTrusted) {
    for (bool table : {false, true}) {
        SCOPED_TRACE(table ? "table lock" : "heap lock");
        const std::string key = cache_key(CacheKind::xml, table ? "/srv/t.xml" : "/srv/h.xml");
        TextEntry* old = make_entry("old", 1);
        ASSERT_EQ(storeCacheEntry(key, old), 0);
        const unsigned generation = shared_heap_generation();
        const unsigned heaps = shared_heap_count();
        void* used = allocateShared(64);
        for (int death = 0; death < (table ? 1 : 4); ++death) {
            void* freed = allocateShared(64);
            xmlFree(freed);
            struct Scene {
                void* freed;
                void* used;
                int ready;
                bool heap;
            } scene{freed, used, -1, !table};
            Pipe ready;
            ASSERT_TRUE(ready.ok());
            scene.ready = ready.write_end();
            ChildProcess holder = fork_child([&] {
                run_inside_store_lock(
                    table ? StoreLock::table : StoreLock::heap,
                    [](void* context) {
                        auto* s = static_cast<Scene*>(context);
                        if (s->heap)  // a free block's link now points into a used one
                            static_cast<xdoc::FreeLink*>(s->freed)->next =
                                static_cast<xdoc::FreeLink*>(s->used);
                        (void)!write(s->ready, "h", 1);
                        pause();
                    },
                    &scene);
            });
            ASSERT_TRUE(holder);
            ready.close_write();
            char c;
            ASSERT_TRUE(ready.get(&c));
            holder.end();
            EXPECT_EQ(verify_shared_heap(), "");
        }

        EXPECT_EQ(shared_heap_generation(), generation);
        EXPECT_EQ(shared_heap_count(), heaps);
        EXPECT_EQ(lookupCacheEntry(key), old);  // kept
        EXPECT_STREQ(old->getDocument(), "old");
        TextEntry* fresh = make_entry("new", 2);
        ASSERT_EQ(storeCacheEntry(key, fresh), 0);
        EXPECT_EQ(lookupCacheEntry(key), fresh);
        std::vector<void*> blocks;
        for (int i = 0; i < 200; ++i) blocks.push_back(allocateShared(64 + i));
        for (void* p : blocks) xmlFree(p);
        xmlFree(used);
        EXPECT_EQ(verify_shared_heap(), "");
    }
}

// A process killed inside the table lock: the table is kept when the
// process was not changing its hash, and made anew from the key index when
// it was (the index holds every key): either way what was published is
// found again, with no load. When the index lacks a key (one too long for
// it), a half-changed table is made anew empty: its documents load again.
TEST_F(XDocCacheTest, ATableHalfChangedByAKilledProcessIsMadeAnewFromWhatIsLeft) {
    struct Case {
        StoreLock lock;
        bool longKey;
        bool kept;
    };
    const Case cases[] = {
        {StoreLock::table, false, true},
        {StoreLock::table_change, false, true},
        {StoreLock::references, true, true},  // the index lacks a key from here on
        {StoreLock::table_change, true, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.lock)) + (c.longKey ? ", long key" : ""));
        const std::string key = cache_key(CacheKind::xml, "/srv/t" + std::to_string(++round));
        const std::string other =
            cache_key(CacheKind::xml,
                      "/srv/" + std::string(c.longKey ? 300 : 10, 'l') + std::to_string(round));
        TextEntry* entry = load_entry("kept", 1);
        TextEntry* second = load_entry("other", 1);
        ASSERT_TRUE(entry != nullptr && second != nullptr);
        ASSERT_EQ(storeCacheEntry(key, entry), 0);
        ASSERT_EQ(storeCacheEntry(other, second), 0);
        Pipe ready;
        ASSERT_TRUE(ready.ok());
        ChildProcess holder = fork_child([&] {
            int fd = ready.write_end();
            run_inside_store_lock(
                c.lock,
                [](void* fd) {
                    (void)!write(*static_cast<int*>(fd), "h", 1);
                    pause();
                },
                &fd);
        });
        ASSERT_TRUE(holder);
        ready.close_write();
        char h;
        ASSERT_TRUE(ready.get(&h));
        holder.end();
        EXPECT_EQ(lookupCacheEntry(key), c.kept ? entry : nullptr);
        EXPECT_EQ(lookupCacheEntry(other), c.kept ? second : nullptr);
        EXPECT_STREQ(entry->getDocument(), "kept");
        EXPECT_EQ(verify_shared_heap(), "");
    }
}

// A lookup without the lock stopped after it claimed its row, before it
// read the key index again. Its entry's last holder releases it meanwhile:
// the entry is unpublished but not freed (the lookup may be taking it), its
// last reference is kept as an abandoned row. The lookup, let go on, finds
// the entry gone and gets nothing, or the entry when nobody released it;
// killed there, it leaves a row the next sweep frees. After that sweep the
// entry's memory is back and the ledger holds what it held before.
TEST_F(XDocCacheTest, ALookupCaughtBetweenItsReadsOfTheIndexNeverGetsAFreedEntry) {
    const std::string key = cache_key(CacheKind::xml, "/srv/taken.xml");
    enum Ending { kReleasedThenGoesOn, kReleasedThenKilled, kGoesOn };
    for (Ending ending : {kReleasedThenGoesOn, kReleasedThenKilled, kGoesOn}) {
        SCOPED_TRACE(ending);
        sweep();
        const std::uint64_t used = shared_heap_used();
        const int rows = store_ledger_rows();
        TextEntry* entry = load_entry("taken", 1);
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(storeCacheEntry(key, entry), 0);
        Pipe report;
        ASSERT_TRUE(report.ok());
        ChildProcess lookup = fork_child([&] {
            set_store_lookup_pause([](LookupStep step) {
                if (step == LookupStep::taking)
                    raise(SIGSTOP);
            });
            KXCPSharedCacheEntry* found = lookupCacheEntry(key);
            const char* text =
                found != nullptr ? static_cast<TextEntry*>(found)->getDocument() : "none";
            (void)!write(report.write_end(), text, std::strlen(text) + 1);
            // a reference it took goes back at the next sweep
        });
        ASSERT_TRUE(lookup);
        report.close_write();
        int status = 0;
        ASSERT_EQ(waitpid(lookup.pid(), &status, WUNTRACED), lookup.pid());
        ASSERT_TRUE(WIFSTOPPED(status));
        if (ending != kGoesOn) {
            EXPECT_EQ(releaseCacheEntry(key, entry, false), 1);  // being taken: kept
            EXPECT_EQ(cache_entry_references(entry), 1);
            EXPECT_EQ(lookupCacheEntry(key), nullptr);  // but no longer published
            EXPECT_STREQ(entry->getDocument(), "taken");
        }
        kill(lookup.pid(), ending == kReleasedThenKilled ? SIGKILL : SIGCONT);
        status = lookup.wait();
        ASSERT_NE(status, -1);
        char text[16] = {};
        if (ending != kReleasedThenKilled) {
            ASSERT_GT(read(report.read_end(), text, sizeof text), 0);
            EXPECT_STREQ(text, ending == kGoesOn ? "taken" : "none");
        }
        if (ending == kGoesOn) {  // the ended lookup still holds it
            EXPECT_EQ(releaseCacheEntry(key, entry, false), 1);
        }
        expect_store_back(key, rows, used);
    }
}

// A load or a release killed inside the heap lock at each step of a chunk's
// move between the heap and its arena, while another load waits for the
// lock: that load takes its chunks right after the death, where the killed
// process's memory was. The killed process's rows name only what is still
// its own, so the sweeps of the next loads leave the waiting load's
// document as it was written, and once everything is released each block
// is back in the heap and each row free: nothing lost, nothing freed twice.
TEST_F(XDocCacheTest, ALoadOrReleaseKilledAtAnyStepOfAChunkLosesNothingAndWipesNothing) {
    struct Case {
        bool release;
        ChunkStep step;
        int nth;  // the step's occurrence: 1 the arena's first chunk (taken) or
                  // its other one (given), 2 the other way round
    };
    const Case cases[] = {
        {false, ChunkStep::taken, 1},  {false, ChunkStep::named, 1},  {false, ChunkStep::taken, 2},
        {false, ChunkStep::named, 2},  {true, ChunkStep::unnamed, 1}, {true, ChunkStep::given, 1},
        {true, ChunkStep::unnamed, 2}, {true, ChunkStep::given, 2},
    };
    static ChunkStep s_step;
    static int s_nth;
    static int s_ready;
    const std::string key = cache_key(CacheKind::xml, "/srv/killed.xml");
    const std::string waiting = cache_key(CacheKind::xml, "/srv/waiting.xml");
    const std::string big(200000, 'k');  // a chunk of its own: an arena of two chunks
    const std::string second(200000, 'w');
    // The load below waits for the lock until the holder is killed: the
    // lock's bound is far off.
    constexpr int kLockWaitMs = 60000;
    DoneCache();
    ASSERT_TRUE(InitCache(CacheOptions{m_dir.path(), kHeaps, kLockWaitMs}));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.release ? "release" : "load") + ", step " +
                     std::to_string(static_cast<int>(c.step)) + " #" + std::to_string(c.nth));
        sweep();
        const std::uint64_t used = shared_heap_used();
        const int rows = store_ledger_rows();
        Pipe ready;
        ASSERT_TRUE(ready.ok());
        ChildProcess child = fork_child([&] {
            s_step = c.step;
            s_nth = c.nth;
            s_ready = ready.write_end();
            auto stop = [](ChunkStep step) {
                if (step == s_step && --s_nth == 0) {
                    (void)!write(s_ready, "k", 1);
                    pause();  // asleep inside the heap lock, not stopped: it is waited for
                }
            };
            if (!c.release)
                set_store_chunk_pause(stop);
            TextEntry* entry = load_entry(big, 1);
            if (c.release && entry != nullptr && storeCacheEntry(key, entry) == 0) {
                set_store_chunk_pause(stop);
                if (releaseCacheEntry(key, entry, false) == 0)
                    freeCacheEntry(entry);
            }
            return false;  // never reached: killed at its step
        });
        ASSERT_TRUE(child);
        ready.close_write();
        char k = 0;
        ASSERT_TRUE(ready.get(&k));
        // Killed once the load below waits for the heap lock (half the
        // lock's bound at most: the load goes on after the death anyway).
        const pid_t self = getpid(), holder = child.pid();
        std::thread killer([self, holder] {
            (void)wait_until([self] { return blocked_in(self, SYS_semtimedop); },
                             std::chrono::milliseconds(kLockWaitMs / 2));
            kill(holder, SIGKILL);
        });
        TextEntry* reused = load_entry(second, 2);
        killer.join();
        child.end();
        ASSERT_NE(reused, nullptr);
        ASSERT_EQ(storeCacheEntry(waiting, reused), 0);
        TextEntry* third = load_entry("third", 3);  // its sweep finishes the dead rows
        ASSERT_NE(third, nullptr);
        sweep();
        EXPECT_EQ(std::string(reused->getDocument()), second);
        EXPECT_EQ(verify_shared_heap(), "");

        EXPECT_EQ(releaseCacheEntry(waiting, reused, false), 0);
        freeCacheEntry(reused);
        freeCacheEntry(third);
        expect_store_back(key, rows, used);
    }
}

// Gives n of this process's references of entry back; the last one frees
// it when it was the entry's last.
void release_entry(const std::string& key, TextEntry* entry, int n) {
    int left = -1;
    for (int i = 0; i < n; ++i) left = releaseCacheEntry(key, entry, false);
    EXPECT_GE(left, 0);
    if (left == 0)
        freeCacheEntry(entry);
}

// A publish killed at each of its steps, inside the table and
// reference-count locks, while an older version is published and held.
// Its row is the entry's reference from before the table names the entry,
// so after the recovery the key names the old version or the new one,
// either held; the loads that follow sweep the dead rows and take other
// memory, while this process and another one read the version they took
// intact; and once all is released the store is as it was (but for the
// hash a death inside its change leaves: it is dropped unread).
TEST_F(XDocCacheTest, APublishKilledAtAnyStepCostsOnlyItsOwnLoad) {
    struct Case {
        PublishStep step;
        bool published;  // the key names the new version after the recovery
        bool dropped;    // the table's hash is made anew
    };
    const Case cases[] = {
        {PublishStep::claimed, false, false}, {PublishStep::held, false, false},
        {PublishStep::changing, false, true}, {PublishStep::hashed, true, false},
        {PublishStep::indexed, true, false},
    };
    static PublishStep s_step;
    static int s_ready;
    const std::string key = cache_key(CacheKind::xml, "/srv/published.xml");
    const std::string fresh(200000, 'n');  // an arena of two chunks
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        sweep();
        const std::uint64_t used = shared_heap_used();
        const int rows = store_ledger_rows();
        TextEntry* old = load_entry("old", 1);
        ASSERT_NE(old, nullptr);
        ASSERT_EQ(storeCacheEntry(key, old), 0);
        Pipe ready;
        ASSERT_TRUE(ready.ok());
        ChildProcess child = fork_child([&] {
            s_step = c.step;
            s_ready = ready.write_end();
            set_store_publish_pause([](PublishStep step) {
                if (step == s_step) {
                    (void)!write(s_ready, "p", 1);
                    pause();
                }
            });
            TextEntry* entry = load_entry(fresh, 2);
            if (entry != nullptr)
                (void)storeCacheEntry(key, entry);
            return false;  // never reached: killed at its step
        });
        ASSERT_TRUE(child);
        ready.close_write();
        char p = 0;
        ASSERT_TRUE(ready.get(&p));
        child.end();

        EXPECT_EQ(verify_store_table(), "");
        auto* found = static_cast<TextEntry*>(lookupCacheEntry(key));
        ASSERT_NE(found, nullptr);
        ASSERT_EQ(found != old, c.published);
        const std::string expected = c.published ? fresh : "old";
        std::vector<std::string> keys;
        std::vector<TextEntry*> others;
        for (char fill : {'a', 'b', 'c'}) {
            keys.push_back(cache_key(CacheKind::xml, std::string("/srv/other-") + fill));
            others.push_back(load_entry(std::string(200000, fill), 3));
            ASSERT_NE(others.back(), nullptr);
            ASSERT_EQ(storeCacheEntry(keys.back(), others.back()), 0);
        }
        EXPECT_TRUE(found->getDocument() == expected) << "the version held was written over";
        EXPECT_TRUE(in_child([&] {
            auto* seen = static_cast<TextEntry*>(lookupCacheEntry(key));
            return seen == found && seen->getDocument() == expected;
        }));
        sweep();  // the child's reference goes back
        EXPECT_TRUE(found->getDocument() == expected) << "the version held was written over";
        EXPECT_EQ(verify_store_table(), "");
        EXPECT_EQ(verify_shared_heap(), "");

        for (std::size_t i = 0; i < others.size(); ++i) release_entry(keys[i], others[i], 1);
        if (found != old)
            release_entry(key, found, 1);
        release_entry(key, old, found == old ? 2 : 1);
        if (c.dropped) {  // the dropped hash's blocks stay
            sweep();
            EXPECT_EQ(lookupCacheEntry(key), nullptr);
            EXPECT_EQ(store_ledger_rows(), rows);
            EXPECT_LT(shared_heap_used(), used + 4096);
            EXPECT_EQ(verify_shared_heap(), "");
        } else {
            expect_store_back(key, rows, used);
        }
    }
}

// A process that takes one entry twice (a file asked for under two names
// of one key, by the lookup without the lock each time) holds it once, with
// two references: letting one go keeps its private view, so what it then
// writes into the document through the other stays its own, and another
// holder reads the document as it was published.
TEST_F(XDocCacheTest, AnEntryTakenTwiceByOneProcessStaysPrivateUntilBothGo) {
    const std::string key = cache_key(CacheKind::xml, "/srv/twice.xml");
    TextEntry* entry = load_entry(std::string(20000, 'p'), 1);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(storeCacheEntry(key, entry), 0);  // held by this process
    EXPECT_TRUE(in_child([&] {
        KXCPSharedCacheEntry* first = lookupCacheEntry(key);
        KXCPSharedCacheEntry* second = lookupCacheEntry(key);
        if (first != entry || second != entry || cache_entry_references(entry) != 3)
            return false;
        if (releaseCacheEntry(key, first, false) != 2)
            return false;
        static_cast<TextEntry*>(second)->getDocument()[0] = 'X';  // as a stylesheet's caches
        return static_cast<TextEntry*>(second)->getDocument()[0] == 'X';
    }));
    EXPECT_EQ(entry->getDocument()[0], 'p');
    EXPECT_EQ(std::string(entry->getDocument()), std::string(20000, 'p'));
}

// A load started inside another one stays in the outer arena and is never
// kept; closing it leaves the outer load's arena open (its later blocks
// still come from it), and the outer load's memory all goes back with it.
TEST_F(XDocCacheTest, ALoadInsideALoadLeavesTheOuterArenaOpen) {
    const std::uint64_t before = shared_heap_used();
    begin_store_request();
    ASSERT_TRUE(open_load_arena());
    void* outer = allocateShared(64);
    ASSERT_NE(xdoc::LoadArena::arena_of(outer), nullptr);
    EXPECT_TRUE(load_arena_whole());
    ASSERT_TRUE(open_load_arena());  // the inner load
    void* inner = allocateShared(64);
    EXPECT_EQ(xdoc::LoadArena::arena_of(inner), xdoc::LoadArena::arena_of(outer));
    EXPECT_FALSE(load_arena_whole());
    close_load_arena(false);
    EXPECT_TRUE(store_cut_off());
    void* later = allocateShared(64);
    EXPECT_EQ(xdoc::LoadArena::arena_of(later), xdoc::LoadArena::arena_of(outer));
    close_load_arena(false);  // cut off: its memory goes back at the next load's sweep
    begin_store_request();
    ASSERT_TRUE(open_load_arena());
    close_load_arena(false);
    EXPECT_EQ(shared_heap_used(), before);
    EXPECT_EQ(verify_shared_heap(), "");
}

// A lock wait that fails for good (the semaphore set is gone) cuts the
// request off from the store like a time-out: one record per request, not
// one per wait, and the store steps fail at once.
TEST_F(XDocCacheTest, ASemaphoreErrorCutsTheRequestOff) {
    const std::string key = cache_key(CacheKind::xml, "/srv/gone.xml");
    EXPECT_TRUE(in_child([&] {
        const int set = semget(ftok(cache_file_path("mutex").c_str(), 0), 0, 0);
        if (set < 0 || semctl(set, 0, IPC_RMID) != 0)
            return false;
        auto records = [](const std::string& text) {
            std::size_t count = 0;
            for (std::size_t at = text.find("semop"); at != std::string::npos;
                 at = text.find("semop", at + 1))
                ++count;
            return count;
        };
        test_support::LogCapture capture;
        begin_store_request();
        bool refused = true;
        for (int i = 0; i < 3; ++i) {
            refused = refused && lookupCacheEntry(key) == nullptr;
            refused = refused && allocateShared(64) == nullptr;
        }
        const std::size_t first = records(capture.text());
        begin_store_request();  // the next request tries again, once
        refused = refused && lookupCacheEntry(key) == nullptr && lookupCacheEntry(key) == nullptr;
        return refused && store_cut_off() && first == 1 && records(capture.text()) == 2;
    }));
}

// Processes killed at random moments while they allocate and free in the
// store, many of them inside the heap's critical section: whatever step a
// death interrupts, the store stays sound in the heap it had, and the
// blocks of the survivors keep their contents.
TEST_F(XDocCacheTest, ProcessesKilledWhileTheyAllocateLeaveTheHeapSound) {
    std::vector<char*> mine;
    for (int i = 0; i < 50; ++i) {
        mine.push_back(static_cast<char*>(allocateShared(100 + 50 * i)));
        ASSERT_NE(mine.back(), nullptr);
        std::memset(mine.back(), 'm', 100 + 50 * i);
    }
    const unsigned heaps = shared_heap_count();
    std::mt19937 rng(42);
    for (int death = 0; death < 20; ++death) {
        Pipe ready;
        ASSERT_TRUE(ready.ok());
        ChildProcess child = fork_child([&] {
            std::mt19937 own(static_cast<unsigned>(death));
            std::vector<void*> held;
            (void)!ready.put('r');
            for (;;) {
                begin_store_request();
                if (held.size() < 64) {
                    held.push_back(allocateShared(16 + own() % 4000));
                    continue;
                }
                const std::size_t i = own() % held.size();
                xmlFree(held[i]);
                held[i] = held.back();
                held.pop_back();
            }
        });
        ASSERT_TRUE(child);
        ready.close_write();
        char c;
        ASSERT_TRUE(ready.get(&c));
        usleep(500 + rng() % 4000);  // a moment to kill at, not a synchronisation
        child.end();
        ASSERT_EQ(verify_shared_heap(), "") << "death " << death;
    }
    EXPECT_EQ(shared_heap_count(), heaps);
    EXPECT_EQ(shared_heap_generation(), 0u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(std::string(mine[i], 100 + 50 * i), std::string(100 + 50 * i, 'm')) << i;
        xmlFree(mine[i]);
    }
    EXPECT_EQ(verify_shared_heap(), "");
}

// Run by SecondDaemonIsRefused in a fresh process of this program.
TEST(XDocCacheSecondDaemon, Helper) {
    const char* dir = std::getenv(kSecondDaemonDir);
    if (dir == nullptr)
        GTEST_SKIP() << "runs only inside SecondDaemonIsRefused";
    EXPECT_FALSE(InitCache(CacheOptions{dir, kHeaps}));
    EXPECT_FALSE(cache_is_open());
}

TEST_F(XDocCacheTest, SecondDaemonIsRefusedAndTheFirstKeepsServing) {
    const std::string key = cache_key(CacheKind::xml, "/srv/kept.xml");
    TextEntry* entry = make_entry("kept", 1);
    ASSERT_EQ(storeCacheEntry(key, entry), 0);

    EXPECT_TRUE(transform_test::run_test_in_new_process("XDocCacheSecondDaemon.Helper",
                                                        kSecondDaemonDir, m_dir.path()));

    EXPECT_EQ(verify_shared_heap(), "");
    KXCPSharedCacheEntry* found = lookupCacheEntry(key);
    EXPECT_EQ(found, entry);
    EXPECT_STREQ(entry->getDocument(), "kept");
    void* more = allocateShared(1000);
    EXPECT_NE(more, nullptr);
    xmlFree(more);
    EXPECT_EQ(releaseCacheEntry(key, entry, false), 1);
    EXPECT_EQ(releaseCacheEntry(key, entry, false), 0);
    freeCacheEntry(entry);
    EXPECT_EQ(verify_shared_heap(), "");
}

// Semaphores and a segment a dead store left under the keys are replaced;
// a segment that processes still use is not taken.
TEST(XDocCacheLeftovers, DeadStoresObjectsAreReplacedLiveOnesRefused) {
    ASSERT_FALSE(cache_is_open());
    test_support::TempDir dir("qorhb-store");
    const std::string mutex = dir.file("KXCPCON_XsltCache.mutex");
    const std::string shm = dir.file("KXCPCON_XsltCache.shm");
    for (const std::string& file : {mutex, shm})
        ::close(::open(file.c_str(), O_CREAT | O_RDWR, 0600));
    const int oldSem = semget(ftok(mutex.c_str(), 0), 3, IPC_CREAT | IPC_EXCL | 0666);
    const int oldShm = shmget(ftok(shm.c_str(), 0), 64, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(oldSem, 0);
    ASSERT_GE(oldShm, 0);

    void* attached = shmat(oldShm, nullptr, 0);
    ASSERT_NE(attached, reinterpret_cast<void*>(-1));
    EXPECT_FALSE(InitCache(CacheOptions{dir.path(), kHeaps}));
    EXPECT_FALSE(cache_is_open());
    EXPECT_EQ(mappings_in_range(), 0);
    shmdt(attached);

    const int again = semget(ftok(mutex.c_str(), 0), 3, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_TRUE(again >= 0 || errno == EEXIST);
    ASSERT_TRUE(InitCache(CacheOptions{dir.path(), kHeaps}));
    semid_ds semStatus;
    shmid_ds shmStatus;
    EXPECT_EQ(semctl(again >= 0 ? again : oldSem, 0, IPC_STAT, &semStatus), -1);  // removed
    EXPECT_EQ(shmctl(oldShm, IPC_STAT, &shmStatus), -1);
    DoneCache();
}

// Policies made while no store is open (a reload raised the cache level
// from 0) cache nothing across processes and allocate in the process.
TEST(XDocCachePolicies, SharedPoliciesActAsLevelZeroWithoutAStore) {
    ASSERT_FALSE(cache_is_open());
    EXPECT_FALSE(KXCPSharedCacheTraits::isShared());
    EXPECT_FALSE(CacheCheckTraits::isShared());
    EXPECT_FALSE(KXCPSharedCacheTraits::setAllocation(true));
    EXPECT_FALSE(KXCPSharedCacheTraits::setAllocation(false));
    TextEntry* entry = create_cache_entry<TextEntry, KXCPSharedCacheTraits>();
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(is_shared_address(entry));
    entry->setDocument(TextTraits::load("local"), 5);
    EXPECT_EQ(KXCPSharedCacheTraits::lookup("xml:/x"), nullptr);
    EXPECT_EQ(KXCPSharedCacheTraits::store("xml:/x", entry), 0);
    EXPECT_EQ(KXCPSharedCacheTraits::release("xml:/x", entry, false), 0);
    KXCPSharedCacheTraits::destroy(entry);  // frees the document with it
    EXPECT_EQ(allocateShared(10), nullptr);
}

}  // namespace
