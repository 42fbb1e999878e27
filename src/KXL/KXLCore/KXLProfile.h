// A user's profile and its settings records.
//
// KXLProfile is both the query and the result of the user-profile agent's
// get operation: a query names the user (by auth name or by SID) and marks
// the settings it asks for with specify(true); the result's isSpecified()
// tells which parts came back.
//
// The settings records are plain values. Their numbers default to 0 and
// their meaning belongs to the agent; the panel reads only the e-mail
// address of the personal settings. Browse and screen records are kept in
// sets ordered by (id, name).
//
// Every record is read and written as its own element whose members are
// children with the record IDs of the vocabulary (see docs/records.md);
// vectors and sets are lists of item children. Readers take what is there
// and leave missing members at their defaults.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "KXLCore/KXLAuthName.h"
#include "KXLCore/KXLProperty.h"
#include "KXLCore/KXLSID.h"
#include "KXLMessage/KXLWriterBase.h"

namespace KXL {

struct KXLPersonalSettings {
    std::int32_t flags = 0;
    std::string email;
    std::string fullName;

    bool operator==(const KXLPersonalSettings&) const = default;
    KXL_RECORD_IO(KXLPersonalSettings);
};

struct KXLInterfaceSettings {
    std::int32_t theme = 0;
    std::int32_t pageSize = 0;
    std::int32_t refreshInterval = 0;
    std::int32_t timeFormat = 0;
    std::int32_t flags = 0;
    std::string language;
    std::string timeZone;
    std::string skin;
    std::string startPage;
    std::string dateFormat;

    bool operator==(const KXLInterfaceSettings&) const = default;
    KXL_RECORD_IO(KXLInterfaceSettings);
};

struct KXLDesktopAction {
    std::int32_t id = 0;
    std::int32_t position = 0;
    std::string command;

    bool operator==(const KXLDesktopAction&) const = default;
    KXL_RECORD_IO(KXLDesktopAction);
};

struct KXLDesktopSettings {
    std::int32_t layout = 0;
    std::int32_t columns = 0;
    std::int32_t iconSize = 0;
    std::int32_t sortOrder = 0;
    std::int32_t flags = 0;
    std::string wallpaper;
    std::vector<KXLDesktopAction> actions;

    bool operator==(const KXLDesktopSettings&) const = default;
    KXL_RECORD_IO(KXLDesktopSettings);
};

struct KXLBrowseColumn {
    std::int32_t id = 0;
    std::string name;
    std::string title;
    std::int32_t width = 0;
    std::int32_t flags = 0;

    bool operator==(const KXLBrowseColumn&) const = default;
    KXL_RECORD_IO(KXLBrowseColumn);
};

struct KXLBrowseInfo {
    std::int32_t id = 0;
    std::string name;
    std::int32_t pageSize = 0;
    std::vector<KXLBrowseColumn> visibleColumns;
    std::vector<KXLBrowseColumn> hiddenColumns;
    std::vector<KXLBrowseColumn> sortColumns;

    bool operator==(const KXLBrowseInfo&) const = default;
    bool operator<(const KXLBrowseInfo& other) const {
        return id != other.id ? id < other.id : name < other.name;
    }
    KXL_RECORD_IO(KXLBrowseInfo);
};

struct KXLBrowseSettings {
    std::int32_t flags = 0;
    std::set<KXLBrowseInfo> browses;

    bool operator==(const KXLBrowseSettings&) const = default;
    KXL_RECORD_IO(KXLBrowseSettings);
};

struct KXLDashboardSection {
    std::int32_t id = 0;
    std::string name;
    std::string title;
    std::int32_t position = 0;
    std::int32_t flags = 0;

    bool operator==(const KXLDashboardSection&) const = default;
    KXL_RECORD_IO(KXLDashboardSection);
};

struct KXLScreenInfo {
    std::int32_t id = 0;
    std::string name;
    std::vector<KXLDashboardSection> sections;

    bool operator==(const KXLScreenInfo&) const = default;
    bool operator<(const KXLScreenInfo& other) const {
        return id != other.id ? id < other.id : name < other.name;
    }
    KXL_RECORD_IO(KXLScreenInfo);
};

struct KXLScreenSettings {
    std::int32_t flags = 0;
    std::set<KXLScreenInfo> screens;

    bool operator==(const KXLScreenSettings&) const = default;
    KXL_RECORD_IO(KXLScreenSettings);
};

class KXLProfile {
public:
    KXLProfile() = default;
    explicit KXLProfile(const KXLAuthName& authName) : m_authName(authName) {}
    explicit KXLProfile(const KXLSID& sid) : m_sid(sid) {}
    KXLProfile(const KXLProfile&) = default;
    KXLProfile& operator=(const KXLProfile&) = default;

    std::int32_t getID() const { return m_id; }
    void setID(std::int32_t id) { m_id = id; }

    KXLOptionalProperty<KXLSID>& sid() { return m_sid; }
    const KXLOptionalProperty<KXLSID>& sid() const { return m_sid; }
    KXLOptionalProperty<KXLAuthName>& authName() { return m_authName; }
    const KXLOptionalProperty<KXLAuthName>& authName() const { return m_authName; }
    KXLOptionalProperty<KXLInterfaceSettings>& interfaceSettings() { return m_interface; }
    const KXLOptionalProperty<KXLInterfaceSettings>& interfaceSettings() const {
        return m_interface;
    }
    KXLOptionalProperty<KXLPersonalSettings>& personalSettings() { return m_personal; }
    const KXLOptionalProperty<KXLPersonalSettings>& personalSettings() const { return m_personal; }
    KXLOptionalProperty<KXLDesktopSettings>& desktopSettings() { return m_desktop; }
    const KXLOptionalProperty<KXLDesktopSettings>& desktopSettings() const { return m_desktop; }
    KXLOptionalProperty<KXLBrowseSettings>& browseSettings() { return m_browse; }
    const KXLOptionalProperty<KXLBrowseSettings>& browseSettings() const { return m_browse; }
    KXLOptionalProperty<KXLScreenSettings>& screenSettings() { return m_screen; }
    const KXLOptionalProperty<KXLScreenSettings>& screenSettings() const { return m_screen; }

    // Writes the profile's ID (when not -1) and every specified member; the
    // reader marks specified exactly the members it finds.
    KXL_RECORD_IO(KXLProfile);

private:
    std::int32_t m_id = -1;
    KXLOptionalProperty<KXLSID> m_sid;
    KXLOptionalProperty<KXLAuthName> m_authName;
    KXLOptionalProperty<KXLInterfaceSettings> m_interface;
    KXLOptionalProperty<KXLPersonalSettings> m_personal;
    KXLOptionalProperty<KXLDesktopSettings> m_desktop;
    KXLOptionalProperty<KXLBrowseSettings> m_browse;
    KXLOptionalProperty<KXLScreenSettings> m_screen;
};

}  // namespace KXL
