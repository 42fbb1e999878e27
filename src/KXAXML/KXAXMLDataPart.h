// Where a message's data part stands in its wire text, found without
// parsing: its data element, from the start tag to the end tag that closes
// it, as XML reads the markup (comments, CDATA sections, instructions and
// attribute values cannot move its end). The lazy parse cuts this part out
// (KXAXML.cpp) and the agent link's routing rewrite puts it back
// (agentlink), so both must find the very same bytes.
#pragma once

#include <string_view>

// Scans of message text without parsing it, shared by the lazy parse, the
// routing rewrite and the web request's item count:

// One past the '>' that ends the tag starting at p (quotes respected); null
// when the text ends first.
const char* xml_tag_end(const char* p, const char* last);

// One past the end of the closing text of the construct at p, when p opens
// a comment, a processing instruction or a CDATA section; p itself when it
// opens none; null when the construct does not end.
const char* xml_skip_special(const char* p, const char* last);

// One past the '>' that ends the document type declaration at p
// ("<!DOCTYPE"), its internal subset included (literals, comments and
// instructions inside it may hold ']' or '>'); null when it does not end.
const char* xml_skip_doctype(const char* p, const char* last);

// The data part of text: the data element where the message format puts
// it, the first child element of the root named "data" (without a
// prefix), from its start tag to one past the end tag that closes it (or
// its empty-element tag). The markup before it is read as XML reads it:
// a "<data>" inside a comment, CDATA section, instruction or the document
// type declaration, one deeper in the tree, or a prefixed one, is no data
// element. False when the text holds none or ends before the element
// does: the caller then treats the text as a whole. When the part is
// found, *otherMarkup (when given) says whether it holds markup other than
// elements, text and references: a comment, CDATA section, declaration or
// processing instruction.
//
// The header before the part is short; the part may be megabytes. Most
// parts hold only elements and text: from a start tag written "<data>", a
// scan of byte pairs finds the "</data>" that closes it. A part that holds
// other markup, or a "data>" that is not a data tag ("<mydata>", a '>' in
// text or in an attribute value), is read in full.
bool find_data_part(std::string_view text, std::string_view& part, bool* otherMarkup = nullptr);
