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

}  // namespace

std::uint64_t KeyIndex::hash(const char* key) {
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(key); *c != 0; ++c)
        hash = (hash ^ *c) * 1099511628211ULL;
    return hash != 0 ? hash : 1;
}

void KeyIndex::reset(std::uint32_t serial) {
    // The segment's pages hold memory once touched: an index never written
    // is left unread.
    if (m_data->written != 0) {
        for (IndexSlot& slot : m_data->slots) {
            if (slot.hash != 0)
                slot.hash = 0;
        }
    }
    m_data->used = 0;
    m_data->complete = 1;
    m_data->serial = serial;
}

IndexSlot* KeyIndex::slot_of(const char* key, std::uint64_t hash) const {
    std::uint32_t at = home(hash);
    for (std::uint32_t probe = 0; probe < kIndexSlots; ++probe, at = (at + 1) & kMask) {
        IndexSlot& slot = m_data->slots[at];
        if (slot.hash == 0)
            return &slot;  // the key is not filed: its place
        if (slot.hash == hash && std::strncmp(slot.key, key, kIndexKey) == 0)
            return &slot;
    }
    return nullptr;  // never reached below kMostUsed
}

const void* KeyIndex::find(const char* key) const {
    if (std::strlen(key) >= kIndexKey)
        return nullptr;
    const IndexSlot* slot = slot_of(key, hash(key));
    return slot != nullptr && slot->hash != 0 ? slot->entry : nullptr;
}

void KeyIndex::put(const char* key, const void* entry) {
    assert(entry != nullptr);
    const std::size_t length = std::strlen(key);
    const std::uint64_t h = hash(key);
    IndexSlot* slot = length < kIndexKey ? slot_of(key, h) : nullptr;
    if (slot != nullptr && slot->hash != 0) {
        slot->entry = entry;
        return;
    }
    if (slot == nullptr || m_data->used >= kMostUsed) {
        m_data->complete = 0;
        return;
    }
    m_data->written = 1;
    std::memcpy(slot->key, key, length + 1);
    slot->entry = entry;
    slot->hash = h;
    ++m_data->used;
}

void KeyIndex::remove(const char* key, const void* entry) {
    if (std::strlen(key) >= kIndexKey)
        return;
    IndexSlot* slot = slot_of(key, hash(key));
    if (slot == nullptr || slot->hash == 0 || slot->entry != entry)
        return;
    // Backward shift: each later slot of the run that may stand in the
    // freed one moves there, so every key stays reachable from its home.
    std::uint32_t hole = static_cast<std::uint32_t>(slot - m_data->slots);
    for (std::uint32_t next = (hole + 1) & kMask; m_data->slots[next].hash != 0;
         next = (next + 1) & kMask) {
        if (between(hole, home(m_data->slots[next].hash), next))
            continue;
        m_data->slots[hole] = m_data->slots[next];
        hole = next;
    }
    m_data->slots[hole].hash = 0;
    --m_data->used;
}

}  // namespace xdoc
