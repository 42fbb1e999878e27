// Records that describe environments, folders and single sign-on.
//
// KXLOS: an environment's operating system: type (compared case-insensitively
// with "linux"; anything else counts as windows), distribution, version and
// kernel, each optional.
// KXLIPv6: one IPv6 address (16 bytes) with its text form.
// KXLInfrastructureFolderAttributes / KXLInfrastructureNode: one node of the
// infrastructure tree and, when it is a folder, the folder's attributes.
// KXLSSOServiceProviderConfig: an environment's single-sign-on settings;
// log-ons refuse single sign-on unless `enabled` is true.
//
// Message layouts: docs/records.md.
#pragma once

#include <cstdint>
#include <string>

#include "KXLCore/KXLGUID.h"
#include "KXLCore/KXLProperty.h"
#include "KXLMessage/KXLWriterBase.h"

namespace KXL {

class KXLOS {
public:
    // Each property is set (specified) only when its pointer is not null.
    KXLOS(const char* type, const char* distribution, const char* version, const char* kernel);
    KXLOS() : KXLOS(nullptr, nullptr, nullptr, nullptr) {}

    KXLOptionalProperty<std::string> type;
    KXLOptionalProperty<std::string> distribution;
    KXLOptionalProperty<std::string> version;
    KXLOptionalProperty<std::string> kernel;

    // True when the type is "linux" in any case.
    bool isLinux() const;

    KXL_RECORD_IO(KXLOS);
};

class KXLIPv6 {
public:
    KXLIPv6() : m_bytes{} {}
    const unsigned char* bytes() const { return m_bytes; }
    // 0 when the text is an IPv6 address, else -1 (the value is kept).
    int fromString(const std::string& text);
    std::string toString() const;
    bool operator==(const KXLIPv6& other) const;

private:
    unsigned char m_bytes[16];
};

struct KXLInfrastructureFolderAttributes {
    std::string title;
    std::int32_t flags = 0;
    KXLOptionalProperty<std::string> description;

    KXL_RECORD_IO(KXLInfrastructureFolderAttributes);
};

struct KXLInfrastructureNode {
    KXLGUID id;
    std::int32_t type = 0;
    std::int32_t flags = 0;
    std::int32_t depth = 0;
    std::int32_t childCount = 0;
    KXLOptionalProperty<KXLInfrastructureFolderAttributes> folderAttributes;

    KXL_RECORD_IO(KXLInfrastructureNode);
};

struct KXLSSOServiceProviderConfig {
    std::string providerID;
    bool enabled = false;
    std::string serviceProviderEntityID;
    std::string identityProviderEntityID;
    std::string singleSignOnURL;
    std::string singleLogoutURL;
    std::string assertionConsumerURL;
    std::string certificate;
    std::string nameIDFormat;
    std::string binding;
    std::string metadataURL;

    bool operator==(const KXLSSOServiceProviderConfig&) const = default;
    KXL_RECORD_IO(KXLSSOServiceProviderConfig);
};

}  // namespace KXL
