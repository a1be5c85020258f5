/*
 * Lists microphones, records from them and plays clips through PulseAudio, over one threaded main
 * loop and one context that connect() makes on first use and keeps. Callbacks run on the loop's
 * thread with its lock held; other threads take the lock through Locked, start an operation and
 * sleep in wait_for or wait_ready until a callback signals. Streams borrow the loop and context,
 * so they must be destroyed before the PulseAudioSystem that made them. Captured audio goes from
 * on_read to the tap; a clip's samples leave through on_write until the drain ends.
 */
#include "pulse_audio.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <pulse/pulseaudio.h>

namespace speech {
namespace {

// The most frames one tap call gets, and the fragment asked of the server: at 48000 Hz, 1024
// frames last about 21 ms.
constexpr std::uint32_t kTapFrames = 1024;

Failure device_unavailable() { return Failure::of(CaptureFailure::device_unavailable); }

// Holds the main loop's lock for a scope.
class Locked {
public:
    // Not for use inside a callback: the loop's own thread already holds the lock there and may
    // not take it this way.
    explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Locked() { pa_threaded_mainloop_unlock(loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// Waits (lock held) until an operation has finished; false when it could not start.
bool wait_for(pa_threaded_mainloop* loop, pa_operation* operation) {
    if (!operation) return false;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    // A lost connection cancels the operation, which also ends the wait but gives false. The state
    // is read before the unref, which may free the operation.
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return done;
}

// Sits on the caller's stack and is filled on the loop's thread while the caller sleeps in
// wait_for, so it has to outlive the operation.
struct ListQuery {
    pa_threaded_mainloop* loop;
    std::vector<CaptureInput> inputs;
    std::string default_source;
    std::string default_sink;
    bool sink_silent = false;
};

void on_server_info(pa_context*, const pa_server_info* info, void* data) {
    auto* query = static_cast<ListQuery*>(data);
    // Without a default source the string stays empty and inputs() marks none as default, since no
    // listed id is empty.
    if (info && info->default_source_name) query->default_source = info->default_source_name;
    if (info && info->default_sink_name) query->default_sink = info->default_sink_name;
    pa_threaded_mainloop_signal(query->loop, 0);
}

// Called once per source, then a last time with eol set and no info. Only that last call signals,
// so the waiter wakes to a finished list.
void on_source_info(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* query = static_cast<ListQuery*>(data);
    if (eol || !info) {
        pa_threaded_mainloop_signal(query->loop, 0);
        return;
    }
    // Monitors carry what a sink plays, not a microphone.
    if (info->monitor_of_sink != PA_INVALID_INDEX) return;
    if (!info->name || !*info->name) return;
    const char* name = info->description && *info->description ? info->description : nullptr;
    // A source without a description is left out rather than listed under its internal name.
    if (!name) return;
    query->inputs.push_back(CaptureInput{info->name, name, false, info->sample_spec.rate, info->sample_spec.channels});
}

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* query = static_cast<ListQuery*>(data);
    // The loudest channel decides: left at zero with right at 40% is not silent, while a muted
    // sink is silent at any volume.
    if (!eol && info) query->sink_silent = info->mute || pa_cvolume_max(&info->volume) == PA_VOLUME_MUTED;
    if (eol || !info) pa_threaded_mainloop_signal(query->loop, 0);
}

// The data is the loop itself. Stays set after connect() returns, so losing the server later also
// wakes a thread sleeping in wait_for.
void on_context_state(pa_context*, void* data) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0); }

// Waits (lock held) until the stream is ready or has failed.
bool wait_ready(pa_threaded_mainloop* loop, pa_stream* stream) {
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) return true;
        if (!PA_STREAM_IS_GOOD(state)) return false;
        // The wait gives up the lock while asleep, letting callbacks run. Any signal on the loop
        // ends it, hence the fresh look at the state each round.
        pa_threaded_mainloop_wait(loop);
    }
}

// Opened once and paused for good: nothing here uncorks it. The tap and changed_ run on the loop's
// thread under its lock, so neither may call pause() or running(), or destroy the stream.
class PulseRecordStream final : public RecordStream {
public:
    PulseRecordStream(pa_threaded_mainloop* loop, std::uint32_t rate, std::uint32_t channels, AudioTap tap,
                      std::function<void()> changed)
        : loop_(loop), rate_(rate), channels_(channels), tap_(std::move(tap)), changed_(std::move(changed)) {}

    ~PulseRecordStream() override {
        Locked lock(loop_);
        if (!stream_) return;
        // Callbacks go first: disconnecting changes the state, and PulseAudio may hold its own
        // reference to the stream after the unref, when `this` is gone.
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_moved_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }

