// The key index of the shared document store (see XDocIndex.h).
#include "transform/XDocIndex.h"

#include <cassert>
#include <cstring>

namespace xdoc {

namespace {

constexpr std::uint32_t kMask = kIndexSlots - 1;
constexpr std::uint32_t kMostUsed = kIndexSlots / 4 * 3;

static_assert((kIndexSlots & kMask) == 0, "the slot count must be a power of two");

std::uint32_t home(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash) & kMask;
}

// Whether slot at lies cyclically in (from, to].
bool between(std::uint32_t from, std::uint32_t at, std::uint32_t to) {
    return from <= to ? from < at && at <= to : from < at || at <= to;
}

template <class T>
T load(const T& word) {
    return __atomic_load_n(&word, __ATOMIC_RELAXED);
}

template <class T>
void store(T& word, T value) {
    __atomic_store_n(&word, value, __ATOMIC_RELAXED);
}

// A key as a slot holds it: its bytes, its NUL and zeros to the end of the
// word; the number of words that hold it.
struct PackedKey {
    std::uint64_t words[kKeyWords];
    std::size_t count;
};

PackedKey pack(const char* key, std::size_t length) {
    assert(length < kIndexKey);
    PackedKey packed{};
    std::memcpy(packed.words, key, length + 1);
    packed.count = (length + 8) / 8;
    return packed;
}

bool holds(const IndexSlot& slot, const PackedKey& key) {
    for (std::size_t i = 0; i < key.count; ++i) {
        if (load(slot.key[i]) != key.words[i])
            return false;
    }
    return true;
}

void copy_slot(IndexSlot& to, const IndexSlot& from) {
    store(to.entry, from.entry);
    for (std::size_t i = 0; i < kKeyWords; ++i) store(to.key[i], from.key[i]);
    store(to.hash, from.hash);
}

// The slot that holds key, or the free slot where it would go; null when
// neither is found (never below kMostUsed slots in use; a torn read without
// the lock may get there).
const IndexSlot* find_slot(const KeyIndexData* data, const PackedKey& key, std::uint64_t hash) {
    std::uint32_t at = home(hash);
    for (std::uint32_t probe = 0; probe < kIndexSlots; ++probe, at = (at + 1) & kMask) {
        const IndexSlot& slot = data->slots[at];
        const std::uint64_t filed = load(slot.hash);
        if (filed == 0)
            return &slot;
        if (filed == hash && holds(slot, key))
            return &slot;
    }
    return nullptr;
}

}  // namespace

std::uint64_t KeyIndex::hash(const char* key) {
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(key); *c != 0; ++c)
        hash = (hash ^ *c) * 1099511628211ULL;
    return hash != 0 ? hash : 1;
}

// The writer holds the lock: nobody else stores the counter. An odd value
// found here is a killed writer's open section, which this one takes over.
// The release fence keeps the slot stores that follow from being seen
// before the odd value.
void KeyIndex::begin_write() {
    const std::uint32_t sequence = load(m_data->sequence);
    if ((sequence & 1) == 0)
        store(m_data->sequence, sequence + 1);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

// The even value is stored with release: a reader that reads it (or a
// later value) sees every store of the section.
void KeyIndex::end_write() {
    const std::uint32_t sequence = load(m_data->sequence);
    assert((sequence & 1) != 0);
    __atomic_store_n(&m_data->sequence, sequence + 1, __ATOMIC_RELEASE);
}

void KeyIndex::reset(std::uint32_t serial) {
    begin_write();
    // The segment's pages hold memory once touched: an index never written
    // is left unread.
    if (m_data->written != 0) {
        for (IndexSlot& slot : m_data->slots) {
            if (slot.hash != 0)
                store(slot.hash, std::uint64_t{0});
        }
    }
    m_data->used = 0;
    store(m_data->complete, 1u);
    store(m_data->serial, serial);
    end_write();
}

void KeyIndex::mirror(std::uint32_t serial) {
    begin_write();
    store(m_data->serial, serial);
    end_write();
}

void KeyIndex::invalidate() {
    begin_write();
    store(m_data->serial, 0u);
    end_write();
}

bool KeyIndex::holds(std::uint32_t serial) const {
    return (load(m_data->sequence) & 1) == 0 && mirrors(serial) && complete();
}

void KeyIndex::each(void (*visit)(const char* key, const void* entry, void* context),
                    void* context) const {
    if (m_data->written == 0)
        return;
    for (const IndexSlot& slot : m_data->slots) {
        if (slot.hash != 0)
            visit(reinterpret_cast<const char*>(slot.key), slot.entry, context);
    }
}

IndexSlot* KeyIndex::slot_of(const char* key, std::uint64_t hash) const {
    const PackedKey packed = pack(key, std::strlen(key));
    return const_cast<IndexSlot*>(find_slot(m_data, packed, hash));
}

// Without the lock (see the header): the counter before (acquire, so the
// slots read are those of its section or later), the slots, an acquire
// fence, the counter again. An unchanged even value vouches for all loads
// between.
IndexAnswer KeyIndex::read(const char* key) const {
    IndexAnswer answer{false, 0, false, nullptr};
    const std::size_t length = std::strlen(key);
    const std::uint32_t before = __atomic_load_n(&m_data->sequence, __ATOMIC_ACQUIRE);
    if ((before & 1) != 0)
        return answer;
    answer.serial = load(m_data->serial);
    answer.complete = load(m_data->complete) != 0;
    if (length < kIndexKey) {
        const std::uint64_t h = hash(key);
        const IndexSlot* slot = find_slot(m_data, pack(key, length), h);
        if (slot != nullptr && load(slot->hash) == h)
            answer.entry = load(slot->entry);
    }
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    answer.consistent = load(m_data->sequence) == before;
    return answer;
}

void KeyIndex::put(const char* key, const void* entry) {
    assert(entry != nullptr);
    const std::size_t length = std::strlen(key);
    const std::uint64_t h = hash(key);
    IndexSlot* slot = length < kIndexKey ? slot_of(key, h) : nullptr;
    begin_write();
    if (slot != nullptr && slot->hash != 0) {
        store(slot->entry, entry);
    } else if (slot == nullptr || m_data->used >= kMostUsed) {
        store(m_data->complete, 0u);
    } else {
        m_data->written = 1;
        const PackedKey packed = pack(key, length);
        for (std::size_t i = 0; i < kKeyWords; ++i) store(slot->key[i], packed.words[i]);
        store(slot->entry, entry);
        store(slot->hash, h);
        ++m_data->used;
    }
    end_write();
}

void KeyIndex::remove(const char* key, const void* entry) {
    if (std::strlen(key) >= kIndexKey)
        return;
    IndexSlot* slot = slot_of(key, hash(key));
    if (slot == nullptr || slot->hash == 0 || slot->entry != entry)
        return;
    begin_write();
    // Backward shift: each later slot of the run that may stand in the
    // freed one moves there, so every key stays reachable from its home.
    std::uint32_t hole = static_cast<std::uint32_t>(slot - m_data->slots);
    for (std::uint32_t next = (hole + 1) & kMask; m_data->slots[next].hash != 0;
         next = (next + 1) & kMask) {
        if (between(hole, home(m_data->slots[next].hash), next))
            continue;
        copy_slot(m_data->slots[hole], m_data->slots[next]);
        hole = next;
    }
    store(m_data->slots[hole].hash, std::uint64_t{0});
    --m_data->used;
    end_write();
}

}  // namespace xdoc
