// The data layer's row decoding: a column's text output (any bytes the server sends) decodes to a
// value or fails with an error, never worse; a decoded value encodes back to text that decodes to the
// same value, so a record loaded and saved unchanged keeps what it held (a JSON column's JSON null
// aside, which loads as null).
#include <exception>
#include <vector>

#include "check.hpp"
#include "quorvane/db/record.hpp"
#include "quorvane/db/schema.hpp"

using namespace quorvane;

namespace {

// Every column of the schema, so that each column type is met.
const std::vector<const db::Column*>& columns() {
  static const std::vector<const db::Column*> all = [] {
    std::vector<const db::Column*> out;
    for (const auto* table : db::Base().tables)
      for (const auto& column : table->columns()) out.push_back(&column);
    return out;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Parts parts(data, size);
  const auto& column = *columns()[(parts.byte() << 8 | parts.byte()) % columns().size()];
  const bool null = parts.byte() == 0xFF;
  const std::optional<std::string> text = null ? std::nullopt : std::optional<std::string>(parts.rest());

  Json value;
  try {
    value = db::detail::from_text(column, text);
  } catch (const std::exception&) {
    return 0;  // reported to the caller as a failed load
  }
  // A JSON column may hold the JSON value null (another writer's way of storing "nothing"); it loads as
  // null like SQL NULL, and both mean no value to the callers. Any other null must have been SQL NULL.
  if (value.is_null() && !null) {
    FUZZ_CHECK(column.type.kind == db::Kind::json, "null and non-null mixed up");
    return 0;
  }
  FUZZ_CHECK(value.is_null() == null, "null and non-null mixed up");
  const auto param = db::detail::to_param(column, value);
  FUZZ_CHECK(param.has_value() == !null, "encoding changed nullness");
  const auto again = db::detail::from_text(column, param);
  FUZZ_CHECK(again == value, "a decoded value does not survive encoding and decoding");
  return 0;
}
