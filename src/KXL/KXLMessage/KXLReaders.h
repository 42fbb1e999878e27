// Readers bound to element IDs, and the list, set and pair adaptors.
//
// A reader is a small function object: reader(iterator, value) fills value
// from the iterator's current element and returns 0, or non-zero on
// failure. Readers leave the iterator where they found it. The adaptors
// here combine them:
//
//   KXLReaderIDT        reads at the child with an ID; a missing child gives
//                       0 when the binding is optional (flags 0, the value is
//                       left untouched) and -1 when it is mandatory
//   KXLReaderSimple     a scalar at the current element through an iterator
//                       getter (getValue, getValueBase64)
//   KXLReaderSetDataT   one item into a std::set (duplicates are absorbed)
//   KXLReaderListDataT  one item appended to a std::vector (removed again
//                       when its read fails)
//   KXLReaderPairItemT  a std::pair, first then second
//   KXLReaderListT      every child with an item tag (an element ID, or an
//                       element name for a std::string tag), in order; stops
//                       at the first failing item and returns its result
//   KXLReaderListAllT   a function called for every child node of any kind
//
// Items read before a failure stay in the target container. Nothing here
// logs or throws: failures travel as results.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KXLCore/KXLDebug.h"
#include "KXLMessage/KXLElementID.h"
#include "KXLMessage/KXLMessageIterator.h"

namespace KXL {

namespace detail {

inline int seekChildTag(const KXLMessageIterator& it, int id) {
    return it.seekChild(id);
}
inline int seekChildTag(const KXLMessageIterator& it, const std::string& name) {
    return it.seekChild(name);
}
inline int seekNextTag(const KXLMessageIterator& it, int id) {
    return it.seekNext(id);
}
inline int seekNextTag(const KXLMessageIterator& it, const std::string& name) {
    return it.seekNext(name);
}

// Moves with first() to a child and calls visit() there and at every child
// next() reaches, until a call fails; ends back on the parent. Without a
// first child: 0 when optional, else -1. Returns the last visit's result.
template <class First, class Next, class Visit>
int walkChildren(const KXLMessageIterator& it, bool optional, First first, Next next, Visit visit) {
    if (first() != 0) {
        return optional ? 0 : -1;
    }
    int result = visit();
    while (result == 0 && next() == 0) {
        result = visit();
    }
    it.seekParent();
    return result;
}

}  // namespace detail

template <class ID, class Reader>
class KXLReaderIDT {
public:
    KXLReaderIDT(const Reader& reader, const ID& id, KXLReaderFlags flags)
        : m_reader(reader), m_id(id), m_optional(flags == KXL_READER_OPTIONAL) {}

    template <class T>
    int operator()(const KXLMessageIterator& it, T& value) const {
        KXL_CHECK(!isIdEmpty(m_id), "KXLMessage/KXLMessageIterator", "operator()");
        if (!detail::isOneStep(m_id)) {
            auto walker = detail::cloneOf(it);
            if (!walker) {
                return -1;
            }
            return readAt(*walker, value);
        }
        return readAt(it, value);
    }

    const ID& id() const { return m_id; }
    bool isOptional() const { return m_optional; }

private:
    template <class T>
    int readAt(const KXLMessageIterator& it, T& value) const {
        if (it.seek(m_id) != 0) {
            return m_optional ? 0 : -1;
        }
        int result = m_reader(it, value);
        it.seekParent();
        return result;
    }

    Reader m_reader;
    ID m_id;
    bool m_optional;
};

// A scalar at the current element, e.g.
//   KXLReaderSimple<std::string, &KXLMessageIterator::getValue>
//   KXLReaderSimple<std::string, &KXLMessageIterator::getValueBase64>
template <class T, int (KXLMessageIterator::*Getter)(T&, int) const>
struct KXLReaderSimple {
    int operator()(const KXLMessageIterator& it, T& value) const { return (it.*Getter)(value, 0); }
};

using KXLStringReader = KXLReaderSimple<std::string, &KXLMessageIterator::getValue>;
using KXLIntReader = KXLReaderSimple<int, &KXLMessageIterator::getValue>;
using KXLBase64Reader = KXLReaderSimple<std::string, &KXLMessageIterator::getValueBase64>;

template <class Reader>
class KXLReaderSetDataT {
public:
    explicit KXLReaderSetDataT(const Reader& reader = Reader()) : m_reader(reader) {}

