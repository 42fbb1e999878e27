// Where a message's data part stands in its wire text, found without
// parsing: the first "<data>" and its matching "</data>", counted over
// nested data elements. The lazy parse cuts this part out (KXAXML.cpp) and
// the agent link's routing rewrite puts it back (agentlink), so both must
// find the very same bytes.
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

// The data part of text, from its "<data>" to one past its matching
// "</data>". False when the text holds no "<data>", the end is missing, or
// a "data>" that belongs to another element ("<mydata>", "</olddata>")
// stands in the way: the caller then treats the text as a whole. When the
// part is found, *otherMarkup (when given) says whether it holds markup
// other than elements, text and references: a "<!" (comment, CDATA
// section, declaration) or a "<?" (processing instruction).
bool find_data_part(std::string_view text, std::string_view& part, bool* otherMarkup = nullptr);
