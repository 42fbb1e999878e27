// The paged-query functions' exchange and answer readers (see the header).
#include "xslext/PagerExchange.h"

#include <libxml/tree.h>

#include "agent/KXACall.h"
#include "KXAXML/KXAXML.h"
#include "KXLCore/KXLBase64.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "transform/TransformationManager.h"
#include "KXLCore/vLog.h"
#include "transform/utils.h"
#include "xslext/xslext_internal.h"

std::string tag(int id) {
    return KXL::KXLDefaultMap::findElemID(id);
}

// Null when there is no operator or it makes no packet, so callers must test the result before
// filling it.
KXL::KXLMessage* new_pager_packet(TransformationManager* op, const char* target) {
    KXL::KXLMessage* packet = op ? op->genPacket(target, 0, "0", KXACall::kVersion) : nullptr;
    if (!packet)
        KXCP_FAILED("TM->genPacket");
    return packet;
}

// Null for a null message and for one that is not a KXAXML.
xmlDoc* packet_doc(KXL::KXLMessage* message) {
    auto* xml = dynamic_cast<KXAXML*>(message);
    return xml ? xml->getDoc() : nullptr;
}

// Consumes the request: it is destroyed on success and on failure, so the caller must not touch it
// afterwards. A failed exchange gives an empty pointer.
XmlDocPtr exchange(TransformationManager* op, KXL::KXLMessage* request) {
    KXACall call{KXL::KXLOperatorSP(op)};
    if (call.exchangeMsg(request, std::string()) != 0 || !request) {
        if (request)
            request->destroy();
        return XmlDocPtr();
    }
    // After the call the same variable stands for the answer. Its document is taken out before the
    // message is destroyed, so that it outlives it.
    XmlDocPtr answer(take_xml_doc(request));
    request->destroy();
    return answer;
}

// Starts after node itself, so passing each result back in walks all later siblings of that name;
// text and comment nodes are skipped.
xmlNode* next_named(const xmlNode* node, const std::string& name) {
    for (xmlNode* next = node ? node->next : nullptr; next; next = next->next)
        if (next->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(next->name))
            return next;
    return nullptr;
}

// The root element is the starting point and is not named in the path: "a/b" finds b in a in the
// root. A step without a match ends the walk with null.
xmlNode* find_path(xmlDoc* doc, const std::string& path) {
    xmlNode* node = doc ? xmlDocGetRootElement(doc) : nullptr;
    size_t from = 0;
    while (node && from <= path.size()) {
        const size_t slash = path.find('/', from);
        const std::string step =
            path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        node = child_element(node, step);
        if (slash == std::string::npos)
            break;
        from = slash + 1;
    }
    return node;
}

xmlNode* add_text_child(xmlNode* parent, const std::string& name, const std::string& text) {
    // Created without content, since xmlNewChild would read "&" in it as the start of an entity
    // reference; xmlNewDocText takes the text literally.
    xmlNode* child =
        xmlNewChild(parent, nullptr, reinterpret_cast<const xmlChar*>(name.c_str()), nullptr);
    if (child && !text.empty())
        xmlAddChild(child,
                    xmlNewDocText(parent->doc, reinterpret_cast<const xmlChar*>(text.c_str())));
    return child;
}

// On a decoding failure value keeps what it held.
bool decode_value(const std::string& base64, std::string& value) {
    std::string bytes;
    if (KXL::Base64::decode(base64, &bytes) != 0)
        return false;
    value = xslXmlText(bytes);
    return true;
}

// An NCName has no colon, so prefixed names are refused; the 0 also forbids blanks around the
// name.
bool is_element_name(const std::string& name) {
    return !name.empty() &&
           xmlValidateNCName(reinterpret_cast<const xmlChar*>(name.c_str()), 0) == 0;
}
