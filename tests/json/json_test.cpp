#include "quorvane/json/json.hpp"

#include <gtest/gtest.h>

namespace quorvane::json {
namespace {

TEST(Json, CompactFormMatchesTheLinkWire) {
  Json v = Json::object();
  v["type"] = "status";
  v["data"] = Json{{"status", "busy"}, {"detail", {{"skill", "Caf\u00e9 \U0001F600"}}}};
  v["list"] = Json::array({1, true, nullptr, "a\"b\\c\n"});
  v["empty"] = Json::object();
  EXPECT_EQ(dump_compact(v),
            R"({"type": "status", "data": {"status": "busy", "detail": {"skill": "Caf\u00e9 \ud83d\ude00"}}, )"
            R"("list": [1, true, null, "a\"b\\c\n"], "empty": {}})");
}

TEST(Json, IndentedFormIsPureAsciiWithoutFinalNewline) {
  Json v = Json::object();
  v["completed"] = Json::array({"Caf\u00e9", "\U0001F600"});
  v["failed"] = Json::array();
  v["in_progress"] = nullptr;
  v["extra"] = Json{{"k", 1}};
  EXPECT_EQ(dump_indented(v),
            "{\n  \"completed\": [\n    \"Caf\\u00e9\",\n    \"\\ud83d\\ude00\"\n  ],\n  \"failed\": [],\n"
            "  \"in_progress\": null,\n  \"extra\": {\n    \"k\": 1\n  }\n}");
}

TEST(Json, KeepsMemberOrderThroughParse) {
  const Json v = parse(R"({"z": 1, "a": 2, "m": 3})");
  std::string keys;
  for (const auto& [k, _] : v.items()) keys += k;
  EXPECT_EQ(keys, "zam");
  EXPECT_THROW(parse("{nope"), Json::parse_error);
}

}  // namespace
}  // namespace quorvane::json
