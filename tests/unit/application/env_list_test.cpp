// The environment list of the shared environment cache: a view of a flat
// array of IDs and self-relative pointers to core records, walked in ID
// order, and what the cache and the application answer for it.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/KXCPApplication.h"
#include "KXLCache/KXLSharedCache.h"
#include "support/test_support.h"

namespace {

using KXL::KXLEID;
using KXL::KXLEnvCore;
using EnvValuesList = KXL::KXLEnvCache::EnvValuesList;

// Only the second part of each ID varies, so a test can name its environments by small numbers.
KXLEnvCore core(long long id, long long parent, const char* type, int state, int transition) {
    KXLEnvCore c;
    c.eid = KXLEID(0, id);
    c.parent = KXLEID(0, parent);
    c.type = type;
    c.state = state;
    c.transition = transition;
    return c;
}

// One block of memory laid out as a cache lays out its list: the array,
// then the core records it points to. Entries are inserted in the order
// given; a core whose eid is {0, 0} stands for an entry without a record.
class EnvBlock : public KXL::KXLRefCounter {
public:
    // Works out where the records start, allocates once, then builds the array and the records in
    // place. The array's capacity equals the number of entries, so it is exactly full when the
    // loop ends.
    explicit EnvBlock(const std::vector<KXLEnvCore>& envs) {
        const auto capacity = static_cast<EnvValuesList::Array::size_type>(envs.size());
        const std::size_t head = align(EnvValuesList::Array::bytesFor(capacity));
        // Allocating in units of max_align_t keeps the block's start aligned for both the array
        // and the records. The division rounds down and the added unit covers the rest: with
        // 16-byte units, 100 bytes need 6 + 1 = 7 units. It also means that an empty list still
        // gets a block.
        m_bytes.reset(new std::max_align_t[(head + envs.size() * sizeof(KXLEnvCore)) /
                                               sizeof(std::max_align_t) +
                                           1]);
        char* base = reinterpret_cast<char*>(m_bytes.get());
        m_array = new (base) EnvValuesList::Array;
        // The raw array has to be told its capacity before the first insert.
        m_array->init(capacity);
        auto* cores = reinterpret_cast<KXLEnvCore*>(base + head);
        for (std::size_t i = 0; i < envs.size(); ++i) {
            new (&cores[i]) KXLEnvCore(envs[i]);
            // A self-relative pointer is only set where it lies, in the block.
            const KXLEID key = envs[i].eid.isNull() ? KXLEID(0, 1000 + i) : envs[i].eid;
            // An entry without a record still needs a key, so its index is added to 1000: in
            // second place it becomes ID 1001. The pointer goes in unset and is filled through
            // find, because the entry's place in the array need not be its index in envs.
            EXPECT_EQ(m_array->insert(key, EnvValuesList::CorePointer()), 0);
            if (!envs[i].eid.isNull())
                m_array->find(key)->set(&cores[i]);
        }
    }

