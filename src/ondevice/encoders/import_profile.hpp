// What audio imports may take of this machine: `AudioImportProfile` measures it once per process
// (encoder processes at once, whether memory is short, the bytes of 16 kHz PCM imports may keep
// for their transcriptions), and `ImportPcmBudget` holds imports to that byte limit together:
// each kept copy holds a `PcmReservation`, returned when the reservation is dropped.
// Thread-safe: the profile is immutable once measured; the budget's counter is an atomic changed
// only by compare-and-swap (reserve) and subtraction (release), so reservations may be made and
// dropped on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace talvorin::ondevice::encoders {

struct AudioImportProfile {
  std::uint64_t total_memory_bytes = 0;  // 0 when it could not be read
  std::uint64_t performance_cores = 1;
  std::size_t encoder_limit = 1;
  std::uint64_t retained_pcm_budget_bytes = 0;
  bool memory_constrained = true;  // less than 16 GiB, or unknown

  // The profile of a machine with this much installed memory and this many cores.
  static AudioImportProfile for_machine(std::uint64_t total_memory_bytes, std::uint64_t cores);
  // This machine's, measured on first use.
  static const AudioImportProfile& current();
};

// Bytes of the budget held by one kept copy; given back when dropped.
class PcmReservation {
 public:
  PcmReservation(PcmReservation&& other) noexcept
      : used_(std::move(other.used_)), bytes_(std::exchange(other.bytes_, 0)) {}
  PcmReservation& operator=(PcmReservation&& other) noexcept;
  PcmReservation(const PcmReservation&) = delete;
  PcmReservation& operator=(const PcmReservation&) = delete;
  ~PcmReservation() { release(); }

  std::uint64_t bytes() const { return bytes_; }

 private:
  friend class ImportPcmBudget;
  PcmReservation(std::shared_ptr<std::atomic<std::uint64_t>> used, std::uint64_t bytes)
      : used_(std::move(used)), bytes_(bytes) {}
  void release();

  std::shared_ptr<std::atomic<std::uint64_t>> used_;
  std::uint64_t bytes_ = 0;
};

class ImportPcmBudget {
 public:
  explicit ImportPcmBudget(std::uint64_t limit_bytes);

  // Two bytes a sample, whole or not at all: none when the budget cannot hold it.
  std::optional<PcmReservation> reserve(std::uint64_t samples);

  std::uint64_t limit() const { return limit_; }
  std::uint64_t used() const { return used_->load(); }
  // The most ever held at once.
  std::uint64_t peak() const { return peak_.load(); }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> used_;
  std::atomic<std::uint64_t> peak_{0};
  std::uint64_t limit_;
};

}  // namespace talvorin::ondevice::encoders
