// Text from outside made fit for an XML document.
#pragma once

#include <string>

// Bytes from outside (decoded agent values) as text an XML document can
// hold: read as UTF-8, a malformed sequence ends the text and characters
// XML 1.0 does not allow are dropped (*dropped, when given, is set true if
// any was).
std::string xslXmlText(const std::string& bytes, bool* dropped = nullptr);
