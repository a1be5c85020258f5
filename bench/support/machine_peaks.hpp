// What this machine's cores can do at most, measured in the run that reads figures against it, on
// the widest unit the processor has: twelve independent chains of fp32 FMAs (8-wide, or 16-wide with
// AVX-512), twelve int8 dot sums (AVX2's vpmaddubsw, vpmaddwd, vpaddd sequence, 32 multiply-adds
// each; AVX-VNNI's vpdpbusd on 256 bits, 32 each; AVX-512 VNNI's on 512, 64 each; or AMX's tile
// product, 16,384 each, where the system grants it), every chain's sum in a register, and streaming
// reads of a buffer far larger than the caches, each on `threads` threads at once. The int8 figure
// is the fastest of the units there, the instructions the kernels and the peers use on this
// processor, so no product of int8 can run above it. Each is the best of kPeakTries tries: on a shared machine one try
// can land on a moment its neighbours took. Zeros where the processor lacks AVX2 and FMA.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace talvorin::bench {

struct MachinePeaks {
  double fp32_gflops = 0;
  double int8_gops = 0;
  double memory_gbs = 0;
  // The units the figures were measured on: "avx2" or "avx512" for fp32; "avx2", "avx-vnni",
  // "avx512-vnni" or "amx" for int8.
  const char* fp32_unit = "";
  const char* int8_unit = "";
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
// Twelve named sums, written out: as a loop over an array gcc kept the sums in memory, a load, an
// FMA and a store each, and measured the store's round trip at about 40 % of the FMA units' rate.
template <typename V>
inline void twelve_fmas(V& a0, V& a1, V& a2, V& a3, V& a4, V& a5, V& a6, V& a7, V& a8, V& a9, V& a10, V& a11,
                        const V& a, const V& b) {
  asm volatile(
      "vfmadd213ps %[b], %[a], %[a0]\n\tvfmadd213ps %[b], %[a], %[a1]\n\tvfmadd213ps %[b], %[a], %[a2]\n\t"
      "vfmadd213ps %[b], %[a], %[a3]\n\tvfmadd213ps %[b], %[a], %[a4]\n\tvfmadd213ps %[b], %[a], %[a5]\n\t"
      "vfmadd213ps %[b], %[a], %[a6]\n\tvfmadd213ps %[b], %[a], %[a7]\n\tvfmadd213ps %[b], %[a], %[a8]\n\t"
      "vfmadd213ps %[b], %[a], %[a9]\n\tvfmadd213ps %[b], %[a], %[a10]\n\tvfmadd213ps %[b], %[a], %[a11]"
      : [a0] "+v"(a0), [a1] "+v"(a1), [a2] "+v"(a2), [a3] "+v"(a3), [a4] "+v"(a4), [a5] "+v"(a5), [a6] "+v"(a6),
        [a7] "+v"(a7), [a8] "+v"(a8), [a9] "+v"(a9), [a10] "+v"(a10), [a11] "+v"(a11)
      : [a] "v"(a), [b] "v"(b));
}

__attribute__((target("avx2,fma"))) inline float fma_chains(std::int64_t steps) {
  __m256 a0 = _mm256_set1_ps(0.0F), a1 = _mm256_set1_ps(1e-3F), a2 = _mm256_set1_ps(2e-3F), a3 = _mm256_set1_ps(3e-3F),
         a4 = _mm256_set1_ps(4e-3F), a5 = _mm256_set1_ps(5e-3F), a6 = _mm256_set1_ps(6e-3F), a7 = _mm256_set1_ps(7e-3F),
         a8 = _mm256_set1_ps(8e-3F), a9 = _mm256_set1_ps(9e-3F), a10 = _mm256_set1_ps(10e-3F),
         a11 = _mm256_set1_ps(11e-3F);
  const __m256 a = _mm256_set1_ps(0.999F), b = _mm256_set1_ps(1e-4F);
  for (std::int64_t s = 0; s < steps; ++s) twelve_fmas(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a, b);
  const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                                   _mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7)));
  return _mm256_cvtss_f32(_mm256_add_ps(sum, _mm256_add_ps(_mm256_add_ps(a8, a9), _mm256_add_ps(a10, a11))));
}

