// qy:http-document(method, url, headers, body): an XML document fetched
// from a web service with a request the stylesheet composes (typically a
// SOAP envelope posted to an endpoint).
//
// The request is stored in the transformation (SoapInput.h) and the URL is
// loaded through libxslt's document loader under the private scheme
// "soap", whose input callbacks run the guarded exchange. The answer is
// parsed without network access, entity substitution or DTD loading, so
// an answer cannot make the daemon read local files or other hosts, and
// with libxml2's messages caught, so no text of it reaches a log.
#include <string>

#include <libxml/parser.h>
#include <libxml/uri.h>
#include <libxslt/documents.h>

#include "xslext/SoapInput.h"
#include "xslext/i18n.h"
#include "xslext/xslext_internal.h"
#include "KXAXML/XmlFirstError.h"
#include "KXAXML/XmlTree.h"
#include "KXLCore/vLog.h"
#include "agent/MessageDump.h"

namespace {

bool is_tree(const xmlXPathObject* object) {
    return object && (object->type == XPATH_NODESET || object->type == XPATH_XSLT_TREE);
}

// One line per element or document node of a node-set (a fragment: its
// top-level nodes); any other value as its text.
std::string header_lines(xmlXPathObject* value) {
    if (!is_tree(value))
        return xslArgumentText(value);
    std::string lines;
    const xmlNodeSet* set = value->nodesetval;
    for (int i = 0; set && i < set->nodeNr; ++i) {
        xmlNode* node = set->nodeTab[i];
        const bool fragment = value->type == XPATH_XSLT_TREE && node->type == XML_DOCUMENT_NODE;
        for (xmlNode* item = fragment ? node->children : node; item;
             item = fragment ? item->next : nullptr) {
            if (item->type != XML_ELEMENT_NODE && item->type != XML_DOCUMENT_NODE)
                continue;
            lines += node_text(item);
            lines += "\r\n";
        }
    }
    return lines;
}

// The URL with the scheme "soap"; empty after the report when the URL has
// no scheme or does not parse.
std::string soap_url(const std::string& url) {
    xmlURI* uri = xmlCreateURI();
    if (!uri) {
        xslErrorStream() << "xmlCreateURI failed" << std::endl;
        return std::string();
    }
    std::string out;
    if (xmlParseURIReference(uri, url.c_str()) != 0 || !uri->scheme) {
        xslErrorStream() << "xmlParseURIReference failed: unsupported URL format " << url
                         << std::endl;
    } else {
        xmlFree(uri->scheme);
        uri->scheme = reinterpret_cast<char*>(xmlStrdup(reinterpret_cast<const xmlChar*>("soap")));
        if (xmlChar* saved = xmlSaveUri(uri)) {
            out = reinterpret_cast<const char*>(saved);
            xmlFree(saved);
        }
    }
    xmlFreeURI(uri);
    return out;
}

// The answer of the web service, parsed; null when the exchange failed or
// the answer is not XML. The answer is outside text: libxml2's messages
// (whose context line copies the text around an error) are caught, and a
// parse failure writes one record with where and why, never the text.
xmlDoc* load_answer(const std::string& soapUrl, const std::string& url, xsltTransformContext* xslt,
                    int options) {
    XmlFirstError error;
    xmlDoc* doc = xsltDocDefaultLoader(reinterpret_cast<const xmlChar*>(soapUrl.c_str()),
                                       xslt->dict, options, xslt, XSLT_LOAD_DOCUMENT);
    if (doc == nullptr && error.failed())
        KXCP_ERROR() << "the answer of " << mask_text(url)
                     << " is not a document: " << error.where() << "." << std::endl;
    return doc;
}

void xslHttpDocument(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(4))
        return;
    SoapRequest& request = currentSoapRequest();
    XPathObjectImpostor body, headers;
    args.popObject(body);
    request.body = xslArgumentText(body.get());
    args.popObject(headers);
    request.headers = header_lines(headers.get());
    std::string url;
    args.popString(url);
    request.soapUrl = soap_url(url);
    request.url = request.soapUrl.empty() ? std::string() : url;
    args.popString(request.method);

    xsltTransformContext* xslt = xslTransformation.get();
    if (request.url.empty() || !xslt) {
        xslPushNodeSet(ctxt);
        return;
    }
    const int options =
        (xslt->parserOptions | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING) &
        ~(XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR | XML_PARSE_DTDVALID |
          XML_PARSE_XINCLUDE);
    const std::string soapUrl = request.soapUrl;
    xmlDoc* doc = load_answer(soapUrl, request.url, xslt, options);
    if (!doc || !xsltNewDocument(xslt, doc)) {
        xmlFreeDoc(doc);
        xslPushNodeSet(ctxt);
        return;
    }
    xslPushNodeSet(ctxt, reinterpret_cast<xmlNode*>(doc));
}

const _xsltExtEntry entries[] = {
    _xsltExtEntry("http-document", xslHttpDocument),
};

}  // namespace
