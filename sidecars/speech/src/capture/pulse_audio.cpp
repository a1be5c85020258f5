/*
 * Lists sources, records from one, plays short clips and asks whether output is muted, all over
 * one shared libpulse connection. PulseAudioSystem opens that connection on first use and owns the
 * threaded main loop and context, which record streams and clip players borrow. Callers take the
 * loop's lock, start an operation and wait; libpulse callbacks run on the loop thread with that
 * lock held and signal the waiter. Streams and players register with the system, so connect()
 * won't replace a lost connection while one of them still points at it. Each clears its callbacks
 * before it is destroyed.
 */
#include "capture/pulse_audio.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <pulse/pulseaudio.h>

namespace speech::capture {
namespace {

// Frames per fragment asked of the server; a delivery may still be larger, and on_read then splits
// it.
constexpr std::uint32_t kTapFrames = 1024;
// Shared by the clip player and the probe in output_is_silent. If the names differed, the server
// could route the probe to another sink than the clip.
constexpr const char* kClipStreamName = "Talvorin voice sample";

// Clip samples are taken as 16 kHz mono, so 16,000 floats play for one second.
pa_sample_spec clip_spec() { return pa_sample_spec{PA_SAMPLE_FLOAT32LE, 16000, 1}; }

// The server to connect to. libpulse finds the user's server through PULSE_SERVER or
// XDG_RUNTIME_DIR; the desktop starts this worker with a cleared environment that has neither,
// so the user's standard socket is named here (empty: libpulse's own choice).
std::string server_address() {
  if (std::getenv("PULSE_SERVER") || std::getenv("XDG_RUNTIME_DIR")) return {};
  const std::string socket = "/run/user/" + std::to_string(::getuid()) + "/pulse/native";
  struct stat info {};
  // A missing path or one that is not a socket falls back to libpulse's own search instead of
  // forcing a connection that must fail.
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return {};
  return "unix:" + socket;
}

frames::Failure device_unavailable() { return frames::Failure::of(frames::CaptureFailure::DeviceUnavailable); }

// Holds the main loop's lock for a scope.
class Locked {
 public:
  // Not for use in callbacks: they already run under the lock, and libpulse forbids taking it on
  // the loop thread.
  explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Locked() { pa_threaded_mainloop_unlock(loop_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Waits (lock held) until an operation has finished; false when it could not start.
bool wait_for(pa_threaded_mainloop* loop, pa_operation* operation) {
  // The wait below gives up the lock so that the loop thread can run callbacks, and it ends only
  // on a signal. An operation passed here therefore needs a callback that signals the loop.
  if (!operation) return false;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
  // A cancelled operation, for instance after the connection is lost, also leaves the RUNNING
  // state but counts as a failure.
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

// Collects the answers of one query. It lives on the caller's stack and the callbacks write to it
// through a raw pointer, so the caller must stay in wait_for until the operation has ended.
struct ListQuery {
  pa_threaded_mainloop* loop;
  std::vector<CaptureInput> inputs;
  std::string default_source;
  std::string default_sink;
  bool sink_silent = false;
  bool monitors = false;  // list the monitors of outputs instead of the sources
};

// Either name may be null when the server has no default; the string then stays empty.
void on_server_info(pa_context*, const pa_server_info* info, void* data) {
  auto* query = static_cast<ListQuery*>(data);
  if (info && info->default_source_name) query->default_source = info->default_source_name;
  if (info && info->default_sink_name) query->default_sink = info->default_sink_name;
  pa_threaded_mainloop_signal(query->loop, 0);
}

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* query = static_cast<ListQuery*>(data);
  // Called once per source and a last time with eol set. Only that last call signals, so the
  // waiter wakes to a full list.
  if (eol || !info) {
    pa_threaded_mainloop_signal(query->loop, 0);
    return;
  }
  // Monitors carry what a sink plays, not a microphone.
  if ((info->monitor_of_sink != PA_INVALID_INDEX) != query->monitors) return;
  if (!info->name || !*info->name) return;
  const char* name = info->description && *info->description ? info->description : nullptr;
  if (!name) return;
  // The default flag is filled in later by sources(). Rate and channels are the source's own, and
  // record() opens its stream with them.
  query->inputs.push_back(CaptureInput{info->name, name, false, info->sample_spec.rate, info->sample_spec.channels});
}

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto* query = static_cast<ListQuery*>(data);
  // Silent means muted or with the loudest channel at zero: a sink at 0% left and 40% right is not
  // silent.
  if (!eol && info) query->sink_silent = info->mute || pa_cvolume_max(&info->volume) == PA_VOLUME_MUTED;
  if (eol || !info) pa_threaded_mainloop_signal(query->loop, 0);
}

// The event value packs a facility and a type, so each is masked out before comparing. New sources
// are ignored, while a change may be as small as a volume step.
void on_subscription_event(pa_context*, pa_subscription_event_type_t event, std::uint32_t index, void* data) {
  if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE) return;
  const auto kind = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (kind == PA_SUBSCRIPTION_EVENT_REMOVE || kind == PA_SUBSCRIPTION_EVENT_CHANGE)
    static_cast<PulseAudioSystem*>(data)->source_event(index);
}

void signal_stream_state(pa_stream*, void* data) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
}

void on_context_state(pa_context*, void* data) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
}

// Waits (lock held) until the stream is ready or has failed.
bool wait_ready(pa_threaded_mainloop* loop, pa_stream* stream) {
  // The state is read before waiting and the lock is held in between, so a change can't slip past
  // unseen. The stream's state callback must be set before connecting, since it sends the signal
  // that ends the wait.
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) return true;
    if (!PA_STREAM_IS_GOOD(state)) return false;
    pa_threaded_mainloop_wait(loop);
  }
}

}  // namespace

