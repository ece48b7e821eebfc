/*
 * Runs the installed gh as short child processes and turns their exit codes, output and JSON into
 * check lines, each problem with a remedy where one is known. Control runs from the sign-in test
 * to organisation membership and then the push protocol, and stops early unless the first line is
 * ok. A failed sign-in leads to a plain API call, whose output is boiled down to a phrase. The
 * remedy is then chosen by how that phrase begins, so its wording and the tests on it have to
 * change together. Nothing is kept between calls; host and token variables are read from the
 * environment.
 */
#include "agent/ops/check_github.hpp"

#include <ctime>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "agent/home/environment.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/process/process.hpp"
#include "quorvane/text/text.hpp"

namespace quorvane::agent {
namespace {

using namespace std::chrono_literals;
using Verdict = CheckResult::Verdict;

constexpr const char* kGithub = "github.com";

// The outcome of one gh run. status stays -1 when the run threw, so a missing program or a timeout
// also fails a plain `status != 0` test; found and timed_out tell those cases apart.
struct GhRun {
  bool found = true;
  bool timed_out = false;
  int status = -1;
  std::string out;
  std::string err;
};

// Catches what process::run throws and records it in the result, so the callers branch on fields
// and one failed gh run still ends in a check line.
GhRun run_gh(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  GhRun r;
  std::vector<std::string> argv = {"gh"};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    process::Options options;
    options.timeout = timeout;
    options.exit_grace = 500ms;
    options.cwd = "/";  // nothing gh might write lands in the agent's directory
    // Plain text, no prompt, no update check: the answers are read here.
    options.env = {{"GH_PROMPT_DISABLED", "1"}, {"GH_NO_UPDATE_NOTIFIER", "1"}, {"NO_COLOR", "1"}};
    const auto result = process::run(argv, options);
    r.status = result.exit_code;
    r.out = result.out;
    r.err = result.err;
  } catch (const process::ProgramNotFound&) {
    r.found = false;
  } catch (const process::TimeoutError&) {
    r.timed_out = true;
  } catch (const std::exception& e) {
    // Handlers are tried in order, so this general one has to stay last. The exception's text goes
    // where gh's own error output would be, and later code quotes it the same way.
    r.err = e.what();
  }
  return r;
}

// Walks backwards to the last line that is not blank and returns it trimmed; text with no such
// line gives an empty string, which callers must expect.
std::string last_line(const std::string& text) {
  const auto lines = text::split_lines(text::trim(text));
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!text::trim(*it).empty()) return text::trim(*it);
  return {};
}

// Only `text` is lowered, so `word` has to be given in lower case: "x509" finds "X509" in the
// text, while "X509" as the word would find nothing.
bool has(const std::string& text, std::string_view word) {
  return text::ascii_lower(text).find(word) != std::string::npos;
}

// Decides which pair of token variables counts as the host's own. A name under .ghe.com goes with
// github.com here: "acme.ghe.com" gives false, "git.acme.example" gives true.
bool enterprise(const std::string& host) { return host != kGithub && !host.ends_with(".ghe.com"); }

// The variables gh takes the host's token from, in gh's order, and the other host's.
std::vector<const char*> token_variables(bool for_enterprise) {
  if (for_enterprise) return {"GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN"};
  return {"GH_TOKEN", "GITHUB_TOKEN"};
}

// Returns the name of the first variable that is set and not empty, not its value, so the check
// lines built from it can name the variable without printing the token.
std::optional<std::string> set_variable(const std::vector<const char*>& names) {
  for (const char* name : names)
    if (const auto v = environment_value(name); v && !v->empty()) return std::string(name);
  return std::nullopt;
}

// A header's value from `gh api --include`'s head, or empty.
std::string header(const std::string& head, std::string_view name) {
  // Names are compared without regard to case and the first match wins. The split is at the first
  // colon, so a value may hold colons itself; a status line such as "HTTP/2.0 403 Forbidden" has
  // none and is skipped.
  for (const auto& line : text::split_lines(head)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (text::ascii_lower(text::trim(std::string_view(line).substr(0, colon))) == text::ascii_lower(name))
      return text::trim(std::string_view(line).substr(colon + 1));
  }
  return {};
}

// Seconds are dropped: 1700000000 gives "2023-11-14 22:13 UTC". That is 20 characters, well within
// the buffer.
std::string utc_time(long epoch) {
  const std::time_t t = epoch;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

}  // namespace

std::string gh_host() {
  const auto host = environment_value("GH_HOST");
  return host && !host->empty() ? *host : std::string(kGithub);
}

