// The select text of the direct database backend (columns, aliases, casts,
// embeddings) and JSON rows as either backend receives them.
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "util/errors.hpp"
#include "util/supabase.hpp"
#include "db/select_text.hpp"
#include "util/text.hpp"

using namespace meterops;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(as_text(data, size));
  try {
    auto items = util::parse_select(text);
    FUZZ_CHECK(!items.empty());
    // Compacting is idempotent, and a compacted text selects the same.
    std::string compact = util::compact_select(text);
    FUZZ_CHECK(util::compact_select(compact) == compact);
    FUZZ_CHECK(util::parse_select(compact).size() == items.size());
  } catch (const util::Error&) {
  }
  util::Row rows = util::Row::parse(text, nullptr, false);
  if (!rows.is_discarded()) {
    std::string shown = util::json_text(rows);
    FUZZ_CHECK(util::Row::parse(shown) == rows);
    if (rows.is_array()) {
      for (const auto& r : rows) (void)util::row_text(r);
    }
  }
  return 0;
}
