// The record readers and writers of the message iterator.
//
// putObj/getObj move a framework record (or any value with nested Writer and
// Reader types) to or from a message; putObject/getObject take an explicit
// writer or reader. The element ID is an int element ID or a path; the empty
// ID (0, "") means the current element.
//
//   putObject(value, writer, id)  id empty: writes at the current element.
//                                 Otherwise removes the first child with that
//                                 ID and writes a new last child: the value
//                                 replaces the earlier one.
//   putObjectInternal(value, w)   writes at the current element, marking it
//                                 with the writer's record type (xsi:type)
//                                 when the writer's type ID is above 100 or
//                                 it names a type text.
//   getObject(value, reader, id)  id empty: reads at the current element;
//                                 otherwise at the child, which must exist.
//
// Include this header (not only KXLMessageIterator.h) to use them.
#pragma once

#include <string>

#include "KXLCore/KXLDebug.h"
#include "KXLMessage/KXLElementID.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLReaders.h"
#include "KXLMessage/KXLWriterBase.h"
#include "KXLMessage/KXLWriters.h"

namespace KXL {

namespace detail {

// The type identity of a writer; writers that do not derive from
// KXLWriterBase answer as the base does.
template <class Writer>
struct WriterIdentity {
    static int nsID() {
        if constexpr (requires { Writer::getNSID(); }) {
            return Writer::getNSID();
        } else {
            return KXLWriterBase::getNSID();
        }
    }
    static int typeID() {
        if constexpr (requires { Writer::getTypeID(); }) {
            return Writer::getTypeID();
        } else {
            return KXLWriterBase::getTypeID();
        }
    }
    static const char* strNSID() {
        if constexpr (requires { Writer::getStrNSID(); }) {
            return Writer::getStrNSID();
        } else {
            return KXLWriterBase::getStrNSID();
        }
    }
    static const char* strTypeID() {
        if constexpr (requires { Writer::getStrTypeID(); }) {
            return Writer::getStrTypeID();
        } else {
            return KXLWriterBase::getStrTypeID();
        }
    }
};

// The highest type ID that leaves an element unmarked.
constexpr int kUntypedLimit = 100;

}  // namespace detail

template <class T, class Writer>
int KXLMessageIterator::putObjectInternal(const T& value, const Writer& writer) {
    using Identity = detail::WriterIdentity<Writer>;
    const char* nsText = Identity::strNSID();
    const char* typeText = Identity::strTypeID();
    KXL_CHECK(nsText != nullptr, "KXLMessage/KXLMessageIterator", "putObjectInternal");
    KXL_CHECK(typeText != nullptr, "KXLMessage/KXLMessageIterator", "putObjectInternal");

    bool namespaceSet = false;
    if (Identity::nsID() != 0) {
        setNamespace(Identity::nsID());
        namespaceSet = true;
    } else if (*nsText != '\0') {
        setNamespace(std::string(nsText));
        namespaceSet = true;
    }

    // A type the vocabulary cannot name leaves the element untyped.
    if (Identity::typeID() > detail::kUntypedLimit) {
        setXsiType(Identity::nsID(), Identity::typeID());
    } else if (*typeText != '\0') {
        setXsiType(std::string(nsText), std::string(typeText));
    }

    int result = writer(*this, value);
    if (namespaceSet) {
        setNamespace(0);
    }
    return result;
}

template <class T, class Writer, class ID>
int KXLMessageIterator::putObject(const T& value, const Writer& writer, const ID& rawID) {
    auto id = detail::normalizeID(rawID);
    if (isIdEmpty(id)) {
        return putObjectInternal(value, writer);
    }
    if (detail::isOneStep(id)) {
        if (seek(id) == 0) {
            deleteCurrent();
        }
    } else {
        auto walker = detail::cloneOf(*this);
        if (!walker) {
            return -1;
        }
        if (walker->seek(id) == 0) {
            walker->deleteCurrent();
        }
    }
    return KXLWriterID(writer, id)(*this, value);
}

template <class T, class ID>
int KXLMessageIterator::putObj(const T& value, const ID& id) {
    return putObject(value, typename T::Writer(), id);
}

template <class T, class Reader, class ID>
int KXLMessageIterator::getObject(T& value, const Reader& reader, const ID& rawID) const {
    auto id = detail::normalizeID(rawID);
    if (isIdEmpty(id)) {
        return reader(*this, value);
    }
    return KXLReaderID(reader, id, KXL_READER_MANDATORY)(*this, value);
}

template <class T, class ID>
int KXLMessageIterator::getObj(T& value, const ID& id) const {
    return getObject(value, typename T::Reader(), id);
}

}  // namespace KXL
