// Text utilities shared by the extension functions and program code: byte
// case mapping, the escapes pages need (HTML entities, backslashes for
// JavaScript strings, URLs) and their reverse. Every utility takes a
// NUL-terminated byte string and returns a new string; bytes outside ASCII
// are copied as they are.
#pragma once

#include <string>

// Each byte through the C library's toupper / tolower.
std::string to_upper(const char* text);
std::string to_upper(const std::string& text);
std::string to_lower(const char* text);
std::string to_lower(const std::string& text);

// Escape flags.
enum : unsigned {
    ESCAPE_QUOTE = 1,       // '  -> \'   (unescape: &apos; -> ')
    ESCAPE_DQUOTE = 2,      // "  -> \"   (unescape: &quot; -> ")
    ESCAPE_AMP = 4,         // &  -> &amp;
    ESCAPE_LTGT = 8,        // <> -> &lt; &gt;
    ESCAPE_BACKSLASH = 16,  // \  -> \\   (unescape: a backslash is dropped, the next byte kept)
    ESCAPE_ALL = 31,
};

std::string escape_by_flags(const char* text, unsigned flags);
// Entities first (bits 1, 2, 4, 8), scanning once from the start so that
// "&amp;lt;" gives "&lt;"; then backslashes (bit 16).
std::string unescape_by_flags(const char* text, int flags);
// "&lt;", "&gt;", "&amp;" become <, >, &; any other & is copied.
std::string xml_unescape(const char* text);
// A space becomes "+", ASCII letters and digits stay, every other byte
// becomes "%" and two lower-case hex digits.
std::string url_encode(const char* text);
