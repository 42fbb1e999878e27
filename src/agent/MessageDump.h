// Message dumps for the log with secrets masked.
//
// Messages between the web front end, the daemon and the agent carry
// passwords, session tickets and access tokens.  A dump written to a log
// must never show them.  mask_secrets works on the text form of a message, so
// a message whose data part is still unparsed is never parsed for a dump: it
// is one linear scan that keeps the structure and replaces each secret value
// with "***":
//
//   - the content of an element with a secret name:
//       <password>pw</password>            -> <password>***</password>
//   - the value of an attribute with a secret name:
//       <login ticket="T"/>                -> <login ticket="***"/>
//   - the content of the "value" children of a name/value item (the form
//     of the web request's sections and of stylesheet parameters) whose
//     "name" child is secret as the daemon reads it: read as the XML parser
//     gives it and as its operators and its stylesheets read an item's name,
//     so the order of the children, a comment or a CDATA section around
//     the name or references inside it change nothing:
//       <item><name>LoginPass</name><value>pw</value></item>
//                                          -> ...<value>***</value></item>
//       <param><value>T</value><name><![CDATA[LoginTicket]]></name></param>
//                                          -> <param><value>***</value>...
//   - "key=value" pairs with a secret key (is_secret_parameter, which reads
//     the key URL-decoded) inside text and attribute values (query strings,
//     cookie headers):
//       LoginTicket=T&x=1                  -> LoginTicket=***&x=1
//     (a ';' belongs to the value: LoginPass=a;b -> LoginPass=***); a
//     header item whose name says it carries credentials (any
//     authorization, proxy-authorization or cookie header, as the front end
//     passes it on: HTTP_PROXY_AUTHORIZATION) is such a parameter too, and
//     so is every item of a request's "cookies" (the Cookie header, parted)
//   - the pieces without a name of a URL's fragment ("/cp/#<ticket>"),
//     masked as a ticket is
//   - window keys inside text and attribute values (links, base URLs, the
//     session's private document as the agent stores it), also with the
//     mark or the key URL-escaped; the key is masked as a ticket is
//     (mask_ticket):
//       <a href="/cp/wnd,K/list">          -> <a href="/cp/wnd,1a2b3c4d/list">
//   - both of the last two also where a text carries them escaped once or
//     more (mask_text): next=%2Fcp%2F%3FLoginTicket%3DT -> ...%3D***
//
// Names are compared without their namespace prefix and ignoring ASCII case.
// The list of secret names is kept in one place, secret_names().
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace KXL {
class KXLMessage;
}

// The names whose values are masked (lower case).
const std::vector<std::string_view>& secret_names();

// True when name (without a namespace prefix) is one of secret_names(),
// ignoring ASCII case.
bool is_secret_name(std::string_view name);

// The text with "%XX" escapes decoded and '+' read as a space, as a query
// string's names and values are.
std::string url_decode(std::string_view text);

// True when a parameter of this name (a query string's, a cookie's, a web
// request item's, a stylesheet parameter's) carries a secret: its name,
// URL-decoded, is a secret name, holds "pass", "secret", "token", "ticket"
// or "session" in any letter case, or is a name the ticket travels under
// (is_ticket_parameter).
bool is_secret_parameter(std::string_view name);
// True for the names, URL-decoded and in any letter case, under which a
// session ticket travels: "LoginTicket", "kxcpSession", "sid", "t",
// "access_token".
bool is_ticket_parameter(std::string_view name);

// The text with every window key masked, also where the key or its mark is
// URL-escaped ("%77nd%2C<key>").
std::string mask_window_keys(std::string_view text);

// A text (a query string, a parameter's value, a text node) with the
// values of secret key=value pairs replaced by "***" and every window key
// masked, also where the text carries them URL-escaped, once or more
// ("next=%2Fcp%2F%3FLoginTicket%3D<ticket>", "%2Fcp%2Fwnd%252C<key>"): the
// text is decoded again as long as escapes go (a text still escaped after
// eight decodings is masked whole).
std::string mask_text(std::string_view text);

// A URL's fragment (from its '#'), masked as a text is and with each piece
// that stands without a name ("#<ticket>") masked as a ticket: a ticket may
// be carried there bare.
std::string mask_fragment(std::string_view fragment);

// The text with every secret value replaced by "***" and every window key
// masked.
std::string mask_secrets(std::string_view text);

// The first 8 hex digits of the SHA-256 of a session ticket: tells two
// tickets apart in the records without letting a reader restore either.
// Empty for an empty ticket.
std::string mask_ticket(const std::string& ticket);
// A window key ("/wnd,<GUID>") with its GUID masked as a ticket is; the
// "/wnd," prefix stays so the record still says what it was.
std::string mask_window_key(const std::string& key);

// The message's text form with secrets masked, for a log record.  The
// message is serialised as it stands (an unparsed data part stays unparsed);
// a message that cannot be serialised gives "(unserializable message)".
std::string dump_message(KXL::KXLMessage& message);
