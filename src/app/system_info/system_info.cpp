/*
 * Gathers facts about a Linux machine and turns them into a JSON report. collect reads the
 * system's text files and passes their contents to parsers that work on text alone, while
 * list_volumes asks for the size of each mount and storage_for picks the one that holds the
 * storage path. An optional figure that cannot be found stays empty and becomes null in the JSON.
 * collect fails only when neither /proc/cpuinfo nor /proc/meminfo can be read.
 */
#include "app/system_info/system_info.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include <sys/statvfs.h>
#include <sys/utsname.h>

namespace talvorin::app::system_info {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// "key : value" lines as /proc writes them.
std::optional<std::pair<std::string_view, std::string_view>> split_field(std::string_view line) {
  // The first colon divides the line, so further colons stay in the value. Both parts are views
  // into the line and last only as long as its text.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // Copying the stream to its end does not depend on the file size, which /proc reports as zero.
  text << in.rdbuf();
  return text.str();
}

template <class F>
void for_each_line(std::string_view text, F&& visit) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    visit(text.substr(0, end));
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end. A final newline does not produce an extra empty line.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::optional<std::uint64_t> parse_kib(std::string_view value) {
  std::uint64_t kib = 0;
  std::size_t i = 0;
  // Reading stops at the first character that is not a digit, so "16384 kB" gives 16384 * 1024 =
  // 16777216 bytes. A value with no leading digit gives nothing.
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) kib = kib * 10 + (value[i] - '0');
  if (i == 0) return std::nullopt;
  return kib * 1024;
}

// Mount points in /proc/self/mounts escape blanks as octal sequences.
std::string unescape_mount(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto digits = field.substr(i + 1, 3);
      if (digits.size() == 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // The escape \040 becomes 0 * 64 + 4 * 8 + 0 = 32, a space. Skipping three here and one in
        // the loop header passes the whole sequence; a backslash without three octal digits after
        // it is kept as it is.
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::optional<std::vector<Volume>> list_volumes() {
  auto mounts = read_file("/proc/self/mounts");
  if (!mounts) return std::nullopt;
  std::vector<Volume> volumes;
  for_each_line(*mounts, [&](std::string_view line) {
    std::istringstream fields{std::string(line)};
    std::string device, mount_point;
    // Splitting on blanks works only while the mount point is still escaped, so unescaping comes
    // afterwards.
    if (!(fields >> device >> mount_point)) return;
    const std::string path = unescape_mount(mount_point);
    struct statvfs st {};
    // A mount that cannot be queried is left out and does not spoil the rest of the list.
    if (::statvfs(path.c_str(), &st) != 0) return;
    // statvfs counts blocks in units of f_frsize, and f_bavail is the space open to unprivileged
    // users. Widening before the multiplication keeps large volumes from overflowing a narrower
    // type.
    volumes.push_back({path, static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize,
                       static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize});
  });
  return volumes;
}

// Compares whole components, so /data leads /data/app but not /database. The comparison is purely
// textual and resolves no symbolic links.
bool is_leading_part(const std::filesystem::path& prefix, const std::filesystem::path& path) {
  auto p = path.begin();
  for (const auto& component : prefix) {
    if (component.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != component) return false;
    ++p;
  }
  return true;
}

std::size_t component_count(const std::filesystem::path& path) {
  // Empty components are skipped so that /mnt/ and /mnt both count as two, the root and the name.
  return static_cast<std::size_t>(std::count_if(path.begin(), path.end(), [](const auto& c) { return !c.empty(); }));
}

template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  return nlohmann::ordered_json(*value);
}

nlohmann::ordered_json capacity_json(const std::optional<Capacity>& c) {
  if (!c) return nullptr;
  return {{"totalBytes", c->total_bytes}, {"availableBytes", c->available_bytes}};
}

}  // namespace

nlohmann::ordered_json SystemInfo::to_json() const {
  // The ordered variant keeps the keys in the order they are assigned here.
  nlohmann::ordered_json out;
  out["operatingSystem"] = optional_json(operating_system);
  out["architecture"] = architecture;
  out["processor"] = optional_json(processor);
  out["physicalCores"] = optional_json(physical_cores);
  out["logicalCores"] = optional_json(logical_cores);
  out["memory"] = capacity_json(memory);
  out["storage"] = capacity_json(storage);
  out["appVersion"] = app_version;
  out["buildMode"] = build_mode;
  return out;
}

std::filesystem::path app_storage_path(const std::filesystem::path& path) { return path; }