// An HTTP answer in `out` is read first, whatever the exit code. Without one, the last line gh
// said is searched for certificate words before network words, so a line with both "dial tcp" and
// "x509" counts as a certificate problem. check_github tests the beginnings "certificate",
// "unreachable", "HTTP 401" and "HTTP 403", so rewording them here changes the remedy it gives.
std::string gh_failure_cause(int exit_code, const std::string& out, const std::string& err) {
  if (out.starts_with("HTTP/")) {
    // The head ends at the first blank line, looked for with CRLF endings first and bare newlines
    // second. With neither, npos makes the whole output the head and the body stays empty.
    const auto end_of_head = out.find("\r\n\r\n") != std::string::npos ? out.find("\r\n\r\n") : out.find("\n\n");
    const std::string head = out.substr(0, end_of_head);
    const std::string body = end_of_head == std::string::npos ? std::string() : text::trim(out.substr(end_of_head));
    // `out` begins with "HTTP/", so the head is not empty and has a first line to take.
    const auto first = text::split_lines(head).front();
    const auto space = first.find(' ');
    // In "HTTP/2.0 403 Forbidden" the first space is at index 8, so three characters from index 9
    // give "403". A line without a space is kept whole.
    const std::string code = space == std::string::npos ? first : first.substr(space + 1, 3);
    std::string message;
    // The message is an extra: a body that does not parse leaves it empty, and the cause is then
    // the bare code, such as "HTTP 502".
    try {
      const Json j = json::parse(body);
      if (j.is_object() && j.contains("message") && j["message"].is_string()) message = j["message"];
    } catch (const std::exception&) {
    }
    std::string cause = "HTTP " + code + (message.empty() ? "" : " " + message);
    if (code == "401") cause += ": the token is refused";
    if (code == "403") {
      if (const auto after = header(head, "Retry-After"); !after.empty())
        cause += "; retry after " + after + " seconds";
      const auto remaining = header(head, "X-RateLimit-Remaining");
      // GitHub sends a reset time with ordinary answers too, so it explains the 403 only when the
      // remaining count is "0".
      if (const auto reset = header(head, "X-RateLimit-Reset"); !reset.empty() && remaining == "0") {
        // std::stol throws on text that is not a number or does not fit a long; the header is then
        // quoted as it came.
        try {
          cause += "; the rate limit resets at " + utc_time(std::stol(reset));
        } catch (const std::exception&) {
          cause += "; the rate limit resets at " + reset;
        }
      }
    }
    return cause;
  }
  const std::string said = last_line(err.empty() ? out : err);
  if (has(said, "x509") || has(said, "certificate") || has(said, "tls:"))
    return "certificate not trusted: " + said;
  if (has(said, "connection refused") || has(said, "no such host") || has(said, "dial tcp") ||
      has(said, "network is unreachable") || has(said, "i/o timeout") || has(said, "connection reset"))
    return "unreachable: " + said;
  if (exit_code == 0) return "the API answers";
  return said.empty() ? fmt::format("gh api exited with status {}", exit_code) : said;
}

