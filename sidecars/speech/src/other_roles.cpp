#include "other_roles.hpp"

#include "capture_worker.hpp"
#include "frame_reader.hpp"
#include "logind_inhibitor.hpp"
#include "pulse_audio.hpp"

namespace speech {

void run_document_worker(InputStream& input, FrameWriter& writer) {
    const Body failure{{"message", "The document action could not be completed."}};
    auto read = read_request(input);
    if (!read) {
        (void)writer.send("error", "", failure);
        return;
    }
    if (!*read) return;
    (void)writer.send("error", (*read)->id(), failure);
}

void run_capture_worker(InputStream& input, FrameWriter& writer, bool encoder_only) {
    PulseAudioSystem audio;
    LogindSleepInhibitor sleep;
    LinuxMemoryPressureWatch pressure;
    CaptureWorker worker(CaptureWorkerParts{writer, audio, sleep, pressure, encoder_only});
    worker.run(input);
}

}  // namespace speech
