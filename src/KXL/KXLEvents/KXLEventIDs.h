// Element and type IDs of event messages and event records, as listed in the
// element-ID table (src/KXL/elements.tsv; the event-only IDs are the
// "# events" block, 4000-4099).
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

namespace KXL {
namespace EventID {

// shared with the rest of the vocabulary
constexpr int kData = 1307;
constexpr int kEvent = 1612;
constexpr int kId = 1651;
constexpr int kSource = 1009;
constexpr int kCategory = 1010;
constexpr int kEid = 1866;
constexpr int kParent = 1870;
constexpr int kStatus = 1192;
constexpr int kConfig = 1185;
constexpr int kMessage = 3011;
constexpr int kValue = 1018;

// the "# events" block
constexpr int kIsMaster = 4000;
constexpr int kMaster = 4001;
constexpr int kBuiltinRealmId = 4002;
constexpr int kEventData = 4003;
constexpr int kPreviousStatus = 4004;
constexpr int kResource = 4005;

// record types (namespace 292)
constexpr int kTypeEvent = 160;
constexpr int kTypeAlert = 4010;
constexpr int kTypeResourceAlert = 4011;
constexpr int kTypeServerGroupAlert = 4012;
constexpr int kTypeEnvConfigEvent = 4013;
constexpr int kTypeEnvStatusEvent = 4014;

}  // namespace EventID
}  // namespace KXL
