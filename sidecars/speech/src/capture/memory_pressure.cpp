/*
 * Samples memory figures under a proc directory about every two seconds on a background thread,
 * rates each sample and delivers the level when it differs from the previous one. Without a usable
 * meminfo the round is skipped and the last level stands; without stall figures only the stall
 * test drops out.
 */
#include "capture/memory_pressure.hpp"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

namespace speech::capture {
namespace {

std::optional<std::string> slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Skips blanks after the key and converts KiB to bytes: "MemTotal: 2048 kB" gives 2097152.
std::optional<std::uint64_t> kib_field(std::string_view text, std::string_view key) {
  auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::istringstream line{std::string{text.substr(at + key.size())}};
  std::uint64_t kib = 0;
  if (!(line >> kib)) return std::nullopt;
  return kib * 1024;
}

}  // namespace

std::optional<MemorySample> parse_meminfo(std::string_view text) {
  auto total = kib_field(text, "MemTotal:");
  auto available = kib_field(text, "MemAvailable:");
  if (!total || !available || *total == 0) return std::nullopt;
  return MemorySample{*total, *available, std::nullopt};
}

std::optional<double> parse_full_stall(std::string_view text) {
  auto line = text.find("full ");
  if (line == std::string_view::npos) return std::nullopt;
  // Searching from the "full" line keeps an avg10 on an earlier line from being taken. The number
  // ends at the first character that cannot belong to it, so "avg10=12.50 avg60=" gives 12.5.
  auto at = text.find("avg10=", line);
  if (at == std::string_view::npos) return std::nullopt;
  try {
    return std::stod(std::string{text.substr(at + 6, 16)});
  } catch (...) {
    return std::nullopt;
  }
}

MemoryPressureLevel classify_memory(const MemorySample& sample) {
  // Critical below 5 % available, warning below 10 % or when tasks stall on memory a tenth of
  // the time.
  if (sample.available_bytes * 20 < sample.total_bytes) return MemoryPressureLevel::Critical;
  // With 1000 bytes in total, 49 available is critical (980 < 1000), 50 to 99 is a warning, and
  // 100 is left to the stall test below.
  if (sample.available_bytes * 10 < sample.total_bytes) return MemoryPressureLevel::Warning;
  if (sample.full_stall_avg10 && *sample.full_stall_avg10 >= 10.0) return MemoryPressureLevel::Warning;
  return MemoryPressureLevel::Normal;
}

void LinuxMemoryPressureWatch::start(std::function<void(MemoryPressureLevel)> deliver) {
  if (started_) return;
  started_ = true;
  sampler_ = std::jthread([proc = proc_, deliver = std::move(deliver)](std::stop_token stop) {
    auto last = MemoryPressureLevel::Normal;
    std::mutex mutex;
    std::condition_variable_any woken;
    for (;;) {
      {
        // Nothing notifies: only the stop cuts the pause short.
        std::unique_lock lock(mutex);
        woken.wait_for(lock, stop, std::chrono::seconds(2), [] { return false; });
      }
      if (stop.stop_requested()) return;
      auto meminfo = slurp(proc / "meminfo");
      if (!meminfo) continue;
      auto sample = parse_meminfo(*meminfo);
      if (!sample) continue;
      if (auto pressure = slurp(proc / "pressure" / "memory")) sample->full_stall_avg10 = parse_full_stall(*pressure);
      auto level = classify_memory(*sample);
      // The callback runs on the sampler thread. Since last begins as Normal, a first sample that
      // is normal delivers nothing.
      if (level != last) deliver(level);
      last = level;
    }
  });
}

}  // namespace speech::capture
