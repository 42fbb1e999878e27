// The key index of the shared document store: the keys the document table
// publishes, each with its entry, in a fixed open-addressed table of the
// store's segment.
//
// The document table is a libxml2 hash table in the shared heap: reading it
// needs the table lock, as a writer may rehash it (and free its old bucket
// array) at any moment. A process that looks up a stored document would
// then wait on whoever holds the table lock, also a worker stopped in the
// middle of a load's claim. The index answers the same question from memory
// that never moves and is never freed: the segment. It is changed by the
// processes that change the table, in the same critical sections (under
// the table and the reference-count lock), and is read without any lock.
//
// Reads without the lock. Each change is one write section of a sequence
// counter: odd while a writer is at work, raised to the next even value
// when it is done. A reader notes the counter (acquire), reads the slots
// with relaxed atomic loads, and notes the counter again after an acquire
// fence: an answer read under one even value is a state the index really
// had (a writer's slot stores cannot pass the odd value it stored first,
// nor its closing even value the stores before it). A reader that meets a
// writer at work gets no answer and asks again or takes the locked road.
// A writer killed inside a section leaves the counter odd; the
// reference-count lock's recovery marks the index stale, which closes the
// section. Every word a reader may load concurrently is written with an
// atomic store, so the races are on atomics alone.
//
// Slots are probed linearly from the key's hash; a removal shifts the
// following slots back, so no slot is ever a tombstone. A key too long for a
// slot, or one that finds the index three quarters full, is left out, and
// the index is then no longer complete: a key it lacks may still be in the
// table. A process killed while it changed the index leaves it marked stale
// (the reference-count lock's recovery), and the next process that changes
// the table builds it anew from the table (the index mirrors no table
// while it is being built, so readers take the locked road meanwhile).
#pragma once

#include <cstddef>
#include <cstdint>

namespace xdoc {

constexpr unsigned kIndexSlots = 2048;  // a power of two
constexpr std::size_t kIndexKey = 240;  // bytes of a key in a slot, its NUL included

constexpr std::size_t kKeyWords = kIndexKey / 8;
static_assert(kIndexKey % 8 == 0, "a slot's key is whole words");

struct IndexSlot {
    std::uint64_t hash;  // 0: a free slot
    const void* entry;
    std::uint64_t key[kKeyWords];  // the key's bytes, NUL and zeros after it
};

// The index as it lies in the segment (zeros: stale and empty).
struct KeyIndexData {
    std::uint32_t sequence;  // odd while a writer changes the index
    std::uint32_t serial;    // the table it mirrors (0: none, built anew before use)
    std::uint32_t used;      // slots in use
    std::uint32_t complete;  // every key of the table is in a slot
    std::uint32_t written;   // a slot was ever filed (else all slots read as free)
    IndexSlot slots[kIndexSlots];
};

// What a read without the lock found: consistent is false when a writer
// was at work (nothing else is then to be trusted).
struct IndexAnswer {
    bool consistent;
    std::uint32_t serial;  // the table the index mirrored
    bool complete;
    const void* entry;  // key's entry; null when the index lacks key
};

// The operations on one index. The changing ones need the lock that guards
// the index; read needs none.
class KeyIndex {
public:
    explicit KeyIndex(KeyIndexData* data) : m_data(data) {}

    // The hash of a key as the index files it (FNV-1a; never 0). The
    // store's load claims name their keys by it too.
    static std::uint64_t hash(const char* key);

    // Whether the index mirrors the table of serial (under the lock).
    bool mirrors(std::uint32_t serial) const { return serial != 0 && m_data->serial == serial; }
    bool complete() const { return m_data->complete != 0; }
    // Empties the index and makes it mirror the (empty) table of serial.
    void reset(std::uint32_t serial);
    // Makes the index mirror the table of serial (once it was built for it).
    void mirror(std::uint32_t serial);
    // Marks the index as mirroring no table: it is built anew before use.
    // Also closes a write section a killed writer left open.
    void invalidate();

    // Whether the index, under the lock, holds every key of the table of
    // serial: it mirrors that table, is complete, and no writer left a
    // section open.
    bool holds(std::uint32_t serial) const;
    // Calls visit with each key filed and its entry (under the lock).
    void each(void (*visit)(const char* key, const void* entry, void* context),
              void* context) const;

    // One answer for key, read without the lock.
    IndexAnswer read(const char* key) const;
    // The entry of key; null when the index does not hold key (under the
    // lock, or a test's index).
    const void* find(const char* key) const { return read(key).entry; }
    // Files key with entry (replacing the key's entry); a key that does not
    // fit leaves the index incomplete.
    void put(const char* key, const void* entry);
    // Removes key when it names entry.
    void remove(const char* key, const void* entry);

private:
    IndexSlot* slot_of(const char* key, std::uint64_t hash) const;
    void begin_write();
    void end_write();

    KeyIndexData* m_data;
};

}  // namespace xdoc
