// Distinguished-name functions of the units namespace: the two top DNs in
// their encoded form, encoding and decoding, a DN split into its suffixes
// (one "dn" element per level, for folder paths) and the display title of
// a DN. Failures are logged and answered with "" or an empty node-set, so
// a page with a bad DN still renders.
#include <string>

#include <libxml/tree.h>

#include "xslext/DistinguishedName.h"
#include "KXLCore/KXLBase64.h"
#include "transform/TextEscape.h"
#include "xslext/i18n.h"
#include "KXLCore/vLog.h"
#include "xslext/xslext_internal.h"
#include "KXAXML/XmlTree.h"

namespace {

// The title of an encoded DN: the translated names of the two tops, else
// the first value; "" when the decoded DN does not parse.
std::string composeDNTitle(const std::string& encoded) {
    const std::string decoded = dn::decode(encoded);
    const std::string upper = to_upper(decoded);
    if (upper == to_upper(dn::infraTopDN()))
        return xslGetText("Infrastructure", nullptr, nullptr);
    if (upper == to_upper(dn::logicalTopDN()))
        return xslGetText("Logical View", nullptr, nullptr);
    dn::Pairs pairs;
    if (!dn::DistinguishedName(decoded).explode(pairs, 0, 1) || pairs.empty()) {
        KXCP_ERROR() << "Failed to explode DN \"" << encoded << "\"" << std::endl;
        return std::string();
    }
    return pairs.front().second;
}

// The top DN exploded with its values Base64-encoded and escaped.
std::string encoded_top(const std::string& top) {
    dn::Pairs pairs;
    dn::DistinguishedName(top).explode(pairs, dn::kEncodeValues);
    return dn::implode(pairs);
}

void xslInfraTopDN(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(0) != 0)
        return;
    xslPushString(ctxt, encoded_top(dn::infraTopDN()));
}

void xslLogicalTopDN(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(0) != 0)
        return;
    xslPushString(ctxt, encoded_top(dn::logicalTopDN()));
}

// The DN argument of a one-argument function; false after the record "DN
// not specified", which names the calling function and line as its own
// records do, when the call does not have exactly one argument.
bool dn_argument(xmlXPathParserContext* ctxt, int nargs, std::string& text,
                 const XslCaller caller) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1) == 0 && args.popString(text) == 0)
        return true;
    KXCPLogStream(-1, mainLog) << caller.function << " at " << __FILE_NAME__ << ":" << caller.line
                               << " : DN not specified" << std::endl;
    return false;
}

void xslDecodeDN(xmlXPathParserContext* ctxt, int nargs) {
    std::string text;
    if (!dn_argument(ctxt, nargs, text, XSL_CALLER)) {
        xslPushString(ctxt, std::string());
        return;
    }
    xslPushString(ctxt, xslXmlText(dn::decode(text)));
}

void xslEncodeDN(xmlXPathParserContext* ctxt, int nargs) {
    std::string text;
    if (!dn_argument(ctxt, nargs, text, XSL_CALLER)) {
        xslPushString(ctxt, std::string());
        return;
    }
    dn::Pairs pairs;
    if (!dn::DistinguishedName(text).explode(pairs)) {
        KXCP_ERROR() << "Failed to explode DN \"" << text << "\"" << std::endl;
        xslPushString(ctxt, std::string());
        return;
    }
    xslPushString(ctxt, xslXmlText(dn::implode(pairs)));
}

// One "dn" element per suffix of the DN, from the topmost pair alone to
// the whole DN, under a new "fake" root.
void xslDN2Nodes(xmlXPathParserContext* ctxt, int nargs) {
    std::string text;
    if (!dn_argument(ctxt, nargs, text, XSL_CALLER)) {
        xslPushNodeSet(ctxt);
        return;
    }
    if (text.empty()) {
        xslPushNodeSet(ctxt);
        return;
    }
    const std::string decoded = dn::decode(text);
    dn::Pairs pairs;
    if (!dn::DistinguishedName(decoded).explode(pairs)) {
        KXCP_ERROR() << "Failed to explode DN \"" << decoded << "\"" << std::endl;
        xslPushNodeSet(ctxt);
        return;
    }
    xmlDoc* doc = xslAdoptDocument(xmlNewDoc(to_xml("1.0")));
    xmlNode* root = doc != nullptr ? xmlNewDocNode(doc, nullptr, to_xml("fake"), nullptr) : nullptr;
    if (root == nullptr) {
        xslPushNodeSet(ctxt);
        return;
    }
    xmlDocSetRootElement(doc, root);
    std::string suffix;
    for (auto pair = pairs.rbegin(); pair != pairs.rend(); ++pair) {
        const std::string item = pair->first + "=" + dn::encodeValue(pair->second);
        suffix = suffix.empty() ? item : item + "," + suffix;
        xmlNode* element = xmlNewChild(root, nullptr, to_xml("dn"), nullptr);
        xmlNewProp(element, to_xml("full-dn"), to_xml(suffix.c_str()));
        xmlNewProp(element, to_xml("name"), to_xml(xslXmlText(pair->first).c_str()));
        xmlNewProp(element, to_xml("value"), to_xml(xslXmlText(pair->second).c_str()));
        xmlNewProp(element, to_xml("title"), to_xml(xslXmlText(composeDNTitle(suffix)).c_str()));
    }
    xslPushNodeSet(ctxt, root);
}

void xslEscapeDNAttribute(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    std::string text;
    if (args.checkArgs(1) != 0 || args.popString(text) != 0)
        return;
    if (text.empty()) {
        xslPushNodeSet(ctxt);
        return;
    }
    xslPushString(ctxt, dn::escapeValue(text));
}

void xslDN2Title(xmlXPathParserContext* ctxt, int nargs) {
    std::string text;
    if (!dn_argument(ctxt, nargs, text, XSL_CALLER)) {
        xslPushString(ctxt, std::string());
        return;
    }
    xslPushString(ctxt, xslXmlText(composeDNTitle(text)));
}

_xsltExtEntry entries[] = {
    _xsltExtEntry("infra-top-dn", XSL_NS_UNITS, xslInfraTopDN, xslFailResult::string),
    _xsltExtEntry("logical-top-dn", XSL_NS_UNITS, xslLogicalTopDN, xslFailResult::string),
    _xsltExtEntry("decode-dn", XSL_NS_UNITS, xslDecodeDN, xslFailResult::string),
    _xsltExtEntry("encode-dn", XSL_NS_UNITS, xslEncodeDN, xslFailResult::string),
    _xsltExtEntry("dn2nodes", XSL_NS_UNITS, xslDN2Nodes),
    _xsltExtEntry("escape-dn-attribute", XSL_NS_UNITS, xslEscapeDNAttribute, xslFailResult::string),
    _xsltExtEntry("dn2title", XSL_NS_UNITS, xslDN2Title, xslFailResult::string),
};

}  // namespace
