// Element IDs of the members of the framework's records, as listed in the
// element-ID table (src/KXL/elements.tsv): the record IDs of the "# records"
// block, and the general IDs that records share with messages (name, value,
// id ...). Only the readers and writers of the records use them.
#pragma once

namespace KXL {
namespace RecordID {

// shared with the rest of the vocabulary
constexpr int kName = 1026;
constexpr int kValue = 1018;
constexpr int kId = 1651;
constexpr int kEid = 1866;
constexpr int kType = 2054;
constexpr int kState = 1421;
constexpr int kStatus = 1192;
constexpr int kVersion = 1223;
constexpr int kCode = 1405;
constexpr int kColumn = 1741;
constexpr int kChildTypes = 2153;

constexpr int kLoginName = 3001;
constexpr int kRealm = 3002;
constexpr int kRealmId = 3003;
constexpr int kUserSid = 3004;
constexpr int kSids = 3005;
constexpr int kSid = 3006;
constexpr int kRestrictedSids = 3007;
constexpr int kPrivileges = 3008;
constexpr int kPrivilege = 3009;
constexpr int kAuthName = 3010;
constexpr int kMessage = 3011;
constexpr int kFlag = 3012;
constexpr int kParameters = 3013;
constexpr int kInfoParameter = 3014;
constexpr int kTitle = 3015;
constexpr int kInfo = 3016;
constexpr int kOperation = 3017;
constexpr int kProgress = 3018;
constexpr int kEnvironments = 3020;
constexpr int kSessionId = 3021;
constexpr int kStartTime = 3022;
constexpr int kUpdateTime = 3023;
constexpr int kPriority = 3024;
constexpr int kFlags = 3025;
constexpr int kScope = 3026;
constexpr int kOperations = 3027;
constexpr int kOp = 3028;
constexpr int kNames = 3029;
constexpr int kDistribution = 3030;
constexpr int kKernel = 3031;
constexpr int kDescription = 3032;
constexpr int kFolderAttributes = 3033;
constexpr int kDepth = 3034;
constexpr int kChildCount = 3035;
constexpr int kProviderId = 3040;
constexpr int kEnabled = 3041;
constexpr int kSpEntityId = 3042;
constexpr int kIdpEntityId = 3043;
constexpr int kSsoUrl = 3044;
constexpr int kSloUrl = 3045;
constexpr int kAcsUrl = 3046;
constexpr int kCertificate = 3047;
constexpr int kNameIdFormat = 3048;
constexpr int kBinding = 3049;
constexpr int kMetadataUrl = 3050;
constexpr int kProfile = 3060;
constexpr int kInterfaceSettings = 3061;
constexpr int kPersonalSettings = 3062;
constexpr int kDesktopSettings = 3063;
constexpr int kBrowseSettings = 3064;
constexpr int kScreenSettings = 3065;
constexpr int kEmail = 3066;
constexpr int kFullName = 3067;
constexpr int kTheme = 3068;
constexpr int kPageSize = 3069;
constexpr int kRefreshInterval = 3070;
constexpr int kTimeFormat = 3071;
constexpr int kLanguage = 3072;
constexpr int kTimeZone = 3073;
constexpr int kSkin = 3074;
constexpr int kStartPage = 3075;
constexpr int kDateFormat = 3076;
constexpr int kPosition = 3077;
constexpr int kCommand = 3078;
constexpr int kLayout = 3079;
constexpr int kColumns = 3080;
constexpr int kIconSize = 3081;
constexpr int kSortOrder = 3082;
constexpr int kWallpaper = 3083;
constexpr int kActions = 3084;
constexpr int kAction = 3085;
constexpr int kWidth = 3086;
constexpr int kVisibleColumns = 3087;
constexpr int kHiddenColumns = 3088;
constexpr int kSortColumns = 3089;
constexpr int kBrowses = 3090;
constexpr int kBrowse = 3091;
constexpr int kSections = 3092;
constexpr int kSection = 3093;
constexpr int kScreens = 3094;
constexpr int kScreen = 3095;
constexpr int kTransition = 3096;
constexpr int kOs = 3097;
constexpr int kArchitecture = 3098;
constexpr int kDisabled = 3099;

}  // namespace RecordID
}  // namespace KXL
