// PostParameterWriter (see PostParameterWriter.h).
#include "agent/PostParameterWriter.h"

#include <libxml/tree.h>

#include <ostream>

#include "KXAXML/KXAXMLIterator.h"
#include "KXLCore/vLog.h"

// Writes one name and value pair as two children of the iterator's current element. The name goes
// in through putValue, while the value is attached as a raw libxml2 text node, which takes a
// KXAXML iterator. A failure returns -1, and children already written are not removed.
int PostParameterWriter::operator()(KXL::KXLMessageIterator& it,
                                    const std::pair<std::string, std::string>& parameter) const {
    KXAXMLIterator* xml = dynamic_cast<KXAXMLIterator*>(&it);
    if (xml == nullptr) {
        return -1;
    }
    if (xml->putValue(parameter.first, std::string("name")) != 0) {
        KXCP_ERROR() << "failed to write the name of post parameter '" << parameter.first << "'."
                     << std::endl;
        return -1;
    }
    if (xml->newChild(std::string("value")) != 0) {
        KXCP_ERROR() << "failed to create the value of post parameter '" << parameter.first << "'."
                     << std::endl;
        return -1;
    }
    int result = 0;
    xmlNodePtr node = xml->getCurrentNode();
    xmlNodePtr text = node == nullptr
                          ? nullptr
                          : xmlNewDocTextLen(node->doc, BAD_CAST parameter.second.data(),
                                             static_cast<int>(parameter.second.size()));
    if (text == nullptr || xmlAddChild(node, text) == nullptr) {
        xmlFreeNode(text);
        KXCP_ERROR() << "failed to write the value of post parameter '" << parameter.first << "'."
                     << std::endl;
        result = -1;
    }
    // newChild left the iterator on the value element, so this step also runs after a failed write
    // to give the caller its position back.
    xml->seekParent();
    return result;
}
