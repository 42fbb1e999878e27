// XML documents for stylesheets: reading XML files with the panel's parser
// options (xmlDocumentTraits), directory aliases of the configuration
// (get_path_by_alias), and the per-operator container that hands documents
// to a running transformation as node sets (KXCPXMLDocumentsContainer).
//
// Names that stylesheets pass (document(), the UI repositories) come from
// outside: every name goes through PathGuard before a file is opened.
#pragma once

#include <map>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <libxml/tree.h>
#include <libxml/xpathInternals.h>

// Reading XML files and texts: encoding UTF-8 imposed, entities
// substituted, the external DTD loaded with its default attributes, CDATA
// merged as text, XInclude processed (kParseOptions).
struct xmlDocumentTraits {
    typedef xmlDoc* document_type;
    static constexpr int kParseOptions = 0x440E;

    static xmlDoc* null() { return nullptr; }
    // The parsed file with its inclusions, or null (logged).
    static xmlDoc* load(const std::string& path);
    // The parsed text with its inclusions, or null (logged).
    static xmlDoc* parse(const std::string& text);
    // The file the document was read from (its URL decoded); empty without.
    static std::string path(xmlDoc* document);
    static void free(xmlDoc* document);
};

template <class Traits>
class KXCPDocumentCachePrototypeT;
typedef KXCPDocumentCachePrototypeT<xmlDocumentTraits> xml_cache_type;

// The directory the configuration names for alias ("etc" for the empty
// alias); 0, or -1 with an error record.
int get_path_by_alias(const std::string& alias, std::string& directory);

// One XML document cache per directory, for one operator.
class KXCPXMLDocumentsContainer {
public:
    KXCPXMLDocumentsContainer();
    ~KXCPXMLDocumentsContainer();
    KXCPXMLDocumentsContainer(const KXCPXMLDocumentsContainer&) = delete;
    KXCPXMLDocumentsContainer& operator=(const KXCPXMLDocumentsContainer&) = delete;

    // Reads name in the alias's directory through the directory's cache and
    // pushes a node set of its document node onto ctxt: 0. -1 (logged,
    // nothing pushed) on failure. A document of the shared store is held by
    // the transformation's ClientContext until the transformation ends; any
    // other (a non-shared cache, no ClientContext) is a copy that belongs
    // to the transformation.
    int get_cached_document(const std::string& alias, const std::string& name,
                            xmlXPathParserContext* ctxt) const;
    // The same without a cache: every call reads the file.
    int get_document(const std::string& alias, const std::string& name,
                     xmlXPathParserContext* ctxt) const;

private:
    mutable std::map<std::string, boost::intrusive_ptr<xml_cache_type> > m_caches;
};
