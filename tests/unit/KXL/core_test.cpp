// Bounded strings, shared-memory pointers, the flat sorted array, the lock
// guard and the small framework helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "KXLCore/KXLContainers.h"
#include "KXLCore/KXLDebug.h"
#include "KXLCore/KXLFlatSortedArray.h"
#include "KXLCore/KXLLock.h"
#include "KXLCore/KXLRefCounter.h"
#include "KXLCore/KXLSharedMemoryPointer.h"
#include "KXLCore/KXLUtility.h"
#include "KXLCore/KXLVocID.h"

namespace {

using KXL::limited_length_buffer;
using KXL::limited_length_string;
using Short = limited_length_string<16, char>;
using Long = limited_length_string<256, char>;

// The capacity of 16 includes the terminating zero, so 15 characters are the longest text that
// fits.
TEST(KXLBoundedString, TakesTextUpToCapacity) {
    Short s("123456789012345");
    EXPECT_STREQ(s.c_str(), "123456789012345");
    EXPECT_TRUE(s.isSpecified());
}

// Sixteen characters would need 17 bytes. Both construction from a literal and from a std::string
// must end the process; each statement runs in a child process, and the pattern is searched in
// what that child writes to stderr.
TEST(KXLBoundedStringDeathTest, TooLongProgramTextAborts) {
    EXPECT_DEATH({ Short s("1234567890123456"); }, "KXLCore/KXLContainers");
    EXPECT_DEATH({ Short s(std::string(16, 'x')); }, "operator=");
}

// An empty text has two states: "" is specified, while a null pointer or default construction
// leaves the string unspecified. The two are unequal, and unspecified sorts first.
TEST(KXLBoundedString, EmptyAndNullDifferInSpecifiedState) {
    Short empty("");
    Short null(static_cast<const char*>(nullptr));
    Short fresh;
    EXPECT_TRUE(empty.isSpecified());
    EXPECT_FALSE(null.isSpecified());
    EXPECT_FALSE(fresh.isSpecified());
    EXPECT_NE(empty, null);
    EXPECT_TRUE(null < empty);
    EXPECT_FALSE(empty < null);
    EXPECT_EQ(null, fresh);
    EXPECT_EQ(null.compare(fresh), 0);
}

// specify(false) has no effect on "abc", as a string with text stays specified. Only for an empty
// one does the call switch the state, in both directions.
TEST(KXLBoundedString, SpecifyOnlyChangesEmptyText) {
    Short s("abc");
    s.specify(false);
    EXPECT_TRUE(s.isSpecified());
    Short e;
    e.specify(true);
    EXPECT_TRUE(e.isSpecified());
    EXPECT_STREQ(e.c_str(), "");
    e.specify(false);
    EXPECT_FALSE(e.isSpecified());
}

TEST(KXLBoundedString, ComparesWithPlainTexts) {
    struct Case {
        const char* value;  // null: unspecified
        const char* text;   // null: compare with a null pointer
        int sign;
    };
    const Case cases[] = {
        {nullptr, nullptr, 0}, {nullptr, "", -1}, {nullptr, "a", -1}, {"", nullptr, 1},
        {"", "", 0},           {"a", "b", -1},    {"b", "a", 1},      {"abc", "abc", 0},
    };
    for (const Case& c : cases) {
        Short s(c.value);
        int got = s.compare(c.text);
        // Only the sign of compare's result is checked, not its size, so it is reduced to -1, 0 or
        // 1 first.
        int sign = got < 0 ? -1 : (got > 0 ? 1 : 0);
        EXPECT_EQ(sign, c.sign) << (c.value ? c.value : "(null)") << " vs "
                                << (c.text ? c.text : "(null)");
    }
    // An unspecified string equals no std::string, not even the empty one.
    Short unspecified;
    EXPECT_FALSE(unspecified == std::string());
    EXPECT_TRUE(Short("") == std::string());
    EXPECT_TRUE(Short("x") == std::string("x"));
}

// Outside data goes through the checked assignment: refused, not fatal.
TEST(KXLBoundedString, CheckedAssignRefusesTooLongText) {
    Short s("keep");
    std::string sixteen(16, 'x');
    // A refused assignment returns -1 and leaves the old text in place.
    EXPECT_EQ(s.assign(sixteen), -1);
    EXPECT_STREQ(s.c_str(), "keep");
    EXPECT_EQ(s.assign(std::string(15, 'y')), 0);
    EXPECT_EQ(std::string(s.c_str()), std::string(15, 'y'));
    // A text with a zero byte inside would read back as just "a", so it is refused although its
    // three bytes would fit.
    EXPECT_EQ(s.assign("a\0b", 3), -1);
    EXPECT_EQ(s.assign(std::string()), 0);
    EXPECT_TRUE(s.isSpecified());
    // A null pointer of length 0 succeeds and resets the string to unspecified, unlike the empty
    // std::string above.
    EXPECT_EQ(s.assign(nullptr, 0), 0);
    EXPECT_FALSE(s.isSpecified());
}

TEST(KXLBoundedBuffer, ZeroedAndOrderedBytewise) {
    limited_length_buffer<16, unsigned char> a, b;
    for (unsigned i = 0; i < 16; ++i) {
        EXPECT_EQ(a.data()[i], 0);
    }
    // The buffers now differ in their last byte alone, so the comparison has to reach the end and
    // must not stop at the first zero.
    b.data()[15] = 1;
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    unsigned char raw[16] = {0};
    raw[0] = 0x80;
    // As a signed char 0x80 would be negative and sort before 0; the expected order holds only for
    // unsigned bytes.
    EXPECT_TRUE(b < raw);
    b.data()[0] = 0x80;  // memcmp order: unsigned bytes
    // The first bytes are now equal and the last byte of b is 1 against 0, so b is the greater
    // one.
    EXPECT_FALSE(b < raw);
}

TEST(KXLVocID, OrdersByNameThenVersion) {
    KXL::KXLVocID a("env", "4.0.0-1");
    KXL::KXLVocID b("env", "4.0.0-2");
    KXL::KXLVocID c("other", "1");
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(b < c);
    // This order looks at the name alone: the two versions of "env" are equivalent, neither being
    // less than the other, so a set sorted this way would keep one of them.
    KXL::KXLVocIDSortUniqueName byName;
    EXPECT_FALSE(byName(a, b));
    EXPECT_FALSE(byName(b, a));
    EXPECT_TRUE(byName(a, c));
    KXL::KXLVocID copy(a);
    // Compares the whole object, so the copy must also match in the bytes behind the terminators
    // of its texts.
    EXPECT_EQ(0, std::memcmp(&copy, &a, sizeof(a)));
}

using KXL::KXLSharedMemoryManager;

TEST(KXLSharedMemoryPointer, NullSelfAndCopies) {
    KXLSharedMemoryManager::pointer_type<int> null;
    // Null is stored as 1 because the offset 0 is taken: it means a pointer to its own address, as
    // the next case shows.
    EXPECT_EQ(null.raw(), 1);
    EXPECT_EQ(null.get(), nullptr);

    // Self-relative: a pointer at its own address stores 0.
    alignas(8) unsigned char block[64] = {};
    auto* self = new (block) KXLSharedMemoryManager::pointer_type<int>();
    self->set(block);
    EXPECT_EQ(self->raw(), 0);

    int* target = reinterpret_cast<int*>(block + 32);
    *target = 42;
    auto* p = new (block + 8) KXLSharedMemoryManager::pointer_type<int>(target);
    // The stored value is the distance from the pointer to its target: 32 - 8 = 24.
    EXPECT_EQ(p->raw(), 24);
    EXPECT_EQ(**p, 42);
    // A copy elsewhere still points at the same target.
    auto* q = new (block + 16) KXLSharedMemoryManager::pointer_type<int>(*p);
    EXPECT_EQ(q->get(), target);
    // Copying works out the distance anew for the new place, 32 - 16 = 16. A bytewise copy would
    // keep 24 and point at block + 40.
    EXPECT_EQ(q->raw(), 16);
    p->set(nullptr);
    EXPECT_TRUE(p->isNull());
}

// The array lives in a raw block as in a shared segment.
class KXLFlatSortedArrayBlockTest : public ::testing::Test {
protected:
    using Array = KXL::KXLFlatSortedArray<int, int>;
    void SetUp() override {
        // The block must hold the array and its four records before init runs, and init must run
        // before any other call, as no constructor does.
        m_block.resize(Array::bytesFor(4));
        m_array = reinterpret_cast<Array*>(m_block.data());
        m_array->init(4);
    }
    std::vector<unsigned char> m_block;
    Array* m_array = nullptr;
};

TEST_F(KXLFlatSortedArrayBlockTest, FindIndexGivesPositionOrInsertionPoint) {
    // findIndex writes the index on a miss too, so this start value must be overwritten even for
    // an empty array.
    std::size_t index = 99;
    EXPECT_FALSE(m_array->findIndex(5, index));
    EXPECT_EQ(index, 0u);
    for (int key : {30, 10, 20}) {
        ASSERT_EQ(m_array->insert(key, key * 2), 0);
    }
    EXPECT_TRUE(m_array->findIndex(20, index));
    EXPECT_EQ(index, 1u);
    // 15 belongs between 10 and 20, so the index is 1, the same as for finding 20. Only the return
    // value tells a hit from an insertion point.
    EXPECT_FALSE(m_array->findIndex(15, index));
    EXPECT_EQ(index, 1u);
    // A key above all others gives the size as its index, one past the last record.
    EXPECT_FALSE(m_array->findIndex(40, index));
    EXPECT_EQ(index, 3u);
    ASSERT_NE(m_array->find(30), nullptr);
    EXPECT_EQ(*m_array->find(30), 60);
}

TEST_F(KXLFlatSortedArrayBlockTest, InsertKeepsOrderAndRefusesWhenFull) {
    for (int key : {4, 2, 3, 1}) {
        ASSERT_EQ(m_array->insert(key, 0), 0);
    }
    // A new key is refused once all four records are in use, but a known key can still be
    // replaced, since that needs no further record.
    EXPECT_EQ(m_array->insert(5, 0), -1);
    EXPECT_EQ(m_array->insert(3, 7), 0);  // replaces
    EXPECT_EQ(*m_array->find(3), 7);
    for (unsigned i = 0; i < m_array->size(); ++i) {
        EXPECT_EQ(m_array->at(i).key, static_cast<int>(i) + 1);
    }
    EXPECT_TRUE(m_array->erase(2));
    EXPECT_FALSE(m_array->erase(2));
    EXPECT_EQ(m_array->size(), 3u);
    // Erasing closes the gap: 1, 3, 4 remain, so the key 3 moves from index 2 to index 1.
    EXPECT_EQ(m_array->at(1).key, 3);
}

TEST(KXLFlatSortedArray, VocabularyKeysToSelfRelativePointers) {
    using Key = limited_length_buffer<16, unsigned char>;
    using Ptr = KXLSharedMemoryManager::pointer_type<int>;
    using Array = KXL::KXLFlatSortedArray<Key, Ptr>;
    // One segment: the array, then the values its records point at.
    std::vector<std::uint64_t> segment(64);
    // The segment is made of 64-bit words so that the array starts suitably aligned; the values
    // follow directly behind the space for three records.
    Array* array = reinterpret_cast<Array*>(segment.data());
    array->init(3);
    int* values =
        reinterpret_cast<int*>(reinterpret_cast<char*>(segment.data()) + Array::bytesFor(3));
    Array::Record empty;
    EXPECT_TRUE(empty.data.isNull());
    unsigned char raw[3][16] = {};
    // The keys arrive as 3, 1, 2 and sort to 1, 2, 3. Index 0 therefore leads to values[1], which
    // is 8, and index 2 to values[0], which is 7.
    raw[0][0] = 3;
    raw[1][0] = 1;
    raw[2][0] = 2;
    for (int i = 0; i < 3; ++i) {
        values[i] = 7 + i;
        // The value to insert is built inside the segment too.
        Ptr* staged = new (values + 4) Ptr(&values[i]);
        // The record's pointer lies at another address than the staged one, so its offset has to
        // be worked out again on insertion.
        ASSERT_EQ(array->insert(Key(raw[i]), *staged), 0);
    }
    // The records moved while sorting; their pointers still find the values.
    ASSERT_NE(array->find(Key(raw[0])), nullptr);
    // find returns the address of the record's pointer: the first star gives that pointer, the
    // second the int.
    EXPECT_EQ(**array->find(Key(raw[0])), 7);
    EXPECT_EQ(*array->at(0).data, 8);
    EXPECT_EQ(*array->at(2).data, 7);
}

struct Counted : KXL::KXLRefCounter {
    // The flag belongs to the test, so it can still be read after the object is gone.
    explicit Counted(bool* deleted) : m_deleted(deleted) {}
    ~Counted() override { *m_deleted = true; }
    bool* m_deleted;
};

TEST(KXLRefCounter, LastReleaseDeletes) {
    bool deleted = false;
    Counted* object = new Counted(&deleted);
    // A new object starts at 0, not 1: nobody holds it until the first addRef.
    EXPECT_EQ(object->refCount(), 0);
    object->addRef();
    object->addRef();
    object->release();
    EXPECT_FALSE(deleted);
    EXPECT_EQ(object->refCount(), 1);
    {
        // The smart pointer raises the count to 2, the release below brings it back to 1, and the
        // end of the scope drops it to 0 and deletes the object.
        boost::intrusive_ptr<Counted> held(object);
        object->release();
        EXPECT_FALSE(deleted);
    }
    EXPECT_TRUE(deleted);
}

TEST(KXLLock, GuardHoldsTheLockForItsScope) {
    KXL::KXLLock lock;
    // The attempt is made on a second thread because a lock may treat the thread that holds it
    // differently. That same thread unlocks again, so a successful try leaves nothing locked.
    auto tryFromOtherThread = [&lock] {
        bool got = false;
        std::thread t([&] {
            got = lock.tryLock();
            if (got) {
                lock.unlock();
            }
        });
        t.join();
        return got;
    };
    {
        KXL::KXLGuardT<KXL::KXLLock> guard(lock);
        EXPECT_FALSE(tryFromOtherThread());
    }
    EXPECT_TRUE(tryFromOtherThread());
}

TEST(KXLUtility, ScalarPairsFillAMap) {
    using Map = std::map<int, const char*>;
    static const KXL::scalarPair<Map> table[] = {{1, "one"}, {2, "two"}, {1, "again"}};
    // The key 1 appears twice. A map's range constructor keeps the first entry, so "again" is
    // ignored.
    Map map(std::begin(table), std::end(table));
    ASSERT_EQ(map.size(), 2u);
    EXPECT_STREQ(map[1], "one");
    EXPECT_STREQ(map[2], "two");
}

TEST(KXLUtility, FakeDeleterDeletesNothing) {
    auto owned = std::make_unique<int>(5);
    {
        // The view shares an int that the unique_ptr owns; with an ordinary deleter it would be
        // freed twice.
        boost::shared_ptr<int> view(owned.get(), KXL::deleter_fake());
        EXPECT_EQ(*view, 5);
    }
    EXPECT_EQ(*owned, 5);
}

TEST(KXLDebug, CheckPassesItsArgumentThrough) {
    EXPECT_TRUE(KXL::Debug::check(true));
    EXPECT_FALSE(KXL::Debug::check(false));
}

TEST(KXLDebugDeathTest, AbortWritesTheFiveArgumentsAndEnds) {
    // The expected text is a regular expression, hence the escaped parentheses around the
    // signature.
    EXPECT_DEATH(KXL::abort("KXL_PLUGIN_NAME", "KXLCore/KXLThing", 93, "operator=", "sig(int)"),
                 "KXL_PLUGIN_NAME KXLCore/KXLThing:93 operator= \\(sig\\(int\\)\\)");
}

}  // namespace
