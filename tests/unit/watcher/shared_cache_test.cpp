// The shared vocabulary and environment cache stores.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KXAXML/KXAXML.h"
#include "KXL/thread_clock.h"
#include "KXLCache/KXLEnvCacheUpdater.h"
#include "KXLCache/KXLSharedCache.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLConnection/KXLAccessProvider.h"
#include "agent/Vocabulary.h"
#include "utils/FSUtils.h"

namespace {

// Exercises the file-backed vocabulary and environment caches: creating and opening a store,
// refusing files of another kind, and what concurrent users of one file see of each other's
// changes. SetUp gives each test a fresh temporary directory, while the stores opened by
// initVocCache and initEnvCache are shared by the whole process, so TearDown closes them before
// the next test. Another process is played by a second handle on the same path (other_handle) or
// by a forked child. Changes go in through insert, remove, update or the updater's events and are
// read back through lists, lookups or snapshots, often on a different handle. Forked children
// report through their exit status, since a gtest failure recorded in a child would be lost to the
// parent.
class SharedCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the six X in place, so it needs a mutable buffer of its own; m_dir
        // takes the name after that has succeeded.
        std::string pattern = ::testing::TempDir() + "shared_cache_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
        m_dir = pattern;
    }
    void TearDown() override {
        // The process-wide handles go first, so that the next test cannot find a store open whose
        // directory is deleted below.
        KXL::finiVocCache();
        KXL::finiEnvCache();
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }

    std::string m_dir;
};

TEST_F(SharedCacheTest, CreateMakesDirectoryAndStore) {
    const std::string path = m_dir + "/ipc/deeper/svc.voc.cache";
    ASSERT_EQ(KXL::initVocCache(path, true), 0);
    ASSERT_TRUE(KXL::vocCache());
    EXPECT_EQ(KXL::vocCache()->path(), path);
    struct stat st;
    ASSERT_EQ(stat((m_dir + "/ipc/deeper").c_str(), &st), 0);
    // The mask drops the file-type bits and leaves the permissions: all for the owner, read and
    // search for the group, none for others.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    std::string content;
    ASSERT_EQ(ZUL::FSUtils::loadFile(path, content), 0);
    // A new store is just its header line. The last word names the kind of store, which differs
    // for the environment cache.
    EXPECT_EQ(content, "qorhb-cache 1 vocabulary\n");
}

TEST_F(SharedCacheTest, OpenWithoutCreateNeedsTheFile) {
    const std::string path = m_dir + "/svc.env.cache";
    // Without the create flag a missing file is reported and no handle is left behind; the same
    // path then works once it is created.
    EXPECT_EQ(KXL::initEnvCache(path, false), KXL::KXL_CACHE_NO_FILE);
    EXPECT_FALSE(KXL::envCache());
    ASSERT_EQ(KXL::initEnvCache(path, true), 0);
    KXL::finiEnvCache();
    EXPECT_FALSE(KXL::envCache());
    ASSERT_EQ(KXL::initEnvCache(path, false), 0);
    ASSERT_TRUE(KXL::envCache());
    // A store without entries gives a null list, not an empty one, so callers have to test the
    // pointer before using it.
    EXPECT_FALSE(KXL::envCache()->getEnvList());
}

TEST_F(SharedCacheTest, ReopeningKeepsTheStore) {
    const std::string path = m_dir + "/svc.voc.cache";
    ASSERT_EQ(KXL::initVocCache(path, true), 0);
    // The second call again asks for creation; it must neither truncate the file nor add a second
    // header line.
    ASSERT_EQ(KXL::initVocCache(path, true), 0);
    std::string content;
    ASSERT_EQ(ZUL::FSUtils::loadFile(path, content), 0);
    EXPECT_EQ(content, "qorhb-cache 1 vocabulary\n");
}

