/*
 * Resamples a mono stream in stages: input waits until the kernel has a whole chunk, the kernel's
 * output loses its leading delay, and the rest is staged until whole slices can go to the sink.
 * With equal rates there is no kernel and samples are staged directly. finish_until() belongs
 * after the last push: it feeds silence to bring out what the kernel still holds, then cuts the
 * result to the exact length. The buffers carry audio, so they are wiped before being replaced or
 * destroyed.
 */
#include "core/audio/converter.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "core/audio/filter_shape.hpp"
#include "core/base/try.hpp"

namespace talvorin::core::audio {
namespace {

constexpr std::size_t kInputCapacity = 4'096;
constexpr std::size_t kLargestBlock = 8'192;
constexpr std::size_t kStoredWindowMax = (std::size_t{1} << 19) + 1;
constexpr std::uint32_t kStoredRate = 48'000;
constexpr std::uint32_t kWindowRate = 16'000;

// Rounds up without forming a + b - 1, which could wrap.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Covers the capacity, not just the size, because erase() and clear() leave old samples beyond the
// end.
void wipe_all(std::vector<float>& values) { detail::wipe_samples({values.data(), values.capacity()}); }

// Appends, moving to a larger buffer by hand when needed so that the old one is wiped first.
void append(std::vector<float>& to, std::span<const float> samples) {
  if (to.size() + samples.size() > to.capacity()) {
    std::vector<float> larger;
    // At least doubles, so repeated small appends do not copy each time.
    larger.reserve(std::max(2 * to.capacity(), to.size() + samples.size()));
    larger.assign(to.begin(), to.end());
    wipe_all(to);
    to = std::move(larger);
  }
  to.insert(to.end(), samples.begin(), samples.end());
}

Status no_stop() { return {}; }

}  // namespace

// The 128-bit product cannot wrap. For 1,000 frames from 44,100 to 16,000 Hz, (16,000,000 +
// 22,050) / 44,100 gives 363.
std::uint64_t exact_output_frames(std::uint64_t input_frames, std::uint32_t in_rate, std::uint32_t out_rate) {
  const auto in = static_cast<unsigned __int128>(in_rate);
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(input_frames) * out_rate + in / 2) / in);
}

std::size_t Kernel::chunk() const {
  return std::visit([](const auto& k) { return k.chunk(); }, converter_);
}

std::size_t Kernel::max_output() const {
  return std::visit([](const auto& k) { return k.max_output(); }, converter_);
}

std::uint64_t Kernel::output_delay() const {
  return std::visit([](const auto& k) { return k.output_delay(); }, converter_);
}

std::size_t Kernel::process(std::span<const float> input, bool partial, std::span<float> out) {
  // `partial` serves this check alone; the kernel recognises a short input by its length.
  assert(partial ? input.size() < chunk() || input.empty() : input.size() == chunk());
  (void)partial;
  return std::visit([&](auto& k) { return k.process(input, out); }, converter_);
}

// Caps the loop in finish_until(). The output frames that may be outstanding are converted back to
// input frames, rounded up, divided into chunks and given two spare calls. On the sinc path,
// 48,000 to 16,000 Hz gives 3 + 66 = 69 input frames before the division.
std::uint64_t Kernel::flush_bound(std::uint32_t in_rate, std::uint32_t out_rate) const {
  if (const auto* fft = std::get_if<FftKernel>(&converter_)) {
    const FftBlocks blocks = fft->blocks();
    const std::uint64_t per_chunk = ceil_div(FftKernel::kChunk, blocks.input) * blocks.output;
    const auto f = static_cast<std::uint64_t>(
        (static_cast<unsigned __int128>(in_rate) * (per_chunk + blocks.output / 2) + out_rate - 1) / out_rate);
    return ceil_div(f, FftKernel::kChunk) + 2;
  }
  const std::uint64_t f = ceil_div(in_rate, out_rate) + 66;
  return ceil_div(f, chunk()) + 2;
}

