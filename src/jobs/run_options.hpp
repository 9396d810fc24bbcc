// What a fleet job needs to know of its run beyond its own options; small,
// so job headers need no command-line library.
#pragma once

#include <optional>

#include "jobs/shard.hpp"

namespace meterops::jobs {

struct RunOptions {
  bool dry_run = false;          // select as usual, then only say what would be done
  std::optional<Shard> shard{};  // none: every item
};

}  // namespace meterops::jobs
