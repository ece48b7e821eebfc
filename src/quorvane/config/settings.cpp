/*
 * Turns environment variables, a .env file and built-in defaults into one configuration record. A
 * compile-time table ties key names to members and defaults; describe walks it and yields one
 * entry per row with the value and its source, and the Settings constructor copies those entries
 * into the members by position. Table order is therefore what the two must agree on, and the
 * published key list is derived from the same table. get_settings keeps one such record for the
 * process, so later changes to the environment do not reach it.
 */
#include "quorvane/config/settings.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "quorvane/config/dotenv.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/text/text.hpp"

namespace quorvane::config {

// A namespace-scope const is local to its file by default; the extern declaration in the included
// header is what lets other files link to this text.
const std::string_view BID_INTRO =
    "Hi, I\u2019m Tesvira \u2014 I\u2019ve spent 20+ years in software development, "
    "working across everything from low-level embedded systems to modern full-stack web "
    "applications. I\u2019m language-agnostic and pick the right tool for the job.";

const std::string_view BID_CLOSING =
    "I\u2019m offering competitive pricing on this project as I\u2019m building my profile "
    "on Freelancer.com. A great first review means more to me than maximizing the fee "
    "\u2014 so you\u2019ll get my full attention and best work.\n"
    "Thanks for your consideration.\n"
    "\u2014 Tesvira";

namespace {

using Field = std::string Settings::*;

// One row per setting, with a member pointer saying where the value goes. A new text setting needs
// a member in Settings, a row in KEYS, and the size 35 raised for both KEYS and SETTING_KEYS.
struct Key {
  std::string_view name;
  Field field;  // null for freelancer_user_id, the one key that is not plain text
  std::string_view fallback;
};

// In record order. No credential has a default.
constexpr std::array<Key, 35> KEYS = {{
    {"database_url", &Settings::database_url, "postgresql://quorvane@localhost:5432/quorvane"},
    {"anthropic_api_key", &Settings::anthropic_api_key, ""},
    {"freelancer_api_token", &Settings::freelancer_api_token, ""},
    {"freelancer_user_id", nullptr, ""},
    {"github_token", &Settings::github_token, ""},
    {"gcp_project_id", &Settings::gcp_project_id, ""},
    {"apns_key_path", &Settings::apns_key_path, ""},
    {"apns_key_id", &Settings::apns_key_id, ""},
    {"apns_team_id", &Settings::apns_team_id, ""},
    {"apns_bundle_id", &Settings::apns_bundle_id, ""},
    {"agent_api_key", &Settings::agent_api_key, ""},
    {"projects_api_url", &Settings::projects_api_url, "https://projects.quorvane.io"},
    {"google_oauth_client_id", &Settings::google_oauth_client_id, ""},
    {"google_oauth_client_secret", &Settings::google_oauth_client_secret, ""},
    {"signnow_api_key", &Settings::signnow_api_key, ""},
    {"signnow_api_base_url", &Settings::signnow_api_base_url, "https://api.signnow.com"},
    {"signnow_template_id", &Settings::signnow_template_id, "3f7c2a9e5b1d4c8a6e0f2b7d9c1a3e5f7b9d2c4e"},
    {"sentry_dsn", &Settings::sentry_dsn, ""},
    {"sentry_auth_token", &Settings::sentry_auth_token, ""},
    {"sentry_org_slug", &Settings::sentry_org_slug, "sentry"},
    {"ws_url", &Settings::ws_url, "wss://projects.quorvane.io/ws/agent"},
    {"resend_api_key", &Settings::resend_api_key, ""},
    {"intake_upload_dir", &Settings::intake_upload_dir, "/opt/quorvane/uploads/intake"},
    {"requirements_api_url", &Settings::requirements_api_url, "https://requirements.quorvane.io"},
    {"requirements_database_url", &Settings::requirements_database_url,
     "postgresql://quorvane@localhost:5432/db_requirement"},
    {"build_sandbox", &Settings::build_sandbox, ""},
    {"publish_gate", &Settings::publish_gate, "tests"},
    {"build_repair_rounds", &Settings::build_repair_rounds, "2"},
    {"daily_budget_usd", &Settings::daily_budget_usd, ""},
    {"build_budget_usd", &Settings::build_budget_usd, ""},
    {"skill_queue", &Settings::skill_queue, "local"},
    {"instance_id", &Settings::instance_id, ""},
    {"build_disk_max_mb", &Settings::build_disk_max_mb, "4096"},
    {"build_egress", &Settings::build_egress, "open"},
    {"build_egress_allow", &Settings::build_egress_allow, ""},
}};

// The value of the last entry whose name matches `key` without regard to case.
template <class Pairs>
std::optional<std::string> lookup(const Pairs& pairs, std::string_view key) {
  // The scan goes on after a match, so with `ws_url=a` before `WS_URL=b` the result is b. An empty
  // environment variable still counts as found and hides .env and the default.
  std::optional<std::string> found;
  for (const auto& [name, value] : pairs) {
    if (!text::iequals_ascii(name, key)) continue;
    // Environment pairs hold plain strings and .env pairs hold optionals, so the branch is chosen
    // at compile time; `*value` would not compile for a string.
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
      found = value;
    } else if (value) {  // a bare `KEY` line sets nothing
      found = *value;
    }
  }
  return found;
}

}  // namespace

