// Translation of the panel's texts with GNU gettext.
//
// Texts are looked up in the domain "<text-domain-prefix><suffix>" (the
// configuration's paths entry, then "cp" unless a stylesheet names another
// suffix) in the transformation's locale: the one qy:setlocale chose, else
// the session's "active_locale", else "C". Catalogs are read as UTF-8 from
// the C library's default directory.
//
// The locale is the process's, so one lock covers setting it and the
// lookup. Only locale names of the form ll[_CC][.charset][@modifier], "C",
// "POSIX" or one of the configuration's i18n/locale entries reach
// setlocale(); any other name is looked up in "C".
#pragma once

#include <string>

#include <libxml/tree.h>
#include <libxml/xpath.h>

// The locale of the current transformation.
std::string xslGetLocale();
// Whether name may be handed to setlocale().
bool xslIsAcceptedLocale(const std::string& name);
// The translation of msgid (the text itself when the catalog has none);
// locale null: the transformation's; suffix null: "cp".
std::string xslGetText(const char* msgid, const char* locale, const char* suffix);
std::string xslGetPluralText(const char* msgid, const char* plural, int n, const char* locale,
                             const char* suffix);

// Runs of space, tab, LF and CR become one space, none at either end. False
// (after "input non-UTF8" on the error stream) when s is not UTF-8.
bool normalizeText(const std::string& s, std::string& out);

// The text of an XPath value: a node-set's nodes (a document node: its
// children) serialised as XML, attributes by their value; a fragment's
// top-level nodes serialised; anything else its string value.
std::string xslArgumentText(xmlXPathObject* value, bool indent = false);

// The text of the session value name of the running request ("" without
// one).
std::string xslSessionText(const std::string& name);
