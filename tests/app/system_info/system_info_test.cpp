/*
 * Checks the parsers that turn the text of cpuinfo, meminfo and os-release into system figures,
 * the choice of the volume that holds a path, and the collection of it all on the machine running
 * the test. The parsers take plain text and lists, so odd input can be tried without touching the
 * system. Missing or senseless figures come back as nullopt, or as 0 for core counts.
 */
#include "app/system_info/system_info.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace talvorin::app::system_info {
namespace {

// Four logical processors share two cores: the pairs of physical id and core id are (0,0), (0,1),
// (0,0), (0,1), of which two are distinct. The first model name is padded with blanks that must
// not reach the brand.
constexpr std::string_view kCpuinfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t:   Example CPU @ 3.00GHz  \nphysical id\t: 0\ncore "
    "id\t\t: 0\n\n"
    "processor\t: 1\nmodel name\t: Example CPU @ 3.00GHz\nphysical id\t: 0\ncore id\t\t: 1\n\n"
    "processor\t: 2\nmodel name\t: Example CPU @ 3.00GHz\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 3\nmodel name\t: Example CPU @ 3.00GHz\nphysical id\t: 0\ncore id\t\t: 1\n";

TEST(SystemInfoParsing, ProcessorFigures) {
  CpuFigures cpu = parse_cpuinfo(kCpuinfo);
  EXPECT_EQ(cpu.brand, "Example CPU @ 3.00GHz");
  EXPECT_EQ(cpu.logical, 4u);
  EXPECT_EQ(cpu.physical, 2u);

  CpuFigures blank = parse_cpuinfo("processor : 0\nmodel name :   \n");
  EXPECT_EQ(blank.brand, std::nullopt);
  EXPECT_EQ(blank.physical, 0u) << "no topology: unknown";
  EXPECT_EQ(parse_cpuinfo("").logical, 0u);
}

TEST(SystemInfoParsing, MemoryNeedsSaneFigures) {
  struct Case {
    const char* text;
    std::optional<Capacity> want;
  };
  // A kB counts as 1024 bytes, so 16 kB becomes 16384. A total of zero, more available than the
  // total, or no MemAvailable line voids the whole result.
  const Case cases[] = {
      {"MemTotal:  16 kB\nMemFree: 1 kB\nMemAvailable:  8 kB\n", Capacity{16 * 1024, 8 * 1024}},
      {"MemTotal:  0 kB\nMemAvailable:  0 kB\n", std::nullopt},
      {"MemTotal:  8 kB\nMemAvailable:  9 kB\n", std::nullopt},
      {"MemTotal:  8 kB\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_meminfo(c.text), c.want);
  }
}

TEST(SystemInfoParsing, OperatingSystemName) {
  EXPECT_EQ(parse_os_release("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  // The value may be bare or quoted, and NAME does not stand in for a missing PRETTY_NAME.
  EXPECT_EQ(parse_os_release("PRETTY_NAME=Plain\n"), "Plain");
  EXPECT_EQ(parse_os_release("NAME=x\n"), std::nullopt);
}

TEST(SystemInfoParsing, StorageComesFromTheDeepestWholeComponentMount) {
  const std::vector<Volume> volumes{
      {"/", 1000, 100},      {"/home", 500, 50},
      {"/home/al", 400, 40},  // a leading part by characters only for /home/alice
      {"/mnt/broken", 0, 0}, {"/mnt/odd", 10, 20},
  };
  struct Case {
    const char* path;
    std::optional<Capacity> want;
  };
  // The volume is chosen before its figures are judged. /mnt/broken has a total of 0 and /mnt/odd
  // has 20 available out of 10, so both give nullopt instead of falling back to "/".
  const Case cases[] = {
      {"/home/alice/.local/share/app", Capacity{500, 50}},
      {"/home/al/data", Capacity{400, 40}},
      {"/var/lib", Capacity{1000, 100}},
      {"/mnt/broken/x", std::nullopt},
      {"/mnt/odd/x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(storage_for(volumes, c.path), c.want);
  }
  EXPECT_EQ(storage_for({{"/home", 5, 1}}, "/var"), std::nullopt) << "no volume matches";
}

TEST(SystemInfo, CollectsFromThisMachine) {
  // The values depend on the machine, so mostly their presence is checked.
  auto info = collect(std::filesystem::temp_directory_path(), "0.1.4");
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_FALSE(info->architecture.empty());
  EXPECT_TRUE(info->logical_cores.has_value());
  EXPECT_TRUE(info->memory.has_value());
  EXPECT_TRUE(info->storage.has_value());
  auto json = info->to_json();
  std::vector<std::string> keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  // Key order is compared too, so to_json has to return a type that keeps insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"operatingSystem", "architecture", "processor", "physicalCores",
                                            "logicalCores", "memory", "storage", "appVersion", "buildMode"}));
  EXPECT_EQ(json["appVersion"], "0.1.4");
  EXPECT_TRUE(json["storage"].contains("totalBytes"));
}

}  // namespace
}  // namespace talvorin::app::system_info
