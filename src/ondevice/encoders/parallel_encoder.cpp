/*
 * Buffers source samples, sends them out as overlapping slices to worker threads, and passes the
 * encoded bytes on in source order. create() starts one encoder to learn its frame counts, derives
 * the slice lengths from them, and leaves that encoder for whichever worker asks first. push()
 * fills the buffer and dispatches each full slice; once the in-flight limit is reached, dispatch()
 * first collects finished ones. finish() must come last: it sends the remainder, drains all
 * results and joins the workers. The buffer and counters have no lock, so these calls belong on
 * one thread.
 */
#include "ondevice/encoders/parallel_encoder.hpp"
#include "platform/log/log.hpp"

#include <string>

#include <pthread.h>

namespace talvorin::ondevice::encoders {

namespace {
constexpr auto kCollectStep = std::chrono::milliseconds(20);
constexpr std::uint64_t kOutputRate = 48'000;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b == 0 ? 0 : 1); }

// samples x 48,000 / rate when it divides exactly.
Result<std::uint64_t> to_output_frames(std::uint64_t samples, std::uint32_t rate) {
  // The 128-bit product cannot overflow. At 44,100 Hz, 1,411,200 samples become exactly 1,536,000
  // frames; a remainder is an error, because a rounded frame count would shift the join between
  // slices.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(samples) * kOutputRate;
  if (scaled % rate != 0 || scaled / rate > UINT64_MAX) return std::unexpected(prepare_failed());
  return static_cast<std::uint64_t>(scaled / rate);
}
}  // namespace

// State the workers hold jointly. The encoder, the slice receiver and the fault list each have
// their own mutex; the other fields are set in create() before the first thread starts and are
// only read afterwards, so they need none.
struct ParallelEncoder::Shared {
  std::mutex first_mutex;
  std::unique_ptr<CaptureEncoder> first_encoder;
  std::shared_ptr<ImportControl> control;
  std::stop_token cancel;
  std::function<void(bool)> pressure;
  std::function<void(bool)> activity;
  std::uint32_t delay = 0;
  std::uint32_t trailing = 0;
  std::uint32_t padding = 0;
  std::uint32_t rate = 0;
  bool float_samples = false;
  capture::ExecutableLookup executable;
  std::mutex slices_mutex;
  core::tasks::ChannelReceiver<Slice> slices;
  std::mutex faults_mutex;
  std::vector<bool> faulted;

