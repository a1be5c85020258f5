// The filter shape both sample-rate converters use (a windowed sinc under a squared four-term
// Blackman-Harris window) and the wiping of their sample buffers. Pure functions.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>

namespace talvorin::core::audio::detail {

// The window at u in [0, 1] (0 and 1 are its ends).
inline double blackman_harris_squared(double u) {
  const double x = 2.0 * std::numbers::pi * u;
  const double w = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2.0 * x) - 0.01168 * std::cos(3.0 * x);
  return w * w;
}

inline double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double a = std::numbers::pi * x;
  return std::sin(a) / a;
}

// Buffers of session audio are overwritten before their memory goes back.
inline void wipe_samples(std::span<float> values) {
  volatile float* p = values.data();
  for (std::size_t i = 0; i < values.size(); ++i) p[i] = 0.0f;
}

}  // namespace talvorin::core::audio::detail
