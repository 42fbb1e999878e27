// Writers bound to element IDs, and the list writer.
//
// A writer is a small function object derived from KXLWriterBase:
// writer(iterator, value) writes value at the iterator's current element and
// returns 0, or non-zero on failure. Writers leave the iterator where they
// found it.
//
//   KXLWriterIDT    creates a new last child with its ID and writes the value
//                   into it (through putObjectInternal, so a typed record
//                   writer marks the child); the child stays even when the
//                   value's writer fails
//   KXLWriterSimple a scalar as the current element's own value (putValue)
//   KXLWriterListT  every element of a container, each as one new child
//                   written by its item writer (a KXLWriterIDT); stops at the
//                   first failure and returns 1; children written before it
//                   stay
#pragma once

#include <string>
#include <utility>

#include "KXLCore/KXLDebug.h"
#include "KXLMessage/KXLElementID.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLWriterBase.h"

namespace KXL {

template <class Writer>
struct KXLWriterBaseT : KXLWriterBase {};

template <class ID, class Writer, class ItemNSType = int>
class KXLWriterIDT : public KXLWriterBase {
public:
    KXLWriterIDT(const Writer& writer, const ID& id) : m_writer(writer), m_id(id), m_itemType() {}

    template <class T>
    int operator()(KXLMessageIterator& it, const T& value) const {
        KXL_CHECK(!isIdEmpty(m_id), "KXLMessage/KXLMessageIterator", "operator()");
        if (!detail::isOneStep(m_id)) {
            auto walker = detail::cloneOf(it);
            if (!walker) {
                return -1;
            }
            return writeAt(*walker, value);
        }
        return writeAt(it, value);
    }

    const ID& id() const { return m_id; }

private:
    template <class T>
    int writeAt(KXLMessageIterator& it, const T& value) const {
        int created = it.newChild(m_id);
        if (created != 0) {
            return created;
        }
        int result = it.putObject(value, m_writer, 0);
        if (m_itemType != ItemNSType()) {
            it.setItemType(m_itemType);
        }
        it.seekParent();
        return result;
    }

    Writer m_writer;
    ID m_id;
    ItemNSType m_itemType;
};

// A scalar as the current element's value, e.g.
//   KXLWriterSimple<const std::string&, &KXLMessageIterator::putValue>
template <class T, int (KXLMessageIterator::*Putter)(T, int)>
struct KXLWriterSimple : KXLWriterBase {
    template <class V>
    int operator()(KXLMessageIterator& it, const V& value) const {
        return (it.*Putter)(value, 0);
    }
};

using KXLStringWriter = KXLWriterSimple<const std::string&, &KXLMessageIterator::putValue>;
using KXLIntWriter = KXLWriterSimple<int, &KXLMessageIterator::putValue>;
using KXLBase64Writer = KXLWriterSimple<const std::string&, &KXLMessageIterator::putValueBase64>;

// The per-element step of a list writer.
template <class ItemWriter>
class KXLWriterListItemT {
public:
    KXLWriterListItemT(KXLMessageIterator& it, const ItemWriter& writer)
        : m_it(it), m_writer(writer) {}

    template <class T>
    int operator()(const T& item) const {
        return m_writer(m_it, item);
    }

private:
    KXLMessageIterator& m_it;
    const ItemWriter& m_writer;
};

template <class ItemWriter>
class KXLWriterListT : public KXLWriterBaseT<KXLWriterListT<ItemWriter>> {
public:
    explicit KXLWriterListT(const ItemWriter& writer) : m_writer(writer) {}

    template <class Container>
    int operator()(KXLMessageIterator& it, const Container& items) const {
        KXLWriterListItemT<ItemWriter> step(it, m_writer);
        for (const auto& item : items) {
            if (step(item) != 0) {
                return 1;
            }
        }
        return 0;
    }

private:
    ItemWriter m_writer;
};

// --- creators -------------------------------------------------------------------

template <class Writer, class ID>
KXLWriterIDT<detail::NormalID<ID>, Writer> KXLWriterID(const Writer& writer, const ID& id) {
    return KXLWriterIDT<detail::NormalID<ID>, Writer>(writer, detail::normalizeID(id));
}

template <class Writer, class ID>
auto KXLWriterList(const Writer& writer, const ID& itemID) {
    using Item = KXLWriterIDT<detail::NormalID<ID>, Writer>;
    return KXLWriterListT<Item>(KXLWriterID(writer, itemID));
}

}  // namespace KXL
