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
// processes that change the table, in the same critical sections, and is
// read and written only under the reference-count lock, which a lookup
// takes anyway to record its reference. So an entry a lookup finds in the
// index is published at that moment, and, as an entry is unpublished in the
// same reference-count section in which its last reference goes, it is
// alive while the lookup records its reference.
//
// Slots are probed linearly from the key's hash; a removal shifts the
// following slots back, so no slot is ever a tombstone. A key too long for a
// slot, or one that finds the index three quarters full, is left out, and
// the index is then no longer complete: a key it lacks may still be in the
// table. A process killed while it changed the index leaves it marked stale
// (the reference-count lock's recovery), and the next process that changes
// the table builds it anew from the table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xdoc {

constexpr unsigned kIndexSlots = 2048;  // a power of two
constexpr std::size_t kIndexKey = 240;  // bytes of a key in a slot, its NUL included

struct IndexSlot {
    std::uint64_t hash;  // 0: a free slot
    const void* entry;
    char key[kIndexKey];
};

// The index as it lies in the segment (zeros: stale and empty).
struct KeyIndexData {
    std::uint32_t serial;    // the table it mirrors (0: none, built anew before use)
    std::uint32_t used;      // slots in use
    std::uint32_t complete;  // every key of the table is in a slot
    std::uint32_t written;   // a slot was ever filed (else all slots read as free)
    IndexSlot slots[kIndexSlots];
};

// The operations on one index; the caller holds the lock that guards it.
class KeyIndex {
public:
    explicit KeyIndex(KeyIndexData* data) : m_data(data) {}

    // The hash of a key as the index files it (never 0).
    static std::uint64_t hash(const char* key);

    // Whether the index mirrors the table of serial.
    bool mirrors(std::uint32_t serial) const { return serial != 0 && m_data->serial == serial; }
    bool complete() const { return m_data->complete != 0; }
    // Empties the index and makes it mirror the (empty) table of serial.
    void reset(std::uint32_t serial);
    // Marks the index as mirroring no table: it is built anew before use.
    void invalidate() { m_data->serial = 0; }

    // The entry of key; null when the index does not hold key.
    const void* find(const char* key) const;
    // Files key with entry (replacing the key's entry); a key that does not
    // fit leaves the index incomplete.
    void put(const char* key, const void* entry);
    // Removes key when it names entry.
    void remove(const char* key, const void* entry);

private:
    IndexSlot* slot_of(const char* key, std::uint64_t hash) const;

    KeyIndexData* m_data;
};

}  // namespace xdoc
