// Running a stylesheet text through libxslt in a test, the way the operators
// do: extensions registered, one transformation context per run, the
// transformation's reports collected, the result kept only when the
// transformation did not end in the error state.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include "xslext/XSLRegister.h"
#include "xslext/xslext_internal.h"

namespace xslt_test {

// Appends libxml2's and libxslt's reports to a string.
inline void collect(void* sink, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char buffer[4096];
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    static_cast<std::string*>(sink)->append(buffer);
}

// Sends every generic report of libxml2 and libxslt to `errors` while it
// lives.
class ErrorCapture {
public:
    explicit ErrorCapture(std::string& errors) {
        xmlSetGenericErrorFunc(&errors, collect);
        xsltSetGenericErrorFunc(&errors, collect);
    }
    ~ErrorCapture() {
        xmlSetGenericErrorFunc(nullptr, nullptr);
        xsltSetGenericErrorFunc(nullptr, nullptr);
    }
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;
};

// A stylesheet of text output whose root template holds body; "qy" is bound
// to the panel's namespace and declared an extension prefix.
inline std::string sheet(const std::string& body, const std::string& extra = std::string()) {
    return "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'"
           " xmlns:qy='" XSL_NS_CP
           "' xmlns:exsl='http://exslt.org/common'"
           " extension-element-prefixes='qy exsl'>"
           "<xsl:output method='text'/>" +
           extra + "<xsl:template match='/'>" + body + "</xsl:template></xsl:stylesheet>";
}

struct Result {
    bool ok = false;     // a result, and the state is not error
    std::string output;  // the serialised result
    std::string errors;  // every report of the run
};

// One transformation of xml with a compiled stylesheet (which stays the
// caller's). privateData goes to the context's _private (the ClientContext
// of an operator's run).
inline Result apply(xsltStylesheet* style, const std::string& xml, void* privateData = nullptr,
                    const char** params = nullptr) {
    Result result;
    ErrorCapture capture(result.errors);
    xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "input.xml", nullptr, 0);
    xsltTransformContext* ctxt = doc ? xsltNewTransformContext(style, doc) : nullptr;
    if (ctxt) {
        ctxt->_private = privateData;
        xsltSetTransformErrorFunc(ctxt, &result.errors, collect);
        xmlDoc* out = xsltApplyStylesheetUser(style, doc, params, nullptr, nullptr, ctxt);
        if (out && ctxt->state == XSLT_STATE_OK) {
            xmlChar* text = nullptr;
            int length = 0;
            if (xsltSaveResultToString(&text, &length, out, style) == 0 && text)
                result.output.assign(reinterpret_cast<const char*>(text), length);
            xmlFree(text);
            result.ok = true;
        }
        xmlFreeDoc(out);
        xsltFreeTransformContext(ctxt);
    }
    xmlFreeDoc(doc);
    return result;
}

// The same with a stylesheet text.
inline Result run(const std::string& xsl, const std::string& xml = "<r/>",
                  void* privateData = nullptr, const char** params = nullptr) {
    xslRegisterExtensions();
    std::string errors;
    xsltStylesheet* style = nullptr;
    {
        ErrorCapture capture(errors);
        xmlDoc* styleDoc =
            xmlReadMemory(xsl.data(), static_cast<int>(xsl.size()), "test.xsl", nullptr, 0);
        style = styleDoc ? xsltParseStylesheetDoc(styleDoc) : nullptr;
        if (!style)
            xmlFreeDoc(styleDoc);
    }
    if (!style) {
        Result result;
        result.errors = errors + "[stylesheet not compiled]";
        return result;
    }
    Result result = apply(style, xml, privateData, params);
    result.errors = errors + result.errors;
    xsltFreeStylesheet(style);
    return result;
}

// The output of the root template's body as text; "<failed: errors>" when
// the transformation failed.
inline std::string eval(const std::string& body, const std::string& xml = "<r/>") {
    Result result = run(sheet(body), xml);
    return result.ok ? result.output : "<failed: " + result.errors + ">";
}

}  // namespace xslt_test
