// Runs the real portfolio-agent binary against loopback peers: a projects backend that records every
// request, a model server, an agent-link server, a telemetry sink, stand-in claude and gh on a private
// PATH and real git with local bare repositories as GitHub.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http/http_server.hpp"
#include "fakes/tools/fake_tools.hpp"
#include "fakes/ws/ws_server.hpp"
#include "quorvane/json/json.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/fake_sentry.hpp"

namespace quorvane::testing {

// The projects backend: portfolio records in memory, every request recorded.
class FakeBackend {
 public:
  FakeBackend();
  std::string url() const { return server_->url(); }
  std::vector<fakes::HttpRequest> requests() const { return server_->requests(); }
  // "METHOD path" of every request except heartbeats and instruction fetches, in order.
  std::vector<std::string> calls() const;
  // The messages posted as development-log lines, in order.
  std::vector<std::string> log_lines() const;
  // Bodies of the PATCH requests, in order.
  std::vector<Json> updates() const;
  std::size_t heartbeats() const;

  // Registers a record so that lookup finds it.
  void add_record(const std::string& name, const std::string& id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Json> records_;  // by name
  int next_id_ = 1;
  std::unique_ptr<fakes::BackgroundHttpServer> server_;
};

// The Messages API: answers every request with the project spec the test chose, or a default one per skill.
class FakeModel {
 public:
  FakeModel();
  std::string url() const { return server_->url(); }
  std::size_t requests() const { return server_->requests().size(); }
  // The text the model answers with; by default a valid spec named after the skill.
  void answer_with(std::function<std::string(const std::string& skill)> reply);
  // The usage an answer reports; by default 1000 input and 500 output tokens.
  void usage_with(std::function<Json(const std::string& skill)> usage);

 private:
  mutable std::mutex mutex_;
  std::function<std::string(const std::string&)> reply_;
  std::function<Json(const std::string&)> usage_;
  std::unique_ptr<fakes::BackgroundHttpServer> server_;
};


struct AgentResult {
  int exit_status = -1;  // exit code, or -signal
  std::string output;    // standard output and standard error
};

// Where an install lies: below /tmp, or outside it as an operator installs the agent (below /opt when
// the test runs as root, else below the build tree; see InstallDir).
enum class InstallPlace { tmp, outside_tmp };

// The uid an unprivileged agent runs as: a service user of its own, as the package's `quorvane` is,
// shared with no other process of the host.
inline constexpr uid_t kServiceUid = 4240;

// One agent installation in a fresh directory: root/skill.md, root/agent/portfolio-agent. The root is
// also the agent's HOME.
class AgentInstall {
 public:
  explicit AgentInstall(InstallPlace place = InstallPlace::tmp);
  ~AgentInstall();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path agent_dir() const { return root_ / "agent"; }
  std::filesystem::path projects_dir() const { return agent_dir() / "projects"; }
  std::filesystem::path state_file() const { return agent_dir() / "state.json"; }
  std::filesystem::path remotes() const { return root_ / "github"; }
  void write_skills(const std::vector<std::string>& skills);

  // The environment the agent gets (besides PATH, HOME and git's identity); entries may be changed
  // before start(). A nullopt value leaves the variable out.
  std::map<std::string, std::optional<std::string>> env;

  // Run the agent as an unprivileged user of its own (kServiceUid, never nobody's) when the test runs
  // as root, the install handed over to that user; and with the agent directory as its working
  // directory (where its .env lies).
  bool unprivileged = false;
  bool in_agent_dir = false;
  // A command the agent is started through (its arguments before the agent's), e.g. a private mount
  // namespace that makes part of /proc read-only as a service unit does. Runs as the test's user.
  std::vector<std::string> wrapper;
  // Replaces the stand-in claude with another program.
  void use_claude(const std::filesystem::path& program);

  void start();
  // Starts the program from an anonymous in-memory copy, so that it has no path of its own.
  void start_from_memory();
  // Puts an executable `script` named `name` first on the agent's PATH, in place of a stand-in.
  void add_tool(const std::string& name, const std::string& script);
  // Runs a second copy of the installed agent with `args` in the same environment, to its end (killed
  // after the time-out); its output is kept apart from the running agent's.
  AgentResult run(const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  pid_t pid() const { return pid_; }
  bool running();
  // Polls `condition` every 20 ms until it holds or the time is up.
  bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  void signal(int sig);
  // Waits for the agent to end (kills it after the time-out) and returns what it wrote.
  AgentResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string output() const;
  Json state() const;
  // Whether state.json lists `skill` under `list` ("completed" or "failed"); false while it is unreadable.
  bool recorded(const std::string& list, const std::string& skill) const;

 private:
  std::optional<TempDir> tmp_dir_;
  std::optional<InstallDir> install_dir_;
  std::filesystem::path root_;
  ToolBin bin_{"claude", "gh", "git"};
  pid_t pid_ = -1;

  std::string made_build_user_;  // a fleet instance's build user this install made (left in place)
  void ensure_build_user();

  std::vector<std::string> environment() const;
  pid_t spawn(const std::string& program, const std::vector<std::string>& args,
              const std::filesystem::path& log) const;
};

}  // namespace quorvane::testing
