// A bare status answer: an http_response that holds only its status,
// written without any stylesheet.
//
//   <http_response><status><code>400</code><text>400 Bad Request</text></status></http_response>
//
// For the answers the request road gives before it has what a status page
// needs: a request packet that does not parse is answered 400 at once, with
// no log-on and no session; an authentication-only request that passes is
// answered 299 "299 TicketAuthOK".
#pragma once

#include <string>

namespace KXL {
class KXLMessageIterator;
}

// Writes a new http_response under the reply iterator's element; the
// iterator ends where it started. 0, or -1 (logged) when the code is not
// 100..599, reply is null or a write fails (what was written stays).
int write_http_status(KXL::KXLMessageIterator* reply, int code, const std::string& line);
