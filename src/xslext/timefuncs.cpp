// Time functions of the panel's namespace: Unix time, the agent's time text
// and ISO 8601 text converted into one another, and times formatted in a
// chosen zone.
//
// A zone is applied by setting TZ for the length of one call (TimezoneGuard)
// or, with set-timezone, until the web operator applies the session's zone
// again. Zone texts come from stylesheets and sessions, so TZ only ever gets
// a zone name present under the zoneinfo directory or the "GMT+hh:mm" form:
// a file path in TZ would make the C library read any file (and block on a
// FIFO). Times are 64-bit throughout.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "KXLCore/KXLTime.h"
#include "application/KXCPTimeProfile.h"
#include "utils/TimeZoneName.h"
#include "xslext/xslext_internal.h"

namespace {

// TZ set to a zone for the guard's life; the previous value (or its
// absence) comes back at the end, also after a failed conversion.
class TimezoneGuard {
public:
    explicit TimezoneGuard(const std::optional<std::string>& zone) {
        if (!zone)
            return;
        m_previous = set_timezone(zone->c_str());
        m_changed = true;
    }
    ~TimezoneGuard() {
        if (m_changed)
            set_timezone(m_previous);
    }
    TimezoneGuard(const TimezoneGuard&) = delete;
    TimezoneGuard& operator=(const TimezoneGuard&) = delete;

private:
    std::optional<std::string> m_previous;
    bool m_changed = false;
};

// A zone text TZ may take: a zone name, the GMT offset form, or the empty
// text (no TZ: the system's zone).
bool acceptable_zone(const std::string& zone) {
    return zone.empty() || is_valid_timezone_name(zone);
}

// The optional zone argument, checked; false (after an error-stream line,
// or an alert) when TZ must not take it.
bool check_zone(const std::optional<std::string>& zone, bool alert = false) {
    if (!zone || acceptable_zone(*zone))
        return true;
    (alert ? xslAlertStream() : xslErrorStream()) << "invalid time zone " << *zone << std::endl;
    return false;
}

std::optional<std::string> pop_zone(XPathArgumentReader& args, bool present) {
    std::string text;
    if (!present || args.popString(text))
        return std::nullopt;
    return text;
}

// A double as a time: truncated toward zero; false for what time_t cannot
// hold.
bool to_time(double value, time_t& out) {
    if (std::isnan(value) || value >= 9.2e18 || value <= -9.2e18)
        return false;
    out = static_cast<time_t>(value);
    return true;
}

void xslUtime2Kxatime(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1))
        return;
    std::string text;
    args.popString(text);
    xslPushString(ctxt, KXL::time2str(static_cast<time_t>(std::atoll(text.c_str()))));
}

void xslKxatime2Utime(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1))
        return;
    std::string text;
    args.popString(text);
    xslPushNumber(ctxt, static_cast<double>(KXL::str2time(text)));
}

// ISO 8601 text of a time in the zone: "Z" for UTC, else "+hh:mm"/"-hh:mm".
std::string iso_time(time_t t) {
    struct tm tm;
    if (!localtime_r(&t, &tm))
        return std::string();
    char text[80];
    const long offset = tm.tm_gmtoff;
    if (offset == 0) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    } else {
        const long magnitude = offset < 0 ? -offset : offset;
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld",
                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec, offset > 0 ? '+' : '-', magnitude / 3600, magnitude % 3600 / 60);
    }
    return text;
}

void xslKxatime2Time(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1, 2))
        return;
    const std::optional<std::string> zone = pop_zone(args, nargs == 2);
    std::string text;
    args.popString(text);
    if (!check_zone(zone)) {
        xslPushString(ctxt, "");
        return;
    }
    const time_t t = KXL::str2time(text);
    TimezoneGuard guard(zone);
    xslPushString(ctxt, iso_time(t));
}

const char* skip_digits(const char* p) {
    while (*p >= '0' && *p <= '9') ++p;
    return p;
}

// Skips "digits(sep digits){0,2}".
const char* skip_fields(const char* p, char separator) {
    p = skip_digits(p);
    for (int i = 0; i < 2 && *p == separator; ++i) p = skip_digits(p + 1);
    return p;
}

