// Counting the items of a web request packet, before it is built into
// anything.
//
// An item is a name/value pair of a section ("env", "get", "post",
// "cookies", the front end's "paths"). A form post of a few megabytes can
// hold hundreds of thousands of empty items, and every one of them becomes
// several nodes of the message tree, of the request document and of every
// stylesheet's input: the request is refused before that when it holds more
// items than the configured bound (RequestBounds::requestItems) in one
// section or in all.
//
// A name or a value is text: the front end escapes what it passes on. An
// element inside one (markup sent straight to the daemon's socket, millions
// of "<e/>" in one value) counts as one more item of its section, so the
// bound holds whatever the packet's elements are made into.
//
// Two counts, which agree on every packet: count_items_in_text scans a
// data part that is still unparsed (one pass, no tree), so a packet over the
// bound is never parsed; count_items_in_tree counts a parsed packet's
// http_request element. Both feed the same reading (ItemTally in the .cpp)
// with the packet's start and end tags in document order. The text scan
// reads the markup as XML does, comments, CDATA sections and instructions
// skipped whole (an end tag inside a comment would otherwise end a value
// early, and the elements after it would count for nothing): on a
// well-formed text it counts what the tree holds, and on a malformed one
// at least what libxml2 builds before it stops.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct _xmlNode;

struct RequestItemCount {
    std::size_t total = 0;    // items in all sections
    std::size_t largest = 0;  // items of the largest section
    std::string section;      // the largest section's name

    // True when a section, or all of them together, hold more than bound.
    bool exceeds(std::size_t bound) const { return total > bound || largest > bound; }
};

RequestItemCount count_items_in_text(std::string_view text);
RequestItemCount count_items_in_tree(const _xmlNode* httpRequest);
