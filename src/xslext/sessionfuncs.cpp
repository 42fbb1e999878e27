// Session data functions: stylesheets keep state between requests in the
// web session (values that travel with the session in the agent, and local
// values kept in files beside it), as text or as XML trees, and open
// sessions for other log-ons.
//
// A tree is stored as one document whose root "_" holds the stored nodes.
// Read back, the root is renamed " fake node libxslt" (the name of
// libxslt's tree fragments) and returned alone, so stylesheets step into
// its children (qy:sesgettree('x')/*) and giving it back to sesput stores
// its children, not a second wrapper.
//
// Every access is a trace record at level 6; values are shown through
// xslLogValue (secrets masked, long values cut), and whole trees are
// serialised only when the main log keeps level 6.
#include <cassert>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <libxml/tree.h>
#include <libxslt/documents.h>

#include "agent/KXACall.h"
#include "KXLCore/KXLGUID.h"
#include "agent/Session.h"
#include "transform/TransformationManager.h"
#include "transform/WebRequestOperator.h"
#include "KXLCore/vLog.h"
#include "xslext/xslagent.h"
#include "xslext/xslext_internal.h"
#include "KXAXML/XmlTree.h"

namespace {

const xmlChar* const kFakeNode = reinterpret_cast<const xmlChar*>(" fake node libxslt");
const xmlChar* const kTreeRoot = reinterpret_cast<const xmlChar*>("_");

Session* current_session() {
    TransformationManager* op = xslOperator.get();
    return op != nullptr ? op->getSession() : nullptr;
}

void trace(const char* what, const std::string& name, const std::string& shown) {
    KXCP_LOG(6, mainLog) << what << " '" << name << "' => '" << xslLogValue(name, shown) << "'."
                         << std::endl;
}

// The nodes a value to store stands for (see xslArgumentNodes), with the
// wrapper of a tree read back replaced by its children.
std::vector<xmlNode*> stored_nodes(const xmlXPathObject* value) {
    std::vector<xmlNode*> nodes;
    for (xmlNode* node : xslArgumentNodes(value)) {
        if (node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, kFakeNode)) {
            for (xmlNode* child = node->children; child; child = child->next)
                nodes.push_back(child);
        } else {
            nodes.push_back(node);
        }
    }
    return nodes;
}

// The value name stands for: one of the session's values, or (local) of
// its local data.
SessionValue& value_of(Session* session, const std::string& name, bool local) {
    return local ? session->getLocalData(name) : session->getValue(name);
}

// Stores text as the value name (local: as local data, kept in its file).
void store_text(Session* session, const std::string& name, const std::string& text, bool local) {
    if (local)
        session->setLocalDataText(name, text);
    else
        session->getValue(name).setText(text);
}

// A new document "_" holding copies of the nodes; the caller frees it.
xmlDoc* tree_document(const std::vector<xmlNode*>& nodes) {
    xmlDoc* doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    xmlNode* root = doc != nullptr ? xmlNewDocNode(doc, nullptr, kTreeRoot, nullptr) : nullptr;
    if (root == nullptr) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    xmlDocSetRootElement(doc, root);
    for (xmlNode* node : nodes) {
        xmlNode* copy = node->type == XML_ATTRIBUTE_NODE
                            ? xmlNewDocText(doc, to_xml(node_text(node)))
                            : xmlDocCopyNode(node, doc, 1);
        if (copy != nullptr && xmlAddChild(root, copy) == nullptr)
            xmlFreeNode(copy);
    }
    return doc;
}

// sesget(name, local?) and sesgettree(name, local?).
void session_get(xmlXPathParserContext* ctxt, int nargs, bool treesOnly) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1, 2) != 0)
        return;
    bool local = false;
    std::string name;
    if (nargs == 2)
        args.popBoolean(local);
    args.popString(name);
    Session* session = current_session();
    if (session == nullptr) {
        xslPushNodeSet(ctxt);
        return;
    }
    xmlDoc* doc = value_of(session, name, local).toDocument();
    if (mainLog.accepts(6))
        trace(local ? "Local data requested" : "Session data requested", name,
              xslDocumentText(doc));
    if (doc == nullptr) {
        xslPushNodeSet(ctxt);
        return;
    }
    xmlNode* root = xmlDocGetRootElement(doc);
    if (root != nullptr && xmlStrEqual(root->name, kTreeRoot)) {
        xmlNodeSetName(root, kFakeNode);
        xslPushNodeSet(ctxt, xslAdoptDocument(doc) != nullptr ? root : nullptr);
        return;
    }
    if (treesOnly)
        xslPushNodeSet(ctxt);
    else
        xslPushString(ctxt, node_text(reinterpret_cast<xmlNode*>(doc)));
    xmlFreeDoc(doc);
}

void xslSesGet(xmlXPathParserContext* ctxt, int nargs) {
    session_get(ctxt, nargs, false);
}

void xslSesGetTree(xmlXPathParserContext* ctxt, int nargs) {
    session_get(ctxt, nargs, true);
}

