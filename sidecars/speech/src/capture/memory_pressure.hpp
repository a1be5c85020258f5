// Memory-pressure events for the engine worker. On Linux the kernel's pressure stall figures and
// the available-memory count stand in for the system's pressure notifications: a watch thread
// samples them and reports each change of level; the watch's owner stops and joins it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

namespace speech::capture {

enum class MemoryPressureLevel : std::uint8_t { Normal, Warning, Critical };

struct MemorySample {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::optional<double> full_stall_avg10;  // percent of the last 10 s every task stalled on memory
};

// Parses /proc/meminfo text into total and available bytes.
std::optional<MemorySample> parse_meminfo(std::string_view text);
// Parses the "full avg10=" figure of /proc/pressure/memory.
std::optional<double> parse_full_stall(std::string_view text);
MemoryPressureLevel classify_memory(const MemorySample&);

class MemoryPressureWatch {
 public:
  virtual ~MemoryPressureWatch() = default;
  // Starts delivering level changes to `deliver` (from another thread); idempotent.
  virtual void start(std::function<void(MemoryPressureLevel)> deliver) = 0;
};

class LinuxMemoryPressureWatch final : public MemoryPressureWatch {
 public:
  explicit LinuxMemoryPressureWatch(std::filesystem::path proc = "/proc") : proc_(std::move(proc)) {}
  void start(std::function<void(MemoryPressureLevel)> deliver) override;

 private:
  std::filesystem::path proc_;
  bool started_ = false;
  std::jthread sampler_;
};

}  // namespace speech::capture
