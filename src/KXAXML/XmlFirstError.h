// XmlFirstError: the first error libxml2 reports while one file or text is
// parsed, kept as one short text instead of the scattered lines the generic
// error handler receives (one per fragment of libxml2's message, with the
// context line that copies the text around the error).
//
// While an XmlFirstError lives, libxml2's structured error handler of this
// thread is its own, so nothing reaches the generic handler; the destructor
// puts the previous handler back. Only the first error is kept: later ones
// follow from it. Captures nest: when the previous handler is another
// XmlFirstError, the inner one hands its first error on to it when it ends
// (so a caller's capture still sees what a parse inside it reported).
//
// Two forms of what was kept:
//   - text(): "line N: <libxml2's message>", for files of the operator's own
//     (the configuration), where the message may name what it found;
//   - where(): "line N, column M: <reason>", for text from outside: the
//     reason is a fixed description of libxml2's error code, so nothing of
//     the parsed text (names, bytes, the context line) reaches a record.
#pragma once

#include <libxml/xmlerror.h>

#include <string>

class XmlFirstError {
public:
    XmlFirstError();
    ~XmlFirstError();
    XmlFirstError(const XmlFirstError&) = delete;
    XmlFirstError& operator=(const XmlFirstError&) = delete;

    // True when libxml2 reported an error.
    bool failed() const { return m_code != 0 || !m_text.empty(); }

    // "line N: <libxml2's message>" (without the line when libxml2 gave
    // none, e.g. for a file that cannot be opened); empty when nothing was
    // reported.
    const std::string& text() const { return m_text; }

    // "line N, column M: <reason>" without a word of the parsed text (the
    // position is left out when libxml2 gave none); empty when nothing was
    // reported.
    std::string where() const;

    int code() const { return m_code; }
    int line() const { return m_line; }
    int column() const { return m_column; }

private:
    static void take(void* self, xmlErrorPtr error);
    void keep(const XmlFirstError& inner);

    std::string m_text;
    int m_code = 0;
    int m_line = 0;
    int m_column = 0;
    bool m_fatal = false;
    xmlStructuredErrorFunc m_previous;
    void* m_previousContext;
};

// A fixed description of a libxml2 parser error code ("not UTF-8", "end
// tag does not match its start tag"); "not well-formed (error N)" for a
// code without one.
std::string xml_error_reason(int code);
