// KXLReaderBoundedString: fills a bounded string from a message.
//
// Text from a message is outside data: a text longer than the string can
// hold is refused with an error record and -1, and the string keeps its
// value (the assignment operators of limited_length_string would stop the
// process instead, which is right only for the program's own texts). An
// element without text gives the specified empty string.
#pragma once

#include <ostream>
#include <string>

#include "KXLCore/KXLContainers.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLCore/vLog.h"

namespace KXL {

struct KXLReaderBoundedString {
    template <std::size_t N, class CharT>
    int operator()(const KXLMessageIterator& it, limited_length_string<N, CharT>& value) const {
        std::string text;
        int result = it.getValue(text, 0);
        if (result != 0) {
            return result;
        }
        if (value.assign(text) != 0) {
            KXCP_ERROR() << "text of " << text.size() << " characters does not fit into " << (N - 1)
                         << " characters." << std::endl;
            return -1;
        }
        return 0;
    }
};

}  // namespace KXL
