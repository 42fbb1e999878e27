// The where clause's field references (see WhereReferences.h).
#include "xslext/WhereReferences.h"

namespace {

// The end of the quoted literal that opens at clause[open] (one past its
// closing quote, or the clause's end when it never closes). A doubled
// quote inside is one quote of the value.
size_t literal_end(const std::string& clause, size_t open) {
    for (size_t i = open + 1; i < clause.size(); ++i) {
        if (clause[i] != '\'')
            continue;
        if (i + 1 < clause.size() && clause[i + 1] == '\'') {
            ++i;
            continue;
        }
        return i + 1;
    }
    return clause.size();
}

}  // namespace

std::optional<std::string> rewrite_where_references(const std::string& clause) {
    std::string out;
    size_t open = std::string::npos;  // the open brace of the reference being read
    for (size_t i = 0; i < clause.size(); ++i) {
        const char c = clause[i];
        if (open == std::string::npos && c == '\'') {
            const size_t end = literal_end(clause, i);
            out.append(clause, i, end - i);
            i = end - 1;
        } else if (c == '{') {
            if (open != std::string::npos)
                return std::nullopt;
            open = i;
        } else if (c == '}') {
            if (open == std::string::npos || i == open + 1)
                return std::nullopt;
            std::string inner = clause.substr(open + 1, i - open - 1);
            for (char& ch : inner)
                if (ch == '/')
                    ch = '.';
            out += "pager." + inner;
            open = std::string::npos;
        } else if (open == std::string::npos) {
            out += c;
        }
    }
    if (open != std::string::npos)
        return std::nullopt;
    return out;
}
