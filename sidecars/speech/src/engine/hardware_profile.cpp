/*
 * Measures the machine once and derives core counts, memory limits and step sizes from the result.
 * LinuxHardwareProbe reads sysconf and the CPU files under its root, measure_hardware fills a
 * profile from it with fallbacks for what could not be read, and HardwareProfileSource keeps that
 * profile. The derived values are worked out from the stored fields on each call, and wire turns
 * fields and derived values together into the record that encode writes out.
 */
#include "engine/hardware_profile.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>

#include "frames/allowed_processors.hpp"
#include "frames/reply_records.hpp"
#include "protocol/control.hpp"

namespace speech::engine {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// Takes the leading number of the first line. A missing file, a line without a number and a number
// too large for long all give nullopt, the last two by way of the exceptions stol throws.
std::optional<long> read_number(const fs::path& path) {
  auto line = read_line(path);
  if (!line) return std::nullopt;
  try {
    return std::stol(*line);
  } catch (...) {
    return std::nullopt;
  }
}

// "0-3,8,10-11" -> {0,1,2,3,8,10,11}
std::set<long> parse_cpu_list(const std::string& text) {
  std::set<long> cpus;
  std::stringstream ranges(text);
  std::string range;
  while (std::getline(ranges, range, ',')) {
    try {
      auto dash = range.find('-');
      long first = std::stol(range.substr(0, dash));
      long last = dash == std::string::npos ? first : std::stol(range.substr(dash + 1));
      // One range adds at most 65536 processors, so a huge upper bound cannot fill memory; a
      // reversed range such as 5-3 adds none.
      for (long cpu = first; cpu <= last && cpu - first < 65536; ++cpu) cpus.insert(cpu);
    } catch (...) {
      // One unreadable piece voids the whole list, so a caller sees an empty set and not a partial
      // one.
      return {};
    }
  }
  return cpus;
}

}  // namespace

// The limits are compared with the measured bytes, so a machine reporting 15.6 GiB falls in the
// lowest tier.
frames::RamTier HardwareExecutionProfile::ram_tier() const {
  if (physical_memory_bytes < 16 * kGiB) return frames::RamTier::Constrained8GB;
  if (physical_memory_bytes < 24 * kGiB) return frames::RamTier::Balanced16GB;
  return frames::RamTier::Spacious24GBPlus;
}

std::int64_t HardwareExecutionProfile::wired_memory_bytes() const {
  if (physical_memory_bytes < 16 * kGiB) return 0;
  // From 16 GiB up, half the memory is at least 8 GiB, so the cap comes to 8 GiB; a known GPU
  // working set can only lower it.
  const std::uint64_t cap = std::min(physical_memory_bytes / 2, 8 * kGiB);
  if (gpu_working_set_bytes > 0) return static_cast<std::int64_t>(std::min(gpu_working_set_bytes, cap));
  return static_cast<std::int64_t>(cap);
}

std::int64_t HardwareExecutionProfile::chat_lookup_active_ceiling() const {
  if (physical_memory_bytes < 16 * kGiB) return 0;
  // Three eighths of memory, at most 6 GiB: 16 GiB gives 3 * 2 = 6. Dividing first keeps the
  // product from overflowing.
  return static_cast<std::int64_t>(std::min(3 * (physical_memory_bytes / 8), 6 * kGiB));
}

std::int64_t HardwareExecutionProfile::summary_prefill_step_size() const {
  if (physical_memory_bytes < 16 * kGiB) return 512;
  if (physical_memory_bytes < 24 * kGiB) return 1024;
  return 2048;
}

// The smallest of four limits, each at least 1. With 16 GiB, 8 cores, 600000 samples and 4
// requested: memory allows 6, the samples fill 3 chunks, so the answer is 3.
std::int64_t HardwareExecutionProfile::asr_parallel_chunks(std::int64_t samples, std::int64_t requested_maximum) const {
  const std::int64_t requested = std::max<std::int64_t>(requested_maximum, 1);
  constexpr std::uint64_t kStateBytes = 410ULL * 1000 * 1000;
  const auto memory_cap = std::max<std::int64_t>(static_cast<std::int64_t>(physical_memory_bytes / 6 / kStateBytes), 1);
  const std::int64_t cores = std::max<std::int64_t>(performance_cores, 1);
  // Rounds up: 240000 samples make one chunk, 240001 make two.
  const std::int64_t chunks = samples <= 0 ? 1 : std::max<std::int64_t>((samples + 239999) / 240000, 1);
  return std::min({requested, memory_cap, cores, chunks});
}