Result<Pipeline> Pipeline::with_resampling(std::uint32_t in_rate, std::uint32_t out_rate, ResampleMode mode) {
  // Must come first: the length calculation divides by the input rate.
  if (in_rate == 0 || out_rate == 0) return std::unexpected(WorkspaceError::audio_unreadable());
  if (mode.kind == ResampleMode::Kind::Native && (in_rate != mode.native_rate || out_rate != mode.native_rate)) {
    return std::unexpected(WorkspaceError::audio_unreadable());
  }
  Pipeline p;
  p.in_rate_ = in_rate;
  p.out_rate_ = out_rate;
  p.input_.reserve(kInputCapacity);
  p.staged_.reserve(kPipelineSliceSamples);
  if (in_rate != out_rate) {
    const FftBlocks blocks = fft_blocks(in_rate, out_rate);
    // The FFT kernel is used only if asked for and if both block sizes stay within 8,192;
    // otherwise the sinc kernel takes over.
    if (mode.kind == ResampleMode::Kind::PreferFft && blocks.input <= kLargestBlock && blocks.output <= kLargestBlock) {
      p.kernel_.emplace(TRY(FftKernel::create(in_rate, out_rate)));
    } else {
      p.kernel_.emplace(TRY(SincKernel::create(in_rate, out_rate)));
    }
    // Sized once for the largest output of a single call, since process() writes into it directly.
    p.kernel_output_.resize(p.kernel_->max_output());
    p.delay_remaining_ = p.kernel_->output_delay();
  }
  return p;
}

// Written out because a defaulted move would release the old buffers without wiping them.
Pipeline& Pipeline::operator=(Pipeline&& other) noexcept {
  if (this != &other) {
    wipe_all(input_);
    wipe_all(kernel_output_);
    wipe_all(staged_);
    input_ = std::move(other.input_);
    kernel_output_ = std::move(other.kernel_output_);
    staged_ = std::move(other.staged_);
    kernel_ = std::move(other.kernel_);
    emitted_frames_ = other.emitted_frames_;
    input_frames_ = other.input_frames_;
    delay_remaining_ = other.delay_remaining_;
    in_rate_ = other.in_rate_;
    out_rate_ = other.out_rate_;
  }
  return *this;
}

Pipeline::~Pipeline() {
  wipe_all(input_);
  wipe_all(kernel_output_);
  wipe_all(staged_);
}

Status Pipeline::run_kernel(std::span<const float> input, bool partial, const ChunkSink& sink) {
  const std::size_t made = kernel_->process(input, partial, kernel_output_);
  // The delay may span several calls: with 100 frames to drop and 64 made per call, the first call
  // keeps nothing and the second keeps 28.
  const auto dropped = static_cast<std::size_t>(std::min<std::uint64_t>(made, delay_remaining_));
  delay_remaining_ -= dropped;
  append(staged_, std::span<const float>(kernel_output_).subspan(dropped, made - dropped));
  return emit_full_chunks(sink);
}

Status Pipeline::push_mono_until(std::span<const float> samples, const ChunkSink& sink, const UntilCheck& until) {
  TRY_VOID(until());
  if (samples.size() > std::numeric_limits<std::uint64_t>::max() - input_frames_)
    return std::unexpected(WorkspaceError::audio_too_long());
  input_frames_ += samples.size();
  if (!kernel_) {
    append(staged_, samples);
    return emit_full_chunks(sink);
  }
  append(input_, samples);
  const std::size_t chunk = kernel_->chunk();
  std::size_t consumed = 0;
  Status outcome{};
  while (outcome && input_.size() - consumed >= chunk) {
    outcome = until();
    if (outcome) outcome = run_kernel(std::span<const float>(input_).subspan(consumed, chunk), false, sink);
    consumed += chunk;
  }
  // Used chunks are removed before an error is returned.
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(consumed));
  TRY_VOID(outcome);
  // Needed even when no chunk was complete: the new input raised the expected length, which may
  // release a slice already staged.
  return emit_full_chunks(sink);
}

