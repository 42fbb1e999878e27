// A record's own copy of one message element (see KXLMessageHolder.h).
#include "KXLCore/KXLMessageHolder.h"

namespace KXL {

namespace {

constexpr const char* kHolderRoot = "holder";

// Deletes every child node of the iterator's current element.
void delete_children(KXLMessageIterator& it) {
    // Relies on deleteCurrent() putting the iterator back on the parent, so that the next round
    // finds the next remaining child. A failed delete must end the loop, or it would try the same
    // node forever.
    while (it.seekChild() == 0) {
        if (it.deleteCurrent() != 0) {
            return;
        }
    }
}

// Copies every child node of from's current element under to's current
// element; from ends where it started.
int copy_children(const KXLMessageIterator& from, KXLMessageIterator& to) {
    // An element without children counts as copied, and the iterator has not moved, so no
    // seekParent() is due.
    if (from.seekChild() != 0) {
        return 0;
    }
    int result = 0;
    do {
        result = to.copyToChild(&from);
    } while (result == 0 && from.seekNext() == 0);
    // Also runs after a failed copy, so the caller's iterator is back on its element either way.
    from.seekParent();
    return result;
}

}  // namespace

KXLMessageHolder::KXLMessageHolder(const KXLMessageHolder& other) {
    *this = other;
}

KXLMessageHolder& KXLMessageHolder::operator=(const KXLMessageHolder& other) {
    // Without this test, clear() would destroy the source of a self-assignment.
    if (this == &other) {
        return *this;
    }
    clear();
    if (!other.empty() && adopt(other.m_message->copy(true)) != 0) {
        clear();
    }
    return *this;
}

KXLMessageHolder::~KXLMessageHolder() {
    clear();
}

void KXLMessageHolder::clear() {
    // The iterator works on the message, so it is released before it.
    m_it.reset();
    m_message.reset();
}

int KXLMessageHolder::adopt(KXLMessage* message) {
    if (message == nullptr) {
        return -1;
    }
    // Ownership is taken before the iterator is requested, so the message is freed even when no
    // iterator can be had.
    m_message.reset(message);
    m_it.reset(message->newIterator());
    if (!m_it) {
        clear();
        return -1;
    }
    return 0;
}

KXLMessageIterator* KXLMessageHolder::element() const {
    if (!m_it) {
        return nullptr;
    }
    // The held element is the first child of the "holder" root. Right after startEmpty() there is
    // none yet, and the result is null.
    m_it->seekRoot();
    if (m_it->seekChild() != 0) {
        return nullptr;
    }
    return m_it.get();
}

int KXLMessageHolder::startEmpty() {
    clear();
    KXLMsgFactorySP factory = KXLMessage::getFactory();
    if (!factory) {
        return -1;
    }
    auto_destroy<KXLMessage> message(factory->createNew());
    if (!message || message->create(kHolderRoot) != 0) {
        return -1;
    }
    return adopt(message.release());
}

int KXLMessageHolder::create(const std::string& name) {
    if (name.empty()) {
        clear();
        return -1;
    }
    if (startEmpty() != 0) {
        return -1;
    }
    if (m_it->newChild(name) != 0) {
        clear();
        return -1;
    }
    return 0;
}

// The argument must not be this holder's own iterator, since startEmpty() destroys that before the
// copy is made.
int KXLMessageHolder::copyFrom(const KXLMessageIterator& from) {
    if (startEmpty() != 0) {
        return -1;
    }
    if (m_it->copyToChild(&from) != 0 || element() == nullptr) {
        clear();
        return -1;
    }
    return 0;
}

int KXLMessageHolder::copyContentFrom(const KXLMessageIterator& from) {
    KXLMessageIterator* it = element();
    if (it == nullptr) {
        return -1;
    }
    // The held element itself stays, with its name; only what is below it is exchanged.
    delete_children(*it);
    return copy_children(from, *it);
}

int KXLMessageHolder::copyContentTo(KXLMessageIterator& to) const {
    KXLMessageIterator* it = element();
    if (it == nullptr) {
        return -1;
    }
    return copy_children(*it, to);
}

int KXLMessageHolder::Writer::operator()(KXLMessageIterator& it,
                                         const KXLMessageHolder& value) const {
    // copyContentTo() reports an empty holder as an error, but as a record member it is valid and
    // writes nothing.
    if (value.empty()) {
        return 0;
    }
    return value.copyContentTo(it);
}

int KXLMessageHolder::Reader::operator()(const KXLMessageIterator& it,
                                         KXLMessageHolder& value) const {
    // copyFrom() empties its holder before copying, so a local one takes the risk and the caller's
    // value survives a failure.
    KXLMessageHolder copy;
    if (copy.copyFrom(it) != 0) {
        return -1;
    }
    value = copy;
    return 0;
}

}  // namespace KXL
