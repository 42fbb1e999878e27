// Small framework helpers: a non-copyable base, the table-filling pair and a
// deleter that deletes nothing.
#pragma once

#include <map>

namespace KXL {

namespace noncopyable_ {

class noncopyable {
protected:
    noncopyable() = default;
    ~noncopyable() = default;

public:
    noncopyable(const noncopyable&) = delete;
    noncopyable& operator=(const noncopyable&) = delete;
};

}  // namespace noncopyable_

// A key and a value of a map's types that converts itself to the map's value
// type, so a static array of scalar pairs (aggregate-initialised, no
// constructors run before main) fills a map by range insertion:
//   static const scalarPair<std::map<int, const char*>> table[] = {{1, "a"}};
//   std::map<int, const char*> m(std::begin(table), std::end(table));
template <typename Map>
struct scalarPair {
    typename Map::key_type first;
    typename Map::mapped_type second;

    operator typename Map::value_type() const { return typename Map::value_type(first, second); }
};

// For a boost::shared_ptr (or std::shared_ptr) that refers to an object it
// does not own, such as an environment configuration kept by its cache.
struct deleter_fake {
    void operator()(const void*) const {}
};

}  // namespace KXL
