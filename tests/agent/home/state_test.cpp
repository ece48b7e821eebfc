#include "agent/home/state.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace quorvane::agent {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(State, FileFormIsExactAndRoundTrips) {
  TempDir dir;
  BuildState state = fresh_state();
  state["completed"].push_back("Caf\u00e9");
  state["completed"].push_back("\U0001F600 emoji");
  state["in_progress"] = "Go";
  state["note"] = "kept";
  save_state(state, dir / "state.json");
  EXPECT_EQ(read_file(dir / "state.json"),
            "{\n  \"completed\": [\n    \"Caf\\u00e9\",\n    \"\\ud83d\\ude00 emoji\"\n  ],\n"
            "  \"failed\": [],\n  \"in_progress\": \"Go\",\n  \"note\": \"kept\"\n}");
  EXPECT_EQ(load_state(dir / "state.json"), state);
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json.tmp"));
}

TEST(State, MissingFileGivesFreshRecordInOrder) {
  TempDir dir;
  EXPECT_EQ(json::dump_compact(load_state(dir / "state.json")),
            R"({"completed": [], "failed": [], "in_progress": null})");
}

TEST(State, KeyOrderOfTheFileIsKept) {
  TempDir dir;
  write_file(dir / "state.json", R"({"in_progress": null, "x": [1], "failed": ["A"], "completed": []})");
  save_state(load_state(dir / "state.json"), dir / "state.json");
  EXPECT_EQ(read_file(dir / "state.json"),
            "{\n  \"in_progress\": null,\n  \"x\": [\n    1\n  ],\n  \"failed\": [\n    \"A\"\n  ],\n"
            "  \"completed\": []\n}");
}

TEST(State, BadFilesAreRejectedWithTheFault) {
  struct Case { const char* content; const char* fault; };
  const Case cases[] = {
      {"{nope", "not valid JSON"},
      {"[]", "not a JSON object"},
      {R"({"failed": [], "in_progress": null})", "\"completed\""},
      {R"({"completed": [1], "failed": [], "in_progress": null})", "\"completed\""},
      {R"({"completed": [], "failed": {}, "in_progress": null})", "\"failed\""},
      {R"({"completed": [], "failed": [], "in_progress": 3})", "\"in_progress\""},
      {R"({"completed": [], "failed": []})", "\"in_progress\""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(dir / "state.json", c.content);
    try {
      load_state(dir / "state.json");
      ADD_FAILURE() << "accepted";
    } catch (const FileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("state.json"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace quorvane::agent
