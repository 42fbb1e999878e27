// registration_probe: checks what registered itself during static
// initialisation, linked exactly like the programs.
//
//   registration_probe format NAME    a message format in the vocabulary
//
// Exit 0 when NAME is registered; otherwise print what is registered of
// that kind and exit 1. Usage errors exit 2. Further kinds (operators,
// XSLT functions, authentication methods) are added to kKinds.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KXLMessage/KXLMessage.h"

namespace {

struct Kind {
    const char* name;
    int arguments;  // how many names identify one registration
    bool (*has)(const std::vector<std::string>& names);
    std::vector<std::string> (*list)();
};

bool has_format(const std::vector<std::string>& names) {
    return KXL::getMsgVocabulary().count(names[0]) != 0;
}

std::vector<std::string> list_formats() {
    std::vector<std::string> out;
    for (const auto& entry : KXL::getMsgVocabulary()) out.push_back(entry.first);
    return out;
}

const Kind kKinds[] = {
    {"format", 1, has_format, list_formats},
};

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s KIND NAME...\nkinds:", program);
    for (const Kind& kind : kKinds) std::fprintf(stderr, " %s", kind.name);
    std::fprintf(stderr, "\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage(argv[0]);
    for (const Kind& kind : kKinds) {
        if (std::strcmp(argv[1], kind.name) != 0)
            continue;
        if (argc != 2 + kind.arguments)
            return usage(argv[0]);
        std::vector<std::string> names(argv + 2, argv + argc);
        if (kind.has(names))
            return 0;
        std::printf("%s not registered; registered %ss:\n", names.back().c_str(), kind.name);
        for (const std::string& name : kind.list()) std::printf("  %s\n", name.c_str());
        return 1;
    }
    return usage(argv[0]);
}
