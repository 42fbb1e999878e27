// SSH command line of the agent link.
#include "KXLConnection/KXLConnectionInfo.h"

namespace KXL {

namespace {

bool is_plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' ||
           c == '%' || c == '+' || c == '=' || c == ':' || c == ',' || c == '.' || c == '/' ||
           c == '_' || c == '-';
}

}  // namespace

std::string shell_quote(const std::string& word) {
    bool plain = !word.empty();
    for (char c : word) plain = plain && is_plain(c);
    if (plain)
        return word;
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::string KXLSshAddress::getCommand(const std::string& prefix) const {
    std::string command = prefix + "ssh ";
    command += m_protocolVersion == kSsh1 ? "-1" : "-2";
    if (!m_keyFile.empty())
        command += " -i " + shell_quote(m_keyFile);
    if (!m_user.empty())
        command += " -l " + shell_quote(m_user);
    // "--" keeps a host that begins with '-' from being read as an option.
    command += " -- " + shell_quote(m_host);
    return command;
}

}  // namespace KXL
