#include "quorvane/config/secrets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::config {
namespace {

TEST(SecretSetting, KeysThatSayItAndUrlsThatMayCarryIt) {
  struct Case {
    const char* key;
    bool secret;
    bool url;
  };
  const Case cases[] = {
      {"agent_api_key", true, false},    {"anthropic_api_key", true, false}, {"google_oauth_client_secret", true, false},
      {"sentry_auth_token", true, false}, {"database_url", true, true},       {"requirements_database_url", true, true},
      {"sentry_dsn", true, true},         {"ws_url", false, false},           {"projects_api_url", false, false},
      {"sentry_org_slug", false, false},  {"instance_id", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(is_secret_setting(c.key), c.secret);
    EXPECT_EQ(is_secret_url_setting(c.key), c.url);
  }
}

TEST(MaskedValue, Table) {
  struct Case {
    const char* key;
    std::string value;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"anthropic_api_key", "sk-ant-123", "********"},
      {"freelancer_api_token", "tok", "********"},
      {"google_oauth_client_secret", "s", "********"},
      {"sentry_auth_token", "", ""},
      {"sentry_org_slug", "acme", "acme"},
      {"database_url", "postgresql://quorvane@localhost:5432/quorvane",
       "postgresql://quorvane@localhost:5432/quorvane"},
      {"database_url", "postgresql://app:s3cr3t@db:5432/main", "postgresql://app:********@db:5432/main"},
      {"database_url", "postgresql://app:p@ss/w0rd@db/main", "postgresql://app:********@db/main"},
      {"requirements_database_url", "postgresql://db/req?sslmode=require&password=pw#x",
       "postgresql://db/req?sslmode=require&password=********#x"},
      {"ws_url", "wss://host/ws/agent?api_key=abc&x=1", "wss://host/ws/agent?api_key=********&x=1"},
      {"sentry_dsn", "https://public@o1.ingest.example/42", "https://********@o1.ingest.example/42"},
      {"sentry_dsn", "https://key:old-secret@o1.ingest.example/42", "https://********@o1.ingest.example/42"},
      {"sentry_dsn", "http://127.0.0.1:9000/42", "http://127.0.0.1:9000/42"},
      {"intake_upload_dir", "/opt/a:b@c", "/opt/a:b@c"},
      {"database_url", "host=db user=app password=s3cr3t dbname=main",
       "host=db user=app password=******** dbname=main"},
      {"database_url", "host=db password='with \\' quote and space' port=5432",
       "host=db password=******** port=5432"},
      // libpq reads an empty plain value as the next word: the password is "host=db".
      {"database_url", "password= host=db", "password= ********"},
      {"database_url", "password='a b' host=db", "password=******** host=db"},
      {"database_url", "host=db password = x port=1", "host=db password = ******** port=1"},
      {"database_url", "password=a\\ b user=u", "password=******** user=u"},
      {"database_url", "password='unterminated host=db", "password=********"},
      {"gcp_project_id", "a=b c", "a=b c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    EXPECT_EQ(masked_value(c.key, c.value), c.shown);
  }
}

}  // namespace
}  // namespace quorvane::config
