// state.json loading: any file either loads or is refused with FileError, and a state that loads saves
// back in the one canonical form, which loads to the same value and saves back byte-exact.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "agent/home/skills.hpp"
#include "check.hpp"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

// tmpfs, so that the saver's fsync calls cost nothing.
const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::path("/dev/shm") / ("quorvane-state-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    std::atexit([] { std::error_code ec; fs::remove_all(work_dir(), ec); });
    return d;
  }();
  return dir;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path input = work_dir() / "input.json";
  const fs::path saved = work_dir() / "state.json";
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  agent::BuildState state;
  try {
    state = agent::load_state(input);
  } catch (const agent::FileError&) {
    return 0;
  }
  FUZZ_CHECK(state.is_object(), "a loaded state is not an object");

  agent::save_state(state, saved);
  const std::string first = read_bytes(saved);
  FUZZ_CHECK(first == json::dump_indented(state), "save_state did not write the canonical form");
  for (const char c : first) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80, "saved state is not ASCII");

  const auto reloaded = agent::load_state(saved);
  FUZZ_CHECK(reloaded == state, "a saved state loads to another value");
  agent::save_state(reloaded, saved);
  FUZZ_CHECK(read_bytes(saved) == first, "a saved state does not save back byte-exact");
  return 0;
}