  void activity_on(bool active) const {
    if (activity) activity(active);
  }
  // Reports inactivity while the wait is held up; callers report activity again once they have the
  // slot.
  Result<ImportControl::EncoderSlot> slot() {
    return control->acquire_encoder(cancel, [this] { activity_on(false); });
  }
  Result<std::unique_ptr<CaptureEncoder>> configure() {
    return CaptureEncoder::configured(CaptureEncoder::Config{cancel, float_samples, control->observe_pressure(pressure),
                                                             control->capture_flag(), rate, executable});
  }
};

namespace {

using Slice = ParallelEncoder::Slice;
using Encoded = ParallelEncoder::Encoded;

Result<EncodedSlice> encode_slice(ParallelEncoder::Shared& shared, std::unique_ptr<CaptureEncoder>& encoder,
                                  Slice slice);

// Thread body: takes slices until cancellation, a closed channel or a failed slice. The encoder is
// kept across slices and goes away with the loop.
void worker_main(std::shared_ptr<ParallelEncoder::Shared> shared, core::tasks::ChannelSender<Encoded> results,
                 std::size_t number) {
  const std::string name = "audio-import-" + std::to_string(number);
  // Linux limits a thread name to 15 characters plus the terminator and rejects longer ones, so
  // number 100 would show as audio-import-10.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  try {
    std::unique_ptr<CaptureEncoder> encoder;
    for (;;) {
      if (shared->cancel.stop_requested()) return;
      std::optional<Slice> slice;
      {
        // Held during the blocking receive, so one idle worker waits on the channel and the others
        // wait on the mutex. Encoding happens after the lock is dropped.
        std::lock_guard lock(shared->slices_mutex);
        if (shared->slices.receive(slice, shared->cancel) != core::tasks::WaitEnd::Ready) return;
      }
      const std::uint64_t index = slice->index;
      Encoded encoded{index, encode_slice(*shared, encoder, std::move(*slice))};
      const bool failed = !encoded.result;
      if (results.send(std::move(encoded)) != core::tasks::SendEnd::Sent) return;
      // The error has been sent, and the encoder may have stopped in the middle of a stream, so it
      // is not used for another slice.
      if (failed) return;
    }
  } catch (...) {
    // An exception leaving the thread would terminate the process. The lock is needed although
    // each worker sets only its own entry, because vector<bool> packs neighbouring entries into
    // the same word.
    std::lock_guard lock(shared->faults_mutex);
    shared->faulted[number] = true;
  }
}

// Encodes one slice as a stream of its own and cuts out the packets that belong to its body. A
// slot is taken separately for setup, for each chunk and for the finish, so a capture has to wait
// for one step at most, not for a whole slice.
Result<EncodedSlice> encode_slice(ParallelEncoder::Shared& shared, std::unique_ptr<CaptureEncoder>& encoder,
                                  Slice slice) {
  {
    auto slot = TRY(shared.slot());
    shared.activity_on(true);
    if (!encoder) {
      {
        // The first worker here gets the encoder started in create(); the others find null and
        // configure their own.
        std::lock_guard lock(shared.first_mutex);
        encoder = std::move(shared.first_encoder);
      }
      if (!encoder) {
        encoder = TRY(shared.configure());
      }
    } else if (auto opened = encoder->start_next_stream(); !opened) {
      return std::unexpected(opened.error());
    }
    // Slice lengths and packet choice were computed from the first encoder's counts. An encoder
    // with a different delay would keep the wrong packets.
    if (encoder->delay_frames() != shared.delay || encoder->trailing_frames() != shared.trailing ||
        encoder->padding_frames() != shared.padding) {
      return std::unexpected(prepare_failed());
    }
  }

  // Bounds the memory one slice's output may take: 9,500 bytes for each second begun, plus 64 KiB.
  // A 34.5-second slice counts as 35 seconds and may reach 398,036 bytes.
  const std::uint64_t limit = ceil_div(slice.samples.size(), shared.rate) * 9'500 + 65'536;
  std::vector<std::byte> output;
  const AacSink sink = [&](std::span<const std::byte> bytes) -> Status {
    if (output.size() + bytes.size() > limit) return std::unexpected(prepare_failed());
    output.insert(output.end(), bytes.begin(), bytes.end());
    return {};
  };

  std::span<const float> rest(slice.samples);
  while (!rest.empty()) {
    const std::size_t take = std::min(rest.size(), kEncodeChunkSamples);
    auto slot = TRY(shared.slot());
    shared.activity_on(true);
    TRY_VOID(encoder->push(rest.first(take), sink));
    if (encoder->pending_samples() > 0) {
      TRY_VOID(encoder->enqueue(encoder->encoded_pending(), sink));
    }
    // Drains everything outstanding before the slot is released at the end of this pass.
    while (encoder->outstanding() > 0) {
      TRY_VOID(encoder->acknowledge(sink));
    }
    rest = rest.subspan(take);
  }

  std::uint64_t finished = 0;
  {
    auto slot = TRY(shared.slot());
    shared.activity_on(true);
    finished = TRY(encoder->finish(sink));
  }

  auto packets = TRY(complete_packet_ranges(output));
  std::uint64_t body = slice.body_frames;
  // The last slice carries no body length, so it is whatever the encoder reports beyond the
  // lead-in.
  if (!slice.bounded) {
    if (finished < slice.skip_frames) return std::unexpected(prepare_failed());
    body = finished - slice.skip_frames;
  }
  auto kept = TRY(retained_packets(slice.skip_frames, body, shared.delay, !slice.bounded));
  const auto [first, end] = kept;
  // Too few packets for the wanted range is an error; a shorter copy would leave a gap in the
  // joined stream.
  if (first >= end || end > packets.size()) return std::unexpected(prepare_failed());
  const std::size_t from = packets[first].first;
  const std::size_t to = packets[end - 1].second;
  return EncodedSlice{std::vector<std::byte>(output.begin() + static_cast<std::ptrdiff_t>(from),
                                             output.begin() + static_cast<std::ptrdiff_t>(to)),
                      body};
}

}  // namespace

