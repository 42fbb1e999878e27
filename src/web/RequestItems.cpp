// Item counts of a web request packet (see RequestItems.h).
//
// The text scan reads start tags only: an item tag counts for the section
// whose start tag came last, the tags inside an item ("name", "value") do
// not open a section, and any other start tag does.
#include "web/RequestItems.h"

#include <libxml/tree.h>

#include <cstring>

#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessageIterator.h"

namespace {

const std::string& item_name() {
    static const std::string name = KXL::KXLDefaultMap::findElemID(KXL::elem::param);
    return name;
}

bool ends_name(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/';
}

// Counts one more item of the current section.
void count_item(RequestItemCount& count, std::size_t& inSection, std::string_view section) {
    ++count.total;
    if (++inSection > count.largest) {
        count.largest = inSection;
        count.section.assign(section);
    }
}

}  // namespace

RequestItemCount count_items_in_text(std::string_view text) {
    RequestItemCount count;
    std::string_view section;
    std::size_t inSection = 0;
    const char* p = text.data();
    const char* last = p + text.size();
    while ((p = static_cast<const char*>(
                std::memchr(p, '<', static_cast<std::size_t>(last - p)))) != nullptr) {
        ++p;
        if (p == last)
            break;
        if (*p == '/' || *p == '!' || *p == '?')
            continue;
        const char* end = p;
        while (end < last && !ends_name(*end)) ++end;
        const std::string_view name(p, static_cast<std::size_t>(end - p));
        if (name == item_name()) {
            count_item(count, inSection, section);
        } else if (name != "name" && name != "value") {
            section = name;
            inSection = 0;
        }
        p = end;
    }
    return count;
}

RequestItemCount count_items_in_tree(const _xmlNode* httpRequest) {
    RequestItemCount count;
    if (httpRequest == nullptr)
        return count;
    const auto countSection = [&](const xmlNode* section) {
        std::size_t inSection = 0;
        for (const xmlNode* item = section->children; item != nullptr; item = item->next)
            if (item->type == XML_ELEMENT_NODE &&
                item_name() == reinterpret_cast<const char*>(item->name))
                count_item(count, inSection, reinterpret_cast<const char*>(section->name));
    };
    // The sections: children of http_request and of its children (the
    // front end's configuration holds "paths").
    for (const xmlNode* outer = httpRequest->children; outer != nullptr; outer = outer->next) {
        if (outer->type != XML_ELEMENT_NODE)
            continue;
        countSection(outer);
        for (const xmlNode* inner = outer->children; inner != nullptr; inner = inner->next)
            if (inner->type == XML_ELEMENT_NODE)
                countSection(inner);
    }
    return count;
}
