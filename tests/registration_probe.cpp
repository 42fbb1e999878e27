// registration_probe: checks what registered itself during static
// initialisation, linked exactly like the programs.
//
//   registration_probe format NAME    a message format in the vocabulary
//   registration_probe operator NAME  an operator factory in the registry
//   registration_probe pipe NAME      a pipe kind in the pipe factory
//
// Exit 0 when NAME is registered; otherwise print what is registered of
// that kind and exit 1. Usage errors exit 2. Further kinds (operators,
// XSLT functions, authentication methods) are added to kKinds.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KXLConnection/KXLPipeFactory.h"
#include "KXLControl/KXLOpFactory.h"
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

bool has_operator(const std::vector<std::string>& names) {
    return KXL::KXLOpFactory::find(names[0]) != nullptr;
}

std::vector<std::string> list_operators() {
    std::vector<std::string> out;
    for (const KXL::KXLOpFactory* factory : KXL::KXLOpFactory::getOperatorsList())
        out.push_back(factory->getID());
    return out;
}

bool has_pipe(const std::vector<std::string>& names) {
    return KXL::getPipeFactory().isRegistered(names[0]);
}

std::vector<std::string> list_pipes() { return KXL::getPipeFactory().names(); }

const Kind kKinds[] = {
    {"format", 1, has_format, list_formats},
    {"operator", 1, has_operator, list_operators},
    {"pipe", 1, has_pipe, list_pipes},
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
