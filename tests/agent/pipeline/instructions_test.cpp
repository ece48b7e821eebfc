/*
 * Drives whole passes of `handle_instructions` against a loopback HTTP server, a fake `claude` and
 * git repositories in a temporary directory. A test fills `pending_`, which the server hands out
 * as the list of instructions, and calls `pass()`. It then reads the PATCH requests back through
 * `updates()`, beside the captured log, the recorded tool calls and the state of the repositories.
 * The server's request list grows over the whole test, so tests that make several passes note its
 * length first and look only at what was added.
 */
#include "agent/pipeline/instructions.hpp"

#include <functional>
#include <list>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent/backend/portfolio_api.hpp"
#include "agent/pipeline/claude_build.hpp"
#include "agent/costs/budget.hpp"
#include "agent/costs/clock.hpp"
#include "agent/costs/ledger.hpp"
#include "agent/isolation/git.hpp"
#include "fakes/http/http_server.hpp"
#include "support/capture_sink.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "tools/fake_tools.hpp"

namespace quorvane::agent {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using fakes::HttpRequest;
using fakes::HttpResponse;
using testing::ScopedEnv;
using testing::TempDir;
using testing::git;

// git in a project as the agent runs it: its repository beside the project, never a .git in it.
std::string project_git(const std::filesystem::path& project, std::vector<std::string> args) {
  // Does nothing once the directory exists, so each call can make it and "init" needs no
  // preparation of its own.
  std::filesystem::create_directories(repository_of(project).parent_path());
  // Both options belong to git itself and have to stand before the subcommand, which is why they
  // go in at the front.
  args.insert(args.begin(), {"--git-dir=" + repository_of(project).string(), "--work-tree=" + project.string()});
  return git(project, std::move(args));
}

// Builds one item of the pending list. Tests that need a malformed item overwrite a member
// afterwards.
Json entry(const std::string& id, const std::string& name, const std::string& instruction) {
  Json e = Json::object();
  e["id"] = id;
  e["name"] = name;
  e["instruction"] = instruction;
  e["status"] = "built";  // members the pass does not read
  return e;
}

// The coding CLI's result object for a run that succeeded with `text`.
std::string result_json(const std::string& text) {
  return Json{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", text}}.dump();
}

// Values are C strings, so callers pass a `std::string` through `c_str()`, and an object made here
// holds text members only.
Json body(std::initializer_list<std::pair<const char*, const char*>> members) {
  Json out = Json::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

// One PATCH as the server saw it. The comparison covers the whole body, so an unexpected extra
// member such as `error_message` makes a test fail.
struct Update {
  std::string id;
  Json data;
  bool operator==(const Update&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `Update`. It makes a failed comparison print the id and JSON instead of raw bytes.
void PrintTo(const Update& u, std::ostream* os) { *os << u.id << " " << u.data.dump(); }

// Holds everything a pass touches. The server's handler reads `pending_`, `pending_status_` and
// `update_status_` through `this`, so these are declared before `server_` and outlive it, as does
// `io_`, on which it runs.
class Instructions : public ::testing::Test {
 protected:
  // Popped one by one from the back, because the list's destructor promises no order.
  ~Instructions() override {
    while (!env_.empty()) env_.pop_back();
  }
  void set(const std::string& knob, std::string value) { env_.emplace_back("FAKE_CLAUDE_" + knob, std::move(value)); }

  // projects/ holding only `name`, an empty repository of the agent's kind.
  void fresh_repository(const std::string& name) {
    // Clears what earlier cases left, so a file such as half-done.txt cannot show up in the next
    // case's git status.
    std::filesystem::remove_all(projects_);
    std::filesystem::create_directories(projects_ / name);
    project_git(projects_ / name, {"init", "-q", "-b", "main"});
  }

  // Runs one complete pass. The options are built anew from the fields each time, so a test may
  // change a time-out, the budget or the state file between two passes.
  void pass() {
    std::filesystem::create_directories(projects_);
    PortfolioAPI api(api_url_.empty() ? server_.url() : api_url_, "test-key");
    InstructionOptions options;
    options.tool_timeout = timeout_;
    options.git_timeout = git_timeout_;
    options.state_file = state_file_;
    options.max_budget_usd = budget_;
    // Client and server share `io_`, so running the pass also lets the server answer it. An
    // exception thrown by the pass comes out of here, which the refused-key case relies on.
    testing::run(io_, handle_instructions(api, projects_, options));
  }

  // Returns the PATCH requests of the whole test in order of arrival, including those the server
  // answered with an error. Nothing ever clears them.
  std::vector<Update> updates() const {
    std::vector<Update> out;
    const std::string prefix = "/api/v1/portfolio/";
    for (const auto& request : server_.requests()) {
      if (request.method != "PATCH") continue;
      // The id is whatever follows the prefix, so the prefix is checked before it is cut off.
      EXPECT_EQ(request.path.rfind(prefix, 0), 0u) << request.path;
      out.push_back({request.path.substr(prefix.size()), request.json()});
    }
    return out;
  }

  // A project directory that is a clone of a bare repository with one commit, so `git push` works.
  std::filesystem::path cloned_project(const std::string& name) {
    // Plays the part of the remote. Tests read it to see what was really pushed, independently of
    // the project's own repository.
    const auto bare = root_ / (name + ".git");
    std::filesystem::create_directories(projects_);
    git(root_.path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
    std::filesystem::create_directories(repository_of(projects_ / name).parent_path());
    // `--separate-git-dir` puts the repository where `repository_of` looks for it and leaves only
    // a small .git file in the project.
    git(projects_, {"clone", "-q", "--separate-git-dir=" + repository_of(projects_ / name).string(), bare.string(), name});
    testing::write_file(projects_ / name / "README.md", "# demo\n");
    project_git(projects_ / name, {"add", "-A"});
    project_git(projects_ / name, {"commit", "-q", "-m", "Initial commit"});
    // `-u` records the upstream branch, so a later push needs no arguments to find its target.
    project_git(projects_ / name, {"push", "-q", "-u", "origin", "main"});
    // The pointer clone left in the project: the agent's repository is found without it.
    std::filesystem::remove(projects_ / name / ".git");
    return bare;
  }

  net::io_context io_;
  Json pending_ = Json::array();
  unsigned pending_status_ = 200;
  // Picks the HTTP status for each update from its id and body. A test replaces it to make chosen
  // reports fail while the others go through.
  std::function<unsigned(const std::string& id, const Json& data)> update_status_ = [](auto&, auto&) { return 200u; };
  // Answers the GET for the pending list and any PATCH. Everything else gets 404, so a request to
  // an unexpected path cannot pass for a success.
  fakes::HttpServer server_{io_, [this](const HttpRequest& request) -> net::awaitable<HttpResponse> {
                              if (request.method == "GET" &&
                                  request.path == "/api/v1/portfolio/pending-instructions") {
                                co_return HttpResponse::json(pending_status_, pending_);
                              }
                              if (request.method == "PATCH") {
                                // Takes the text after the last slash as the id and echoes it in
                                // the reply.
                                const std::string id = request.path.substr(request.path.rfind('/') + 1);
                                Json record = Json::object();
                                record["id"] = id;
                                co_return HttpResponse::json(update_status_(id, request.json()), record);
                              }
                              co_return HttpResponse::json(404, Json::object());
                            }};
  testing::GitTestEnv git_env_;
  // Both tools have to be here because PATH is replaced by this one directory: the agent's git
  // calls are resolved through it too.
  testing::ToolBin bin_{"claude", "git"};
  ScopedEnv path_{"PATH", bin_.path().string()};
  TempDir root_;
  std::filesystem::path projects_ = root_ / "projects";
  std::filesystem::path record_ = root_ / "claude.calls";
  ScopedEnv record_env_{"FAKE_CLAUDE_RECORD", record_.string()};
  std::list<ScopedEnv> env_;  // knobs; restored newest first, so one set twice gets its old value back
  process::Duration timeout_ = 600s;
  process::Duration git_timeout_ = 120s;
  std::string api_url_;  // the loopback server unless set
  std::filesystem::path state_file_;  // the ledger beside it; none unless set
  std::optional<double> budget_;
  testing::ScopedCapture capture_;
};

// An idle pass has to be silent, with no message at any level and just the one request, which
// carries the key in its header.
TEST_F(Instructions, EmptyListMakesNoOtherRequestAndNoLogLine) {
  pass();
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].path, "/api/v1/portfolio/pending-instructions");
  EXPECT_EQ(server_.requests()[0].header("X-Agent-Key"), "test-key");
  EXPECT_TRUE(capture_->messages("portfolio-agent").empty());
}

TEST_F(Instructions, UnreachableOrUnusableListEndsThePass) {
  struct Case {
    const char* name;
    unsigned status;
    Json reply;
    std::string url;
  };
  // The last case sends the client to port 1 on the loopback address while the fixture's server
  // holds a usable list, so the failure can only come from the connection.
  const Case cases[] = {
      {"server error", 500, Json::object(), ""},
      {"not a list", 200, body({{"detail", "nothing"}}), ""},
      {"nobody listening", 200, Json::array({entry("a", "b", "c")}), "http://127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->clear();
    pending_status_ = c.status;
    pending_ = c.reply;
    api_url_ = c.url;
    const auto before = server_.requests().size();
    pass();
    // A case answered by the server adds exactly one request, so a failed fetch is not repeated
    // within the pass. With the other address the server sees none.
    EXPECT_EQ(server_.requests().size(), before + (c.url.empty() ? 1 : 0));
    const auto errors = capture_->messages("portfolio-agent", log::Level::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Failed to fetch pending instructions: ", 0), 0u) << errors[0];
  }
}

TEST_F(Instructions, NamesThatAreNoPlainDirectoryTakeTheNotFoundPath) {
  // "." and ".." exist on disk, yet must never be used as project directories.
  const std::vector<std::string> names = {"", "a/b", ".", "..", "/etc", "missing-skill"};
  // Gives the ids p0 to p5 by position, which the expectations below rebuild in the same way.
  for (std::size_t i = 0; i < names.size(); ++i) pending_.push_back(entry("p" + std::to_string(i), names[i], "x"));
  pass();
  std::vector<Update> expected;
  std::vector<std::string> warnings;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A single update for each name: the entry is closed at once as "completed" with an error
    // message, without passing through "in_progress".
    expected.push_back({"p" + std::to_string(i), body({{"instruction_status", "completed"}})});
    expected.back().data["error_message"] = "Project directory not found: " + names[i];
    warnings.push_back("Project dir not found for instruction: " + names[i]);
  }
  EXPECT_EQ(updates(), expected);
  EXPECT_EQ(capture_->messages("portfolio-agent", log::Level::warning), warnings);
  // The tool must not have been started for any of these names.
  EXPECT_TRUE(testing::read_calls(record_).empty());
}

TEST_F(Instructions, SuccessfulInstructionIsCommittedPushedAndReported) {
  const auto bare = cloned_project("demo-skill");
  // 15 characters in 18 bytes, then plain text: the cuts count characters.
  const std::string head = "Th\xC3\xA8me sombre \xE2\x80\x94 ";
  // The 200 x's make the instruction longer than both cuts, the one for the commit message and the
  // one for the log line.
  const std::string instruction = head + "keep \"quotes\" and $(this) as text " + std::string(200, 'x');
  // The head has 15 characters and the middle part 34, together 49. One x completes the 50
  // characters of the commit message, and 51 complete the 100 of the log line.
  const std::string first_50 = head + "keep \"quotes\" and $(this) as text " + std::string(1, 'x');
  const std::string first_100 = head + "keep \"quotes\" and $(this) as text " + std::string(51, 'x');
  // Set to another value so that the "cli" expected below has to come from the agent.
  ScopedEnv entry_env("CLAUDE_CODE_ENTRYPOINT", "vscode");
  set("RECORD_ENV", "CLAUDE_CODE_ENTRYPOINT");
  set("WRITE_FILES", "dark.css=body{}");
  set("STDOUT", result_json(std::string(2500, 'o') + "\ndone"));
  pending_.push_back(entry("11111111-2222", "demo-skill", instruction));
  pass();

  // The output is 2500 o's plus the five characters "\ndone". Keeping the last 2000 leaves 1995
  // o's before them.
  const std::string expected_log = std::string(1995, 'o') + "\ndone";  // the last 2000 characters
  EXPECT_EQ(updates(), (std::vector<Update>{
                           {"11111111-2222", body({{"instruction_status", "in_progress"}})},
                           {"11111111-2222", body({{"instruction_status", "completed"}, {"build_log", expected_log.c_str()}})},
                       }));
  const auto calls = testing::read_calls(record_);
  ASSERT_EQ(calls.size(), 1u);
  // An instruction runs with 30 turns where a build gets 50, and its text is passed as written,
  // without the rules a build adds.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--dangerously-skip-permissions", "--max-turns", "30", "--output-format", "json",
                                                 "-p", "--", instruction}));
  EXPECT_EQ(calls[0].env.at("CLAUDE_CODE_ENTRYPOINT"), "cli");
  EXPECT_EQ(calls[0].cwd, std::filesystem::canonical(projects_ / "demo-skill").string());
  // The change reached the remote with the short commit message.
  EXPECT_EQ(git(bare, {"log", "-1", "--format=%s", "main"}), "Apply instruction: " + first_50 + "\n");
  // Read from the bare repository, so the file must have been committed and pushed, not just
  // written to the project.
  EXPECT_EQ(git(bare, {"show", "main:dark.css"}), "body{}");
  EXPECT_EQ(capture_->messages("portfolio-agent"),
            (std::vector<std::string>{"Executing instruction for demo-skill: " + first_100,
                                      "Instruction completed for demo-skill"}));
}

// A failed push does not undo the instruction: it is still "completed", and the update carries
// both the build log and the error.
TEST_F(Instructions, FailedPushIsReportedBesideTheBuildLog) {
  std::filesystem::create_directories(projects_ / "local-skill");
  project_git(projects_ / "local-skill", {"init", "-q", "-b", "main"});  // no remote to push to
  set("STDOUT", result_json("changed"));
  set("WRITE_FILES", "new.txt=1");
  pending_.push_back(entry("id-1", "local-skill", "Change it"));
  pass();
  const auto all = updates();
  // Guards the access to `all[1]` below.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].data.at("instruction_status"), "completed");
  EXPECT_EQ(all[1].data.at("build_log"), "changed");
  const std::string message = all[1].data.at("error_message").get<std::string>();
  EXPECT_EQ(message.rfind("Push failed: ", 0), 0u) << message;
  // The exact words come from git and may vary, so only its usual "fatal:" is looked for.
  EXPECT_NE(message.find("fatal:"), std::string::npos) << message;
  // The commit was made all the same.
  EXPECT_EQ(project_git(projects_ / "local-skill", {"log", "--format=%s"}), "Apply instruction: Change it\n");
}

TEST_F(Instructions, SecretInTheChangeIsNeitherCommittedNorPushed) {
  const auto bare = cloned_project("demo-skill");
  // The agent's key is set to a known value, and the fake tool is told to write that value into a
  // file of the project.
  ScopedEnv key("AGENT_API_KEY", "instruction-agent-key-9");
  set("STDOUT", result_json("changed"));
  set("WRITE_FILES", "config/app.env=KEY=instruction-agent-key-9");
  pending_.push_back(entry("id-1", "demo-skill", "Add a config"));
  pass();

  // The message names the file and the kind of secret but does not repeat the value, which would
  // otherwise end up in the update and the log.
  const std::string text = "Secret found in config/app.env (a configured secret value): nothing was published";
  const auto all = updates();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].data, body({{"instruction_status", "completed"}, {"build_log", "changed"},
                               {"error_message", ("Push failed: " + text).c_str()}}));
  EXPECT_EQ(capture_->messages("portfolio-agent", log::Level::error),
            (std::vector<std::string>{"Instruction push failed for demo-skill: " + text}));
  // Neither the remote nor the project's own history gains a commit.
  EXPECT_EQ(git(bare, {"log", "--format=%s", "main"}), "Initial commit\n");
  EXPECT_EQ(project_git(projects_ / "demo-skill", {"log", "--format=%s"}), "Initial commit\n");
  // The index is empty too. A file left staged would be picked up by the commit of a later
  // instruction.
  EXPECT_EQ(project_git(projects_ / "demo-skill", {"diff", "--cached", "--name-only"}), "");
}

