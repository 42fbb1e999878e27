// The printed form of an object-class operation (log records only).
#include "ObjectClass.h"

namespace ZUL {

std::ostream& operator<<(std::ostream& out, const ObjectClassOperation& op) {
    out << "op:" << op.getOperator();
    if (!op.getCommand().empty())
        out << "." << op.getCommand();
    out << "@" << op.getPlatform().platform << "." << op.getPlatform().architecture;
    if (!op.getStates().empty()) {
        out << "[";
        const char* separator = "";
        for (int state : op.getStates()) {
            out << separator << state;
            separator = ",";
        }
        out << "]";
    }
    return out;
}

}  // namespace ZUL