// The int8 chains keep their twelve sums in named variables, in registers across the loop: as an
// array, gcc stored them to memory and loaded them back around every step's instructions (24
// moves a step), and the figure was the moves' rate, well below the units'.
__attribute__((target("avx2"))) inline int int8_chains(std::int64_t steps) {
  __m256i a0 = _mm256_set1_epi32(0), a1 = _mm256_set1_epi32(1), a2 = _mm256_set1_epi32(2), a3 = _mm256_set1_epi32(3),
          a4 = _mm256_set1_epi32(4), a5 = _mm256_set1_epi32(5), a6 = _mm256_set1_epi32(6), a7 = _mm256_set1_epi32(7),
          a8 = _mm256_set1_epi32(8), a9 = _mm256_set1_epi32(9), a10 = _mm256_set1_epi32(10),
          a11 = _mm256_set1_epi32(11);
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
        : [t] "=&x"(t), [a0] "+x"(a0), [a1] "+x"(a1), [a2] "+x"(a2), [a3] "+x"(a3), [a4] "+x"(a4), [a5] "+x"(a5),
          [a6] "+x"(a6), [a7] "+x"(a7), [a8] "+x"(a8), [a9] "+x"(a9), [a10] "+x"(a10), [a11] "+x"(a11)
        : [w] "x"(w), [u] "x"(u), [ones] "x"(ones));
  }
  const __m256i sum =
      _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(a0, a1), _mm256_add_epi32(a2, a3)),
                                        _mm256_add_epi32(_mm256_add_epi32(a4, a5), _mm256_add_epi32(a6, a7))),
                       _mm256_add_epi32(_mm256_add_epi32(a8, a9), _mm256_add_epi32(a10, a11)));
  return _mm256_extract_epi32(sum, 0);
}

// AVX-VNNI's vpdpbusd on 256-bit vectors (the VEX form Intel's processors without AVX-512 have):
// a multiply and the sum of four into the accumulator in one instruction, 32 multiply-adds.
__attribute__((target("avx2,avxvnni"))) inline int avx_vnni_chains(std::int64_t steps) {
  __m256i a0 = _mm256_set1_epi32(0), a1 = _mm256_set1_epi32(1), a2 = _mm256_set1_epi32(2), a3 = _mm256_set1_epi32(3),
          a4 = _mm256_set1_epi32(4), a5 = _mm256_set1_epi32(5), a6 = _mm256_set1_epi32(6), a7 = _mm256_set1_epi32(7),
          a8 = _mm256_set1_epi32(8), a9 = _mm256_set1_epi32(9), a10 = _mm256_set1_epi32(10),
          a11 = _mm256_set1_epi32(11);
  const __m256i w = _mm256_set1_epi8(5), u = _mm256_set1_epi8(3);
  for (std::int64_t step = 0; step < steps; ++step) {
    asm volatile(
        "%{vex%} vpdpbusd %[w], %[u], %[a0]\n\t%{vex%} vpdpbusd %[w], %[u], %[a1]\n\t%{vex%} vpdpbusd %[w], %[u], "
        "%[a2]\n\t"
        "%{vex%} vpdpbusd %[w], %[u], %[a3]\n\t%{vex%} vpdpbusd %[w], %[u], %[a4]\n\t%{vex%} vpdpbusd %[w], %[u], "
        "%[a5]\n\t"
        "%{vex%} vpdpbusd %[w], %[u], %[a6]\n\t%{vex%} vpdpbusd %[w], %[u], %[a7]\n\t%{vex%} vpdpbusd %[w], %[u], "
        "%[a8]\n\t"
        "%{vex%} vpdpbusd %[w], %[u], %[a9]\n\t%{vex%} vpdpbusd %[w], %[u], %[a10]\n\t%{vex%} vpdpbusd %[w], %[u], "
        "%[a11]"
        : [a0] "+x"(a0), [a1] "+x"(a1), [a2] "+x"(a2), [a3] "+x"(a3), [a4] "+x"(a4), [a5] "+x"(a5), [a6] "+x"(a6),
          [a7] "+x"(a7), [a8] "+x"(a8), [a9] "+x"(a9), [a10] "+x"(a10), [a11] "+x"(a11)
        : [w] "x"(w), [u] "x"(u));
  }
  const __m256i sum =
      _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(a0, a1), _mm256_add_epi32(a2, a3)),
                                        _mm256_add_epi32(_mm256_add_epi32(a4, a5), _mm256_add_epi32(a6, a7))),
                       _mm256_add_epi32(_mm256_add_epi32(a8, a9), _mm256_add_epi32(a10, a11)));
  return _mm256_extract_epi32(sum, 0);
}

