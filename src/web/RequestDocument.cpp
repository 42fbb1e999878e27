// The request document (see RequestDocument.h).
//
// The packet's sections are copied node by node with libxml2 into the new
// document; only "post" is rebuilt, through PostParameterWriter, so that a
// value is kept as the very bytes that were posted.
#include "web/RequestDocument.h"

#include <libxml/tree.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "KXAXML/KXAXML.h"
#include "KXAXML/KXAXMLIterator.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "agent/PostParameterWriter.h"
#include "KXLCore/vLog.h"
#include "KXAXML/XmlTree.h"

namespace {

// The posted item that never reaches the request document.
constexpr const char* kHiddenPostItem = "LoginPass";

bool has_name(const xmlNode* node, const std::string& name) {
    return node->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(node->name);
}

// The text of the first child element named `name` of an item; false when
// the item has none.
bool item_text(const xmlNode* item, const std::string& name, std::string& out) {
    for (const xmlNode* child = item->children; child != nullptr; child = child->next) {
        if (!has_name(child, name)) {
            continue;
        }
        out = node_text(child);
        return true;
    }
    return false;
}

// Rebuilds a "post" section under the iterator's element: one "parameter"
// per item with a name, in order; the password is left out.
int copy_post(const xmlNode* post, KXAXMLIterator& to) {
    if (to.newChild(std::string("post")) != 0) {
        return -1;
    }
    const std::string item = KXL::KXLDefaultMap::findElemID(KXL::elem::param);
    const std::string name = KXL::KXLDefaultMap::findElemID(KXL::elem::name);
    const std::string value = KXL::KXLDefaultMap::findElemID(KXL::elem::value);
    int result = 0;
    for (const xmlNode* child = post->children; child != nullptr && result == 0;
         child = child->next) {
        std::pair<std::string, std::string> parameter;
        if (!has_name(child, item)) {
            continue;
        }
        item_text(child, name, parameter.first);
        item_text(child, value, parameter.second);
        if (parameter.first == kHiddenPostItem) {
            continue;
        }
        if (to.newChild(std::string("parameter")) != 0) {
            result = -1;
            break;
        }
        result = PostParameterWriter()(to, parameter);
        to.seekParent();
    }
    to.seekParent();
    return result;
}

}  // namespace

// The http_request element of the request's message (null when there is
// none): below the root at data/webcp/http_request, or the element the
// iterator stands on when it is http_request itself.
_xmlNode* find_http_request(const KXL::KXLMessageIterator* request) {
    KXL::KXLMessage* message = request->getMessage();
    if (message == nullptr) {
        return nullptr;
    }
    const KXL::KXLIteratorPtr it(message->newIterator());
    auto* xml = dynamic_cast<KXAXMLIterator*>(it.get());
    if (xml != nullptr && xml->seekRoot() == 0 && xml->seekChild(KXL::elem::data) == 0 &&
        xml->seekChild(KXL::elem::webcp) == 0 && xml->seekChild(KXL::elem::http_request) == 0) {
        return xml->getCurrentNode();
    }
    const auto* at = dynamic_cast<const KXAXMLIterator*>(request);
    if (at != nullptr && at->getName() == KXL::KXLDefaultMap::findElemID(KXL::elem::http_request)) {
        return at->getCurrentNode();
    }
    return nullptr;
}

KXAXML* build_request_document(const KXL::KXLMessageIterator* request) {
    if (request == nullptr) {
        return nullptr;
    }
    const xmlNodePtr source = find_http_request(request);
    if (source == nullptr) {
        KXCP_ERROR() << "the request message has no http_request element." << std::endl;
        return nullptr;
    }

    KXL::auto_destroy<KXAXML> document(new KXAXML());
    const std::string root = KXL::KXLDefaultMap::findElemID(KXL::elem::http_request);
    if (document->create(root.c_str()) != 0 || document->rootNode() == nullptr) {
        KXCP_ERROR() << "cannot create the request document." << std::endl;
        return nullptr;
    }
    xmlNodePtr target = document->rootNode();
    xmlSetProp(target, BAD_CAST "version", BAD_CAST "1.0");
    KXAXMLIterator to(document.get());

    for (const xmlNode* child = source->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) {
            continue;
        }
        if (has_name(child, "post")) {
            if (copy_post(child, to) != 0) {
                KXCP_ERROR() << "cannot copy the post section into the request document."
                             << std::endl;
                return nullptr;
            }
            continue;
        }
        xmlNodePtr copy = xmlDocCopyNode(const_cast<xmlNode*>(child), target->doc, 1);
        if (copy == nullptr || xmlAddChild(target, copy) == nullptr) {
            xmlFreeNode(copy);
            KXCP_ERROR() << "cannot copy the " << reinterpret_cast<const char*>(child->name)
                         << " section into the request document." << std::endl;
            return nullptr;
        }
    }
    return document.release();
}