// Shows that the push depends on the commit: when the commit fails, the remote stays where it was,
// while the tool's output is still reported.
TEST_F(Instructions, FailedCommitIsReportedBesideTheBuildLogAndNothingIsPushed) {
  const auto bare = cloned_project("hooked-skill");
  // git has no identity to commit with.
  std::list<ScopedEnv> no_identity;
  // An empty optional removes a variable instead of setting it to an empty string. All of these
  // can supply an identity, so all have to go.
  for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"})
    no_identity.emplace_back(name, std::nullopt);
  // Git reads extra configuration from GIT_CONFIG_COUNT and its numbered KEY and VALUE pairs,
  // counted from 0. `user.useConfigOnly` stops it from guessing an identity from the user and host
  // names, which could otherwise let the commit succeed.
  no_identity.emplace_back("GIT_CONFIG_COUNT", "1");
  no_identity.emplace_back("GIT_CONFIG_KEY_0", "user.useConfigOnly");
  no_identity.emplace_back("GIT_CONFIG_VALUE_0", "true");
  set("STDOUT", result_json("changed"));
  set("WRITE_FILES", "new.txt=1");
  pending_ = Json::array({entry("id-9", "hooked-skill", "Change it")});
  const std::string before = git(bare, {"rev-parse", "main"});
  pass();
  const auto all = updates();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.back().data.at("instruction_status"), "completed");
  EXPECT_EQ(all.back().data.at("build_log"), "changed");
  const std::string message = all.back().data.at("error_message").get<std::string>();
  // Only the beginning is fixed, since git adds several lines of advice after it.
  EXPECT_EQ(message.rfind("Commit failed: Author identity unknown", 0), 0u) << message;
  // Cuts off the "Commit failed: " lead to get git's own text, which the log has to carry under a
  // lead of its own.
  const std::string tail = message.substr(std::string("Commit failed: ").size());
  // A failed commit is logged as a warning, whereas a failed push, as in the secret case above, is
  // an error.
  EXPECT_EQ(capture_->messages("portfolio-agent", log::Level::warning),
            std::vector<std::string>{"Instruction commit failed for hooked-skill: " + tail});
  EXPECT_EQ(git(bare, {"rev-parse", "main"}), before);
}