TEST_F(SharedCacheTest, ForeignFileIsRefusedNotOverwritten) {
    const std::string path = m_dir + "/svc.voc.cache";
    // The temporary stream is flushed and closed at the end of this statement, so the bytes are on
    // disk before the store is opened.
    std::ofstream(path) << "something else entirely";
    EXPECT_EQ(KXL::initVocCache(path, true), KXL::KXL_CACHE_BAD_FORMAT);
    EXPECT_FALSE(KXL::vocCache());
    // A store of the other kind is foreign too.
    const std::string env = m_dir + "/svc.env.cache";
    ASSERT_EQ(KXL::initEnvCache(env, true), 0);
    EXPECT_EQ(KXL::initVocCache(env, false), KXL::KXL_CACHE_BAD_FORMAT);
    std::string content;
    ASSERT_EQ(ZUL::FSUtils::loadFile(path, content), 0);
    // The create flag was set, yet the refused file must keep its bytes: creation applies to a
    // missing file, not to an unreadable one.
    EXPECT_EQ(content, "something else entirely");
}

TEST_F(SharedCacheTest, DirectoryBlockedByFileFails) {
    // A regular file takes the name the directory would need, so creating the directory cannot
    // succeed, whatever the user's rights.
    std::ofstream(m_dir + "/ipc").close();
    EXPECT_EQ(KXL::initVocCache(m_dir + "/ipc/svc.voc.cache", true), KXL::KXL_CACHE_NO_DIRECTORY);
}

TEST_F(SharedCacheTest, VocabularyLookupsFindNothingYet) {
    ASSERT_EQ(KXL::initVocCache(m_dir + "/svc.voc.cache", true), 0);
    // The access pointer is null, so these lookups must get by without a connection to the agent.
    KXCPVocabularyCache cache(boost::intrusive_ptr<KXL::KXLAccessPrototype>(), KXL::vocCache());
    EXPECT_TRUE(cache.envVocabularies(KXL::KXLEID::EID_INVALID).empty());
    EXPECT_TRUE(cache.envVocabularies(KXL::KXLEID(1, 2)).empty());
}

// --- contents: writers exclude each other, readers see whole states ------------------

// A second handle on the store at path, as another process holds it.
template <class Store>
boost::intrusive_ptr<Store> other_handle(const std::string& path) {
    // There is no O_CREAT, so the store must exist before this is called. Opening the path anew
    // gives a handle with its own descriptor, independent of the process-wide one.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    return boost::intrusive_ptr<Store>(new Store(path, fd));
}

// Builds an environment whose IDs have 0 as their first part. A null architecture leaves the
// configuration empty.
KXL::KXLEnv env(long long id, long long parent, const char* type, int state,
                const char* architecture = nullptr) {
    KXL::KXLEnvConfig config;
    if (architecture != nullptr) {
        // KXLEnvConfig is read from a message iterator, so the architecture has to pass through a
        // small XML text first.
        KXL::auto_destroy<KXL::KXLMessage> message(new KXAXML);
        message->fromText(std::string("<config><architecture>") + architecture +
                          "</architecture></config>");
        KXL::KXLIteratorPtr it(message->newIterator());
        config = KXL::KXLEnvConfig(*it);
    }
    KXL::KXLEnv e(KXL::KXLEID(0, id), config);
    e.setParentEID(KXL::KXLEID(0, parent));
    e.setType(KXL::KXLEnvType(type));
    e.setStatus(KXL::KXLEnvStatus(state, 0));
    return e;
}

// Runs body in a child process; its exit status.
template <class Body>
int in_child(Body body) {
    // The child leaves through _exit, which skips the exit handlers and the rest of the test run
    // it inherited. A body that returns gives status 0; a body may also end the child itself with
    // another status.
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which no exit status (0 to 255) can be mistaken for.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SharedCacheTest, EnvironmentsWrittenReachAnotherHandle) {
    const std::string path = m_dir + "/svc.env.cache";
    ASSERT_EQ(KXL::initEnvCache(path, true), 0);
    // The reader is opened before the first insert, so what it finds later must come from noticing
    // the changed file, not from its opening.
    auto reader = other_handle<KXL::KXLEnvCache>(path);
    EXPECT_FALSE(reader->getEnvList());

    // The child environment goes in before its parent 10 exists: the store does not demand an
    // order.
    ASSERT_EQ(KXL::envCache()->insert(env(20, 10, "ct", 6, "x86_64")), 0);
    ASSERT_EQ(KXL::envCache()->insert(env(10, 0, "node", 6)), 0);
    auto list = reader->getEnvList();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    auto ct = list->getEnv(KXL::KXLEID(0, 20));
    ASSERT_TRUE(ct);
    EXPECT_EQ(ct->getParentEID(), KXL::KXLEID(0, 10));
    EXPECT_EQ(std::string(ct->getType().c_str()), "ct");
    EXPECT_EQ(ct->getStatus().getState(), 6);
    KXL::KXLOptionalProperty<std::string> arch;
    ASSERT_EQ(ct->getConfig().getArchitecture(arch), 0) << "the configuration travels too";
    EXPECT_EQ(arch.get(), "x86_64");
    // This compares pointers: without a change in between, the reader hands out the list it
    // already built.
    EXPECT_EQ(reader->getEnvList(), list) << "an unchanged store gives the same list";

    ASSERT_EQ(KXL::envCache()->remove(KXL::KXLEID(0, 20)), 0);
    EXPECT_EQ(reader->getEnvList()->size(), 1u);
    // A change leads to a new list and leaves lists already handed out alone, so code may go on
    // using one while others write.
    EXPECT_EQ(list->size(), 2u) << "a reader keeps the list it took";
    EXPECT_TRUE(list->getEnv(KXL::KXLEID(0, 20)));
}

