// Type identity of message writers.
//
// Before a value is written, the writer's type is asked four static
// questions: the numeric namespace and type IDs and their texts. The base
// answers namespace 0, type 50 and two empty texts, which marks nothing.
// Record writers that mark their element with an xsi:type (the environment,
// token, auth name and event writers) derive from KXLTypedWriterBase with the
// vocabulary's namespace and type IDs; a type ID above 100 marks the element.
#pragma once

namespace KXL {

class KXLMessageIterator;

struct KXLWriterBase {
    static int getNSID() { return 0; }
    static int getTypeID() { return 50; }
    static const char* getStrNSID() { return ""; }
    static const char* getStrTypeID() { return ""; }
};

template <int NamespaceID, int TypeID>
struct KXLTypedWriterBase : KXLWriterBase {
    static int getNSID() { return NamespaceID; }
    static int getTypeID() { return TypeID; }
};

// The namespace of the agent's own record types.
constexpr int kKXLRecordNamespace = 292;

}  // namespace KXL

// Declares the Writer and Reader of a record inside its class: both work at
// the iterator's current element, which is the record's element.
#define KXL_RECORD_IO(Record)                                                     \
    struct Writer : ::KXL::KXLWriterBase {                                        \
        int operator()(::KXL::KXLMessageIterator& it, const Record& value) const; \
    };                                                                            \
    struct Reader {                                                               \
        int operator()(const ::KXL::KXLMessageIterator& it, Record& value) const; \
    }