// Hooks in the project's repository (a refusing pre-commit hook, a pre-push hook) are never run: the
// commit is made and pushed as if they were not there. A .git the build made in the project is data:
// its configuration is never read.
TEST_F(Instructions, HooksOfTheRepositoryDoNotRun) {
  const auto bare = cloned_project("hooked-skill");
  const auto marker = root_ / "ran";
  // Each hook would both create the marker and exit with 1. If one ran, it would show by the file,
  // and a refusing one by a failed commit or push too.
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "pre-push"}) {
    const auto path = repository_of(projects_ / "hooked-skill") / "hooks" / hook;
    testing::write_file(path, "#!/bin/sh\ntouch '" + marker.string() + "'\necho 'rejected by the hook' >&2\nexit 1\n");
    // Git skips hook files that are not executable, so without this the test would prove nothing.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // HEAD, `objects` and `refs` are what git needs to take a directory for a repository. With them
  // in place, the configuration below would count if git ever looked here.
  const auto planted = projects_ / "hooked-skill" / ".git";
  std::filesystem::create_directories(planted / "objects");
  std::filesystem::create_directories(planted / "refs");
  testing::write_file(planted / "HEAD", "ref: refs/heads/main\n");
  // Four ways in which a configuration can name a command: the file monitor, the signing program,
  // the SSH command and the credential helper. All of them would create the same marker.
  testing::write_file(planted / "config", "[core]\n\tfsmonitor = touch '" + marker.string() +
                                              "'\n[gpg]\n\tprogram = touch '" + marker.string() +
                                              "'\n[commit]\n\tgpgSign = true\n[core]\n\tsshCommand = touch '" +
                                              marker.string() + "'\n[credential]\n\thelper = !touch '" +
                                              marker.string() + "'\n");
  set("STDOUT", result_json("changed"));
  set("WRITE_FILES", "new.txt=1");
  pending_ = Json::array({entry("id-9", "hooked-skill", "Change it")});
  pass();
  // The whole body is compared, so the absence of `error_message` is part of the check.
  EXPECT_EQ(updates().back().data, body({{"instruction_status", "completed"}, {"build_log", "changed"}}));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a hook ran";
  EXPECT_EQ(git(bare, {"log", "-1", "--format=%s", "main"}), "Apply instruction: Change it\n");
}