// Never past the exact length, and only whole slices: the tail waits for `finish_until`.
Status Pipeline::emit_full_chunks(const ChunkSink& sink) {
  // With 150,000 samples staged and 140,000 allowed, two slices or 131,072 samples go out. The min
  // keeps the subtraction from wrapping.
  const std::uint64_t allowed = expected() - std::min(emitted_frames_, expected());
  std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(allowed, staged_.size()));
  take -= take % kPipelineSliceSamples;
  std::size_t sent = 0;
  Status outcome{};
  while (outcome && sent < take) {
    outcome = sink(std::span<const float>(staged_).subspan(sent, kPipelineSliceSamples));
    if (outcome) sent += kPipelineSliceSamples;
  }
  // Counts just the accepted slices; a refused one stays at the front for the next call.
  emitted_frames_ += sent;
  staged_.erase(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(sent));
  return outcome;
}

Result<std::uint64_t> Pipeline::finish_until(const ChunkSink& sink, const UntilCheck& until) {
  TRY_VOID(until());
  const std::uint64_t target = expected();
  if (kernel_) {
    const std::uint64_t bound = kernel_->flush_bound(in_rate_, out_rate_);
    if (!input_.empty()) {
      // The leftover is shorter than a chunk, so it goes in as a partial one before any silence.
      TRY_VOID(run_kernel(input_, true, sink));
      input_.clear();
    }
    for (std::uint64_t call = 0; call < bound; ++call) {
      TRY_VOID(until());
      if (emitted_frames_ + staged_.size() >= target) break;
      TRY_VOID(run_kernel({}, true, sink));
    }
  }
  const std::uint64_t need = target - std::min(emitted_frames_, target);
  // Too little output even after the flush is an error, so the resize below can only cut surplus.
  if (staged_.size() < need) return std::unexpected(WorkspaceError::audio_unreadable());
  staged_.resize(static_cast<std::size_t>(need));
  TRY_VOID(emit_full_chunks(sink));
  // Less than a slice is left here and goes out as one short piece. An empty stream never reaches
  // the sink and returns 0.
  if (!staged_.empty()) {
    TRY_VOID(sink(staged_));
    emitted_frames_ += staged_.size();
    staged_.clear();
  }
  return emitted_frames_;
}

WipedSamples& WipedSamples::operator=(WipedSamples&& other) noexcept {
  if (this != &other) {
    wipe();
    values_ = std::move(other.values_);
  }
  return *this;
}

void WipedSamples::wipe() {
  wipe_all(values_);
  values_.clear();
}

Result<WipedSamples> resample_stored_window(std::span<const float> samples) {
  if (samples.empty() || samples.size() > kStoredWindowMax) return std::unexpected(WorkspaceError::audio_unreadable());
  for (const float v : samples) {
    if (!std::isfinite(v)) return std::unexpected(WorkspaceError::audio_unreadable());
  }
  auto pipeline = TRY(Pipeline::with_resampling(kStoredRate, kWindowRate, ResampleMode::sinc()));
  // Reserved once, never grown: a reallocation would leave a copy behind unwiped.
  WipedSamples out;
  // Rounding adds at most one frame to a third of the input, so this is enough: 5 samples give 2
  // frames and reserve room for 2.
  out.values().reserve(samples.size() / 3 + 1);
  const ChunkSink append = [&](std::span<const float> slice) -> Status {
    out.values().insert(out.values().end(), slice.begin(), slice.end());
    return {};
  };
  // Pushing one kernel chunk at a time lets each full piece be used up at once, so the pipeline's
  // input buffer stays small.
  const std::size_t piece = pipeline.kernel() ? pipeline.kernel()->chunk() : 1'024;
  for (std::size_t at = 0; at < samples.size(); at += piece) {
    TRY_VOID(pipeline.push_mono_until(samples.subspan(at, std::min(piece, samples.size() - at)), append, no_stop));
  }
  TRY(pipeline.finish_until(append, no_stop));
  return out;
}

}  // namespace talvorin::core::audio