void xslSesGetStr(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1, 2) != 0)
        return;
    bool local = false;
    std::string name;
    if (nargs == 2)
        args.popBoolean(local);
    args.popString(name);
    std::string text;
    if (Session* session = current_session()) {
        text = value_of(session, name, local).getText();
        trace(local ? "Local data string requested" : "Session data string requested", name, text);
    }
    xslPushString(ctxt, text);
}

// sesput(name, value, local?) and sesputtree(name, value, local?).
void session_put(xmlXPathParserContext* ctxt, int nargs, bool treesOnly) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(2, 3) != 0)
        return;
    bool local = false;
    XPathObjectImpostor value;
    std::string name;
    if (nargs == 3)
        args.popBoolean(local);
    if (args.popObject(value) != 0)
        return;
    args.popString(name);
    Session* session = current_session();
    if (session == nullptr) {
        xslPushNodeSet(ctxt);
        return;
    }
    if (value->type == XPATH_NODESET || value->type == XPATH_XSLT_TREE) {
        xmlDoc* doc = tree_document(stored_nodes(value.get()));
        if (doc == nullptr) {
            xslErrorStream() << "cannot build the tree of " << name << std::endl;
            xslPushNodeSet(ctxt);
            return;
        }
        if (local)
            session->setLocalDataXML(name, reinterpret_cast<xmlNode*>(doc));
        else
            session->getValue(name).setXML(reinterpret_cast<xmlNode*>(doc));
        if (mainLog.accepts(6))
            trace(local ? "Local data submited" : "Session data submited", name,
                  xslDocumentText(doc));
        xmlFreeDoc(doc);
    } else if (!treesOnly) {
        xmlChar* text = xmlXPathCastToString(value.get());
        const std::string string = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        xmlFree(text);
        store_text(session, name, string, local);
        trace(local ? "Local data submited" : "Session data submited", name, string);
    }
    xslPushNodeSet(ctxt);
}

void xslSesPut(xmlXPathParserContext* ctxt, int nargs) {
    session_put(ctxt, nargs, false);
}

void xslSesPutTree(xmlXPathParserContext* ctxt, int nargs) {
    session_put(ctxt, nargs, true);
}

void xslSesPutStr(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(2, 3) != 0)
        return;
    bool local = false;
    std::string value, name;
    if (nargs == 3)
        args.popBoolean(local);
    args.popString(value);
    args.popString(name);
    if (Session* session = current_session()) {
        store_text(session, name, value, local);
        trace(local ? "Local data string submited" : "Session data string submited", name, value);
    }
    xslPushNodeSet(ctxt);
}

// Stores a session made for another log-on in the agent, through the
// operator that made it, and answers its ID (the caller's Session object
// goes; the session lives on in the agent).
void push_new_session(xmlXPathParserContext* ctxt, Session& made) {
    TransformationManager* op = xslOperator.get();
    assert(op != nullptr);
    const std::string id = made.getSessionID();
    {
        KXACall call{KXL::KXLOperatorSP(op)};
        call.saveSession(&made);
    }
    xslPushString(ctxt, id);
}

// new-hb-session(login, password, values?): a panel session of another
// user; values (elements) become its values by name.
void xslNewHBSession(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(2, 3) != 0)
        return;
    XPathObjectImpostor values;
    std::string password, login;
    if (nargs == 3 && args.popObject(values) != 0)
        return;
    args.popString(password);
    args.popString(login);
    WebRequestOperator* op = xslWebCP();
    std::unique_ptr<Session> made =
        op != nullptr ? op->create_hb_session(login, password) : nullptr;
    if (made == nullptr) {
        xslPushNodeSet(ctxt);
        return;
    }
    if (values.get() != nullptr &&
        (values->type == XPATH_NODESET || values->type == XPATH_XSLT_TREE)) {
        for (xmlNode* node : xslArgumentNodes(values.get()))
            if (node->name != nullptr && node->name[0] != '\0')
                made->getValue(reinterpret_cast<const char*>(node->name)).setText(node_text(node));
    }
    push_new_session(ctxt, *made);
}

// new-dm-session(eids, login): a session of the administrator of the first
// environment given.
void xslNewDMSession(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(2) != 0)
        return;
    std::string login;
    std::set<KXL::KXLEID> eids;
    args.popString(login);
    if (args.popEIDs(eids) != 0 || eids.empty()) {
        xslErrorStream() << "EID is unknown." << std::endl;
        xslPushNodeSet(ctxt);
        return;
    }
    WebRequestOperator* op = xslWebCP();
    std::unique_ptr<Session> made =
        op != nullptr ? op->create_dm_session(*eids.begin(), login) : nullptr;
    if (made == nullptr) {
        xslPushNodeSet(ctxt);
        return;
    }
    push_new_session(ctxt, *made);
}

const _xsltExtEntry entries[] = {
    _xsltExtEntry("sesput", xslSesPut),
    _xsltExtEntry("sesget", xslSesGet),
    _xsltExtEntry("sesputstr", xslSesPutStr),
    _xsltExtEntry("sesgetstr", xslSesGetStr, xslFailResult::string),
    _xsltExtEntry("sesputtree", xslSesPutTree),
    _xsltExtEntry("sesgettree", xslSesGetTree),
    _xsltExtEntry("new-hb-session", xslNewHBSession),
    _xsltExtEntry("new-dm-session", xslNewDMSession),
};

}  // namespace
