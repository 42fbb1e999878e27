// Building blocks of the records' readers and writers.
//
// A record is its own element; each member is a child with the member's
// element ID. RecordWriter appends the children in order and RecordReader
// reads them back; both stop at the first failure (later calls do nothing)
// and give it from result(). Both leave the iterator on the record's
// element.
//
//   RecordWriter w(it);
//   w.text(RecordID::kLoginName, name).integer(RecordID::kFlags, flags);
//   return w.result();
//
// Reading: a missing member leaves its value as it was unless the call says
// it is mandatory (then -1). Lists are an element holding one item child per
// entry; a missing list reads as empty.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "KXLCore/KXLProperty.h"
#include "KXLMessage/KXLMessageIteratorT.h"

namespace KXL {

using KXLBoolReader = KXLReaderSimple<bool, &KXLMessageIterator::getValue>;

class RecordWriter {
public:
    explicit RecordWriter(KXLMessageIterator& it) : m_it(it), m_result(0) {}

    int result() const { return m_result; }

    RecordWriter& text(int id, const std::string& value) {
        return step([&] { return KXLWriterID(KXLStringWriter(), id)(m_it, value); });
    }
    RecordWriter& integer(int id, std::int32_t value) {
        return step([&] { return KXLWriterID(KXLIntWriter(), id)(m_it, static_cast<int>(value)); });
    }
    RecordWriter& flag(int id, bool value) { return integer(id, value ? 1 : 0); }

    // A member record with its own writer (typed writers mark the child).
    template <class R>
    RecordWriter& record(int id, const R& value) {
        return step([&] { return KXLWriterID(typename R::Writer(), id)(m_it, value); });
    }
    template <class T>
    RecordWriter& optionalText(int id, const KXLOptionalProperty<T>& value) {
        return value.isSpecified() ? text(id, value.get()) : *this;
    }
    template <class R>
    RecordWriter& optionalRecord(int id, const KXLOptionalProperty<R>& value) {
        return value.isSpecified() ? record(id, value.get()) : *this;
    }

    // A list element `listID` with one `itemID` child per entry, each written
    // by itemWriter.
    template <class Container, class ItemWriter>
    RecordWriter& list(int listID, int itemID, const Container& items,
                       const ItemWriter& itemWriter) {
        return step([&] {
            int created = m_it.newChild(listID);
            if (created != 0) {
                return created;
            }
            int written = KXLWriterList(itemWriter, itemID)(m_it, items);
            m_it.seekParent();
            return written;
        });
    }
    template <class Container>
    RecordWriter& recordList(int listID, int itemID, const Container& items) {
        return list(listID, itemID, items, typename Container::value_type::Writer());
    }

private:
    template <class F>
    RecordWriter& step(F f) {
        if (m_result == 0) {
            m_result = f();
        }
        return *this;
    }

    KXLMessageIterator& m_it;
    int m_result;
};

class RecordReader {
public:
    explicit RecordReader(const KXLMessageIterator& it) : m_it(it), m_result(0) {}

    int result() const { return m_result; }

    RecordReader& text(int id, std::string& value, bool mandatory = false) {
        return member(id, value, KXLStringReader(), mandatory);
    }
    RecordReader& integer(int id, std::int32_t& value, bool mandatory = false) {
        int number = value;
        member(id, number, KXLIntReader(), mandatory);
        value = number;
        return *this;
    }
    RecordReader& flag(int id, bool& value, bool mandatory = false) {
        return member(id, value, KXLBoolReader(), mandatory);
    }
    template <class R>
    RecordReader& record(int id, R& value, bool mandatory = false) {
        return member(id, value, typename R::Reader(), mandatory);
    }
    // Present: read and marked specified. Missing: marked unspecified.
    RecordReader& optionalText(int id, KXLOptionalProperty<std::string>& value) {
        return optional(id, value, KXLStringReader());
    }
    template <class R>
    RecordReader& optionalRecord(int id, KXLOptionalProperty<R>& value) {
        return optional(id, value, typename R::Reader());
    }

    // Items of a list element into a vector or set (the container is
    // cleared first).
    template <class T, class ItemReader>
    RecordReader& list(int listID, int itemID, std::vector<T>& items, const ItemReader& reader) {
        items.clear();
        return member(listID, items, KXLReaderList(reader, itemID, KXL_READER_OPTIONAL), false);
    }
    template <class T, class C, class ItemReader>
    RecordReader& list(int listID, int itemID, std::set<T, C>& items, const ItemReader& reader) {
        items.clear();
        return member(listID, items,
                      KXLReaderListEx(KXLReaderSetData(reader), itemID, KXL_READER_OPTIONAL),
                      false);
    }
    template <class Container>
    RecordReader& recordList(int listID, int itemID, Container& items) {
        return list(listID, itemID, items, typename Container::value_type::Reader());
    }

private:
    template <class T, class Reader>
    RecordReader& member(int id, T& value, const Reader& reader, bool mandatory) {
        if (m_result == 0) {
            m_result = KXLReaderID(
                reader, id, mandatory ? KXL_READER_MANDATORY : KXL_READER_OPTIONAL)(m_it, value);
        }
        return *this;
    }
    template <class T, class Reader>
    RecordReader& optional(int id, KXLOptionalProperty<T>& value, const Reader& reader) {
        if (m_result != 0) {
            return *this;
        }
        if (m_it.seekPresence(id) != 0) {
            value.specify(false);
            return *this;
        }
        m_result = KXLReaderID(reader, id, KXL_READER_MANDATORY)(m_it, value.get());
        value.specify(m_result == 0);
        return *this;
    }

    const KXLMessageIterator& m_it;
    int m_result;
};

}  // namespace KXL