// One record stream. Its callbacks run on the main loop thread with the loop's lock held; the
// worker's calls take the lock themselves.
class PulseRecordStream final : public RecordStream {
 public:
  PulseRecordStream(PulseAudioSystem& system, pa_threaded_mainloop* loop, pa_context* context, std::string source,
                    std::uint32_t rate, std::uint32_t channels, std::uint32_t max_tap_frames, AudioTap tap,
                    std::function<void()> changed)
      : system_(system),
        loop_(loop),
        context_(context),
        source_(std::move(source)),
        rate_(rate),
        channels_(channels),
        max_tap_frames_(std::max<std::uint32_t>(max_tap_frames, 1)),
        tap_(std::move(tap)),
        changed_(std::move(changed)) {}

  // Once the lock is released, neither a source event nor a stream callback can reach this object.
  // Removing a stream whose open() failed finds nothing in the list and does no harm.
  ~PulseRecordStream() override {
    Locked lock(loop_);
    system_.remove_stream(this);
    close_locked();
  }

  frames::Status open() {
    Locked lock(loop_);
    // A failure returns here, so a stream that never opened is not registered for source events.
    TRY(open_locked());
    system_.add_stream(this);
    return frames::ok();
  }

  std::uint32_t rate() const override { return rate_; }
  std::uint32_t channels() const override { return channels_; }

  void pause() override {
    Locked lock(loop_);
    // The flag is set before corking because on_read can still run while the wait below has
    // released the lock; audio arriving then is dropped. A second pause, or one on a stream that
    // isn't ready, sends nothing to the server.
    if (paused_.exchange(true) || !stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    wait_for(loop_, pa_stream_cork(stream_, 1, &PulseRecordStream::on_success, loop_));
  }

  bool running() const override {
    Locked lock(loop_);
    return !paused_ && stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY;
  }

  // Replaces the stream with a new one on the same source, rate and channels, and also ends a
  // pause. The object stays registered throughout; if reopening fails, running() is false and
  // restart can be called again.
  frames::Status restart() override {
    Locked lock(loop_);
    close_locked();
    paused_ = false;
    return open_locked();
  }

  // The source this stream records from was removed or changed.
  void source_event(std::uint32_t index) {
    // Without ready_ the index is either not known yet or left over from a closed stream, and
    // could match a different source.
    if (ready_ && index == source_index_) changed_();
  }

 private:
  frames::Status open_locked() {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate_, static_cast<std::uint8_t>(channels_)};
    stream_ = pa_stream_new(context_, "Talvorin capture", &spec, nullptr);
    if (!stream_) return device_unavailable();
    // Callbacks go in before connecting: wait_ready depends on on_state for its wake-up.
    pa_stream_set_state_callback(stream_, &PulseRecordStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseRecordStream::on_read, this);
    pa_stream_set_moved_callback(stream_, &PulseRecordStream::on_moved, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // In bytes: for two channels 1024 * 2 * 4 = 8192, which at 48 kHz is about 21 ms of audio.
    attr.fragsize = kTapFrames * channels_ * sizeof(float);
    // The capture stays on the chosen input: when it goes away the stream fails instead of
    // being moved to another microphone.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0 || !wait_ready(loop_, stream_)) {
      close_locked();
      return device_unavailable();
    }
    // The server assigns the device while connecting, so the index can be read only once the
    // stream is ready.
    source_index_ = pa_stream_get_device_index(stream_);
    // Set last, so that a failure while connecting is reported by the return value alone and not
    // through changed_ as well.
    ready_ = true;
    return frames::ok();
  }

