// What this machine's cores can do at most, measured in the run that reads figures against it:
// twelve independent chains of 8-wide fp32 FMAs, twelve sums of the int8 dot sequence AVX2 has
// (vpmaddubsw, vpmaddwd, vpaddd: 32 multiply-adds each), and streaming reads of a buffer far larger
// than the caches, each on `threads` threads at once. Each is the best of kPeakTries tries: on a
// shared machine one try can land on a moment its neighbours took. Zeros where the processor lacks
// AVX2 and FMA.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace talvorin::bench {

struct MachinePeaks {
  double fp32_gflops = 0;
  double int8_gops = 0;
  double memory_gbs = 0;
};

namespace detail {

// Runs `body(thread)` on `threads` threads at once; the wall seconds it took.
template <typename Body>
double on_threads(int threads, Body body) {
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back([&body, t] { body(t); });
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) inline float fma_chains(std::int64_t steps) {
  __m256 acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_ps(float(i) * 1e-3F);
  const __m256 a = _mm256_set1_ps(0.999F), b = _mm256_set1_ps(1e-4F);
  for (std::int64_t s = 0; s < steps; ++s)
    for (auto& c : acc) c = _mm256_fmadd_ps(c, a, b);
  __m256 sum = acc[0];
  for (int i = 1; i < 12; ++i) sum = _mm256_add_ps(sum, acc[i]);
  return _mm256_cvtss_f32(sum);
}

__attribute__((target("avx2"))) inline int int8_chains(std::int64_t steps) {
  __m256i acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_epi32(i);
  const __m256i w = _mm256_set1_epi8(5);
  const __m256i u = _mm256_set1_epi8(3), ones = _mm256_set1_epi16(1);
  // Written out, so the compiler can neither hoist the products nor merge the twelve alike ones.
  // Only the sums are chained, as in a matrix product's inner loop: feeding each sum back into the
  // next product would measure the sequence's latency, not what the cores can do.
  for (std::int64_t step = 0; step < steps; ++step) {
    __m256i t;
    asm volatile(
        "vpmaddubsw %[w], %[u], %[t]\n\tvpmaddwd %[ones], %[t], %[t]\n\tvpaddd %[t], %[a0], %[a0]\n\t"
        "vpmaddubsw %[w], %[u], %[t]\n\tvpmaddwd %[ones], %[t], %[t]\n\tvpaddd %[t], %[a1], %[a1]\n\t"
        "vpmaddubsw %[w], %[u], %[t]\n\tvpmaddwd %[ones], %[t], %[t]\n\tvpaddd %[t], %[a2], %[a2]\n\t"
        "vpmaddubsw %[w], %[u], %[t]\n\tvpmaddwd %[ones], %[t], %[t]\n\tvpaddd %[t], %[a3], %[a3]\n\t"
        "vpmaddubsw %[w], %[u], %[t]\n\tvpmaddwd %[ones], %[t], %[t]\n\tvpaddd %[t], %[a4], %[a4]\n\t"
        "vpmaddubsw %[w], %[u], %[t]\n\tvpmaddwd %[ones], %[t], %[t]\n\tvpaddd %[t], %[a5], %[a5]\n\t"
        "vpmaddubsw %[w], %[u], %[t]\n\tvpmaddwd %[ones], %[t], %[t]\n\tvpaddd %[t], %[a6], %[a6]\n\t"
        "vpmaddubsw %[w], %[u], %[t]\n\tvpmaddwd %[ones], %[t], %[t]\n\tvpaddd %[t], %[a7], %[a7]\n\t"
        "vpmaddubsw %[w], %[u], %[t]\n\tvpmaddwd %[ones], %[t], %[t]\n\tvpaddd %[t], %[a8], %[a8]\n\t"
        "vpmaddubsw %[w], %[u], %[t]\n\tvpmaddwd %[ones], %[t], %[t]\n\tvpaddd %[t], %[a9], %[a9]\n\t"
        "vpmaddubsw %[w], %[u], %[t]\n\tvpmaddwd %[ones], %[t], %[t]\n\tvpaddd %[t], %[a10], %[a10]\n\t"
        "vpmaddubsw %[w], %[u], %[t]\n\tvpmaddwd %[ones], %[t], %[t]\n\tvpaddd %[t], %[a11], %[a11]"
        : [t] "=&x"(t), [a0] "+x"(acc[0]), [a1] "+x"(acc[1]), [a2] "+x"(acc[2]), [a3] "+x"(acc[3]),
          [a4] "+x"(acc[4]), [a5] "+x"(acc[5]), [a6] "+x"(acc[6]), [a7] "+x"(acc[7]), [a8] "+x"(acc[8]),
          [a9] "+x"(acc[9]), [a10] "+x"(acc[10]), [a11] "+x"(acc[11])
        : [w] "x"(w), [u] "x"(u), [ones] "x"(ones));
  }
  __m256i sum = acc[0];
  for (int i = 1; i < 12; ++i) sum = _mm256_add_epi32(sum, acc[i]);
  return _mm256_extract_epi32(sum, 0);
}
#endif

}  // namespace detail

inline constexpr int kPeakTries = 5;

inline MachinePeaks measure_machine_peaks(int threads) {
  MachinePeaks peaks;
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return peaks;
  constexpr std::int64_t kSteps = 10'000'000;
  std::atomic<int> sink{0};
  for (int r = 0; r < kPeakTries; ++r) {
    double s = detail::on_threads(threads, [&](int) { sink += int(detail::fma_chains(kSteps)); });
    peaks.fp32_gflops = std::max(peaks.fp32_gflops, 12.0 * 8 * 2 * double(kSteps) * threads / s / 1e9);
    s = detail::on_threads(threads, [&](int) { sink += detail::int8_chains(kSteps); });
    peaks.int8_gops = std::max(peaks.int8_gops, 12.0 * 64 * double(kSteps) * threads / s / 1e9);
  }
#endif
  const std::vector<std::uint64_t> buffer(std::size_t(1) << 27, 1);  // 1 GiB, written before it is timed
  const std::size_t share = buffer.size() / std::size_t(threads);
  std::atomic<std::uint64_t> total{0};
  for (int r = 0; r < kPeakTries; ++r) {
    const double s_read = detail::on_threads(threads, [&](int t) {
      std::uint64_t sum = 0;
      const auto* p = buffer.data() + std::size_t(t) * share;
      for (std::size_t i = 0; i < share; ++i) sum += p[i];
      total += sum;
    });
    peaks.memory_gbs = std::max(peaks.memory_gbs, double(share * std::size_t(threads) * 8) / s_read / 1e9);
  }
  return peaks;
}

}  // namespace talvorin::bench