// The runs follow one another, each with its own timeout. A working sign-in costs three of them
// and a failed one at most two, so the default of 5 s means roughly 15 s at worst.
std::vector<CheckResult> check_github(const std::string& owner, std::chrono::milliseconds timeout) {
  std::vector<CheckResult> lines;
  const std::string host = gh_host();
  const bool ghe = enterprise(host);
  const auto own_token = set_variable(token_variables(ghe));
  // A token for the other kind of host: gh uses it there, never here, and `gh auth status` without a
  // host would go and check it (on the network).
  const auto stray = set_variable(token_variables(!ghe));

  const GhRun status = run_gh({"auth", "status", "--hostname", host}, timeout);
  if (!status.found)
    return {{"gh", Verdict::fail, "not found on PATH", "apt-get install gh (or GitHub's package), on PATH"}};
  if (status.status != 0 || status.timed_out) {
    // gh reports a refused connection, a certificate, 403 and 500 alike: a plain call says which.
    std::string cause;
    // A status run that timed out already names the cause; a second call could spend another whole
    // timeout on the same host.
    if (status.timed_out) {
      cause = fmt::format("no answer from {} within {} s", host, timeout.count() / 1000);
    } else {
      // gh api takes its host from GH_HOST (its --hostname refuses a host with a port).
      const GhRun api = run_gh({"api", "--include", "/"}, timeout);
      cause = api.timed_out ? fmt::format("no answer from {} within {} s", host, timeout.count() / 1000)
                            : gh_failure_cause(api.status, api.out, api.err);
    }
    std::string said;
    // Takes the first line that is neither blank nor just the host name, which serves as a
    // heading. stderr is put first, so its lines win over those of stdout.
    for (const auto& line : text::split_lines(status.err + "\n" + status.out)) {
      const std::string t = text::trim(line);
      if (!t.empty() && t != host && said.empty()) said = t;
    }
    std::string detail = fmt::format("gh auth status failed for {}: {}", host, cause);
    // gh's own words are added only when they do not already contain the cause, so the line does
    // not say the same thing twice.
    if (!said.empty() && said.find(cause) == std::string::npos) detail += " (gh: " + said + ")";
    if (!own_token && stray)
      detail += fmt::format("; {} is set, but gh uses it for {} only", *stray, ghe ? "github.com" : "enterprise hosts");
    // Signing in is the general advice, replaced below when the cause points elsewhere. A 401
    // without a token variable keeps it, as there is no variable to correct.
    std::string fix = "sign in as the service user: sudo -u quorvane -H gh auth login --hostname " + host;
    if (cause.starts_with("certificate")) fix = "give gh the certificate authority of " + host + " (SSL_CERT_FILE)";
    else if (cause.starts_with("unreachable") || cause.starts_with("no answer"))
      fix = "check the network path to " + host + " (GH_HOST, proxy, firewall)";
    else if (cause.starts_with("HTTP 403")) fix = "wait for GitHub's limit to pass, then run --check again";
    else if (cause.starts_with("HTTP 401") && own_token)
      fix = "put a valid token in " + *own_token + " (or remove it and sign in with gh auth login --hostname " + host + ")";
    lines.push_back({"gh", Verdict::fail, detail, fix});
  } else {
    std::string who;
    // Keeps the first matching line from "Logged in to " onwards, which drops any indent or mark
    // in front of it. With several accounts only the first is named.
    for (const auto& line : text::split_lines(status.err + "\n" + status.out))
      if (const auto at = line.find("Logged in to "); at != std::string::npos && who.empty())
        who = text::trim(std::string_view(line).substr(at));
    lines.push_back({"gh", Verdict::ok, "signed in" + (who.empty() ? std::string() : ": " + who), {}});
  }
  if (stray)
    lines.push_back({"gh token", Verdict::warn,
                     fmt::format("{} is set in the agent's environment, but gh publishes to {}, which takes {}", *stray,
                                 host, ghe ? "GH_ENTERPRISE_TOKEN" : "GH_TOKEN"),
                     fmt::format("remove {} from the agent's environment", *stray)});
  // The front line is the "gh" one, pushed before any token warning. A stray token therefore does
  // not stop the checks below, but a failed sign-in does.
  if (lines.front().verdict != Verdict::ok) return lines;

  // The account's place in the owner's organisation: only an active admin or member creates there.
  const GhRun member = run_gh({"api", "/user/memberships/orgs/" + owner}, timeout);
  // Only an answer that reads as 404 or "not found" is taken as proof that the account is no
  // member. Other errors leave the question open, so they give a warning and not a failure.
  if (member.status != 0) {
    const std::string said = last_line(member.err.empty() ? member.out : member.err);
    if (has(said, "404") || has(said, "not found"))
      lines.push_back({"gh owner", Verdict::fail,
                       fmt::format("the signed-in account is not a member of {}: it cannot create repositories there", owner),
                       fmt::format("invite the account into {} with the right to create public repositories", owner)});
    else
      lines.push_back({"gh owner", Verdict::warn, fmt::format("membership in {} not known: {}", owner, said), {}});
  } else {
    // Both stay empty when the reply does not parse, and the empty state then leads to the "not
    // known" warning.
    std::string state, role;
    try {
      const Json j = json::parse(member.out);
      state = j.value("state", "");
      role = j.value("role", "");
    } catch (const std::exception&) {
    }
    // The role counts only once the membership is active. A state of "pending" with role "member"
    // reaches the last branch and reads "membership in acme is pending (member)".
    if (state == "active" && role == "admin")
      lines.push_back({"gh owner", Verdict::ok, fmt::format("admin of {}: may create repositories", owner), {}});
    else if (state == "active" && role == "member")
      lines.push_back({"gh owner", Verdict::warn,
                       fmt::format("member of {}: creates repositories only if the organisation lets members", owner),
                       "make sure members may create public repositories, or make the account an owner"});
    else if (state.empty())
      lines.push_back({"gh owner", Verdict::warn, fmt::format("membership in {} not known: no answer gh could read", owner), {}});
    else
      lines.push_back({"gh owner", Verdict::fail, fmt::format("membership in {} is {} ({})", owner, state, role),
                       fmt::format("accept the invitation into {}", owner)});
  }

  // gh pushes a new repository itself; an existing one is force-pushed by git to the SSH address.
  const GhRun protocol = run_gh({"config", "get", "git_protocol", "--host", host}, timeout);
  // A failed run and an unset value both end up empty, and the line below then reports gh's
  // default, https.
  const std::string value = protocol.status == 0 ? text::trim(protocol.out) : std::string();
  if (value == "ssh")
    lines.push_back({"gh protocol", Verdict::ok, "git_protocol ssh: gh and git push over SSH", {}});
  else
    lines.push_back({"gh protocol", Verdict::warn,
                     fmt::format("git_protocol {}: gh pushes new repositories over https with its own credential helper, "
                                 "while a repository that exists already is pushed by git over SSH",
                                 value.empty() ? "https (gh's default)" : value),
                     "as the service user: gh config set git_protocol ssh --host " + host +
                         " (and an SSH key of the service user on the account)"});
  return lines;
}

}  // namespace quorvane::agent
