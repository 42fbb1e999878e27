// KXLIteratorPtr: the owning pointer of a message iterator.
//
// An iterator (KXLMessage::newIterator, KXLMessageIterator::clone) is a
// plain heap object, deleted through its virtual destructor; it must go
// before its message. Messages themselves are owned by auto_destroy
// (KXLAutoDestroy.h), which ends them through their virtual destroy().
#pragma once

#include <memory>

namespace KXL {

class KXLMessageIterator;

typedef std::unique_ptr<KXLMessageIterator> KXLIteratorPtr;

}  // namespace KXL
