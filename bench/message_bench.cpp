// Cost of passing on a reply with a large data part (1 MiB): the lazy path
// that routing takes (parse without the data part, serialise the held text)
// against a full parse and serialisation of the same packet. The lazy path
// must stay at or below a tenth of the full one.
//
// The small-packet cases show the fixed costs of routing: a parse of a
// short request, a header read and write, a value read outside the data
// part, and the serialisation that passes the packet on.
//
// Every flag of the framework works as in any of its programs. The program
// ends with "ratio: <lazy / full>" when both paths ran (from their medians
// when repeated): below the console table, or on standard error when the
// report on standard output is JSON or CSV. It exits 1 when a benchmark
// failed.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "KXAXML/KXAXML.h"
#include "KXAXML/KXAXMLIterator.h"
#include "run_times.h"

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

// Serialises the message as it goes on the wire; false (and the run
// marked failed) when that fails.
bool pass_on(KXAXML& message, benchmark::State& state) {
    char* out = nullptr;
    int length = 0;
    if (message.serialize(&out, &length) != 0) {
        state.SkipWithError("serialize failed");
        return false;
    }
    benchmark::DoNotOptimize(out);
    std::free(out);
    return true;
}

void lazy_parse_serialize(benchmark::State& state) {
    const std::string& text = big_packet();
    for (auto _ : state) {
        KXAXML message;
        if (message.parse(text.c_str()) != 0 || message.isParsed()) {
            state.SkipWithError("the lazy path was not taken");
            break;
        }
        if (!pass_on(message, state))
            break;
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
        if (!pass_on(message, state))
            break;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}

// A short request as the web front end and the agent exchange them.
const char kSmallPacket[] =
    "<?xml version=\"1.0\"?>\n<packet version=\"4.5.0\" id=\"4f2a-1\" type=\"2\" "
    "origin=\"webclient1\" target=\"servconn\"><dst><host>node1</host></dst>"
    "<cookie><session>abc</session></cookie><data><system><get_state/></system></data></packet>";

// Parse, read the destination, rewrite the ID with the same value, pass on.
void small_packet_route(benchmark::State& state) {
    for (auto _ : state) {
        KXAXML message;
        if (message.parse(kSmallPacket) != 0) {
            state.SkipWithError("parse failed");
            break;
        }
        std::string host;
        std::string id;
        KXAXMLIterator it(&message);
        it.getValue(host, "/dst/host");
        message.getID(id);
        message.setID(id);
        if (!pass_on(message, state))
            break;
    }
}

void small_packet_full_parse(benchmark::State& state) {
    const int length = static_cast<int>(sizeof kSmallPacket - 1);
    for (auto _ : state) {
        KXAXML message;
        if (message.parseBuffer(kSmallPacket, length) != 0) {
            state.SkipWithError("parseBuffer failed");
            break;
        }
        benchmark::DoNotOptimize(message.rootNode());
    }
}

}  // namespace

BENCHMARK(small_packet_route)->Unit(benchmark::kMicrosecond);
BENCHMARK(small_packet_full_parse)->Unit(benchmark::kMicrosecond);
BENCHMARK(lazy_parse_serialize)->Unit(benchmark::kMicrosecond);
BENCHMARK(full_parse_serialize)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The reporter the framework would choose by its flags; it is ours to
    // free, as the framework frees the one it makes for itself.
    RunTimes times{
        std::unique_ptr<benchmark::BenchmarkReporter>(benchmark::CreateDefaultDisplayReporter())};
    benchmark::RunSpecifiedBenchmarks(&times);
    benchmark::Shutdown();
    const auto lazy = times.seconds("lazy_parse_serialize");
    const auto full = times.seconds("full_parse_serialize");
    if (lazy && full) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "lazy path %.1f us, full path %.1f us (goal: at most a tenth)\nratio: %.3f\n",
                      *lazy * 1e6, *full * 1e6, *lazy / *full);
        times.summary() << line << std::flush;
    }
    return times.failed() ? 1 : 0;
}
