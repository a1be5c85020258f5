/*
 * Checks how a machine's memory, cores and GPU figures become the limits the engines run with.
 * Most tests build a HardwareExecutionProfile by hand and compare the values it derives, so they
 * give the same result on any machine. The others go through measure_hardware or a probe:
 * FixedProbe returns set figures, and TopologyTree writes a small directory tree for
 * LinuxHardwareProbe to read. The last test uses the real process and changes its affinity mask
 * for a moment, so it must put the mask back before anything else runs. Fields a test leaves out
 * keep their defaults.
 */
#include "engine/hardware_profile.hpp"

#include <sched.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/entry.hpp"

namespace speech::engine {
namespace {

constexpr std::uint64_t G = kGiB;

// The tier changes exactly at its limit: 16 GiB less one byte still gets the smallest tier, and 16
// GiB gets the next. The upper two tiers differ only in the prefill step, 1024 against 2048, and
// in keeping the language model alongside speech.
TEST(HardwareProfile, DerivesThePolicyFromPhysicalMemory) {
  struct Case {
    std::uint64_t memory;
    frames::RamTier tier;
    std::uint64_t idle;
    std::int64_t wired, ceiling, prefill;
    bool speech, language, prefix;
  };
  const Case cases[] = {
      {8 * G, frames::RamTier::Constrained8GB, 60, 0, 0, 512, false, false, false},
      {16 * G - 1, frames::RamTier::Constrained8GB, 60, 0, 0, 512, false, false, false},
      {16 * G, frames::RamTier::Balanced16GB, 300, 8 * G, 6 * G, 1024, true, false, true},
      {24 * G, frames::RamTier::Spacious24GBPlus, 300, 8 * G, 6 * G, 2048, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memory);
    // The GPU working set stays at its default here, so nothing caps the wired memory and the
    // table shows the plain value of each tier.
    HardwareExecutionProfile p{.physical_memory_bytes = c.memory};
    EXPECT_EQ(p.ram_tier(), c.tier);
    EXPECT_EQ(p.idle_seconds(), c.idle);
    EXPECT_EQ(p.wired_memory_bytes(), c.wired);
    EXPECT_EQ(p.chat_lookup_active_ceiling(), c.ceiling);
    EXPECT_EQ(p.summary_prefill_step_size(), c.prefill);
    EXPECT_EQ(p.retain_speech_for_lightweight_work(), c.speech);
    EXPECT_EQ(p.retain_language_alongside_speech(), c.language);
    EXPECT_EQ(p.retain_static_summary_prefix(), c.prefix);
  }
}

// The smaller of the tier's 8 GiB and the working set wins: 5 gives 5, and 20 gives 8. A working
// set of 0 means that none is known, so it does not cap and the result is 8, not 0.
TEST(HardwareProfile, WiredMemoryIsCappedByTheWorkingSet) {
  // Only the first element names the pair type. The bare braces after it are converted to that
  // same type.
  for (auto [working_set, wired] : {std::pair{5 * G, 5 * G}, {20 * G, 8 * G}, {0 * G, 8 * G}}) {
    HardwareExecutionProfile p{.physical_memory_bytes = 16 * G, .gpu_working_set_bytes = working_set};
    EXPECT_EQ(p.wired_memory_bytes(), static_cast<std::int64_t>(wired));
  }
}

// The result is the smallest of four limits, but at least 1: windows in the audio, cores, memory
// and the number asked for. A window holds 240,000 samples and a started one counts, so 240,001
// samples need 2. With 1,440,000 samples there are 6 windows, but 4 cores allow only 4. On 8 GiB a
// sixth of memory is about 1,432 MB, and 1,432 / 410 leaves room for 3. Zero cores, zero samples
// or zero requested still give 1.
TEST(HardwareProfile, ParallelChunksTakeTheSmallestLimit) {
  struct Case {
    std::uint64_t memory;
    std::int64_t cores, samples, requested, want;
  };
  const Case cases[] = {
      {16 * G, 4, 240000, 8, 1},
      {16 * G, 4, 240001, 8, 2},
      {16 * G, 4, 1440000, 8, 4},
      {8 * G, 16, 9600000, 8, 3},
      {32 * G, 16, 9600000, 8, 8},
      {32 * G, 16, 9600000, 0, 1},
      {32 * G, 0, 9600000, 8, 1},
      {32 * G, 16, 0, 8, 1},
      // A sixth of memory at 410 MB a state: a 16 GB machine decodes 6 windows at once, one that
      // reports a little under 24 GiB all 8, and one too small for even one state still decodes.
      {16 * G, 16, 9600000, 8, 6},
      {23 * G, 8, 9600000, 8, 8},
      {2 * G, 16, 9600000, 8, 1},
  };
  for (const Case& c : cases) {
    HardwareExecutionProfile p{.physical_memory_bytes = c.memory, .performance_cores = c.cores};
    EXPECT_EQ(p.asr_parallel_chunks(c.samples, c.requested), c.want) << c.samples << " " << c.requested;
  }
}

// Stands in for a machine with chosen figures. It overrides nothing about a GPU, and the test
// below expects the measured GPU values to be 0. The allowed processors equal the active ones, so
// the affinity limit never interferes.
class FixedProbe final : public HardwareProbe {
 public:
  FixedProbe(std::optional<std::int64_t> cores, std::int64_t active) : cores_(cores), active_(active) {}
  std::uint64_t physical_memory_bytes() override { return 8 * G; }
  std::optional<std::int64_t> performance_cores() override { return cores_; }
  std::int64_t active_processors() override { return active_; }
  std::int64_t allowed_processors() override { return active_; }

