// The agent's session ID, as carried in progress records.
#pragma once

#include <string>

namespace KXL {

// Holds the session ID as plain text in a type of its own; any text is accepted unchecked, and the
// references that get() and toString() return follow a later set().
class KXLSessionID {
public:
    KXLSessionID() = default;
    explicit KXLSessionID(const std::string& id) : m_id(id) {}
    KXLSessionID(const KXLSessionID&) = default;
    KXLSessionID& operator=(const KXLSessionID&) = default;

    const std::string& get() const { return m_id; }
    const std::string& toString() const { return m_id; }
    void set(const std::string& id) { m_id = id; }
    bool empty() const { return m_id.empty(); }
    bool operator==(const KXLSessionID& other) const { return m_id == other.m_id; }

private:
    std::string m_id;
};

}  // namespace KXL
