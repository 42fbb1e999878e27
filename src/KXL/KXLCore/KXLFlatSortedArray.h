// Sorted array laid out in place, for shared-memory caches.
//
// The object is a small header (the record count, then the capacity) that is
// followed directly in memory by the records, each a Key and its Data. It is
// never constructed on the stack: a cache places it at the start of a block
// big enough for bytesFor(capacity) bytes and calls init(capacity). Lookups
// are binary searches under Compare; inserts keep the order by moving the
// tail. Keys and data must be trivially copyable and free of process-local
// pointers (bounded buffers and self-relative pointers are).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>

#include "KXLCore/KXLDebug.h"

namespace KXL {

struct KXLFlatSortedArrayTraits {
    using size_type = std::uint32_t;
};

template <typename Key, typename Data, typename Compare = std::less<Key>,
          typename Traits = KXLFlatSortedArrayTraits>
class KXLFlatSortedArray {
public:
    using size_type = typename Traits::size_type;

    struct Record {
        Key key{};
        Data data{};
    };

    static std::size_t bytesFor(size_type capacity) {
        return sizeof(KXLFlatSortedArray) + static_cast<std::size_t>(capacity) * sizeof(Record);
    }

    // Makes the array empty with room for `capacity` records.
    void init(size_type capacity) {
        m_count = 0;
        m_capacity = capacity;
    }

    size_type size() const { return m_count; }
    size_type capacity() const { return m_capacity; }
    bool empty() const { return m_count == 0; }

    Record* records() { return reinterpret_cast<Record*>(this + 1); }
    const Record* records() const { return reinterpret_cast<const Record*>(this + 1); }
    Record& at(size_type index) { return records()[index]; }
    const Record& at(size_type index) const { return records()[index]; }

    // Finds key. true: index is its position. false: index is where it would
    // be inserted (count when it is above every key).
    bool findIndex(const Key& key, std::size_t& index) const {
        Compare less;
        const Record* first = records();
        const Record* last = first + m_count;
        const Record* found = std::lower_bound(
            first, last, key, [&less](const Record& r, const Key& k) { return less(r.key, k); });
        index = static_cast<std::size_t>(found - first);
        if (found == last || less(key, found->key)) {
            return false;
        }
        KXL_CHECK(!less(found->key, key), "KXLCore/KXLFlatSortedArray", "findIndex");
        return true;
    }

    Data* find(const Key& key) {
        std::size_t index = 0;
        return findIndex(key, index) ? &records()[index].data : nullptr;
    }
    const Data* find(const Key& key) const {
        std::size_t index = 0;
        return findIndex(key, index) ? &records()[index].data : nullptr;
    }

    // Inserts or replaces. 0 on success, -1 when the array is full.
    int insert(const Key& key, const Data& data) {
        std::size_t index = 0;
        if (findIndex(key, index)) {
            records()[index].data = data;
            return 0;
        }
        if (m_count >= m_capacity) {
            return -1;
        }
        Record* base = records();
        for (std::size_t i = m_count; i > index; --i) {
            base[i] = base[i - 1];
        }
        new (&base[index]) Record();
        base[index].key = key;
        base[index].data = data;
        ++m_count;
        return 0;
    }

    // Removes key; true when it was there.
    bool erase(const Key& key) {
        std::size_t index = 0;
        if (!findIndex(key, index)) {
            return false;
        }
        Record* base = records();
        for (std::size_t i = index; i + 1 < m_count; ++i) {
            base[i] = base[i + 1];
        }
        --m_count;
        return true;
    }

private:
    size_type m_count;
    size_type m_capacity;
};

}  // namespace KXL
