// Edited copies of trees, and the operator's configuration update.
//
// XSLT cannot change a tree once it exists, so qy:add-child and
// qy:del-child hand back edited copies: the nodes are copied under a "root"
// element of a new document that the transformation owns, an XPath
// expression (with the stylesheet's namespace bindings) chooses the place,
// and the copies are returned. qy:update-config edits a copy of the
// operator's configuration document the same way, has the agent's "system"
// service accept it, and only then makes it the operator's configuration.
//
// Two things are done with more care than a plain walk would:
//   - a path may select a node and one of its descendants; only the
//     outermost selected node is removed or replaced, so nothing is freed
//     twice;
//   - $config (and anything else the stylesheet took from qy:config())
//     points into the configuration message the operator held when the
//     transformation began. A successful update retires that message into
//     the transformation's named values instead of destroying it, so it
//     lives until the transformation ends.
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/any.hpp>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include "KXAXML/KXAXML.h"
#include "agent/KXCPSyncAccess.h"
#include "agent/KXCPSystemAgent.h"
#include "transform/TransformationManager.h"
#include "KXLCore/vLog.h"
#include "xslext/xslext_internal.h"
#include "KXAXML/XmlTree.h"

namespace {

bool is_tree(const xmlXPathObject* object) {
    return object && (object->type == XPATH_NODESET || object->type == XPATH_XSLT_TREE);
}

bool is_document(const xmlNode* node) {
    return node && (node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE);
}

// Nodes that live in a tree (namespace nodes of a node-set are XPath's own
// copies and are never edited).
bool is_tree_node(const xmlNode* node) {
    return node && node->type != XML_NAMESPACE_DECL;
}

// An XPath context on doc that resolves prefixes as the calling
// stylesheet's expression does; the context node is the document's first
// top-level node (or its root element when asked).
class EditContext {
public:
    EditContext(xmlXPathParserContext* caller, xmlDoc* doc, bool rootElement = false)
        : m_context(xmlXPathNewContext(doc)) {
        if (!m_context)
            throw std::runtime_error("cannot create XPath context");
        if (caller && caller->context) {
            m_context->namespaces = caller->context->namespaces;
            m_context->nsNr = caller->context->nsNr;
        }
        xmlNode* root = rootElement ? xmlDocGetRootElement(doc) : nullptr;
        m_context->node = root ? root : doc->children;
    }
    ~EditContext() {
        m_context->namespaces = nullptr;  // the stylesheet's, not ours
        m_context->nsNr = 0;
        xmlXPathFreeContext(m_context);
    }
    EditContext(const EditContext&) = delete;
    EditContext& operator=(const EditContext&) = delete;

    XmlXPathObjectPtr eval(const std::string& path) const {
        return XmlXPathObjectPtr(xmlXPathEval(to_xml(path.c_str()), m_context));
    }

private:
    xmlXPathContext* m_context;
};

// The nodes of a node-set argument (see xslArgumentNodes); of a tree
// fragment, its first top-level node only unless all are asked for.
std::vector<xmlNode*> source_nodes(const xmlXPathObject* object, bool wholeFragment = false) {
    std::vector<xmlNode*> nodes = xslArgumentNodes(object);
    if (object->type == XPATH_XSLT_TREE && !wholeFragment && nodes.size() > 1)
        nodes.erase(nodes.begin() + 1, nodes.end());
    return nodes;
}

// Adds a node just appended under a copy's root to the copy's set. A text
// node merged into the text before it comes back as that node, which the
// set already holds as its last member; any other node is new. Either way
// the set is not scanned, so a copy costs no more than its size.
void add_appended(xmlNodeSet* set, xmlNode* node) {
    if (set->nodeNr > 0 && set->nodeTab[set->nodeNr - 1] == node)
        return;
    xmlXPathNodeSetAddUnique(set, node);
}

// The tree copy: a new document of the transformation whose "root" holds
// deep copies of the argument's nodes; the result set holds the copies.
xmlXPathObject* copy_node_set(const xmlXPathObject* object, xmlDoc** out) {
    xmlDoc* doc = xmlNewDoc(to_xml("1.0"));
    xmlNode* root = doc ? xmlNewDocNode(doc, nullptr, to_xml("root"), nullptr) : nullptr;
    if (!root) {
        xmlFreeDoc(doc);
        throw std::runtime_error("cannot create the copy's document");
    }
    xmlDocSetRootElement(doc, root);
    if (!xslAdoptDocument(doc))
        throw std::runtime_error("cannot hand the copy to the transformation");
    xmlXPathObject* result = xmlXPathNewNodeSet(nullptr);
    for (xmlNode* node : source_nodes(object)) {
        xmlNode* copy = xmlDocCopyNode(node, doc, 1);
        if (!copy)
            continue;
        if (copy->type == XML_ATTRIBUTE_NODE) {
            xmlFreeNode(copy);
            continue;
        }
        copy = xmlAddChild(root, copy);
        add_appended(result->nodesetval, copy);
    }
    if (out)
        *out = doc;
    return result;
}

// A tree argument's copy to edit (see copy_node_set): the result set, its
// document, and what path selects in it (null when the path fails).
struct TreeCopy {
    xmlDoc* doc = nullptr;
    XmlXPathObjectPtr result;
    XmlXPathObjectPtr found;

