// The field references of the older pager's where clause: a field named by
// its path in braces, {addr/ip}, is sent as pager.addr.ip.
//
// Only the clause's own text is rewritten: a quoted literal ('...', a
// quote inside written twice, as qy:sql-escape writes it) is copied as it
// stands, braces and all, so a request value can neither name a field nor
// break the clause's syntax.
#pragma once

#include <optional>
#include <string>

// The clause with every reference outside quotes rewritten; nothing when a
// reference is nested, empty, unopened or unclosed.
std::optional<std::string> rewrite_where_references(const std::string& clause);
