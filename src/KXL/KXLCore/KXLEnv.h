// One environment (a node, container or virtual machine) as the program
// sees it: its ID, the ID of its parent (the node that hosts it), its type
// name, its status and its configuration.
//
// The shared environment cache keeps environments as plain core records
// (KXLEnvCore, no process-local pointers, so every process can read them
// where its mapping lies); a KXLEnv is the process-local object made from
// one when a caller asks for it.
#pragma once

#include <cstdint>

#include "KXLCore/KXLContainers.h"
#include "KXLCore/KXLEnvConfig.h"
#include "KXLCore/KXLGUID.h"
#include "KXLCore/KXLInfo.h"

namespace KXL {

typedef limited_length_string<16, char> KXLEnvType;

// The record the shared environment cache holds for one environment.
struct KXLEnvCore {
    KXLEID eid;
    KXLEID parent;
    KXLEnvType type;
    std::int32_t state = 1;
    std::int32_t transition = 0;
};

class KXLEnv {
public:
    KXLEnv(const KXLEID& eid, const KXLEnvConfig& config) : m_eid(eid), m_config(config) {}
    // The environment a core record describes (without a configuration).
    explicit KXLEnv(const KXLEnvCore& core)
        : m_eid(core.eid),
          m_parent(core.parent),
          m_type(core.type),
          m_status(core.state, core.transition) {}
    virtual ~KXLEnv() = default;

    const KXLEID& getEID() const { return m_eid; }
    const KXLEID& getParentEID() const { return m_parent; }
    void setParentEID(const KXLEID& parent) { m_parent = parent; }
    const KXLEnvType& getType() const { return m_type; }
    void setType(const KXLEnvType& type) { m_type = type; }
    const KXLEnvStatus& getStatus() const { return m_status; }
    void setStatus(const KXLEnvStatus& status) { m_status = status; }
    const KXLEnvConfig& getConfig() const { return m_config; }

private:
    KXLEID m_eid;
    KXLEID m_parent;
    KXLEnvType m_type;
    KXLEnvStatus m_status;
    KXLEnvConfig m_config;
};

}  // namespace KXL
