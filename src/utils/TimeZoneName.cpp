// The time zone check (see TimeZoneName.h).
#include "utils/TimeZoneName.h"

#include <sys/stat.h>

namespace {

// Checks a zone name by its text first and touches the file system last, so a path is built only
// from a name that passed is_zone_path. The fixed offset form is tried before that and needs no
// file.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_zone_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' ||
           c == '+' || c == '-';
}

// "GMT+hh:mm" or "GMT-hh:mm": the POSIX form TZ reads without a file.
bool is_fixed_offset(const std::string& zone) {
    if (zone.size() != 9 || zone.compare(0, 3, "GMT") != 0 || (zone[3] != '+' && zone[3] != '-'))
        return false;
    if (!is_digit(zone[4]) || !is_digit(zone[5]) || zone[6] != ':' || !is_digit(zone[7]) ||
        !is_digit(zone[8]))
        return false;
    const int hours = (zone[4] - '0') * 10 + (zone[5] - '0');
    const int minutes = (zone[7] - '0') * 10 + (zone[8] - '0');
    return hours <= 24 && minutes <= 59;
}

// Segments of zone characters joined by single "/".
bool is_zone_path(const std::string& zone) {
    if (zone.empty() || zone.front() == '/' || zone.back() == '/')
        return false;
    // Starting as '/' makes the first character follow the same rule as one after a separator.
    // "Europe//Paris" fails at its second '/', and ".." fails because '.' is no zone character.
    char previous = '/';
    for (char c : zone) {
        if (c == '/' ? previous == '/' : !is_zone_char(c))
            return false;
        previous = c;
    }
    return true;
}

}  // namespace

bool is_valid_timezone_name(const std::string& zone, const std::string& zoneinfo) {
    if (is_fixed_offset(zone))
        return true;
    if (!is_zone_path(zone))
        return false;
    struct stat st;
    const std::string path = zoneinfo + "/" + zone;
    // A directory such as "America" passes the text check but is no zone, hence the test for a
    // regular file.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
