// Access checks and their answers.
//
// A KXLCheck asks the security manager about one security object (its GUID)
// for some operations (by ID) and rights (by name); the answer for each
// object is a KXLAce with the same three members holding what is granted.
//
// In messages both are the record's element with the children "scope" (GUID
// text), "operations" (a list of "operation" numbers) and "names" (a list of
// "name" items). Empty lists are written as empty list elements.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "KXLCore/KXLGUID.h"
#include "KXLMessage/KXLWriterBase.h"

namespace KXL {

struct KXLAce {
    KXLGUID scope;
    std::vector<int> operations;
    std::set<std::string> names;

    bool operator==(const KXLAce&) const = default;
    KXL_RECORD_IO(KXLAce);
};

struct KXLCheck {
    KXLGUID scope;
    std::vector<int> operations;
    std::set<std::string> names;

    bool operator==(const KXLCheck&) const = default;
    KXL_RECORD_IO(KXLCheck);
};

}  // namespace KXL
