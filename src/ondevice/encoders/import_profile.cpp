/*
 * Derives the import limits from installed memory and core count, and counts kept PCM against a
 * byte limit. current() measures once and leaves the choice to for_machine, which is plain
 * arithmetic. A reservation shares the budget's counter: reserve adds its bytes and release gives
 * them back.
 */
#include "ondevice/encoders/import_profile.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <utility>

namespace talvorin::ondevice::encoders {

namespace {

constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;
constexpr std::uint64_t kMiB = 1024ULL * 1024;

// Installed memory, not what is free.
std::uint64_t installed_memory_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib >> unit) {
    // The file counts in KiB. A figure too large for bytes gives 0, like a failed read, and
    // for_machine answers 0 with its tightest limits.
    if (key == "MemTotal:") return kib > std::numeric_limits<std::uint64_t>::max() / 1024 ? 0 : kib * 1024;
  }
  return 0;
}

}  // namespace

AudioImportProfile AudioImportProfile::for_machine(std::uint64_t memory, std::uint64_t cores) {
  AudioImportProfile p;
  p.total_memory_bytes = memory;
  p.performance_cores = std::max<std::uint64_t>(cores, 1);
  if (memory == 0) {
    p.encoder_limit = 1;
    p.retained_pcm_budget_bytes = 0;
    p.memory_constrained = true;
  } else if (memory < 16 * kGiB) {
    p.encoder_limit = p.performance_cores <= 2 ? 1 : 2;
    p.retained_pcm_budget_bytes = 128 * kMiB;
    p.memory_constrained = true;
  } else if (memory < 24 * kGiB) {
    p.encoder_limit = static_cast<std::size_t>(std::min<std::uint64_t>(4, p.performance_cores));
    p.retained_pcm_budget_bytes = 384 * kMiB;
    p.memory_constrained = false;
  } else {
    p.encoder_limit = static_cast<std::size_t>(std::min<std::uint64_t>(8, p.performance_cores));
    p.retained_pcm_budget_bytes = 768 * kMiB;
    p.memory_constrained = false;
  }
  return p;
}

const AudioImportProfile& AudioImportProfile::current() {
  // No performance-core count here: every core counts.
  static const AudioImportProfile profile =
      for_machine(installed_memory_bytes(), std::max(1U, std::thread::hardware_concurrency()));
  return profile;
}

PcmReservation& PcmReservation::operator=(PcmReservation&& other) noexcept {
  if (this != &other) {
    release();
    used_ = std::move(other.used_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void PcmReservation::release() {
  // A moved-from reservation has no counter, so its bytes go back only once. Sharing the counter
  // lets a reservation outlive its budget.
  if (used_ && bytes_ > 0) used_->fetch_sub(bytes_);
  used_.reset();
  bytes_ = 0;
}

ImportPcmBudget::ImportPcmBudget(std::uint64_t limit_bytes)
    : used_(std::make_shared<std::atomic<std::uint64_t>>(0)), limit_(limit_bytes) {}

std::optional<PcmReservation> ImportPcmBudget::reserve(std::uint64_t samples) {
  // Keeps the doubling below within 64 bits.
  if (samples > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  const std::uint64_t bytes = samples * 2;
  std::uint64_t now = used_->load();
  std::uint64_t after = 0;
  do {
    // The first test keeps limit_ - bytes from wrapping. A 128 MiB limit holds 67,108,864 samples
    // in total. A failed exchange reloads now, so the limit is tested again.
    if (bytes > limit_ || now > limit_ - bytes) return std::nullopt;
    after = now + bytes;
  } while (!used_->compare_exchange_weak(now, after));
  std::uint64_t peak = peak_.load();
  // A failed exchange reloads peak, so the loop ends once another thread has stored a value as
  // high.
  while (peak < after && !peak_.compare_exchange_weak(peak, after)) {
  }
  return PcmReservation(used_, bytes);
}

}  // namespace talvorin::ondevice::encoders
