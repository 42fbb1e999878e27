// Environment configuration attributes (see KXLEnvConfig.h).
#include "KXLCore/KXLEnvConfig.h"

#include "KXLCore/KXLRecordIDs.h"
#include "KXLMessage/KXLRecordIO.h"

namespace KXL {

using namespace RecordID;

KXLEnvConfig::KXLEnvConfig(const KXLMessageIterator& config) {
    m_config.copyFrom(config);
}

int KXLEnvConfig::getOptionalListAttribute(KXLOptionalProperty<std::set<std::string>>& property,
                                           int id) const {
    const KXLMessageIterator* it = iterator();
    if (it == nullptr) {
        return -1;
    }
    // Cleared only after the null check, so a missing configuration changes nothing, while an
    // absent list cannot leave items from an earlier read behind.
    property.get().clear();
    property.specify(false);
    int read = KXLReaderListEx(KXLReaderSetData(KXLStringReader()), id, KXL_READER_MANDATORY)(
        *it, property.get());
    // The presence test covers a read that fails although an element with this ID exists: the list
    // was given, so it still becomes specified, with whatever the reader put into the set.
    if (read == 0 || it->seekPresence(id) == 0) {
        std::set<std::string>& items = property.get();
        // A lone empty item stands for an empty list: {""} becomes {}, but {"", "a"} keeps both.
        // Repeated empty items collapse in the set and are cleared too.
        if (items.size() == 1 && items.begin()->empty()) {
            items.clear();
        }
        property.specify(true);
    }
    return 0;
}

int KXLEnvConfig::getChildTypes(KXLOptionalProperty<std::set<std::string>>& property) const {
    return getOptionalListAttribute(property, elem::child_types);
}

int KXLEnvConfig::getOS(KXLOS& os) const {
    const KXLMessageIterator* it = iterator();
    if (it == nullptr) {
        return -1;
    }
    return it->getObj(os, kOs);
}

int KXLEnvConfig::getArchitecture(KXLOptionalProperty<std::string>& architecture) const {
    const KXLMessageIterator* it = iterator();
    // The value goes straight into the property's stored text, so the specified mark is set
    // separately below, and only once the read has succeeded.
    if (it == nullptr || it->getValue(architecture.get(), kArchitecture) != 0) {
        return -1;
    }
    architecture.specify(true);
    return 0;
}

int KXLVEnvConfig::getDisabled(bool& disabled) const {
    const KXLMessageIterator* it = iterator();
    if (it == nullptr || it->seekPresence(kDisabled) != 0) {
        return -1;
    }
    return it->getValue(disabled, kDisabled) == 0 ? 0 : -1;
}

int KXLEnvConfig::Writer::operator()(KXLMessageIterator& it, const KXLEnvConfig& value) const {
    return KXLMessageHolder::Writer()(it, value.m_config);
}

int KXLEnvConfig::Reader::operator()(const KXLMessageIterator& it, KXLEnvConfig& value) const {
    return KXLMessageHolder::Reader()(it, value.m_config);
}

}  // namespace KXL
