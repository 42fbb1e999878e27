// Counting the nodes a text would make, before any tree is built of it.
//
// A request from outside is bounded by what its parse would build: every
// element (wherever it stands), attribute, text run, comment, processing
// instruction, CDATA section and entity reference is a node of libxml2's
// tree of some hundred bytes, and an entity reference stands for what the
// entity expands to (read again wherever the document is walked). So the
// count takes each of them, and each reference with its expansion, and a
// text holding millions of any kind is refused before it is parsed.
//
// Two ways to count, one for each kind of text:
//   - a text without a document type declaration holds no entity of its
//     own (a reference to an undeclared one stops libxml2 at the first):
//     one pass over its markup counts it, comments, CDATA sections and
//     instructions taken whole, tags read to their end outside quotes (an
//     attribute is its '='), a text run between two pieces of markup one
//     node, a reference other than a character's or one of the five
//     predefined ones one node;
//   - a text with one (the xslt operator's DocBook input) is read by
//     libxml2 without a tree, its declarations kept (they are the DTD's
//     nodes, and counted), every other callback counting: a reference is
//     read through its entity at each place it stands, so what it expands
//     to counts there. Nothing outside the text is fetched: no external
//     subset, no external entity, no network, as in the parse itself.
// Both stop as soon as the count passes the bound, so a text far over it
// costs no more than the bound's worth of reading.
//
// On a well-formed text the count is at least the number of nodes libxml2
// builds of it; on a malformed one at least those it builds up to the
// error.
#pragma once

#include <cstddef>
#include <string_view>

struct XmlNodeCount {
    std::size_t nodes = 0;  // past the bound, the count where it stopped
    bool doctype = false;   // the text has a document type declaration
};

XmlNodeCount count_xml_nodes(std::string_view text, std::size_t bound);

// Whether the text's prolog holds a document type declaration (the first
// markup other than the XML declaration, comments and instructions).
bool has_doctype(std::string_view text);
