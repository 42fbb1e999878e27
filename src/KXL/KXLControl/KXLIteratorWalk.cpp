// Element walks over message iterators (see KXLIteratorWalk.h). Each
// iterator walks in its own way (KXLMessageIterator::seekFirstChildElement
// and seekNextElement): a format that knows its node kinds skips text and
// comments by kind, the generic form by name.
#include "KXLControl/KXLIteratorWalk.h"

#include "KXLMessage/KXLMessageIterator.h"

namespace KXL {

int seekFirstChildElement(const KXLMessageIterator& it) {
    return it.seekFirstChildElement();
}

int seekNextElement(const KXLMessageIterator& it) {
    return it.seekNextElement();
}

std::string childText(const KXLMessageIterator& it, const std::string& path) {
    std::string text;
    if (it.getValue(text, path) != 0)
        return std::string();
    return text;
}

}  // namespace KXL
