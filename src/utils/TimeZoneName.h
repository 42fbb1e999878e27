// The one check for a time zone that comes from outside (a session value,
// a request) before it is handed to TZ.
//
// Accepted: a zone name, segments of [A-Za-z0-9_+-] joined by single "/"
// (no "." anywhere, so no climbing out), that exists as a file under the
// zoneinfo directory; or the fixed form "GMT+hh:mm" / "GMT-hh:mm" (hours
// 00 to 24, minutes 00 to 59). Everything else, the empty text included,
// is refused: the caller then keeps the default zone.
#pragma once

#include <string>

// zoneinfo: the directory of the zone files (tests pass their own).
bool is_valid_timezone_name(const std::string& zone,
                            const std::string& zoneinfo = "/usr/share/zoneinfo");