__attribute__((target("avx512f"))) inline float fma_chains_512(std::int64_t steps) {
  __m512 a0 = _mm512_set1_ps(0.0F), a1 = _mm512_set1_ps(1e-3F), a2 = _mm512_set1_ps(2e-3F), a3 = _mm512_set1_ps(3e-3F),
         a4 = _mm512_set1_ps(4e-3F), a5 = _mm512_set1_ps(5e-3F), a6 = _mm512_set1_ps(6e-3F), a7 = _mm512_set1_ps(7e-3F),
         a8 = _mm512_set1_ps(8e-3F), a9 = _mm512_set1_ps(9e-3F), a10 = _mm512_set1_ps(10e-3F),
         a11 = _mm512_set1_ps(11e-3F);
  const __m512 a = _mm512_set1_ps(0.999F), b = _mm512_set1_ps(1e-4F);
  for (std::int64_t s = 0; s < steps; ++s) twelve_fmas(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a, b);
  const __m512 sum = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)),
                                   _mm512_add_ps(_mm512_add_ps(a4, a5), _mm512_add_ps(a6, a7)));
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, _mm512_add_ps(sum, _mm512_add_ps(_mm512_add_ps(a8, a9), _mm512_add_ps(a10, a11))));
  return lanes[0];
}

// AVX-512 VNNI's vpdpbusd multiplies and sums into its accumulator in one instruction, 64
// multiply-adds: twelve chains, in registers as above.
__attribute__((target("avx512f,avx512vnni"))) inline int vnni_chains(std::int64_t steps) {
  __m512i a0 = _mm512_set1_epi32(0), a1 = _mm512_set1_epi32(1), a2 = _mm512_set1_epi32(2), a3 = _mm512_set1_epi32(3),
          a4 = _mm512_set1_epi32(4), a5 = _mm512_set1_epi32(5), a6 = _mm512_set1_epi32(6), a7 = _mm512_set1_epi32(7),
          a8 = _mm512_set1_epi32(8), a9 = _mm512_set1_epi32(9), a10 = _mm512_set1_epi32(10),
          a11 = _mm512_set1_epi32(11);
  const __m512i w = _mm512_set1_epi8(5), u = _mm512_set1_epi8(3);
  for (std::int64_t step = 0; step < steps; ++step) {
    asm volatile(
        "vpdpbusd %[w], %[u], %[a0]\n\tvpdpbusd %[w], %[u], %[a1]\n\tvpdpbusd %[w], %[u], %[a2]\n\t"
        "vpdpbusd %[w], %[u], %[a3]\n\tvpdpbusd %[w], %[u], %[a4]\n\tvpdpbusd %[w], %[u], %[a5]\n\t"
        "vpdpbusd %[w], %[u], %[a6]\n\tvpdpbusd %[w], %[u], %[a7]\n\tvpdpbusd %[w], %[u], %[a8]\n\t"
        "vpdpbusd %[w], %[u], %[a9]\n\tvpdpbusd %[w], %[u], %[a10]\n\tvpdpbusd %[w], %[u], %[a11]"
        : [a0] "+v"(a0), [a1] "+v"(a1), [a2] "+v"(a2), [a3] "+v"(a3), [a4] "+v"(a4), [a5] "+v"(a5), [a6] "+v"(a6),
          [a7] "+v"(a7), [a8] "+v"(a8), [a9] "+v"(a9), [a10] "+v"(a10), [a11] "+v"(a11)
        : [w] "v"(w), [u] "v"(u));
  }
  const __m512i sum =
      _mm512_add_epi32(_mm512_add_epi32(_mm512_add_epi32(_mm512_add_epi32(a0, a1), _mm512_add_epi32(a2, a3)),
                                        _mm512_add_epi32(_mm512_add_epi32(a4, a5), _mm512_add_epi32(a6, a7))),
                       _mm512_add_epi32(_mm512_add_epi32(a8, a9), _mm512_add_epi32(a10, a11)));
  // One lane keeps the chains live, as above, read through memory: gcc 12's AVX-512 extractions
  // trip its own uninitialised-variable warning.
  alignas(64) std::int32_t lanes[16];
  _mm512_store_si512(lanes, sum);
  return lanes[0];
}

