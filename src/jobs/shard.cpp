#include "jobs/shard.hpp"

#include <charconv>

#include "util/program.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"

namespace meterops::jobs {

namespace {

std::optional<std::uint64_t> whole_number(const std::string& text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::uint64_t fnv1a64(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string Shard::label() const { return std::to_string(index) + "/" + std::to_string(count); }

bool Shard::holds(std::string_view serial) const { return fnv1a64(serial) % count == index; }

Shard parse_shard(const std::string& text, const std::string& what) {
  auto slash = text.find('/');
  auto index = slash == std::string::npos ? std::nullopt : whole_number(text.substr(0, slash));
  auto count = slash == std::string::npos ? std::nullopt : whole_number(text.substr(slash + 1));
  if (!index || !count || *count == 0 || *index >= *count) {
    throw util::UsageError(what + " must be I/N with whole numbers 0 <= I < N, not '" + util::valid_utf8(text) + "'");
  }
  return {*index, *count};
}

std::optional<Shard> shard_from_environment() {
  auto index = util::env_text("JOB_COMPLETION_INDEX");
  auto count = util::env_text("SHARD_COUNT");
  if (!index && !count) return std::nullopt;
  // One without the other would silently run the whole fleet in every index.
  if (!index || !count) {
    auto shown = [](const std::optional<std::string>& v) { return v ? "'" + util::valid_utf8(*v) + "'" : "unset"; };
    throw util::ValueError("JOB_COMPLETION_INDEX and SHARD_COUNT must be set together (JOB_COMPLETION_INDEX " +
                           shown(index) + ", SHARD_COUNT " + shown(count) + ")");
  }
  try {
    return parse_shard(*index + "/" + *count, "JOB_COMPLETION_INDEX/SHARD_COUNT");
  } catch (const util::UsageError& e) {
    throw util::ValueError(e.what());
  }
}

void log_shard_kept(const util::Logger& log, const Shard& shard, std::size_t kept, std::size_t all) {
  log.info("shard " + shard.label() + " keeps " + std::to_string(kept) + " of " + std::to_string(all),
           {{"shard", shard.label()}});
}

}  // namespace meterops::jobs
