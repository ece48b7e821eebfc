// Which settings hold credentials, and how they are shown to an operator without revealing them.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::config {

inline constexpr std::string_view MASK = "********";

// Keys whose name holds "key", "token", "secret" or "password" (any case).
bool is_secret_key(std::string_view key);

// The settings that hold a credential, by their key as SETTING_KEYS spells it: every secret key and
// the URLs that may carry a password or key (database_url, requirements_database_url, sentry_dsn).
bool is_secret_setting(std::string_view key);
// Of those, the URLs: their credential is a part of them, and the default of a database URL has none.
bool is_secret_url_setting(std::string_view key);

// A URL with the password of its user part and the values of secret-looking query parameters
// (key, token, secret, password) replaced by MASK. Text that is no URL is read as "name=value" words
// (libpq's connection strings) and the values of secret-looking names are masked.
std::string mask_url(std::string_view url);

// A libpq keyword/value connection string with the value of every secret-looking keyword replaced
// by `mask`, parsed as libpq parses it.
std::string mask_keywords(std::string_view text, std::string_view mask);

// The value as an operator may see it: MASK for a non-empty secret key, otherwise the value with any
// URL credentials masked.
std::string masked_value(std::string_view key, std::string_view value);

}  // namespace quorvane::config
