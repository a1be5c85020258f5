/*
 * Decides when an import may run and how many encoders it may hold, giving way to microphone
 * capture and memory pressure. Capture intents, the capture state and pressured observers change
 * counters under one mutex; wait and acquire_encoder read them in a loop until the import may go
 * on or is cancelled. Slots and intents are owning handles that give their count back when
 * released or destroyed.
 */
#include "ondevice/encoders/import_control.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ondevice/encoders/audio_encoder.hpp"
#include "ondevice/encoders/import_profile.hpp"

namespace talvorin::ondevice::encoders {

namespace {

constexpr auto kWaitStep = std::chrono::milliseconds(20);

// Reports only changes of state to the control, so each observer adds at most one to its pressure
// count, while the callback hears every `changed` call. Stopping while pressured withdraws that
// one, so an ended observer does not hold imports back.
class PressureObserver final : public capture::MemoryPressureObserver {
 public:
  PressureObserver(std::function<void(bool)> report, std::function<void(bool)> callback)
      : report_(std::move(report)), callback_(std::move(callback)) {}
  void changed(bool active) override {
    const bool was = active_.exchange(active);
    if (was != active) report_(active);
    if (callback_) callback_(active);
  }
  void stopped() override {
    if (active_.exchange(false)) {
      report_(false);
      if (callback_) callback_(false);
    }
  }

 private:
  std::function<void(bool)> report_;
  std::function<void(bool)> callback_;
  std::atomic<bool> active_{false};
};

}  // namespace

// A limit of zero becomes one, as acquire_encoder could otherwise never grant a slot.
ImportControl::ImportControl(std::size_t limit, bool small_memory)
    : limit_(limit == 0 ? 1 : limit),
      small_memory_(small_memory),
      capture_flag_(std::make_shared<std::atomic<bool>>(false)) {}

std::shared_ptr<ImportControl> ImportControl::create(std::size_t encoder_limit, bool small_memory) {
  return std::shared_ptr<ImportControl>(new ImportControl(encoder_limit, small_memory));
}

std::size_t ImportControl::machine_encoder_limit(bool* small_memory) {
  const auto& profile = AudioImportProfile::current();
  if (small_memory != nullptr) *small_memory = profile.memory_constrained;
  return profile.encoder_limit;
}

void ImportControl::EncoderSlot::release() {
  if (!control_) return;
  // Emptying the slot first makes a second release do nothing, and the local pointer keeps the
  // control alive through the notification.
  auto control = std::exchange(control_, nullptr);
  {
    std::lock_guard lock(control->mutex_);
    --control->held_;
  }
  control->changed_.notify_all();
}

ImportControl::CaptureIntent::~CaptureIntent() {
  if (!control_) return;
  {
    std::lock_guard lock(control_->mutex_);
    --control_->intents_;
    control_->update_flag_locked();
  }
  control_->changed_.notify_all();
}

// Call with mutex_ held after any change to the intents or the capture state. The flag clears only
// when both are gone.
void ImportControl::update_flag_locked() { capture_flag_->store(intents_ > 0 || capture_active_); }

Status ImportControl::wait(std::stop_token cancel, const std::function<void()>& on_pause) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (cancel.stop_requested()) return std::unexpected(import_cancelled());
    if (!paused_locked()) return {};
    if (on_pause) {
      // The callback runs unlocked, so it may call back into this control. The state can change
      // meanwhile, hence the second check.
      lock.unlock();
      on_pause();
      lock.lock();
      if (cancel.stop_requested()) return std::unexpected(import_cancelled());
      if (!paused_locked()) return {};
    }
    // The wait ends after the step or on a stop request, and then the state is read again.
    changed_.wait_for(lock, cancel, kWaitStep, [] { return false; });
  }
}

bool ImportControl::paused() {
  std::lock_guard lock(mutex_);
  return paused_locked();
}

Result<ImportControl::EncoderSlot> ImportControl::acquire_encoder(std::stop_token cancel,
                                                                  const std::function<void()>& on_wait) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (cancel.stop_requested()) return std::unexpected(import_cancelled());
    const bool capturing = intents_ > 0 || capture_active_;
    // Pressure lowers the limit for new slots but takes none back: with two held and a limit of
    // one, the next is granted once both are released. With small memory nothing is granted until
    // the pressure ends.
    const std::size_t limit = pressured_observers_ > 0 ? (small_memory_ ? 0 : 1) : limit_;
    if (!capturing && held_ < limit) {
      ++held_;
      return EncoderSlot(shared_from_this());
    }
    // Not called when the slots are merely all in use.
    if ((capturing || limit == 0) && on_wait) {
      lock.unlock();
      on_wait();
      lock.lock();
    }
    changed_.wait_for(lock, cancel, kWaitStep, [] { return false; });
  }
}

std::shared_ptr<capture::MemoryPressureObserver> ImportControl::observe_pressure(std::function<void(bool)> callback) {
  // The weak pointer keeps an observer from holding the control alive; later reports are dropped,
  // but the callback still runs.
  std::weak_ptr<ImportControl> weak = weak_from_this();
  return std::make_shared<PressureObserver>(
      [weak](bool active) {
        if (auto control = weak.lock()) control->pressure_changed(active);
      },
      std::move(callback));
}

void ImportControl::pressure_changed(bool active) {
  {
    std::lock_guard lock(mutex_);
    // Counts observers, so when one of two recovers the limit stays lowered.
    if (active) {
      ++pressured_observers_;
    } else if (pressured_observers_ > 0) {
      --pressured_observers_;
    }
  }
  changed_.notify_all();
}

ImportControl::CaptureIntent ImportControl::capture_intent() {
  {
    std::lock_guard lock(mutex_);
    ++intents_;
    update_flag_locked();
  }
  return CaptureIntent(shared_from_this());
}

void ImportControl::capture_state_changed(bool active) {
  {
    std::lock_guard lock(mutex_);
    // A plain state, not a count: the latest report holds, whereas overlapping intents add up.
    capture_active_ = active;
    update_flag_locked();
  }
  changed_.notify_all();
}

}  // namespace talvorin::ondevice::encoders
