// Element IDs of the members of the framework's records, as listed in the
// element-ID table (src/KXL/elements.tsv): the record IDs of the "# records"
// block. Only the readers and writers of the records use them. The numbers
// live in KXLMessage/KXLElementIDs.h alone; these are the records' names for
// them. The IDs records share with messages (name, value, id ...) are used
// as elem::name etc. directly.
#pragma once

#include "KXLMessage/KXLElementIDs.h"

namespace KXL {
namespace RecordID {

constexpr int kLoginName = elem::login_name;
constexpr int kRealm = elem::realm;
constexpr int kRealmId = elem::realm_id;
constexpr int kUserSid = elem::user_sid;
constexpr int kSids = elem::sids;
constexpr int kSid = elem::sid;
constexpr int kRestrictedSids = elem::restricted_sids;
constexpr int kPrivileges = elem::privileges;
constexpr int kPrivilege = elem::privilege;
// A KXLProfile built from an auth name has that member specified and its SID unspecified, so a
// query written from it carries this element and no SID.
constexpr int kAuthName = elem::auth_name;
constexpr int kMessage = elem::message;
constexpr int kFlag = elem::flag;
constexpr int kParameters = elem::parameters;
constexpr int kInfoParameter = elem::info_parameter;
constexpr int kTitle = elem::title;
constexpr int kInfo = elem::info;
constexpr int kOperation = elem::operation;
constexpr int kProgress = elem::progress;
constexpr int kEnvironments = elem::environments;
constexpr int kSessionId = elem::session_id;
constexpr int kStartTime = elem::start_time;
constexpr int kUpdateTime = elem::update_time;
constexpr int kPriority = elem::priority;
// Not interchangeable with kFlag, which stands for another elem entry. Both are plain int, so the
// compiler accepts one in place of the other.
constexpr int kFlags = elem::flags;
constexpr int kScope = elem::scope;
constexpr int kOperations = elem::operations;
constexpr int kOp = elem::op;
constexpr int kNames = elem::names;
constexpr int kDistribution = elem::distribution;
constexpr int kKernel = elem::kernel;
constexpr int kDescription = elem::description;
constexpr int kFolderAttributes = elem::folder_attributes;
constexpr int kDepth = elem::depth;
constexpr int kChildCount = elem::child_count;
constexpr int kProviderId = elem::provider_id;
constexpr int kEnabled = elem::enabled;
constexpr int kSpEntityId = elem::sp_entity_id;
constexpr int kIdpEntityId = elem::idp_entity_id;
constexpr int kSsoUrl = elem::sso_url;
constexpr int kSloUrl = elem::slo_url;
constexpr int kAcsUrl = elem::acs_url;
constexpr int kCertificate = elem::certificate;
constexpr int kNameIdFormat = elem::name_id_format;
constexpr int kBinding = elem::binding;
constexpr int kMetadataUrl = elem::metadata_url;
constexpr int kProfile = elem::profile;
// For this and the other settings of a profile, presence carries meaning: a section marked with
// specify(true) is written even when its values are all defaults, and an unspecified one is left
// out.
constexpr int kInterfaceSettings = elem::interface_settings;
constexpr int kPersonalSettings = elem::personal_settings;
constexpr int kDesktopSettings = elem::desktop_settings;
constexpr int kBrowseSettings = elem::browse_settings;
constexpr int kScreenSettings = elem::screen_settings;
constexpr int kEmail = elem::email;
constexpr int kFullName = elem::full_name;
constexpr int kTheme = elem::theme;
constexpr int kPageSize = elem::page_size;
constexpr int kRefreshInterval = elem::refresh_interval;
constexpr int kTimeFormat = elem::time_format;
constexpr int kLanguage = elem::language;
constexpr int kTimeZone = elem::time_zone;
constexpr int kSkin = elem::skin;
constexpr int kStartPage = elem::start_page;
constexpr int kDateFormat = elem::date_format;
constexpr int kPosition = elem::position;
constexpr int kCommand = elem::command;
constexpr int kLayout = elem::layout;
constexpr int kColumns = elem::columns;
constexpr int kIconSize = elem::icon_size;
constexpr int kSortOrder = elem::sort_order;
constexpr int kWallpaper = elem::wallpaper;
// Desktop actions are held in a vector, so equal entries and their order are kept, unlike the sets
// of browses and screens.
constexpr int kActions = elem::actions;
constexpr int kAction = elem::action;
constexpr int kWidth = elem::width;
// The visible, hidden and sort lists hold the same KXLBrowseColumn type, so only the list's ID
// tells them apart; swapping two of these would still compile.
constexpr int kVisibleColumns = elem::visible_columns;
constexpr int kHiddenColumns = elem::hidden_columns;
constexpr int kSortColumns = elem::sort_columns;
// Browses are held in a set compared by id, then name: two entries with id 3 and the same name
// count as one, even if their page sizes differ.
constexpr int kBrowses = elem::browses;
constexpr int kBrowse = elem::browse;
constexpr int kSections = elem::sections;
constexpr int kSection = elem::section;
// Screens follow the same order: (1, "b") comes before (2, "a"), and sections play no part in it.
constexpr int kScreens = elem::screens;
constexpr int kScreen = elem::screen;
constexpr int kTransition = elem::transition;
constexpr int kOs = elem::os;
constexpr int kArchitecture = elem::architecture;
constexpr int kDisabled = elem::disabled;

}  // namespace RecordID
}  // namespace KXL
