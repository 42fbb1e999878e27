// Environment, folder and single-sign-on records and their message layout.
#include "KXLCore/KXLEnvRecords.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>

#include "KXLCore/KXLRecordIDs.h"
#include "KXLCore/KXLRecordLayout.h"
#include "KXLMessage/KXLElementIDs.h"

namespace KXL {

using namespace RecordID;

namespace {

// A null pointer leaves the property unspecified, whereas "" makes it specified and empty.
void set_if(KXLOptionalProperty<std::string>& property, const char* text) {
    if (text != nullptr) {
        property = std::string(text);
    }
}

}  // namespace

KXLOS::KXLOS(const char* osType, const char* osDistribution, const char* osVersion,
             const char* osKernel) {
    set_if(type, osType);
    set_if(distribution, osDistribution);
    set_if(version, osVersion);
    set_if(kernel, osKernel);
}

bool KXLOS::isLinux() const {
    // Compares the text without consulting the specified mark. A KXLOS built without a type holds
    // the empty text and is therefore not Linux; "LINUX" matches, "linux2" does not.
    return strcasecmp(type.get().c_str(), "linux") == 0;
}

KXL_RECORD_LAYOUT(KXLOS, .optionalText(elem::type, v.type)
                             .optionalText(kDistribution, v.distribution)
                             .optionalText(elem::version, v.version)
                             .optionalText(kKernel, v.kernel))

int KXLIPv6::fromString(const std::string& text) {
    unsigned char parsed[sizeof(m_bytes)];
    if (inet_pton(AF_INET6, text.c_str(), parsed) != 1) {
        return -1;
    }
    std::memcpy(m_bytes, parsed, sizeof(m_bytes));
    return 0;
}

std::string KXLIPv6::toString() const {
    // INET6_ADDRSTRLEN leaves room for the longest text form and its NUL. The result may be
    // spelled differently from the text that was parsed: "0:0:0:0:0:0:0:1" comes back as "::1".
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, m_bytes, text, sizeof(text)) == nullptr) {
        return std::string();
    }
    return text;
}

bool KXLIPv6::operator==(const KXLIPv6& other) const {
    // Comparing bytes instead of text makes different spellings of one address equal.
    return std::memcmp(m_bytes, other.m_bytes, sizeof(m_bytes)) == 0;
}

int KXLInfrastructureFolderAttributes::Writer::operator()(
    KXLMessageIterator& it, const KXLInfrastructureFolderAttributes& v) const {
    return RecordWriter(it)
        .text(kTitle, v.title)
        .integer(kFlags, v.flags)
        .optionalText(kDescription, v.description)
        .result();
}

int KXLInfrastructureFolderAttributes::Reader::operator()(
    const KXLMessageIterator& it, KXLInfrastructureFolderAttributes& value) const {
    // Fields are collected in a fresh record and assigned to `value` only when the whole chain
    // succeeded, so a failed read never leaves a mix of old and new fields.
    KXLInfrastructureFolderAttributes read;
    RecordReader r(it);
    r.text(kTitle, read.title, true)
        .integer(kFlags, read.flags)
        .optionalText(kDescription, read.description);
    if (r.result() != 0) {
        return r.result();
    }
    value = read;
    return 0;
}

int KXLInfrastructureNode::Writer::operator()(KXLMessageIterator& it,
                                              const KXLInfrastructureNode& v) const {
    // IDs and value kinds here have to agree with the Reader's chain; a field added to one side
    // alone would not survive a round trip.
    return RecordWriter(it)
        .record(elem::id, v.id)
        .integer(elem::type, v.type)
        .integer(kFlags, v.flags)
        .integer(kDepth, v.depth)
        .integer(kChildCount, v.childCount)
        .optionalRecord(kFolderAttributes, v.folderAttributes)
        .result();
}

int KXLInfrastructureNode::Reader::operator()(const KXLMessageIterator& it,
                                              KXLInfrastructureNode& value) const {
    // Starting from a new node also means folderAttributes begins unspecified, so reading a plain
    // node over a former folder does not keep the old title.
    KXLInfrastructureNode read;
    RecordReader r(it);
    r.record(elem::id, read.id, true)
        .integer(elem::type, read.type)
        .integer(kFlags, read.flags)
        .integer(kDepth, read.depth)
        .integer(kChildCount, read.childCount)
        .optionalRecord(kFolderAttributes, read.folderAttributes);
    if (r.result() != 0) {
        return r.result();
    }
    value = read;
    return 0;
}

// These texts are plain strings without a specified mark, so in the struct an empty setting looks
// the same as one never set. The defaulted operator== picks up a new member by itself, but this
// layout does not: it needs its own entry here.
KXL_RECORD_LAYOUT(KXLSSOServiceProviderConfig, .text(kProviderId, v.providerID)
                                                   .flag(kEnabled, v.enabled)
                                                   .text(kSpEntityId, v.serviceProviderEntityID)
                                                   .text(kIdpEntityId, v.identityProviderEntityID)
                                                   .text(kSsoUrl, v.singleSignOnURL)
                                                   .text(kSloUrl, v.singleLogoutURL)
                                                   .text(kAcsUrl, v.assertionConsumerURL)
                                                   .text(kCertificate, v.certificate)
                                                   .text(kNameIdFormat, v.nameIDFormat)
                                                   .text(kBinding, v.binding)
                                                   .text(kMetadataUrl, v.metadataURL))

}  // namespace KXL
