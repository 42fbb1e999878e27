// The agent's time text (see KXLTime.h for the form). Dates are converted
// with the proleptic Gregorian day count (days_from_civil/civil_from_days),
// so neither TZ nor the locale of the process plays any part.
#include "KXLCore/KXLTime.h"

#include <cstdio>

namespace KXL {

namespace {

// Writes times as text and reads them back using integer arithmetic on day counts. Writing splits
// the seconds into days and a time of day, then turns the days into a date; reading checks each
// field and goes the opposite way. The public str2time() overloads all end in parse_time(), and a
// zone is a shift in minutes, added when writing and subtracted when reading.
constexpr int kMaxZoneMinutes = 18 * 60;

// Days since 1970-01-01 of a civil date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // Years are counted from March here, so that a leap day is the last day of its year; January
    // and February belong to the year before.
    y -= m <= 2;
    // The 399 makes the division round down for negative years: year -1 falls in era -1, not 0.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March; (153 * months + 2) / 5 is the length of the months passed, 31 for April
    // and 61 for May.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01,
    // which therefore gives 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of days_from_civil(), with the same March-based years and eras.
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing. Day 1460, a 29 February, gives 1459 / 365 = 3; a
    // plain division would give year 4, one too many.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool is_leap(long long y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12, as it indexes the table.
unsigned days_in_month(long long y, unsigned m) {
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (m == 2 && is_leap(y)) ? 29 : kDays[m - 1];
}

// C++ division rounds towards zero, which would give times before 1970 a negative time of day.
// Rounded down, t = -1 is day -1 and second 86399: 1969-12-31T23:59:59.
long long floor_div(long long a, long long b) {
    long long q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Date and time of day of t (seconds since the epoch, UTC) as text.
std::string format_utc_fields(long long t) {
    long long days = floor_div(t, 86400);
    long long secs = t - days * 86400;
    long long y;
    unsigned m;
    unsigned d;
    civil_from_days(days, y, m, d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", y, m, d, secs / 3600,
                  secs / 60 % 60, secs % 60);
    return buf;
}

// Reads exactly n digits.
bool read_digits(const char*& p, int n, int& value) {
    value = 0;
    for (int i = 0; i < n; ++i) {
        // The terminating null is no digit, so a short text stops the loop before its end is
        // passed; p moves only on success.
        if (p[i] < '0' || p[i] > '9')
            return false;
        value = value * 10 + (p[i] - '0');
    }
    p += n;
    return true;
}

bool expect(const char*& p, char c) {
    if (*p != c)
        return false;
    ++p;
    return true;
}

// Sets out and zone only after every check has passed.
bool parse_time(const char* text, time_t& out, int& zone) {
    if (text == nullptr)
        return false;
    const char* p = text;
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
    if (!read_digits(p, 4, year) || !expect(p, '-') || !read_digits(p, 2, month) ||
        !expect(p, '-') || !read_digits(p, 2, day))
        return false;
    if (*p != 'T' && *p != 't' && *p != ' ')
        return false;
    ++p;
    if (!read_digits(p, 2, hour) || !expect(p, ':') || !read_digits(p, 2, minute) ||
        !expect(p, ':') || !read_digits(p, 2, second))
        return false;
    if (*p == '.') {
        ++p;
        if (*p < '0' || *p > '9')
            return false;
        while (*p >= '0' && *p <= '9') ++p;
    }
    int offset = 0;
    if (*p == 'Z' || *p == 'z') {
        ++p;
    } else if (*p == '+' || *p == '-') {
        int sign = (*p == '-') ? -1 : 1;
        ++p;
        int zh;
        int zm;
        if (!read_digits(p, 2, zh))
            return false;
        if (*p == ':')
            ++p;
        if (!read_digits(p, 2, zm) || zh > 18 || zm > 59)
            return false;
        offset = sign * (zh * 60 + zm);
        // Catches what the hour test lets through: "+18:30" has hour 18 but is 1110 minutes, over
        // the limit of 1080.
        if (offset > kMaxZoneMinutes || offset < -kMaxZoneMinutes)
            return false;
    } else {
        return false;
    }
    if (*p != '\0')
        return false;
    // The month is tested before days_in_month() uses it as an index. A leap second, written as
    // 60, is refused.
    if (month < 1 || month > 12 || day < 1 ||
        static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)) ||
        hour > 23 || minute > 59 || second > 59)
        return false;
    long long days =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Local time less its offset is UTC: 09:15 at +01:00 is 08:15.
    long long t = days * 86400 + hour * 3600LL + minute * 60LL + second - offset * 60LL;
    out = static_cast<time_t>(t);
    zone = offset;
    return true;
}

}  // namespace

std::string time2str(time_t t) {
    return format_utc_fields(static_cast<long long>(t)) + "Z";
}

std::string time2strZone(time_t t, int zone) {
    if (zone > kMaxZoneMinutes || zone < -kMaxZoneMinutes)
        return std::string();
    // Shifting the time by the zone makes the UTC formatter print local fields.
    std::string text = format_utc_fields(static_cast<long long>(t) + zone * 60LL);
    // The sign is written apart, so hours and minutes are split from a positive number: -330 gives
    // "-05:30". Zone 0 gives "+00:00", not "Z".
    int magnitude = zone < 0 ? -zone : zone;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%c%02d:%02d", zone < 0 ? '-' : '+', magnitude / 60,
                  magnitude % 60);
    return text + suffix;
}

time_t str2time(const char* text) {
    int zone = 0;
    return str2time(text, zone);
}

time_t str2time(const std::string& text) {
    return str2time(text.c_str());
}

time_t str2time(const char* text, int& zone) {
    time_t t = 0;
    int offset = 0;
    if (!parse_time(text, t, offset))
        return static_cast<time_t>(-1);
    zone = offset;
    return t;
}

time_t str2time(const std::string& text, int& zone) {
    return str2time(text.c_str(), zone);
}

}  // namespace KXL
