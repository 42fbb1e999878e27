// The credentials repository and the security object (see Credentials.h).
#include "ui/Credentials.h"

#include <cstring>

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include "transform/KXAMsgDocument.h"
#include "application/KXCPApplication.h"
#include "KXLCore/vLog.h"

namespace ZUL {

namespace {

// The type is tested before the name is read. The comparison is case-sensitive and ignores
// namespaces.
bool is_element(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// The text of an element whose first child is a text node; false otherwise.
bool first_text(const xmlNode* element, std::string& out) {
    // Only the very first child counts: an empty element, or one that begins with a comment or a
    // nested element, gives false and leaves out as it was.
    const xmlNode* first = element->children;
    if (first == nullptr || first->type != XML_TEXT_NODE || first->content == nullptr)
        return false;
    out = reinterpret_cast<const char*>(first->content);
    return true;
}

// One "cred" element: its own "id" and "kxa-task" make a credential as soon
// as both are known; nested "cred" elements are read on their own. The first
// definition of an ID stays.
void read_credential(const xmlNode* cred, CredentialsList& list) {
    std::string id;
    std::string task;
    for (const xmlNode* child = cred->children; child != nullptr; child = child->next) {
        if (is_element(child, "id"))
            first_text(child, id);
        else if (is_element(child, "kxa-task"))
            first_text(child, task);
        else if (is_element(child, "cred"))
            read_credential(child, list);
        // The test runs after every child, so id and kxa-task may come in either order. Later
        // rounds insert the same ID again, which the set ignores. A second id in the same element
        // would add another credential with the same task.
        if (!id.empty() && !task.empty())
            list.insert(Credential(id, task));
    }
}

}  // namespace

int CredentialXMLDocParser::parseCredentials(CredentialsList& list) {
    static const char* const expression = "/credentials/cred";
    // A null document takes the same error path as a context that could not be created.
    xmlXPathContext* xpath = m_document != nullptr ? xmlXPathNewContext(m_document) : nullptr;
    if (xpath == nullptr) {
        KXCP_ERROR() << "Failed to create XPath context" << std::endl;
        return -1;
    }
    xmlXPathObject* found = xmlXPathEvalExpression(BAD_CAST expression, xpath);
    if (found == nullptr) {
        KXCP_ERROR() << "Failed to evaluate XPath expression - " << expression << std::endl;
        xmlXPathFreeContext(xpath);
        return -1;
    }
    // The expression finds top-level entries only and read_credential descends to the nested ones,
    // so no entry is read twice. Without a match the list stays as it is and the result is still
    // 0.
    if (found->nodesetval != nullptr)
        for (int i = 0; i < found->nodesetval->nodeNr; ++i)
            read_credential(found->nodesetval->nodeTab[i], list);
    xmlXPathFreeObject(found);
    xmlXPathFreeContext(xpath);
    return 0;
}

// --- the holder -------------------------------------------------------------------------

std::unique_ptr<CredentialsList>& CredentialsHolder::held() {
    // The set is created on first use, and returning the pointer by reference lets instance() and
    // reset() replace the same one.
    static std::unique_ptr<CredentialsList> list;
    return list;
}

const CredentialsList* CredentialsHolder::instance() {
    std::unique_ptr<CredentialsList>& list = held();
    if (list)
        return list.get();
    auto loaded = std::make_unique<CredentialsList>();
    // load() answers true on failure, so this is the error branch.
    if (CredentialsHolder().load(*loaded))
        return nullptr;
    list = std::move(loaded);
    return list.get();
}

void CredentialsHolder::reset() {
    // This destroys the set, so a pointer obtained earlier from instance() must not be used
    // afterwards.
    held().reset();
}

bool CredentialsHolder::load(CredentialsList& list) const {
    const std::string etc = KXCPApplicationPrototype::instance()->configuration()->path("etc");
    // Without this test an empty directory would turn the name below into /credentials.xml at the
    // root of the file system.
    if (etc.empty()) {
        KXCP_ERROR() << "Failed to find directory by \"etc\" alias" << std::endl;
        return true;
    }
    xmlDoc* document = xmlDocumentTraits::load(etc + "/credentials.xml");
    if (document == nullptr) {
        KXCP_ERROR() << "Failed to load credentials repository" << std::endl;
        return true;
    }
    const int parsed = CredentialXMLDocParser(document).parseCredentials(list);
    // The tree is freed before the result is looked at, so both outcomes release it. The
    // credentials hold their own copies of the strings and do not point into it.
    xmlDocumentTraits::free(document);
    if (parsed != 0) {
        KXCP_ERROR() << "Failed to parse credentials repository" << std::endl;
        return true;
    }
    return false;
}

// --- security objects -------------------------------------------------------------------

const char* SecurityObject::type_name(int type) {
    switch (type) {
        case GLOBAL:
            return "global";
        case ENV:
            return "env";
        case NODE:
            return "node";
        case UNIT:
            return "unit";
        case SERVER_GROUP:
            return "server_group";
        default:
            return "invalid";
    }
}

std::string SecurityObject::sortKey() const {
    // The key starts with the type's name, so objects sort as env, global, invalid, node,
    // server_group, unit and not by the numbers of SOType.
    return std::string(getTypeName()) + m_guid.toString();
}

bool SecurityObject::operator<(const SecurityObject& other) const {
    return sortKey() < other.sortKey();
}

}  // namespace ZUL
