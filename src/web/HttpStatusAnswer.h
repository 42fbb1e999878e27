// A bare status answer: an http_response that holds only its status,
// written without any stylesheet.
//
//   <http_response><status><code>400</code><text>400 Bad Request</text></status></http_response>
//
// For the answers the request road gives before it has what a status page
// needs: a request packet that does not parse is answered 400 at once, with
// no log-on and no session; an authentication-only request that passes is
// answered 299 "299 TicketAuthOK"; a web request over its bounds is answered
// "413 Request Entity Too Large", by the "webcp" operator or, for a packet
// longer than the bound, by the director, which never holds such a packet
// whole: the client gets the same answer either way. So is a packet the
// director cannot parse answered 400 by the director.
#pragma once

#include <string>

namespace KXL {
class KXLMessage;
class KXLMessageIterator;
}  // namespace KXL

// The name of the operator that answers web requests.
inline constexpr const char* kWebOperatorID = "webcp";

// Writes a new http_response under the reply iterator's element; the
// iterator ends where it started. 0, or -1 (logged) when the code is not
// 100..599, reply is null or a write fails (what was written stays).
int write_http_status(KXL::KXLMessageIterator* reply, int code, const std::string& line);

// Writes the 413 answer to a web request over its bounds (a new
// http_response with the referrer policy) under the reply iterator's
// element; the iterator ends where it started. 0 or -1.
int write_request_too_large(KXL::KXLMessageIterator* reply);

// Writes the 400 answer to a packet that does not parse, as
// write_request_too_large writes its own.
int write_bad_request(KXL::KXLMessageIterator* reply);

// The whole answer "webcp" gives to a web request over its bounds, made
// from the request's header; null when the request wants no answer, or
// when it cannot be made (logged). The caller owns it.
KXL::KXLMessage* request_too_large_answer(const KXL::KXLMessage& request);

// The same for a packet that does not parse: "400 Bad Request".
KXL::KXLMessage* bad_request_answer(const KXL::KXLMessage& request);
