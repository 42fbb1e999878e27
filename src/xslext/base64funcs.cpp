// Base64 functions of the panel's namespace, with the message layer's
// Base64. The decoder hands back only text XML can hold.
#include <libxml/xmlstring.h>

#include "KXLCore/KXLBase64.h"
#include "xslext/xslext_internal.h"

namespace {

// Characters XML 1.0 allows in text.
bool is_xml_char(int c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

void xslBase64Encode(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1))
        return;
    std::string text;
    args.popString(text);
    xslPushString(ctxt, KXL::Base64::encode(text));
}

// base64-decode(text, strict?): the decoded bytes read as UTF-8; a
// malformed sequence ends the text, characters XML cannot hold are dropped
// (strict: the result is an empty node-set instead).
void xslBase64Decode(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1, 2))
        return;
    int strict = 0;
    if (nargs == 2)
        args.popNumber(strict);
    std::string text;
    args.popString(text);
    std::string bytes;
    if (KXL::Base64::decode(text, &bytes) != 0) {
        ctxt->error = XPATH_INVALID_ARITY;
        return;
    }
    std::string out;
    out.reserve(bytes.size());
    size_t at = 0;
    while (at < bytes.size()) {
        int length = static_cast<int>(bytes.size() - at);
        const int c =
            xmlGetUTF8Char(reinterpret_cast<const unsigned char*>(bytes.data() + at), &length);
        if (c < 0 || length <= 0)
            break;
        if (is_xml_char(c))
            out.append(bytes, at, static_cast<size_t>(length));
        else if (strict) {
            xslPushNodeSet(ctxt);
            return;
        }
        at += static_cast<size_t>(length);
    }
    xslPushString(ctxt, out);
}

_xsltExtEntry entries[] = {
    _xsltExtEntry("base64-encode", xslBase64Encode, xslFailResult::string),
    _xsltExtEntry("base64-decode", xslBase64Decode, xslFailResult::string),
};

}  // namespace
