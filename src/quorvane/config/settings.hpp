// The platform's typed configuration record: every key from the process environment (name compared
// without regard to case), then from .env in the working directory, then from its default.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvane/config/environment.hpp"

namespace quorvane::config {

// The marketplace bids' delivery period, default text and closing text.
inline constexpr int BID_PERIOD_DAYS = 1;
extern const std::string_view BID_INTRO;
extern const std::string_view BID_CLOSING;

// A whole number by default, the text as written when configured.
using UserId = std::variant<std::int64_t, std::string>;

// A .env file that cannot be read or is not UTF-8.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a key's value came from.
enum class Source { environment, dotenv, fallback };

// "environment", ".env" or "default".
std::string_view source_name(Source source);

// One resolved key; the value is text except the default of `freelancer_user_id`.
struct Entry {
  std::string_view key;
  Source source = Source::fallback;
  UserId value;
};

// The 35 keys, in record order.
extern const std::array<std::string_view, 35> SETTING_KEYS;

// Resolves every key from `env`, then the .env file at `dotenv_path` (a missing file is no error), then
// the defaults. Throws SettingsError for a .env file that cannot be read or is not UTF-8.
std::vector<Entry> describe(const Environment& env, const std::filesystem::path& dotenv_path);

struct Settings {
  // Reads the environment and ./.env; throws SettingsError for a .env that is not UTF-8.
  Settings();

  // A record from an explicit environment and .env path (tests, the settings command).
  static Settings load(const Environment& env, const std::filesystem::path& dotenv_path);

  // The value of `key` (one of SETTING_KEYS); null for freelancer_user_id, which is no text, and for
  // a key that is none of them.
  const std::string* text_value(std::string_view key) const;

  std::string database_url;
  std::string anthropic_api_key;
  std::string freelancer_api_token;
  UserId freelancer_user_id;
  std::string github_token;
  std::string gcp_project_id;
  std::string apns_key_path;
  std::string apns_key_id;
  std::string apns_team_id;
  std::string apns_bundle_id;
  std::string agent_api_key;
  std::string projects_api_url;
  std::string google_oauth_client_id;
  std::string google_oauth_client_secret;
  std::string signnow_api_key;
  std::string signnow_api_base_url;
  std::string signnow_template_id;
  std::string sentry_dsn;
  std::string sentry_auth_token;
  std::string sentry_org_slug;
  std::string ws_url;
  std::string resend_api_key;
  std::string intake_upload_dir;
  std::string requirements_api_url;
  std::string requirements_database_url;
  // The coding tool's sandbox: "bwrap", "off", or empty for bwrap where it works.
  std::string build_sandbox;
  // Where a build's own downloads may go: "open" (the public internet), "allow" (only the hosts of
  // build_egress_allow, comma-separated, "*.example.org" for a domain) or "none".
  std::string build_egress;
  std::string build_egress_allow;
  // What a build's own tests decide: "tests" (publish only when they pass), "warn" or "off".
  std::string publish_gate;
  // How many times claude is asked to make failing tests pass (a whole number).
  std::string build_repair_rounds;
  // Dollars a UTC day's model calls may cost before no new build starts; empty for no cap.
  std::string daily_budget_usd;
  // Dollars one claude run may cost (its --max-budget-usd); empty for no cap.
  std::string build_budget_usd;
  // Where the next skill comes from: "local" (state.json) or "postgres" (leases shared by a fleet).
  std::string skill_queue;
  // This instance's name on the link and in the shared skill list; empty: portfolio-agent-<host>.
  std::string instance_id;
  // Megabytes a build may write across its project, its home and /tmp before it is stopped (a whole
  // number).
  std::string build_disk_max_mb;

 private:
  explicit Settings(const std::vector<Entry>& entries);
};

// The process-wide instance, built exactly once on first use (also when first used from two threads).
const Settings& get_settings();

}  // namespace quorvane::config