// A repository whose configuration the agent would never write, or that is not a plain directory,
// is not run git in at all: the instruction ends on its error path and nothing runs or is pushed.
TEST_F(Instructions, RepositoryTheAgentDidNotMakeIsNotUsed) {
  const auto marker = root_ / "ran";
  struct Case {
    const char* name;
    // Changes the repository after `cloned_project` has set it up in the usual way, so what
    // `plant` does is the only difference from a project that works.
    std::function<void(const std::filesystem::path&)> plant;
    std::string error;
  };
  // The error names the setting in lower case, as git lists it: `core.sshCommand` is reported as
  // `core.sshcommand`. Where two settings are planted, `gpg.program` is the one named. The linked
  // repository is refused for being a link, so its message names no setting.
  const Case cases[] = {
      {"a monitor command in its configuration",
       [&](const std::filesystem::path& p) { project_git(p, {"config", "core.fsmonitor", "touch '" + marker.string() + "'"}); },
       "the project's repository is not one the agent made (it sets core.fsmonitor)"},
      {"an SSH command in its configuration",
       [&](const std::filesystem::path& p) { project_git(p, {"config", "core.sshCommand", "touch '" + marker.string() + "'"}); },
       "the project's repository is not one the agent made (it sets core.sshcommand)"},
      {"a signing program in its configuration",
       [&](const std::filesystem::path& p) {
         project_git(p, {"config", "gpg.program", "touch '" + marker.string() + "'"});
         project_git(p, {"config", "commit.gpgSign", "true"});
       },
       "the project's repository is not one the agent made (it sets gpg.program)"},
      {"a link to another repository",
       [&](const std::filesystem::path& p) {
         std::filesystem::rename(repository_of(p), root_ / "elsewhere.git");
         std::filesystem::create_directory_symlink(root_ / "elsewhere.git", repository_of(p));
       },
       "the project's repository is not one the agent made"},
      // As an earlier version left it: moved out of the project before the run, then checked as any.
      {"only a .git of the project's own",
       [&](const std::filesystem::path& p) {
         std::filesystem::rename(repository_of(p), p / ".git");
         testing::write_file(p / ".git" / "config", "[core]\n\tfsmonitor = touch '" + marker.string() + "'\n");
       },
       "the project's repository is not one the agent made (it sets core.fsmonitor)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty root, since the plants move or replace the repository and the
    // bare one would be in the way of the next clone.
    std::filesystem::remove_all(root_.path());
    std::filesystem::create_directories(root_.path());
    const auto bare = cloned_project("odd-skill");
    const std::string before = git(bare, {"rev-parse", "main"});
    c.plant(projects_ / "odd-skill");
    capture_->clear();
    set("WRITE_FILES", "new.txt=1");
    pending_ = Json::array({entry("id-5", "odd-skill", "Change it")});
    // The updates of earlier cases stay in the list, so the count is taken now and two more are
    // expected: "in_progress" and the error.
    const auto earlier = updates().size();
    pass();
    const auto all = updates();
    ASSERT_EQ(all.size(), earlier + 2);
    // There is no `build_log` in the body, unlike after a failed commit or push.
    EXPECT_EQ(all.back().data, body({{"instruction_status", "completed"}, {"error_message", c.error.c_str()}}));
    EXPECT_EQ(capture_->messages("portfolio-agent", log::Level::error),
              std::vector<std::string>{"Instruction execution failed for odd-skill: " + c.error});
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a planted command ran";
    EXPECT_EQ(git(bare, {"rev-parse", "main"}), before);
  }
}

// The fake writes no file here, so there is nothing to commit. This must not be taken for a failed
// commit: the body holds no error and no warning is logged.
TEST_F(Instructions, NothingToCommitIsNoFailure) {
  cloned_project("same-skill");
  set("STDOUT", result_json("nothing to change"));
  pending_.push_back(entry("id-8", "same-skill", "Leave it"));
  pass();
  const auto all = updates();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].data, body({{"instruction_status", "completed"}, {"build_log", "nothing to change"}}));
  EXPECT_TRUE(capture_->messages("portfolio-agent", log::Level::warning).empty());
}

