// Registration of the program's XSLT extensions with libxslt.
#pragma once

// Registers the extension module, the EXSLT extensions and the input
// callbacks with libxml2/libxslt. Returns 0 (the application's start-up
// treats any other value as a failure).
int xslRegisterExtensions();