    // The block passes itself as the keeper of the memory, which raises its reference count. It
    // must therefore be made with new and already be held by an intrusive_ptr, as the tests here
    // do.
    boost::intrusive_ptr<EnvValuesList> list() {
        return new EnvValuesList(*m_array, boost::intrusive_ptr<const KXL::KXLRefCounter>(this));
    }

private:
    // Rounds up to the next multiple of the strictest alignment, so that the records after the
    // array are aligned too. With an alignment of 16, 40 becomes 48 and 48 stays 48.
    static std::size_t align(std::size_t n) {
        return (n + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
               alignof(std::max_align_t);
    }

    std::unique_ptr<std::max_align_t[]> m_bytes;
    // Points to the start of m_bytes, which owns the memory.
    EnvValuesList::Array* m_array = nullptr;
};

TEST(EnvListTest, WalksTheEnvironmentsInIdOrder) {
    // Inserted as 30, 10, 20, so an expected walk of 10, 20, 30 cannot come from insertion order.
    boost::intrusive_ptr<EnvBlock> block(new EnvBlock({
        core(30, 10, "vm", 6, 0),
        core(10, 0, "node", 6, 0),
        core(20, 10, "ct", 3, 7),
    }));
    boost::intrusive_ptr<EnvValuesList> list = block->list();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_FALSE(list->empty());

    std::vector<long long> order;
    for (EnvValuesList::const_iterator it = list->begin(); it != list->end(); ++it) {
        boost::shared_ptr<KXL::KXLEnv> env = *it;
        ASSERT_TRUE(env);
        // Comparing shared pointers compares addresses, so a second object with equal contents
        // would fail here.
        EXPECT_EQ(*it, env) << "the entry's object is made once per position";
        EXPECT_EQ(it->getEID(), env->getEID());
        // Byte 15 is the last of the ID and is enough to tell these small numbers apart.
        order.push_back(env->getEID().bytes()[15]);
    }
    EXPECT_EQ(order, (std::vector<long long>{10, 20, 30}));

    EnvValuesList::const_iterator it = list->begin();
    ++it;
    boost::shared_ptr<KXL::KXLEnv> ct = *it;
    EXPECT_EQ(ct->getEID(), KXLEID(0, 20));
    EXPECT_EQ(ct->getParentEID(), KXLEID(0, 10));
    EXPECT_EQ(ct->getType(), "ct");
    EXPECT_EQ(ct->getStatus(), KXL::KXLEnvStatus(3, 7));
    EXPECT_TRUE(ct->getConfig().empty());
    // Moving the copy on must give the object of the next entry, while ct still holds the one for
    // ID 20.
    EnvValuesList::const_iterator copy = it;
    EXPECT_TRUE(copy == it);
    ++copy;
    EXPECT_NE(*copy, ct);
    EXPECT_EQ((*copy)->getEID(), KXLEID(0, 30));
}

TEST(EnvListTest, AnEmptyListYieldsNoEntries) {
    boost::intrusive_ptr<EnvBlock> block(new EnvBlock({}));
    boost::intrusive_ptr<EnvValuesList> list = block->list();
    EXPECT_TRUE(list->begin() == list->end());
    EXPECT_TRUE(list->empty());
    EXPECT_EQ(list->size(), 0u);
    int seen = 0;
    for (EnvValuesList::const_iterator it = list->begin(); it != list->end(); ++it) ++seen;
    EXPECT_EQ(seen, 0);
    EXPECT_FALSE(list->getEnv(KXLEID(0, 1)));
}

TEST(EnvListTest, LooksEnvironmentsUpById) {
    boost::intrusive_ptr<EnvBlock> block(new EnvBlock({
        core(7, 1, "ct", 6, 0), core(0, 0, "", 1, 0),  // an entry without a core record (ID 1001)
    }));
    boost::intrusive_ptr<EnvValuesList> list = block->list();
    boost::shared_ptr<const KXL::KXLEnv> found = list->getEnv(KXLEID(0, 7));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->getParentEID(), KXLEID(0, 1));
    EXPECT_FALSE(list->getEnv(KXLEID(0, 8)));
    // The key 1001 is in the array, but its record pointer was left unset, so the lookup answers
    // null just as for the unknown ID 8.
    EXPECT_FALSE(list->getEnv(KXLEID(0, 1001)));
    EnvValuesList::const_iterator it = list->begin();
    // In ID order the walk is 7, then 1001. The entry without a record is not skipped: it is a
    // position before end() that yields a null pointer.
    ++it;
    ASSERT_TRUE(it != list->end());
    EXPECT_FALSE(*it) << "no record, no environment";
}

TEST(EnvListTest, AListKeepsItsMemory) {
    boost::intrusive_ptr<EnvValuesList> list;
    {
        boost::intrusive_ptr<EnvBlock> block(new EnvBlock({core(5, 1, "ct", 6, 0)}));
        list = block->list();
        // One reference is held by block and one by the list. After the scope only the list's
        // reference is left to keep the records readable.
        EXPECT_EQ(block->refCount(), 2);
    }
    ASSERT_TRUE(list->getEnv(KXLEID(0, 5)));
    EXPECT_EQ((*list->begin())->getType(), "ct");
}

TEST(EnvListTest, TheCacheAndTheApplicationAnswerTheListHandedOver) {
    test_support::TempDir dir;
    // The cache belongs to the whole process and may already be open. The test opens it, and later
    // closes it, only if it was not.
    const bool wasOpen = static_cast<bool>(KXL::envCache());
    if (!wasOpen) {
        ASSERT_EQ(KXL::initEnvCache(dir.file("env.cache"), true), 0);
    }
    boost::intrusive_ptr<KXL::KXLEnvCache> cache = KXL::envCache();
    KXCPApplicationPrototype* app = KXCPApplicationPrototype::instance();
    // This must hold for a cache that was already open as well, so other tests have to leave it
    // without a list.
    EXPECT_FALSE(cache->getEnvList()) << "a new store has no environments";
    EXPECT_FALSE(app->getEnvList());

    boost::intrusive_ptr<EnvBlock> block(new EnvBlock({core(9, 1, "ct", 6, 0)}));
    boost::intrusive_ptr<EnvValuesList> list = block->list();
    cache->setEnvList(list);
    EXPECT_EQ(cache->getEnvList(), list);
    EXPECT_EQ(app->getEnvList(), list);

    // Unsetting the list also leaves an already open cache as it was found.
    cache->setEnvList(nullptr);
    EXPECT_FALSE(app->getEnvList());
    ASSERT_TRUE(list->getEnv(KXLEID(0, 9))) << "a reader keeps the list it took";
    if (!wasOpen) {
        KXL::finiEnvCache();
        // The list was unset above, so what this adds is that the application can be asked when no
        // cache is open.
        EXPECT_FALSE(app->getEnvList()) << "no cache, no list";
    }
}

}  // namespace