 private:
  std::optional<std::int64_t> cores_;
  std::int64_t active_;
};

// Without a core count, half the active processors are used: 10 gives 5. One processor would give
// 1 / 2 = 0, which is raised to 1. A reported count of 0 is treated like a missing one, so 6
// active give 3. A real count is taken as it is, 4 of 12.
TEST(HardwareProfile, FallsBackToHalfTheActiveProcessors) {
  struct Case {
    std::optional<std::int64_t> cores;
    std::int64_t active, want;
  };
  for (const Case& c : {Case{std::nullopt, 10, 5}, Case{std::nullopt, 1, 1}, Case{0, 6, 3}, Case{4, 12, 4}}) {
    FixedProbe probe(c.cores, c.active);
    auto profile = measure_hardware(probe);
    EXPECT_EQ(profile.performance_cores, c.want);
    EXPECT_EQ(profile.gpu_family, 0);
    EXPECT_EQ(profile.gpu_working_set_bytes, 0u);
  }
}

// A fake CPU topology tree: each cpu is (package, core, capacity or -1 for none).
class TopologyTree {
 public:
  // The process id keeps test processes that run at the same time apart, and the removal clears
  // what an earlier process with the same id may have left. Two trees alive at once in one process
  // would share the directory, so each must be destroyed before the next is made.
  TopologyTree() : root_(std::filesystem::temp_directory_path() / ("speech-topology-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~TopologyTree() { std::filesystem::remove_all(root_); }
  void write(const std::filesystem::path& relative, const std::string& text) {
    std::filesystem::create_directories((root_ / relative).parent_path());
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a probe reads it.
    std::ofstream(root_ / relative) << text << "\n";
  }
  void cpu(int n, int package, int core, int capacity = -1) {
    const std::string dir = "cpu/cpu" + std::to_string(n) + "/";
    write(dir + "topology/physical_package_id", std::to_string(package));
    write(dir + "topology/core_id", std::to_string(core));
    // A negative capacity writes no file at all, which is different from a file that says 0.
    if (capacity >= 0) write(dir + "cpu_capacity", std::to_string(capacity));
  }
  std::filesystem::path path(const char* relative) const { return root_ / relative; }

 private:
  std::filesystem::path root_;
};

TEST(HardwareProfile, CountsPhysicalBigCoresFromTheTopology) {
  {
    SCOPED_TRACE("two hyper-threads per core");
    TopologyTree tree;
    tree.write("cpu/online", "0-3");
    // n / 2 gives core ids 0, 0, 1, 1: four processors on two physical cores.
    for (int n = 0; n < 4; ++n) tree.cpu(n, 0, n / 2);
    LinuxHardwareProbe probe(tree.path("cpu"), tree.path("none"));
    EXPECT_EQ(probe.performance_cores(), 2);
  }
  {
    SCOPED_TRACE("capacities mark the big cores");
    TopologyTree tree;
    tree.write("cpu/online", "0-5");
    // Each processor is a core of its own here. Two have capacity 1024 and four have 512, and only
    // the cores with the highest capacity count.
    for (int n = 0; n < 6; ++n) tree.cpu(n, 0, n, n < 2 ? 1024 : 512);
    LinuxHardwareProbe probe(tree.path("cpu"), tree.path("none"));
    EXPECT_EQ(probe.performance_cores(), 2);
  }
  {
    SCOPED_TRACE("a hybrid CPU's core list");
    TopologyTree tree;
    tree.write("cpu/online", "0-7");
    // The core ids are 0, 0, 1, 1, 4, 5, 6, 7. The hybrid list names processors 0 to 3, which are
    // the two cores 0 and 1. Processors 4 to 7 are left out although they are physical cores too.
    for (int n = 0; n < 8; ++n) tree.cpu(n, 0, n < 4 ? n / 2 : n);
    tree.write("hybrid", "0-3");
    LinuxHardwareProbe probe(tree.path("cpu"), tree.path("hybrid"));
    EXPECT_EQ(probe.performance_cores(), 2);
  }
  {
    SCOPED_TRACE("no topology");
    TopologyTree tree;
    LinuxHardwareProbe probe(tree.path("cpu"), tree.path("none"));
    // The answer is an empty optional and not 0, which tells the caller to fall back to the active
    // processors.
    EXPECT_EQ(probe.performance_cores(), std::nullopt);
  }
}

TEST(HardwareProfile, EncodesTwelveKeysInOrder) {
  HardwareExecutionProfile p{.physical_memory_bytes = 16 * G, .performance_cores = 4};
  const auto encoded = p.encode();
  std::vector<std::string> keys;
  // The keys are collected as encode() holds them, so this checks the order of the encoded object
  // itself and not only that the keys exist.
  for (const auto& [key, value] : encoded.items()) {
    keys.push_back(key);
    EXPECT_FALSE(value.is_null()) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "physicalMemoryBytes", "performanceCores", "gpuFamily", "metalWorkingSetBytes", "ramTier",
                      "summaryPrefillStepSize", "retainStaticSummaryPrefix", "retainSpeechForLightweightWork",
                      "retainLanguageAlongsideSpeech", "idleSeconds", "wiredMemoryBytes", "chatLookupActiveCeiling"}));
  EXPECT_EQ(encoded["ramTier"], "balanced16GB");

