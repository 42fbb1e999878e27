// Parsing with large Base64 runs cut out (see KXAXMLRunCut.h).
#include "KXAXML/KXAXMLRunCut.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "KXAXML/KXAXMLWalk.h"

namespace KXAXMLRunCut {

namespace {

struct Run {
    const char* begin;
    const char* end;
};

constexpr std::array<bool, 256> kRunBytes = [] {
    std::array<bool, 256> table{};
    for (unsigned char c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (unsigned char c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (unsigned char c = '0'; c <= '9'; ++c) table[c] = true;
    for (unsigned char c : {'+', '/', '=', ' ', '\t', '\n'}) table[c] = true;
    return table;
}();

bool all_run_bytes(const char* begin, const char* end) {
    for (const char* p = begin; p != end; ++p)
        if (!kRunBytes[static_cast<unsigned char>(*p)])
            return false;
    return true;
}

// The runs of text, in order: only gaps between two '<' that long are
// looked at, so a text of many small elements costs one memchr a tag.
std::vector<Run> find_runs(const char* text, std::size_t length) {
    std::vector<Run> runs;
    const char* end = text + length;
    const char* open = static_cast<const char*>(std::memchr(text, '<', length));
    while (open != nullptr) {
        const char* next = static_cast<const char*>(
            std::memchr(open + 1, '<', static_cast<std::size_t>(end - open - 1)));
        if (next == nullptr)
            break;
        if (static_cast<std::size_t>(next - open) > kRunCutMin) {
            const char* close = static_cast<const char*>(
                std::memchr(open, '>', static_cast<std::size_t>(next - open)));
            if (close != nullptr && static_cast<std::size_t>(next - close - 1) >= kRunCutMin &&
                all_run_bytes(close + 1, next))
                runs.push_back({close + 1, next});
        }
        open = next;
    }
    return runs;
}

// The instructions' name: not guessable by whoever writes a message.
const std::string& marker_name() {
    static const std::string name = [] {
        std::random_device device;
        char hex[32];
        std::snprintf(hex, sizeof hex, "%08x%08x", device(), device());
        return std::string("qorhb-run-") + hex;
    }();
    return name;
}

// The marker instructions of doc in document order, each checked to be an
// element's child numbered as its place; empty when they are not runs.
std::vector<xmlNodePtr> find_markers(xmlDocPtr doc, std::size_t expected) {
    std::vector<xmlNodePtr> found;
    const xmlChar* name = reinterpret_cast<const xmlChar*>(marker_name().c_str());
    const xmlNode* root = reinterpret_cast<xmlNode*>(doc);
    for (xmlNodePtr node = doc->children; node != nullptr; node = next_in_document(node, root)) {
        if (node->type == XML_PI_NODE && xmlStrEqual(node->name, name)) {
            const std::string number = std::to_string(found.size());
            if (found.size() == expected || node->parent == nullptr ||
                node->parent->type != XML_ELEMENT_NODE ||
                !xmlStrEqual(node->content, reinterpret_cast<const xmlChar*>(number.c_str())))
                return {};
            found.push_back(node);
        }
    }
    if (found.size() != expected)
        found.clear();
    return found;
}

}  // namespace

xmlDocPtr parse(const char* text, std::size_t length, Parser reader) {
    if (length < kRunCutMin)
        return reader(text, length);
    const std::vector<Run> runs = find_runs(text, length);
    if (runs.empty())
        return reader(text, length);

    std::string cut;
    cut.reserve(length / 16);
    const char* from = text;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        cut.append(from, runs[i].begin);
        cut += "<?" + marker_name() + " " + std::to_string(i) + "?>";
        from = runs[i].end;
    }
    cut.append(from, text + length);

    xmlDocPtr doc = reader(cut.c_str(), cut.size());
    const std::vector<xmlNodePtr> markers =
        doc != nullptr ? find_markers(doc, runs.size()) : std::vector<xmlNodePtr>();
    if (markers.empty()) {
        if (doc != nullptr)
            xmlFreeDoc(doc);
        return reader(text, length);
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        xmlNodePtr value = xmlNewDocTextLen(doc, reinterpret_cast<const xmlChar*>(runs[i].begin),
                                            static_cast<int>(runs[i].end - runs[i].begin));
        if (value == nullptr) {
            xmlFreeDoc(doc);
            return reader(text, length);
        }
        xmlReplaceNode(markers[i], value);
        xmlFreeNode(markers[i]);
    }
    return doc;
}

}  // namespace KXAXMLRunCut
