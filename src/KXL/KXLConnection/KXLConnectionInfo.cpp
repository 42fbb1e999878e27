// SSH command line of the agent link (see KXLConnectionInfo.h).
#include "KXLConnection/KXLConnectionInfo.h"

namespace KXL {

namespace {

// Builds the argument vector of an SSH link and turns such a vector into one line of text.
// getCommand takes its words from getArguments with the default program and no options, and
// command_text joins them with spaces once shell_quote has quoted those that need it.
bool is_plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' ||
           c == '%' || c == '+' || c == '=' || c == ':' || c == ',' || c == '.' || c == '/' ||
           c == '_' || c == '-';
}

}  // namespace

std::string shell_quote(const std::string& word) {
    // An empty word starts as not plain, so it comes out as '' and keeps its place in the line.
    bool plain = !word.empty();
    for (char c : word) plain = plain && is_plain(c);
    if (plain)
        return word;
    std::string quoted = "'";
    for (char c : word) {
        // A single quote cannot stand inside single quotes, so the quoting closes, an escaped
        // quote follows and it opens again: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::vector<std::string> KXLSshAddress::getArguments(
    const std::string& program, const std::vector<std::string>& options) const {
    // A version other than kSsh1 gives "-2".
    std::vector<std::string> argv{program, m_protocolVersion == kSsh1 ? "-1" : "-2"};
    argv.insert(argv.end(), options.begin(), options.end());
    if (m_port > 0) {
        argv.push_back("-p");
        argv.push_back(std::to_string(m_port));
    }
    if (!m_keyFile.empty()) {
        argv.push_back("-i");
        argv.push_back(m_keyFile);
    }
    if (!m_user.empty()) {
        argv.push_back("-l");
        argv.push_back(m_user);
    }
    // "--" keeps a host that begins with '-' from being read as an option.
    argv.push_back("--");
    argv.push_back(m_host);
    return argv;
}

std::string KXLSshAddress::getCommand(const std::string& prefix) const {
    return prefix + command_text(getArguments());
}

std::string command_text(const std::vector<std::string>& argv) {
    std::string command;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i > 0)
            command += ' ';
        command += shell_quote(argv[i]);
    }
    return command;
}

}  // namespace KXL
