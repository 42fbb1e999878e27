// The XML namespaces of the panel's extension functions and elements.
// Stylesheets bind the prefix "qy" to XSL_NS_CP; the UI markup of layouts
// is in XSL_NS_UI.
#pragma once

#define XSL_NS_BASE "http://qorhb.net"
#define XSL_NS_CP XSL_NS_BASE "/xsl/cp"
#define XSL_NS_VT XSL_NS_CP "/vt"
#define XSL_NS_CHECK XSL_NS_CP "/check"
#define XSL_NS_FOLDERS XSL_NS_CP "/folders"
#define XSL_NS_BROWSE XSL_NS_CP "/browse"
#define XSL_NS_UNITS XSL_NS_CP "/units"
#define XSL_NS_UI_CONTROL XSL_NS_CP "/ui/control"
#define XSL_NS_UI XSL_NS_CP "/ui"
#define XSL_NS_HTTP XSL_NS_CP "/http"
