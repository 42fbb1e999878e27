// Stylesheet names that come from outside (see StylesheetNames.h).
#include "transform/StylesheetNames.h"

#include <string_view>

#include "transform/PathGuard.h"

namespace {

bool is_segment_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// Whether every "/"-separated segment of text is non-empty and made of
// segment characters only.
bool safe_segments(std::string_view text) {
    if (text.empty())
        return false;
    // Starting as true makes a leading "/" fail like a doubled one: "a//b" is refused at its
    // second slash, and "a/" only by the final return.
    bool empty = true;
    for (char c : text) {
        if (c == '/') {
            if (empty)
                return false;
            empty = true;
        } else if (!is_segment_char(c)) {
            return false;
        } else {
            empty = false;
        }
    }
    return !empty;
}

}  // namespace

bool is_safe_url_path(const std::string& rest) {
    return safe_segments(rest);
}

bool is_safe_stylesheet_name(const std::string& name) {
    static const std::string_view suffix = ".xsl";
    // A bare ".xsl" is refused because no segment would be left, and the size test also keeps the
    // subtraction in the compare below from wrapping around.
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix.data()) != 0)
        return false;
    return safe_segments(std::string_view(name).substr(0, name.size() - suffix.size()));
}

bool is_under_directory(const std::string& directory, const std::string& name) {
    if (directory.empty())
        return false;
    std::string root;
    if (!canonical_directory(directory, root))
        return false;
    std::string canonical;
    if (check_path(directory + "/" + name, directory, &canonical) != path_verdict::accepted)
        return false;
    // The directory itself does not count as a file under it, so a name that resolves to the root
    // is refused. Both paths are compared in canonical form.
    return canonical != root && lies_under(canonical, root);
}