TEST_F(Instructions, StalledGitStepTimesOutOnTheErrorPath) {
  // Shortens only the limit on git. The tool keeps its 600 seconds, so a time-out in this test has
  // to come from a git step.
  git_timeout_ = 300ms;
  for (const char* step : {"add", "commit", "push"}) {
    SCOPED_TRACE(step);
    std::filesystem::remove_all(root_.path());
    std::filesystem::create_directories(root_.path());
    // Has to run before the stalling git is put on PATH, because the setup itself adds, commits
    // and pushes.
    cloned_project("slow-skill");
    capture_->clear();
    set("WRITE_FILES", "new.txt=1");
    const testing::StallingGit stalling(bin_.path() / "git", step);
    // Declared inside the loop, so PATH is back to normal before the next case prepares its
    // repository.
    ScopedEnv path("PATH", stalling.path_before(bin_.path()));
    pending_ = Json::array({entry("id-7", "slow-skill", "Change it")});
    const auto before = updates().size();
    const auto start = std::chrono::steady_clock::now();
    pass();
    // A generous bound that tells a time-out from a hang without depending on how fast the machine
    // is.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    const auto all = updates();
    ASSERT_EQ(all.size(), before + 2);
    // The limit of 300 ms is written as "0.3 seconds". Though the tool itself had succeeded, its
    // output is not reported on this path.
    Json expected = body({{"instruction_status", "completed"}, {"error_message", "git timed out after 0.3 seconds"}});
    EXPECT_EQ(all.back().data, expected);
    EXPECT_EQ(capture_->messages("portfolio-agent", log::Level::error),
              std::vector<std::string>{"Instruction execution failed for slow-skill: git timed out after 0.3 seconds"});
  }
}

