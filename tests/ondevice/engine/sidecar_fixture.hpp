// Helpers for driving SidecarClient: a private folder per test, a timer the test fires by
// hand, a scripted stand-in worker placed in that folder, and waits on observable state.
#pragma once

#include "support/temp_folder.hpp"
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "ondevice/engine/sidecar.hpp"

namespace talvorin::ondevice::engine::testing {

// Only bounds a hang: a busy machine (two cores, or a parallel test run) can take long to get there.
inline constexpr std::chrono::seconds kStatePatience{120};

using talvorin::test_support::TempFolder;

// Waits on a condition that another process or thread makes true; checked often, never
// assumed after a fixed time.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kStatePatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Fires armed callbacks only when the test says so.
class ManualTimer final : public IdleTimer {
 public:
  void arm(std::chrono::milliseconds delay, std::move_only_function<void()> fire) override {
    std::lock_guard lock(mutex_);
    armed_.push_back(Armed{delay, std::move(fire)});
  }
  std::vector<std::chrono::milliseconds> delays() {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::milliseconds> out;
    for (auto& a : armed_) out.push_back(a.delay);
    return out;
  }
  // Runs every armed callback, oldest first.
  void fire_all() {
    std::vector<Armed> due;
    {
      std::lock_guard lock(mutex_);
      due.swap(armed_);
    }
    for (auto& a : due) a.fire();
  }

 private:
  struct Armed {
    std::chrono::milliseconds delay;
    std::move_only_function<void()> fire;
  };
  std::mutex mutex_;
  std::vector<Armed> armed_;
};

inline std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The 12-key hardware profile of a hello reply.
inline nlohmann::json hardware_profile(std::uint64_t idle_seconds, bool retain_speech = false) {
  return {{"physicalMemoryBytes", 17179869184ULL},
          {"performanceCores", 4},
          {"gpuFamily", 0},
          {"metalWorkingSetBytes", 0},
          {"ramTier", "standard"},
          {"retainSpeechForLightweightWork", retain_speech},
          {"retainLanguageAlongsideSpeech", false},
          {"idleSeconds", idle_seconds},
          {"wiredMemoryBytes", 0},
          {"chatLookupActiveCeiling", 0},
          {"summaryPrefillStepSize", 512},
          {"retainStaticSummaryPrefix", false}};
}

// The stand-in worker in a private folder with its script.
class StandIn {
 public:
  explicit StandIn(nlohmann::json script) {
    const char* program = std::getenv("TALVORIN_STAND_IN_WORKER");
    if (program == nullptr) throw std::runtime_error("TALVORIN_STAND_IN_WORKER is not set");
    std::filesystem::create_symlink(program, worker());
    std::ofstream(folder_.path() / "script.json") << script.dump();
  }
  std::filesystem::path worker() const { return folder_.path() / "talvorin-speech"; }
  const std::filesystem::path& folder() const { return folder_.path(); }

  // Works in the stand-in's folder unless the test moves it.
  SidecarOptions options(std::shared_ptr<IdleTimer> timer,
                         std::string version = std::string(kExpectedEngineVersion)) const {
    SidecarOptions options;
    options.work_folder = folder_.path();
    options.kernel_library = folder_.path() / "kernels";
    options.locate_worker = [path = worker()]() -> Result<std::filesystem::path> { return path; };
    options.expected_engine_version = std::move(version);
    options.idle_timer = std::move(timer);
    return options;
  }
  std::shared_ptr<SidecarClient> client(std::shared_ptr<IdleTimer> timer,
                                        std::string version = std::string(kExpectedEngineVersion)) const {
    return SidecarClient::create(options(std::move(timer), std::move(version)));
  }

  // "<run> <type> <id>" for every request the stand-ins received.
  std::vector<std::string> requests() const { return read_lines(folder_.path() / "requests.log"); }
  std::size_t starts() const { return read_lines(folder_.path() / "starts").size(); }
  bool saw(const std::string& line) const {
    for (const auto& l : requests())
      if (l == line) return true;
    return false;
  }

 private:
  TempFolder folder_;
};

// Captures what this process writes to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() { ::testing::internal::CaptureStderr(); }
  std::string text() {
    if (!taken_) {
      text_ = ::testing::internal::GetCapturedStderr();
      taken_ = true;
    }
    return text_;
  }
  ~StderrCapture() { text(); }

 private:
  bool taken_ = false;
  std::string text_;
};

}  // namespace talvorin::ondevice::engine::testing
