// Hot paths of the agent that scale with outside input: scrubbing text for telemetry, a log call with
// telemetry's log capture on, cutting a coding run's output, writing link messages, and how loading
// the skill list and the build state, picking the next skill and saving grow with their size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agent/home/skills.hpp"
#include "collect.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/telemetry/telemetry.hpp"
#include "quorvane/text/text.hpp"
#include "rows.hpp"

namespace {

using namespace quorvane;

// A build whose tool printed a lot: the log keeps the last 2000 code points.
void BM_LastCharsOfLargeOutput(benchmark::State& state) {
  std::string output;
  while (output.size() < static_cast<std::size_t>(state.range(0))) output += "line \u00e9\u4e2d of build output\n";
  for (auto _ : state) benchmark::DoNotOptimize(text::last_chars(output, 2000));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(output.size()));
}
BENCHMARK(BM_LastCharsOfLargeOutput)->Arg(64 << 10)->Arg(4 << 20);

void BM_LinkStatusMessage(benchmark::State& state) {
  Json m = Json::object();
  m["type"] = "status";
  m["component"] = "portfolio-agent";
  m["instance_id"] = "portfolio-agent-host";
  m["data"] = Json{{"status", "busy"}, {"task", "portfolio_build"},
                   {"detail", {{"skill", "Caf\u00e9 \U0001F600"}, {"project", "cafe-skill"}, {"phase", "building"}}}};
  m["timestamp"] = "2026-12-15T01:02:03.123456+00:00";
  for (auto _ : state) benchmark::DoNotOptimize(json::dump_compact(m));
}
BENCHMARK(BM_LinkStatusMessage);

void BM_ParseSkillList(benchmark::State& state) {
  std::string text = "# Skills\r\n";
  for (int i = 0; i < state.range(0); ++i) text += std::to_string(i) + std::string(". Skill number ") + std::to_string(i) + "\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(agent::parse_skills(text));
}
BENCHMARK(BM_ParseSkillList)->Arg(1000);

void BM_SaveState(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "quorvane-bench-state";
  std::filesystem::create_directories(dir);
  agent::BuildState s = agent::fresh_state();
  for (int i = 0; i < state.range(0); ++i) s["completed"].push_back(std::string("Skill ") + std::to_string(i));
  for (auto _ : state) agent::save_state(s, dir / "state.json");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveState)->Arg(200);

// Ordinary text as the agent hands it to telemetry: build output, paths, numbers, no secrets.
std::string ordinary_text(std::size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) {
    text += std::string("[") + std::to_string(i) + std::string("] compiling src/module_") + std::to_string(i % 97) +
            ".cpp with -O2 -Wall (3 warnings, 0 errors); see https://ci.example.org/builds/" +
            std::to_string(i * 7) + "?page=2\n";
  }
  text.resize(size);
  return text;
}

