// Settings of the extension functions (see the header).
#include "xslext/XslextSettings.h"

#include <cstdlib>

#include <libxml/tree.h>

#include "KXAXML/KXAXML.h"
#include "application/KXCPApplication.h"
#include "application/KXCPConfiguration.h"
#include "KXAXML/XmlTree.h"

namespace {

// Takes one step of the path per call and recurses below each child whose name equals it, so
// repeated elements at any level contribute in document order. For "xslext/http-document/allow"
// the first call matches "xslext" and recurses with from = 7, just past the slash.
void collect(xmlNode* node, const std::string& path, size_t from, std::vector<std::string>& out) {
    const size_t slash = path.find('/', from);
    // On the last step there is no slash, and npos as the length takes the rest of the path.
    const std::string step = path.substr(from, slash == std::string::npos ? slash : slash - from);
    for (xmlNode* child = node->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || step != reinterpret_cast<const char*>(child->name))
            continue;
        if (slash != std::string::npos) {
            collect(child, path, slash + 1, out);
            continue;
        }
        out.emplace_back(node_text(child));
    }
}

}  // namespace

std::vector<std::string> xslext_settings(const std::string& path) {
    std::vector<std::string> out;
    // The document is borrowed from the message, so both locals must stay in scope until the walk
    // is done.
    const auto configuration = KXCPApplicationPrototype::instance()->configuration();
    const auto message = configuration ? configuration->message() : nullptr;
    auto* config = dynamic_cast<KXAXML*>(message.get());
    xmlDoc* doc = config ? config->getDoc() : nullptr;
    if (xmlNode* root = doc ? xmlDocGetRootElement(doc) : nullptr)
        collect(root, path, 0, out);
    return out;
}

long xslext_number(const std::string& path, long fallback) {
    const std::vector<std::string> values = xslext_settings(path);
    if (values.empty())
        return fallback;
    char* end = nullptr;
    const long value = std::strtol(values.front().c_str(), &end, 10);
    // Digits at the start are enough: "30s" gives 30, while "abc", "0" and "-5" give the fallback.
    // Only the first element counts, even when a later one would be usable.
    return end != values.front().c_str() && value > 0 ? value : fallback;
}