// Constant-initialised, so other static initialisers may read it.
constinit const std::array<std::string_view, 35> SETTING_KEYS = [] {
  // Filled during compilation, so both lists have the same name at the same index; a KEYS with
  // more than 35 rows would not compile here.
  std::array<std::string_view, 35> names{};
  for (std::size_t i = 0; i < KEYS.size(); ++i) names[i] = KEYS[i].name;
  return names;
}();

std::string_view source_name(Source source) {
  switch (source) {
    case Source::environment:
      return "environment";
    case Source::dotenv:
      return ".env";
    case Source::fallback:
      break;
  }
  return "default";
}

std::vector<Entry> describe(const Environment& env, const std::filesystem::path& dotenv_path) {
  std::optional<dotenv::File> file;
  try {
    // The environment is passed on because `${NAME}` references in the file may name its
    // variables.
    file = dotenv::read_file(dotenv_path, env);
  } catch (const dotenv::Error& e) {
    // Rethrown as this module's own error type, so callers need not know dotenv::Error.
    throw SettingsError(e.what());
  }
  if (file) {
    // A bad statement is reported by line number without its text, which might hold a credential;
    // the file's other entries still count.
    for (int line : file->invalid_lines) {
      log::get("shared.config").warning("Skipped a .env statement that could not be parsed at line {}", line);
    }
  }

  std::vector<Entry> entries;
  entries.reserve(KEYS.size());
  for (const Key& key : KEYS) {
    // Starts as fallback, so the two default branches below set just the value.
    Entry entry{key.name, Source::fallback, {}};
    if (auto value = lookup(env, key.name)) {
      entry.source = Source::environment;
      entry.value = std::move(*value);
    } else if (auto from_file = file ? lookup(file->values, key.name) : std::nullopt) {
      entry.source = Source::dotenv;
      entry.value = std::move(*from_file);
    } else if (key.field == nullptr) {
      // A number instead of text shows readers of the variant that no user id was configured.
      entry.value = std::int64_t{0};
    } else {
      entry.value = std::string(key.fallback);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Needs one entry per KEYS row in the same order, as describe returns them: matching is by index,
// not by name.
Settings::Settings(const std::vector<Entry>& entries) {
  for (std::size_t i = 0; i < KEYS.size(); ++i) {
    if (KEYS[i].field == nullptr) {
      freelancer_user_id = entries[i].value;
    } else {
      // std::get throws if the entry holds a number, which describe stores only for the row with a
      // null field.
      this->*KEYS[i].field = std::get<std::string>(entries[i].value);
    }
  }
}

// The relative path is looked up in the working directory at the time of the call.
Settings::Settings() : Settings(describe(process_environment(), ".env")) {}

Settings Settings::load(const Environment& env, const std::filesystem::path& dotenv_path) {
  return Settings(describe(env, dotenv_path));
}

// Compares names exactly, unlike the lookup in describe, so `WS_URL` gives null here. The pointer
// leads into this record and must not outlive it.
const std::string* Settings::text_value(std::string_view key) const {
  for (const Key& k : KEYS) {
    if (k.name == key) return k.field ? &(this->*k.field) : nullptr;
  }
  return nullptr;
}

// Threads that arrive during the build wait in call_once and then share the same const object.
const Settings& get_settings() {
  static std::once_flag once;
  static std::unique_ptr<const Settings> instance;
  // A failed build (an unreadable .env) leaves the flag unset, so a later call tries again.
  std::call_once(once, [] { instance = std::make_unique<const Settings>(); });
  return *instance;
}

}  // namespace quorvane::config