  // The bytes the desktop reads.
  const HardwareExecutionProfile large{
      .physical_memory_bytes = 32 * G, .performance_cores = 8, .gpu_family = 2, .gpu_working_set_bytes = 5 * G};
  // The exact text is compared, order included. The 5 GiB working set caps the wired memory at
  // 5,368,709,120 bytes, while the chat ceiling keeps its 6 GiB, 6,442,450,944.
  EXPECT_EQ(
      large.encode().dump(),
      R"({"physicalMemoryBytes":34359738368,"performanceCores":8,"gpuFamily":2,"metalWorkingSetBytes":5368709120,)"
      R"("ramTier":"spacious24GBPlus","summaryPrefillStepSize":2048,"retainStaticSummaryPrefix":true,)"
      R"("retainSpeechForLightweightWork":true,"retainLanguageAlongsideSpeech":true,"idleSeconds":300,)"
      R"("wiredMemoryBytes":5368709120,"chatLookupActiveCeiling":6442450944})");
}

// The recogniser is sized by the cores the parallel-chunk rule counts, not by every processor the
// system lists (on a machine with two threads per core that would double every window's threads),
// and never beyond the processors it may run on.
TEST(HardwareProfile, RecognitionThreadsAreThePerformanceCoresItMayRunOn) {
  for (const std::int64_t allowed : {std::int64_t{1}, std::int64_t{2}, std::int64_t{6}}) {
    // Each count of allowed processors is tried with one core, with as many cores and with five
    // more. For 2 allowed, the cores 1, 2 and 7 must give 1, 2 and 2 threads.
    for (const std::int64_t cores : {std::int64_t{1}, allowed, allowed + 5}) {
      SCOPED_TRACE(std::to_string(cores) + " cores, " + std::to_string(allowed) + " allowed");
      const HardwareExecutionProfile profile{.performance_cores = cores, .allowed_processors = allowed};
      EXPECT_EQ(recognition_options(profile).threads, std::min(cores, allowed));
      // Every engine sizes its threads by the same count.
      EXPECT_EQ(profile.usable_cores(), std::min(cores, allowed));
    }
  }
  // Zero cores must still give one thread, as an engine cannot run on none.
  EXPECT_EQ(recognition_options(HardwareExecutionProfile{.performance_cores = 0}).threads, 1);
  EXPECT_EQ(HardwareExecutionProfile{.performance_cores = 0}.usable_cores(), 1);
}

// The measured profile reads the affinity mask the process has when it is measured.
TEST(HardwareProfile, AllowedProcessorsAreTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
  LinuxHardwareProbe probe;
  EXPECT_EQ(measure_hardware(probe).allowed_processors, CPU_COUNT(&original));

  // The processor is taken from the present mask rather than assumed to be number 0, because the
  // process may not be allowed to run there and the call below would then fail. The search ends
  // since a running process has at least one processor in its mask.
  int first = 0;
  while (!CPU_ISSET(first, &original)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // The same probe object measures again, so a mask remembered from the first measurement would
  // fail here.
  const HardwareExecutionProfile held = measure_hardware(probe);
  // The mask is restored before the checks, so even a failed expectation leaves the tests that
  // follow with all their processors.
  ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
  EXPECT_EQ(held.allowed_processors, 1);
  EXPECT_EQ(held.usable_cores(), 1);
}

}  // namespace
}  // namespace speech::engine
