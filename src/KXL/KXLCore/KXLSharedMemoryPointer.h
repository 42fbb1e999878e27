// Self-relative pointer for shared-memory segments.
//
// A shared segment is mapped at a different address in each process, so a
// record inside it cannot hold a plain pointer. pointer_type<T> holds the
// distance in bytes from itself to its target as a 32-bit value; the null
// pointer is stored as 1, a distance no aligned target can have. Copying a
// pointer_type re-computes the distance for the new location, so a copy
// refers to the same target.
#pragma once

#include <cstdint>
#include <cstddef>

#include "KXLCore/KXLDebug.h"

namespace KXL {

class KXLSharedMemoryManager {
public:
    template <typename T>
    class pointer_type {
    public:
        pointer_type() : m_offset(kNull) {}
        explicit pointer_type(T* target) { set(target); }
        pointer_type(const pointer_type& other) { set(other.get()); }
        pointer_type& operator=(const pointer_type& other) {
            set(other.get());
            return *this;
        }

        void set(void* target) {
            if (target == nullptr) {
                m_offset = kNull;
                return;
            }
            std::ptrdiff_t distance =
                reinterpret_cast<const char*>(target) - reinterpret_cast<const char*>(this);
            KXL_CHECK(distance >= INT32_MIN && distance <= INT32_MAX && distance != kNull,
                      "KXLCore/KXLSharedMemoryPointer", "set");
            m_offset = static_cast<std::int32_t>(distance);
        }

        T* get() const {
            if (m_offset == kNull) {
                return nullptr;
            }
            const char* self = reinterpret_cast<const char*>(this);
            return reinterpret_cast<T*>(const_cast<char*>(self + m_offset));
        }

        T* operator->() const { return get(); }
        T& operator*() const { return *get(); }
        bool isNull() const { return m_offset == kNull; }
        explicit operator bool() const { return !isNull(); }

        // The stored distance (1 for null); for code that checks the layout.
        std::int32_t raw() const { return m_offset; }

    private:
        static constexpr std::int32_t kNull = 1;
        std::int32_t m_offset;
    };
};

}  // namespace KXL
