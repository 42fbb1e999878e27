// The panel's UI controls for screen stylesheets: the extension elements
// toolbar-panel, dashboard-panel, navbar and tabbar-panel (namespace
// "/xsl/cp/ui/control"), which insert their markup at the current output
// node, and the functions get-screen-stack and get-path-stack.
//
// The repositories come through the operator's document cache; the panels
// themselves are built by ZUL (Panels.h). The folder path of the
// navigation bar is asked of the infrastructure manager once per bar.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <libxml/tree.h>
#include <libxslt/xsltutils.h>

#include "transform/ClientContext.h"
#include "transform/KXAMsgDocument.h"
#include "application/KXCPTimeProfile.h"
#include "KXLAgents/KXLInfrastructureM.h"
#include "KXLCore/KXLGUID.h"
#include "ui/Panels.h"
#include "transform/TransformationManager.h"
#include "KXLCore/vLog.h"
#include "xslext/xslext_internal.h"
#include "KXAXML/XmlTree.h"

namespace {

// Builds panel markup for a screen or a tab bar and delivers it in two ways: element handlers copy
// it into the output tree, and XPath functions answer with the root of a document handed to the
// transformation. Behind both, helper functions load a repository, call the ZUL builder and return
// an owned XmlDocPtr. The toolbar, the navigation bar and both functions start from the screen
// stack. Failures mostly travel upwards as a null pointer, with callers adding their own line
// through report, whose format may hold at most one %s, filled from value.
void report(const char* format, const std::string& value = std::string()) {
    xsltGenericError(xsltGenericErrorContext, format, value.c_str());
}

// The repository document (owned by the document cache or the
// transformation); null after a report.
xmlDoc* loadRepository(const char* alias, const char* file, xsltTransformContext* xslt) {
    ClientContext* client = xslt != nullptr ? static_cast<ClientContext*>(xslt->_private) : nullptr;
    // get_cached_document leaves its answer on an XPath value stack, so a parser context without
    // an expression is made just to receive it. It borrows the transformation's XPath context,
    // which stays alive when the parser context is freed.
    xmlXPathParserContext* parser =
        xslt != nullptr ? xmlXPathNewParserContext(nullptr, xslt->xpathCtxt) : nullptr;
    if (client == nullptr || parser == nullptr ||
        client->getDocumentsContainer().get_cached_document(alias, file, parser) != 0) {
        xmlXPathFreeParserContext(parser);
        report("loadRepositoryFile: failed to load \"%s\"\n", file);
        return nullptr;
    }
    xmlXPathObject* value = valuePop(parser);
    xmlDoc* doc = nullptr;
    // The first node of the answer is taken as the document node itself. Freeing the XPath object
    // releases the set but not its nodes, so doc stays valid, and callers must not free it.
    if (value != nullptr && value->nodesetval != nullptr && value->nodesetval->nodeNr > 0)
        doc = reinterpret_cast<xmlDoc*>(value->nodesetval->nodeTab[0]);
    xmlXPathFreeObject(value);
    xmlXPathFreeParserContext(parser);
    if (doc == nullptr)
        report("loadRepositoryFile: repository document is empty\n");
    return doc;
}

// Wraps the client's session values in two callbacks for the panel builders. They capture the raw
// client pointer, so the session must not be used after the client is gone. Without a client the
// session is returned with neither callback set.
ZUL::PanelSession session_of(xsltTransformContext* xslt) {
    ClientContext* client = xslt != nullptr ? static_cast<ClientContext*>(xslt->_private) : nullptr;
    ZUL::PanelSession session;
    if (client == nullptr)
        return session;
    session.get = [client](const std::string& name) {
        std::string value;
        client->getSessionValue(name, value);
        return value;
    };
    session.set = [client](const std::string& name, const std::string& value) {
        client->setSessionValue(name, value);
    };
    return session;
}

// The screens document stays with its owner, while the built stack belongs to the caller. Problems
// the builder finds go both to the log and to the transformation's error output, and they do not
// by themselves make the result null.
XmlDocPtr getScreenStack(xsltTransformContext* xslt, const std::string& screenId) {
    KXCPTimeProfileScope profile("ext:getScreenStack");
    xmlDoc* screens = loadRepository("etc", "screens.xml", xslt);
    if (screens == nullptr) {
        report("getScreenStack: failed to load screens repository\n");
        return nullptr;
    }
    return XmlDocPtr(
        ZUL::buildScreenStack(screens, screenId, session_of(xslt), [](const std::string& problem) {
            KXCP_ERROR() << problem << std::endl;
            report("getScreenStack: %s\n", problem);
        }));
}

// The folders of the session's current folder path, as the infrastructure
// manager lists them; none when there is no current folder or the query
// fails.
std::vector<ZUL::PanelFolder> current_folders(xsltTransformContext* xslt) {
    std::vector<ZUL::PanelFolder> folders;
    ClientContext* client = xslt != nullptr ? static_cast<ClientContext*>(xslt->_private) : nullptr;
    TransformationManager* manager =
        client != nullptr ? client->getTransformationManager() : nullptr;
    if (manager == nullptr)
        return folders;
    // No current folder, an ID that does not parse and a failed query all end in the same empty
    // list, with no report from here, so the caller cannot tell them apart.
    const std::string current = client->getCurrentFolderID();
    KXL::KXLGUID folder;
    if (current.empty() || folder.fromString(current) != 0)
        return folders;
    KXL::KXLInfrastructureMAgent agent(KXL::KXLEID::EID_INVALID, manager->getSyncAccess());
    std::vector<KXL::KXLInfrastructureNode> nodes;
    if (agent.list(&nodes, folder, 3) != 0)
        return folders;
    // Entries without folder attributes have no title to show and are skipped; the rest keep the
    // order in which the manager listed them.
    for (const KXL::KXLInfrastructureNode& node : nodes)
        if (node.folderAttributes.isSpecified())
            folders.push_back({node.folderAttributes.get().title, node.id.toString()});
    return folders;
}

XmlDocPtr getScreenPath(xsltTransformContext* xslt, const std::string& screenId) {
    KXCPTimeProfileScope profile("ext:getScreenPath");
    XmlDocPtr stack = getScreenStack(xslt, screenId);
    if (!stack) {
        report("getScreenPath: failed to calculate screen \"%s\" stack\n", screenId);
        return nullptr;
    }
    // The folder query is passed as a callback, so it runs only when the builder asks for it. The
    // callback holds the raw xslt pointer and is meant for use during this call.
    return XmlDocPtr(ZUL::buildNavbar(stack.get(), [xslt] { return current_folders(xslt); }));
}

XmlDocPtr getToolbarPanel(xsltTransformContext* xslt, const std::string& screenId) {
    KXCPTimeProfileScope profile("ext:getToolbarPanel");
    xmlDoc* toolbars = loadRepository("kxhb", "toolbars.xml", xslt);
    // Unlike in getDashboardPanel, a missing repository is only reported here and the builder is
    // still called. The stack may be null as well, so the builder can receive null for either
    // document.
    if (toolbars == nullptr)
        report("getToolbarPanel: failed to load toolbar repository\n");
    XmlDocPtr stack = getScreenStack(xslt, screenId);
    return XmlDocPtr(ZUL::buildToolbarPanel(toolbars, stack.get()));
}

// Needs no screen stack: the builder picks the panel by screenId alone, and without the repository
// there is nothing to pick from, so the call ends early.
XmlDocPtr getDashboardPanel(xsltTransformContext* xslt, const std::string& screenId) {
    KXCPTimeProfileScope profile("ext:getDashboardPanel");
    xmlDoc* dashboards = loadRepository("kxhb", "dashboard.xml", xslt);
    if (dashboards == nullptr) {
        report("getDashboardPanel: failed to load dashboard repository\n");
        return nullptr;
    }
    return XmlDocPtr(ZUL::buildDashboardPanel(dashboards, screenId));
}

XmlDocPtr getTabPanel(xsltTransformContext* xslt, const std::string& barId,
                      const std::string& tabId) {
    KXCPTimeProfileScope profile("ext:getTabPanel");
    xmlDoc* tabs = loadRepository("kxhb", "tabs.xml", xslt);
    // The builder is called even without the repository, so tabs may be null there. Errors it
    // finds go to the log only, not to the transformation's error output.
    if (tabs == nullptr)
        report("getTabPanel: failed to load tabs repository\n");
    return XmlDocPtr(ZUL::buildTabPanel(
        tabs, barId, tabId, [](const std::string& error) { KXCP_ERROR() << error << std::endl; }));
}

// --- elements ----------------------------------------------------------------------------

// The attribute as literal text; false when it is absent.
bool literal(const xmlNode* inst, const char* name, std::string& value) {
    // The text is taken as written, so an attribute value template such as {$id} is not evaluated
    // and arrives with its braces. On false, value is left untouched; an attribute that is present
    // but empty gives true and an empty string.
    xmlChar* text = xmlGetProp(inst, reinterpret_cast<const xmlChar*>(name));
    if (text == nullptr)
        return false;
    value = reinterpret_cast<const char*>(text);
    xmlFree(text);
    return true;
}

// Inserts a deep copy of the panel's root at the current output node.
void insert_panel(xsltTransformContext* ctxt, const XmlDocPtr& panel) {
    xmlNode* root = xmlDocGetRootElement(panel.get());
    // A panel without a root element, or a transformation with no current output node, inserts
    // nothing and reports nothing.
    if (root == nullptr || ctxt->insert == nullptr)
        return;
    // The copy is made for the output document because the panel is freed when the caller's
    // XmlDocPtr goes out of scope. If it cannot be attached, nobody else owns it and it is freed
    // here.
    xmlNode* copy = xmlDocCopyNode(root, ctxt->output, 1);
    if (copy != nullptr && xmlAddChild(ctxt->insert, copy) == nullptr)
        xmlFreeNode(copy);
}

void xslUIToolbarPanelElem(xsltTransformContext* ctxt, xmlNode*, xmlNode* inst, xsltElemPreComp*) {
    KXCPTimeProfileScope profile("ext:xslUIToolbarPanelElem");
    std::string screenId;
    // Only an absent attribute is refused; an empty screen ID goes on to the builders. The
    // navigation bar below is stricter and refuses an empty one too.
    if (!literal(inst, "screen-id", screenId)) {
        report("xslUIToolbarPanelElem: \"screen-id\" attribute not defined\n");
        return;
    }
    XmlDocPtr panel = getToolbarPanel(ctxt, screenId);
    if (!panel) {
        report("xslUIToolbarPanelElem: failed to get toolbar panel\n");
        return;
    }
    insert_panel(ctxt, panel);
}

void xslUIDashboardPanelElem(xsltTransformContext* ctxt, xmlNode*, xmlNode* inst,
                             xsltElemPreComp*) {
    KXCPTimeProfileScope profile("ext:xslUIDashboardPanelElem");
    std::string screenId;
    if (!literal(inst, "screen-id", screenId)) {
        report("xslUIDashboardPanelElem: \"screen-id\" attribute not defined\n");
        return;
    }
    XmlDocPtr panel = getDashboardPanel(ctxt, screenId);
    if (!panel) {
        report("xslUIDashboardPanelElem: failed to get dashboard panel\n");
        return;
    }
    insert_panel(ctxt, panel);
}

void xslUINavbarElem(xsltTransformContext* ctxt, xmlNode*, xmlNode* inst, xsltElemPreComp*) {
    KXCPTimeProfileScope profile("ext:xslUINavbarElem");
    std::string screenId;
    if (!literal(inst, "screen-id", screenId) || screenId.empty()) {
        report("xslUINavbarElem: \"screen-id\" attribute not defined or empty\n");
        return;
    }
    XmlDocPtr panel = getScreenPath(ctxt, screenId);
    if (!panel) {
        report("xslUINavbarElem: failed to get screen path\n");
        return;
    }
    insert_panel(ctxt, panel);
}

void xslUITabbarPanelElem(xsltTransformContext* ctxt, xmlNode*, xmlNode* inst, xsltElemPreComp*) {
    KXCPTimeProfileScope profile("ext:xslUITabbarPanelElem");
    std::string barId, tabId, subTab;
    if (!literal(inst, "id", barId) || barId.empty()) {
        report("xslUITabbarPanelElem: \"id\" attribute not defined or empty\n");
        return;
    }
    if (!literal(inst, "current-tab", tabId) || tabId.empty()) {
        report("xslUITabbarPanelElem: \"current-tab\" attribute not defined or empty\n");
        return;
    }
    XmlDocPtr panel = getTabPanel(ctxt, barId, tabId);
    if (!panel) {
        report("xslUITabbarPanelElem: failed to get tabbar panel\n");
        return;
    }
    xmlNode* root = xmlDocGetRootElement(panel.get());
    // The attributes go on the panel's own root before insert_panel, since that call copies the
    // root and later changes would not reach the output. They replace values of the same name set
    // by the builder.
    xmlSetProp(root, reinterpret_cast<const xmlChar*>("id"),
               reinterpret_cast<const xmlChar*>(barId.c_str()));
    xmlSetProp(root, reinterpret_cast<const xmlChar*>("current-tab"),
               reinterpret_cast<const xmlChar*>(tabId.c_str()));
    // The subtab is optional. When the attribute is absent the root is left as built; when it is
    // present but empty, an empty value is written.
    if (literal(inst, "current-subtab", subTab))
        xmlSetProp(root, reinterpret_cast<const xmlChar*>("current-subtab"),
                   reinterpret_cast<const xmlChar*>(subTab.c_str()));
    insert_panel(ctxt, panel);
}

// --- functions ---------------------------------------------------------------------------

// The screen ID argument of get-screen-stack and get-path-stack; false when
// the call is answered already (a wrong count; an empty ID: an empty
// node-set).
bool screen_id_argument(xmlXPathParserContext* ctxt, int nargs, std::string& screenId) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1) != 0 || args.popString(screenId) != 0)
        return false;
    if (!screenId.empty())
        return true;
    xslPushNodeSet(ctxt);
    return false;
}

