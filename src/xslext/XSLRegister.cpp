// Registration of the XSLT extensions.
//
// For now this registers what libxslt and libxml2 bring themselves: the
// EXSLT extension functions and libxml2's default input callbacks. The
// program's own extension module, input callbacks and entity loader join
// here as they are written.
#include "xslext/XSLRegister.h"

#include <libexslt/exslt.h>
#include <libxml/xmlIO.h>

int xslRegisterExtensions() {
    exsltRegisterAll();
    xmlRegisterDefaultInputCallbacks();
    return 0;
}
