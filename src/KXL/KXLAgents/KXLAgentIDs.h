// Targets of the manager requests: the agent-side name each request is
// addressed to (docs/agent-requests.md describes each request and its
// reply). The commands and members of those requests are element IDs and
// live with all the others in KXLMessage/KXLElementIDs.h (KXL::elem).
#pragma once

namespace KXL {
namespace AgentTarget {

constexpr const char* kAuthM = "authm";
constexpr const char* kSessionM = "sessionm";
constexpr const char* kSecurityM = "securitym";
constexpr const char* kInfrastructureM = "infrastructurem";
constexpr const char* kUserProfile = "userprofile";
constexpr const char* kOpLog = "op_log";
constexpr const char* kSSO = "sso";
constexpr const char* kServerGroup = "servergroup";
constexpr const char* kSystem = "system";
constexpr const char* kFiler = "filer";

}  // namespace AgentTarget
}  // namespace KXL
