// Element IDs of readers and writers.
//
// A reader or writer is bound either to a numeric element ID of the agent's
// vocabulary (int) or to a path of element names (std::string, the path
// syntax of the message iterator). Each kind has one empty value, 0 or the
// empty path, which means the current element itself: nothing is sought or
// created. String literals are taken as paths.
//
// Moving into an element and back: a numeric ID and a one-step relative path
// go down one level, so seekParent() returns to the start. A longer or an
// absolute path cannot be walked back that way; readers and writers work on
// a clone of the iterator for those (the clone shares the message's tree),
// so the caller's iterator always ends where it started.
#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "KXLMessage/KXLMessageIterator.h"

namespace KXL {

typedef int KXLReaderFlags;
constexpr KXLReaderFlags KXL_READER_OPTIONAL = 0;
constexpr KXLReaderFlags KXL_READER_MANDATORY = 1;

inline int getEmptyID(int) {
    return 0;
}
inline std::string getEmptyID(const std::string&) {
    return std::string();
}
inline bool isIdEmpty(int id) {
    return id == 0;
}
inline bool isIdEmpty(const std::string& id) {
    return id.empty();
}

namespace detail {

// int stays int; texts (std::string, literals, char pointers) become paths.
template <class ID>
auto normalizeID(const ID& id) {
    if constexpr (std::is_integral_v<ID> || std::is_enum_v<ID>) {
        return static_cast<int>(id);
    } else {
        return std::string(id);
    }
}

template <class ID>
using NormalID = decltype(normalizeID(std::declval<ID>()));

// True when moving to the ID goes down exactly one level from the current
// element, so that one seekParent() comes back.
inline bool isOneStep(int) {
    return true;
}
inline bool isOneStep(const std::string& path) {
    return path.find('/') == std::string::npos;
}

// An owned clone of an iterator, sharing its message's tree.
inline KXLIteratorPtr cloneOf(const KXLMessageIterator& it) {
    return KXLIteratorPtr(it.clone(false));
}

}  // namespace detail
}  // namespace KXL
