// XmlFirstError (see XmlFirstError.h).
#include "KXAXML/XmlFirstError.h"

#include <libxml/globals.h>

#include <cctype>
#include <utility>

namespace {

// Descriptions of the parser's error codes: what was wrong, never what was
// there.
constexpr std::pair<int, const char*> kReasons[] = {
    {XML_ERR_INTERNAL_ERROR, "internal parser error"},
    {XML_ERR_NO_MEMORY, "out of memory"},
    {XML_ERR_DOCUMENT_START, "no document start"},
    {XML_ERR_DOCUMENT_EMPTY, "empty document"},
    {XML_ERR_DOCUMENT_END, "content after the document's end"},
    {XML_ERR_INVALID_HEX_CHARREF, "a character reference to a character XML does not allow"},
    {XML_ERR_INVALID_DEC_CHARREF, "a character reference to a character XML does not allow"},
    {XML_ERR_INVALID_CHARREF, "a character reference to a character XML does not allow"},
    {XML_ERR_INVALID_CHAR, "a character XML does not allow"},
    {XML_ERR_CHARREF_AT_EOF, "a character reference at the end of the input"},
    {XML_ERR_ENTITYREF_SEMICOL_MISSING, "an entity reference without ';'"},
    {XML_ERR_UNDECLARED_ENTITY, "an undeclared entity"},
    {XML_WAR_UNDECLARED_ENTITY, "an undeclared entity"},
    {XML_ERR_UNSUPPORTED_ENCODING, "an encoding that is not supported"},
    {XML_ERR_STRING_NOT_CLOSED, "a quoted string that does not end"},
    {XML_ERR_LT_IN_ATTRIBUTE, "'<' in an attribute value"},
    {XML_ERR_ATTRIBUTE_NOT_STARTED, "an attribute value without quotes"},
    {XML_ERR_ATTRIBUTE_NOT_FINISHED, "an attribute value that does not end"},
    {XML_ERR_ATTRIBUTE_WITHOUT_VALUE, "an attribute without a value"},
    {XML_ERR_ATTRIBUTE_REDEFINED, "an attribute given twice"},
    {XML_ERR_COMMENT_NOT_FINISHED, "a comment that does not end"},
    {XML_ERR_PI_NOT_FINISHED, "a processing instruction that does not end"},
    {XML_ERR_DOCTYPE_NOT_FINISHED, "a document type declaration that does not end"},
    {XML_ERR_MISPLACED_CDATA_END, "']]>' in text"},
    {XML_ERR_CDATA_NOT_FINISHED, "a CDATA section that does not end"},
    {XML_ERR_RESERVED_XML_NAME, "a misplaced XML declaration"},
    {XML_ERR_SPACE_REQUIRED, "a blank is missing"},
    {XML_ERR_XMLDECL_NOT_FINISHED, "an XML declaration that does not end"},
    {XML_ERR_NAME_REQUIRED, "a name is missing"},
    {XML_ERR_GT_REQUIRED, "'>' is missing"},
    {XML_ERR_LTSLASH_REQUIRED, "an end tag is missing"},
    {XML_ERR_EQUAL_REQUIRED, "'=' is missing"},
    {XML_ERR_TAG_NAME_MISMATCH, "an end tag that does not match its start tag"},
    {XML_ERR_TAG_NOT_FINISHED, "an element that does not end"},
    {XML_ERR_HYPHEN_IN_COMMENT, "'--' inside a comment"},
    {XML_ERR_INVALID_ENCODING, "not UTF-8"},
    {XML_ERR_NOT_WELL_BALANCED, "unbalanced markup"},
    {XML_ERR_EXTRA_CONTENT, "content after the document's end"},
    {XML_ERR_ENTITY_LOOP, "an entity that refers to itself"},
    {XML_ERR_NAME_TOO_LONG, "a name too long"},
    {XML_ERR_USER_STOP, "the parse was stopped"},
    {XML_NS_ERR_UNDEFINED_NAMESPACE, "an undeclared namespace prefix"},
    {XML_NS_ERR_QNAME, "a malformed qualified name"},
    {XML_NS_ERR_ATTRIBUTE_REDEFINED, "an attribute given twice"},
};

}  // namespace

