// The management agent's own configuration.
//
// The agent answers its configuration query with one configuration element
// (element ID eventTag, "configuration") under the answer's data element;
// the agent-link operator passes that answer on as a configuration notice
// addressed to subscriptionName whenever the link comes up, and an empty
// notice when it goes down. KXLConfiguration keeps its own copy of the
// element and reads from it on demand:
//
//   <configuration>
//     <eid>GUID</eid>                         this node
//     <is_master>1</is_master>                whether this node is the master
//     <master><eid>GUID</eid>...</master>     the master node (or its GUID as
//                                             the element's text)
//     <builtin_realm_id>GUID</builtin_realm_id>
//   </configuration>
//
// A configuration built over no message holds nothing: every getter fails
// (-1) and isMaster() is false. Copies are deep, so the application object
// and every receiver may keep one of their own.
#pragma once

#include <string>

#include "KXLCore/KXLGUID.h"
#include "KXLCore/KXLMessageHolder.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLWriterBase.h"

namespace KXL {

class KXLConfiguration {
public:
    // The name that configuration notices are addressed to, as a constant
    // that other units may use during static initialisation.
    static constexpr const char* kSubscriptionName = "agent_configuration";
    static const std::string subscriptionName;
    // The element of a notice's data that holds the configuration.
    static constexpr int eventTag = elem::configuration;

    KXLConfiguration() = default;
    // A copy of the iterator's current element; an element that cannot be
    // copied gives an empty configuration.
    explicit KXLConfiguration(const KXLMessageIterator& element);
    KXLConfiguration(const KXLConfiguration&) = default;
    KXLConfiguration& operator=(const KXLConfiguration&) = default;
    virtual ~KXLConfiguration() = default;

    // The message that holds the configuration element; null when empty.
    const KXLMessage* getMessage() const;
    bool empty() const { return m_config.empty(); }
    // The iterator on the configuration element (null when empty).
    const KXLMessageIterator* iterator() const { return m_config.element(); }

    // This node's EID; 0, or -1 when not given or not a valid GUID (eid is
    // then unchanged).
    int getEID(KXLEID& eid) const;
    // The master node's EID; 0, or -1 as for getEID.
    int getMaster(KXLEID& eid) const;
    // Whether this node is the master (false when not given).
    bool isMaster() const;
    // The agent's built-in realm; 0, or -1 as for getEID.
    int getBuiltinRealmID(KXLGUID& id) const;

    // The writer copies the configuration's content under the current
    // element (nothing for an empty one) and marks no type; the reader
    // takes a copy of the current element.
    KXL_RECORD_IO(KXLConfiguration);

private:
    KXLMessageHolder m_config;
};

}  // namespace KXL
