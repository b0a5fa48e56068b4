// The simulator's random numbers: a seeded 64-bit Mersenne Twister with its
// own small conversions. The standard library's distributions differ between
// implementations; these do not, so a seed names the same session wherever
// the simulator is built. One generator per owner; not for concurrent use.
#pragma once

#include <cstdint>
#include <random>

namespace pyx::sim {

class SimRandom {
 public:
  explicit SimRandom(std::uint64_t seed) : engine_(seed) {}

  // Uniform in [0, 1), from the top 53 bits of one draw.
  double unit() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }

  // Uniform in [low, high).
  double between(double low, double high) { return low + (high - low) * unit(); }

  // Uniform in [low, high], both ends included (low <= high). The modulo
  // bias is far below anything a simulated race could show.
  std::int64_t pick(std::int64_t low, std::int64_t high) {
    const auto span = static_cast<std::uint64_t>(high - low) + 1;
    return low + static_cast<std::int64_t>(engine_() % span);
  }

  // Triangular in (-width, width), peaked at 0: scatter around a mean
  // without the tails of a normal distribution.
  double jitter(double width) { return (unit() - unit()) * width; }

  // True with probability p.
  bool chance(double p) { return unit() < p; }

 private:
  std::mt19937_64 engine_;
};

}  // namespace pyx::sim
