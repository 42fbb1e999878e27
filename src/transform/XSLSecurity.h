// What a stylesheet may touch outside its own documents.
//
// Every transformation context, of every operator, carries the same libxslt
// security preferences:
//   - writing files, creating directories and writing to the network are
//     refused (xsl:document / exsl:document and friends fail);
//   - reading a file (document(), xsl:import/include) is allowed only for
//     names PathGuard accepts: under the configured roots or the current
//     request's stylesheet directory, checked on the canonical path after
//     the name is decoded;
//   - reading from the network is allowed only for "soap://" names, which
//     go to their own input callbacks (remote documents).
//
// xslRegisterExtensions installs them as libxslt's defaults (so stylesheet
// compilation uses them too) and the extension module sets them on every
// context it initialises; operators call xslApplySecurity on each context
// they create, which also covers stylesheets that never use our namespace.
#pragma once

#include <libxslt/security.h>
#include <libxslt/xsltInternals.h>

// The process-wide preferences (created on first use, never freed).
xsltSecurityPrefs* xslSecurityPrefs();

// Sets the preferences on a new transformation context; 0, or -1 when
// libxslt refuses (the context must then not be used).
int xslApplySecurity(xsltTransformContext* ctxt);
