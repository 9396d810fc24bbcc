// The simulator's delay before each answer: fixed (--delay-ms), or drawn per
// call from a log-normal distribution (--delay-dist lognormal:MEDIAN_MS:SIGMA,
// --seed N), so a bench sees the long right tail real meters answer with.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>

namespace meterops::sim {

// No single delay is longer than this, whatever the distribution draws: a
// far tail never holds a test or a bench for more than ten minutes.
inline constexpr int kMaxDelayMs = 600000;

struct DelayDist {
  double median_ms = 0;  // more than 0, at most kMaxDelayMs
  double sigma = 0;      // of the delay's natural logarithm; 0 draws the median every time
};

// Reads "lognormal:MEDIAN_MS:SIGMA". A malformed text is a util::UsageError
// naming what was wrong.
DelayDist parse_delay_dist(const std::string& text);
// Reads --seed: a whole number from 0 to 2^64-1, else a util::UsageError.
std::uint64_t parse_seed(const std::string& text);

class Delays {
 public:
  explicit Delays(int fixed_ms) : fixed_ms_(fixed_ms) {}
  Delays(const DelayDist& dist, std::uint64_t seed);

  // The next call's delay in whole milliseconds, at most kMaxDelayMs. Drawn
  // delays follow the seed: the n-th call taken gets the n-th draw.
  std::chrono::milliseconds next();
  // Whether delays are drawn (their values then go into the journal).
  bool drawn() const { return dist_.has_value(); }

 private:
  int fixed_ms_ = 0;
  std::optional<std::lognormal_distribution<double>> dist_;
  std::mt19937_64 rng_;
  std::mutex mu_;
};

}  // namespace meterops::sim
