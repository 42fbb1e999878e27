// KXLVocID: the identity of one vocabulary, a name and a version.
//
// Both are bounded strings of 255 characters so the ID can live in the
// shared vocabulary cache; the cache turns it into a 16-byte key. IDs are
// ordered by name, then version; KXLVocIDSortUniqueName orders by name only.
//
// In messages a vocabulary ID is its element with the children "name" and
// "version". The reader refuses (error record, -1) a name or version longer
// than 255 characters instead of stopping the process.
#pragma once

#include <string>

#include "KXLCore/KXLContainers.h"
#include "KXLMessage/KXLWriterBase.h"

namespace KXL {

class KXLVocID {
public:
    typedef limited_length_string<256, char> text_type;

    KXLVocID() = default;
    KXLVocID(const char* name, const std::string& version) : m_name(name), m_version(version) {}

    const text_type& name() const { return m_name; }
    const text_type& version() const { return m_version; }

    bool operator<(const KXLVocID& other) const {
        int byName = m_name.compare(other.m_name);
        return byName != 0 ? byName < 0 : m_version < other.m_version;
    }
    bool operator==(const KXLVocID& other) const {
        return m_name == other.m_name && m_version == other.m_version;
    }

    KXL_RECORD_IO(KXLVocID);

private:
    text_type m_name;
    text_type m_version;
};

// Orders vocabulary IDs by name alone, so a set keeps one version per name.
struct KXLVocIDSortUniqueName {
    bool operator()(const KXLVocID& a, const KXLVocID& b) const { return a.name() < b.name(); }
};

}  // namespace KXL