// Hands the document to the transformation and answers its root.
void push_root(xmlXPathParserContext* ctxt, XmlDocPtr document) {
    // The node-set will only point at the root, so the document must outlive this call. Ownership
    // therefore leaves the XmlDocPtr and goes to the transformation before the root is pushed.
    xmlDoc* doc = xslAdoptDocument(document.release());
    xslPushNodeSet(ctxt, doc != nullptr ? xmlDocGetRootElement(doc) : nullptr);
}

void xslGetScreenStack(xmlXPathParserContext* ctxt, int nargs) {
    std::string screenId;
    if (!screen_id_argument(ctxt, nargs, screenId))
        return;
    // An XPath function receives only the parser context, so the transformation comes from
    // xslTransformation, where the element handlers get it as an argument.
    XmlDocPtr stack = getScreenStack(xslTransformation.get(), screenId);
    if (!stack) {
        report("xslGetScreenStack: failed to get screen \"%s\" stack\n", screenId);
        return;
    }
    // A stack without any children is answered as an empty node-set, so a stylesheet can test the
    // result directly. The document was not handed over in that case and is freed on return.
    xmlNode* fake = xmlDocGetRootElement(stack.get());
    if (fake == nullptr || fake->children == nullptr) {
        xslPushNodeSet(ctxt);
        return;
    }
    push_root(ctxt, std::move(stack));
}

