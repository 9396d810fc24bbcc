// The simulator's journal read back: which tokens its meters took in an
// earlier run, so a restarted simulator refuses them as a meter would.
// Shared with the fuzz target.
#pragma once

#include <cstddef>
#include <istream>
#include <map>
#include <string>
#include <vector>

namespace meterops::sim {

// serial -> token -> acceptance time (ISO 8601 UTC; empty when the journal
// line did not keep one).
using AcceptedTokens = std::map<std::string, std::map<std::string, std::string>>;

struct JournalReadBack {
  AcceptedTokens accepted;
  std::size_t lines = 0;             // non-empty lines read
  std::vector<std::size_t> skipped;  // 1-based numbers of lines that were not journal lines
};

// Reads journal lines: a token_push line with "accepted": true put its token
// into the meter (whatever the caller was told); a successful token_push
// line without "accepted" (written before the field existed) did too. A
// line that is not a JSON object with text "op", or a token_push line
// without text "serial" and "token", is skipped (a line torn by a killed
// simulator); the first acceptance of a token is kept. Never throws on
// the text.
JournalReadBack read_journal(std::istream& in);

}  // namespace meterops::sim