    TreeCopy(xmlXPathParserContext* ctxt, const xmlXPathObject* tree, const std::string& path)
        : result(copy_node_set(tree, &doc)) {
        EditContext context(ctxt, doc);
        found = context.eval(path);
    }
};

// The selected tree nodes without those whose ancestor is selected too:
// removing or replacing the outermost one takes its descendants along.
std::vector<xmlNode*> outermost(const xmlNodeSet* set) {
    std::vector<xmlNode*> nodes;
    if (!set)
        return nodes;
    std::unordered_set<const xmlNode*> selected;
    for (int i = 0; i < set->nodeNr; ++i)
        if (is_tree_node(set->nodeTab[i]))
            selected.insert(set->nodeTab[i]);
    for (int i = 0; i < set->nodeNr; ++i) {
        xmlNode* node = set->nodeTab[i];
        if (!is_tree_node(node))
            continue;
        bool inside = false;
        for (const xmlNode* up = node->parent; up && !inside; up = up->parent)
            inside = selected.count(up) != 0;
        if (!inside)
            nodes.push_back(node);
    }
    return nodes;
}

std::string pop_string(xmlXPathParserContext* ctxt) {
    std::string text;
    if (xmlChar* value = xmlXPathPopString(ctxt)) {
        text = reinterpret_cast<const char*>(value);
        xmlFree(value);
    }
    return text;
}

void invalid_argument_type(xmlXPathParserContext* ctxt) {
    xslErrorStream() << "Invalid first argument type" << std::endl;
    ctxt->error = XPATH_INVALID_ARITY;
}

// qy:add-child(tree, path, children)
void xslAddChild(xmlXPathParserContext* ctxt, int nargs) {
    if (!xslDirectArgs("qy:add-child", ctxt, nargs, 3, 3))
        return;
    XmlXPathObjectPtr children(valuePop(ctxt));
    const std::string path = pop_string(ctxt);
    XmlXPathObjectPtr tree(valuePop(ctxt));
    if (!is_tree(tree.get()) || !is_tree(children.get())) {
        invalid_argument_type(ctxt);
        return;
    }
    TreeCopy copy(ctxt, tree.get(), path);
    const xmlXPathObject* found = copy.found.get();
    if (!found || found->type != XPATH_NODESET || !found->nodesetval ||
        found->nodesetval->nodeNr == 0) {
        xslErrorStream() << "lookup xpath failed" << std::endl;
        ctxt->error = XPATH_INVALID_ARITY;
        valuePush(ctxt, xmlXPathNewNodeSet(nullptr));
        return;
    }
    xmlNode* place = found->nodesetval->nodeTab[0];
    if (is_document(place))
        place = place->children;
    if (place && place->type != XML_ELEMENT_NODE)
        place = nullptr;  // only elements take children
    for (xmlNode* child : source_nodes(children.get())) {
        if (is_document(child))
            child = child->children;
        if (!child)
            continue;
        xmlNode* added = xmlDocCopyNode(child, copy.doc, 1);
        if (!added)
            continue;
        if (place) {
            xmlAddChild(place, added);
        } else {
            added = xmlAddChild(xmlDocGetRootElement(copy.doc), added);
            add_appended(copy.result->nodesetval, added);
        }
    }
    valuePush(ctxt, copy.result.release());
}

// qy:del-child(tree, path)
void xslDelChild(xmlXPathParserContext* ctxt, int nargs) {
    if (!xslDirectArgs("qy:del-child", ctxt, nargs, 2, 2))
        return;
    const std::string path = pop_string(ctxt);
    XmlXPathObjectPtr tree(valuePop(ctxt));
    if (!is_tree(tree.get())) {
        invalid_argument_type(ctxt);
        return;
    }
    TreeCopy copy(ctxt, tree.get(), path);
    if (copy.found && copy.found->type == XPATH_NODESET) {
        for (xmlNode* node : outermost(copy.found->nodesetval)) {
            if (is_document(node) || is_document(node->parent)) {
                // The whole copy goes; the document is the transformation's
                // to free.
                copy.result->nodesetval->nodeNr = 0;  // the set holds no namespace nodes
                continue;
            }
            xmlXPathNodeSetDel(copy.result->nodesetval, node);
            xmlUnlinkNode(node);
            xmlFreeNode(node);
        }
    }
    valuePush(ctxt, copy.result.release());
}

// The nodes that path selects in the context's document, after creating
// its missing trailing steps (simple names only) under the deepest prefix
// that selects something.
XmlXPathObjectPtr ensure_path(std::string path, const EditContext& context) {
    std::vector<std::string> missing;  // last step first
    XmlXPathObjectPtr found;
    for (;;) {
        found = context.eval(path);
        if (!found || found->type != XPATH_NODESET)
            throw std::runtime_error("XPath evaluation failed");
        if (found->nodesetval && found->nodesetval->nodeNr > 0)
            break;
        const size_t slash = path.rfind('/');
        const std::string step = slash == std::string::npos ? path : path.substr(slash + 1);
        if (!step.empty() && xmlValidateNCName(to_xml(step.c_str()), 0) != 0)
            throw std::runtime_error("unsupported XPath format");
        missing.push_back(step);
        if (slash == std::string::npos)
            return found;  // a one-step path that selects nothing: nothing to do
        path.erase(slash);
        if (path.empty())
            throw std::runtime_error("unknown reason");
    }
    std::vector<xmlNode*> current;
    for (int i = 0; i < found->nodesetval->nodeNr; ++i)
        current.push_back(found->nodesetval->nodeTab[i]);
    if (missing.empty())
        return found;
    for (auto step = missing.rbegin(); step != missing.rend(); ++step) {
        if (step->empty())
            continue;
        std::vector<xmlNode*> made;
        for (xmlNode* node : current) {
            if (node->type != XML_ELEMENT_NODE)
                throw std::runtime_error("unsupported XPath format");
            if (xmlNode* child = xmlNewChild(node, nullptr, to_xml(step->c_str()), nullptr))
                made.push_back(child);
        }
        current.swap(made);
    }
    XmlXPathObjectPtr created(xmlXPathNewNodeSet(nullptr));
    for (xmlNode* node : current)
        xmlXPathNodeSetAddUnique(created->nodesetval, node);  // distinct nodes
    return created;
}

// Puts deep copies of the new nodes where target was, in their order.
void replace_node(xmlNode* target, const std::vector<xmlNode*>& replacements, xmlDoc* doc) {
    xmlNode* previous = target->prev;
    xmlNode* parent = target->parent;
    xmlUnlinkNode(target);
    xmlFreeNode(target);
    for (xmlNode* node : replacements) {
        xmlNode* copy = xmlDocCopyNode(node, doc, 1);
        if (!copy)
            continue;
        if (previous)
            previous = xmlAddNextSibling(previous, copy);
        else if (parent->children)
            previous = xmlAddPrevSibling(parent->children, copy);
        else
            previous = xmlAddChild(parent, copy);
    }
}

// The configuration message a successful update took from the operator;
// kept in the transformation's named values, destroyed with them.
struct RetiredConfiguration {
    explicit RetiredConfiguration(KXL::KXLMessage* message) : m_message(message) {}
    ~RetiredConfiguration() {
        if (m_message)
            m_message->destroy();
    }
    RetiredConfiguration(const RetiredConfiguration&) = delete;
    RetiredConfiguration& operator=(const RetiredConfiguration&) = delete;

private:
    KXL::KXLMessage* m_message;
};

void retire_until_transformation_ends(KXL::KXLMessage* message) {
    if (!message)
        return;
    auto retired = std::make_shared<RetiredConfiguration>(message);
    boost::any& held = xslGetValue("RetiredConfigurations");
    if (held.empty())
        held = std::vector<std::shared_ptr<RetiredConfiguration>>();
    boost::any_cast<std::vector<std::shared_ptr<RetiredConfiguration>>&>(held).push_back(retired);
}

// Makes doc (taken over) the operator's configuration once the agent has
// accepted it.
void apply_configuration(TransformationManager* op, XmlDocPtr doc) {
    KXCPSystemAgent agent(op->getSyncAccess());
    if (agent.sendConfiguration(doc.get()) != 0)
        throw std::runtime_error("applying new configuration failed");
    KXAXML message;
    message.adoptDoc(doc.release());
    retire_until_transformation_ends(op->swapConfiguration(nullptr));
    op->setConfiguration(&message);  // keeps a copy
    xslGetValue("ConfigXMLDocument") = static_cast<xmlDoc*>(nullptr);
}

// qy:update-config(path, nodes)
void xslUpdateConfig(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(2))
        return;
    XPathObjectImpostor nodes;
    args.popObject(nodes);
    std::string path;
    args.popString(path);

