// The agent's time text: how a time (seconds since the epoch) is written
// into and read from messages.
//
// Form: ISO 8601 / RFC 3339 with seconds.
//   time2str(t)           UTC with "Z":          "2026-12-14T08:15:00Z"
//   time2strZone(t, zone) local time of a zone:  "2026-12-14T09:15:00+01:00"
// `zone` is the offset east of UTC in minutes (+60 for "+01:00", -330 for
// "-05:30"); it must lie within +-18 hours.
//
// str2time reads either form ("Z", "+hh:mm", "-hh:mm" or "+hhmm"; a "t" or
// "z" in lower case and a space in place of the "T" are accepted, as is a
// fraction of a second, which is dropped). The zone form reports the offset
// read (0 for "Z"). A text without a zone, a date or time out of range, or
// anything after the time is unreadable: -1 (and zone is not changed).
// Everything is computed arithmetically: neither the process locale nor its
// time zone (TZ) has any effect.
#ifndef KXL_KXLCORE_KXLTIME_H
#define KXL_KXLCORE_KXLTIME_H

#include <ctime>
#include <string>

namespace KXL {

std::string time2str(time_t t);
// The empty string when the zone is out of range.
std::string time2strZone(time_t t, int zone);

// -1 when the text cannot be read.
time_t str2time(const char* text);
time_t str2time(const std::string& text);
time_t str2time(const char* text, int& zone);
time_t str2time(const std::string& text, int& zone);

}  // namespace KXL

#endif  // KXL_KXLCORE_KXLTIME_H