    Status open(pa_context* context, const std::string& source) {
        Locked lock(loop_);
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate_, static_cast<std::uint8_t>(channels_)};
        stream_ = pa_stream_new(context, "Talvorin capture", &spec, nullptr);
        if (!stream_) return device_unavailable();
        pa_stream_set_state_callback(stream_, &PulseRecordStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseRecordStream::on_read, this);
        pa_stream_set_moved_callback(stream_, &PulseRecordStream::on_moved, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // Counted in bytes: stereo gives 1024 * 2 * 4 = 8192.
        attr.fragsize = kTapFrames * channels_ * sizeof(float);
        // ADJUST_LATENCY lets the server tune the device's latency to fragsize. DONT_MOVE ties the
        // stream to the chosen source, so when that source disappears the stream ends and on_state
        // reports it.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) return device_unavailable();
        if (!wait_ready(loop_, stream_)) return device_unavailable();
        // From here on_state reports a failure through changed_; before this, open's own result
        // tells it.
        ready_ = true;
        return ok();
    }

    std::uint32_t rate() const override { return rate_; }
    std::uint32_t channels() const override { return channels_; }

    void pause() override {
        Locked lock(loop_);
        // The flag is set before the state is checked, so even a stream that is not ready counts
        // as paused. on_read runs under the same lock: once pause() returns, the tap is not called
        // again.
        if (paused_.exchange(true) || !stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
        wait_for(loop_, pa_stream_cork(stream_, 1, &PulseRecordStream::on_success, loop_));
    }

    bool running() const override {
        Locked lock(loop_);
        return !paused_ && stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY;
    }

private:
    static void on_success(pa_stream*, int, void* data) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0); }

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
            // Length 0 means the buffer is empty, and then there is nothing to drop.
            if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) return;
            const std::size_t frame_bytes = self->channels_ * sizeof(float);
            // Null bytes with a length are a hole in the recording; it is skipped, not passed on
            // as silence. Paused audio is still taken out of the buffer but not delivered.
            if (bytes && !self->paused_) {
                const auto* samples = static_cast<const float*>(bytes);
                std::size_t frames = length / frame_bytes;
                // 20000 bytes of stereo are 2500 frames and reach the tap as 1024, 1024 and 452.
                while (frames > 0) {
                    const auto take = static_cast<std::uint32_t>(std::min<std::size_t>(frames, kTapFrames));
                    self->tap_(samples, self->channels_, take);
                    samples += std::size_t{take} * self->channels_;
                    frames -= take;
                }
            }
            // Needed for holes and paused audio too: peek gives the same fragment again until it
            // is dropped.
            pa_stream_drop(stream);
        }
    }

    pa_threaded_mainloop* loop_;
    pa_stream* stream_ = nullptr;
    std::uint32_t rate_;
    std::uint32_t channels_;
    AudioTap tap_;
    std::function<void()> changed_;
    bool ready_ = false;
    std::atomic<bool> paused_{false};
};

// Plays one clip of 16 kHz mono floats on the default output. done_ lets at most one of finished_
// and interrupted_ run, and only once, on the loop's thread; destroying the player before the end
// calls neither.
class PulseClipPlayer final : public ClipPlayer {
public:
    PulseClipPlayer(pa_threaded_mainloop* loop, std::vector<float> samples, std::function<void()> finished,
                    std::function<void()> interrupted)
        : loop_(loop), samples_(std::move(samples)), finished_(std::move(finished)), interrupted_(std::move(interrupted)) {}

    ~PulseClipPlayer() override {
        {
            Locked lock(loop_);
            if (stream_) {
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                pa_stream_set_write_callback(stream_, nullptr, nullptr);
                // A drain still under way would otherwise call on_drained with a destroyed player.
                if (drain_) {
                    pa_operation_cancel(drain_);
                    pa_operation_unref(drain_);
                }
                pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
            }
        }
        // Wiped only after the stream is gone, as on_write reads from this buffer until then.
        std::fill(samples_.begin(), samples_.end(), 0.0f);
    }

