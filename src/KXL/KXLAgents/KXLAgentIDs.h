// Targets and element IDs of the manager requests (docs/agent-requests.md
// describes each request and its reply). The IDs are entries of the element
// table src/KXL/elements.tsv: the commands and members that the table had
// before, and the "# manager agents" block (3100-3499).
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

namespace AgentID {

// message structure
constexpr int kData = 1307;
constexpr int kOK = 1404;
constexpr int kEvent = 1612;

// commands the table had already
constexpr int kLogin = 1630;
constexpr int kAccessCheck = 2033;
constexpr int kPutOps = 2042;
constexpr int kUpload = 1160;
constexpr int kConfiguration = 1438;

// commands of the manager agents
constexpr int kGetAuthName = 3100;
constexpr int kGetSID = 3101;
constexpr int kAuthenticate = 3102;
constexpr int kLoginAs = 3103;
constexpr int kDuplicateSession = 3104;
constexpr int kLogout = 3105;
constexpr int kVerify = 3106;
constexpr int kGetValues = 3107;
constexpr int kSetValues = 3108;
constexpr int kListNodes = 3109;
constexpr int kGetPhysicalRoot = 3110;
constexpr int kGetLogicalRoot = 3111;
constexpr int kGetProfile = 3112;
constexpr int kSSOLogin = 3113;
constexpr int kGetRegistered = 3114;
constexpr int kGetInfo = 3115;
constexpr int kGetVocabulary = 3116;
constexpr int kGeneratePass = 3117;

// members the table had already
constexpr int kName = 1026;
constexpr int kValue = 1018;
constexpr int kId = 1651;
constexpr int kPassword = 1032;
constexpr int kSession = 1748;
constexpr int kToken = 1399;
constexpr int kChecks = 2081;
constexpr int kCheck = 1456;
constexpr int kAce = 2027;
constexpr int kEid = 1866;
constexpr int kParent = 1870;
constexpr int kVocabulary = 1871;
constexpr int kCategory = 1010;
constexpr int kParam = 1017;
constexpr int kSize = 1024;
constexpr int kContent = 1021;
constexpr int kFileInfo = 1161;
constexpr int kAuthName = 3010;
constexpr int kSid = 3006;
constexpr int kFlags = 3025;
constexpr int kScope = 3026;
constexpr int kNames = 3029;
constexpr int kParameters = 3013;
constexpr int kDepth = 3034;
constexpr int kProfile = 3060;
constexpr int kEnvironments = 3020;
constexpr int kSpEntityId = 3042;

// members of the manager agents
constexpr int kNameType = 3200;
constexpr int kClientAddress = 3201;
constexpr int kSessionValues = 3202;
constexpr int kSessionValue = 3203;
constexpr int kInfrastructureNode = 3204;
constexpr int kRequestProgress = 3205;
constexpr int kMask = 3206;
constexpr int kEnvironment = 3207;
constexpr int kVocabularies = 3208;
constexpr int kCategories = 3209;
constexpr int kSSOResponse = 3210;
constexpr int kSSOConfig = 3211;
constexpr int kSourcePath = 3212;
constexpr int kDestinationPath = 3213;
constexpr int kOffset = 3214;

}  // namespace AgentID
}  // namespace KXL
