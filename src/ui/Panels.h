// Panels of the panel's screens: screen stacks, navigation bars, toolbar,
// tab bar and dashboard panels, built from the repository files.
//
// The screens form a tree described in "screens.xml" rather than in the
// stylesheets: a screen names its parent unconditionally ("parent-id") or
// through "parent" children that may depend on the branch the user came
// through (a session value "branch-<id>" that the first screen of a stack
// writes from its "branch" children). The screen stack of a screen is the
// path from the top-most screen down to it; the navigation bar is that
// path with the current folder path spliced in; the toolbar panel holds
// the global toolbars and those of the object types the screen names; the
// tab bar panel marks the way down to the current tab.
//
// Everything here reads repository documents it does not own (they belong
// to the document cache) and builds new documents the caller owns. Values
// from pages (screen, tab and bar ids) are compared in code, never pasted
// into XPath texts. A parent chain that comes back to a screen already on
// the stack, or grows deeper than kMaxScreenDepth, ends the stack there
// with a report instead of looping.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct _xmlDoc;
struct _xmlNode;

namespace ZUL {

// The session values the screen stack reads and writes.
struct PanelSession {
    // The value, "" when there is none (or no session).
    std::function<std::string(const std::string& name)> get;
    // Stores the value (nothing without a session).
    std::function<void(const std::string& name, const std::string& value)> set;
};

// One folder of the current folder path: its name and GUID text.
struct PanelFolder {
    std::string name;
    std::string guid;
};

constexpr int kMaxScreenDepth = 64;

// The screen stack of a screen: a new document whose root "fake" holds
// copies of the screens, top-most first; the requested screen's copy ends
// with one "toolbar-obj-type" (attribute "id") per toolbar object type of
// the screen and its ancestor elements. An unknown screen gives an empty
// "fake". Null when screens is null or a document cannot be made.
// report receives each problem found (a cycle, the depth cap).
_xmlDoc* buildScreenStack(_xmlDoc* screens, const std::string& screenId,
                          const PanelSession& session,
                          const std::function<void(const std::string&)>& report);

// The navigation bar ("ui:navbar") of a screen stack document. folders is
// asked at most once, for the first screen whose "folders-path" is "base"
// or "folder".
_xmlDoc* buildNavbar(_xmlDoc* stack, const std::function<std::vector<PanelFolder>()>& folders);

// The toolbar panel ("ui:toolbar-panel"): the global toolbars, then those
// of the object types of the stack's requested screen (stack may be null).
// A null repository gives an empty panel.
_xmlDoc* buildToolbarPanel(_xmlDoc* toolbars, _xmlDoc* stack);

// The dashboard panel ("ui:dashboard-panel") of a screen; null without a
// repository.
_xmlDoc* buildDashboardPanel(_xmlDoc* dashboards, const std::string& screenId);

// The tab bar panel ("ui:tabbar-panel") of the tab bar holding the current
// tab. Null when no bar (or more than one) fits; an empty panel when the
// bar's tabs do not lead to the current tab. error receives the record.
_xmlDoc* buildTabPanel(_xmlDoc* tabs, const std::string& barId, const std::string& tabId,
                       const std::function<void(const std::string&)>& error);

}  // namespace ZUL
