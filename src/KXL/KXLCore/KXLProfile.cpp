// Message layout of the user profile and its settings records.
#include "KXLCore/KXLProfile.h"

#include "KXLCore/KXLRecordIDs.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLRecordIO.h"

namespace KXL {

using namespace RecordID;

// Each record has a writer and a reader that name the same members in the
// same order; a reader fills a fresh record and hands it over only when the
// whole read succeeded.
#define KXL_RECORD_READ(Record, members)                                                \
    int Record::Reader::operator()(const KXLMessageIterator& it, Record& value) const { \
        Record read;                                                                    \
        RecordReader r(it);                                                             \
        r members;                                                                      \
        if (r.result() != 0) {                                                          \
            return r.result();                                                          \
        }                                                                               \
        value = read;                                                                   \
        return 0;                                                                       \
    }

int KXLPersonalSettings::Writer::operator()(KXLMessageIterator& it,
                                            const KXLPersonalSettings& v) const {
    return RecordWriter(it)
        .integer(kFlags, v.flags)
        .text(kEmail, v.email)
        .text(kFullName, v.fullName)
        .result();
}
KXL_RECORD_READ(
    KXLPersonalSettings,
    .integer(kFlags, read.flags).text(kEmail, read.email).text(kFullName, read.fullName))

int KXLInterfaceSettings::Writer::operator()(KXLMessageIterator& it,
                                             const KXLInterfaceSettings& v) const {
    return RecordWriter(it)
        .integer(kTheme, v.theme)
        .integer(kPageSize, v.pageSize)
        .integer(kRefreshInterval, v.refreshInterval)
        .integer(kTimeFormat, v.timeFormat)
        .integer(kFlags, v.flags)
        .text(kLanguage, v.language)
        .text(kTimeZone, v.timeZone)
        .text(kSkin, v.skin)
        .text(kStartPage, v.startPage)
        .text(kDateFormat, v.dateFormat)
        .result();
}
KXL_RECORD_READ(KXLInterfaceSettings, .integer(kTheme, read.theme)
                                          .integer(kPageSize, read.pageSize)
                                          .integer(kRefreshInterval, read.refreshInterval)
                                          .integer(kTimeFormat, read.timeFormat)
                                          .integer(kFlags, read.flags)
                                          .text(kLanguage, read.language)
                                          .text(kTimeZone, read.timeZone)
                                          .text(kSkin, read.skin)
                                          .text(kStartPage, read.startPage)
                                          .text(kDateFormat, read.dateFormat))

int KXLDesktopAction::Writer::operator()(KXLMessageIterator& it, const KXLDesktopAction& v) const {
    return RecordWriter(it)
        .integer(elem::id, v.id)
        .integer(kPosition, v.position)
        .text(kCommand, v.command)
        .result();
}
KXL_RECORD_READ(
    KXLDesktopAction,
    .integer(elem::id, read.id).integer(kPosition, read.position).text(kCommand, read.command))

int KXLDesktopSettings::Writer::operator()(KXLMessageIterator& it,
                                           const KXLDesktopSettings& v) const {
    return RecordWriter(it)
        .integer(kLayout, v.layout)
        .integer(kColumns, v.columns)
        .integer(kIconSize, v.iconSize)
        .integer(kSortOrder, v.sortOrder)
        .integer(kFlags, v.flags)
        .text(kWallpaper, v.wallpaper)
        .recordList(kActions, kAction, v.actions)
        .result();
}
KXL_RECORD_READ(KXLDesktopSettings, .integer(kLayout, read.layout)
                                        .integer(kColumns, read.columns)
                                        .integer(kIconSize, read.iconSize)
                                        .integer(kSortOrder, read.sortOrder)
                                        .integer(kFlags, read.flags)
                                        .text(kWallpaper, read.wallpaper)
                                        .recordList(kActions, kAction, read.actions))

int KXLBrowseColumn::Writer::operator()(KXLMessageIterator& it, const KXLBrowseColumn& v) const {
    return RecordWriter(it)
        .integer(elem::id, v.id)
        .text(elem::name, v.name)
        .text(kTitle, v.title)
        .integer(kWidth, v.width)
        .integer(kFlags, v.flags)
        .result();
}
KXL_RECORD_READ(KXLBrowseColumn, .integer(elem::id, read.id)
                                     .text(elem::name, read.name)
                                     .text(kTitle, read.title)
                                     .integer(kWidth, read.width)
                                     .integer(kFlags, read.flags))

int KXLBrowseInfo::Writer::operator()(KXLMessageIterator& it, const KXLBrowseInfo& v) const {
    return RecordWriter(it)
        .integer(elem::id, v.id)
        .text(elem::name, v.name)
        .integer(kPageSize, v.pageSize)
        .recordList(kVisibleColumns, elem::column, v.visibleColumns)
        .recordList(kHiddenColumns, elem::column, v.hiddenColumns)
        .recordList(kSortColumns, elem::column, v.sortColumns)
        .result();
}
KXL_RECORD_READ(KXLBrowseInfo, .integer(elem::id, read.id)
                                   .text(elem::name, read.name)
                                   .integer(kPageSize, read.pageSize)
                                   .recordList(kVisibleColumns, elem::column, read.visibleColumns)
                                   .recordList(kHiddenColumns, elem::column, read.hiddenColumns)
                                   .recordList(kSortColumns, elem::column, read.sortColumns))

int KXLBrowseSettings::Writer::operator()(KXLMessageIterator& it,
                                          const KXLBrowseSettings& v) const {
    return RecordWriter(it)
        .integer(kFlags, v.flags)
        .recordList(kBrowses, kBrowse, v.browses)
        .result();
}
KXL_RECORD_READ(KXLBrowseSettings,
                .integer(kFlags, read.flags).recordList(kBrowses, kBrowse, read.browses))

int KXLDashboardSection::Writer::operator()(KXLMessageIterator& it,
                                            const KXLDashboardSection& v) const {
    return RecordWriter(it)
        .integer(elem::id, v.id)
        .text(elem::name, v.name)
        .text(kTitle, v.title)
        .integer(kPosition, v.position)
        .integer(kFlags, v.flags)
        .result();
}
KXL_RECORD_READ(KXLDashboardSection, .integer(elem::id, read.id)
                                         .text(elem::name, read.name)
                                         .text(kTitle, read.title)
                                         .integer(kPosition, read.position)
                                         .integer(kFlags, read.flags))

int KXLScreenInfo::Writer::operator()(KXLMessageIterator& it, const KXLScreenInfo& v) const {
    return RecordWriter(it)
        .integer(elem::id, v.id)
        .text(elem::name, v.name)
        .recordList(kSections, kSection, v.sections)
        .result();
}
KXL_RECORD_READ(KXLScreenInfo, .integer(elem::id, read.id)
                                   .text(elem::name, read.name)
                                   .recordList(kSections, kSection, read.sections))

int KXLScreenSettings::Writer::operator()(KXLMessageIterator& it,
                                          const KXLScreenSettings& v) const {
    return RecordWriter(it)
        .integer(kFlags, v.flags)
        .recordList(kScreens, kScreen, v.screens)
        .result();
}
KXL_RECORD_READ(KXLScreenSettings,
                .integer(kFlags, read.flags).recordList(kScreens, kScreen, read.screens))

int KXLProfile::Writer::operator()(KXLMessageIterator& it, const KXLProfile& v) const {
    RecordWriter w(it);
    if (v.m_id != -1) {
        w.integer(elem::id, v.m_id);
    }
    return w.optionalRecord(kSid, v.m_sid)
        .optionalRecord(kAuthName, v.m_authName)
        .optionalRecord(kInterfaceSettings, v.m_interface)
        .optionalRecord(kPersonalSettings, v.m_personal)
        .optionalRecord(kDesktopSettings, v.m_desktop)
        .optionalRecord(kBrowseSettings, v.m_browse)
        .optionalRecord(kScreenSettings, v.m_screen)
        .result();
}
KXL_RECORD_READ(KXLProfile, .integer(elem::id, read.m_id)
                                .optionalRecord(kSid, read.m_sid)
                                .optionalRecord(kAuthName, read.m_authName)
                                .optionalRecord(kInterfaceSettings, read.m_interface)
                                .optionalRecord(kPersonalSettings, read.m_personal)
                                .optionalRecord(kDesktopSettings, read.m_desktop)
                                .optionalRecord(kBrowseSettings, read.m_browse)
                                .optionalRecord(kScreenSettings, read.m_screen))

}  // namespace KXL
