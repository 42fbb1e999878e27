// Parsing a message text whose large Base64 values are cut out first.
//
// libxml2 checks and copies character data a byte at a time, about 24
// instructions a byte: a page's 2.7 MB input in Base64 costs the worker
// some 15 ms to parse, several times what copying it costs. Before the
// parse, every run of at least kRunCutMin bytes that fills the whole space
// between a '>' and the next '<' and holds only the Base64 alphabet, '='
// and blanks other than CR is replaced by a processing instruction; after
// it, each instruction is replaced by a text node holding its run. For
// such a run the parser's own text node is exactly the run (no reference,
// no line-end to normalise, nothing to check), so the tree is the same.
//
// The instructions carry a name secret to the process and their number.
// Unless every one is found, in order, as the child of an element (a run
// inside a comment, a CDATA section or an attribute value is not text),
// the text is parsed whole instead, as it would have been.
#pragma once

#include <cstddef>

#include <libxml/tree.h>

namespace KXAXMLRunCut {

constexpr std::size_t kRunCutMin = 16 * 1024;

// Reads a NUL-terminated text of the given length; null on failure.
typedef xmlDocPtr (*Parser)(const char* text, std::size_t length);

// The document of text (length bytes, NUL-terminated), read by reader.
xmlDocPtr parse(const char* text, std::size_t length, Parser reader);

}  // namespace KXAXMLRunCut