// Scans the table in order and takes the first match. A code without an entry, say 9999, gives
// "not well-formed (error 9999)", which still holds nothing of the parsed text.
std::string xml_error_reason(int code) {
    for (const auto& [known, reason] : kReasons)
        if (known == code)
            return reason;
    return "not well-formed (error " + std::to_string(code) + ")";
}

// The initialisers save the current handler and its context before the body replaces them; the
// destructor needs both.
XmlFirstError::XmlFirstError()
    : m_previous(xmlStructuredError), m_previousContext(xmlStructuredErrorContext) {
    // libxml2 hands this pointer back to take as self, so the object must stay at its address
    // while it is installed.
    xmlSetStructuredErrorFunc(this, &XmlFirstError::take);
}

// Captures must end in the reverse order of their making, on the thread that made them: each puts
// back what it found, so an outer one ended first would later be reinstalled after its death.
XmlFirstError::~XmlFirstError() {
    xmlSetStructuredErrorFunc(m_previousContext, m_previous);
    // Only when the saved handler is take is its context known to be an XmlFirstError, which makes
    // the cast valid. Any other handler is put back but told nothing.
    if (m_previous == &XmlFirstError::take && m_previousContext != nullptr)
        static_cast<XmlFirstError*>(m_previousContext)->keep(*this);
}

// Adopts the inner error whole, but only when this capture has none yet. m_fatal comes along so
// that a fatal error reported here later can still replace an inner one that was not fatal.
void XmlFirstError::keep(const XmlFirstError& inner) {
    if (failed() || !inner.failed())
        return;
    m_text = inner.m_text;
    m_code = inner.m_code;
    m_line = inner.m_line;
    m_column = inner.m_column;
    m_fatal = inner.m_fatal;
}

std::string XmlFirstError::where() const {
    if (!failed())
        return std::string();
    const std::string reason = xml_error_reason(m_code);
    if (m_line <= 0)
        return reason;
    return "line " + std::to_string(m_line) + ", column " + std::to_string(m_column) + ": " +
           reason;
}

// libxml2 calls this during the parse, once for each report, with the pointer the constructor
// registered. The error belongs to libxml2, so what is needed from it is copied.
void XmlFirstError::take(void* self, xmlErrorPtr error) {
    auto* capture = static_cast<XmlFirstError*>(self);
    if (capture == nullptr || error == nullptr)
        return;
    // The first error is kept, unless it was one the parse goes on after
    // and a fatal one follows: that one is why the text does not parse.
    if (capture->failed() && (capture->m_fatal || error->level != XML_ERR_FATAL))
        return;
    // Decides whether a later report may replace this one. With an undeclared prefix (not fatal),
    // then a mismatched end tag (fatal), then further errors, the end tag is what remains.
    capture->m_fatal = error->level == XML_ERR_FATAL;
    std::string message = error->message != nullptr ? error->message : "unknown error";
    // libxml2's messages usually end in a newline, which would break the one-line text. The cast
    // is needed because isspace is undefined for negative char values.
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back())))
        message.pop_back();
    if (error->line > 0)
        capture->m_text = "line " + std::to_string(error->line) + ": " + message;
    else
        capture->m_text = message;
    // libxml2 reports bytes that are not UTF-8 as a character XML does not
    // allow; its message tells them apart.
    const bool notUtf8 =
        error->code == XML_ERR_INVALID_CHAR && message.rfind("Input is not proper UTF-8", 0) == 0;
    // The changed code is what code() returns, and it makes where() say "not UTF-8". The rfind
    // from position 0 tests only for a prefix.
    capture->m_code = notUtf8 ? XML_ERR_INVALID_ENCODING : error->code;
    capture->m_line = error->line;
    // For parser errors libxml2 puts the column in int2.
    capture->m_column = error->int2;
}
