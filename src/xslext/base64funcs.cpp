// Base64 functions of the panel's namespace, with the message layer's
// Base64. The decoder hands back only text XML can hold.
#include "KXLCore/KXLBase64.h"
#include "xslext/xslext_internal.h"

namespace {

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
    bool dropped = false;
    const std::string out = xslXmlText(bytes, &dropped);
    if (strict && dropped)
        xslPushNodeSet(ctxt);
    else
        xslPushString(ctxt, out);
}

_xsltExtEntry entries[] = {
    _xsltExtEntry("base64-encode", xslBase64Encode, xslFailResult::string),
    _xsltExtEntry("base64-decode", xslBase64Decode, xslFailResult::string),
};

}  // namespace
