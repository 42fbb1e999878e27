// RunTimes, the display reporter that keeps the times a benchmark program's
// ratio is made of: which run's time it keeps (the one run, or the median
// of repetitions, in seconds whatever the unit), what counts as a failure,
// that the framework's own reporter still gets every call, and where the
// summary goes for each output format.
#include <cmath>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_times.h"

namespace {

using Run = benchmark::BenchmarkReporter::Run;

// The display reporter behind RunTimes: counts what it is given.
class Recorder : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return ++contexts, true; }
    void ReportRuns(const std::vector<Run>& runs) override { reported += runs.size(); }
    void Finalize() override { ++finals; }

    int contexts = 0;
    std::size_t reported = 0;
    int finals = 0;
};

// A run of `name` taking `seconds` per iteration over 10 iterations,
// reported in `unit`, as the framework builds it.
Run iteration(const char* name, double seconds, benchmark::TimeUnit unit = benchmark::kMicrosecond,
              int repetitions = 1) {
    Run run;
    run.run_name.function_name = name;
    run.iterations = 10;
    run.real_accumulated_time = seconds * 10;
    run.cpu_accumulated_time = seconds * 10;
    run.time_unit = unit;
    run.repetitions = repetitions;
    return run;
}

Run aggregate(const char* name, const char* statistic, double seconds, int repetitions) {
    Run run = iteration(name, seconds, benchmark::kMicrosecond, repetitions);
    run.run_type = Run::RT_Aggregate;
    run.aggregate_name = statistic;
    return run;
}

Run failure(const char* name) {
    Run run = iteration(name, 0);
    run.error_occurred = true;
    run.error_message = "parse failed";
    return run;
}

struct Case {
    const char* what;
    std::vector<std::vector<Run>> groups;  // each one ReportRuns call
    std::optional<double> lazy;
    std::optional<double> full;
    bool failed;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

class RunTimesCase : public ::testing::TestWithParam<Case> {};

TEST_P(RunTimesCase, KeepsTheTimeTheRatioIsMadeOf) {
    const Case& c = GetParam();
    SCOPED_TRACE(c.what);
    auto recorder = std::make_unique<Recorder>();
    Recorder& display = *recorder;
    RunTimes times(std::move(recorder));

    std::size_t runs = 0;
    for (const auto& group : c.groups) {
        times.ReportRuns(group);
        runs += group.size();
    }
    times.Finalize();

    const auto near = [](std::optional<double> got, std::optional<double> want) {
        return got.has_value() == want.has_value() &&
               (!got || std::abs(*got - *want) <= 1e-9 * std::abs(*want));
    };
    const auto shown = [](std::optional<double> t) {
        return t ? std::to_string(*t) : std::string("none");
    };
    EXPECT_TRUE(near(times.seconds("lazy"), c.lazy)) << "lazy: " << shown(times.seconds("lazy"));
    EXPECT_TRUE(near(times.seconds("full"), c.full)) << "full: " << shown(times.seconds("full"));
    EXPECT_EQ(times.failed(), c.failed);
    EXPECT_EQ(display.reported, runs) << "the display reporter must get every run";
    EXPECT_EQ(display.finals, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RunTimesCase,
    ::testing::Values(
        Case{"each ran once, in its own unit",
             {{iteration("lazy", 100e-6, benchmark::kMicrosecond)},
              {iteration("full", 2e-3, benchmark::kMillisecond)}},
             100e-6,
             2e-3,
             false},
        Case{"repeated: the median, not a repetition nor the mean",
             {{iteration("lazy", 1e-6, benchmark::kMicrosecond, 3),
               iteration("lazy", 2e-6, benchmark::kMicrosecond, 3),
               iteration("lazy", 9e-6, benchmark::kMicrosecond, 3)},
              {aggregate("lazy", "mean", 4e-6, 3), aggregate("lazy", "median", 2e-6, 3),
               aggregate("lazy", "stddev", 4.3e-6, 3)}},
             2e-6,
             std::nullopt,
             false},
        Case{"aggregates only",
             {{aggregate("full", "mean", 7e-3, 2), aggregate("full", "median", 6e-3, 2)}},
             std::nullopt,
             6e-3,
             false},
        Case{"filtered out: no time, no failure",
             {{iteration("small_packet_route", 1e-6)}},
             std::nullopt,
             std::nullopt,
             false},
        Case{"a failed run is a failure and gives no time",
             {{iteration("full", 2e-3)}, {failure("lazy")}},
             std::nullopt,
             2e-3,
             true},
        Case{"a failed repetition fails the program though its median is kept",
             {{iteration("lazy", 1e-6, benchmark::kMicrosecond, 3), failure("lazy"),
               iteration("lazy", 3e-6, benchmark::kMicrosecond, 3)},
              {aggregate("lazy", "median", 2e-6, 3)}},
             2e-6,
             std::nullopt,
             true}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

TEST(RunTimes, PassesTheContextOnAndItsAnswer) {
    auto recorder = std::make_unique<Recorder>();
    Recorder& display = *recorder;
    RunTimes times(std::move(recorder));
    EXPECT_TRUE(times.ReportContext(benchmark::BenchmarkReporter::Context()));
    EXPECT_EQ(display.contexts, 1);
}

// The console table is followed by the summary; JSON and CSV on standard
// output stay whole, the summary going to standard error.
TEST(RunTimes, SummaryGoesWhereItKeepsTheFormat) {
    std::ostringstream out, err;
    const auto summary_of = [&](std::unique_ptr<benchmark::BenchmarkReporter> display) {
        display->SetOutputStream(&out);
        display->SetErrorStream(&err);
        RunTimes times(std::move(display));
        return &times.summary();
    };
    EXPECT_EQ(summary_of(std::make_unique<benchmark::ConsoleReporter>()), &out);
    EXPECT_EQ(summary_of(std::make_unique<benchmark::JSONReporter>()), &err);
    BENCHMARK_DISABLE_DEPRECATED_WARNING
    EXPECT_EQ(summary_of(std::make_unique<benchmark::CSVReporter>()), &err);
    BENCHMARK_RESTORE_DEPRECATED_WARNING
}

}  // namespace
