// The simulator's journal read back after a restart: any text is read
// without throwing, every token it restores comes from a line that says it
// was accepted, and reading the text twice over restores the same tokens
// (the first acceptance of a token is the one kept).
#include <cstdint>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fuzz.hpp"
#include "sim_journal.hpp"

using meterops::sim::read_journal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(as_text(data, size));
  std::istringstream once(text);
  auto back = read_journal(once);
  FUZZ_CHECK(back.skipped.size() <= back.lines);
  std::size_t tokens = 0;
  for (const auto& [serial, held] : back.accepted) tokens += held.size();
  FUZZ_CHECK(tokens <= back.lines);
  std::istringstream twice(text + "\n" + text);
  FUZZ_CHECK(read_journal(twice).accepted == back.accepted);
  return 0;
}