// Differs from get-screen-stack in that the root is answered even when it has no children.
void xslGetPathStack(xmlXPathParserContext* ctxt, int nargs) {
    std::string screenId;
    if (!screen_id_argument(ctxt, nargs, screenId))
        return;
    XmlDocPtr path = getScreenPath(xslTransformation.get(), screenId);
    if (!path) {
        report("xslGetPathStack: failed to get screen \"%s\" path\n", screenId);
        return;
    }
    push_root(ctxt, std::move(path));
}

// The elements pass null for the compile step, so their attributes are read anew each time the
// element runs. The functions give no namespace, while the elements name XSL_NS_UI_CONTROL.
_xsltExtEntry entries[] = {
    _xsltExtEntry("get-screen-stack", xslGetScreenStack),
    _xsltExtEntry("get-path-stack", xslGetPathStack),
    _xsltExtEntry("toolbar-panel", XSL_NS_UI_CONTROL, nullptr, xslUIToolbarPanelElem),
    _xsltExtEntry("dashboard-panel", XSL_NS_UI_CONTROL, nullptr, xslUIDashboardPanelElem),
    _xsltExtEntry("navbar", XSL_NS_UI_CONTROL, nullptr, xslUINavbarElem),
    _xsltExtEntry("tabbar-panel", XSL_NS_UI_CONTROL, nullptr, xslUITabbarPanelElem),
};

}  // namespace
