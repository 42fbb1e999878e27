// Comparing two configuration documents and deciding how each changed
// setting takes effect (see KXCPConfigurationReload.h).
#include "application/KXCPConfigurationReload.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "KXAXML/KXAXML.h"
#include "KXAXML/XmlTree.h"
#include "application/KXCPConfigurationCheck.h"

namespace {

// Keyed by setting path with the element's text as value. plan_reload's merge needs the sorted
// order; in an unsorted container unchanged settings would look removed and added.
typedef std::map<std::string, std::string> Settings;

void flatten(const xmlNode* parent, const std::string& path, Settings& out) {
    // Names are counted afresh under each parent, so two auth elements in access become
    // "access/auth" and "access/auth[2]". Numbers follow document order: dropping the first one
    // moves the second to "access/auth", and it is then compared with the dropped one's text.
    std::map<std::string, int> seen;
    for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        const std::string name = from_xml(child->name);
        const int nth = ++seen[name];
        std::string here = path.empty() ? name : path + "/" + name;
        if (nth > 1)
            here += "[" + std::to_string(nth) + "]";
        // Only leaves get an entry. A section is known through its leaves alone, so text standing
        // between its child elements is not compared.
        if (first_child_element(child) == nullptr)
            out[here] = node_text(child);
        else
            flatten(child, here, out);
    }
}

Settings settings_of(KXL::KXLMessage* message) {
    Settings out;
    // A null message, one of another type or one without a tree gives an empty map, so every
    // setting of the other document then counts as changed.
    auto* xml = dynamic_cast<KXAXML*>(message);
    xmlDocPtr doc = xml != nullptr ? xml->getDoc() : nullptr;
    if (const xmlNode* root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr)
        flatten(root, "", out);
    return out;
}

void insert_once(std::vector<std::string>& list, const std::string& path) {
    // The binary search needs the list sorted, so every insertion goes through here; erase keeps
    // the order of what remains.
    const auto at = std::lower_bound(list.begin(), list.end(), path);
    if (at == list.end() || *at != path)
        list.insert(at, path);
}

void erase(std::vector<std::string>& list, const std::string& path) {
    list.erase(std::remove(list.begin(), list.end(), path), list.end());
}

std::string joined(const std::vector<std::string>& paths) {
    std::string text;
    for (const std::string& path : paths) text += (text.empty() ? "" : ", ") + path;
    return text;
}

}  // namespace

void add_to_plan(const std::string& path, bool storeOpen, ReloadPlan& plan) {
    using namespace reload_effect_bits;
    unsigned effect = reload_effect(path);
    if (effect == 0)
        return;
    // Without the shared store a cache level above 0 cannot be served
    // until the store is started with the daemon.
    if (path == "cache/level" && !storeOpen)
        effect = NextStart;
    if (effect & Listener)
        plan.listener = true;
    if (effect & Logs)
        plan.logs = true;
    // One list per path, the latest effect winning, while the flags above are set independently:
    // Logs with Workers (4 + 8 = 12) sets plan.logs and goes into renew. A setting with Listener
    // alone lands in applied before any move has happened; mark_failed takes it out again.
    if (effect & NextStart)
        insert_once(plan.nextStart, path);
    else if (effect & Workers)
        insert_once(plan.renew, path);
    else
        insert_once(plan.applied, path);
}

void mark_failed(const std::string& path, ReloadPlan& plan) {
    erase(plan.applied, path);
    erase(plan.renew, path);
    insert_once(plan.failed, path);
}

ReloadPlan plan_reload(KXL::KXLMessage* running, KXL::KXLMessage& fresh, bool storeOpen) {
    const Settings before = settings_of(running);
    const Settings after = settings_of(&fresh);
    ReloadPlan plan;
    // Both maps are sorted: one pass finds what changed, came or went.
    auto b = before.begin();
    auto a = after.begin();
    while (b != before.end() || a != after.end()) {
        // With "x/one" and "x/three" before, "x/one" and "x/two" after, "x/one" is compared by
        // value, "x/three" sorts before "x/two" and counts as gone, then "x/two" counts as new.
        if (a == after.end() || (b != before.end() && b->first < a->first)) {
            add_to_plan(b->first, storeOpen, plan);
            ++b;
        } else if (b == before.end() || a->first < b->first) {
            add_to_plan(a->first, storeOpen, plan);
            ++a;
        } else {
            if (a->second != b->second)
                add_to_plan(a->first, storeOpen, plan);
            ++a;
            ++b;
        }
    }
    return plan;
}

std::string describe_reload(const ReloadPlan& plan, const std::string& path) {
    if (!plan.changed())
        return "";
    std::string text = "configuration reloaded from " + path + ":";
    if (!plan.applied.empty())
        text += " applied " + joined(plan.applied) + ";";
    if (!plan.renew.empty())
        text += " renewing the pooled workers for " + joined(plan.renew) + ";";
    if (!plan.failed.empty())
        text += " not applied: " + joined(plan.failed) + " (tried again at the next reload);";
    if (!plan.nextStart.empty())
        text += " taking effect at the next start: " + joined(plan.nextStart) + ";";
    // changed() was true, so at least one part was added and the last character is its ';'.
    text.back() = '.';
    return text;
}

std::string describe_renewed(const std::vector<std::string>& settings, const std::string& path) {
    return "pooled workers renewed for the configuration from " + path + ": applied " +
           joined(settings) + ".";
}
