// ImportControl: how audio imports share the machine with microphone capture and memory
// pressure. Encoders take a slot before each encoding step; slots wait while a capture runs
// or starts, and fewer are handed out under memory pressure. The capture flag travels with
// every encoded chunk so that the worker encodes at a lower priority meanwhile.
// Thread-safe; its state sits under one plain lock, the flag is an atomic shared with encoders.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "core/ipc/workspace_error.hpp"
#include "ondevice/capture/capture_client.hpp"

namespace talvorin::ondevice::encoders {

class ImportControl : public std::enable_shared_from_this<ImportControl> {
 public:
  // `encoder_limit` encoders at once (at least 1); `small_memory` (below 16 GiB) allows none
  // under memory pressure instead of one.
  static std::shared_ptr<ImportControl> create(std::size_t encoder_limit, bool small_memory);
  // The limit for this machine, from its memory size and core count.
  static std::size_t machine_encoder_limit(bool* small_memory = nullptr);

  class EncoderSlot {
   public:
    EncoderSlot() = default;
    explicit EncoderSlot(std::shared_ptr<ImportControl> control) : control_(std::move(control)) {}
    EncoderSlot(EncoderSlot&&) noexcept = default;
    EncoderSlot& operator=(EncoderSlot&& other) noexcept {
      release();
      control_ = std::move(other.control_);
      return *this;
    }
    ~EncoderSlot() { release(); }
    void release();

   private:
    std::shared_ptr<ImportControl> control_;
  };

  // Imports pause while any intent lives.
  class CaptureIntent {
   public:
    explicit CaptureIntent(std::shared_ptr<ImportControl> control) : control_(std::move(control)) {}
    CaptureIntent(CaptureIntent&&) noexcept = default;
    CaptureIntent& operator=(CaptureIntent&&) = delete;
    ~CaptureIntent();

   private:
    std::shared_ptr<ImportControl> control_;
  };

  std::size_t encoder_limit() const { return limit_; }
  const std::shared_ptr<std::atomic<bool>>& capture_flag() const { return capture_flag_; }

  // Blocks while imports are paused: a capture starting, memory pressure, or a capture running
  // on a machine with less than 16 GiB. `on_pause` runs (unlocked) on each 20 ms wait.
  Status wait(std::stop_token cancel, const std::function<void()>& on_pause);
  bool paused();
  // Waits in 20 ms steps; `on_wait` is called on each wait caused by a capture or a limit of 0.
  Result<EncoderSlot> acquire_encoder(std::stop_token cancel, const std::function<void()>& on_wait);
  std::shared_ptr<capture::MemoryPressureObserver> observe_pressure(std::function<void(bool)> callback);
  CaptureIntent capture_intent();
  void capture_state_changed(bool active);

 private:
  ImportControl(std::size_t limit, bool small_memory);
  void update_flag_locked();
  bool paused_locked() const { return intents_ > 0 || pressured_observers_ > 0 || (capture_active_ && small_memory_); }
  void pressure_changed(bool active);

  const std::size_t limit_;
  const bool small_memory_;
  std::shared_ptr<std::atomic<bool>> capture_flag_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::size_t held_ = 0;
  std::size_t intents_ = 0;
  bool capture_active_ = false;
  std::size_t pressured_observers_ = 0;
};

}  // namespace talvorin::ondevice::encoders
