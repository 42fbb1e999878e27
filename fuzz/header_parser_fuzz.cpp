// libFuzzer target for the header parser, against libxml2: on any bytes,
// the header parser either gives up or builds exactly the tree libxml2
// builds; accepting a text libxml2 refuses, or reading it differently, is
// a finding (abort), as is any crash, leak or sanitizer report. The cut
// marker's name is secret to the process: "<?kxaxml-cut?>" in the input
// (the corpus has it) stands for it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/support/HeaderParserCheck.h"
#include "KXAXML/KXAXMLHeaderParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view kStandIn = "<?kxaxml-cut?>";
    for (std::size_t at = text.find(kStandIn); at != std::string::npos;
         at = text.find(kStandIn, at + cut_marker().size()))
        text.replace(at, kStandIn.size(), cut_marker());
    const header_check::Outcome outcome = header_check::check(text);
    if (!outcome.difference.empty()) {
        std::fprintf(stderr, "header parser differs from libxml2: %s\n",
                     outcome.difference.c_str());
        std::abort();
    }
    return 0;
}