    xmlDoc* const* config = boost::any_cast<xmlDoc*>(&xslGetValue("ConfigXMLDocument"));
    TransformationManager* op = xslOperator.get();
    if (!config || !*config || !op) {
        KXCP_ERROR() << "config update failed with error \"no configuration document\"."
                     << std::endl;
        xslPushBoolean(ctxt, false);
        return;
    }
    XmlDocPtr copy(xmlCopyDoc(*config, 1));
    if (!copy) {
        KXCP_ERROR() << "config update failed with error \"cannot copy the configuration\"."
                     << std::endl;
        xslPushBoolean(ctxt, false);
        return;
    }
    try {
        {
            EditContext context(ctxt, copy.get(), true);
            XmlXPathObjectPtr targets = ensure_path(path, context);
            std::vector<xmlNode*> replacements;
            if (nodes.get() && is_tree(nodes.get()))
                for (xmlNode* node : source_nodes(nodes.get(), true))
                    if (node->type != XML_ATTRIBUTE_NODE)
                        replacements.push_back(node);
            std::vector<xmlNode*> chosen = outermost(targets->nodesetval);
            if (!chosen.empty() && is_document(chosen.front())) {
                std::vector<xmlNode*> top;
                for (xmlNode* child = chosen.front()->children; child; child = child->next)
                    top.push_back(child);
                chosen.swap(top);
            }
            for (xmlNode* target : chosen) replace_node(target, replacements, copy.get());
        }
        apply_configuration(op, std::move(copy));
        xslPushBoolean(ctxt, true);
    } catch (const std::exception& e) {
        KXCP_ERROR() << "config update failed with error \"" << e.what() << "\"." << std::endl;
        xslPushBoolean(ctxt, false);
    }
}

const _xsltExtEntry entries[] = {
    _xsltExtEntry("add-child", xslAddChild),
    _xsltExtEntry("del-child", xslDelChild),
    _xsltExtEntry("update-config", xslUpdateConfig, xslFailResult::boolean),
};

}  // namespace
