// Hot paths of the agent that scale with outside input: cutting a coding run's output, writing link
// messages, reading a long skill list and saving the build state.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "agent/skills.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/text/text.hpp"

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
  for (int i = 0; i < state.range(0); ++i) text += std::to_string(i) + ". Skill number " + std::to_string(i) + "\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(agent::parse_skills(text));
}
BENCHMARK(BM_ParseSkillList)->Arg(1000);

void BM_SaveState(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "quorvane-bench-state";
  std::filesystem::create_directories(dir);
  agent::BuildState s = agent::fresh_state();
  for (int i = 0; i < state.range(0); ++i) s["completed"].push_back("Skill " + std::to_string(i));
  for (auto _ : state) agent::save_state(s, dir / "state.json");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveState)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