  void close_locked() {
    ready_ = false;
    if (!stream_) return;
    // Disconnecting finishes later on the loop thread, when this object may be gone. With the
    // callbacks cleared first, nothing calls into it.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  static void on_success(pa_stream*, int, void* data) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
  }

  // Serves two readers: the signal wakes wait_ready during opening, and changed_ reports a stream
  // lost after it was ready.
  static void on_state(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseRecordStream*>(data);
    pa_threaded_mainloop_signal(self->loop_, 0);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (self->ready_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) self->changed_();
  }

  static void on_moved(pa_stream*, void* data) { static_cast<PulseRecordStream*>(data)->changed_(); }

  static void on_read(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<PulseRecordStream*>(data);
    for (;;) {
      const void* bytes = nullptr;
      std::size_t length = 0;
      // Zero length means the buffer is empty, and there is then nothing to drop.
      if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) return;
      const std::size_t frame_bytes = self->channels_ * sizeof(float);
      // Null bytes with a length mark a hole in the recording. Holes and paused audio skip the tap
      // but are still dropped below, or the next peek would return the same block again.
      if (bytes && !self->paused_) {
        // The server may hand over more than one buffer's worth at once (a source with
        // large blocks, a late wake-up): each piece that fits a ring slot is one buffer.
        const auto* samples = static_cast<const float*>(bytes);
        std::size_t frames = length / frame_bytes;
        while (frames > 0) {
          // The constructor keeps max_tap_frames_ at 1 or more, so take is never 0 and the loop
          // ends. With a limit of 1024, a block of 2500 frames reaches the tap as 1024, 1024 and
          // 452.
          const auto take = static_cast<std::uint32_t>(std::min<std::size_t>(frames, self->max_tap_frames_));
          self->tap_(samples, self->channels_, take);
          // Samples are interleaved, so the pointer moves by frames times channels.
          samples += std::size_t{take} * self->channels_;
          frames -= take;
        }
      }
      pa_stream_drop(stream);
    }
  }

  PulseAudioSystem& system_;
  pa_threaded_mainloop* loop_;
  // Borrowed from the system, like loop_; this class never releases either.
  pa_context* context_;
  std::string source_;
  pa_stream* stream_ = nullptr;
  std::uint32_t source_index_ = PA_INVALID_INDEX;
  std::uint32_t rate_;
  std::uint32_t channels_;
  std::uint32_t max_tap_frames_;
  AudioTap tap_;
  // Runs on the loop thread with the lock held, so it must hand the work to another thread: pause,
  // restart, running and the destructor all take the lock.
  std::function<void()> changed_;
  bool ready_ = false;
  std::atomic<bool> paused_{false};
};

namespace {

// Plays one clip once. on_write feeds the samples as the server makes room, and a drain then tells
// when the last one has been heard. done_ ensures that at most one of finished_ and interrupted_
// is called, and only once.
class PulseClipPlayer final : public ClipPlayer {
 public:
  PulseClipPlayer(PulseAudioSystem& system, pa_threaded_mainloop* loop, std::vector<float> samples,
                  std::function<void()> finished, std::function<void()> interrupted)
      : system_(system),
        loop_(loop),
        samples_(std::move(samples)),
        finished_(std::move(finished)),
        interrupted_(std::move(interrupted)) {
    Locked lock(loop_);
    // Counted here and not in open(), so the destructor's remove_player always has its match, even
    // when opening fails.
    system_.add_player();
  }

  ~PulseClipPlayer() override {
    {
      Locked lock(loop_);
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        // The drain's callback holds a pointer to this player, so a pending drain is cancelled
        // before the memory goes away.
        if (drain_) {
          pa_operation_cancel(drain_);
          pa_operation_unref(drain_);
        }
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
      }
      system_.remove_player();
    }
    // The stream is gone by now and no callback can read the samples, so they are zeroed without
    // the lock.
    std::fill(samples_.begin(), samples_.end(), 0.0f);
  }