ParallelEncoder::ParallelEncoder(SourceGeometry geometry) : geometry_(geometry) {}

Result<std::unique_ptr<ParallelEncoder>> ParallelEncoder::create(Config config) {
  core::tasks::ChildCancel cancel(config.cancel);
  auto shared = std::make_shared<Shared>();
  shared->control = config.control;
  shared->cancel = cancel.token();
  shared->pressure = config.pressure;
  shared->activity = config.activity;
  shared->rate = config.rate;
  shared->float_samples = config.float_samples;
  shared->executable = config.executable;

  std::unique_ptr<CaptureEncoder> first;
  {
    // Only the setup is covered by this slot. Keeping it longer could block the workers when the
    // limit is one.
    auto slot = TRY(shared->slot());
    shared->activity_on(true);
    first = TRY(shared->configure());
  }
  shared->delay = first->delay_frames();
  shared->trailing = first->trailing_frames();
  shared->padding = first->padding_frames();
  auto geometry = TRY(SourceGeometry::create(config.rate, shared->delay, shared->trailing, shared->padding));

  const std::size_t count = std::max<std::size_t>(1, config.control->encoder_limit());
  std::unique_ptr<ParallelEncoder> encoder(new ParallelEncoder(geometry));
  encoder->cancel_ = std::move(cancel);
  encoder->encoder_delay_frames_ = shared->delay;
  // Both channels hold as many entries as may be in flight, so a worker can always deliver its
  // result without waiting for the caller.
  auto [slice_sender, slice_receiver] = core::tasks::bounded_channel<Slice>(count);
  auto [result_sender, result_receiver] = core::tasks::bounded_channel<Encoded>(count);
  shared->slices = std::move(slice_receiver);
  shared->first_encoder = std::move(first);
  shared->faulted.assign(count, false);
  encoder->slices_.emplace(std::move(slice_sender));
  encoder->results_.emplace(std::move(result_receiver));
  // The buffer never grows beyond one lead-in, body and lead-out, so later inserts do not
  // reallocate.
  encoder->buffer_.reserve(geometry.lead_in_samples + geometry.slice_samples + geometry.lead_out_samples);
  encoder->max_in_flight_ = count;
  encoder->shared_ = shared;
  for (std::size_t i = 0; i < count; ++i) {
    try {
      encoder->workers_.emplace_back(worker_main, shared, result_sender, i);
    } catch (...) {
      // Threads already started must be joined before the error is returned.
      encoder->stop_workers();
      return std::unexpected(prepare_failed());
    }
  }
  return encoder;
}

ParallelEncoder::~ParallelEncoder() { stop_workers(); }

// Cancels before joining, since a worker waiting for a slice or a slot would otherwise not end. A
// repeated call finds no workers, so the destructor may follow finish().
void ParallelEncoder::stop_workers() {
  cancel_.cancel();
  slices_.reset();
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (workers_[i].joinable()) workers_[i].join();
    if (shared_) {
      std::lock_guard lock(shared_->faults_mutex);
      if (shared_->faulted[i]) platform::log::error("talvorin-import: worker_join_failed=true");
    }
  }
  workers_.clear();
}

