// The display reporter of a benchmark program that ends with a ratio of two
// of its benchmarks' times.
//
// It stands in the display reporter's place and passes every call on to the
// reporter the framework would have chosen itself (--benchmark_format,
// --benchmark_color, ...), so the program's output is the framework's own.
// On the way it keeps each benchmark's real time per iteration, in seconds:
// the median where the run was repeated (--benchmark_repetitions), else the
// one run. A failed run (SkipWithError) is kept as a failure; the program
// exits non-zero on it, as a measurement it could not make.
//
// The ratio is written after the report: on standard output below the
// console table, on standard error when standard output carries JSON or
// CSV, so as not to break that format.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

class RunTimes : public benchmark::BenchmarkReporter {
public:
    explicit RunTimes(std::unique_ptr<benchmark::BenchmarkReporter> display)
        : m_display(std::move(display)) {}

    bool ReportContext(const Context& context) override {
        return m_display->ReportContext(context);
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) keep(run);
        m_display->ReportRuns(runs);
    }

    void Finalize() override { m_display->Finalize(); }

    // The named benchmark's seconds per iteration; none when it did not run
    // (filtered out) or did not run whole.
    std::optional<double> seconds(const std::string& name) const {
        const auto found = m_seconds.find(name);
        if (found == m_seconds.end())
            return std::nullopt;
        return found->second;
    }

    bool failed() const { return m_failed; }

    // Where a summary after the report goes without breaking its format.
    std::ostream& summary() const {
        if (dynamic_cast<const benchmark::ConsoleReporter*>(m_display.get()))
            return m_display->GetOutputStream();
        return m_display->GetErrorStream();
    }

private:
    void keep(const Run& run) {
        if (run.error_occurred) {
            m_failed = true;
            return;
        }
        const std::string& name = run.run_name.function_name;
        const double seconds =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        // The framework computes aggregates only for repeated runs: a
        // benchmark's time is its median when repeated, else its one run.
        const bool repeated = run.repetitions > 1;
        if (repeated ? run.aggregate_name == "median" : run.run_type == Run::RT_Iteration)
            m_seconds[name] = seconds;
    }

    std::unique_ptr<benchmark::BenchmarkReporter> m_display;
    std::map<std::string, double> m_seconds;
    bool m_failed = false;
};
