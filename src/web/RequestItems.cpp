// Item counts of a web request packet (see RequestItems.h).
//
// Both counts read the packet's elements in document order through one
// tally: an item tag counts for the section whose start tag came last; the
// tags of an item's "name" and "value" do not open a section, and every
// element inside them counts as one more item; any other start tag opens a
// section.
#include "web/RequestItems.h"

#include <libxml/tree.h>

#include <cstring>

#include "KXAXML/KXAXMLDataPart.h"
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

class ItemTally {
public:
    void start(std::string_view name) {
        if (m_insideText > 0) {
            ++m_insideText;
            countItem();
        } else if (name == item_name()) {
            countItem();
        } else if (name == "name" || name == "value") {
            m_insideText = 1;
        } else {
            m_section = name;
            m_inSection = 0;
        }
    }

    void end() {
        if (m_insideText > 0)
            --m_insideText;
    }

    // The count; `m_section` must still point at live text.
    RequestItemCount result() const { return m_count; }

private:
    void countItem() {
        ++m_count.total;
        if (++m_inSection > m_count.largest) {
            m_count.largest = m_inSection;
            m_count.section.assign(m_section);
        }
    }

    RequestItemCount m_count;
    std::string_view m_section;
    std::size_t m_inSection = 0;
    std::size_t m_insideText = 0;  // open elements from a name or a value on
};

}  // namespace

RequestItemCount count_items_in_text(std::string_view text) {
    ItemTally tally;
    const char* p = text.data();
    const char* last = p + text.size();
    while ((p = static_cast<const char*>(
                std::memchr(p, '<', static_cast<std::size_t>(last - p)))) != nullptr) {
        ++p;
        if (p == last)
            break;
        if (*p == '!' || *p == '?') {
            // A comment, CDATA section or instruction is skipped whole: the
            // tags it may hold ("</x>" in a comment) are no tags. One that
            // does not end makes the text malformed where it starts.
            const char* after = xml_skip_special(p - 1, last);
            if (after == nullptr)
                break;
            if (after != p - 1)
                p = after;
            continue;
        }
        if (*p == '/') {
            tally.end();
            continue;
        }
        const char* end = p;
        while (end < last && !ends_name(*end)) ++end;
        tally.start(std::string_view(p, static_cast<std::size_t>(end - p)));
        const char* after = xml_tag_end(end, last);
        if (after == nullptr)
            break;
        if (after[-2] == '/')
            tally.end();
        p = after;
    }
    return tally.result();
}

RequestItemCount count_items_in_tree(const _xmlNode* httpRequest) {
    ItemTally tally;
    if (httpRequest == nullptr)
        return tally.result();
    // Document order without recursion: a value may nest elements deeply.
    const xmlNode* node = httpRequest->children;
    while (node != nullptr) {
        if (node->type == XML_ELEMENT_NODE) {
            tally.start(reinterpret_cast<const char*>(node->name));
            if (node->children != nullptr) {
                node = node->children;
                continue;
            }
            tally.end();
        }
        while (node != nullptr && node->next == nullptr) {
            node = node->parent;
            if (node == httpRequest) {
                node = nullptr;
                break;
            }
            tally.end();
        }
        if (node != nullptr)
            node = node->next;
    }
    return tally.result();
}
