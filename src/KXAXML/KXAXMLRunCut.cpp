// Parsing with large Base64 runs cut out (see KXAXMLRunCut.h).
#include "KXAXML/KXAXMLRunCut.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

bool all_run_bytes_bytewise(const char* begin, const char* end) {
    for (const char* p = begin; p != end; ++p)
        if (!kRunBytes[static_cast<unsigned char>(*p)])
            return false;
    return true;
}

// Whether every byte is of the run alphabet: 16 bytes at a time where SSE2
// is there (x86_64 always has it), as a run of megabytes is checked on
// every request. Bytes of 0x80 and above compare as negative and match no
// range.
bool all_run_bytes(const char* begin, const char* end) {
#ifdef __SSE2__
    const __m128i caseBit = _mm_set1_epi8(0x20);
    const __m128i belowA = _mm_set1_epi8('a' - 1), aboveZ = _mm_set1_epi8('z' + 1);
    const __m128i below0 = _mm_set1_epi8('0' - 1), above9 = _mm_set1_epi8('9' + 1);
    const __m128i plus = _mm_set1_epi8('+'), slash = _mm_set1_epi8('/');
    const __m128i equals = _mm_set1_epi8('='), space = _mm_set1_epi8(' ');
    const __m128i tab = _mm_set1_epi8('\t'), newline = _mm_set1_epi8('\n');
    for (; end - begin >= 16; begin += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin));
        const __m128i folded = _mm_or_si128(x, caseBit);  // 'A'..'Z' onto 'a'..'z'
        __m128i ok = _mm_and_si128(_mm_cmpgt_epi8(folded, belowA), _mm_cmplt_epi8(folded, aboveZ));
        ok = _mm_or_si128(ok, _mm_and_si128(_mm_cmpgt_epi8(x, below0), _mm_cmplt_epi8(x, above9)));
        ok = _mm_or_si128(ok, _mm_or_si128(_mm_cmpeq_epi8(x, plus), _mm_cmpeq_epi8(x, slash)));
        ok = _mm_or_si128(ok, _mm_or_si128(_mm_cmpeq_epi8(x, equals), _mm_cmpeq_epi8(x, space)));
        ok = _mm_or_si128(ok, _mm_or_si128(_mm_cmpeq_epi8(x, tab), _mm_cmpeq_epi8(x, newline)));
        if (_mm_movemask_epi8(ok) != 0xFFFF)
            return false;
    }
#endif
    return all_run_bytes_bytewise(begin, end);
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
