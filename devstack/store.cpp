/*
 * Holds project and heartbeat records behind one interface, in vectors or in database tables, and
 * hands them out as JSON of the same shape. Writes to projects first pass the shared member
 * checks, which throw StoreError with the HTTP status; a new record then takes its defaults, and
 * the client's members overwrite them. The memory variant takes no lock, so its calls must not
 * overlap between threads. The database variant does the work of each call inside a session that
 * get_db supplies from its pool.
 */
#include "store.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quorvane/db/create_tables.hpp"
#include "quorvane/db/pool.hpp"
#include "quorvane/db/record.hpp"
#include "quorvane/db/schema.hpp"
#include "quorvane/db/session.hpp"

namespace quorvane::devstack {
namespace {

// The refusal text in check_project_members spells these four out by hand, so a change here needs
// the same change there.
constexpr std::array<std::string_view, 4> kStatuses{"building", "built", "published", "failed"};

// Every member of a project record, in column order.
constexpr std::array<std::string_view, 19> kColumns{
    "id", "name", "title", "description", "skill", "tech_stack", "github_url", "live_url", "screenshot_url",
    "docker_image_url", "docker_exposed_port", "docker_build_commit_sha", "status", "build_log",
    "error_message", "instruction", "instruction_status", "created_at", "updated_at"};

// A missing member, a value that isn't text and an empty string all end in the same 422. The type
// test has to come before get_ref, which throws its own error on a value of another type.
void require_text(const Json& data, std::string_view member) {
  auto it = data.find(std::string(member));
  if (it == data.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    throw StoreError(422, fmt::format("'{}' is required", member));
}

// The object test comes first because the items of an array would reach the column check under
// keys such as "0" and be refused with 422 instead of 400. check_project_members lets a null name
// through; require_text is what stops it here.
void check_new_project(const Json& data) {
  if (!data.is_object()) throw StoreError(400, "the body must be a JSON object");
  check_project_members(data);
  for (auto member : {"name", "title", "skill"}) require_text(data, member);
}

// Both stores build a new row from this, so a first heartbeat looks alike in either. The hostname
// stays empty and current_task null, since a heartbeat carries neither.
Json heartbeat_row(const std::string& instance_id, const std::string& component) {
  return Json{{"instance_id", instance_id}, {"component_name", component}, {"hostname", ""},
              {"status", "online"}, {"current_task", nullptr}, {"last_seen", utc_now()}};
}

// Records live as long as the object and keep their order of creation, because create appends and
// nothing here removes. Results are copies, so a caller that changes one leaves the store as it
// was.
class MemoryStore final : public Store {
 public:
  std::optional<Json> lookup(const std::string& name) override {
    for (const auto& p : projects_)
      if (p["name"] == name) return p;
    return std::nullopt;
  }

  Json create(const Json& data) override {
    check_new_project(data);
    if (lookup(data["name"].get<std::string>())) throw StoreError(409, "a project of that name exists");
    Json record = Json::object();
    // Each column is seeded with null so that a record always has the full set of members, and
    // readers such as pending_instructions can index them without testing for presence.
    for (auto column : kColumns) record[std::string(column)] = nullptr;
    record["id"] = db::new_uuid();
    record["tech_stack"] = Json::array();
    record["status"] = "building";
    // Runs after the defaults so that the client wins: a body with status "built" replaces
    // "building", one without it keeps "building". It can't touch id or the timestamps, since
    // check_new_project has already refused those members.
    for (const auto& [key, value] : data.items()) record[key] = value;
    record["created_at"] = record["updated_at"] = utc_now();
    projects_.push_back(record);
    return record;
  }

  std::optional<Json> update(const std::string& id, const Json& data) override {
    if (!data.is_object()) throw StoreError(400, "the body must be a JSON object");
    check_project_members(data);
    for (auto& p : projects_) {
      if (p["id"] != id) continue;
      // Sending a project its own current name is not a conflict, hence the comparison before the
      // lookup. The test stands ahead of the loop that writes, so a refused rename leaves the
      // record unchanged.
      if (data.contains("name") && data["name"] != p["name"] && lookup(data["name"].get<std::string>()))
        throw StoreError(409, "a project of that name exists");
      for (const auto& [key, value] : data.items()) p[key] = value;
      p["updated_at"] = utc_now();
      return p;
    }
    return std::nullopt;
  }

  Json projects() override { return Json(projects_); }

  Json pending_instructions() override {
    Json out = Json::array();
    // A project marked pending whose instruction is null is left out, as there would be no text
    // for the agent to act on.
    for (const auto& p : projects_)
      if (p["instruction_status"] == "pending" && p["instruction"].is_string()) out.push_back(p);
    return out;
  }

  void heartbeat(const std::string& instance_id, const std::string& component) override {
    // One row per instance_id: a repeated beat refreshes the component and last_seen in place, and
    // only an unknown instance adds a row.
    for (auto& h : heartbeats_) {
      if (h["instance_id"] == instance_id) {
        h["component_name"] = component;
        h["last_seen"] = utc_now();
        return;
      }
    }
    heartbeats_.push_back(heartbeat_row(instance_id, component));
  }

  Json heartbeats() override { return Json(heartbeats_); }

 private:
  std::vector<Json> projects_;
  std::vector<Json> heartbeats_;
};

// Timestamps come back from PostgreSQL as "YYYY-MM-DD HH:MM:SS.ffffff"; the records show the ISO form.
Json to_json(const db::Record& record) {
  Json out = Json::object();
  for (const auto& column : record.table().columns()) {
    Json value = record.get(column.name);
    // Position 10 is the separator right after the ten characters of the date. Only a space there
    // is replaced, so text that already has the "T" passes unchanged, and a null timestamp stays
    // null.
    if ((column.name == "created_at" || column.name == "updated_at" || column.name == "last_seen") &&
        value.is_string()) {
      auto text = value.get<std::string>();
      if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
      value = text;
    }
    out[column.name] = value;
  }
  return out;
}

// Creating the tables belongs to construction, so a store that exists has them and the methods
// needn't check. pool_ has to be built before the constructor body uses it.
class DatabaseStore final : public Store {
 public:
  explicit DatabaseStore(const std::string& url) : pool_(url, db::PoolOptions{2, 2}) { db::create_tables(pool_); }

  std::optional<Json> lookup(const std::string& name) override {
    return db::get_db(pool_, [&](db::Session& s) -> std::optional<Json> {
      auto found = s.find(db::tables::PortfolioProject, {{"name", name}});
      if (found.empty()) return std::nullopt;
      return to_json(*found.front());
    });
  }

  Json create(const Json& data) override {
    check_new_project(data);
    // The name test and the insert share one session. A StoreError thrown in the callback leaves
    // before anything is added.
    return db::get_db(pool_, [&](db::Session& s) {
      if (!s.find(db::tables::PortfolioProject, {{"name", data["name"]}}).empty())
        throw StoreError(409, "a project of that name exists");
      auto record = db::make_record(db::tables::PortfolioProject);
      record->set("id", db::new_uuid());
      record->set("tech_stack", Json::array());
      record->set("status", "building");
      for (const auto& [key, value] : data.items()) record->set(key, value);
      s.add(record);
      s.commit();
      // The timestamps aren't set in this method, so the answer is read back after the commit
      // rather than taken from the client's data.
      return reload(s, record->key());
    });
  }

  std::optional<Json> update(const std::string& id, const Json& data) override {
    if (!data.is_object()) throw StoreError(400, "the body must be a JSON object");
    check_project_members(data);
    // An id that can't be a UUID can't belong to a project, so it gets the same empty answer as an
    // unknown one without a query being made.
    if (!looks_like_uuid(id)) return std::nullopt;
    return db::get_db(pool_, [&](db::Session& s) -> std::optional<Json> {
      auto record = s.get(db::tables::PortfolioProject, id);
      if (!record) return std::nullopt;
      for (const auto& [key, value] : data.items()) record->set(key, value);
      s.flush();
      s.commit();
      return reload(s, id);
    });
  }

  Json projects() override {
    return db::get_db(pool_, [&](db::Session& s) {
      auto rows = s.find(db::tables::PortfolioProject);
      std::vector<Json> out;
      for (const auto& r : rows) out.push_back(to_json(*r));
      // Year-first timestamps sort as text in the order of time, so no parsing is needed. The sort
      // is stable: rows with equal created_at keep the order in which find gave them.
      std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
        return a["created_at"].get<std::string>() < b["created_at"].get<std::string>();
      });
      return Json(out);
    });
  }

