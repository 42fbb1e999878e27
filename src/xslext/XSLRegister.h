// Registration of the program's XSLT extensions with libxml2 and libxslt.
#pragma once

#include <libxml/parser.h>

// Registers, in this order: the extension module of the "/xsl/cp" namespace
// (one context per transformation), EXSLT, libxml2's default input
// callbacks, the "soap://" input callbacks, the external entity loader,
// libxslt's document loader (wrapped, see below) and the default security
// preferences of every transformation. Call once at
// start-up, before any memory hook is installed and before any
// transformation. Returns 0 (the application's start-up treats any other
// value as a failure).
int xslRegisterExtensions();

// The external entity loader of the whole process. Every name a stylesheet
// makes libxml2 or libxslt load (the stylesheet itself, imports, includes,
// document(), entities, XInclude; anything loaded while a transformation
// runs) comes here: "soap://" names go on to their input callbacks; every
// other name is resolved as a stylesheet reference (decoded, relative names
// under the stylesheet directory) and must pass PathGuard; only accepted
// names reach the loader that was installed before. Refused or failed loads
// yield null after one warning to the parser. The daemon's own reads outside
// any stylesheet work (its configuration, repository files) pass unchanged.
//
// Tests and tools that compile stylesheets from other directories set a
// request_root_scope (PathGuard.h) for them.
xmlParserInput* xslEntityLoader(const char* URL, const char* ID, xmlParserCtxt* ctxt);

// While it lives, every name the entity loader gets on this thread is
// checked as a stylesheet's names are: the external DTD, entities and
// parameter entities of a document a user named (the command-line tool's
// XML file and stylesheet) follow the rule of document(), xsl:include and
// xsl:import. Nests.
class user_input_scope {
public:
    user_input_scope();
    ~user_input_scope();
    user_input_scope(const user_input_scope&) = delete;
    user_input_scope& operator=(const user_input_scope&) = delete;
};
