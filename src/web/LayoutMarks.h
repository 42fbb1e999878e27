// The elements of a screen's result that the layout pass filters: those
// carrying a filtering attribute (cond, platform, hn-platform, cred,
// security-op-id, check-op-obj, or sve="deny"), in document order.
//
// A direct walk over the tree: the page used to find them with one XPath
// expression, compiled and evaluated anew for every page, which cost more
// than the rest of the pass.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>

// Whether the element carries a filtering attribute (names without a
// namespace, as the layout markup writes them).
bool has_layout_mark(const xmlNode* element);

// A new node set (the caller frees it with xmlXPathFreeNodeSet) of the
// marked elements of the document; null when memory runs out.
xmlNodeSet* find_layout_marks(xmlDoc* document);
