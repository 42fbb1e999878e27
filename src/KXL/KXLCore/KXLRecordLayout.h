// A record's message layout listed once, for its writer and its reader.
//
// A framework record's Writer and Reader name the same members in the same
// order (see KXLMessage/KXLRecordIO.h). Where the two lists are the same but
// for the object (no member mandatory on reading, none converted on the
// way), KXL_RECORD_LAYOUT makes both from one list written against the
// record `v`:
//
//   KXL_RECORD_LAYOUT(KXLOS, .optionalText(elem::type, v.type)
//                                .optionalText(kKernel, v.kernel))
//
// The reader fills a fresh record and hands it over only when the whole read
// succeeded. KXL_RECORD_READ makes the reader alone, for a record whose
// writer leaves some members out. Both are used inside namespace KXL, in the
// file that defines the record's members.
#pragma once

#include "KXLMessage/KXLRecordIO.h"

#define KXL_RECORD_READ(Record, members)                                                \
    int Record::Reader::operator()(const KXLMessageIterator& it, Record& value) const { \
        Record v;                                                                       \
        RecordReader r(it);                                                             \
        r members;                                                                      \
        if (r.result() != 0) {                                                          \
            return r.result();                                                          \
        }                                                                               \
        value = v;                                                                      \
        return 0;                                                                       \
    }

#define KXL_RECORD_LAYOUT(Record, members)                                          \
    int Record::Writer::operator()(KXLMessageIterator& it, const Record& v) const { \
        return RecordWriter(it) members.result();                                   \
    }                                                                               \
    KXL_RECORD_READ(Record, members)