  // On failure the stream is left as it is; the destructor disconnects and releases it.
  frames::Status open(pa_context* context) {
    Locked lock(loop_);
    const pa_sample_spec spec = clip_spec();
    stream_ = pa_stream_new(context, kClipStreamName, &spec, nullptr);
    if (!stream_) return device_unavailable();
    pa_stream_set_state_callback(stream_, &PulseClipPlayer::on_state, this);
    pa_stream_set_write_callback(stream_, &PulseClipPlayer::on_write, this);
    // The null device lets the server choose the sink, as the probe in output_is_silent does.
    if (pa_stream_connect_playback(stream_, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0)
      return device_unavailable();
    if (!wait_ready(loop_, stream_)) return device_unavailable();
    ready_ = true;
    return frames::ok();
  }

 private:
  static void on_state(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseClipPlayer*>(data);
    pa_threaded_mainloop_signal(self->loop_, 0);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (self->ready_ && !self->done_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
      self->done_ = true;
      self->interrupted_();
    }
  }

  static void on_write(pa_stream* stream, std::size_t room, void* data) {
    auto* self = static_cast<PulseClipPlayer*>(data);
    const std::size_t total = self->samples_.size() * sizeof(float);
    // The server may ask for more after the end; returning here keeps a second drain from being
    // started.
    if (self->written_ >= total) return;
    // One second of audio is 64,000 bytes: with room for 40,000 the first call writes those, the
    // next writes the other 24,000 and starts the drain.
    const std::size_t length = std::min(room, total - self->written_);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(self->samples_.data()) + self->written_;
    // With no free callback libpulse copies the bytes, so it keeps no pointer into samples_.
    if (pa_stream_write(stream, bytes, length, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    self->written_ += length;
    if (self->written_ >= total) self->drain_ = pa_stream_drain(stream, &PulseClipPlayer::on_drained, self);
  }

  static void on_drained(pa_stream*, int success, void* data) {
    auto* self = static_cast<PulseClipPlayer*>(data);
    if (self->done_) return;
    self->done_ = true;
    if (success)
      self->finished_();
    else
      self->interrupted_();
  }

  PulseAudioSystem& system_;
  pa_threaded_mainloop* loop_;
  pa_stream* stream_ = nullptr;
  pa_operation* drain_ = nullptr;
  std::vector<float> samples_;
  // Counts bytes, not samples.
  std::size_t written_ = 0;
  std::function<void()> finished_;
  std::function<void()> interrupted_;
  bool ready_ = false;
  bool done_ = false;
};

}  // namespace

PulseAudioSystem::~PulseAudioSystem() { disconnect(); }

void PulseAudioSystem::disconnect() {
  if (!loop_) return;
  // The loop thread is stopped first, so the context can then be released without the lock. The
  // caller must not hold the lock here, because the stop waits for that thread to finish.
  pa_threaded_mainloop_stop(loop_);
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
}

// Returns true with a ready context, reusing the present one if it still is. A failed attempt
// tears everything down again, so whenever loop_ is set on entry context_ is set too.
bool PulseAudioSystem::connect() {
  if (loop_) {
    {
      Locked lock(loop_);
      if (pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
      // Streams and players hold the main loop: a lost server is connected to again only
      // once they are all gone.
      if (!streams_.empty() || players_ > 0) return false;
    }
    // Called outside the block above because the lock must be free before the loop is stopped.
    disconnect();
  }
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) return false;
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Talvorin Speech");
  if (!context_ || pa_threaded_mainloop_start(loop_) < 0) {
    disconnect();
    return false;
  }
  const std::string server = server_address();
  bool ready = false;
  {
    Locked lock(loop_);
    // Holding the lock from here to the wait keeps the loop thread from reporting a state before
    // this thread listens for it.
    pa_context_set_state_callback(context_, on_context_state, loop_);
    if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
      for (;;) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) {
          ready = true;
          break;
        }
        if (!PA_CONTEXT_IS_GOOD(state)) break;
        pa_threaded_mainloop_wait(loop_);
      }
    }
    if (ready) {
      pa_context_set_subscribe_callback(context_, &on_subscription_event, this);
      // Nobody waits for the reply, so the operation's reference is dropped at once; the request
      // itself still goes through.
      if (auto* subscribed = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr))
        pa_operation_unref(subscribed);
    }
  }
  if (!ready) disconnect();
  return ready;
}

