/*
 * Holds one table row as JSON values addressed by column name, and converts such values to and
 * from PostgreSQL text. Names resolve through the Table, whose column positions index three
 * parallel vectors: the values, the given flags and the changed flags. set() writes all three,
 * while the typed readers go through get() and check the JSON kind before converting. The Table is
 * kept by pointer, so it must outlive the record.
 */
#include "quorvane/db/record.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace quorvane::db {

std::string new_uuid() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

Record::Record(const Table& table)
    : table_(&table),
      values_(table.columns().size()),
      given_(table.columns().size(), false),
      changed_(table.columns().size(), false) {}

void Record::set(std::string_view column, Json value) {
  auto i = table_->require(column);
  values_[i] = std::move(value);
  given_[i] = true;
  changed_[i] = true;
}

const Json& Record::get(std::string_view column) const { return values_[table_->require(column)]; }

std::string Record::get_string(std::string_view column) const {
  const auto& v = get(column);
  if (!v.is_string()) throw std::invalid_argument(table_->name() + "." + std::string(column) + " is not text");
  return v.get<std::string>();
}

std::int64_t Record::get_int(std::string_view column) const {
  const auto& v = get(column);
  if (!v.is_number_integer()) {
    throw std::invalid_argument(table_->name() + "." + std::string(column) + " is not an integer");
  }
  return v.get<std::int64_t>();
}

bool Record::get_bool(std::string_view column) const {
  const auto& v = get(column);
  if (!v.is_boolean()) throw std::invalid_argument(table_->name() + "." + std::string(column) + " is not a boolean");
  return v.get<bool>();
}

std::string Record::key() const {
  const auto& v = values_[table_->primary_key_position()];
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The name is checked against the table before the entry is created. Later insertions into the
// std::map do not move existing entries, so the returned reference stays valid.
std::vector<RecordPtr>& Record::collection(std::string_view relationship) {
  const auto& r = table_->relationship(relationship);
  auto it = collections_.find(r.name);
  if (it == collections_.end()) it = collections_.emplace(r.name, Collection{}).first;
  return it->second.items;
}

bool Record::modified() const {
  for (bool c : changed_) {
    if (c) return true;
  }
  return false;
}

// Compares addresses, which works because EnumTraits::type() returns the same instance on each
// call for an enumeration.
void Record::check_enum(std::string_view column, const EnumType& type) const {
  const auto& c = table_->column(column);
  if (c.type.enumeration != &type) {
    throw std::invalid_argument(table_->name() + "." + c.name + " does not hold " + type.name());
  }
}

namespace detail {

Param to_param(const Column& column, const Json& value) {
  if (value.is_null()) return std::nullopt;
  // Must come before the string check: in a json column the string abc has to be sent as "abc"
  // with its quotes to be valid JSON.
  if (column.type.kind == Kind::json) return value.dump();
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return value.dump();  // numbers
}

Json from_text(const Column& column, const std::optional<std::string>& text) {
  if (!text) return nullptr;
  switch (column.type.kind) {
    case Kind::integer: return std::stoll(*text);
    case Kind::boolean: return *text == "t" || *text == "true";
    case Kind::json: return Json::parse(*text);
    default: return *text;
  }
}

}  // namespace detail

}  // namespace quorvane::db
