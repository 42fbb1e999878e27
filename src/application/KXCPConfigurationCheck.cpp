// The known elements of the configuration file (see KXCPConfigurationCheck.h).
//
// Each entry names a checked section by its path below the root element
// (the root's own name does not matter; "" is the root) and the elements it
// may hold. An element of a checked section that has an entry of its own is
// checked in turn; every other element is a value or an open section and
// is not looked into.
#include "application/KXCPConfigurationCheck.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "KXAXML/KXAXML.h"
#include "KXAXML/XmlTree.h"

namespace {

struct Section {
    std::string_view path;
    std::initializer_list<std::string_view> elements;
};

const Section kSections[] = {
    {"",
     {"director", "cache", "profile", "paths", "logging", "connection", "operators", "xsl",
      "access", "defines", "watcher", "xslext", "upload", "limits"}},
    {"director",
     {"service-name", "listener", "input-buffer-limit", "shutdown-grace", "input-timeout"}},
    {"limits", {"request-items", "request-bytes", "data-part-bytes"}},
    {"director/listener", {"socket"}},
    {"cache", {"level", "preload"}},
    {"profile", {"time"}},
    {"logging", {"level", "agent_level", "path"}},
    {"connection", {"local", "remote"}},
    {"connection/local", {"socket", "timeout"}},
    {"connection/remote",
     {"protocol", "address", "port", "user", "password", "key_file", "ca_file", "timeout"}},
};

const Section* section_at(std::string_view path) {
    for (const Section& section : kSections)
        if (section.path == path)
            return &section;
    return nullptr;
}

void check_section(xmlNode* parent, const Section& section, std::vector<std::string>& found) {
    for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        const std::string_view name = from_xml(child->name);
        const std::string path = section.path.empty()
                                     ? std::string(name)
                                     : std::string(section.path) + "/" + std::string(name);
        if (std::find(section.elements.begin(), section.elements.end(), name) ==
            section.elements.end()) {
            found.push_back("unknown configuration element /" + path +
                            ": it is no setting and is ignored.");
            continue;
        }
        if (const Section* inner = section_at(path))
            check_section(child, *inner, found);
    }
}

}  // namespace

void find_unknown_settings(KXL::KXLMessage& message, std::vector<std::string>& found) {
    auto* xml = dynamic_cast<KXAXML*>(&message);
    xmlDocPtr doc = xml != nullptr ? xml->getDoc() : nullptr;
    xmlNode* root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr)
        return;
    check_section(root, *section_at(""), found);
}