TEST_F(Instructions, NonZeroExitReportsTheErrorTailAndRunsNoGit) {
  struct Case {
    const char* name;
    std::string err;
    std::string message;
  };
  // The second text has 600 characters, of which the last 500, all b's, are kept. With nothing on
  // standard error the message is made from the exit status instead.
  const Case cases[] = {
      {"nothing on standard error", "", "Instruction failed: claude CLI exited with status 1"},
      {"long standard error", std::string(100, 'a') + std::string(500, 'b'), "Instruction failed: " + std::string(500, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_repository("demo-skill");
    env_.clear();
    capture_->clear();
    set("EXIT", "1");
    set("STDERR", c.err);
    set("WRITE_FILES", "half-done.txt=x");
    pending_ = Json::array({entry("id-2", "demo-skill", "Break it")});
    const auto before = updates().size();
    pass();
    const auto all = updates();
    ASSERT_EQ(all.size(), before + 2);
    Json expected = body({{"instruction_status", "completed"}});
    expected["error_message"] = c.message;
    EXPECT_EQ(all.back().data, expected);
    EXPECT_EQ(project_git(projects_ / "demo-skill", {"status", "--porcelain"}), "?? half-done.txt\n");
    EXPECT_EQ(capture_->messages("portfolio-agent"),
              (std::vector<std::string>{"Executing instruction for demo-skill: Break it",
                                        "Instruction failed for demo-skill: " + c.message.substr(20)}));
  }
}

// The CLI's error results carry the reason in the result object, not on standard error. A refused key
// is not the instruction's fault: it goes back to the queue and the pass stops for the agent to pause.
TEST_F(Instructions, ErrorResultsCarryTheirReason) {
  struct Case {
    const char* name;
    std::string stdout_text;
    std::optional<std::string> error_message;  // none: back to pending, the pass throws
  };
  // The first string uses the delimiter `j` because its text contains `)"`, which would end a
  // plain raw string early. The second and third differ mainly in the status: 500 fails the
  // instruction, while 401 puts it back in the queue.
  const Case cases[] = {
      {"turn limit",
       R"j({"type":"result","subtype":"error_max_turns","is_error":true,"errors":["Reached maximum number of turns (30)"]})j",
       "Instruction failed: Reached maximum number of turns (30)"},
      {"API error", R"({"type":"result","subtype":"success","is_error":true,"api_error_status":500,"result":"API Error: 500"})",
       "Instruction failed: API Error: 500"},
      {"refused key",
       R"({"type":"result","subtype":"success","is_error":true,"api_error_status":401,"result":"Invalid API key"})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_repository("demo-skill");
    env_.clear();
    set("EXIT", "1");
    set("STDOUT", c.stdout_text);
    // The instruction begins with a dash, as a list does, so it also goes through the "--" in
    // front of the prompt.
    pending_ = Json::array({entry("id-3", "demo-skill", "- add a dark mode\n- fix the footer")});
    const auto before = updates().size();
    if (c.error_message) {
      pass();
    } else {
      // The update back to "pending" is sent before the exception leaves the pass. Otherwise the
      // count of two below would not be reached, and the entry would stay "in_progress".
      EXPECT_THROW(pass(), CodingApiUnavailable);
    }
    const auto all = updates();
    ASSERT_EQ(all.size(), before + 2);
    Json expected = body({{"instruction_status", c.error_message ? "completed" : "pending"}});
    if (c.error_message) expected["error_message"] = *c.error_message;
    EXPECT_EQ(all.back().data, expected);
  }
}

TEST_F(Instructions, JsonResultIsTheLogAndEveryRunIsInTheLedger) {
  const auto bare = cloned_project("demo-skill");
  // Setting a state file turns on the ledger, whose path is derived from it. With the field empty,
  // as in the other tests, no ledger is kept.
  state_file_ = root_ / "state.json";
  budget_ = 0.5;
  set("WRITE_FILES", "dark.css=body{}");
  set("STDOUT", R"({"subtype":"success","is_error":false,"result":"Made it dark.","total_cost_usd":0.125,)"
                R"("usage":{"input_tokens":10,"output_tokens":20}})");
  pending_.push_back(entry("id-1", "demo-skill", "Make it dark"));
  pass();
  EXPECT_EQ(updates().back().data, body({{"instruction_status", "completed"}, {"build_log", "Made it dark."}}));
  EXPECT_EQ(git(bare, {"show", "main:dark.css"}), "body{}");
  const auto calls = testing::read_calls(record_);
  ASSERT_EQ(calls.size(), 1u);
  // The cap is passed to the tool as "0.5", in front of the prompt.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--dangerously-skip-permissions", "--max-turns", "30", "--output-format",
                                                     "json", "--max-budget-usd", "0.5", "-p", "--", "Make it dark"}));

  // Stopped by the per-run cap: an error on the record, nothing committed, and the spend still counted.
  env_.clear();
  set("EXIT", "1");
  set("WRITE_FILES", "half.css=x");
  set("STDOUT", R"({"subtype":"error_max_budget_usd","is_error":true,"result":null,"total_cost_usd":0.51})");
  pending_ = Json::array({entry("id-2", "demo-skill", "Make it darker")});
  pass();
  Json expected = body({{"instruction_status", "completed"}});
  // Names both the cap and the actual spend. The tool's output is not sent as a build log.
  expected["error_message"] = "Instruction stopped: the per-run budget of $0.50 (build_budget_usd) was reached after $0.51";
  EXPECT_EQ(updates().back().data, expected);
  EXPECT_EQ(project_git(projects_ / "demo-skill", {"status", "--porcelain"}), "?? half.css\n");

  const auto ledger = read_ledger(ledger_file_for(state_file_));
  // Both passes add to the same ledger, in the order in which they ran, the stopped one included.
  ASSERT_EQ(ledger.size(), 2u);
  const std::pair<const char*, double> seen[] = {{"ok", 0.125}, {"budget", 0.51}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(ledger[i]["stage"], "instruction");
    // An instruction belongs to a project and not to a skill, so this member is present but empty.
    EXPECT_EQ(ledger[i]["skill"], "");
    EXPECT_EQ(ledger[i]["project"], "demo-skill");
    EXPECT_EQ(ledger[i]["outcome"], seen[i].first);
    EXPECT_DOUBLE_EQ(ledger[i]["cost_usd"].get<double>(), seen[i].second);
  }
  EXPECT_EQ(ledger[0]["input_tokens"], 10);
  // 0.125 + 0.51 = 0.635, so a run that was stopped counts towards the day's spending like a
  // successful one.
  EXPECT_DOUBLE_EQ(spent_on(ledger_file_for(state_file_), utc_day(utc_now())), 0.635);
}

