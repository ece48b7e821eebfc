// One line per measured figure, beside its baseline from the same run, for scripts/bench's table:
//   ROW<TAB>figure<TAB>ours<TAB>baseline<TAB>ratio<TAB>target<TAB>met
// Each bench program prints its console report first and its rows last.
#pragma once

#include <cstdio>
#include <string>

namespace quorvane::bench {

struct Row {
  std::string figure;
  double ours = 0;
  double baseline = 0;
  std::string unit;    // "ms", "MiB", "MB/s", "records/s", ...
  std::string target;  // as the figure's target reads, e.g. "<= 30 ms" or ">= 0.8x raw"
  bool met = false;
};

inline std::string with_unit(double value, const std::string& unit) {
  char text[64];
  std::snprintf(text, sizeof text, value >= 100 ? "%.0f %s" : value >= 10 ? "%.1f %s" : "%.2f %s", value,
                unit.c_str());
  return text;
}

inline void print_row(const Row& row) {
  const double ratio = row.baseline > 0 ? row.ours / row.baseline : 0;
  std::printf("ROW\t%s\t%s\t%s\t%.2fx\t%s\t%s\n", row.figure.c_str(), with_unit(row.ours, row.unit).c_str(),
              with_unit(row.baseline, row.unit).c_str(), ratio, row.target.c_str(), row.met ? "met" : "NOT met");
  std::fflush(stdout);
}

}  // namespace quorvane::bench