Status ParallelEncoder::push(std::span<const float> samples, const AacSink& sink) {
  const std::uint64_t limit = static_cast<std::uint64_t>(geometry_.rate) * 9'000;
  // The source may last 9,000 seconds in total. Testing the size first keeps the subtraction from
  // wrapping.
  if (samples.size() > limit || input_frames_ > limit - samples.size()) {
    return std::unexpected(WorkspaceError::audio_too_long());
  }
  input_frames_ += samples.size();
  while (!samples.empty()) {
    // Buffer length at which the next body and its lead-out are complete. With a body of 1,536,000
    // samples, a lead-in of 34,816 and a lead-out of 10,240, the first slice needs 1,546,240 and
    // later ones 1,581,056.
    const std::uint64_t wanted = next_start_ + geometry_.slice_samples + geometry_.lead_out_samples - buffer_start_;
    const std::size_t take = std::min<std::uint64_t>(samples.size(), wanted - buffer_.size());
    buffer_.insert(buffer_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (buffer_.size() == wanted) {
      TRY_VOID(dispatch(geometry_.slice_samples, false, sink));
    }
  }
  return {};
}

// Sends the front of the buffer as one slice; body counts neither lead-in nor lead-out. The
// positions advance only after a successful send.
Status ParallelEncoder::dispatch(std::uint64_t body, bool last, const AacSink& sink) {
  if (in_flight_ == max_in_flight_) {
    TRY_VOID(collect(sink));
  }
  if (cancel_.cancelled()) return std::unexpected(import_cancelled());
  // Length of the lead-in at the front of the buffer, 0 for the first slice.
  const std::uint64_t offset = next_start_ - buffer_start_;
  const std::uint64_t count = offset + body + (last ? 0 : geometry_.lead_out_samples);
  if (buffer_.size() < count) return std::unexpected(prepare_failed());
  if (!slices_ || slices_->closed()) return std::unexpected(prepare_failed());

  Slice slice;
  slice.bounded = !last;
  slice.samples.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
  slice.index = dispatched_;
  slice.skip_frames = TRY(to_output_frames(offset, geometry_.rate));
  if (!last) {
    slice.body_frames = TRY(to_output_frames(body, geometry_.rate));
  }
  if (slices_->send(std::move(slice), cancel_.token()) != core::tasks::SendEnd::Sent) {
    if (cancel_.cancelled()) return std::unexpected(import_cancelled());
    return std::unexpected(prepare_failed());
  }
  ++dispatched_;
  ++in_flight_;
  if (!last) {
    next_start_ += body;
    // Keeps the next slice's lead-in. With the lengths given in push(), the first dispatch moves
    // the buffer start to 1,501,184, leaving 45,056 samples.
    const std::uint64_t start = next_start_ > geometry_.lead_in_samples ? next_start_ - geometry_.lead_in_samples : 0;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start - buffer_start_));
    buffer_start_ = start;
  }
  return {};
}

// Returns once the next slice in order, and any finished ones directly after it, have reached the
// sink. If slices 1 and 2 arrive before 0, they wait in reorder_ and all three go out together.
Status ParallelEncoder::collect(const AacSink& sink) {
  for (;;) {
    if (auto found = reorder_.find(next_emit_); found != reorder_.end()) {
      while (found != reorder_.end()) {
        EncodedSlice slice = std::move(found->second);
        reorder_.erase(found);
        TRY_VOID(sink(slice.bytes));
        if (output_frames_ > UINT64_MAX - slice.frames) return std::unexpected(prepare_failed());
        output_frames_ += slice.frames;
        ++next_emit_;
        // Slices parked in reorder_ still count as in flight, which bounds how many can pile up
        // there.
        --in_flight_;
        found = reorder_.find(next_emit_);
      }
      return {};
    }
    if (cancel_.cancelled()) return std::unexpected(import_cancelled());
    std::optional<Encoded> message;
    // The short deadline brings the loop back to the cancellation check even when no result
    // arrives.
    const core::tasks::WaitEnd end = results_->receive(message, {}, core::tasks::Clock::now() + kCollectStep);
    if (end == core::tasks::WaitEnd::Closed) return std::unexpected(prepare_failed());
    if (end != core::tasks::WaitEnd::Ready) continue;
    if (!message->result) return std::unexpected(message->result.error());
    // Refuses an index already emitted, never dispatched or received twice.
    if (message->index < next_emit_ || message->index >= dispatched_ || reorder_.contains(message->index)) {
      return std::unexpected(prepare_failed());
    }
    reorder_.emplace(message->index, std::move(*message->result));
  }
}

Result<std::uint64_t> ParallelEncoder::finish(const AacSink& sink) {
  // Each earlier slice went out with its lead-out already buffered, so samples remain past
  // next_start_ unless the source was empty.
  if (input_frames_ <= next_start_) return std::unexpected(prepare_failed());
  TRY_VOID(dispatch(input_frames_ - next_start_, true, sink));
  while (in_flight_ > 0) {
    TRY_VOID(collect(sink));
  }
  stop_workers();
  return validate_encoded_frames(input_frames_, geometry_.rate, output_frames_);
}

}  // namespace talvorin::ondevice::encoders
