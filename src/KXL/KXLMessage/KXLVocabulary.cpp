// The default vocabulary, compiled in from the element-ID table
// (src/KXL/elements.tsv, turned into KXLElementTable.inc by the build).
//
// Lookups by ID and by name use maps built once, on first use, from the
// static table; a function-local static makes that safe during static
// initialisation and across threads. Should the table hold an ID or a name
// twice, the first entry wins.
#include "KXLMessage/KXLVocabulary.h"

#include <cstddef>
#include <map>
#include <unordered_map>

namespace KXL {

namespace {

enum class VocKind { elem, ns, type };

struct VocEntry {
    VocKind kind;
    int id;
    const char* name;
};

const VocEntry kVocTable[] = {
#include "KXLElementTable.inc"
};

struct VocIndex {
    std::unordered_map<int, std::string> byId;
    std::unordered_map<std::string, int> byName;
};

struct Vocabulary {
    VocIndex kinds[3];

    Vocabulary() {
        for (const VocEntry& entry : kVocTable) {
            VocIndex& index = kinds[static_cast<std::size_t>(entry.kind)];
            index.byId.emplace(entry.id, entry.name);
            index.byName.emplace(entry.name, entry.id);
        }
    }
};

const VocIndex& index_of(VocKind kind) {
    static const Vocabulary vocabulary;
    return vocabulary.kinds[static_cast<std::size_t>(kind)];
}

std::string name_of(VocKind kind, int id) {
    const VocIndex& index = index_of(kind);
    auto it = index.byId.find(id);
    return it == index.byId.end() ? std::string() : it->second;
}

int id_of(VocKind kind, const std::string& name) {
    const VocIndex& index = index_of(kind);
    auto it = index.byName.find(name);
    return it == index.byName.end() ? 0 : it->second;
}

}  // namespace

std::string getStringByElemIdDefault(int id) {
    return name_of(VocKind::elem, id);
}

std::string getStringByNSIdDefault(int id) {
    return name_of(VocKind::ns, id);
}

std::string getStringByTypeIdDefault(int id) {
    return name_of(VocKind::type, id);
}

int getElemIdByStringDefault(const std::string& name) {
    return id_of(VocKind::elem, name);
}

int getNSIdByStringDefault(const std::string& name) {
    return id_of(VocKind::ns, name);
}

int getTypeIdByStringDefault(const std::string& name) {
    return id_of(VocKind::type, name);
}

}  // namespace KXL
