// Routing rewrites of lazily parsed messages without parsing their data part.
//
// A message received from a link is held as its text with a partial tree
// that lacks the data part (see KXAXML.h). The agent link rewrites only the
// routing elements next to the data part ("cookie", "src", "dst",
// "kxcpauth"), so it edits the partial tree directly and rebuilds the text
// from it: the partial tree's text with the held data element put back as
// the root's first child. The message is then partial again, and sending it
// copies that text: neither the data part nor the message is parsed or
// serialised as a whole.
//
// Only a message of its own (no shallow copy shares it) qualifies, whose
// data element is a direct child of the root and whose text needs nothing
// of its prolog (no document type, UTF-8). Every other message is left to
// the iterator, which parses it.
#pragma once

#include <libxml/tree.h>

#include "KXAXML/XmlTree.h"

namespace KXL {
class KXLMessage;
}

// The root of the message's partial tree when the message qualifies (see
// above); null otherwise. Changes below the root reach the message's text
// only through rebuild_partial.
xmlNodePtr partial_root(KXL::KXLMessage& message);

// After changes under partial_root: the message's text becomes the changed
// partial tree with the held data element as the root's first child; the
// changed tree itself stays the message's tree (nothing is parsed again),
// and the message is partial again. 0; -1 when the text could not be
// rebuilt, the message is then parsed from its held text (without the
// changes).
int rebuild_partial(KXL::KXLMessage& message);

// The root of the message's tree as it is now, partial or complete; nothing
// is parsed. The routing elements are in it either way (only a data element
// is ever left out of a partial tree). Null without a tree.
xmlNodePtr current_root(KXL::KXLMessage& message);

// The root of the message's complete tree, a held text parsed first. A
// change below it is the message's change (and its sharers'), as one made
// through an iterator is. Null without a tree.
xmlNodePtr complete_root(KXL::KXLMessage& message);