CpuFigures parse_cpuinfo(std::string_view text) {
  CpuFigures figures;
  // Core ids repeat from one package to the next, so the pair identifies a core. Two packages with
  // cores 0 to 3 give 8 entries, and hardware threads on the same core fall into one.
  std::set<std::pair<std::string, std::string>> cores;  // (physical id, core id)
  std::string physical_id;
  bool brand_seen = false;
  for_each_line(text, [&](std::string_view line) {
    auto field = split_field(line);
    if (!field) return;
    const auto [key, value] = *field;
    if (key == "processor") {
      ++figures.logical;
      // A "processor" line opens a new block, and the package id of the previous block must not
      // carry over into it.
      physical_id.clear();
    } else if (key == "model name" && !brand_seen) {
      // Only the first model name is considered, even when its value is empty.
      brand_seen = true;
      if (!value.empty()) figures.brand = std::string(value);
    } else if (key == "physical id") {
      physical_id = value;
    } else if (key == "core id") {
      // Uses the package id read so far, so "physical id" has to come before "core id" within a
      // block.
      cores.emplace(physical_id, std::string(value));
    }
  });
  figures.physical = static_cast<std::uint32_t>(cores.size());
  return figures;
}

std::optional<Capacity> parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total, available;
  for_each_line(text, [&](std::string_view line) {
    auto field = split_field(line);
    if (!field) return;
    if (field->first == "MemTotal") total = parse_kib(field->second);
    if (field->first == "MemAvailable") available = parse_kib(field->second);
  });
  // One figure without the other is no use as a capacity, so both must be present.
  if (!total || !available) return std::nullopt;
  return sane_capacity(*total, *available);
}

std::optional<std::string> parse_os_release(std::string_view text) {
  std::optional<std::string> pretty;
  for_each_line(text, [&](std::string_view line) {
    if (!line.starts_with("PRETTY_NAME=")) return;
    // 12 is the length of "PRETTY_NAME=".
    auto value = trim(line.substr(12));
    // Strips one matching pair of quotes; the size check keeps a lone quote from being taken as
    // both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (!value.empty()) pretty = std::string(value);
  });
  return pretty;
}

std::optional<Capacity> sane_capacity(std::uint64_t total, std::uint64_t available) {
  // Pseudo file systems such as /proc report a total of zero. An available amount of zero is valid
  // and means full.
  if (total == 0 || available > total) return std::nullopt;
  return Capacity{total, available};
}

std::optional<Capacity> storage_for(const std::vector<Volume>& volumes, const std::filesystem::path& path) {
  const Volume* best = nullptr;
  for (const Volume& v : volumes) {
    if (!is_leading_part(v.mount_point, path)) continue;
    // The deepest matching mount wins: for /home/a/data, /home with two components beats / with
    // one. On a tie the earlier entry stays.
    if (best == nullptr || component_count(v.mount_point) > component_count(best->mount_point)) best = &v;
  }
  if (best == nullptr) return std::nullopt;
  return sane_capacity(best->total_bytes, best->available_bytes);
}

Result<SystemInfo> collect(const std::filesystem::path& storage_path, std::string app_version) {
  const auto cpuinfo = read_file("/proc/cpuinfo");
  const auto meminfo = read_file("/proc/meminfo");
  if (!cpuinfo && !meminfo) return std::unexpected(WorkspaceError::internal(std::string(kCouldNotRead)));

  SystemInfo info;
  auto os_release = read_file("/etc/os-release");
  // The second path is tried only when the first cannot be read, not when it lacks a usable name.
  if (!os_release) os_release = read_file("/usr/lib/os-release");
  if (os_release) info.operating_system = parse_os_release(*os_release);

  struct utsname names {};
  info.architecture = ::uname(&names) == 0 ? names.machine : "unknown";

  if (cpuinfo) {
    const CpuFigures cpu = parse_cpuinfo(*cpuinfo);
    info.processor = cpu.brand;
    // A count of zero means the text had no such lines, so it is reported as unknown.
    if (cpu.physical > 0) info.physical_cores = cpu.physical;
    if (cpu.logical > 0) info.logical_cores = cpu.logical;
  }
  if (meminfo) info.memory = parse_meminfo(*meminfo);

  if (auto volumes = list_volumes()) info.storage = storage_for(*volumes, storage_path);

  info.app_version = std::move(app_version);
#ifdef NDEBUG
  info.build_mode = "Release";
#else
  info.build_mode = "Debug";
#endif
  return info;
}

}  // namespace talvorin::app::system_info