// Whether this process may use AMX's tile data: Linux grants it on request.
inline bool amx_granted() {
  if (!__builtin_cpu_supports("amx-int8")) return false;
  constexpr long kRequestPermission = 0x1023, kTileData = 18;
  return syscall(SYS_arch_prctl, kRequestPermission, kTileData) == 0;
}

// Four independent tile products a step, each 16 rows by 16 columns by 64 bytes, on tiles loaded
// once. The configuration is passed whole: gcc's own intrinsic claims to read only 8 of its 64 bytes.
__attribute__((target("amx-tile,amx-int8"))) inline int amx_chains(std::int64_t steps) {
  struct alignas(64) {
    std::uint8_t palette = 1, start_row = 0, reserved[14] = {};
    std::uint16_t colsb[16] = {64, 64, 64, 64, 64, 64, 64, 64};
    std::uint8_t rows[16] = {16, 16, 16, 16, 16, 16, 16, 16};
  } config;
  alignas(64) static const std::uint8_t input[16 * 64] = {3};
  alignas(64) std::int32_t out[16 * 16];
  asm volatile("ldtilecfg %0" : : "m"(config));
  asm volatile(
      "tilezero %%tmm0\n\ttilezero %%tmm1\n\ttilezero %%tmm2\n\ttilezero %%tmm3\n\t"
      "tileloadd (%0,%1,1), %%tmm4\n\ttileloadd (%0,%1,1), %%tmm5\n\t"
      "tileloadd (%0,%1,1), %%tmm6\n\ttileloadd (%0,%1,1), %%tmm7"
      :
      : "r"(input), "r"(std::int64_t{64})
      : "memory");
  for (std::int64_t step = 0; step < steps; ++step) {
    asm volatile(
        "tdpbssd %%tmm6, %%tmm4, %%tmm0\n\ttdpbssd %%tmm7, %%tmm4, %%tmm1\n\t"
        "tdpbssd %%tmm6, %%tmm5, %%tmm2\n\ttdpbssd %%tmm7, %%tmm5, %%tmm3" ::
            : "memory");
  }
  asm volatile("tilestored %%tmm0, (%0,%1,1)\n\ttilerelease" : : "r"(out), "r"(std::int64_t{64}) : "memory");
  return out[0];
}
#endif

}  // namespace detail

inline constexpr int kPeakTries = 5;

inline MachinePeaks measure_machine_peaks(int threads) {
  MachinePeaks peaks;
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return peaks;
  constexpr std::int64_t kSteps = 10'000'000;
  const bool wide = __builtin_cpu_supports("avx512f");
  const bool vnni = wide && __builtin_cpu_supports("avx512vnni");
  const bool avx_vnni = __builtin_cpu_supports("avxvnni");
  const bool amx = detail::amx_granted();
  peaks.fp32_unit = wide ? "avx512" : "avx2";
  std::atomic<int> sink{0};
  const auto int8_on = [&](const char* unit, double ops_per_step, std::int64_t steps, auto chains) {
    const double s = detail::on_threads(threads, [&](int) { sink += chains(steps); });
    const double gops = ops_per_step * double(steps) * threads / s / 1e9;
    if (gops > peaks.int8_gops) {
      peaks.int8_gops = gops;
      peaks.int8_unit = unit;
    }
  };
  for (int r = 0; r < kPeakTries; ++r) {
    const double s = detail::on_threads(
        threads, [&](int) { sink += int(wide ? detail::fma_chains_512(kSteps) : detail::fma_chains(kSteps)); });
    peaks.fp32_gflops = std::max(peaks.fp32_gflops, 12.0 * (wide ? 16 : 8) * 2 * double(kSteps) * threads / s / 1e9);
    int8_on("avx2", 12.0 * 64, kSteps, detail::int8_chains);
    if (avx_vnni) int8_on("avx-vnni", 12.0 * 64, kSteps, detail::avx_vnni_chains);
    if (vnni) int8_on("avx512-vnni", 12.0 * 128, kSteps, detail::vnni_chains);
    // A tile product takes about sixteen cycles, far more than a vector instruction.
    if (amx) int8_on("amx", 4.0 * 16 * 16 * 64 * 2, kSteps / 16, detail::amx_chains);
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
