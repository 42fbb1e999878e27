// A record's own copy of one message element.
//
// Some records keep a piece of a message rather than parsed members: an
// environment's configuration, a session value of any shape. KXLMessageHolder
// owns a small message of the default format whose root element is that
// piece, with an iterator standing on it. Copies are deep, so records that
// hold one stay plain values. An empty holder (no message) reads nothing.
#pragma once

#include <memory>
#include <string>

#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"

namespace KXL {

class KXLMessageHolder {
public:
    KXLMessageHolder() = default;
    KXLMessageHolder(const KXLMessageHolder& other);
    KXLMessageHolder& operator=(const KXLMessageHolder& other);
    ~KXLMessageHolder();

    // A new message holding an empty element of that name; 0 or -1.
    int create(const std::string& name);
    // A new message holding a copy of the iterator's current element (with
    // its attributes and subtree); 0 or -1 (the holder is then empty).
    int copyFrom(const KXLMessageIterator& from);
    // Replaces the held element's child nodes by copies of the child nodes
    // of the iterator's current element; 0 or -1.
    int copyContentFrom(const KXLMessageIterator& from);
    // Appends copies of the held element's child nodes under the iterator's
    // current element; 0 or -1.
    int copyContentTo(KXLMessageIterator& to) const;

    // As a record member: the writer appends copies of the held element's
    // child nodes under the iterator's current element (nothing for an
    // empty holder); the reader takes a copy of the current element and
    // leaves the holder as it was when that fails. 0 or -1.
    struct Writer {
        int operator()(KXLMessageIterator& it, const KXLMessageHolder& value) const;
    };
    struct Reader {
        int operator()(const KXLMessageIterator& it, KXLMessageHolder& value) const;
    };

    bool empty() const { return m_it == nullptr; }
    // The iterator, put back on the held element; null when the holder is
    // empty. Callers may move it: every call puts it back.
    KXLMessageIterator* element() const;

private:
    void clear();
    // A new message with only the holder's root (no held element yet); on
    // failure the holder is empty. 0 or -1.
    int startEmpty();
    int adopt(KXLMessage* message);

    auto_destroy<KXLMessage> m_message;
    KXLIteratorPtr m_it;
};

}  // namespace KXL
