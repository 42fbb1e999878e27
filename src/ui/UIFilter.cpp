// The UI-markup filter framework (see UIFilter.h).
#include "ui/UIFilter.h"

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include "KXLCore/vLog.h"
#include "KXAXML/XmlTree.h"

namespace ZUL {

// Runs a chain of filters over a set of elements and records the outcome as attributes on the
// elements themselves. filter_elements drives the pass and calls setRestricted only for an element
// the chain could not judge; after any other result the marks are left to the filters. The
// node_attribute pair reads attribute values as text.
int UIMarkupNodeFilter::setRestricted(xmlNode* node, bool restricted) {
    xmlSetProp(node, BAD_CAST "restricted", BAD_CAST(restricted ? "true" : "false"));
    return FILTER_STOP;
}

bool node_attribute(xmlNode* node, const char* name, std::string& value) {
    xmlAttr* attribute = xmlHasProp(node, BAD_CAST name);
    if (attribute == nullptr)
        return false;
    value = node_text(reinterpret_cast<xmlNode*>(attribute));
    return true;
}

std::string node_attribute(xmlNode* node, const char* name) {
    std::string value;
    // The result can be ignored: value stays empty when the attribute is missing.
    node_attribute(node, name, value);
    return value;
}

int filter_elements(FilterPrototype<xmlNode*>& chain, xmlNodeSet* elements) {
    int status = 0;
    // A null set counts as an empty one, and the chain is still finalized below.
    const int count = elements != nullptr ? elements->nodeNr : 0;
    for (int i = 0; i < count; ++i) {
        xmlNode* element = elements->nodeTab[i];
        const FilterResult result = chain.applyTo(element);
        if (result != FILTER_ERROR && result != FILTER_NOT_APPLICABLE)
            continue;
        KXCP_ERROR() << "Failed to apply layouting filters: element \"" << element->name
                     << "\" (line " << xmlGetLineNo(element) << ") is restricted" << std::endl;
        UIMarkupNodeFilter::setRestricted(element, true);
        status = -1;
    }
    if (chain.finalize() != 0) {
        KXCP_ERROR() << "Failed to finalize layouting filters chain" << std::endl;
        status = -1;
    }
    return status;
}

}  // namespace ZUL
