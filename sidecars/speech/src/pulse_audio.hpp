// The capture worker's audio on the sound server's client API (PulseAudio's, which PipeWire
// serves as well): sources that are not monitors are the inputs, the server's default source is
// the default input, record and clip streams are float32.
#pragma once

#include "audio_system.hpp"

struct pa_context;
struct pa_threaded_mainloop;

namespace speech {

class PulseAudioSystem final : public AudioSystem {
public:
    PulseAudioSystem() = default;
    ~PulseAudioSystem() override;

    Result<std::vector<CaptureInput>> inputs() override;
    Result<std::unique_ptr<RecordStream>> record(const CaptureInput&, AudioTap, std::function<void()> changed) override;
    bool output_is_silent() override;
    Result<std::unique_ptr<ClipPlayer>> play(std::vector<float> samples, std::function<void()> finished,
                                             std::function<void()> interrupted) override;

private:
    // Connects on first use.
    bool connect();
    void disconnect();

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

}  // namespace speech
