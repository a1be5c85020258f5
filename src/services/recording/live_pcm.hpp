// LivePcm: the 16 kHz audio of one recording, for the live transcription (a bounded queue it
// drains) and for the final transcription and waveform (every sample, kept as 16-bit blocks),
// with per-second peaks and the counters that tell whether live words cover the recording.
// The frame loop is the only writer; the live run reads it as its audio source. All members
// sit under one plain lock held only for each operation's own work; the notification is made
// outside it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "core/audio/native_pcm.hpp"
#include "core/ipc/workspace_error.hpp"
#include "ondevice/engine/requests/live_request.hpp"

namespace talvorin::services::recording {

inline constexpr std::size_t kMaxPushSamples = 65'536;
inline constexpr std::uint64_t kMaxTotalSamples = 144'000'000;
inline constexpr std::uint64_t kMaxQueuedSamples = 960'000;
inline constexpr std::size_t kRetainedBlockSamples = 16'384;
inline constexpr std::size_t kOverviewBins = core::audio::playback::kOverviewPeaks;

using PcmBlock = std::vector<std::int16_t>;

// The recording's waveform is the overview stored with its audio (48 kHz frames).
using AudioOverview = core::audio::playback::AudioOverview;

class LivePcm final : public ondevice::engine::LiveAudioSource {
 public:
  static std::shared_ptr<LivePcm> create(bool backfill) { return std::make_shared<LivePcm>(backfill); }
  explicit LivePcm(bool backfill) : backfill_(backfill) {}

  Status push(std::span<const float> samples);
  void finish();
  void abandon() override;
  // The offset in seconds from which the live work receives audio.
  double activate() override;
  bool is_finished();
  std::vector<PcmBlock> take_retained();
  Result<AudioOverview> capture_overview();
  void note_words() override;
  bool has_complete_word_coverage() const override;

  // The live run's side.
  Wait wait_for_audio(std::size_t min_samples, std::chrono::steady_clock::time_point deadline,
                      std::stop_token stop) override;
  std::vector<std::int16_t> take(std::size_t max_samples) override;
  bool drained() override;
  ondevice::engine::LiveFeedCounters counters() const override;

  // For the live work: takes the queued chunks, waiting until there are some or the stream ended.
  std::vector<PcmBlock> take_queued(std::chrono::milliseconds wait);

  std::uint64_t total_samples();

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any notify_;
  std::optional<std::uint64_t> activation_;
  std::deque<PcmBlock> queue_;
  std::vector<float> peaks_;
  std::optional<std::vector<PcmBlock>> retained_ = std::vector<PcmBlock>{};
  std::optional<std::chrono::steady_clock::time_point> first_audio_;
  std::optional<std::chrono::steady_clock::duration> first_words_;
  std::uint64_t total_samples_ = 0;
  std::uint64_t retained_samples_ = 0;
  std::uint64_t dispatched_samples_ = 0;
  std::uint64_t pending_samples_ = 0;
  std::uint64_t maximum_backlog_samples_ = 0;
  bool finished_ = false;
  bool abandoned_ = false;
  bool backfill_;
};

// 16-bit conversion: clamp to -1..1, scale by 32,768, round half away from zero, saturate.
std::int16_t to_pcm16(float sample);

}  // namespace talvorin::services::recording