  Json pending_instructions() override {
    Json out = Json::array();
    for (const auto& p : projects())
      if (p["instruction_status"] == "pending" && p["instruction"].is_string()) out.push_back(p);
    return out;
  }

  void heartbeat(const std::string& instance_id, const std::string& component) override {
    db::get_db(pool_, [&](db::Session& s) {
      auto record = s.get(db::tables::ComponentHeartbeat, instance_id);
      // The row's key is the instance id. A known instance changes only its component and
      // last_seen; hostname, status and current_task keep what they had.
      if (!record) {
        record = db::make_record(db::tables::ComponentHeartbeat);
        auto row = heartbeat_row(instance_id, component);
        row.erase("last_seen");  // the server's now()
        for (const auto& [key, value] : row.items()) record->set(key, value);
        s.add(record);
      } else {
        record->set("component_name", component);
        record->set("last_seen", utc_now());
      }
      s.commit();
    });
  }

  Json heartbeats() override {
    return db::get_db(pool_, [&](db::Session& s) {
      Json out = Json::array();
      for (const auto& r : s.find(db::tables::ComponentHeartbeat)) out.push_back(to_json(*r));
      return out;
    });
  }

 private:
  // Checks the form only: 36 characters, dashes at positions 8, 13, 18 and 23, hexadecimal digits
  // of either case elsewhere. The cast matters because isxdigit is undefined for negative char
  // values.
  static bool looks_like_uuid(const std::string& id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
      const char c = id[i];
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }

