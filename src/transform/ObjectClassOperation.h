// ObjectClassOperation: one operation (operator, command, subcommand) an
// object offers, with the platform it applies to and the environment states
// and transitions in which it is allowed.
//
// Operations are values. They come from two sources: the object-class
// repository (ui/ObjectClass.h, "classes.xml") and the "op_dict" parameters
// of the agent's vocabularies, which a transformation's ClientContext reads;
// the operation checks and the operation filter merge the two.
#pragma once

#include <ostream>
#include <set>
#include <string>
#include <utility>

namespace ZUL {

// One platform of a virtualization technology: the platform ID (the "id"
// of its "platform" element) and the agent's platform and architecture it
// stands for ("_any" matches every value). On an operation only the ID is
// set: the platform pattern of the block that defined it.
struct TechnologyPlatform {
    std::string id;
    std::string kxaPlatform;
    std::string kxaArch;

    bool operator==(const TechnologyPlatform&) const = default;
};

// One operation of an object class. Two operations are the same operation
// when operator, command and subcommand are equal (sameOperation).
class ObjectClassOperation {
public:
    ObjectClassOperation() = default;
    explicit ObjectClassOperation(std::string op, std::string command = std::string(),
                                  std::string subcommand = std::string())
        : m_operator(std::move(op)),
          m_command(std::move(command)),
          m_subcommand(std::move(subcommand)) {}

    const std::string& getOperator() const { return m_operator; }
    void setOperator(const std::string& name) { m_operator = name; }
    const std::string& getCommand() const { return m_command; }
    void setCommand(const std::string& name) { m_command = name; }
    const std::string& getSubcommand() const { return m_subcommand; }
    void setSubcommand(const std::string& name) { m_subcommand = name; }

    const TechnologyPlatform& getPlatform() const { return m_platform; }
    TechnologyPlatform& getPlatform() { return m_platform; }

    // The operation is not possible on a disabled container.
    bool isDenyDisabled() const { return m_denyDisabled; }
    void setDenyDisabled(bool deny) { m_denyDisabled = deny; }
    // Name of a special rule ("kxve-show-ctl"), empty for none.
    const std::string& getCustomRule() const { return m_customRule; }
    void setCustomRule(const std::string& rule) { m_customRule = rule; }

    // State codes in which the operation is allowed; empty: any state.
    const std::set<int>& getStates() const { return m_states; }
    std::set<int>& getStates() { return m_states; }
    // Transition codes during which it is allowed; empty: none.
    const std::set<int>& getTransitions() const { return m_transitions; }
    std::set<int>& getTransitions() { return m_transitions; }

    bool sameOperation(const ObjectClassOperation& other) const {
        return m_operator == other.m_operator && m_command == other.m_command &&
               m_subcommand == other.m_subcommand;
    }

    // Folds a later definition of the same operation into this one: the
    // deny-disabled flag when either has it, the other's custom rule when it
    // has one, the unions of the state and transition sets. Operator,
    // command, subcommand and platform stay.
    void merge(const ObjectClassOperation& other);

    // Whether the operation is allowed in the environment status (state
    // code, transition code; transition 0 is none in progress).
    bool matches(int state, int transition) const;
    bool matches(const std::pair<int, int>& status) const {
        return matches(status.first, status.second);
    }

    bool operator==(const ObjectClassOperation&) const = default;

private:
    std::string m_operator;
    std::string m_command;
    std::string m_subcommand;
    TechnologyPlatform m_platform;
    bool m_denyDisabled = false;
    std::string m_customRule;
    std::set<int> m_states;
    std::set<int> m_transitions;
};

// "op:<operator>[/<command>][/<subcommand>]( platform: <id>/<platform>/<arch>)
// [, states - <code> ...][, trans - <code> ...]" and a line end.
std::ostream& operator<<(std::ostream& out, const ObjectClassOperation& op);

}  // namespace ZUL
