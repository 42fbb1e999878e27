// NameID and login of a SAML response (see SamlNameID.h).
#include "web/AuthMethods/SamlNameID.h"

#include <climits>
#include <memory>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include "KXLCore/KXLBase64.h"
#include "KXLCore/vLog.h"
#include "KXAXML/XmlTree.h"

namespace {

// The prefixes here are resolved by the names registered on the XPath context, not by those the
// response declares, so a response that binds other prefixes to the same two namespace URIs still
// matches.
const char kNameIDPath[] = "/samlp:Response/saml:Assertion/saml:Subject/saml:NameID";
const xmlChar kProtocol[] = "urn:oasis:names:tc:SAML:2.0:protocol";
const xmlChar kAssertion[] = "urn:oasis:names:tc:SAML:2.0:assertion";

// No network, no entity substitution, no DTD loading, no records of
// libxml2's own on standard error.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

}  // namespace

int extractNameID(const std::string& saml, std::string& nameID) {
    XmlDocPtr doc;
    // The parser takes its length as an int; a longer response is never parsed, leaves doc empty
    // and is refused below as malformed.
    if (saml.size() <= INT_MAX)
        doc.reset(xmlReadMemory(saml.data(), static_cast<int>(saml.size()), nullptr, nullptr,
                                kParseOptions));
    if (!doc || doc->intSubset != nullptr || doc->extSubset != nullptr) {
        KXCP_ERROR() << "(SSO) Malformed XML in SAML token" << std::endl;
        return 1;
    }
    XmlXPathContextPtr context(xmlXPathNewContext(doc.get()));
    if (!context || xmlXPathRegisterNs(context.get(), to_xml("samlp"), kProtocol) != 0 ||
        xmlXPathRegisterNs(context.get(), to_xml("saml"), kAssertion) != 0) {
        KXCP_ERROR() << "(SSO) Can not initialize XPath search" << std::endl;
        return 1;
    }
    XmlXPathObjectPtr found(xmlXPathEvalExpression(to_xml(kNameIDPath), context.get()));
    // A path that matches nothing can still evaluate without error, so the node set is checked for
    // null and for zero nodes before its first entry is read.
    if (!found || found->nodesetval == nullptr || found->nodesetval->nodeNr <= 0) {
        KXCP_ERROR() << "(SSO) No valid saml:NameID in SAML token" << std::endl;
        return 1;
    }
    nameID = node_text(found->nodesetval->nodeTab[0]);
    return 0;
}

int extractLogin(const std::string& nameID, std::string& login) {
    const std::size_t cut = nameID.find('_');
    std::string decoded;
    // "_" is outside the standard Base64 alphabet, so the first one ends the encoded part:
    // "Ym9i_42" is cut at 4, and "Ym9i" decodes to "bob". A NameID starting with "_" leaves
    // nothing to decode and is refused.
    if (cut == std::string::npos || KXL::Base64::decode(nameID.substr(0, cut), &decoded) != 0 ||
        decoded.empty() || decoded.find('\0') != std::string::npos) {
        KXCP_ERROR() << "(SSO) NameID is in unexpected format" << std::endl;
        return 1;
    }
    // Assigned only after every check, so a failure leaves the caller's login unchanged.
    login.swap(decoded);
    return 0;
}
