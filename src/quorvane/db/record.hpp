// One row of a schema table, held as ordered values and handled through the table's metadata:
// `auto p = make_record(tables::PortfolioProject); p->set("name", "x-skill");`.
// Values are JSON: null is SQL null; uuid, text, dates, timestamps, numeric and enum labels are
// strings; integers numbers; booleans booleans; json columns any JSON value.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/db/pool.hpp"
#include "quorvane/db/schema.hpp"
#include "quorvane/json/json.hpp"

namespace quorvane::db {

class Record;
using RecordPtr = std::shared_ptr<Record>;

// A fresh random (version 4) UUID in its text form.
std::string new_uuid();

class Record {
 public:
  explicit Record(const Table& table);

  const Table& table() const { return *table_; }

  // Throws std::invalid_argument for a column the table does not have.
  void set(std::string_view column, Json value);
  // An enumeration member; throws std::invalid_argument when the column holds another enumeration.
  template <SchemaEnum E>
  void set(std::string_view column, E value) {
    check_enum(column, EnumTraits<E>::type());
    set(column, Json(label(value)));
  }

  // The value, null when unset or null.
  const Json& get(std::string_view column) const;
  bool is_null(std::string_view column) const { return get(column).is_null(); }
  // Typed reads; each throws std::invalid_argument when the value is null or of another kind.
  std::string get_string(std::string_view column) const;
  std::int64_t get_int(std::string_view column) const;
  bool get_bool(std::string_view column) const;
  template <SchemaEnum E>
  E get_enum(std::string_view column) const {
    const auto& type = EnumTraits<E>::type();
    check_enum(column, type);
    auto i = type.index_of(get_string(column));
    if (i == std::string_view::npos) throw std::invalid_argument("not a label of " + type.name());
    return static_cast<E>(i);
  }
  // The primary key's value as text, empty while unassigned.
  std::string key() const;

  // The in-memory members of a collection relationship ("messages" of a Project). Appending a new
  // child saves it with the parent at the next flush; removing a loaded child deletes it at the next
  // flush (or nulls its key, for a relationship without cascade). Session::children loads it.
  std::vector<RecordPtr>& collection(std::string_view relationship);
  void append(std::string_view relationship, RecordPtr child) {
    collection(relationship).push_back(std::move(child));
  }

  // Stored in the database (inserted or loaded) and not deleted.
  bool persistent() const { return persistent_; }
  // Columns changed since the record was loaded or last flushed.
  bool modified() const;

 private:
  friend class Session;
  struct Collection {
    std::vector<RecordPtr> items;
    std::vector<RecordPtr> snapshot;  // members as last loaded or flushed
    bool loaded = false;
  };
  void check_enum(std::string_view column, const EnumType& type) const;

  const Table* table_;
  std::vector<Json> values_;
  std::vector<bool> given_;    // supplied by the caller or loaded
  std::vector<bool> changed_;  // to be written by the next flush
  bool persistent_ = false;
  bool deleted_ = false;  // deleted by a flush of the current transaction
  std::map<std::string, Collection, std::less<>> collections_;
};

inline RecordPtr make_record(const Table& table) { return std::make_shared<Record>(table); }

namespace detail {
// A value in PostgreSQL's text input form for a column.
Param to_param(const Column& column, const Json& value);
// A column's text output back to a value.
Json from_text(const Column& column, const std::optional<std::string>& text);
}  // namespace detail

}  // namespace quorvane::db