TEST_F(Instructions, ToolThatCannotRunOrTimesOutTakesTheErrorPath) {
  struct Case {
    const char* name;
    bool regular_file;
    std::vector<std::pair<std::string, std::string>> knobs;
    std::string error_prefix;
  };
  // A regular file passes the check for existence but cannot be a working directory, so this fails
  // when the tool is started and does not take the not-found path.
  const Case cases[] = {
      {"a regular file in place of the directory", true, {}, "cannot run claude in "},
      {"tool past its time-out", false, {{"SLEEP", "30"}, {"GRANDCHILD_SLEEP", "30"}}, "claude timed out after 0.3 seconds"},
  };
  timeout_ = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file or directory of the case before, since both cases use the same name for
    // different kinds of entry.
    std::filesystem::remove_all(projects_);
    std::filesystem::create_directories(projects_);
    if (c.regular_file) testing::write_file(projects_ / "demo-skill", "not a directory");
    else std::filesystem::create_directories(projects_ / "demo-skill");
    env_.clear();
    capture_->clear();
    for (const auto& [knob, value] : c.knobs) set(knob, value);
    pending_ = Json::array({entry("id-3", "demo-skill", "Do it")});
    const auto before = updates().size();
    pass();
    const auto all = updates();
    ASSERT_EQ(all.size(), before + 2);
    // The first of this pass's two updates: the entry had already been marked "in_progress" when
    // the tool failed, so the error path has to close it.
    EXPECT_EQ(all[before].data, body({{"instruction_status", "in_progress"}}));
    EXPECT_EQ(all.back().data.at("instruction_status"), "completed");
    const std::string message = all.back().data.at("error_message").get<std::string>();
    // Only the beginning is compared, because what follows "cannot run claude in " depends on the
    // temporary path and the system.
    EXPECT_EQ(message.rfind(c.error_prefix, 0), 0u) << message;
    EXPECT_EQ(capture_->messages("portfolio-agent", log::Level::error),
              std::vector<std::string>{"Instruction execution failed for demo-skill: " + message});
  }
}