void PulseAudioSystem::source_event(std::uint32_t index) {
  // Reached from the loop thread with the lock held, so no other thread can change the list during
  // the walk.
  for (PulseRecordStream* stream : streams_) stream->source_event(index);
}

void PulseAudioSystem::add_stream(PulseRecordStream* stream) { streams_.push_back(stream); }

void PulseAudioSystem::remove_stream(PulseRecordStream* stream) { std::erase(streams_, stream); }

void PulseAudioSystem::add_player() { ++players_; }

void PulseAudioSystem::remove_player() { --players_; }

frames::Result<std::vector<CaptureInput>> PulseAudioSystem::inputs() { return sources(false); }

frames::Result<std::vector<CaptureInput>> PulseAudioSystem::monitors() { return sources(true); }

frames::Result<std::vector<CaptureInput>> PulseAudioSystem::sources(bool monitors) {
  if (!connect()) return device_unavailable();
  ListQuery query{loop_, {}, {}, {}, false, monitors};
  // Taken only after connect(), which locks for itself and may have to stop the loop.
  Locked lock(loop_);
  if (!wait_for(loop_, pa_context_get_server_info(context_, on_server_info, &query))) return device_unavailable();
  if (!wait_for(loop_, pa_context_get_source_info_list(context_, on_source_info, &query))) return device_unavailable();
  // Listed ids are never empty, so a server without a default source marks no input as default.
  for (auto& input : query.inputs) input.is_default = input.id == query.default_source;
  return std::move(query.inputs);
}

frames::Result<std::unique_ptr<RecordStream>> PulseAudioSystem::record(const CaptureInput& input,
                                                                       std::uint32_t max_tap_frames, AudioTap tap,
                                                                       std::function<void()> changed) {
  if (!connect()) return device_unavailable();
  auto stream = std::make_unique<PulseRecordStream>(*this, loop_, context_, input.id, input.rate, input.channels,
                                                    max_tap_frames, std::move(tap), std::move(changed));
  // On failure the stream is destroyed on return, and its destructor closes what was opened.
  TRY(stream->open());
  return std::unique_ptr<RecordStream>(std::move(stream));
}

// Any failure along the way gives false, so an unknown state counts as not silent.
bool PulseAudioSystem::output_is_silent() {
  if (!connect()) return false;
  // The clip goes wherever the server routes a stream of its name (the client's configured
  // sink, a remembered route, else the default sink), so that is the sink to ask: a corked
  // stream of the same kind finds it without playing anything.
  ListQuery query{loop_, {}, {}, {}, false};
  Locked lock(loop_);
  const pa_sample_spec spec = clip_spec();
  pa_stream* probe = pa_stream_new(context_, kClipStreamName, &spec, nullptr);
  if (!probe) return false;
  pa_stream_set_state_callback(probe, &signal_stream_state, loop_);
  std::uint32_t sink = PA_INVALID_INDEX;
  if (pa_stream_connect_playback(probe, nullptr, nullptr, PA_STREAM_START_CORKED, nullptr, nullptr) >= 0 &&
      wait_ready(loop_, probe))
    sink = pa_stream_get_device_index(probe);
  // The probe's callback is cleared before disconnecting, as for the other streams.
  pa_stream_set_state_callback(probe, nullptr, nullptr);
  pa_stream_disconnect(probe);
  pa_stream_unref(probe);
  if (sink == PA_INVALID_INDEX) return false;
  if (!wait_for(loop_, pa_context_get_sink_info_by_index(context_, sink, on_sink_info, &query))) return false;
  return query.sink_silent;
}

frames::Result<std::unique_ptr<ClipPlayer>> PulseAudioSystem::play(std::vector<float> samples,
                                                                   std::function<void()> finished,
                                                                   std::function<void()> interrupted) {
  if (!connect()) {
    // No player exists yet whose destructor would zero the samples, so this path does it itself.
    std::fill(samples.begin(), samples.end(), 0.0f);
    return device_unavailable();
  }
  auto player =
      std::make_unique<PulseClipPlayer>(*this, loop_, std::move(samples), std::move(finished), std::move(interrupted));
  TRY(player->open(context_));
  return std::unique_ptr<ClipPlayer>(std::move(player));
}

}  // namespace speech::capture
