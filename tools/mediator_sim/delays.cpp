#include "delays.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "util/program.hpp"

namespace meterops::sim {

namespace {

using meterops::util::UsageError;

// The whole of `text` as a finite number, none otherwise.
std::optional<double> number(const std::string& text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

DelayDist parse_delay_dist(const std::string& text) {
  std::vector<std::string> parts;
  for (std::size_t from = 0;;) {
    std::size_t colon = text.find(':', from);
    parts.push_back(text.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  if (parts[0] != "lognormal") {
    throw UsageError("--delay-dist: unknown distribution \"" + parts[0] + "\" (known: lognormal:MEDIAN_MS:SIGMA)");
  }
  if (parts.size() != 3) throw UsageError("--delay-dist must be lognormal:MEDIAN_MS:SIGMA, not \"" + text + "\"");
  auto median = number(parts[1]);
  if (!median) throw UsageError("--delay-dist: the median \"" + parts[1] + "\" is not a number of milliseconds");
  if (!(*median > 0) || *median > kMaxDelayMs) {
    throw UsageError("--delay-dist: the median must be more than 0 and at most " + std::to_string(kMaxDelayMs) +
                     " ms, not " + parts[1]);
  }
  auto sigma = number(parts[2]);
  if (!sigma) throw UsageError("--delay-dist: sigma \"" + parts[2] + "\" is not a number");
  if (*sigma < 0) throw UsageError("--delay-dist: sigma must be 0 or more, not " + parts[2]);
  return {*median, *sigma};
}

std::uint64_t parse_seed(const std::string& text) {
  std::uint64_t seed = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, seed);
  if (text.empty() || ec != std::errc() || ptr != end) {
    throw UsageError("--seed must be a whole number from 0 to 18446744073709551615, not \"" + text + "\"");
  }
  return seed;
}

// The log-normal's median is exp(mu).
Delays::Delays(const DelayDist& dist, std::uint64_t seed)
    : dist_(std::in_place, std::log(dist.median_ms), dist.sigma), rng_(seed) {}

std::chrono::milliseconds Delays::next() {
  if (!dist_) return std::chrono::milliseconds(fixed_ms_);
  double ms;
  {
    std::lock_guard lock(mu_);
    ms = (*dist_)(rng_);
  }
  // A huge sigma may draw infinity: the cap comes before the rounding.
  return std::chrono::milliseconds(std::llround(std::min(ms, static_cast<double>(kMaxDelayMs))));
}

}  // namespace meterops::sim
