#include "compute/free_cores.hpp"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace speech::compute {
namespace free_cores_detail {

std::vector<std::uint64_t> busy_ticks(std::string_view proc_stat, std::span<const int> cores) {
  std::vector<std::uint64_t> out(cores.size(), 0);
  std::size_t at = 0;
  while (at < proc_stat.size()) {
    std::size_t end = proc_stat.find('\n', at);
    if (end == std::string_view::npos) end = proc_stat.size();
    std::string_view line = proc_stat.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    int core = -1;
    const char* p = line.data() + 3;
    const char* line_end = line.data() + line.size();
    auto parsed = std::from_chars(p, line_end, core);
    if (parsed.ec != std::errc()) continue;
    const auto slot = std::ranges::find(cores, core);
    if (slot == cores.end()) continue;
    // user nice system idle iowait irq softirq steal (guest time is already inside user).
    std::uint64_t fields[8] = {};
    p = parsed.ptr;
    int read = 0;
    for (; read < 8; ++read) {
      while (p < line_end && *p == ' ') ++p;
      auto field = std::from_chars(p, line_end, fields[read]);
      if (field.ec != std::errc()) break;
      p = field.ptr;
    }
    if (read < 4) continue;
    std::uint64_t busy = 0;
    for (int i = 0; i < read; ++i)
      if (i != 3 && i != 4) busy += fields[i];
    out[std::size_t(std::distance(cores.begin(), slot))] = busy;
  }
  return out;
}

double others_busy_cores(std::span<const std::uint64_t> before, std::span<const std::uint64_t> after,
                         double ticks_per_second, double own_cpu_seconds, double wall_seconds) {
  if (wall_seconds <= 0 || ticks_per_second <= 0) return 0;
  double busy = 0;
  for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i)
    if (after[i] > before[i]) busy += double(after[i] - before[i]);
  return std::max(0.0, (busy / ticks_per_second - own_cpu_seconds) / wall_seconds);
}

int scaled_threads(int wanted, int cores, double others_busy) {
  wanted = std::max(wanted, 1);
  if (cores <= 0) return wanted;
  const int taken = std::clamp(int(std::ceil(others_busy - 0.4)), 0, cores);
  const int free = cores - taken;
  // Rounded up: a taken core costs its share of the wanted threads and never a whole thread more.
  // A caller that leaves cores idle keeps its count while the others' work fits in them (7 of 8
  // beside one busy core stays 7), and one on every core gives up a thread per core taken.
  return std::clamp((wanted * free + cores - 1) / cores, 1, wanted);
}

}  // namespace free_cores_detail

namespace {

using Clock = std::chrono::steady_clock;
namespace detail = free_cores_detail;

// Looks closer together than this reuse the last estimate: a tick is 10 ms, and /proc/stat costs
// tens of microseconds to read.
constexpr auto kShortestWindow = std::chrono::milliseconds(100);
// An estimate over a longer spell would average in load long gone: watch afresh instead.
constexpr auto kLongestWindow = std::chrono::seconds(3);
constexpr auto kFreshWindow = std::chrono::milliseconds(30);

struct Look {
  Clock::time_point at;
  std::vector<std::uint64_t> busy;
  double own_cpu_seconds = 0;
};

struct Watch {
  std::mutex mutex;
  std::optional<Look> last;
  double others_busy = 0;
};

Watch& watch() {
  static Watch w;
  return w;
}

double own_cpu_seconds() {
  timespec t{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return 0;
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

std::optional<Look> look(std::span<const int> cores) {
  std::ifstream in("/proc/stat");
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return Look{Clock::now(), detail::busy_ticks(text, cores), own_cpu_seconds()};
}

}  // namespace

std::vector<int> allowed_cores() {
  std::vector<int> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

int threads_for_free_cores(int wanted) {
  wanted = std::max(wanted, 1);
  const std::vector<int> cores = allowed_cores();
  if (cores.empty()) return wanted;
  static const double ticks_per_second = double(std::max(1L, ::sysconf(_SC_CLK_TCK)));
  auto& w = watch();
  std::lock_guard lock(w.mutex);
  // A call soon after the last look reuses its estimate without reading /proc/stat again: the
  // generator asks at every decode call.
  if (w.last && w.last->busy.size() == cores.size() && Clock::now() - w.last->at < kShortestWindow)
    return detail::scaled_threads(wanted, int(cores.size()), w.others_busy);
  auto now = look(cores);
  if (!now) return wanted;
  if (!w.last || w.last->busy.size() != cores.size() || now->at - w.last->at > kLongestWindow) {
    std::this_thread::sleep_for(kFreshWindow);
    w.last = std::move(now);
    now = look(cores);
    if (!now) return wanted;
  }
  const double wall = std::chrono::duration<double>(now->at - w.last->at).count();
  w.others_busy = detail::others_busy_cores(w.last->busy, now->busy, ticks_per_second,
                                            now->own_cpu_seconds - w.last->own_cpu_seconds, wall);
  w.last = std::move(now);
  return detail::scaled_threads(wanted, int(cores.size()), w.others_busy);
}

}  // namespace speech::compute
