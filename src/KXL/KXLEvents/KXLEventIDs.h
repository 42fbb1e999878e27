// Element and type IDs of event messages and event records, as listed in the
// element-ID table (src/KXL/elements.tsv; the event-only IDs are the
// "# events" block, 4000-4099). The elements are named in
// KXLMessage/KXLElementIDs.h (elem::event, elem::event_data ...); only the
// record type IDs are defined here.
//
// An event message is a packet whose data element holds one record element
// per event (the record tag, "event"). A generic event record carries its
// category and, in "event_data", the specific record marked with its type:
//
//   <data>
//     <event xsi:type="ns1:event">
//       <id>GUID</id> <source>agent</source> <category>env_status</category>
//       <event_data xsi:type="ns1:env_status_event">
//         <eid>..</eid> <parent>..</parent>
//         <status><state>6</state><transition>0</transition></status>
//         <previous_status>..</previous_status>
//       </event_data>
//     </event>
//   </data>
#pragma once

#include "KXLMessage/KXLElementIDs.h"

namespace KXL {
namespace EventID {

// record types (namespace 292)
constexpr int kTypeEvent = 160;
constexpr int kTypeAlert = 4010;
constexpr int kTypeResourceAlert = 4011;
constexpr int kTypeServerGroupAlert = 4012;
constexpr int kTypeEnvConfigEvent = 4013;
constexpr int kTypeEnvStatusEvent = 4014;

}  // namespace EventID
}  // namespace KXL
