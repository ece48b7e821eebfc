// A console reporter that also keeps every run by name, so a bench program can put its figures beside
// their baselines in rows once all benchmarks have run. With --benchmark_repetitions (and random
// interleaving, so that neither side always runs first on a shared machine) the counters are the
// medians of the repetitions.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane::bench {

class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration) {
        runs_[run.benchmark_name()] = run;
      } else if (run.aggregate_name == "median") {
        medians_[run.run_name.str()] = run;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  bool has(const std::string& name) const { return runs_.contains(name); }

  // Real seconds per iteration.
  double seconds(const std::string& name) const {
    const auto& run = at(name);
    return run.real_accumulated_time / static_cast<double>(run.iterations);
  }

  // CPU seconds per iteration (the machine may be shared: waiting for a core is not the code's cost).
  double cpu_seconds(const std::string& name) const {
    const auto& run = at(name);
    return run.cpu_accumulated_time / static_cast<double>(run.iterations);
  }

  // A rate counter (bytes_per_second, items_per_second) or a counter of the benchmark's own.
  double counter(const std::string& name, const std::string& counter) const {
    const auto median = medians_.find(name);
    const auto& counters = median != medians_.end() ? median->second.counters : at(name).counters;
    const auto it = counters.find(counter);
    if (it == counters.end()) throw std::out_of_range(name + " has no counter " + counter);
    return it->second.value;
  }

 private:
  const Run& at(const std::string& name) const {
    const auto it = runs_.find(name);
    if (it == runs_.end()) throw std::out_of_range("no benchmark " + name);
    return it->second;
  }

  std::map<std::string, Run> runs_;
  std::map<std::string, Run> medians_;
};

}  // namespace quorvane::bench
