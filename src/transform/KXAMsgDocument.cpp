// XML documents for stylesheets (see KXAMsgDocument.h).
//
// Documents handed to a transformation from a non-shared cache die with the
// cache's answer, so the container gives the transformation a copy that it
// registers with the transformation context (keys work on it, and it is
// freed with the context). get_document reads without a cache and hands the
// document itself over the same way.
//
// A document of the shared store is handed over as it is, and the cache's
// answer (the document object) is held by the transformation's
// ClientContext until the transformation ends: at level 1 a later read of
// the changed file supersedes the version in the cache, and the store
// frees a superseded version when its last holder lets go, while the
// running transformation may still use its nodes. Without a ClientContext
// to hold it the transformation gets a copy.
#include "transform/KXAMsgDocument.h"

#include <cerrno>

#include <libxml/parser.h>
#include <libxml/xinclude.h>
#include <libxslt/documents.h>
#include <libxslt/extensions.h>

#include "KXAXML/XmlFirstError.h"
#include "transform/ClientContext.h"
#include "transform/DocumentCache.h"
#include "utils/FSUtils.h"
#include "application/KXCPApplication.h"
#include "transform/PathGuard.h"
#include "transform/utils.h"
#include "KXLCore/vLog.h"

// --- reading -----------------------------------------------------------------------------------

namespace {

xmlDoc* load_file(const std::string& path) {
    xmlDoc* document = xmlReadFile(path.c_str(), "UTF-8", xmlDocumentTraits::kParseOptions);
    if (document == nullptr) {
        if (errno == 0)
            errno = EINVAL;
        KXCP_ERROR() << "failed to load '" << path << "': %m." << std::endl;
        return nullptr;
    }
    // A failed inclusion leaves the document without it; the file is used.
    xmlXIncludeProcessFlags(document, xmlDocumentTraits::kParseOptions);
    KXCP_LOG(5, mainLog) << "loading of XML document '" << path << "' was successful." << std::endl;
    return document;
}

// Hands a document to the transformation of ctxt and pushes its node set.
int push_document(xmlXPathParserContext* ctxt, xmlDoc* document) {
    xsltTransformContext* transform = xsltXPathGetTransformContext(ctxt);
    if (transform == nullptr || xsltNewDocument(transform, document) == nullptr) {
        xmlFreeDoc(document);
        KXCP_FAILURE("xsltNewDocument") << std::endl;
        return -1;
    }
    valuePush(ctxt, xmlXPathNewNodeSet(reinterpret_cast<xmlNode*>(document)));
    return 0;
}

// The ClientContext of the transformation of ctxt; null without one.
ClientContext* client_of(xmlXPathParserContext* ctxt) {
    xsltTransformContext* transform = xsltXPathGetTransformContext(ctxt);
    return transform != nullptr ? static_cast<ClientContext*>(transform->_private) : nullptr;
}

// Hands a document of the shared store to the transformation of ctxt: it
// is registered (key() only works on the context's documents) as a main
// document, which libxslt does not free with the context; the caller holds
// it for the context's whole life.
int push_shared_document(xmlXPathParserContext* ctxt, xmlDoc* document) {
    xsltTransformContext* transform = xsltXPathGetTransformContext(ctxt);
    if (transform == nullptr)
        return -1;
    xsltDocument* registered = nullptr;
    for (xsltDocument* cur = transform->docList; cur != nullptr; cur = cur->next)
        if (cur->doc == document)
            registered = cur;
    if (registered == nullptr) {
        registered = xsltNewDocument(transform, document);
        if (registered == nullptr) {
            KXCP_FAILURE("xsltNewDocument") << std::endl;
            return -1;
        }
        registered->main = 1;
    }
    valuePush(ctxt, xmlXPathNewNodeSet(reinterpret_cast<xmlNode*>(document)));
    return 0;
}

}  // namespace

xmlDoc* xmlDocumentTraits::load(const std::string& path) {
    xmlDoc* document = load_file(path);
    xmlResetLastError();
    return document;
}

xmlDoc* xmlDocumentTraits::parse(const std::string& text) {
    // The text comes from a request: one record with where and why it
    // failed, never the text or libxml2's context line.
    XmlFirstError error;
    xmlDoc* document = xmlParseMemory(text.data(), static_cast<int>(text.size()));
    if (document == nullptr) {
        errno = EINVAL;
        KXCP_ERROR() << "failed to parse a document given as text: " << error.where() << "."
                     << std::endl;
        return nullptr;
    }
    xmlXIncludeProcessFlags(document, kParseOptions);
    return document;
}

std::string xmlDocumentTraits::path(xmlDoc* document) {
    if (document == nullptr || document->URL == nullptr)
        return std::string();
    return uri_unescape(reinterpret_cast<const char*>(document->URL));
}

void xmlDocumentTraits::free(xmlDoc* document) {
    if (document != nullptr)
        xmlFreeDoc(document);
}

// --- aliases and the container -----------------------------------------------------------------

int get_path_by_alias(const std::string& alias, std::string& directory) {
    const boost::shared_ptr<KXCPConfiguration> configuration =
        KXCPApplicationPrototype::instance()->configuration();
    directory = configuration ? configuration->path(alias.empty() ? "etc" : alias) : std::string();
    if (directory.empty()) {
        KXCP_ERROR() << "failed to find directory " << alias << "." << std::endl;
        return -1;
    }
    return 0;
}

KXCPXMLDocumentsContainer::KXCPXMLDocumentsContainer() = default;
KXCPXMLDocumentsContainer::~KXCPXMLDocumentsContainer() = default;

int KXCPXMLDocumentsContainer::get_cached_document(const std::string& alias,
                                                   const std::string& name,
                                                   xmlXPathParserContext* ctxt) const {
    std::string directory;
    if (get_path_by_alias(alias, directory) != 0)
        return -1;
    xml_cache_sp& cache = m_caches[directory];
    if (!cache)
        cache = create_xml_cache(KXCPApplicationPrototype::instance(), directory);
    const xml_cache_type::document_sp found = cache->document(name);
    if (!found) {
        KXCP_FAILED("xml_cache_type::document");
        return -1;
    }
    xmlDoc* document = found->get();
    ClientContext* client = client_of(ctxt);
    if (client != nullptr && cache->isShared() && is_shared_address(document)) {
        client->holdDocument(found);  // not one of the local road: held until the end
        return push_shared_document(ctxt, document);
    }
    xmlDoc* copy = xmlCopyDoc(document, 1);
    if (copy == nullptr) {
        KXCP_FAILURE("xmlCopyDoc") << std::endl;
        return -1;
    }
    return push_document(ctxt, copy);
}

int KXCPXMLDocumentsContainer::get_document(const std::string& alias, const std::string& name,
                                            xmlXPathParserContext* ctxt) const {
    std::string directory;
    if (get_path_by_alias(alias, directory) != 0)
        return -1;
    const std::string path = ZUL::FSUtils::joinPath(directory, name);
    if (const path_verdict verdict = check_path(path, directory);
        verdict != path_verdict::accepted) {
        KXCP_ERROR() << "refused document name '" << path << "': " << describe(verdict) << "."
                     << std::endl;
        return -1;
    }
    xmlDoc* document = xmlDocumentTraits::load(path);
    if (document == nullptr)
        return -1;
    return push_document(ctxt, document);
}
