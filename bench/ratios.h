// The console report with ratios between rows of the same run: each row
// whose baseline row ran before it gets a counter with its figure divided
// by the baseline's, from the rates the library measured (items_per_second).
#ifndef PV_BENCH_RATIOS_H
#define PV_BENCH_RATIOS_H

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pvbench {

struct Ratio {
    std::string counter;
    // The baseline row's name for a row, or "" for none.
    std::function<std::string(const std::string &row)> baseline;
    // true: a cost (the baseline's rate over the row's, 2 = twice as slow);
    // false: a speed (the row's rate over the baseline's).
    bool cost;
};

// name with the first `from` replaced by `to`; "" when from is absent.
inline std::string swap(const std::string &name, const std::string &from, const std::string &to) {
    size_t at = name.find(from);
    if (at == std::string::npos) return "";
    std::string s = name;
    s.replace(at, from.size(), to);
    return s;
}

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        std::vector<Run> out = runs;
        for (Run &r : out) {
            std::string name = r.benchmark_name();
            auto it = r.counters.find("items_per_second");
            if (it == r.counters.end() || it->second.value <= 0) continue;
            double rate = it->second.value;
            for (const Ratio &q : ratios_) {
                std::string base = q.baseline(name);
                auto b = rates_.find(base);
                if (base.empty() || base == name || b == rates_.end()) continue;
                r.counters[q.counter] = q.cost ? b->second / rate : rate / b->second;
            }
            rates_[name] = rate;
        }
        ConsoleReporter::ReportRuns(out);
    }

  private:
    std::vector<Ratio> ratios_;
    std::map<std::string, double> rates_;
};

// main(): the benchmarks reported with the ratios.
inline int run_with_ratios(int argc, char **argv, std::vector<Ratio> ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(std::move(ratios));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace pvbench

#endif
