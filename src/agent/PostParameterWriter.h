// PostParameterWriter: writes one post parameter of a web request.
//
// A post parameter is a (name, value) pair. It is written at the iterator's
// current element (normally a fresh "parameter" item of a list writer) as a
// child "name" holding the name and a child "value" holding the value as one
// text node. Only messages of the KXAXML format can take it.
//
//   KXL::KXLWriterList(PostParameterWriter(), std::string("parameter"))
//
// Result: 0, or -1 when the iterator is not a KXAXML iterator (nothing is
// written) or when a child could not be written (what was written stays).
#pragma once

#include <string>
#include <utility>

#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLWriterBase.h"

class PostParameterWriter : public KXL::KXLWriterBase {
public:
    int operator()(KXL::KXLMessageIterator& it,
                   const std::pair<std::string, std::string>& parameter) const;
};
