// Screen stacks and panels from the repository files (see Panels.h).
#include "ui/Panels.h"

#include <algorithm>
#include <map>
#include <set>

#include <libxml/tree.h>

#include "KXLCore/KXLBase64.h"
#include "KXLCore/vLog.h"
#include "KXAXML/XmlTree.h"
#include "transform/XSLNamespaces.h"
#include "ui/XmlText.h"

namespace ZUL {

namespace {

// Accepts null and non-element nodes, so callers can pass siblings and text nodes unchecked. Only
// the local name is compared: "tab" matches whatever namespace the element is in.
bool named(const xmlNode* node, const char* name) {
    return node != nullptr && node->type == XML_ELEMENT_NODE &&
           xmlStrEqual(node->name, to_xml(name));
}

// An attribute that is present but empty counts here, while attr() returns "" both for that case
// and for an absent one. Callers that must tell the two apart test has() first.
bool has(const xmlNode* node, const char* name) {
    return xmlHasProp(node, to_xml(name)) != nullptr;
}

// The attribute's text; "" when absent (an attribute without text too).
std::string attr(const xmlNode* node, const char* name) {
    // xmlGetProp returns an allocated copy, so it is taken into a std::string and then released
    // with xmlFree; null passes through both steps.
    xmlChar* value = xmlGetProp(node, to_xml(name));
    std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

// An absent attribute stays absent instead of becoming an empty one. xmlNewProp adds without
// looking for an attribute of the same name, so the target must not carry it yet.
void copy_attr(const xmlNode* from, xmlNode* to, const char* name) {
    if (has(from, name))
        xmlNewProp(to, to_xml(name), to_xml(attr(from, name).c_str()));
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// A new document whose root is "ui:<name>" declaring the "ui" namespace.
xmlDoc* new_panel(const char* name, xmlNode** root, xmlNs** ns) {
    xmlDoc* doc = xmlNewDoc(to_xml("1.0"));
    if (doc == nullptr)
        return nullptr;
    *root = xmlNewDocNode(doc, nullptr, to_xml(name), nullptr);
    // The node is not linked to the document until xmlDocSetRootElement, and on this path there is
    // no node, so freeing the document releases everything.
    if (*root == nullptr) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    xmlDocSetRootElement(doc, *root);
    *ns = xmlNewNs(*root, to_xml(XSL_NS_UI), to_xml("ui"));
    // xmlNewNs only declares the prefix on the element; this call puts the root itself into the
    // namespace. The caller owns the returned document, while root and ns belong to it and die
    // with it.
    xmlSetNs(*root, *ns);
    return doc;
}

// A deep copy of node appended to parent (in parent's document).
xmlNode* append_copy(xmlNode* parent, const xmlNode* node) {
    // The cast only satisfies libxml2's signature; the source is read, not changed. The last
    // argument, 1, asks for attributes and descendants too.
    xmlNode* copy = xmlDocCopyNode(const_cast<xmlNode*>(node), parent->doc, 1);
    // A copy that could not be linked has no owner, so it is freed here. Null therefore means that
    // nothing was added.
    if (copy != nullptr && xmlAddChild(parent, copy) == nullptr) {
        xmlFreeNode(copy);
        return nullptr;
    }
    return copy;
}

// The children of the repository's root element (none when the root is
// not named root).
std::vector<xmlNode*> root_children(xmlDoc* doc, const char* root, const char* child) {
    // The pointers are borrowed from doc and are valid only as long as it is. A null doc or
    // another root name gives an empty list, which callers treat as a repository without entries.
    std::vector<xmlNode*> out;
    xmlNode* top = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (!named(top, root))
        return out;
    for (xmlNode* node = top->children; node != nullptr; node = node->next)
        if (named(node, child))
            out.push_back(node);
    return out;
}

// --- screen stack ----------------------------------------------------------------------

void trace(const std::string& text) {
    KXCP_LOG(6, mainLog) << text << std::endl;
}

// Every "screen" element with an "id", in document order, and by id.
class ScreenIndex {
public:
    explicit ScreenIndex(xmlNode* node) { collect(node); }

    // Several screens may share an id. A multimap keeps equal keys in insertion order, so they
    // come back in document order, and an unknown id gives an empty list.
    std::vector<xmlNode*> byId(const std::string& id) const {
        std::vector<xmlNode*> out;
        auto range = m_ids.equal_range(id);
        for (auto it = range.first; it != range.second; ++it) out.push_back(m_screens[it->second]);
        return out;
    }

private:
    // Walks a node and its following siblings, descending into each element, so screens nested in
    // other elements or in other screens are indexed too, the outer one first. A null node ends
    // the recursion.
    void collect(xmlNode* node) {
        for (; node != nullptr; node = node->next) {
            if (node->type != XML_ELEMENT_NODE)
                continue;
            if (named(node, "screen") && has(node, "id")) {
                // The size before push_back is the position the node is about to take, so the id
                // must be stored first.
                m_ids.emplace(attr(node, "id"), m_screens.size());
                m_screens.push_back(node);
            }
            collect(node->children);
        }
    }

    // Borrowed nodes of the indexed document, which must outlive the index. m_ids holds positions
    // in this vector.
    std::vector<xmlNode*> m_screens;
    std::multimap<std::string, std::size_t> m_ids;
};

// Whether a "branch" child of a screen with that id has the id and the
// direct value.
bool branch_matches(const ScreenIndex& index, const std::string& parent, const std::string& branch,
                    const std::string& value) {
    // All screens sharing the parent id are searched and one match is enough. An unknown parent id
    // gives no match.
    for (xmlNode* screen : index.byId(parent)) {
        for (xmlNode* child = screen->children; child != nullptr; child = child->next) {
            if (!named(child, "branch"))
                continue;
            // A missing "direct" reads as "", so such a branch matches when the session holds no
            // value for it.
            const bool matched = attr(child, "id") == branch && attr(child, "direct") == value;
            trace("\t\t Branch \"" + branch + "/" + value + " " +
                  (matched ? "matched" : "not matched"));
            if (matched)
                return true;
        }
    }
    return false;
}

// The screens of the path, requested screen first.
std::vector<xmlNode*> screen_path(const ScreenIndex& index, const std::string& screenId,
                                  const PanelSession& session,
                                  const std::function<void(const std::string&)>& report) {
    // Each round looks up the current id, settles on one of its screens, appends it and moves on
    // to its parent. If c names b and b names a, the result is c, b, a; buildScreenStack reverses
    // it.
    std::vector<xmlNode*> path;
    std::string current = screenId;
    for (int level = 1;; ++level) {
        trace("Processing path level for screen " + quoted(current));
        // Checked before the lookup: round 65 is the first to stop here, when 64 screens have been
        // collected, and those are still returned.
        if (level > kMaxScreenDepth) {
            report("screen \"" + screenId + "\" has more than " + std::to_string(kMaxScreenDepth) +
                   " levels of parents");
            return path;
        }
        const std::vector<xmlNode*> screens = index.byId(current);
        // Only the requested screen writes branch values, and only when its id is unique. It
        // happens before the parents are examined, so the lookups below already see the new
        // values. A branch with id "a" and direct "x" stores "branch-a" = "x".
        if (level == 1 && screens.size() == 1) {
            trace("\t Single screen with ID " + quoted(current) + " found, set up it's branches");
            for (xmlNode* child = screens[0]->children; child != nullptr; child = child->next)
                if (named(child, "branch") && has(child, "id") && session.set)
                    session.set("branch-" + attr(child, "id"), attr(child, "direct"));
        }
        // decided means that this level is settled, by a usable parent or by having none; found
        // means that the candidate last examined names a parent. Decided without found marks the
        // top of the path.
        bool decided = false;
        bool found = false;
        xmlNode* screen = nullptr;
        for (xmlNode* candidate : screens) {
            screen = candidate;
            found = false;
            // "parent-id" takes precedence: the "parent" children are not looked at when it is
            // present.
            if (has(candidate, "parent-id")) {
                const std::string parent = attr(candidate, "parent-id");
                trace("Screen " + quoted(current) + "  parent attribute found - " + quoted(parent));
                current = parent;
                decided = found = true;
                break;
            }
            for (xmlNode* child = candidate->children; child != nullptr && !decided;
                 child = child->next) {
                if (!named(child, "parent"))
                    continue;
                found = true;
                if (!has(child, "id"))
                    continue;
                const std::string parent = attr(child, "id");
                trace("\t Parent found - " + quoted(parent));
                // Set before the branch is checked. A parent that does not match leaves its id
                // here, but the next round is reached only after a match has ended the search, so
                // it then holds the right parent.
                current = parent;
                const std::string branch = attr(child, "branch");
                // A parent without a branch is unconditional and ends the search, so the order of
                // the "parent" children matters.
                if (branch.empty()) {
                    decided = true;
                    break;
                }
                const std::string value = session.get ? session.get("branch-" + branch) : "";
                trace("\t Processing parent screen " + quoted(parent));
                decided = branch_matches(index, parent, branch, value);
            }
            // No parent of either kind: this is a top-most screen, which is added below and ends
            // the path.
            if (!found)
                decided = true;
            if (decided)
                break;
        }
        // Either no screen has this id, or the screens name parents and none fits. The screen at
        // this level is left out, and the ones collected before it are returned.
        if (!decided)
            return path;
        // Nodes are compared rather than ids, since ids may repeat. With a naming b and b naming
        // a, the third round meets a again and the path stays a, b.
        if (std::find(path.begin(), path.end(), screen) != path.end()) {
            report("screen \"" + attr(screen, "id") + "\" is its own ancestor");
            return path;
        }
        trace(found ? "Screen added to path, continue processing path " + current
                    : std::string("Screen added to path, stop processing path "));
        path.push_back(screen);
        if (!found)
            return path;
    }
}

// The toolbar object types of a screen: "toolbar" children with "obj-type"
// of the screen, then of each ancestor element up to the document.
std::vector<std::string> toolbar_types(xmlNode* screen) {
    // Nearest level first. The climb ends at the document node, which is not an element. Repeated
    // types are kept here; buildToolbarPanel folds them.
    std::vector<std::string> types;
    for (xmlNode* level = screen; level != nullptr && level->type == XML_ELEMENT_NODE;
         level = level->parent)
        for (xmlNode* child = level->children; child != nullptr; child = child->next)
            if (named(child, "toolbar") && has(child, "obj-type"))
                types.push_back(attr(child, "obj-type"));
    return types;
}

// "/kx/cp" dropped from the front of an href that goes on after it.
std::string panel_href(const std::string& href) {
    // "/kx/cp/users" becomes "/users", while a bare "/kx/cp" stays as it is because the result
    // would be empty.
    static const std::string prefix = "/kx/cp";
    if (href.size() > prefix.size() && href.compare(0, prefix.size(), prefix) == 0)
        return href.substr(prefix.size());
    return href;
}

// --- tabs ------------------------------------------------------------------------------

bool has_tab(const xmlNode* node, const std::string& tabId) {
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        // Searches at any depth and through elements of any name, which is wider than add_tabs,
        // where only tabs placed directly in tabs are followed.
        if ((named(child, "tab") && attr(child, "id") == tabId) || has_tab(child, tabId))
            return true;
    }
    return false;
}

// A copy of element's attributes on a new "ui:<name>" child of parent.
xmlNode* attribute_copy(xmlNode* parent, xmlNs* ns, const xmlNode* element, const char* name) {
    // Children are not copied; add_tabs creates those it wants. Attributes that are in a namespace
    // are skipped.
    xmlNode* copy = xmlNewChild(parent, ns, to_xml(name), nullptr);
    for (const xmlAttr* a = element->properties; a != nullptr; a = a->next) {
        if (a->ns != nullptr)
            continue;
        copy_attr(element, copy, reinterpret_cast<const char*>(a->name));
    }
    return copy;
}

// ui:tab copies of the "tab" children of from under bar; true when one of
// them (or a sub-tab) is the current tab.
bool add_tabs(xmlNode* bar, xmlNs* ns, const xmlNode* from, const std::string& tabId) {
    bool selected = false;
    for (const xmlNode* tab = from->children; tab != nullptr; tab = tab->next) {
        if (!named(tab, "tab"))
            continue;
        // Tabs are copied whether or not they are current, so the loop does not stop at a match.
        // With tabId "ip" and a tab "net" holding "dns" and "ip", both "ip" and "net" get
        // selected="true", and "dns" does not.
        xmlNode* copy = attribute_copy(bar, ns, tab, "tab");
        bool mark = attr(tab, "id") == tabId;
        bool subTabs = false;
        for (const xmlNode* child = tab->children; child != nullptr && !subTabs;
             child = child->next)
            subTabs = named(child, "tab");
        if (subTabs) {
            xmlNode* subBar = xmlNewChild(copy, ns, to_xml("tab-bar"), nullptr);
            xmlNewProp(subBar, to_xml("id"), to_xml(attr(tab, "id").c_str()));
            // The recursive call must stay on the left of ||: it also copies the sub-tabs, and
            // would be skipped for a tab that is itself current.
            mark = add_tabs(subBar, ns, tab, tabId) || mark;
        }
        // xmlSetProp replaces a "selected" value that came with the copied attributes, where
        // xmlNewProp would add a second one.
        if (mark)
            xmlSetProp(copy, to_xml("selected"), to_xml("true"));
        selected = selected || mark;
    }
    return selected;
}

}  // namespace

_xmlDoc* buildScreenStack(_xmlDoc* screens, const std::string& screenId,
                          const PanelSession& session,
                          const std::function<void(const std::string&)>& report) {
    if (screens == nullptr)
        return nullptr;
    const ScreenIndex index(xmlDocGetRootElement(screens));
    std::vector<xmlNode*> path = screen_path(index, screenId, session, report);

    xmlDoc* doc = xmlNewDoc(to_xml("1.0"));
    xmlNode* fake = doc != nullptr ? xmlNewDocNode(doc, nullptr, to_xml("fake"), nullptr) : nullptr;
    // Reached with a null doc as well, which xmlFreeDoc accepts.
    if (fake == nullptr) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    xmlDocSetRootElement(doc, fake);
    xmlNode* requested = nullptr;
    // The path runs from the requested screen upwards, so it is walked backwards to put the
    // top-most first. The last copy made is the requested screen's; an empty path leaves requested
    // null.
    for (auto screen = path.rbegin(); screen != path.rend(); ++screen)
        requested = append_copy(fake, *screen);
    // The types are read from the repository node, since the copy has "fake" as its parent and has
    // lost its real ancestors.
    if (requested != nullptr)
        for (const std::string& type : toolbar_types(path.front())) {
            xmlNode* item = xmlNewChild(requested, nullptr, to_xml("toolbar-obj-type"), nullptr);
            xmlNewProp(item, to_xml("id"), to_xml(type.c_str()));
        }
    return doc;
}

_xmlDoc* buildNavbar(_xmlDoc* stack, const std::function<std::vector<PanelFolder>()>& folders) {
    xmlNode* root = nullptr;
    xmlNs* ns = nullptr;
    xmlDoc* doc = new_panel("navbar", &root, &ns);
    if (doc == nullptr)
        return nullptr;
    xmlNode* fake = stack != nullptr ? xmlDocGetRootElement(stack) : nullptr;
    // Kept across the loop, because a later "unit" screen takes its title from the path fetched
    // for an earlier "base" or "folder" one.
    std::vector<PanelFolder> path;
    // A separate flag, since an empty path is also a valid answer and must not cause a second
    // call.
    bool asked = false;
    for (xmlNode* screen = fake != nullptr ? fake->children : nullptr; screen != nullptr;
         screen = screen->next) {
        if (screen->type != XML_ELEMENT_NODE)
            continue;
        const std::string kind = attr(screen, "folders-path");
        if (!asked && (kind == "base" || kind == "folder")) {
            asked = true;
            if (folders)
                path = folders();
        }
        if (kind == "base") {
            // Leaves out the first and the last folder: four folders give items for the second and
            // third, and fewer than three give none. Writing i + 1 < size() avoids the unsigned
            // wrap of size() - 1 on an empty path.
            for (std::size_t i = 1; i + 1 < path.size(); ++i) {
                xmlNode* item = xmlNewChild(root, ns, to_xml("navbar-item"), nullptr);
                xmlNewProp(item, to_xml("id"), to_xml("10.00.00.01.05"));
                xmlNewProp(item, to_xml("title"), to_xml(xslXmlText(path[i].name).c_str()));
                const std::string href =
                    "/core/folders/index?id=" + KXL::Base64::encode(path[i].guid);
                xmlNewProp(item, to_xml("href"), to_xml(href.c_str()));
            }
            // The folder items stand in for the "base" screen, which gets no item of its own.
            continue;
        }
        xmlNode* item = xmlNewChild(root, ns, to_xml("navbar-item"), nullptr);
        if (kind == "unit") {
            const std::string title = path.empty() ? std::string() : path.back().name;
            xmlNewProp(item, to_xml("title"), to_xml(xslXmlText(title).c_str()));
        } else {
            copy_attr(screen, item, "title");
        }
        // Handled apart from the attributes copied below because its value is rewritten by
        // panel_href.
        if (has(screen, "href"))
            xmlNewProp(item, to_xml("href"), to_xml(panel_href(attr(screen, "href")).c_str()));
        for (const char* name : {"id", "folders-path", "tip", "icon"})
            copy_attr(screen, item, name);
    }
    return doc;
}

_xmlDoc* buildToolbarPanel(_xmlDoc* toolbars, _xmlDoc* stack) {
    xmlNode* root = nullptr;
    xmlNs* ns = nullptr;
    xmlDoc* doc = new_panel("toolbar-panel", &root, &ns);
    if (doc == nullptr)
        return nullptr;
    const std::vector<xmlNode*> all = root_children(toolbars, "toolbars", "toolbar");
    for (xmlNode* toolbar : all)
        if (has(toolbar, "type") && attr(toolbar, "type") == "global")
            append_copy(root, toolbar);
    xmlNode* fake = stack != nullptr ? xmlDocGetRootElement(stack) : nullptr;
    // Relies on the order buildScreenStack produces, with the requested screen last under the
    // root.
    xmlNode* requested = fake != nullptr ? xmlGetLastChild(fake) : nullptr;
    // A set, because a screen and its ancestors may name the same type, which must not add a
    // toolbar twice.
    std::set<std::string> types;
    for (xmlNode* child = requested != nullptr ? requested->children : nullptr; child != nullptr;
         child = child->next)
        if (named(child, "toolbar-obj-type") && has(child, "id"))
            types.insert(attr(child, "id"));
    if (types.empty())
        return doc;
    // Walking the repository list rather than the types keeps the toolbars in repository order.
    for (xmlNode* toolbar : all)
        if (has(toolbar, "obj-type") && types.count(attr(toolbar, "obj-type")) != 0)
            append_copy(root, toolbar);
    return doc;
}

_xmlDoc* buildDashboardPanel(_xmlDoc* dashboards, const std::string& screenId) {
    if (dashboards == nullptr)
        return nullptr;
    xmlNode* root = nullptr;
    xmlNs* ns = nullptr;
    xmlDoc* doc = new_panel("dashboard-panel", &root, &ns);
    if (doc == nullptr)
        return nullptr;
    for (xmlNode* dashboard : root_children(dashboards, "dashboards", "dashboard")) {
        // A dashboard without a "type" counts as one of type "dashboard".
        const bool kind = !has(dashboard, "type") || attr(dashboard, "type") == "dashboard";
        // Either attribute may name the screen. The has() tests keep an absent attribute from
        // matching an empty screenId.
        const bool screen =
            (has(dashboard, "screen-id") && attr(dashboard, "screen-id") == screenId) ||
            (has(dashboard, "director-id") && attr(dashboard, "director-id") == screenId);
        if (!kind || !screen)
            continue;
        // Only the copied element itself is then moved into the "ui" namespace; xmlSetNs does not
        // touch its descendants.
        xmlNode* copy = append_copy(root, dashboard);
        if (copy != nullptr)
            xmlSetNs(copy, ns);
    }
    return doc;
}

_xmlDoc* buildTabPanel(_xmlDoc* tabs, const std::string& barId, const std::string& tabId,
                       const std::function<void(const std::string&)>& error) {
    // Bars may share an id as long as only one of them contains the tab, so both conditions are
    // applied before counting. A null repository ends in the "Failed to find" record.
    std::vector<xmlNode*> bars;
    for (xmlNode* bar : root_children(tabs, "tab-bars", "tab-bar"))
        if (has(bar, "id") && attr(bar, "id") == barId && has_tab(bar, tabId))
            bars.push_back(bar);
    const std::string ids = "id=" + quoted(barId) + " and tab with id=" + quoted(tabId);
    if (bars.empty()) {
        error("Failed to find tab bar with " + ids + " within");
        return nullptr;
    }
    if (bars.size() > 1) {
        error("More then one tab bar found with " + ids + " within");
        return nullptr;
    }
    xmlNode* root = nullptr;
    xmlNs* ns = nullptr;
    xmlDoc* doc = new_panel("tabbar-panel", &root, &ns);
    if (doc == nullptr)
        return nullptr;
    xmlNode* bar = attribute_copy(root, ns, bars[0], "tab-bar");
    // has_tab can accept a tab wrapped in some other element that add_tabs does not enter. The bar
    // is then dropped, and the panel is returned with an empty root rather than as null.
    if (!add_tabs(bar, ns, bars[0], tabId)) {
        // xmlFreeNode does not detach a node from its parent, so it must be unlinked first or the
        // document would keep a dangling child.
        xmlUnlinkNode(bar);
        xmlFreeNode(bar);
        error("Tab bar with id=" + quoted(barId) + " does not have tabs with id=" + quoted(tabId));
    }
    return doc;
}

}  // namespace ZUL
