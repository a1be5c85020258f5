/*
 * Turns mono samples into AAC through a worker child, with the caller's thread and one pipeline
 * thread sharing the work. The caller gathers samples into chunks and sends them over a bounded
 * channel; the pipeline thread submits them to the client and returns one result per request.
 * Encoded audio takes another path, the client's message channel, and is handed to the sink on the
 * caller's thread while it sends or waits. A stream runs from handshake through push to finish,
 * which joins the thread, and only then can start_next_stream open another on the same child.
 */
#include "ondevice/encoders/encoder.hpp"

#include <cmath>
#include <deque>
#include <utility>

#include "ondevice/worker_codec/requests.hpp"

namespace talvorin::ondevice::encoders {

namespace rsp = worker_codec::response;
namespace req = worker_codec::request;

namespace {

constexpr std::size_t kMessageCapacity = 8;
// Equal to kMaxOutstanding: CaptureEncoder never has more than four requests unanswered, so
// neither pipeline channel can hold more than it has room for.
constexpr std::size_t kPipelineCapacity = 4;

// A submitted request whose reply is still due. `end` records which kind of answer is valid for
// it, and the deadline runs from its submission.
struct Awaited {
  capture::CaptureReply reply;
  bool end = false;
  core::tasks::Clock::time_point deadline;
};

// Matches the reply to its request: an end must be answered by EncodeFinished and a chunk by
// EncodeAccepted. Any other pairing means the two sides are out of step and becomes a failure.
EncodeResult checked(Result<worker_codec::Response> reply, bool end) {
  if (!reply) return reply.error();
  if (end) {
    if (const auto* finished = std::get_if<rsp::EncodeFinished>(&*reply)) {
      return EncodeFinishedFrames{finished->encoded_pcm_frames};
    }
    return prepare_failed();
  }
  if (std::holds_alternative<rsp::EncodeAccepted>(*reply)) return EncodeAccepted{};
  return prepare_failed();
}

// Body of the pipeline thread. Each pass does one thing, either settling the oldest reply or
// submitting one piece of work, and starts again; it sleeps only when neither is possible. `own`
// is the thread's stop token and `cancel` the encoder's, and both wake the same waker as the work
// channel and the replies.
void run_pipeline(std::stop_token own, std::shared_ptr<capture::CaptureClient> client, std::stop_token cancel,
                  bool float_samples, std::shared_ptr<std::atomic<bool>> utility,
                  core::tasks::ChannelReceiver<EncodeWork> work, core::tasks::ChannelSender<EncodeResult> results) {
  auto waker = std::make_shared<core::tasks::Waker>();
  core::tasks::StopWake own_wake(own, waker);
  core::tasks::StopWake cancel_wake(cancel, waker);
  work.set_waker(waker);
  std::deque<Awaited> awaited;
  bool end_submitted = false;

  // Results are passed on in submission order; the send gives up when the token fires.
  auto pass_on = [&](EncodeResult result) {
    return results.send(std::move(result), cancel) == core::tasks::SendEnd::Sent;
  };

  for (;;) {
    // The epoch is read before anything is checked, so a wake that comes between the checks and
    // the wait below changes it and is not lost.
    const std::uint64_t seen = waker->epoch();
    if (own.stop_requested() || cancel.stop_requested()) return;

    if (!awaited.empty()) {
      Awaited& oldest = awaited.front();
      std::optional<Result<worker_codec::Response>> reply;
      const core::tasks::WaitEnd end = oldest.reply.poll(reply);
      std::optional<EncodeResult> result;
      if (end == core::tasks::WaitEnd::Ready) {
        // A ready reply is taken even when its deadline has passed, because the deadline is looked
        // at only if nothing has arrived.
        result = checked(std::move(*reply), oldest.end);
      } else if (end == core::tasks::WaitEnd::Closed || core::tasks::Clock::now() >= oldest.deadline) {
        result = prepare_failed();
      }
      if (result) {
        // Anything but an acceptance, so a finished stream or an error, is the final result, and
        // the thread ends after passing it on.
        const bool last = !std::holds_alternative<EncodeAccepted>(*result);
        awaited.pop_front();
        if (!pass_on(std::move(*result)) || last) return;
        continue;
      }
    }

    if (awaited.size() < kMaxOutstanding && !end_submitted) {
      std::optional<EncodeWork> item;
      const core::tasks::WaitEnd end = work.try_receive(item);
      if (end == core::tasks::WaitEnd::Closed) return;
      if (end == core::tasks::WaitEnd::Ready) {
        worker_codec::Request request = req::EncodeEnd{};
        std::vector<std::byte> payload;
        const bool is_end = std::holds_alternative<EncodeEnd>(*item);
        if (!is_end) {
          payload = std::move(std::get<std::vector<std::byte>>(*item));
          const std::uint64_t bytes = payload.size();
          // The frame count comes from the byte count: a full chunk of 262,144 samples is 524,288
          // bytes as 16-bit or 1,048,576 as float. The utility flag is read anew for each chunk,
          // so a change takes effect from the next one; without a flag it counts as false.
          request =
              req::EncodeAudio{bytes / (float_samples ? 4 : 2), bytes,
                               float_samples ? worker_codec::SampleFormat::Float32 : worker_codec::SampleFormat::Pcm16,
                               utility && utility->load()};
        }
        auto reply = submit_step(*client, std::move(request), std::move(payload), cancel);
        // A failed submission is reported at once, ahead of replies still awaited, and ends the
        // stream.
        if (!reply) {
          (void)results.send(reply.error());
          return;
        }
        // The reply may have arrived before its waker was set. Starting another pass instead of
        // waiting polls it again, so it is not missed.
        reply->set_waker(waker);
        awaited.push_back(Awaited{std::move(*reply), is_end, core::tasks::Clock::now() + kEncodeStepLimit});
        end_submitted = is_end;
        continue;
      }
    }

    // Replies are settled in submission order and share one limit, so the oldest has the earliest
    // deadline and is the only one to wait for.
    const core::tasks::Clock::time_point deadline =
        awaited.empty() ? core::tasks::kNoDeadline : awaited.front().deadline;
    waker->wait(seen, deadline);
  }
}

}  // namespace

std::vector<std::byte> pcm16_payload(std::span<const float> samples) {
  std::vector<std::byte> bytes(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float sample = samples[i];
    // NaN keeps this zero: clamping would let it through, and converting it to an integer is
    // undefined.
    std::int32_t value = 0;
    if (!std::isnan(sample)) {
      // Scaling by a power of two and the split into whole and fraction are exact in float,
      // so this rounds half away from zero without a library call (the import's hot loop).
      const float scaled = std::clamp(sample, -1.0F, 1.0F) * 32'768.0F;
      // The cast truncates toward zero, so the fraction has the sample's sign: a scaled -1.5
      // splits into -1 and -0.5 and becomes -2.
      const auto whole = static_cast<std::int32_t>(scaled);
      const float fraction = scaled - static_cast<float>(whole);
      value = whole + (fraction >= 0.5F ? 1 : 0) - (fraction <= -0.5F ? 1 : 0);
      // Only the top needs a cap: 1.0 scales to 32,768, one above the 16-bit range, while -1.0
      // gives -32,768, which fits.
      value = std::min(value, 32'767);
    }
    const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
    bytes[2 * i] = static_cast<std::byte>(bits & 0xFF);
    bytes[2 * i + 1] = static_cast<std::byte>(bits >> 8);
  }
  return bytes;
}

EncodePipeline start_pipeline(std::shared_ptr<capture::CaptureClient> client, std::stop_token cancel,
                              bool float_samples, std::shared_ptr<std::atomic<bool>> utility) {
  auto [work_sender, work_receiver] = core::tasks::bounded_channel<EncodeWork>(kPipelineCapacity);
  auto [result_sender, result_receiver] = core::tasks::bounded_channel<EncodeResult>(kPipelineCapacity);
  EncodePipeline pipeline{std::move(work_sender), std::move(result_receiver), {}};
  // jthread passes its own stop token as the first argument. The task is the last member of
  // EncodePipeline and so is destroyed first, which stops and joins the thread before the channel
  // ends go away.
  pipeline.task = std::jthread(run_pipeline, std::move(client), std::move(cancel), float_samples, std::move(utility),
                               std::move(work_receiver), std::move(result_sender));
  return pipeline;
}

Result<capture::CaptureReply> submit_step(capture::CaptureClient& client, worker_codec::Request request,
                                          std::vector<std::byte> payload, std::stop_token cancel) {
  if (cancel.stop_requested()) return std::unexpected(import_cancelled());
  // Writing is synchronous: the worker reads its input on a thread of its own, so a write
  // only waits for room in the pipe.
  return TRY(client.submit(std::move(request), std::move(payload)));
}

Result<worker_codec::Response> response_step(capture::CaptureReply& reply, std::stop_token cancel) {
  std::optional<Result<worker_codec::Response>> answer;
  switch (reply.wait(answer, cancel, core::tasks::Clock::now() + kEncodeStepLimit)) {
    case core::tasks::WaitEnd::Ready:
      return std::move(*answer);
    case core::tasks::WaitEnd::Stopped:
      return std::unexpected(import_cancelled());
    case core::tasks::WaitEnd::Closed:
    case core::tasks::WaitEnd::TimedOut:
      break;
  }
  // The channel can close or time out just as a stop is requested. Checking again reports that as
  // a cancellation, not as a failure.
  if (cancel.stop_requested()) return std::unexpected(import_cancelled());
  return std::unexpected(prepare_failed());
}

// cancel_ is made from the caller's token, and a stop token cannot request a stop, so cancelling
// this encoder leaves the caller's other work alone.
CaptureEncoder::CaptureEncoder(Config config, std::shared_ptr<capture::CaptureClient> client,
                               core::tasks::ChannelReceiver<capture::CaptureMessage> messages)
    : client_(std::move(client)),
      messages_(std::move(messages)),
      cancel_(config.cancel),
      utility_(std::move(config.utility)),
      rate_(config.rate),
      float_samples_(config.float_samples) {
  messages_.set_waker(waker_);
  cancel_wake_.emplace(cancel_.token(), waker_);
}

// Returns an encoder only once the child has answered the handshake, so the delay, trailing and
// padding frames are known before the first push.
Result<std::unique_ptr<CaptureEncoder>> CaptureEncoder::configured(Config config) {
  if (config.rate < 8'000 || config.rate > 192'000) return std::unexpected(prepare_failed());
  auto [events, messages] = core::tasks::bounded_channel<capture::CaptureMessage>(kMessageCapacity);
  // The observer and the executable lookup are copied here, before the configuration is moved into
  // the encoder.
  auto client = capture::CaptureClient::new_inner(std::move(events), config.observer, true, config.executable);
  std::unique_ptr<CaptureEncoder> encoder(new CaptureEncoder(std::move(config), client, std::move(messages)));

  auto ready = encoder->handshake();
  if (!ready) {
    client->shutdown();
    return std::unexpected(ready.error());
  }
  encoder->encoder_delay_frames_ = ready->encoder_delay_frames;
  encoder->encoder_trailing_frames_ = ready->encoder_trailing_frames;
  encoder->resampler_padding_frames_ = ready->resampler_padding_frames;
  encoder->open_pipeline();
  // push sends the buffer as soon as it holds a full chunk and clearing keeps the capacity, so
  // this one allocation serves the encoder's whole life.
  encoder->pending_.reserve(kEncodeChunkSamples);
  return encoder;
}

void CaptureEncoder::open_pipeline() {
  pipeline_.emplace(start_pipeline(client_, cancel_.token(), float_samples_, utility_));
  pipeline_->results.set_waker(waker_);
}

// Talks to the client directly and blocks for the answer, so it runs only while no pipeline thread
// exists.
Result<rsp::EncodeReady> CaptureEncoder::handshake() {
  auto reply = TRY(submit_step(*client_, req::EncodeBegin{rate_}, {}, cancel_.token()));
  auto response = TRY(response_step(reply, cancel_.token()));
  if (const auto* ready = std::get_if<rsp::EncodeReady>(&response)) return *ready;
  return std::unexpected(prepare_failed());
}

CaptureEncoder::~CaptureEncoder() {
  cancel_.cancel();
  // The client is shut down before the join because the thread may be inside a submit, which takes
  // no stop token.
  client_->shutdown();
  if (pipeline_) {
    pipeline_->task.request_stop();
    if (pipeline_->task.joinable()) pipeline_->task.join();
  }
}

Status CaptureEncoder::push(std::span<const float> samples, const AacSink& sink) {
  const std::uint64_t limit = static_cast<std::uint64_t>(rate_) * 9'000;
  // The first test keeps the subtraction in the second from wrapping. At 48,000 Hz the limit is
  // 432,000,000 frames, and a refused call has changed nothing.
  if (samples.size() > limit || input_frames_ > limit - samples.size()) {
    return std::unexpected(WorkspaceError::audio_too_long());
  }
  input_frames_ += samples.size();
  while (!samples.empty()) {
    // At least one place is free here, as a full buffer is sent at once. Pushing 300,000 samples
    // into an empty buffer sends 262,144 and keeps 37,856.
    const std::size_t room = kEncodeChunkSamples - pending_.size();
    const std::size_t take = std::min(room, samples.size());
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (pending_.size() == kEncodeChunkSamples) {
      TRY_VOID(enqueue(encoded_pending(), sink));
    }
  }
  return {};
}

std::vector<std::byte> CaptureEncoder::encoded_pending() {
  std::vector<std::byte> payload = float_samples_ ? worker_codec::encode_samples(pending_) : pcm16_payload(pending_);
  pending_.clear();
  return payload;
}

// Sends one request, first waiting for an answer if four are outstanding. The count rises only
// after the send succeeds, so it matches the results still to come.
Status CaptureEncoder::enqueue(EncodeWork work, const AacSink& sink) {
  if (outstanding_ == kMaxOutstanding) {
    TRY_VOID(acknowledge(sink));
  }
  if (cancel_.cancelled()) return std::unexpected(import_cancelled());
  if (!pipeline_) return std::unexpected(prepare_failed());
  switch (pipeline_->work.send(std::move(work), cancel_.token())) {
    case core::tasks::SendEnd::Sent:
      break;
    case core::tasks::SendEnd::Stopped:
      return std::unexpected(import_cancelled());
    case core::tasks::SendEnd::Closed:
      return std::unexpected(prepare_failed());
  }
  ++outstanding_;
  return drain(sink);
}

// Waits for one result and hands audio to the sink meanwhile, so the bounded message channel keeps
// emptying. Call it only with a request outstanding; otherwise no result is due and it waits until
// cancelled or a channel closes.
Status CaptureEncoder::acknowledge(const AacSink& sink) {
  if (!pipeline_) return std::unexpected(prepare_failed());
  for (;;) {
    const std::uint64_t seen = waker_->epoch();
    if (cancel_.cancelled()) return std::unexpected(import_cancelled());
    std::optional<EncodeResult> result;
    const core::tasks::WaitEnd got = pipeline_->results.try_receive(result);
    if (got == core::tasks::WaitEnd::Closed) return std::unexpected(prepare_failed());
    if (got == core::tasks::WaitEnd::Ready) {
      if (auto* error = std::get_if<WorkspaceError>(&*result)) return std::unexpected(std::move(*error));
      if (const auto* finished = std::get_if<EncodeFinishedFrames>(&*result)) {
        // The finished count must answer the last outstanding request and come once per stream.
        if (outstanding_ != 1 || finished_frames_) return std::unexpected(prepare_failed());
        finished_frames_ = TRY(validate_encoded_frames(input_frames_, rate_, finished->frames));
      }
      --outstanding_;
      return drain(sink);
    }
    std::optional<capture::CaptureMessage> message;
    const core::tasks::WaitEnd queued = messages_.try_receive(message);
    if (queued == core::tasks::WaitEnd::Closed) return std::unexpected(prepare_failed());
    if (queued == core::tasks::WaitEnd::Ready) {
      TRY_VOID(emit(std::move(*message), sink));
      continue;
    }
    // No deadline is needed here, because the pipeline thread turns an overdue reply into a
    // failure result, which wakes this wait.
    waker_->wait(seen, core::tasks::kNoDeadline);
  }
}

// Takes what is queued now without waiting. A closed channel simply ends the loop; acknowledge is
// where it becomes an error.
Status CaptureEncoder::drain(const AacSink& sink) {
  for (;;) {
    std::optional<capture::CaptureMessage> message;
    if (messages_.try_receive(message) != core::tasks::WaitEnd::Ready) return {};
    TRY_VOID(emit(std::move(*message), sink));
  }
}

Status CaptureEncoder::emit(capture::CaptureMessage message, const AacSink& sink) {
  auto* frame = std::get_if<capture::CaptureFrame>(&message);
  if (frame == nullptr || !std::holds_alternative<rsp::AacFrames>(frame->response)) {
    return std::unexpected(prepare_failed());
  }
  return sink(frame->payload);
}

// Sends the partial last chunk before the end request, then collects every answer. After the
// finished result the pipeline thread returns by itself, so the join is short, and dropping the
// pipeline is what lets start_next_stream run.
Result<std::uint64_t> CaptureEncoder::finish(const AacSink& sink) {
  if (!pending_.empty()) {
    TRY_VOID(enqueue(encoded_pending(), sink));
  }
  TRY_VOID(enqueue(EncodeEnd{}, sink));
  while (outstanding_ > 0) {
    TRY_VOID(acknowledge(sink));
  }
  if (pipeline_) {
    if (pipeline_->task.joinable()) pipeline_->task.join();
    pipeline_.reset();
  }
  if (!finished_frames_) return std::unexpected(prepare_failed());
  return *finished_frames_;
}

Status CaptureEncoder::start_next_stream() {
  if (pipeline_ || outstanding_ != 0 || !pending_.empty()) return std::unexpected(prepare_failed());
  auto ready = TRY(handshake());
  // delay_frames and its companions describe every stream of this encoder, so a child that reports
  // other values for a later stream is refused.
  if (ready.encoder_delay_frames != encoder_delay_frames_ ||
      ready.encoder_trailing_frames != encoder_trailing_frames_ ||
      ready.resampler_padding_frames != resampler_padding_frames_) {
    return std::unexpected(prepare_failed());
  }
  open_pipeline();
  input_frames_ = 0;
  finished_frames_.reset();
  return {};
}

}  // namespace talvorin::ondevice::encoders
