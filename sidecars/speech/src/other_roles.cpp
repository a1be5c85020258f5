#include "other_roles.hpp"

#include "capture_worker.hpp"
#include "frame_reader.hpp"
#include "logind_inhibitor.hpp"
#include "pulse_audio.hpp"

namespace speech {

void run_capture_worker(InputStream& input, FrameWriter& writer, bool encoder_only) {
    PulseAudioSystem audio;
    LogindSleepInhibitor sleep;
    LinuxMemoryPressureWatch pressure;
    CaptureWorker worker(CaptureWorkerParts{writer, audio, sleep, pressure, encoder_only});
    worker.run(input);
}

}  // namespace speech
