// An environment's configuration, kept as the element the agent sent.
//
// KXLEnvConfig holds its own copy of the configuration element and reads
// attributes from it on demand. A configuration built from no message holds
// nothing: every attribute read fails with -1 and changes nothing.
//
// List attributes are the element's children with one element ID, one text
// each (<child_types>a</child_types><child_types>b</child_types>). Reading
// one clears the property, takes every item, and marks it specified when at
// least one item was there; a list given as one empty item reads as
// specified and empty, a list that is not there as unspecified and empty.
//
// KXLVEnvConfig is the configuration of a container or virtual machine.
#pragma once

#include <set>
#include <string>

#include "KXLCore/KXLEnvRecords.h"
#include "KXLCore/KXLMessageHolder.h"
#include "KXLCore/KXLProperty.h"
#include "KXLMessage/KXLWriterBase.h"

namespace KXL {

class KXLEnvConfig {
public:
    KXLEnvConfig() = default;
    // A copy of the iterator's current element; an element that cannot be
    // copied gives an empty configuration.
    explicit KXLEnvConfig(const KXLMessageIterator& config);
    KXLEnvConfig(const KXLEnvConfig&) = default;
    KXLEnvConfig& operator=(const KXLEnvConfig&) = default;
    virtual ~KXLEnvConfig() = default;

    bool empty() const { return m_config.empty(); }
    // The iterator on the configuration element (null when empty).
    const KXLMessageIterator* iterator() const { return m_config.element(); }

    // -1 without a configuration (nothing changed); otherwise 0.
    int getOptionalListAttribute(KXLOptionalProperty<std::set<std::string>>& property,
                                 int id) const;
    int getStringListAttr(KXLOptionalProperty<std::set<std::string>>& property, int id) const {
        return getOptionalListAttribute(property, id);
    }
    int getChildTypes(KXLOptionalProperty<std::set<std::string>>& property) const;

    // The operating system record; 0, or -1 when there is none.
    int getOS(KXLOS& os) const;
    // The architecture text; 0 (specified), or -1 when there is none.
    int getArchitecture(KXLOptionalProperty<std::string>& architecture) const;

    // The writer copies the configuration's content under the current
    // element; the reader takes a copy of the current element.
    KXL_RECORD_IO(KXLEnvConfig);

private:
    KXLMessageHolder m_config;
};

class KXLVEnvConfig : public KXLEnvConfig {
public:
    using KXLEnvConfig::KXLEnvConfig;
    KXLVEnvConfig() = default;
    explicit KXLVEnvConfig(const KXLEnvConfig& config) : KXLEnvConfig(config) {}

    // Whether the environment is disabled; 0, or -1 when not given.
    int getDisabled(bool& disabled) const;
};

}  // namespace KXL
