/*
 * Writes cost records as JSON lines, reads them back and sums them per skill and in total. Data
 * runs from a LedgerEntry through its JSON form to one appended line, and later from the parsed
 * lines through CostFigures into a CostSummary. The file is the only state shared between writing
 * and reading, so both sides must agree on the key names and on the line feed that marks a line as
 * finished. Damaged lines are passed over, and missing or non-numeric figures count as 0.
 */
#include "agent/costs/ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "agent/costs/clock.hpp"
#include "agent/home/paths.hpp"
#include "quorvane/log/log.hpp"

namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

log::Logger& logger() { return log::get(COMPONENT); }

// A missing key, a null or a string gives 0, so one odd field does not stop the sum.
std::int64_t integer(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

// LedgerEntry::to_json writes null for an unknown cost, which counts as $0 here.
double cost_of(const Json& entry) {
  const auto it = entry.find("cost_usd");
  return it != entry.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The four token counts, named alike in a usage and in a sum of usages.
template <class Counts>
void put_tokens(Json& j, const Counts& counts) {
  j["input_tokens"] = counts.input_tokens;
  j["output_tokens"] = counts.output_tokens;
  j["cache_read_tokens"] = counts.cache_read_tokens;
  j["cache_creation_tokens"] = counts.cache_creation_tokens;
}

}  // namespace

std::string_view cost_stage_name(CostStage stage) {
  switch (stage) {
    case CostStage::spec: return "spec";
    case CostStage::build: return "build";
    case CostStage::repair: return "repair";
    case CostStage::test: return "test";
    case CostStage::instruction: return "instruction";
  }
  // Reached just for a value outside the enumerators.
  return "build";
}

std::string_view run_end_name(RunEnd end) {
  switch (end) {
    case RunEnd::ok: return "ok";
    case RunEnd::failed: return "failed";
    case RunEnd::budget: return "budget";
    case RunEnd::api_unavailable: return "api unavailable";
    case RunEnd::timed_out: return "timed out";
    case RunEnd::not_found: return "not found";
    case RunEnd::not_started: return "not started";
    case RunEnd::lost: return "lost";
  }
  return "failed";
}

Json LedgerEntry::to_json() const {
  Json j = Json::object();
  j["time"] = time;
  j["skill"] = skill;
  j["project"] = project;
  j["stage"] = cost_stage_name(stage);
  put_tokens(j, usage);
  // Null keeps "cost unknown" apart from a cost of 0 in the file.
  j["cost_usd"] = usage.cost_usd ? Json(*usage.cost_usd) : Json(nullptr);
  // The key is left out altogether unless the CLI's figure is meant to be kept. When it is, null
  // says that the CLI gave none.
  if (usage.reported_cost_kept)
    j["reported_cost_usd"] = usage.reported_cost_usd ? Json(*usage.reported_cost_usd) : Json(nullptr);
  j["duration_ms"] = duration_ms;
  j["outcome"] = run_end_name(outcome);
  return j;
}

fs::path ledger_file_for(const fs::path& state_file) { return state_file.parent_path() / "ledger.jsonl"; }

void record_cost(const fs::path& state_file, const std::string& skill, const std::string& project,
                 CostStage stage, const ModelUsage& usage, std::int64_t duration_ms, RunEnd outcome) {
  LedgerEntry entry;
  entry.time = utc_timestamp(utc_now());
  entry.skill = skill;
  entry.project = project;
  entry.stage = stage;
  entry.usage = usage;
  entry.duration_ms = duration_ms;
  entry.outcome = outcome;
  // The time is taken here, when the step is recorded, so a step that runs past midnight counts
  // wholly towards the day it is recorded on.
  append_ledger(ledger_file_for(state_file), entry);
}

void append_ledger(const fs::path& file, const LedgerEntry& entry) {
  std::string line = json::dump_compact(entry.to_json()) + "\n";
  // O_RDWR rather than write-only, because the last byte is read back below. O_APPEND puts the
  // write at the file's end at that moment, whatever the descriptor's position.
  const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    logger().error("Cannot write the cost ledger {}: {}", file.string(), std::strerror(errno));
    return;
  }
  // A line torn by an older crash must not swallow this one: start on a fresh line.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  // Starts as a line feed so that an empty file, or one whose last byte cannot be read, gets no
  // extra blank line.
  char last = '\n';
  if (end > 0 && ::pread(fd, &last, 1, end - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  // One write: a process killed around it leaves the whole line or none of it.
  const ssize_t n = ::write(fd, line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size())) {
    // A short write sets no errno, so it is reported as a full disk. The part that was written is
    // then cut off by going back to the old length.
    const int error = n < 0 ? errno : ENOSPC;
    if (n > 0 && end >= 0 && ::ftruncate(fd, end) != 0) {
      // The reader skips the torn line.
    }
    logger().error("Cannot write the cost ledger {}: {}", file.string(), std::strerror(error));
  }
  ::close(fd);
}

std::vector<Json> read_ledger(const fs::path& file, std::uintmax_t offset) {
  std::vector<Json> out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  // An offset taken just after a torn line is fine: the next append begins with a line feed, which
  // reads here as an empty line and is dropped.
  if (offset > 0) in.seekg(static_cast<std::streamoff>(offset));
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // no line feed: a line still being written, or torn
    try {
      Json j = json::parse(line);
      // Valid JSON that is not an object is dropped too, so callers can look up keys in what they
      // get.
      if (j.is_object()) out.push_back(std::move(j));
    } catch (const std::exception&) {
      // A torn line from a crash; the lines after it are whole.
    }
  }
  return out;
}

