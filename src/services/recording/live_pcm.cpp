/*
 * Turns incoming float samples into 16-bit chunks and feeds three things from one pass: per-second
 * peaks, retained blocks, and a bounded queue for the live reader. Chunks are queued only with
 * backfill or after `activate`, and only until the stream is finished. Taking a chunk off the
 * queue moves its length from pending to dispatched, and coverage is judged from those counters.
 * An overflowing queue or `abandon` marks the live side abandoned for good, while peaks and
 * retained audio still grow with later pushes.
 */
#include "services/recording/live_pcm.hpp"

#include <algorithm>
#include <cmath>

namespace talvorin::services::recording {

namespace {
WorkspaceError unreadable() { return WorkspaceError::audio_unreadable(); }
}  // namespace

std::int16_t to_pcm16(float sample) {
  // The second clamp is needed because the positive end does not fit: 1.0 scales to 32,768 and
  // becomes 32,767, while -1.0 gives exactly -32,768.
  const double scaled = std::round(static_cast<double>(std::clamp(sample, -1.0F, 1.0F)) * 32'768.0);
  return static_cast<std::int16_t>(std::clamp(scaled, -32'768.0, 32'767.0));
}

Status LivePcm::push(std::span<const float> samples) {
  const std::size_t n = samples.size();
  if (n > kMaxPushSamples) return std::unexpected(unreadable());
  // Checked before any state changes, so a refused push leaves no partial chunk behind. NaN would
  // also pass through the clamps in `to_pcm16`.
  for (float sample : samples)
    if (!std::isfinite(sample)) return std::unexpected(unreadable());
  {
    std::lock_guard lock(mutex_);
    if (total_samples_ + n > kMaxTotalSamples) return std::unexpected(unreadable());
    if (n > 0 && !first_audio_) first_audio_ = std::chrono::steady_clock::now();
    PcmBlock chunk(n);
    for (std::size_t i = 0; i < n; ++i) {
      chunk[i] = to_pcm16(samples[i]);
      // With 15,999 samples already held, i = 0 still belongs to second 0 and i = 1 opens second
      // 1.
      const std::uint64_t second = (total_samples_ + i) / 16'000;
      if (peaks_.size() <= second) peaks_.resize(second + 1, 0.0F);
      const float magnitude = std::abs(static_cast<float>(chunk[i])) / 32'768.0F;
      peaks_[second] = std::max(peaks_[second], magnitude);
    }
    if (retained_) {
      std::span<const std::int16_t> rest(chunk);
      while (!rest.empty()) {
        // Blocks are filled to the brim before a new one starts: a first push of 20,000 samples
        // gives blocks of 16,384 and 3,616, and the next push tops up the second.
        if (retained_->empty() || retained_->back().size() == kRetainedBlockSamples) {
          retained_->emplace_back();
          retained_->back().reserve(kRetainedBlockSamples);
        }
        auto& block = retained_->back();
        const std::size_t take = std::min(rest.size(), kRetainedBlockSamples - block.size());
        block.insert(block.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
        rest = rest.subspan(take);
      }
      retained_samples_ += n;
    }
    total_samples_ += n;
    if ((activation_ || backfill_) && !finished_) {
      // Exactly 960,000 pending samples (60 seconds) still fit; one more drops the whole queue. An
      // activated reader then sees the stream as finished. If only backfill was queueing, the
      // stream stays open, and a later `activate` starts at the current position instead of 0.
      if (pending_samples_ + n >= kMaxQueuedSamples + 1) {
        abandoned_ = true;
        backfill_ = false;
        finished_ = activation_.has_value();
        queue_.clear();
        pending_samples_ = 0;
      } else {
        pending_samples_ += n;
        maximum_backlog_samples_ = std::max(maximum_backlog_samples_, pending_samples_);
        queue_.push_back(std::move(chunk));
      }
    } else {
      return {};
    }
  }
  notify_.notify_one();
  return {};
}

void LivePcm::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  notify_.notify_all();
}

void LivePcm::abandon() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    abandoned_ = true;
    queue_.clear();
    pending_samples_ = 0;
  }
  notify_.notify_all();
}

double LivePcm::activate() {
  std::lock_guard lock(mutex_);
  // The first call fixes the offset and later calls return the same one. Without backfill,
  // activating after 48,000 samples gives 3.0 seconds, and the earlier audio is never queued.
  if (!activation_) activation_ = backfill_ && !abandoned_ ? 0 : total_samples_;
  return static_cast<double>(*activation_) / 16'000.0;
}

