// libFuzzer target for the message parser: the node count of a text, a
// parse bounded by it, KXAXML::parse (with its lazy
// data part) on arbitrary bytes, then serialisation, iterator path searches
// (some naming "data", which parse the held text), header reads and writes,
// child walks and a full parse of the held text. Any crash, leak or
// sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <libxml/xmlerror.h>

#include "KXAXML/KXAXML.h"
#include "KXAXML/KXAXMLIterator.h"
#include "KXAXML/XmlNodeCount.h"

namespace {

void silent(void*, const char*, ...) {}

void walk(KXL::KXLMessageIterator& it, int depth) {
    if (depth > 64 || it.seekChild() != 0)
        return;
    do {
        std::string name = it.getName();
        std::string value;
        it.getValue(value, "");
        walk(it, depth + 1);
    } while (it.seekNext() == 0);
    it.seekParent();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        xmlSetGenericErrorFunc(nullptr, silent);
        return true;
    }();
    (void)quiet;

    std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
    // The node count before a parse, and a parse bounded by it.
    count_xml_nodes(text, 4096);
    {
        KXAXML bounded;
        bounded.parseFrame(text.c_str(), std::strlen(text.c_str()), nullptr, 0, 64);
    }
    KXAXML message;
    if (message.parse(text.c_str()) != 0)
        return 0;

    char* out = nullptr;
    int length = 0;
    if (message.serialize(&out, &length) == 0)
        std::free(out);

    KXL::KXLIteratorPtr it(message.newIterator());
    if (!it)
        return 0;
    std::string value;
    it->getAttribute(value, "id");
    it->seek("/route/hop");
    it->seekParent();
    message.setOrigin("fuzz");
    message.setType(0x402);
    if (message.serialize(&out, &length) == 0) {
        KXAXML again;
        again.parse(out);
        std::free(out);
    }
    KXL::KXLIteratorPtr copyIt(message.newIterator());
    it->seek("data");
    it->seek("/data/result/row");
    it->getValue(value, "");
    if (copyIt)
        walk(*copyIt, 0);
    it->seekRoot();
    walk(*it, 0);
    message.parseHeld();
    if (message.serialize(&out, &length) == 0)
        std::free(out);
    return 0;
}
