// The qy:include top-level element: its work is the stylesheet compiler's
// (xslIncludeElement, transform/XSLTransformation.h); this declares it with
// the extension module.
#include "transform/XSLTransformation.h"
#include "xslext/xslext_internal.h"

namespace {

const _xsltExtEntry kIncludeEntries[] = {
    _xsltExtEntry("include", xslIncludeElement),
};

}  // namespace
