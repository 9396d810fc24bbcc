// The shard of the fleet a run covers: a stable hash of the meter serial, so
// N machines (or the N indexes of a Kubernetes Indexed Job) cover a fleet
// exactly once under any scheduler.
//
//   auto shard = jobs::parse_shard("1/4");
//   meters = jobs::keep_shard(std::move(meters), shard, serial_of, log);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/logging.hpp"

namespace meterops::jobs {

// FNV-1a, 64 bits, of the bytes of `text`: the shard hash of a meter serial.
std::uint64_t fnv1a64(std::string_view text);

// Shard `index` of `count` (0 <= index < count).
struct Shard {
  std::uint64_t index = 0;
  std::uint64_t count = 1;
  std::string label() const;  // "I/N"
  // True when `serial` falls into this shard: fnv1a64(serial) mod count == index.
  bool holds(std::string_view serial) const;
};

// "I/N" with whole numbers 0 <= I < N; util::UsageError naming `what` otherwise.
Shard parse_shard(const std::string& text, const std::string& what = "--shard");

// The shard a Kubernetes Indexed Job gives: JOB_COMPLETION_INDEX and
// SHARD_COUNT, both set; none when both are unset or empty. Only one of
// them set, or a malformed pair, is a util::ValueError naming the variables
// and their values.
std::optional<Shard> shard_from_environment();

// The line saying how many items a shard kept.
void log_shard_kept(const util::Logger& log, const Shard& shard, std::size_t kept, std::size_t all);

// Keeps the items whose serial (`serial_of(item)`) falls into `shard`; with a
// shard, logs how many were kept. Without one, `items` unchanged.
template <class T, class SerialOf>
std::vector<T> keep_shard(std::vector<T> items, const std::optional<Shard>& shard, SerialOf&& serial_of,
                          const util::Logger& log) {
  if (!shard) return items;
  std::size_t all = items.size();
  std::vector<T> kept;
  for (auto& item : items) {
    if (shard->holds(serial_of(item))) kept.push_back(std::move(item));
  }
  log_shard_kept(log, *shard, kept.size(), all);
  return kept;
}

}  // namespace meterops::jobs