bool LivePcm::is_finished() {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::vector<PcmBlock> LivePcm::take_retained() {
  std::lock_guard lock(mutex_);
  if (!retained_) return {};
  auto blocks = std::move(*retained_);
  retained_.reset();
  return blocks;
}

void LivePcm::note_words() {
  std::lock_guard lock(mutex_);
  if (!first_words_ && first_audio_) first_words_ = std::chrono::steady_clock::now() - *first_audio_;
}

bool LivePcm::has_complete_word_coverage() const {
  std::lock_guard lock(mutex_);
  // Compares counters, not blocks, so the answer survives `take_retained`. Samples pushed after
  // the blocks were taken raise the total but not the retained count, which makes this false.
  return finished_ && activation_ == std::uint64_t{0} && !abandoned_ && pending_samples_ == 0 &&
         dispatched_samples_ == total_samples_ && dispatched_samples_ == retained_samples_;
}

std::vector<PcmBlock> LivePcm::take_queued(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // A timeout also ends the wait, so an empty result does not mean that the stream ended.
  notify_.wait_for(lock, wait, [&] { return !queue_.empty() || finished_; });
  std::vector<PcmBlock> out;
  while (!queue_.empty()) {
    pending_samples_ -= queue_.front().size();
    dispatched_samples_ += queue_.front().size();
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return out;
}

ondevice::engine::LiveAudioSource::Wait LivePcm::wait_for_audio(std::size_t min_samples,
                                                                std::chrono::steady_clock::time_point deadline,
                                                                std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The predicate decides the result, so enough audio or a finished stream reports Ready even when
  // a stop was requested.
  const bool ready =
      notify_.wait_until(lock, stop, deadline, [&] { return finished_ || pending_samples_ >= min_samples; });
  if (ready) return Wait::Ready;
  return stop.stop_requested() ? Wait::Stopped : Wait::Tick;
}

std::vector<std::int16_t> LivePcm::take(std::size_t max_samples) {
  std::lock_guard lock(mutex_);
  std::vector<std::int16_t> out;
  // Chunks are never split: with a maximum of 1,000 and two chunks of 600, one is returned. A
  // front chunk larger than the maximum stays queued and the result is empty.
  while (!queue_.empty() && out.size() + queue_.front().size() <= max_samples) {
    const auto& chunk = queue_.front();
    out.insert(out.end(), chunk.begin(), chunk.end());
    pending_samples_ -= chunk.size();
    dispatched_samples_ += chunk.size();
    queue_.pop_front();
  }
  return out;
}

bool LivePcm::drained() {
  std::lock_guard lock(mutex_);
  return finished_ && pending_samples_ == 0;
}

ondevice::engine::LiveFeedCounters LivePcm::counters() const {
  std::lock_guard lock(mutex_);
  ondevice::engine::LiveFeedCounters out;
  out.received_samples = total_samples_;
  out.retained_samples = retained_samples_;
  out.dispatched_samples = dispatched_samples_;
  out.maximum_backlog_samples = maximum_backlog_samples_;
  if (first_words_) out.first_word_latency = std::chrono::duration_cast<std::chrono::nanoseconds>(*first_words_);
  return out;
}

std::uint64_t LivePcm::total_samples() {
  std::lock_guard lock(mutex_);
  return total_samples_;
}

Result<AudioOverview> LivePcm::capture_overview() {
  std::lock_guard lock(mutex_);
  if (total_samples_ == 0) return std::unexpected(unreadable());
  AudioOverview overview;
  const std::size_t m = peaks_.size();
  overview.peaks.resize(kOverviewBins, 0.0F);
  for (std::size_t i = 0; i < kOverviewBins; ++i) {
    const std::size_t from = i * m / kOverviewBins;
    // The end is rounded up so that no peak falls between bins and short recordings still fill
    // each bin. With 4 bins and 10 peaks, bin 1 reads peaks 2 to 4; with 3 peaks it reads 0 and 1.
    const std::size_t ceil_end = ((i + 1) * m + kOverviewBins - 1) / kOverviewBins;
    const std::size_t to = std::min(m, std::max(ceil_end, from + 1));
    float peak = 0.0F;
    for (std::size_t j = from; j < to; ++j) peak = std::max(peak, peaks_[j]);
    overview.peaks[i] = peak;
  }
  overview.frames = total_samples_ * 3;
  overview.sample_rate = 48'000;
  return overview;
}

}  // namespace talvorin::services::recording
