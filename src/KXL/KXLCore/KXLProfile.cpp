// Message layout of the user profile and its settings records.
#include "KXLCore/KXLProfile.h"

#include "KXLCore/KXLRecordIDs.h"
#include "KXLCore/KXLRecordLayout.h"
#include "KXLMessage/KXLElementIDs.h"

namespace KXL {

using namespace RecordID;

// The layouts run from the inside out: columns are described before the browse that lists them,
// browses before the browse settings, and those settings end up as one part of KXLProfile. Each
// call ties an element ID to a member, so changing an ID changes the message itself. A recordList
// call names the list element first and its items second. In KXLBrowseInfo the visible, hidden and
// sort columns all use elem::column for their items, and only the outer element tells the three
// lists apart.
KXL_RECORD_LAYOUT(KXLPersonalSettings,
                  .integer(kFlags, v.flags).text(kEmail, v.email).text(kFullName, v.fullName))

KXL_RECORD_LAYOUT(KXLInterfaceSettings, .integer(kTheme, v.theme)
                                            .integer(kPageSize, v.pageSize)
                                            .integer(kRefreshInterval, v.refreshInterval)
                                            .integer(kTimeFormat, v.timeFormat)
                                            .integer(kFlags, v.flags)
                                            .text(kLanguage, v.language)
                                            .text(kTimeZone, v.timeZone)
                                            .text(kSkin, v.skin)
                                            .text(kStartPage, v.startPage)
                                            .text(kDateFormat, v.dateFormat))

KXL_RECORD_LAYOUT(KXLDesktopAction,
                  .integer(elem::id, v.id).integer(kPosition, v.position).text(kCommand, v.command))

KXL_RECORD_LAYOUT(KXLDesktopSettings, .integer(kLayout, v.layout)
                                          .integer(kColumns, v.columns)
                                          .integer(kIconSize, v.iconSize)
                                          .integer(kSortOrder, v.sortOrder)
                                          .integer(kFlags, v.flags)
                                          .text(kWallpaper, v.wallpaper)
                                          .recordList(kActions, kAction, v.actions))

KXL_RECORD_LAYOUT(KXLBrowseColumn, .integer(elem::id, v.id)
                                       .text(elem::name, v.name)
                                       .text(kTitle, v.title)
                                       .integer(kWidth, v.width)
                                       .integer(kFlags, v.flags))

KXL_RECORD_LAYOUT(KXLBrowseInfo, .integer(elem::id, v.id)
                                     .text(elem::name, v.name)
                                     .integer(kPageSize, v.pageSize)
                                     .recordList(kVisibleColumns, elem::column, v.visibleColumns)
                                     .recordList(kHiddenColumns, elem::column, v.hiddenColumns)
                                     .recordList(kSortColumns, elem::column, v.sortColumns))

KXL_RECORD_LAYOUT(KXLBrowseSettings,
                  .integer(kFlags, v.flags).recordList(kBrowses, kBrowse, v.browses))

KXL_RECORD_LAYOUT(KXLDashboardSection, .integer(elem::id, v.id)
                                           .text(elem::name, v.name)
                                           .text(kTitle, v.title)
                                           .integer(kPosition, v.position)
                                           .integer(kFlags, v.flags))

KXL_RECORD_LAYOUT(
    KXLScreenInfo,
    .integer(elem::id, v.id).text(elem::name, v.name).recordList(kSections, kSection, v.sections))

KXL_RECORD_LAYOUT(KXLScreenSettings,
                  .integer(kFlags, v.flags).recordList(kScreens, kScreen, v.screens))

int KXLProfile::Writer::operator()(KXLMessageIterator& it, const KXLProfile& v) const {
    // Written by hand because the id depends on a condition, which a single chain of calls cannot
    // express. The named writer carries the outcome of the id over to the result() at the end.
    RecordWriter w(it);
    // An id of -1 is left out of the message, while 0 and every other value are written. A reader
    // can therefore meet a profile that has no elem::id.
    if (v.m_id != -1) {
        w.integer(elem::id, v.m_id);
    }
    // Each settings part is passed on as an optional record, in the same order and under the same
    // IDs as in the reader below.
    return w.optionalRecord(kSid, v.m_sid)
        .optionalRecord(kAuthName, v.m_authName)
        .optionalRecord(kInterfaceSettings, v.m_interface)
        .optionalRecord(kPersonalSettings, v.m_personal)
        .optionalRecord(kDesktopSettings, v.m_desktop)
        .optionalRecord(kBrowseSettings, v.m_browse)
        .optionalRecord(kScreenSettings, v.m_screen)
        .result();
}
// Supplies only the reading side, as the writer above is separate. The two lists are not tied
// together by the code, so a new profile part must be added to both, with the same element ID and
// the same kind of call.
KXL_RECORD_READ(KXLProfile, .integer(elem::id, v.m_id)
                                .optionalRecord(kSid, v.m_sid)
                                .optionalRecord(kAuthName, v.m_authName)
                                .optionalRecord(kInterfaceSettings, v.m_interface)
                                .optionalRecord(kPersonalSettings, v.m_personal)
                                .optionalRecord(kDesktopSettings, v.m_desktop)
                                .optionalRecord(kBrowseSettings, v.m_browse)
                                .optionalRecord(kScreenSettings, v.m_screen))

}  // namespace KXL
