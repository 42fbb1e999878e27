// Walking the element children of a message node.
//
// The iterator interface moves over nodes of every kind (text and comments
// included); the framework's command dispatch and routing need the element
// children only. These helpers move an iterator to the first child element
// or the next sibling element, and leave it where it was when there is none.
#pragma once

#include <string>

namespace KXL {

class KXLMessageIterator;

// 0, or -1 (position unchanged) when the current node has no child element.
int seekFirstChildElement(const KXLMessageIterator& it);
// 0, or -1 (position unchanged) when no element follows the current node.
int seekNextElement(const KXLMessageIterator& it);
// The text of the child element at path, or "" when it is missing.
std::string childText(const KXLMessageIterator& it, const std::string& path);

}  // namespace KXL
