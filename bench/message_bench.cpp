// Cost of passing on a reply with a large data part (1 MiB): the lazy path
// that routing takes (parse without the data part, serialise the held text)
// against a full parse and serialisation of the same packet. The lazy path
// must stay at or below a tenth of the full one.
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "KXAXML/KXAXML.h"

namespace {

// A reply packet whose data part holds rows of text, 1 MiB in all.
const std::string& big_packet() {
    static const std::string text = [] {
        const std::size_t target = 1u << 20;
        std::string packet =
            "<?xml version=\"1.0\"?>\n<packet version=\"4.5.0\" id=\"4f2a\" type=\"2\" "
            "origin=\"servconn\" target=\"webclient1\"><data><result>";
        std::size_t start = packet.size();
        for (int i = 0; packet.size() - start < target; ++i) {
            packet += "<row n=\"" + std::to_string(i) +
                      "\"><value>QmFzZTY0IHRleHQgb2YgYSBmaWxlIGNodW5rIGZvciB0aGUgcGFuZWw=</value>"
                      "<state>running &amp; ok</state></row>";
        }
        packet += "</result></data></packet>";
        return packet;
    }();
    return text;
}

void lazy_parse_serialize(benchmark::State& state) {
    const std::string& text = big_packet();
    for (auto _ : state) {
        KXAXML message;
        if (message.parse(text.c_str()) != 0 || message.isParsed()) {
            state.SkipWithError("the lazy path was not taken");
            break;
        }
        char* out = nullptr;
        int length = 0;
        if (message.serialize(&out, &length) != 0) {
            state.SkipWithError("serialize failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}

void full_parse_serialize(benchmark::State& state) {
    const std::string& text = big_packet();
    for (auto _ : state) {
        KXAXML message;
        if (message.parseBuffer(text.data(), static_cast<int>(text.size())) != 0) {
            state.SkipWithError("parseBuffer failed");
            break;
        }
        char* out = nullptr;
        int length = 0;
        if (message.serialize(&out, &length) != 0) {
            state.SkipWithError("serialize failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}

}  // namespace

BENCHMARK(lazy_parse_serialize)->Unit(benchmark::kMicrosecond);
BENCHMARK(full_parse_serialize)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