TEST_F(SharedCacheTest, UpdaterAppliesStatusAndConfigurationEvents) {
    ASSERT_EQ(KXL::initEnvCache(m_dir + "/svc.env.cache", true), 0);
    // Without a scheduler the updater writes within handleEvent, so the result can be read right
    // after the call.
    KXL::KXLEnvCacheUpdater updater(KXL::envCache());
    ASSERT_EQ(KXL::envCache()->insert(env(20, 10, "ct", 6, "i386")), 0);

    // The third argument is the new status, the fourth the former one: 20 was inserted with state
    // 6 and must end up at (3, 7).
    KXL::KXLEnvStatusEvent stop(KXL::KXLEID(0, 20), KXL::KXLEID(0, 10), KXL::KXLEnvStatus(3, 7),
                                KXL::KXLEnvStatus(6, 0));
    ASSERT_EQ(updater.handleEvent(stop), 0);
    auto ct = KXL::envCache()->getEnvList()->getEnv(KXL::KXLEID(0, 20));
    EXPECT_EQ(ct->getStatus(), KXL::KXLEnvStatus(3, 7));
    EXPECT_EQ(std::string(ct->getType().c_str()), "ct") << "what the event does not say stays";

    KXL::KXLEnvStatusEvent fresh(KXL::KXLEID(0, 30), KXL::KXLEID(0, 10), KXL::KXLEnvStatus(6, 0),
                                 KXL::KXLEnvStatus(1, 0));
    ASSERT_EQ(updater.handleEvent(fresh), 0);
    auto added = KXL::envCache()->getEnvList()->getEnv(KXL::KXLEID(0, 30));
    ASSERT_TRUE(added) << "an environment first seen in an event is added";
    EXPECT_EQ(added->getParentEID(), KXL::KXLEID(0, 10));

    KXL::KXLAlertData alert;
    alert.eid = KXL::KXLEID(0, 20);
    // An alert is accepted with 0 but alters nothing: the list still holds just 20 and 30.
    EXPECT_EQ(updater.handleEvent(alert), 0);
    EXPECT_EQ(KXL::envCache()->getEnvList()->size(), 2u);
}