// The broken-down time and zone of an ISO 8601 text; false when the text
// cannot be read. zone receives the designator's zone ("GMT" for "Z",
// "GMT-05:30" for "+05:30": POSIX offsets count west) unless one was given.
bool parse_iso_time(const char* text, bool zoneGiven, struct tm& tm,
                    std::optional<std::string>& zone) {
    tm = {};
    tm.tm_isdst = -1;
    int year = 0, month = 0, day = 0;
    const int dateFields = std::sscanf(text, "%d-%d-%d", &year, &month, &day);
    if (dateFields != 0 && dateFields != 3)
        return false;
    const char* p = text;
    if (dateFields == 3) {
        p = skip_fields(p, '-');
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
    }
    if (*p == '\0')
        return true;

    int hour = 0, minute = 0, second = 0;
    const int timeFields = std::sscanf(p, "T%d:%d:%d", &hour, &minute, &second);
    if (year == 0 && month == 0 && day == 0 && timeFields <= 0)
        return false;
    if (timeFields == 1)
        return false;
    if (timeFields == EOF)
        return true;
    if (timeFields >= 2) {
        p = skip_fields(p + 1, ':');
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
    }
    if (zoneGiven)
        return true;

    char designator = 0;
    int hours = 0, minutes = 0;
    const int zoneFields = std::sscanf(p, "%c%d:%d", &designator, &hours, &minutes);
    if (zoneFields < 1)
        return true;
    if (designator == 'Z' || designator == 'z') {
        zone = "GMT";
    } else if (designator == '+' || designator == '-') {
        // A bare sign, or one without both hours and minutes, is no zone.
        if (zoneFields != 3 || hours < 0 || hours > 99 || minutes < 0 || minutes > 59)
            return false;
        char posix[32];
        std::snprintf(posix, sizeof posix, "GMT%c%02d:%02d", designator == '+' ? '-' : '+', hours,
                      minutes);
        if (!is_valid_timezone_name(posix))
            return false;
        zone = posix;
    }
    return true;
}

void xslTime2Kxatime(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1, 2))
        return;
    std::optional<std::string> zone = pop_zone(args, nargs == 2);
    std::string text;
    args.popString(text);
    if (!check_zone(zone, true)) {
        xslPushString(ctxt, "");
        return;
    }
    struct tm tm;
    if (!parse_iso_time(text.c_str(), nargs == 2, tm, zone)) {
        xslAlertStream() << "invalid time format " << text << std::endl;
        xslPushString(ctxt, "");
        return;
    }
    TimezoneGuard guard(zone);
    const time_t t = std::mktime(&tm);
    if (t < 0) {
        xslAlertStream() << "invalid time value " << text << std::endl;
        xslPushString(ctxt, "");
        return;
    }
    xslPushString(ctxt, KXL::time2str(t));
}

void xslStrftime(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(2, 3))
        return;
    const std::optional<std::string> zone = pop_zone(args, nargs == 3);
    std::string format;
    args.popString(format);
    double value = 0;
    args.popDouble(value);
    if (!check_zone(zone)) {
        xslPushString(ctxt, "");
        return;
    }

    TimezoneGuard guard(zone);
    time_t t = 0;
    struct tm tm;
    if (!to_time(value, t) || !localtime_r(&t, &tm)) {
        xslErrorStream() << "localtime failed for " << value << std::endl;
        xslPushString(ctxt, "");
        return;
    }
    char text[80] = {};
    if (std::strftime(text, sizeof text - 1, format.c_str(), &tm) == 0)
        text[0] = '\0';
    xslPushString(ctxt, text);
}

// set-timezone(zone): TZ for the rest of the request (the web operator
// applies the session's zone again at the next one); the empty text unsets
// it.
void xslSetTimezone(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1))
        return;
    std::string zone;
    args.popString(zone);
    if (check_zone(zone))
        set_timezone(zone.c_str());
    xslPushNodeSet(ctxt);
}

_xsltExtEntry entries[] = {
    _xsltExtEntry("utime2kxatime", xslUtime2Kxatime, xslFailResult::string),
    _xsltExtEntry("kxatime2utime", xslKxatime2Utime, xslFailResult::number),
    _xsltExtEntry("kxatime2time", xslKxatime2Time, xslFailResult::string),
    _xsltExtEntry("time2kxatime", xslTime2Kxatime, xslFailResult::string),
    _xsltExtEntry("strftime", xslStrftime, xslFailResult::string),
    _xsltExtEntry("set-timezone", xslSetTimezone),
};

}  // namespace