    Status open(pa_context* context) {
        Locked lock(loop_);
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 16000, 1};
        stream_ = pa_stream_new(context, "Talvorin voice sample", &spec, nullptr);
        if (!stream_) return device_unavailable();
        pa_stream_set_state_callback(stream_, &PulseClipPlayer::on_state, this);
        pa_stream_set_write_callback(stream_, &PulseClipPlayer::on_write, this);
        if (pa_stream_connect_playback(stream_, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0)
            return device_unavailable();
        if (!wait_ready(loop_, stream_)) return device_unavailable();
        ready_ = true;
        return ok();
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
        if (self->written_ >= total) return;
        // All in bytes: a one-second clip is 64000, so with room for 50000 each time the calls
        // write 50000, then 14000, and the second one asks for the drain.
        const std::size_t length = std::min(room, total - self->written_);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(self->samples_.data()) + self->written_;
        if (pa_stream_write(stream, bytes, length, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
        self->written_ += length;
        // Writing the last byte is not the end of playback; on_drained comes once the server has
        // played what it holds. Later calls return at the top, so the drain is asked for once.
        if (self->written_ >= total) self->drain_ = pa_stream_drain(stream, &PulseClipPlayer::on_drained, self);
    }

    static void on_drained(pa_stream*, int success, void* data) {
        auto* self = static_cast<PulseClipPlayer*>(data);
        // on_state may already have reported the stream as lost.
        if (self->done_) return;
        self->done_ = true;
        if (success)
            self->finished_();
        else
            self->interrupted_();
    }

    pa_threaded_mainloop* loop_;
    pa_stream* stream_ = nullptr;
    pa_operation* drain_ = nullptr;
    std::vector<float> samples_;
    std::size_t written_ = 0;
    std::function<void()> finished_;
    std::function<void()> interrupted_;
    bool ready_ = false;
    bool done_ = false;
};

}  // namespace

PulseAudioSystem::~PulseAudioSystem() { disconnect(); }

// The loop's thread is stopped first, so the context can be freed without the lock. Callers must
// not hold the lock, as stopping waits for that thread to end.
void PulseAudioSystem::disconnect() {
    if (!loop_) return;
    pa_threaded_mainloop_stop(loop_);
    if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
}

bool PulseAudioSystem::connect() {
    // Streams hold the main loop, so a lost server is not connected to again: later requests
    // fail with deviceUnavailable until the worker is restarted.
    if (loop_) {
        Locked lock(loop_);
        // context_ is never null while loop_ is set: a failed attempt clears both.
        return pa_context_get_state(context_) == PA_CONTEXT_READY;
    }
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return false;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Talvorin Speech");
    if (!context_ || pa_threaded_mainloop_start(loop_) < 0) {
        disconnect();
        return false;
    }
    bool ready = false;
    {
        Locked lock(loop_);
        // Set before connecting and under the lock, so no state change is missed between the check
        // and the wait.
        pa_context_set_state_callback(context_, on_context_state, loop_);
        // NOAUTOSPAWN: with no server running this fails instead of starting one.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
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
    }
    // The block above has released the lock, as disconnect() requires. Clearing loop_ here means a
    // failed first attempt is tried again on the next request.
    if (!ready) disconnect();
    return ready;
}

Result<std::vector<CaptureInput>> PulseAudioSystem::inputs() {
    if (!connect()) return device_unavailable();
    ListQuery query{loop_, {}, {}, {}, false};
    Locked lock(loop_);
    if (!wait_for(loop_, pa_context_get_server_info(context_, on_server_info, &query))) return device_unavailable();
    if (!wait_for(loop_, pa_context_get_source_info_list(context_, on_source_info, &query)))
        return device_unavailable();
    // Done after both replies, by comparing names; the source list itself does not tell which one
    // is the default.
    for (auto& input : query.inputs) input.is_default = input.id == query.default_source;
    return std::move(query.inputs);
}

Result<std::unique_ptr<RecordStream>> PulseAudioSystem::record(const CaptureInput& input, AudioTap tap,
                                                                 std::function<void()> changed) {
    if (!connect()) return device_unavailable();
    auto stream = std::make_unique<PulseRecordStream>(loop_, input.rate, input.channels, std::move(tap), std::move(changed));
    // On failure the stream is destroyed on the way out, and its destructor takes down whatever
    // open() had set up.
    TRY(stream->open(context_, input.id));
    return std::unique_ptr<RecordStream>(std::move(stream));
}

// Asks for the default sink's name, then for that sink's mute and volume. Every failure gives
// false, so true means the server confirmed the silence.
bool PulseAudioSystem::output_is_silent() {
    if (!connect()) return false;
    ListQuery query{loop_, {}, {}, {}, false};
    Locked lock(loop_);
    if (!wait_for(loop_, pa_context_get_server_info(context_, on_server_info, &query)) || query.default_sink.empty())
        return false;
    if (!wait_for(loop_, pa_context_get_sink_info_by_name(context_, query.default_sink.c_str(), on_sink_info, &query)))
        return false;
    return query.sink_silent;
}

Result<std::unique_ptr<ClipPlayer>> PulseAudioSystem::play(std::vector<float> samples, std::function<void()> finished,
                                                            std::function<void()> interrupted) {
    if (!connect()) {
        // No player has taken the samples yet, so they are wiped here; after this point the
        // player's destructor does it, also when open() fails.
        std::fill(samples.begin(), samples.end(), 0.0f);
        return device_unavailable();
    }
    auto player = std::make_unique<PulseClipPlayer>(loop_, std::move(samples), std::move(finished), std::move(interrupted));
    TRY(player->open(context_));
    return std::unique_ptr<ClipPlayer>(std::move(player));
}

}  // namespace speech