// The all-time cost always grows, and today's just when the flag is set. The token counts have no
// figure for today.
void CostFigures::add(const Json& entry, bool today) {
  const double cost = cost_of(entry);
  all_time_usd += cost;
  if (today) today_usd += cost;
  input_tokens += integer(entry, "input_tokens");
  output_tokens += integer(entry, "output_tokens");
  cache_read_tokens += integer(entry, "cache_read_tokens");
  cache_creation_tokens += integer(entry, "cache_creation_tokens");
}

Json CostFigures::to_json() const {
  Json j = Json::object();
  j["today_usd"] = today_usd;
  j["all_time_usd"] = all_time_usd;
  put_tokens(j, *this);
  return j;
}

Json CostSummary::to_json() const {
  Json j = Json::object();
  j["day"] = day;
  Json list = Json::array();
  for (const auto& [skill, figures] : skills) {
    Json e = Json::object();
    e["skill"] = skill;
    const Json f = figures.to_json();
    // Copies the figures' keys beside "skill", so each list element is one flat object.
    for (auto it = f.begin(); it != f.end(); ++it) e[it.key()] = it.value();
    list.push_back(std::move(e));
  }
  j["skills"] = std::move(list);
  j["total"] = total.to_json();
  return j;
}

CostSummary summarize_costs(const std::vector<Json>& entries, const std::string& day) {
  CostSummary summary;
  summary.day = day;
  for (const auto& entry : entries) {
    const auto time = entry.find("time");
    // The time must begin with the day: "YYYY-MM-DDT23:59:59Z" matches its own "YYYY-MM-DD", and
    // one second later no longer does.
    const bool today = time != entry.end() && time->is_string() && time->get<std::string>().rfind(day, 0) == 0;
    const auto skill_it = entry.find("skill");
    // Entries without a usable skill name are gathered under the empty name, so the skills'
    // figures still add up to the total.
    const std::string skill = skill_it != entry.end() && skill_it->is_string() ? skill_it->get<std::string>() : "";
    auto it = std::find_if(summary.skills.begin(), summary.skills.end(), [&](const auto& p) { return p.first == skill; });
    if (it == summary.skills.end()) {
      summary.skills.emplace_back(skill, CostFigures{});
      // emplace_back may move the vector's storage and invalidate iterators, so the new element is
      // looked up again.
      it = std::prev(summary.skills.end());
    }
    it->second.add(entry, today);
    summary.total.add(entry, today);
  }
  return summary;
}

}  // namespace quorvane::agent
