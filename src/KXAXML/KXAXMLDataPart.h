// Where a message's data part stands in its wire text, found without
// parsing: the first "<data>" and its matching "</data>", counted over
// nested data elements. The lazy parse cuts this part out (KXAXML.cpp) and
// the agent link's routing rewrite puts it back (agentlink), so both must
// find the very same bytes.
#pragma once

#include <string_view>

// The data part of text, from its "<data>" to one past its matching
// "</data>". False when the text holds no "<data>", the end is missing, or
// a "data>" that belongs to another element ("<mydata>", "</olddata>")
// stands in the way: the caller then treats the text as a whole.
bool find_data_part(std::string_view text, std::string_view& part);
