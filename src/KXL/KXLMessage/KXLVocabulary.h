// The agent's default vocabulary as this program knows it: names of the
// numeric element, namespace and type IDs, compiled in from the element-ID
// table (src/KXL/elements.tsv), and the reverse lookups by name.
//
// The lookups are read-only tables built on first use; they are safe to use
// from any thread and during static initialisation.
#ifndef KXL_KXLMESSAGE_KXLVOCABULARY_H
#define KXL_KXLMESSAGE_KXLVOCABULARY_H

#include <string>

namespace KXL {

// The name of an ID, or "" when the vocabulary has none.
std::string getStringByElemIdDefault(int id);
std::string getStringByNSIdDefault(int id);
std::string getStringByTypeIdDefault(int id);

// The ID of a name, or 0 when the vocabulary has none.
int getElemIdByStringDefault(const std::string& name);
int getNSIdByStringDefault(const std::string& name);
int getTypeIdByStringDefault(const std::string& name);

}  // namespace KXL

#endif  // KXL_KXLMESSAGE_KXLVOCABULARY_H
