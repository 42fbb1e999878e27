// Comparing two configuration documents and deciding how each changed
// setting takes effect (see KXCPConfigurationReload.h).
#include "application/KXCPConfigurationReload.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "KXAXML/KXAXML.h"
#include "KXAXML/XmlTree.h"

namespace {

enum class Effect { live, listener, logs, workers, next_start };

struct Rule {
    std::string_view prefix;
    Effect effect;
};

// The first rule whose prefix the setting's path starts with decides
// (a prefix ends at a step: "paths/ipc" covers "paths/ipc", not
// "paths/ipc2"). Keep specific prefixes above their section.
const Rule kRules[] = {
    {"director/service-name", Effect::next_start},
    {"director/listener", Effect::listener},
    {"director", Effect::live},
    {"limits", Effect::workers},
    {"cache/level", Effect::workers},
    {"cache", Effect::next_start},
    {"profile", Effect::live},
    {"paths/ipc", Effect::next_start},
    {"paths", Effect::workers},
    {"logging/path", Effect::logs},
    {"logging", Effect::live},
    {"connection", Effect::next_start},
    {"operators", Effect::workers},
    {"xsl", Effect::workers},
    {"access", Effect::workers},
    {"defines", Effect::workers},
    {"xslext", Effect::workers},
    {"upload", Effect::workers},
    {"i18n", Effect::workers},
    {"watcher", Effect::next_start},
};

bool starts_with_step(std::string_view path, std::string_view prefix) {
    if (path.substr(0, prefix.size()) != prefix)
        return false;
    return path.size() == prefix.size() || path[prefix.size()] == '/' || path[prefix.size()] == '[';
}

// The effect of a changed setting; false for an element no rule covers
// (an unknown element, ignored by every reader).
bool effect_of(const std::string& path, Effect& effect) {
    for (const Rule& rule : kRules)
        if (starts_with_step(path, rule.prefix)) {
            effect = rule.effect;
            return true;
        }
    return false;
}

typedef std::map<std::string, std::string> Settings;

void flatten(const xmlNode* parent, const std::string& path, Settings& out) {
    std::map<std::string, int> seen;
    for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        const std::string name = from_xml(child->name);
        const int nth = ++seen[name];
        std::string here = path.empty() ? name : path + "/" + name;
        if (nth > 1)
            here += "[" + std::to_string(nth) + "]";
        if (first_child_element(child) == nullptr)
            out[here] = node_text(child);
        else
            flatten(child, here, out);
    }
}

Settings settings_of(KXL::KXLMessage* message) {
    Settings out;
    auto* xml = dynamic_cast<KXAXML*>(message);
    xmlDocPtr doc = xml != nullptr ? xml->getDoc() : nullptr;
    if (const xmlNode* root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr)
        flatten(root, "", out);
    return out;
}

void add_change(const std::string& path, bool storeOpen, ReloadPlan& plan) {
    Effect effect = Effect::live;
    if (!effect_of(path, effect))
        return;
    // Without the shared store a cache level above 0 cannot be served
    // until the store is started with the daemon.
    if (path == "cache/level" && !storeOpen)
        effect = Effect::next_start;
    switch (effect) {
        case Effect::next_start:
            plan.nextStart.push_back(path);
            return;
        case Effect::listener:
            plan.listener = true;
            break;
        case Effect::logs:
            plan.logs = true;
            break;
        case Effect::workers:
            plan.workers = true;
            break;
        case Effect::live:
            break;
    }
    plan.applied.push_back(path);
}

std::string joined(const std::vector<std::string>& paths) {
    std::string text;
    for (const std::string& path : paths) text += (text.empty() ? "" : ", ") + path;
    return text;
}

}  // namespace

ReloadPlan plan_reload(KXL::KXLMessage* running, KXL::KXLMessage& fresh, bool storeOpen) {
    const Settings before = settings_of(running);
    const Settings after = settings_of(&fresh);
    ReloadPlan plan;
    // Both maps are sorted: one pass finds what changed, came or went.
    auto b = before.begin();
    auto a = after.begin();
    while (b != before.end() || a != after.end()) {
        if (a == after.end() || (b != before.end() && b->first < a->first)) {
            add_change(b->first, storeOpen, plan);
            ++b;
        } else if (b == before.end() || a->first < b->first) {
            add_change(a->first, storeOpen, plan);
            ++a;
        } else {
            if (a->second != b->second)
                add_change(a->first, storeOpen, plan);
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
    if (!plan.applied.empty()) {
        text += " applied " + joined(plan.applied);
        if (plan.workers)
            text += " (pooled workers are renewed to read it)";
        text += ";";
    }
    if (!plan.nextStart.empty())
        text += " taking effect at the next start: " + joined(plan.nextStart) + ";";
    text.back() = '.';
    return text;
}