TEST_F(SharedCacheTest, DeferredWritesArePublishedTogetherInOrder) {
    const std::string path = m_dir + "/svc.env.cache";
    ASSERT_EQ(KXL::initEnvCache(path, true), 0);
    ASSERT_EQ(KXL::envCache()->insert(env(20, 10, "ct", 6)), 0);
    std::vector<std::function<void()>> scheduled;
    // With a scheduler the updater hands over its flush instead of running it. The test keeps the
    // functions and so decides when a flush happens.
    KXL::KXLEnvCacheUpdater updater(KXL::envCache(), [&scheduled](std::function<void()> fn) {
        scheduled.push_back(std::move(fn));
    });
    auto reader = other_handle<KXL::KXLEnvCache>(path);
    struct stat before;
    // The inode is noted because the check below takes an unchanged one as the sign that no new
    // state was published.
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    const int states[] = {3, 4, 5};
    for (int state : states)
        ASSERT_EQ(updater.handleEvent(KXL::KXLEnvStatusEvent(KXL::KXLEID(0, 20), KXL::KXLEID(0, 10),
                                                             KXL::KXLEnvStatus(state, 0),
                                                             KXL::KXLEnvStatus(6, 0))),
                  0);
    // The first event schedules the flush; the events with states 4 and 5 join it while it is
    // pending.
    ASSERT_EQ(scheduled.size(), 1u) << "one flush for the burst";
    struct stat now;
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, before.st_ino) << "nothing published before the flush";
    EXPECT_EQ(reader->getEnvList()->getEnv(KXL::KXLEID(0, 20))->getStatus().getState(), 6);

    scheduled[0]();
    EXPECT_EQ(reader->getEnvList()->getEnv(KXL::KXLEID(0, 20))->getStatus().getState(), 5)
        << "the last event of the burst wins";

    // The writer's own reads, and its direct writes, come after what it
    // deferred.
    ASSERT_EQ(updater.handleEvent(KXL::KXLEnvStatusEvent(KXL::KXLEID(0, 30), KXL::KXLEID(0, 10),
                                                         KXL::KXLEnvStatus(6, 0),
                                                         KXL::KXLEnvStatus(1, 0))),
              0);
    // This read on the writer's handle has to bring out the pending insert of 30. The reader can
    // then see it below although the newly scheduled function has not run, so the order of these
    // two lines matters.
    EXPECT_TRUE(KXL::envCache()->getEnvList()->getEnv(KXL::KXLEID(0, 30)));
    EXPECT_TRUE(reader->getEnvList()->getEnv(KXL::KXLEID(0, 30)));
    ASSERT_EQ(updater.handleEvent(KXL::KXLEnvStatusEvent(KXL::KXLEID(0, 40), KXL::KXLEID(0, 10),
                                                         KXL::KXLEnvStatus(6, 0),
                                                         KXL::KXLEnvStatus(1, 0))),
              0);
    // The removal must first take in the deferred insert of 40, or it would find nothing to
    // remove. The late flush then must not bring 40 back.
    ASSERT_EQ(KXL::envCache()->remove(KXL::KXLEID(0, 40)), 0);
    scheduled.back()();
    EXPECT_FALSE(reader->getEnvList()->getEnv(KXL::KXLEID(0, 40)))
        << "a removal after a deferred insert is not undone by the flush";
}

TEST_F(SharedCacheTest, VocabulariesAreKeptUnderSixteenByteKeysOfTheirID) {
    // A long name shows that the key's length does not grow with the ID.
    const std::string longName(255, 'n');
    const struct {
        const char* name;
        // Both "ab" + "c" and "a" + "bc" join to "abc", so a key made from the plain concatenation
        // would make the first two IDs collide.
        const char* version;
    } ids[] = {{"ab", "c"},
               {"a", "bc"},
               {"KXABasicFunctionality", "1.0"},
               {"KXABasicFunctionality", "1.1"},
               {longName.c_str(), "4.0.0-1"},
               {"", ""}};
    std::set<std::string> keys;
    for (const auto& id : ids) {
        const std::string key = KXL::KXLVocBasic::generateID(id.name, id.version);
        EXPECT_EQ(key.size(), 16u) << id.name << "/" << id.version;
        EXPECT_EQ(key, KXL::KXLVocBasic::generateID(KXL::KXLVocID(id.name, id.version)));
        keys.insert(key);
    }
    // The set drops duplicates, so its size equals the number of IDs only if no two keys match.
    EXPECT_EQ(keys.size(), std::size(ids)) << "distinct IDs, distinct keys";

    ASSERT_EQ(KXL::initVocCache(m_dir + "/svc.voc.cache", true), 0);
    auto cache = KXL::vocCache();
    const KXL::KXLVocID basic("KXABasicFunctionality", "1.0");
    const KXL::KXLVocID other("KXAOther", "2.0");
    ASSERT_EQ(cache->insert(basic,
                            "<vocabulary><name>KXABasicFunctionality</name>"
                            "<version>1.0</version></vocabulary>"),
              0);
    for (const auto& entry : cache->snapshot()->entries) EXPECT_EQ(entry.first.size(), 16u);
    ASSERT_TRUE(cache->get(basic));
    EXPECT_FALSE(cache->get(KXL::KXLVocID("KXABasicFunctionality", "1.1")));

    // A stored vocabulary whose own ID is not the one asked for (as two IDs
    // sharing a key would leave it) is no answer.
    ASSERT_EQ(cache->update([&](KXL::KXLCacheStore::Entries& entries) {
        // This plants the text of basic under the key of other, a state insert was not asked to
        // make; get must compare the stored name and version with the ID it was given.
        entries[KXL::KXLVocBasic::generateID(other)] =
            "<vocabulary><name>KXABasicFunctionality</name><version>1.0</version></vocabulary>";
        return 0;
    }),
              0);
    EXPECT_FALSE(cache->get(other));
    ASSERT_EQ(cache->remove("KXABasicFunctionality", "1.0"), 0);
    EXPECT_FALSE(cache->get(basic));
}

