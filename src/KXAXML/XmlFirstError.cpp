// XmlFirstError (see XmlFirstError.h).
#include "KXAXML/XmlFirstError.h"

#include <libxml/globals.h>

#include <cctype>

XmlFirstError::XmlFirstError()
    : m_previous(xmlStructuredError), m_previousContext(xmlStructuredErrorContext) {
    xmlSetStructuredErrorFunc(this, &XmlFirstError::take);
}

XmlFirstError::~XmlFirstError() {
    xmlSetStructuredErrorFunc(m_previousContext, m_previous);
}

void XmlFirstError::take(void* self, xmlErrorPtr error) {
    auto* capture = static_cast<XmlFirstError*>(self);
    if (capture == nullptr || error == nullptr || !capture->m_text.empty())
        return;
    std::string message = error->message != nullptr ? error->message : "unknown error";
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back())))
        message.pop_back();
    if (error->line > 0)
        capture->m_text = "line " + std::to_string(error->line) + ": " + message;
    else
        capture->m_text = message;
}
