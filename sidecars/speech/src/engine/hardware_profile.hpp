// The machine's memory, cores and GPU, measured once per process, and the memory policy derived
// from them. The derived values are pure functions of the four measured fields.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "frames/wire.hpp"

namespace speech::engine {

inline constexpr std::uint64_t kGiB = 1073741824ULL;

struct HardwareExecutionProfile {
  std::uint64_t physical_memory_bytes = 0;
  std::int64_t performance_cores = 1;
  std::int64_t gpu_family = 0;
  std::uint64_t gpu_working_set_bytes = 0;
  // Processors this process may run on (its affinity mask), read with the rest.
  std::int64_t allowed_processors = 1;

  frames::RamTier ram_tier() const;
  bool retain_speech_for_lightweight_work() const { return physical_memory_bytes >= 16 * kGiB; }
  bool retain_language_alongside_speech() const { return physical_memory_bytes >= 24 * kGiB; }
  std::uint64_t idle_seconds() const { return physical_memory_bytes < 16 * kGiB ? 60 : 300; }
  std::int64_t wired_memory_bytes() const;
  std::int64_t chat_lookup_active_ceiling() const;
  std::int64_t summary_prefill_step_size() const;
  bool retain_static_summary_prefix() const { return physical_memory_bytes >= 16 * kGiB; }

  // Windows the final recogniser decodes side by side. Each engine state holds its own compute
  // buffers in main memory (about 410 MB allocated for a 30 s window, beside the shared weights);
  // the states may take a sixth of the machine's memory.
  std::int64_t asr_parallel_chunks(std::int64_t samples, std::int64_t requested_maximum) const;

  // The performance cores this process may run on, at least one: engine threads wait for each other
  // by spinning, so a process held to fewer processors (taskset, a container) sizes them to those.
  std::int64_t usable_cores() const;

  // The `hardware` record of the hello reply, and its twelve keys in their fixed order.
  talvorin::protocol::HardwareExecutionProfile wire() const;
  nlohmann::ordered_json encode() const;
};

// What the machine reports; each reading may be missing.
class HardwareProbe {
 public:
  virtual ~HardwareProbe() = default;
  virtual std::uint64_t physical_memory_bytes() = 0;
  // Physical performance cores, when the system can tell them apart.
  virtual std::optional<std::int64_t> performance_cores() = 0;
  virtual std::int64_t active_processors() = 0;
  // Processors of this process's affinity mask.
  virtual std::int64_t allowed_processors() = 0;
};

// Linux: sysconf for memory and online processors; the CPU topology under `sysfs_cpu_root` for
// cores (only the big cores of a hybrid CPU). There is no GPU family to report here.
class LinuxHardwareProbe final : public HardwareProbe {
 public:
  explicit LinuxHardwareProbe(std::filesystem::path sysfs_cpu_root = "/sys/devices/system/cpu",
                              std::filesystem::path hybrid_core_list = "/sys/devices/cpu_core/cpus")
      : root_(std::move(sysfs_cpu_root)), hybrid_core_list_(std::move(hybrid_core_list)) {}
  std::uint64_t physical_memory_bytes() override;
  std::optional<std::int64_t> performance_cores() override;
  std::int64_t active_processors() override;
  std::int64_t allowed_processors() override;

 private:
  std::filesystem::path root_;
  std::filesystem::path hybrid_core_list_;
};

HardwareExecutionProfile measure_hardware(HardwareProbe&);

// Measured on first use, then the same value for the life of the process; safe from any thread.
class HardwareProfileSource {
 public:
  explicit HardwareProfileSource(HardwareProbe& probe) : probe_(probe) {}
  const HardwareExecutionProfile& current();

 private:
  HardwareProbe& probe_;
  std::once_flag once_;
  HardwareExecutionProfile profile_;
};

}  // namespace speech::engine
