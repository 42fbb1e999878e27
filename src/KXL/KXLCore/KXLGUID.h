// 128-bit identifiers: GUIDs and environment IDs.
//
// A GUID is 16 bytes. Its text form is the usual 8-4-4-4-12 groups of hex
// digits, written in lower case ("8c3e7755-d5d1-2b4f-ba73-e73f13c140d6");
// fromString also accepts upper-case digits and nothing else (no braces, no
// blanks). The bytes are the text's digits in order, so the GUID made from
// the 64-bit halves (a, b) has a's bytes first, most significant first.
// A default GUID is the nil GUID (all zero bytes), which is not valid.
//
// An environment ID (KXLEID, also named eid_t) is a GUID that names a node,
// container or virtual machine; KXLEID::EID_INVALID is the nil GUID and
// stands for "the agent the program is connected to" (the server group).
// Sets of environment IDs are ordered byte-wise by KXLEnvIDComparator.
//
// In messages a GUID is the text form as the element's value; it is read
// and written by KXLGUID::Reader and KXLGUID::Writer (also for KXLEID).
#pragma once

#include <cstring>
#include <set>
#include <string>

#include "KXLMessage/KXLWriterBase.h"

namespace KXL {

class KXLGUIDBase {
public:
    static constexpr unsigned kSize = 16;
    static constexpr unsigned kTextLength = 36;

    constexpr KXLGUIDBase() : m_bytes{} {}
    constexpr KXLGUIDBase(long long first, long long second) : m_bytes{} {
        for (unsigned i = 0; i < 8; ++i) {
            m_bytes[i] =
                static_cast<unsigned char>(static_cast<unsigned long long>(first) >> (8 * (7 - i)));
            m_bytes[8 + i] = static_cast<unsigned char>(static_cast<unsigned long long>(second) >>
                                                        (8 * (7 - i)));
        }
    }
    explicit KXLGUIDBase(const unsigned char* bytes) { std::memcpy(m_bytes, bytes, kSize); }

    const unsigned char* bytes() const { return m_bytes; }
    unsigned char* bytes() { return m_bytes; }

    std::string toString() const;
    // 0 when the text is a GUID (the value is then replaced), -1 otherwise
    // (the value is kept).
    int fromString(const std::string& text);
    int fromString(const char* text);

    // A new random GUID (version 4). 0 on success, -1 when no random bytes
    // could be had (the value is then kept).
    int generate();

    bool isNull() const;
    bool isValid() const { return !isNull(); }

    int compare(const KXLGUIDBase& other) const {
        return std::memcmp(m_bytes, other.m_bytes, kSize);
    }
    bool operator==(const KXLGUIDBase& other) const { return compare(other) == 0; }
    bool operator!=(const KXLGUIDBase& other) const { return compare(other) != 0; }
    bool operator<(const KXLGUIDBase& other) const { return compare(other) < 0; }

protected:
    unsigned char m_bytes[kSize];
};

class KXLGUID : public KXLGUIDBase {
public:
    constexpr KXLGUID() = default;
    constexpr KXLGUID(long long first, long long second) : KXLGUIDBase(first, second) {}
    explicit KXLGUID(const unsigned char* bytes) : KXLGUIDBase(bytes) {}

    // The GUID's text as the value of the current element.
    struct Writer : KXLWriterBase {
        int operator()(KXLMessageIterator& it, const KXLGUIDBase& value) const;
    };
    // 0 when the current element holds a GUID text, -1 otherwise (the value
    // is kept).
    struct Reader {
        int operator()(const KXLMessageIterator& it, KXLGUIDBase& value) const;
    };
};

class KXLEID : public KXLGUID {
public:
    static const KXLEID EID_INVALID;

    constexpr KXLEID() = default;
    constexpr KXLEID(long long first, long long second) : KXLGUID(first, second) {}
    explicit KXLEID(const unsigned char* bytes) : KXLGUID(bytes) {}
    explicit KXLEID(const KXLGUIDBase& guid) : KXLGUID(guid.bytes()) {}
};

inline constexpr KXLEID KXLEID::EID_INVALID{};

using eid_t = KXLEID;

struct KXLEnvIDComparator {
    bool operator()(const KXLEID& a, const KXLEID& b) const { return a.compare(b) < 0; }
};

using KXLEIDList = std::set<KXLEID, KXLEnvIDComparator>;

}  // namespace KXL