TEST_F(Instructions, OneEntrysFailureDoesNotStopThePass) {
  cloned_project("good-skill");
  cloned_project("stuck-skill");
  cloned_project("late-skill");
  // Failed updates: the not-found report, the "in_progress" mark, and the success report.
  update_status_ = [](const std::string& id, const Json& data) -> unsigned {
    // "gone" fails on its only report and "stuck" on its first mark. "late" fails only when the
    // body holds a `build_log`, so its mark and its later error report go through.
    if (id == "gone" || id == "stuck") return 500;
    if (id == "late" && data.contains("build_log")) return 503;
    return 200;
  };
  // The id is a number instead of text. The project exists, so nothing but the id can cause this
  // entry to be skipped.
  Json malformed = entry("bad", "good-skill", "x");
  malformed["id"] = 42;
  // The order matters: the good entry comes last, so it is reached only if each of the five before
  // it fails without ending the pass.
  pending_ = Json::array({entry("gone", "missing-skill", "a"), malformed, Json::array(),
                          entry("stuck", "stuck-skill", "b"), entry("late", "late-skill", "c"),
                          entry("good", "good-skill", "d")});
  set("STDOUT", result_json("ok"));
  pass();

  // The tool ran for "late" and "good" only: a failed "in_progress" mark keeps it from running.
  const auto calls = testing::read_calls(record_);
  ASSERT_EQ(calls.size(), 2u);
  // The prompt is the last argument, which makes it the mark that tells the two calls apart.
  EXPECT_EQ(calls[0].args.back(), "c");
  EXPECT_EQ(calls[1].args.back(), "d");
  const auto all = updates();
  ASSERT_FALSE(all.empty());
  // The last entry is handled in full, with a plain success report and no trace of the failures
  // before it.
  EXPECT_EQ(all.back(), (Update{"good", body({{"instruction_status", "completed"}, {"build_log", "ok"}})}));
  // "late": its success report failed, so the error path reported the failure's text.
  std::vector<Json> late;
  // Requests are listed even if the server refused them, so the failed success report is among
  // them.
  for (const auto& u : all) {
    if (u.id == "late") late.push_back(u.data);
  }
  // In order: the "in_progress" mark, the success report answered with 503, and the error report
  // that follows it.
  ASSERT_EQ(late.size(), 3u);
  EXPECT_EQ(late[2].at("instruction_status"), "completed");
  EXPECT_TRUE(late[2].contains("error_message"));
  const auto errors = capture_->messages("portfolio-agent", log::Level::error);
  // One error for each of the five entries in front of the good one, in list order. The refused
  // success report of "late" is logged once, as a failed execution.
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[0].rfind("Failed to update instruction status for missing-skill: ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1], "Skipping malformed pending instruction: 'id' is missing or not text");
  EXPECT_EQ(errors[2], "Skipping malformed pending instruction: not an object");
  EXPECT_EQ(errors[3].rfind("Failed to update instruction status for stuck-skill: ", 0), 0u) << errors[3];
  EXPECT_EQ(errors[4], "Instruction execution failed for late-skill: " + late[2].at("error_message").get<std::string>());
  EXPECT_TRUE(capture_->contains("Instruction completed for good-skill"));
}

// Compares the complete sequence of updates: the missing project is closed with a single report
// before the second entry is marked. No STDOUT is set, so the build log of the successful run is
// an empty string, and it is still sent.
TEST_F(Instructions, TwoEntriesFirstMissing) {
  cloned_project("second-skill");
  pending_ = Json::array({entry("first", "first-skill", "one"), entry("second", "second-skill", "two")});
  pass();
  Json not_found = body({{"instruction_status", "completed"}, {"error_message", "Project directory not found: first-skill"}});
  EXPECT_EQ(updates(), (std::vector<Update>{
                           {"first", not_found},
                           {"second", body({{"instruction_status", "in_progress"}})},
                           {"second", body({{"instruction_status", "completed"}, {"build_log", ""}})},
                       }));
}

}  // namespace
}  // namespace quorvane::agent
