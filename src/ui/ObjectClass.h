// ObjectClassOperation: one operation that an object class offers, as the
// agent's vocabularies describe it (an operator, optionally one of its
// commands), with the platform it applies to and the object states in which
// it may run. The UI markup filters compare page buttons against these.
#pragma once

#include <ostream>
#include <set>
#include <string>

namespace ZUL {

// Where an operation applies: a family (unused here), the OS platform and
// the architecture; "_any" stands for every value.
struct PlatformRecord {
    std::string family;
    std::string platform;
    std::string architecture;

    bool operator==(const PlatformRecord&) const = default;
};

class ObjectClassOperation {
public:
    ObjectClassOperation() = default;

    const std::string& getOperator() const { return m_operator; }
    void setOperator(const std::string& name) { m_operator = name; }
    const std::string& getCommand() const { return m_command; }
    void setCommand(const std::string& name) { m_command = name; }
    const PlatformRecord& getPlatform() const { return m_platform; }
    PlatformRecord& getPlatform() { return m_platform; }
    const std::set<int>& getStates() const { return m_states; }
    std::set<int>& getStates() { return m_states; }

    bool operator==(const ObjectClassOperation&) const = default;

private:
    std::string m_operator;
    std::string m_command;
    PlatformRecord m_platform;
    std::set<int> m_states;
};

// "op:<operator>[.<command>]@<platform>.<architecture>[states]", for records.
std::ostream& operator<<(std::ostream& out, const ObjectClassOperation& op);

}  // namespace ZUL