TEST_F(SharedCacheTest, WritersExcludeEachOther) {
    const std::string path = m_dir + "/svc.voc.cache";
    ASSERT_EQ(KXL::initVocCache(path, true), 0);
    const int rounds = 150;
    auto increment = [&path, rounds] {
        auto store = other_handle<KXL::KXLVocCache>(path);
        for (int i = 0; i < rounds; ++i) {
            // Reading and writing the counter happen inside one update. Were the lock taken for
            // the write alone, both children could read 41 and both store 42, losing one
            // increment.
            const int rc = store->update([](KXL::KXLCacheStore::Entries& entries) {
                std::string& n = entries["counter"];
                // A missing entry is created as an empty string by operator[], so the first
                // increment stores 1.
                n = std::to_string(n.empty() ? 1 : std::stoi(n) + 1);
                return 0;
            });
            if (rc != 0)
                ::_exit(1);
        }
    };
    pid_t pids[2];
    // Both children are started before either is waited for, so that their updates overlap.
    for (pid_t& pid : pids) {
        pid = ::fork();
        if (pid == 0) {
            increment();
            ::_exit(0);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Two children with 150 rounds each must leave 300.
    EXPECT_EQ(KXL::vocCache()->snapshot()->entries.at("counter"), std::to_string(2 * rounds))
        << "no increment was lost to a concurrent writer";
}

TEST_F(SharedCacheTest, ReaderNeverSeesAHalfWrittenState) {
    const std::string path = m_dir + "/svc.voc.cache";
    ASSERT_EQ(KXL::initVocCache(path, true), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
        auto store = other_handle<KXL::KXLVocCache>(path);
        for (int round = 1; round <= 300; ++round) {
            store->update([round](KXL::KXLCacheStore::Entries& entries) {
                // Every entry of one state carries the same round, large
                // enough that a torn file would show.
                for (int k = 0; k < 20; ++k) {
                    std::string key("k");  // appended: g++ 12 -O3 warns on "k" + string
                    key += std::to_string(k);
                    // The letter follows from the round: 1 gives 'b', 25 gives 'z', 26 gives 'a'.
                    // Neighbouring rounds thus differ, and one state holds 20 times 2000 bytes.
                    entries[key] = std::string(2000, 'a' + round % 26);
                }
                return 0;
            });
        }
        ::_exit(0);
    }
    int states = 0;
    int status = 0;
    bool writing = true;
    std::string torn;  // what the first bad state looked like
    while (writing && torn.empty()) {
        // WNOHANG returns 0 while the writer still runs. The snapshot is taken after this check,
        // so the state left at the writer's end is looked at too.
        writing = ::waitpid(writer, &status, WNOHANG) == 0;
        auto snap = KXL::vocCache()->snapshot();
        // Before the first write the store has no entries, which is a whole state as well and not
        // counted.
        if (snap->entries.empty())
            continue;
        const std::string& first = snap->entries.begin()->second;
        if (snap->entries.size() != 20u)
            torn = std::to_string(snap->entries.size()) + " entries instead of 20";
        for (const auto& entry : snap->entries)
            if (torn.empty() && entry.second != first)
                torn = "a state mixes two writes at " + entry.first;
        ++states;
    }
    if (writing) {  // the test has seen enough: the writer goes
        ::kill(writer, SIGKILL);
        ::waitpid(writer, &status, 0);
    }
    // This comes before the exit status, because a writer killed above would otherwise hide the
    // description of the bad state.
    ASSERT_EQ(torn, "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Counts the snapshots checked, not distinct states; more than one shows that the reader
    // looked repeatedly.
    EXPECT_GT(states, 1);
}

TEST_F(SharedCacheTest, DeadWriterLeavesTheLastCompleteState) {
    const std::string path = m_dir + "/svc.voc.cache";
    ASSERT_EQ(KXL::initVocCache(path, true), 0);
    ASSERT_EQ(KXL::vocCache()->insert(KXL::KXLVocID("basic", "1.0"), "<vocabulary/>"), 0);
    // The writer dies holding the lock, half way through its change.
    EXPECT_EQ(in_child([&path] {
                  auto store = other_handle<KXL::KXLVocCache>(path);
                  // The callback edits the entries in the child's memory and ends the process
                  // before update can publish them, so the file must stay as it was.
                  store->update([](KXL::KXLCacheStore::Entries& entries) {
                      entries.clear();
                      entries["half"] = "written";
                      ::_exit(7);
                      // Not reached, but it gives the lambda the int result update works with.
                      return 0;
                  });
              }),
              7);
    auto reader = other_handle<KXL::KXLVocCache>(path);
    std::string text;
    EXPECT_TRUE(reader->find(KXL::KXLVocID("basic", "1.0"), text));
    EXPECT_EQ(reader->snapshot()->entries.count("half"), 0u);
    // Its lock went with it: the next writer goes on.
    EXPECT_EQ(KXL::vocCache()->insert(KXL::KXLVocID("more", "2.0"), "<vocabulary/>"), 0);
    EXPECT_EQ(reader->snapshot()->entries.size(), 2u);
    // The same text under the same ID is told apart from a write: the caller gets
    // KXL_CACHE_UNCHANGED instead of 0.
    EXPECT_EQ(KXL::vocCache()->insert(KXL::KXLVocID("more", "2.0"), "<vocabulary/>"),
              KXL::KXL_CACHE_UNCHANGED);
}

TEST_F(SharedCacheTest, ABusyLockIsAFailureNotAWait) {
    const std::string path = m_dir + "/svc.voc.cache";
    ASSERT_EQ(KXL::initVocCache(path, true), 0);
    // The lock lives in a file of its own beside the store, so this test can take it without
    // touching the data.
    const int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT, 0640);
    ASSERT_GE(fd, 0);
    // Another process holds the lock: it says so on a pipe once it has it
    // and keeps it until it is killed.
    int held[2];
    ASSERT_EQ(::pipe(held), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(held[0]);
        if (::flock(fd, LOCK_EX) != 0 || ::write(held[1], "L", 1) != 1)
            ::_exit(1);
        for (;;) ::pause();
    }
    ::close(held[1]);
    // If the child fails, closing its end of the pipe makes read return 0 instead of 1. The parent
    // must have closed its own write end for that, and the 10 s limit covers a child that hangs.
    struct pollfd ready = {held[0], POLLIN, 0};
    char mark = 0;
    const bool locked = ::poll(&ready, 1, 10000) == 1 && ::read(held[0], &mark, 1) == 1;
    ::close(held[0]);
    if (!locked) {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        ::close(fd);
        FAIL() << "the child did not take the lock";
    }
    // The wait ends at the 100 ms set here, far below the default of 2 s: a
    // bound of 1 s (a busy machine's delays not counted) shows which ended it.
    KXL::KXLCacheStore::setLockWait(100);
    const kxl_test::ThreadClock clock;
    EXPECT_EQ(KXL::vocCache()->insert(KXL::KXLVocID("x", "1"), "<v/>"), KXL::KXL_CACHE_BUSY);
    const long long took = clock.elapsedMs();
    EXPECT_LT(took, 1000) << "a lock wait of 100 ms: took " << took << " ms";
    // The lock wait is a static setting shared by all stores, so the default is put back for the
    // tests that follow.
    KXL::KXLCacheStore::setLockWait(2000);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(fd);
    // A flock belongs to the open file description, which parent and child share after fork.
    // Killing the holder alone would not free it; the parent's descriptor has to be closed too
    // before this insert can get the lock.
    EXPECT_EQ(KXL::vocCache()->insert(KXL::KXLVocID("x", "1"), "<v/>"), 0);
}

}  // namespace
