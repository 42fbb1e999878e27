// Stylesheet names that come from outside: the rest of a request URL, which
// picks req/<rest>.xsl and screens/<rest>.xsl, and the stylesheet paths a
// running request stylesheet names as the next step of its chain.
//
// A name is segments of [A-Za-z0-9_-] joined by single "/": no ".", "..",
// "//", backslash, NUL or "%" escape, so no name reaches a file outside its
// tree or an ".inc" helper. is_under_directory adds the file system's word
// (PathGuard.h) for a name joined to its directory.
#pragma once

#include <string>

// Whether rest ("a/b-c/d_e") is one or more segments of [A-Za-z0-9_-]
// joined by single "/".
bool is_safe_url_path(const std::string& rest);
// Whether a stylesheet path a request stylesheet named ("req/a/b.xsl",
// "screens/x.xsl") has safe segments and ends in ".xsl".
bool is_safe_stylesheet_name(const std::string& name);
// Whether directory/name resolves to a file under directory (the outside-
// name check, plus the directory itself as the root). A name that does not
// exist yet is judged by its directory.
bool is_under_directory(const std::string& directory, const std::string& name);
