// libFuzzer target for TextTemplate, the placeholder parser of translated
// texts: on any bytes, parsing and rendering end, every token lies inside
// the text, and a text without "%" renders as itself. A violation aborts;
// so does any crash or sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "xslext/TextTemplate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (bool session : {false, true}) {
        TextTemplate message(text, session);
        message.setParam("user", "admin");
        message.setSessionReader([](const std::string& name) { return "[" + name + "]"; });
        for (const TextTemplateToken& token : message.tokens()) {
            if (token.offset < 0)
                continue;
            if (token.length < 0 ||
                static_cast<std::size_t>(token.offset) + static_cast<std::size_t>(token.length) >
                    size) {
                std::fprintf(stderr, "token outside the text\n");
                std::abort();
            }
        }
        const std::string out = message.render();
        if (text.find('%') == std::string::npos && out != text) {
            std::fprintf(stderr, "a text without placeholders changed\n");
            std::abort();
        }
    }
    return 0;
}