  static Json reload(db::Session& s, const std::string& id) {
    auto record = s.get(db::tables::PortfolioProject, id);
    if (!record) throw StoreError(404, "no such project");
    return to_json(*record);
  }

  db::Pool pool_;
};

}  // namespace

// Starts from kColumns and takes away the members the store sets itself, so a column added to that
// list becomes writable by clients unless it is excluded here too.
bool is_writable_column(const std::string& member) {
  if (member == "id" || member == "created_at" || member == "updated_at") return false;
  return std::find(kColumns.begin(), kColumns.end(), member) != kColumns.end();
}

void check_project_members(const Json& data) {
  for (const auto& [key, value] : data.items()) {
    if (!is_writable_column(key)) throw StoreError(422, fmt::format("unknown member '{}'", key));
    // Null is accepted for a member of any kind, which lets an update clear it. Status is the
    // exception: the test after the loop refuses a null there.
    if (value.is_null()) continue;
    if (key == "tech_stack") {
      if (!value.is_array()) throw StoreError(422, "'tech_stack' must be a list");
    } else if (key == "docker_exposed_port") {
      // 8080 passes, while the text "8080" is refused.
      if (!value.is_number_integer()) throw StoreError(422, "'docker_exposed_port' must be a whole number");
    } else if (!value.is_string()) {
      throw StoreError(422, fmt::format("'{}' must be text", key));
    }
  }
  if (auto it = data.find("status"); it != data.end()) {
    if (!it->is_string() ||
        std::find(kStatuses.begin(), kStatuses.end(), it->get_ref<const std::string&>()) == kStatuses.end())
      throw StoreError(422, "'status' must be one of building, built, published, failed");
  }
}

std::unique_ptr<Store> make_memory_store() { return std::make_unique<MemoryStore>(); }

std::unique_ptr<Store> make_database_store(const std::string& database_url) {
  return std::make_unique<DatabaseStore>(database_url);
}

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  // Flooring to the whole second leaves a remainder from 0 to 999999 microseconds, which the
  // format pads to six digits: 42 becomes ".000042". Without the padding it would read as .42, and
  // the texts would no longer sort by time.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:06d}", buf, micros);
}

}  // namespace quorvane::devstack
