// Object-class operations (see ObjectClassOperation.h).
#include "transform/ObjectClassOperation.h"

namespace ZUL {

void ObjectClassOperation::merge(const ObjectClassOperation& other) {
    m_denyDisabled = m_denyDisabled || other.m_denyDisabled;
    // An empty rule in other leaves the present one in place; when both name a rule, the one
    // merged last wins.
    if (!other.m_customRule.empty())
        m_customRule = other.m_customRule;
    m_states.insert(other.m_states.begin(), other.m_states.end());
    m_transitions.insert(other.m_transitions.begin(), other.m_transitions.end());
}

// Both tests must pass: with states {1, 2} and transitions {5}, (1, 0) and (2, 5) match, while (3,
// 5) fails on the state and (1, 6) on the transition.
bool ObjectClassOperation::matches(int state, int transition) const {
    if (!m_states.empty() && m_states.count(state) == 0)
        return false;
    // An empty set here refuses every transition, the opposite of the empty state set above.
    if (transition != 0)
        return m_transitions.count(transition) != 0;
    return true;
}

std::ostream& operator<<(std::ostream& out, const ObjectClassOperation& op) {
    out << "op:" << op.getOperator();
    if (!op.getCommand().empty())
        out << "/" << op.getCommand();
    if (!op.getSubcommand().empty())
        out << "/" << op.getSubcommand();
    const TechnologyPlatform& platform = op.getPlatform();
    out << "( platform: " << platform.id << "/" << platform.kxaPlatform << "/" << platform.kxaArch
        << ")";
    if (!op.getStates().empty()) {
        out << ", states - ";
        // Codes come out in ascending order, each with a space after it, the last included.
        for (int state : op.getStates()) out << state << " ";
    }
    if (!op.getTransitions().empty()) {
        out << ", trans - ";
        for (int transition : op.getTransitions()) out << transition << " ";
    }
    return out << std::endl;
}

}  // namespace ZUL