void BM_Scrub(benchmark::State& state) {
  const std::string text = ordinary_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(telemetry::scrub(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Scrub)->Arg(16 << 10)->Arg(1 << 20);

// The baseline: one pass that only copies the text, the least any scrubber does.
void BM_CopyText(benchmark::State& state) {
  const std::string text = ordinary_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CopyText)->Arg(1 << 20);

class NullSink final : public log::Sink {
 public:
  void emit(const log::Record& record) override { benchmark::DoNotOptimize(record.message.data()); }
};

log::Logger& bench_logger() {
  static log::Logger& logger = [&]() -> log::Logger& {
    auto& l = log::get("bench.log");
    l.set_level(log::Level::info);
    l.add_sink(std::make_shared<NullSink>());
    return l;
  }();
  return logger;
}

// The baseline: the same INFO call before telemetry is set up (registered first, so it runs first).
void BM_LogInfoWithoutCapture(benchmark::State& state) {
  auto& logger = bench_logger();
  int i = 0;
  for (auto _ : state) logger.info("Build step {} of skill {} finished in {} ms", ++i, "Bench skill", 42);
}
BENCHMARK(BM_LogInfoWithoutCapture);

// Telemetry set up with a DSN (a loopback port nothing listens on: nothing is sent at INFO anyway),
// so every record also passes its log capture.
void BM_LogInfoWithCapture(benchmark::State& state) {
  static const bool ready = [] {
    ::setenv("SENTRY_DSN", "http://benchkey@127.0.0.1:9/1", 1);
    telemetry::init_sentry("bench");
    return true;
  }();
  benchmark::DoNotOptimize(ready);
  auto& logger = bench_logger();
  int i = 0;
  for (auto _ : state) logger.info("Build step {} of skill {} finished in {} ms", ++i, "Bench skill", 42);
}
BENCHMARK(BM_LogInfoWithCapture);

// The agent's start with a long skill.md and state.json: load both, pick the next skill (the last
// one: every other is completed) and save the state.
void BM_SkillsLoadPickSave(benchmark::State& state) {
  const auto n = state.range(0);
  const auto dir = std::filesystem::temp_directory_path() / (std::string("quorvane-bench-skills-") + std::to_string(n));
  std::filesystem::create_directories(dir);
  {
    std::ofstream skills(dir / "skill.md");
    skills << "# Skills\n";
    for (std::int64_t i = 0; i < n; ++i) skills << i << ". Skill number " << i << "\n";
    agent::BuildState s = agent::fresh_state();
    for (std::int64_t i = 0; i + 1 < n; ++i) s["completed"].push_back(std::string("Skill number ") + std::to_string(i));
    agent::save_state(s, dir / "state.json");
  }
  for (auto _ : state) {
    const auto skills = agent::load_skills(dir / "skill.md");
    auto s = agent::load_state(dir / "state.json");
    const auto next = agent::get_next_skill(skills, s);
    if (!next || *next != std::string("Skill number ") + std::to_string(n - 1)) state.SkipWithError("wrong next skill");
    agent::save_state(s, dir / "state.json");
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetComplexityN(n);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SkillsLoadPickSave)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quorvane::bench::Collect collect;
  benchmark::RunSpecifiedBenchmarks(&collect);
  benchmark::Shutdown();

  using quorvane::bench::Row;
  const double mb = 1e6;
  if (collect.has("BM_Scrub/1048576") && collect.has("BM_CopyText/1048576")) {
    const double scrub = collect.counter("BM_Scrub/1048576", "bytes_per_second") / mb;
    const double copy = collect.counter("BM_CopyText/1048576", "bytes_per_second") / mb;
    quorvane::bench::print_row(Row{"telemetry scrub, 1 MiB ordinary text (vs copying it)", scrub, copy, "MB/s", ">= 200 MB/s",
                         scrub >= 200});
    const double small = collect.counter("BM_Scrub/16384", "bytes_per_second") / mb;
    quorvane::bench::print_row(Row{"telemetry scrub linear: 1 MiB rate (vs 16 KiB rate)", scrub, small, "MB/s",
                         ">= 0.5x (linear)", scrub >= 0.5 * small});
  }
  if (collect.has("BM_LogInfoWithCapture") && collect.has("BM_LogInfoWithoutCapture")) {
    const double with = collect.cpu_seconds("BM_LogInfoWithCapture") * 1e6;
    const double without = collect.cpu_seconds("BM_LogInfoWithoutCapture") * 1e6;
    quorvane::bench::print_row(Row{"log call, INFO, telemetry capture on, CPU time (vs off)", with, without, "us", "<= 2 us", with <= 2});
  }
  if (collect.has("BM_SkillsLoadPickSave/100000") && collect.has("BM_SkillsLoadPickSave/1000")) {
    for (const char* n : {"1000", "10000", "100000"}) {
      const std::string name = std::string("BM_SkillsLoadPickSave/") + n;
      std::printf("growth: %s skills and entries: load + pick + save %.2f ms\n", n, collect.seconds(name) * 1e3);
    }
    const double big = collect.seconds("BM_SkillsLoadPickSave/100000") / 100000 * 1e6;
    const double small = collect.seconds("BM_SkillsLoadPickSave/1000") / 1000 * 1e6;
    quorvane::bench::print_row(Row{"skills: load+pick+save per entry at 100k (vs at 1k)", big, small, "us",
                         "<= 2x (linear)", big <= 2 * small});
  }
  return 0;
}
