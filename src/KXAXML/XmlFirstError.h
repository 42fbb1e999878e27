// XmlFirstError: the first error libxml2 reports while one file or text is
// parsed, kept as one short text instead of the scattered lines the generic
// error handler receives (one per fragment of libxml2's message).
//
// While an XmlFirstError lives, libxml2's structured error handler of this
// thread is its own; the destructor puts the previous handler back. Only
// the first error is kept: later ones follow from it.
#pragma once

#include <libxml/xmlerror.h>

#include <string>

class XmlFirstError {
public:
    XmlFirstError();
    ~XmlFirstError();
    XmlFirstError(const XmlFirstError&) = delete;
    XmlFirstError& operator=(const XmlFirstError&) = delete;

    // "line N: <libxml2's message>" (without the line when libxml2 gave
    // none, e.g. for a file that cannot be opened); empty when nothing was
    // reported.
    const std::string& text() const { return m_text; }

private:
    static void take(void* self, xmlErrorPtr error);

    std::string m_text;
    xmlStructuredErrorFunc m_previous;
    void* m_previousContext;
};