    template <class T, class Compare, class Alloc>
    int operator()(const KXLMessageIterator& it, std::set<T, Compare, Alloc>& target) const {
        T item{};
        if (m_reader(it, item) != 0) {
            return -1;
        }
        target.insert(std::move(item));
        return 0;
    }

private:
    Reader m_reader;
};

template <class Reader>
class KXLReaderListDataT {
public:
    explicit KXLReaderListDataT(const Reader& reader = Reader()) : m_reader(reader) {}

    template <class T, class Alloc>
    int operator()(const KXLMessageIterator& it, std::vector<T, Alloc>& target) const {
        target.emplace_back();
        if (m_reader(it, target.back()) != 0) {
            target.pop_back();
            return -1;
        }
        return 0;
    }

private:
    Reader m_reader;
};

template <class FirstReader, class SecondReader>
class KXLReaderPairItemT {
public:
    KXLReaderPairItemT(const FirstReader& first, const SecondReader& second)
        : m_first(first), m_second(second) {}

    template <class A, class B>
    int operator()(const KXLMessageIterator& it, std::pair<A, B>& target) const {
        if (m_first(it, target.first) != 0) {
            return -1;
        }
        return m_second(it, target.second) != 0 ? -1 : 0;
    }

private:
    FirstReader m_first;
    SecondReader m_second;
};

template <class ID, class Data>
class KXLReaderListT {
public:
    KXLReaderListT(const ID& tag, KXLReaderFlags flags)
        : m_data(), m_tag(tag), m_optional(flags == KXL_READER_OPTIONAL) {}
    KXLReaderListT(const Data& data, const ID& tag, KXLReaderFlags flags)
        : m_data(data), m_tag(tag), m_optional(flags == KXL_READER_OPTIONAL) {}

    template <class Container>
    int operator()(const KXLMessageIterator& it, Container& target) const {
        return detail::walkChildren(
            it, m_optional, [&] { return detail::seekChildTag(it, m_tag); },
            [&] { return detail::seekNextTag(it, m_tag); }, [&] { return m_data(it, target); });
    }

private:
    Data m_data;
    ID m_tag;
    bool m_optional;
};

// Calls fn(iterator, target) at every child node (text nodes included) until
// one call returns non-zero; returns the last result.
template <class F>
class KXLReaderListAllT {
public:
    KXLReaderListAllT(const F& fn, KXLReaderFlags flags)
        : m_fn(fn), m_optional(flags == KXL_READER_OPTIONAL) {}

    template <class Target>
    int operator()(const KXLMessageIterator& it, Target& target) const {
        return detail::walkChildren(
            it, m_optional, [&] { return it.seekChild(); }, [&] { return it.seekNext(); },
            [&] { return m_fn(it, target); });
    }

private:
    F m_fn;
    bool m_optional;
};

// --- creators -------------------------------------------------------------------

template <class Reader, class ID>
KXLReaderIDT<detail::NormalID<ID>, Reader> KXLReaderID(const Reader& reader, const ID& id,
                                                       KXLReaderFlags flags) {
    return KXLReaderIDT<detail::NormalID<ID>, Reader>(reader, detail::normalizeID(id), flags);
}

template <class FirstReader, class SecondReader>
KXLReaderPairItemT<FirstReader, SecondReader> KXLReaderPairItem(const FirstReader& first,
                                                                const SecondReader& second) {
    return KXLReaderPairItemT<FirstReader, SecondReader>(first, second);
}

template <class Reader>
KXLReaderListDataT<Reader> KXLReaderListData(const Reader& reader) {
    return KXLReaderListDataT<Reader>(reader);
}

template <class Reader>
KXLReaderSetDataT<Reader> KXLReaderSetData(const Reader& reader) {
    return KXLReaderSetDataT<Reader>(reader);
}

template <class Data, class ID>
KXLReaderListT<detail::NormalID<ID>, Data> KXLReaderListEx(const Data& data, const ID& tag,
                                                           KXLReaderFlags flags) {
    return KXLReaderListT<detail::NormalID<ID>, Data>(data, detail::normalizeID(tag), flags);
}

template <class Reader, class ID>
auto KXLReaderList(const Reader& reader, const ID& tag, KXLReaderFlags flags) {
    return KXLReaderListEx(KXLReaderListData(reader), tag, flags);
}

template <class F>
KXLReaderListAllT<F> makeReaderListAll(const F& fn, KXLReaderFlags flags) {
    return KXLReaderListAllT<F>(fn, flags);
}

}  // namespace KXL
