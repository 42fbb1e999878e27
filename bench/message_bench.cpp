// Cost of passing on a reply with a large data part (1 MiB): the lazy path
// that routing takes (parse without the data part, serialise the held text)
// against a full parse and serialisation of the same packet. The lazy path
// must stay at or below a tenth of the full one.
//
// The small-packet cases show the fixed costs of routing: a parse of a
// short request, a header read and write, a value read outside the data
// part, and the serialisation that passes the packet on.
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "KXAXML/KXAXML.h"
#include "KXAXML/KXAXMLIterator.h"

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

// The console report, and each run's time per iteration kept by name.
class KeepingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred && run.iterations > 0)
                m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // The named run's time per iteration, in its unit (microseconds
    // here); 0 when it did not run whole.
    double time(const std::string& name) const {
        const auto found = m_times.find(name);
        return found == m_times.end() ? 0 : found->second;
    }

private:
    std::map<std::string, double> m_times;
};

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double lazy = reporter.time("lazy_parse_serialize");
    const double full = reporter.time("full_parse_serialize");
    if (lazy <= 0 || full <= 0) {
        std::fprintf(stderr, "message_bench: the lazy or the full path did not run whole\n");
        return 1;
    }
    std::printf("lazy path %.1f us, full path %.1f us (goal: at most a tenth)\nratio: %.3f\n", lazy,
                full, lazy / full);
    return 0;
}