talvorin::protocol::HardwareExecutionProfile HardwareExecutionProfile::wire() const {
  talvorin::protocol::HardwareExecutionProfile out;
  out.physical_memory_bytes = physical_memory_bytes;
  // Negative values are raised to 0 before the cast, which would otherwise turn them into huge
  // unsigned numbers.
  out.performance_cores = static_cast<std::uint64_t>(std::max<std::int64_t>(performance_cores, 0));
  out.gpu_family = static_cast<std::uint8_t>(std::clamp<std::int64_t>(gpu_family, 0, 255));
  out.metal_working_set_bytes = gpu_working_set_bytes;
  out.ram_tier = std::string{frames::as_str(ram_tier())};
  out.summary_prefill_step_size = static_cast<std::uint64_t>(summary_prefill_step_size());
  out.retain_static_summary_prefix = retain_static_summary_prefix();
  out.retain_speech_for_lightweight_work = retain_speech_for_lightweight_work();
  out.retain_language_alongside_speech = retain_language_alongside_speech();
  out.idle_seconds = idle_seconds();
  out.wired_memory_bytes = static_cast<std::uint64_t>(wired_memory_bytes());
  out.chat_lookup_active_ceiling = static_cast<std::uint64_t>(chat_lookup_active_ceiling());
  return out;
}

nlohmann::ordered_json HardwareExecutionProfile::encode() const { return frames::body_of(wire()); }

std::uint64_t LinuxHardwareProbe::physical_memory_bytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGE_SIZE);
  // sysconf gives -1 when it cannot tell. The 0 returned then puts the profile in the lowest
  // memory tier.
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::int64_t LinuxHardwareProbe::active_processors() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

// Narrows the online processors to the fast ones, then counts the distinct physical cores behind
// them. nullopt sends measure_hardware to its fallback.
std::optional<std::int64_t> LinuxHardwareProbe::performance_cores() {
  std::set<long> cpus;
  if (auto online = read_line(root_ / "online")) cpus = parse_cpu_list(*online);
  if (cpus.empty()) return std::nullopt;
  // A hybrid CPU lists its big cores separately; elsewhere the largest capacity marks them.
  if (auto big = read_line(hybrid_core_list_)) {
    std::set<long> restricted;
    for (long cpu : parse_cpu_list(*big))
      if (cpus.contains(cpu)) restricted.insert(cpu);
    // If none of the listed big cores is online, or the list does not parse, all online processors
    // stay in.
    if (!restricted.empty()) cpus = std::move(restricted);
  } else {
    long best = -1;
    std::set<long> fastest;
    for (long cpu : cpus) {
      auto capacity = read_number(root_ / ("cpu" + std::to_string(cpu)) / "cpu_capacity");
      // Capacities are compared only when every processor has one; a single gap drops the
      // comparison and keeps them all.
      if (!capacity) {
        fastest.clear();
        break;
      }
      // A higher capacity throws out those gathered so far: 446, 1024, 1024 leaves the last two.
      if (*capacity > best) best = *capacity, fastest.clear();
      if (*capacity == best) fastest.insert(cpu);
    }
    if (!fastest.empty()) cpus = std::move(fastest);
  }
  // Hardware threads of one core share a pair and count once. The package is part of the key
  // because core ids can repeat between packages.
  std::set<std::pair<long, long>> cores;
  for (long cpu : cpus) {
    const fs::path topology = root_ / ("cpu" + std::to_string(cpu)) / "topology";
    auto package = read_number(topology / "physical_package_id");
    auto core = read_number(topology / "core_id");
    if (!package || !core) return std::nullopt;
    cores.insert({*package, *core});
  }
  if (cores.empty()) return std::nullopt;
  return static_cast<std::int64_t>(cores.size());
}

std::int64_t HardwareExecutionProfile::usable_cores() const {
  // 8 performance cores with 2 allowed processors give 2.
  return std::max<std::int64_t>(std::min(performance_cores, allowed_processors), 1);
}

std::int64_t LinuxHardwareProbe::allowed_processors() { return frames::allowed_processors(); }

HardwareExecutionProfile measure_hardware(HardwareProbe& probe) {
  HardwareExecutionProfile profile;
  auto cores = probe.performance_cores();
  if (cores && *cores >= 1) {
    profile.performance_cores = *cores;
  } else {
    const std::int64_t active = probe.active_processors();
    // Without a core count, half the online processors stand in, never below one: 8 give 4.
    profile.performance_cores = active > 1 ? active / 2 : 1;
  }
  profile.physical_memory_bytes = probe.physical_memory_bytes();
  profile.allowed_processors = std::max<std::int64_t>(probe.allowed_processors(), 1);
  // No GPU family or working set to report on this platform.
  profile.gpu_family = 0;
  profile.gpu_working_set_bytes = 0;
  return profile;
}

const HardwareExecutionProfile& HardwareProfileSource::current() {
  // Threads that arrive during the first measurement wait for it, so the reference returned points
  // to a finished profile.
  std::call_once(once_, [this] { profile_ = measure_hardware(probe_); });
  return profile_;
}

}  // namespace speech::engine
