/*
 * Pins down the exact text that the JSON helpers write and what their parser accepts. Both dump
 * functions are compared byte for byte, which covers separators, ASCII escapes and empty
 * containers. parse is checked for keeping member order and for refusing documents nested deeper
 * than kMaxDepth.
 */
#include "quorvane/json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  // An empty array stays on its line as [], while a filled one takes a line for each element, two
  // spaces deeper for each level.
  EXPECT_EQ(dump_indented(v),
            "{\n  \"completed\": [\n    \"Caf\\u00e9\",\n    \"\\ud83d\\ude00\"\n  ],\n  \"failed\": [],\n"
            "  \"in_progress\": null,\n  \"extra\": {\n    \"k\": 1\n  }\n}");
}

TEST(Json, KeepsMemberOrderThroughParse) {
  const Json v = parse(R"({"z": 1, "a": 2, "m": 3})");
  std::string keys;
  for (const auto& [k, _] : v.items()) keys += k;
  // Sorted members would give "amz".
  EXPECT_EQ(keys, "zam");
  EXPECT_THROW(parse("{nope"), Json::parse_error);
}

// Deep documents are refused as malformed before anything recurses over them; the limit is exact and
// brackets inside strings do not count.
TEST(Json, NestingBeyondTheLimitIsMalformed) {
  const auto nested = [](std::size_t levels, char open, char close) {
    return std::string(levels, open) + std::string(levels, close);
  };
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // nested(3, '[', ']') gives [[[]]], so the levels equal the depth. In the last case an escaped
  // quote comes before further brackets: a depth check that took it for the end of the string
  // would count them.
  const std::vector<Case> cases = {
      {"arrays at the limit", nested(kMaxDepth, '[', ']'), true},
      {"arrays one past the limit", nested(kMaxDepth + 1, '[', ']'), false},
      {"a 30,000-level link frame", R"({"type":"x","data":)" + nested(30000, '[', ']') + "}", false},
      {"unclosed deep arrays", std::string(100000, '['), false},
      {"deep objects", [] {
         std::string t;
         for (int i = 0; i < 1000; ++i) t += R"({"a":)";
         t += "1";
         for (int i = 0; i < 1000; ++i) t += "}";
         return t;
       }(), false},
      {"brackets inside strings", R"({"s": ")" + std::string(5000, '[') + R"(\"[{"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      const Json v = parse(c.text);
      EXPECT_FALSE(dump_compact(v).empty());
    } else {
      EXPECT_THROW(parse(c.text), Json::parse_error);
    }
  }
}

}  // namespace
}  // namespace quorvane::json
