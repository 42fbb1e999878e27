// XML text of small trees, for the routing paths that rewrite a message's
// header without parsing or serialising its data part.
//
// libxml2's serialiser sets up a save context, an output buffer and its
// escaping for every call, which costs more than writing a message header
// itself. These writers produce the same markup for what a header holds
// (elements with their namespaces and attributes, text, CDATA sections,
// comments, processing instructions, entity references) in UTF-8, escaped
// as the parser needs it. Any other kind of node makes them answer false,
// and the caller falls back to libxml2.
#pragma once

#include <string>

#include <libxml/tree.h>

// Appends the element's start tag ("<name ...>", never "/>").
bool append_start_tag(std::string& out, xmlNodePtr element);

// Appends the element's end tag ("</name>").
void append_end_tag(std::string& out, xmlNodePtr element);

// Appends the node and everything below it.
bool append_node(std::string& out, xmlNodePtr node);
